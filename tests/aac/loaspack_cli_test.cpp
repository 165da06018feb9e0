// loaspack's command line, its checks of the WAV input and of the loudness options, with their
// messages and exit statuses, run as a user would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"

using testsupport::TempDir;

namespace {

std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

class LoaspackCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        make("sox -n -b 16 -c 2 -r 48000 " + dir.file("stereo.wav") + " synth 0.3 sine 440 sine 660 gain -6");
        make("sox -n -b 16 -c 1 -r 44100 " + dir.file("mono.wav") + " synth 0.3 sine 1000 gain -6");
        make("sox -n -b 8 -c 1 -r 48000 " + dir.file("8bit.wav") + " synth 0.1 sine 440");
        make("sox -n -b 16 -c 3 -r 48000 " + dir.file("3ch.wav") + " synth 0.1 sine 440");
        make("sox -n -e floating-point -b 32 -c 1 -r 48000 " + dir.file("float.wav") + " synth 0.1 sine 440");
        make("sox -n -b 16 -c 1 -r 11000 " + dir.file("11000.wav") + " synth 0.1 sine 440");
        // The stereo file again with an extensible 'fmt ' whose sub-format is integer PCM.
        std::string plain = testsupport::read_file(dir.file("stereo.wav"));
        std::string data = plain.substr(36);
        std::string fmt = plain.substr(20, 16) + std::string("\x16\x00\x10\x00", 4) + le32(3) +
                          std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
        std::string body = "WAVEfmt " + le32(40) + fmt + data;
        testsupport::write_file(dir.file("extensible.wav"), "RIFF" + le32(static_cast<uint32_t>(body.size())) + body);
    }

    void make(const std::string& command)
    {
        auto r = testsupport::shell(command);
        ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
    }

    testsupport::Result loaspack(std::vector<std::string> args)
    {
        args.insert(args.begin(), PROGRAM_LOASPACK);
        testsupport::RunOptions options;
        options.cwd = dir.path();
        options.input_from_null = true;
        return testsupport::run(args, options);
    }

    TempDir dir;
};

const std::string usage =
    " [-r bitrate] [-v vbr] [-l live_loudness] [-e export_loudness] [-i import_loudness] in.wav out.loas\n";

struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;        // the whole of standard error; "" with err_contains set means "anything"
    std::string err_contains = "";
    bool output_made = false;
};

// Runs a command line through the shell, for what run() can't set up: standard input from a
// path, variables. The shell execs the command, so a timeout kills the program itself.
testsupport::Result loaspack_shell(const TempDir& dir, const std::string& command, const std::string& input)
{
    testsupport::RunOptions options;
    options.cwd = dir.path();
    options.timeout_seconds = 1;  // these runs end at once; a hang is the fault
    return testsupport::shell("exec " + command + " < " + input, options);
}

