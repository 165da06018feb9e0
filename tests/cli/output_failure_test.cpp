// Every program that writes its result to standard output, run with standard output on a full
// device: the run must fail with the system's text, not end as a success with its result lost.
// The same command with standard output on a file is the control that it works at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "process.h"

using testsupport::Result;
using testsupport::shell;
using testsupport::TempDir;

namespace {

// Fixtures made by real tools, one line each, in the directory the rows run in.
const char* const fixtures =
    "ffmpeg -v error -nostdin -f lavfi -i testsrc=size=64x48 -frames:v 1 img.ppm\n"
    "opj_compress -i img.ppm -o img.j2k >/dev/null\n"
    "opj_compress -i img.ppm -o img.jp2 >/dev/null\n"
    "ffmpeg -v error -nostdin -f lavfi -i testsrc=rate=25:duration=0.2 -f lavfi"
    " -i sine=sample_rate=48000:duration=0.2 -target pal-dv rendered.dv\n"
    "ffmpeg -v error -nostdin -f lavfi -i smptebars=rate=25:duration=0.2 -f lavfi"
    " -i sine=frequency=880:sample_rate=48000:duration=0.2 -target pal-dv captured.dv\n"
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout cert.key -out cert.pem"
    " -days 30 -subj /CN=output 2>/dev/null\n"
    "ffmpeg -v error -nostdin -f lavfi -i sine=duration=0.2 -metadata title=output tagged.mkv\n"
    "if command -v make_test_voice >/dev/null; then make_test_voice voice.flitevox; fi\n";

struct Row {
    const char* program;  // must be built for the row to run
    const char* command;  // a shell command in the fixture directory; the programs are on PATH
    int status;           // with standard output on /dev/full
    int control = 0;      // with standard output on a file (a usage text is printed, and ends 1)
};

const Row rows[] = {
    {"markerdump", "markerdump img.j2k", 1},
    {"markerdump", "markerdump - < img.j2k", 1},
    {"boxpull", "boxpull img.jp2 -", 1},
    {"boxpull", "boxpull --with-header - - < img.jp2", 1},
    {"blockdump", "blockdump < rendered.dv", 1},
    {"blockgraft", "blockgraft rendered.dv captured.dv", 1},
    {"certthumb", "certthumb cert.pem", 255},
    {"tagpeek", "tagpeek tagged.mkv", 1},
    {"tagpeek", "tagpeek", 1, 1},
    {"tagstamp", "tagstamp", 1, 1},
    {"tagstamp", "tagstamp tagged.mkv missing.jpg", 1, 1},
    {"voicecard", "voicecard -voice voice.flitevox -info", 1},
    {"voicecard", "voicecard -voice voice.flitevox -get gender", 1},
};

// name -> path of every program that is built.
std::map<std::string, std::string> built_programs()
{
    std::map<std::string, std::string> programs;
    std::istringstream list(OUTPUT_PROGRAMS);
    std::string entry;
    while (std::getline(list, entry, ','))
        if (auto eq = entry.find('='); eq != std::string::npos)
            programs[entry.substr(0, eq)] = entry.substr(eq + 1);
    return programs;
}

class OutputFailure : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : {"ffmpeg", "opj_compress", "openssl"})
            if (!testsupport::have_tool(tool))
                return;
        dir_ = new TempDir;
        // The programs go on PATH under their own names through links in bin/.
        ASSERT_EQ(mkdir(dir_->file("bin").c_str(), 0755), 0);
        for (const auto& [name, path] : built_programs())
            ASSERT_EQ(symlink(path.c_str(), dir_->file("bin/" + name).c_str()), 0) << name;
        Result r = in_fixtures(std::string("set -e\n") + fixtures);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_)
            GTEST_SKIP() << "ffmpeg, opj_compress and openssl are needed";
    }

    static Result in_fixtures(const std::string& script)
    {
        return shell("cd '" + dir_->path() + "' && PATH=\"$PWD/bin:$PATH\" && " + script);
    }

    static inline TempDir* dir_ = nullptr;
};

TEST_F(OutputFailure, FullDeviceFailsTheRun)
{
    const auto programs = built_programs();
    const std::string no_space = std::strerror(ENOSPC);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        if (!programs.count(row.program))
            continue;

        Result ok = in_fixtures(std::string("(") + row.command + ") > out.txt; s=$?; test -s out.txt || exit 99; exit $s");
        EXPECT_EQ(ok.status, row.control) << ok.err;

        Result full = in_fixtures(std::string("(") + row.command + ") > /dev/full");
        EXPECT_EQ(full.status, row.status);
        EXPECT_NE(full.err.find(no_space), std::string::npos) << full.err;
    }
}

}  // namespace