TEST_F(LoaspackCli, MessagesAndStatuses)
{
    const std::string prog = PROGRAM_LOASPACK;
    std::vector<Case> cases = {
        {"no operands", {}, 1, prog + usage},
        {"one operand without -e", {"stereo.wav"}, 1, prog + usage},
        {"unknown option", {"-x", "stereo.wav", "out.loas"}, 1, "", prog + usage},
        {"option without argument", {"stereo.wav", "out.loas", "-l"}, 1, "", prog + usage},
        {"missing input", {"-l", "-23", "nothere.wav", "out.loas"}, 1, "Unable to open wav file nothere.wav\n"},
        {"not a wav file", {"-l", "-23", "notwav.txt", "out.loas"}, 1, "Bad wav file notwav.txt\n"},
        {"8-bit", {"-l", "-23", "8bit.wav", "out.loas"}, 1, "Unsupported WAV sample depth 8\n"},
        {"3 channels", {"-l", "-23", "3ch.wav", "out.loas"}, 1, "Unsupported WAV channels 3\n"},
        {"float", {"-l", "-23", "float.wav", "out.loas"}, 1, "Unsupported WAV format 3\n"},
        {"no loudness", {"stereo.wav", "out.loas"}, 255, "Must specify live loudness or import a loudness file\n"},
        {"loudness 0", {"-l", "0", "stereo.wav", "out.loas"}, 255,
         "Must specify live loudness or import a loudness file\n"},
        {"loudness not a number", {"-l", "loud", "stereo.wav", "out.loas"}, 255,
         "Must specify live loudness or import a loudness file\n"},
        {"loudness -9.5", {"-l", "-9.5", "stereo.wav", "out.loas"}, 255,
         "Loudness out of range, must be between -31.0 and -10.0\n"},
        {"loudness -31.5", {"-l", "-31.5", "stereo.wav", "out.loas"}, 255,
         "Loudness out of range, must be between -31.0 and -10.0\n"},
        // The WAV checks come before the loudness checks.
        {"8-bit without loudness", {"8bit.wav", "out.loas"}, 1, "Unsupported WAV sample depth 8\n"},
        {"vbr 7", {"-l", "-23", "-v", "7", "stereo.wav", "out.loas"}, 1,
         "Unsupported VBR mode 7 (supporting modes 0-6)\n"},
        // The VBR check follows the loudness checks.
        {"vbr 7 without loudness", {"-v", "7", "stereo.wav", "out.loas"}, 255,
         "Must specify live loudness or import a loudness file\n"},
        {"rate the format cannot carry", {"-l", "-23", "11000.wav", "out.loas"}, 1, "",
         "Unable to open config, ret "},
        {"bitrate out of range", {"-l", "-23", "-r", "1", "stereo.wav", "out.loas"}, 1, "",
         "Unable to set bitrate, ret "},
        {"output cannot be created", {"-l", "-23", "stereo.wav", "no/such/dir/out.loas"}, 1,
         "no/such/dir/out.loas: No such file or directory\n"},
        {"import file missing", {"-i", "missing.lds", "stereo.wav", "out.loas"}, 1,
         "missing.lds: No such file or directory\n"},
        {"import file empty", {"-i", "empty.lds", "stereo.wav", "out.loas"}, 1, "",
         "Unable to import loudness data, ret "},
        {"import file foreign", {"-i", "garbage.lds", "stereo.wav", "out.loas"}, 1, "",
         "Unable to import loudness data, ret "},
        {"export file cannot be created", {"-e", "no/such/dir/x.lds", "stereo.wav"}, 1,
         "no/such/dir/x.lds: No such file or directory\n"},
        {"loudness -31 accepted", {"-l", "-31", "stereo.wav", "out.loas"}, 0, "", "", true},
        {"loudness -10 accepted", {"-l", "-10", "mono.wav", "out.loas"}, 0, "", "", true},
        {"options after operands", {"stereo.wav", "out.loas", "-l", "-23", "-r", "96000"}, 0, "", "", true},
        {"third operand ignored", {"-l", "-23", "stereo.wav", "out.loas", "extra"}, 0, "", "", true},
        {"vbr 0", {"-l", "-23", "-v", "0", "stereo.wav", "out.loas"}, 0, "", "", true},
        {"vbr -7 is constant bitrate", {"-l", "-23", "-v", "-7", "stereo.wav", "out.loas"}, 0, "", "", true},
        {"vbr 3 never sets the bitrate", {"-l", "-20", "-v", "3", "-r", "1", "stereo.wav", "out.loas"}, 0, "", "",
         true},
        {"extensible 16-bit pcm", {"-l", "-23", "extensible.wav", "out.loas"}, 0, "", "", true},
    };
    testsupport::write_file(dir.file("notwav.txt"), "just some text, not a RIFF file\n");
    testsupport::write_file(dir.file("empty.lds"), "");
    testsupport::write_file(dir.file("garbage.lds"), std::string(64, 'g'));
    // Options may follow the operands whatever POSIXLY_CORRECT says.
    for (bool posixly_correct : {false, true}) {
        if (posixly_correct) setenv("POSIXLY_CORRECT", "1", 1);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (posixly_correct ? ", POSIXLY_CORRECT set" : ""));
            std::remove(dir.file("out.loas").c_str());
            auto r = loaspack(c.args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, "");
            if (c.err_contains.empty())
                EXPECT_EQ(r.err, c.err);
            else
                EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
            bool made = testsupport::file_exists(dir.file("out.loas"));
            if (c.output_made) {
                EXPECT_TRUE(made);
                if (made) {
                    EXPECT_GT(testsupport::read_file(dir.file("out.loas")).size(), 100u);
                }
            } else if (c.status != 0) {
                EXPECT_FALSE(made) << "nothing is written before the encoder runs";
            }
        }
        unsetenv("POSIXLY_CORRECT");
    }
}

// A read that fails ends the run with a message and status 1, in both modes, whether it comes
// in the chunk walk or in the samples; it never spins.
TEST_F(LoaspackCli, ReadErrorsEndTheRun)
{
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0700), 0);
    const std::string prog = PROGRAM_LOASPACK;
    const std::string encode = prog + " -l -23 ";
    const std::string in_walk = testsupport::with_fault_shim("FAULT_SHIM_STDIN_FAILS_AFTER=30");  // inside 'fmt '
    const std::string in_samples = testsupport::with_fault_shim("FAULT_SHIM_STDIN_FAILS_AFTER=40044");
    struct Case {
        const char* name;
        std::string command;
        std::string input;
        std::string err;
        bool output_made;  // what was read before the failure is encoded
    } cases[] = {
        {"directory as the file, encode", encode + "adir out.loas", "/dev/null", "Error reading wav file adir\n", false},
        {"directory as the file, export", prog + " -e x.lds adir", "/dev/null", "Error reading wav file adir\n", false},
        {"directory as standard input, encode", encode + "- out.loas", "adir", "Error reading wav file -\n", false},
        {"directory as standard input, export", prog + " -e x.lds -", "adir", "Error reading wav file -\n", false},
        {"error in the chunk walk, encode", in_walk + encode + "- out.loas", "stereo.wav",
         "Error reading wav file -\n", false},
        {"error in the chunk walk, export", in_walk + prog + " -e x.lds -", "stereo.wav",
         "Error reading wav file -\n", false},
        {"error in the samples, encode", in_samples + encode + "- out.loas", "stereo.wav",
         "Error reading wav file -\n", true},
        {"error in the samples, export", in_samples + prog + " -e x.lds -", "stereo.wav",
         "Error reading wav file -\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dir.file("out.loas").c_str());
        auto r = loaspack_shell(dir, c.command, c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(testsupport::file_exists(dir.file("out.loas")), c.output_made);
        EXPECT_FALSE(testsupport::file_exists(dir.file("x.lds")));
    }
}

TEST_F(LoaspackCli, OutputBufferThatCannotBeHad)
{
    auto r = loaspack_shell(dir, testsupport::with_fault_shim("FAULT_SHIM_NEW_FAILS_FOR=20480") + PROGRAM_LOASPACK + " -l -23 stereo.wav out.loas",
                            "/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Out of memory\n");
}

TEST_F(LoaspackCli, ExportModeTakesOneOperandAndBeatsImport)
{
    // -e wins over -i: the import file is never opened, and no output operand is needed.
    auto r = loaspack({"-i", "missing.lds", "-e", "stereo.lds", "stereo.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GT(testsupport::read_file(dir.file("stereo.lds")).size(), 0u);

    // An import with a live loudness far out of range: the live value is ignored.
    r = loaspack({"-i", "stereo.lds", "-l", "5", "stereo.wav", "out.loas"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // A loudness file for another channel mode is refused by the library.
    r = loaspack({"-i", "stereo.lds", "mono.wav", "out.loas"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Unable to import loudness data, ret ", 0), 0u) << r.err;
}

TEST_F(LoaspackCli, StandardInputAndEmptyData)
{
    // A WAV through a pipe with known lengths: the samples are read as samples, so the stream
    // is as long as from the file.
    auto from_file = loaspack({"-l", "-23", "stereo.wav", "file.loas"});
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    testsupport::RunOptions options;
    options.cwd = dir.path();
    options.input = testsupport::read_file(dir.file("stereo.wav"));
    auto piped = testsupport::run({PROGRAM_LOASPACK, "-l", "-23", "-", "pipe.loas"}, options);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(testsupport::read_file(dir.file("pipe.loas")), testsupport::read_file(dir.file("file.loas")));

    // A data chunk of length 0 that ends the file: the first encoder call already flushes.
    std::string header = testsupport::read_file(dir.file("stereo.wav")).substr(0, 36);
    std::string body = header.substr(8) + "data" + le32(0);
    testsupport::write_file(dir.file("nodata.wav"), "RIFF" + le32(static_cast<uint32_t>(body.size())) + body);
    auto r = loaspack({"-l", "-23", "nodata.wav", "nodata.loas"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = loaspack({"-e", "nodata.lds", "nodata.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
