// voicecard run as a user would, on voice files written at test time from
// flite's built-in cmu_us_slt and cmu_us_awb voices.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "process.h"

using testsupport::Result;
using testsupport::run;
using testsupport::TempDir;

namespace {

const std::string voicecard = PROGRAM_VOICECARD;

const std::string usage_text =
    "usage: voicecard [OPTIONS]\n"
    "-voice <string> Pathname to flitevox file\n"
    "-set <string>  Set given feature name\n"
    "-get <string>  Get given feature name\n"
    "-val <string>  Value to set\n"
    "-info          Output general info on voice\n"
    "set/get features in a flitevox voice.\n";

// Writes a voice to path, with the given string features set first: flite's built-in slt (the
// default) or awb voice, or a voice file as flite loads it, which makes flite's own dump of an
// edited voice file.
void make_voice(const std::string& path, const std::vector<std::string>& features = {},
                const std::string& from = "slt")
{
    std::vector<std::string> argv{PROGRAM_MAKE_TEST_VOICE, "--from", from, path};
    argv.insert(argv.end(), features.begin(), features.end());
    Result r = run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
}

Result voicecard_run(std::vector<std::string> args, const std::string& input = "")
{
    args.insert(args.begin(), voicecard);
    return run(args, input);
}

// The feature table with object addresses blanked out, which differ between runs.
std::string table_without_addresses(const std::string& table)
{
    std::string out;
    size_t at = 0;
    for (size_t hit; (hit = table.find(" 0x0x", at)) != std::string::npos;) {
        out += table.substr(at, hit - at) + " ADDR";
        at = std::min(table.find(']', hit), table.size());
    }
    return out + table.substr(at);
}

// The names in a directory, sorted, one a line.
std::string listing(const std::string& dir)
{
    return testsupport::shell("LC_ALL=C ls -A '" + dir + "'").out;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The voice with one count in its model data, the 32-bit field `past_rate` bytes after the
// sample rate (16000), made huge: flite trusts it.
std::string with_huge_count(const std::string& voice, size_t past_rate)
{
    size_t rate = voice.find(std::string("\x80\x3e\0\0", 4), voice.find("end_of_features"));
    std::string damaged = voice;
    damaged.replace(rate + past_rate, 4, "\xff\xff\xff\x7f");
    return damaged;
}

// Runs voicecard as the unprivileged user nobody (root writes through any mode bits).
std::vector<std::string> as_nobody(std::vector<std::string> args)
{
    args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", voicecard});
    return args;
}

class VoiceFile : public ::testing::Test {
protected:
    void SetUp() override { make_voice(voice, {"gender", "female"}); }
    TempDir dir;
    std::string voice = dir.file("slt.flitevox");
};

TEST_F(VoiceFile, InfoPrintsTheFeatureTable)
{
    Result r = voicecard_run({"-voice", voice, "-info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Most recently added first: the loader adds sample_rate last.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "sample_rate 16000\n");
    for (const std::string& line : std::vector<std::string>{
             "language eng", "country USA", "variant none", "age 30", "gender female",
             "description unknown", "name cmu_us_slt", "pathname " + voice, "num_param_models 1"})
        EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos) << line;
    EXPECT_NE(r.out.find("\ncg_db [Val cg_db 0x0x"), std::string::npos);
    EXPECT_EQ(table_without_addresses(r.out).find(" 0x"), std::string::npos);
    EXPECT_EQ(r.out.back(), '\n');

    // "-info" wins over "-get" and "-set"; the file stays as it is.
    std::string before = testsupport::read_file(voice);
    Result both = voicecard_run({"-get", "gender", "-set", "gender", "-val", "male", "-voice", voice, "-info"});
    ASSERT_EQ(both.status, 0);
    EXPECT_EQ(table_without_addresses(both.out), table_without_addresses(r.out));
    EXPECT_EQ(testsupport::read_file(voice), before);
}

TEST_F(VoiceFile, GetPrintsOneStringFeature)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"gender", "female"}, {"language", "eng"}, {"age", "30"}, {"name", "cmu_us_slt"},
        {"pathname", voice}};
    for (const auto& [name, value] : cases) {
        Result r = voicecard_run({"-voice", voice, "-get", name});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, name + " \"" + value + "\"\n");
        EXPECT_EQ(r.err, "");
    }
    // Words without a leading '-' are ignored wherever they stand.
    Result stray = voicecard_run({"stray", "-voice", voice, "other", "-get", "gender", "last"});
    EXPECT_EQ(stray.status, 0);
    EXPECT_EQ(stray.out, "gender \"female\"\n");

    // A missing or non-string feature ends the process through flite's error.
    for (const std::string name : {"no_such_feature", "sample_rate"}) {
        Result r = voicecard_run({"-voice", voice, "-get", name});
        EXPECT_EQ(r.status, 255) << name;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
}

TEST_F(VoiceFile, VoiceAloneLoadsAndPrintsNothing)
{
    std::string before = testsupport::read_file(voice);
    Result r = voicecard_run({"-voice", voice});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testsupport::read_file(voice), before);
}

TEST_F(VoiceFile, SetRewritesOnlyTheFeature)
{
    // A value starting with '-' is still the value; the rewritten file is the
    // one flite writes for the same voice with that description.
    for (const std::string value : {"-5", "A new description"}) {
        make_voice(voice);
        std::string expected_file = dir.file("expected.flitevox");
        make_voice(expected_file, {"description", value});
        Result before = voicecard_run({"-voice", voice, "-info"});

        Result r = voicecard_run({"-voice", voice, "-set", "description", "-val", value, "-get", "description"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(testsupport::read_file(voice), testsupport::read_file(expected_file)) << value;

        Result get = voicecard_run({"-voice", voice, "-get", "description"});
        EXPECT_EQ(get.out, "description \"" + value + "\"\n");
        Result after = voicecard_run({"-voice", voice, "-info"});
        std::string expected_table = table_without_addresses(before.out);
        expected_table.replace(expected_table.find("\ndescription unknown\n"), 21, "\ndescription " + value + "\n");
        EXPECT_EQ(table_without_addresses(after.out), expected_table);
    }
}

TEST_F(VoiceFile, SetWithoutValueChangesNothing)
{
    std::string before = testsupport::read_file(voice);
    // Also when started with SIGCHLD ignored, which a program inherits through exec.
    const std::string command = "'" + voicecard + "' -voice '" + voice + "' -set description";
    for (const std::string& shell_line : {"exec " + command, "trap '' CHLD; exec " + command}) {
        Result r = testsupport::run({"bash", "-c", shell_line});
        EXPECT_EQ(r.status, 255) << shell_line;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "no feat val given for description\n");
        EXPECT_TRUE(testsupport::read_file(voice) == before) << shell_line;
    }
}

TEST_F(VoiceFile, SetKeepsLinkOwnerAndModeAndLeavesNoTemporaryFile)
{
    // Only root can hand a file to another owner.
    bool as_root = geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(chown(voice.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(voice.c_str(), 0640), 0);
    std::string link = dir.file("link.flitevox");
    ASSERT_EQ(symlink(voice.c_str(), link.c_str()), 0);

    Result r = voicecard_run({"-voice", link, "-set", "gender", "-val", "male"});
    ASSERT_EQ(r.status, 0) << r.err;

    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(voice.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (as_root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(voicecard_run({"-voice", voice, "-get", "gender"}).out, "gender \"male\"\n");
    EXPECT_EQ(listing(dir.path()), "link.flitevox\nslt.flitevox\n");
}

// A string as a voice file holds it: its length with the NUL, in the writing machine's byte
// order, then its bytes and the NUL.
std::string file_string(const std::string& text)
{
    uint32_t length = static_cast<uint32_t>(text.size() + 1);
    char bytes[4];
    memcpy(bytes, &length, 4);
    return std::string(bytes, 4) + text + std::string(1, '\0');
}

// Whether the header of the voice file holds the feature with this value.
bool header_holds(const std::string& voice, const std::string& name, const std::string& value)
{
    size_t at = voice.find(file_string(name) + file_string(value));
    return at != std::string::npos && at < voice.find(file_string("end_of_features"));
}

// How a "-set" case is run, and what it leaves.
enum class SetRun {
    as_user,            // the user's own file: written
    readonly_file,      // as nobody, on nobody's own file of mode 0444: refused
    others_file,        // as nobody, on root's file of mode 0644: refused
    piped,              // a name that resolves to standard input on a pipe: refused
    file_size_limited,  // room for 1,024,000 bytes, which flite's dump would overrun: refused
};

struct SetCase {
    std::string feature;
    std::string value;
    bool reaches_header;  // the header then holds the value; else the file stays byte for byte
    SetRun how = SetRun::as_user;
    bool on_grapheme = false;  // on the voice made a cmu_grapheme_lang voice, else on the English one
};

// "-set" on flite's two built-in voices, written out as voice files.
class SetOnVoice : public ::testing::TestWithParam<const char*> {};

// Whatever feature is set, and to whatever value, the file then holds exactly flite's own dump
// of the voice as loaded and edited, as made here by flite itself; a file the user may not
// replace, or a dump that could be cut short, is refused and left as it was.
TEST_P(SetOnVoice, WritesFlitesDumpOfTheEditedVoice)
{
    const std::string long_value(100000, 'x');
    const std::vector<SetCase> cases{
        // The header features that come from the voice's feature table.
        {"language", "usenglish", true},
        {"language", "cmu_indic_lang", true},
        {"language", "cmu_grapheme_lang", true},
        {"language", "eng", true, SetRun::as_user, true},
        {"language", "klingon", true},  // registered by no one here
        {"language", "", true},
        {"country", "GBR", true},
        {"variant", "scottish", true},
        {"age", "", true},
        {"gender", "male", true},
        {"build_date", "17 December 2026", true},
        {"description", long_value, true},
        {"copyright", "\xff\xfe odd\tbytes\n", true},
        // The header features that flite takes from the model data.
        {"num_dur_models", "2", false},
        {"num_param_models", "7", false},
        {"model_shape", "3", false},
        {"num_f0_models", "0", false},
        // Features that the file carries outside its header, and one that is new.
        {"name", "x", false},
        {"text_whitespace", " ", false},
        {"text_prepunctuation", "", false},
        {"silence", "sil", false},
        {"pathname", "/elsewhere", false},
        {"a_new_feature", "hello", false},
        // Files that may not be replaced.
        {"gender", "male", true, SetRun::readonly_file},
        {"language", "klingon", true, SetRun::others_file},
        {"name", "x", false, SetRun::piped},
        {"description", "limited", true, SetRun::file_size_limited},
    };

    TempDir dir, refs;
    const std::string english = refs.file("english.flitevox"), grapheme = refs.file("grapheme.flitevox");
    make_voice(english, {}, GetParam());
    make_voice(grapheme, {"language", "cmu_grapheme_lang"}, GetParam());
    bool can_switch_user = geteuid() == 0 && testsupport::have_tool("setpriv");
    // nobody may create files in the directory, so only the file's own rights stand in the way.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);

    std::vector<std::string> names;
    bool skipped = false;
    for (size_t i = 0; i < cases.size(); ++i) {
        const SetCase& c = cases[i];
        const std::string shown = c.feature + " = '" + c.value.substr(0, 20) + "'";
        if ((c.how == SetRun::readonly_file || c.how == SetRun::others_file) && !can_switch_user) {
            skipped = true;
            continue;
        }
        const std::string original = testsupport::read_file(c.on_grapheme ? grapheme : english);
        const std::string name = "case" + std::to_string(i) + ".flitevox", path = dir.file(name);
        names.push_back(name + "\n");
        if (c.how == SetRun::piped) {
            ASSERT_EQ(symlink("/proc/self/fd/0", path.c_str()), 0);
        } else {
            testsupport::write_file(path, original);
        }
        const std::vector<std::string> args{"-voice", path, "-set", c.feature, "-val", c.value};
        Result r;
        switch (c.how) {
        case SetRun::as_user: r = voicecard_run(args); break;
        case SetRun::readonly_file:
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chmod(path.c_str(), 0444), 0);
            r = testsupport::run(as_nobody(args));
            break;
        case SetRun::others_file:
            ASSERT_EQ(chmod(path.c_str(), 0644), 0);
            r = testsupport::run(as_nobody(args));
            break;
        case SetRun::piped: r = voicecard_run(args, original); break;
        case SetRun::file_size_limited:
            r = testsupport::shell("ulimit -f 1000; trap '' XFSZ; exec '" + voicecard + "' -voice '" + path +
                                   "' -set '" + c.feature + "' -val '" + c.value + "'");
            break;
        }

        EXPECT_EQ(r.out, "") << shown;
        if (c.how != SetRun::as_user) {
            EXPECT_EQ(r.status, 1) << shown;
            EXPECT_EQ(r.err, "can't write voice " + path + "\n") << shown;
            if (c.how == SetRun::piped) {
                struct stat st;
                ASSERT_EQ(lstat(path.c_str(), &st), 0);
                EXPECT_TRUE(S_ISLNK(st.st_mode)) << shown;
            } else {
                EXPECT_TRUE(testsupport::read_file(path) == original) << shown;
            }
            continue;
        }
        EXPECT_EQ(r.status, 0) << shown;
        EXPECT_EQ(r.err, "") << shown;
        const std::string dumped = refs.file("dumped.flitevox");
        make_voice(dumped, {c.feature, c.value}, c.on_grapheme ? grapheme : english);
        const std::string written = testsupport::read_file(path);
        EXPECT_TRUE(written == testsupport::read_file(dumped)) << shown;
        if (c.reaches_header) {
            EXPECT_TRUE(header_holds(written, c.feature, c.value)) << shown;
        } else {
            EXPECT_TRUE(written == original) << shown;
        }
    }
    // Nothing is left beside the voice files.
    std::sort(names.begin(), names.end());
    std::string expected;
    for (const std::string& name : names)
        expected += name;
    EXPECT_EQ(listing(dir.path()), expected);
    if (skipped)
        GTEST_SKIP() << "the cases run as another user need root and setpriv";
}

INSTANTIATE_TEST_SUITE_P(Voices, SetOnVoice, ::testing::Values("slt", "awb"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A listing that can't be written is a failure, not a success.
TEST_F(VoiceFile, UnwritableOutputIsAnError)
{
    for (const std::string action : {"-info", "-get gender"}) {
        Result r = testsupport::shell("'" + voicecard + "' -voice '" + voice + "' " + action + " > /dev/full");
        EXPECT_EQ(r.status, 1) << action;
        EXPECT_EQ(r.err, "standard output: No space left on device\n") << action;
    }
}

// A write-back that runs out of space fails loudly and leaves the file whole.
TEST_F(VoiceFile, FailedWriteBackKeepsTheOriginal)
{
    std::string full = dir.file("full");
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    // The small file system holds the voice but not a second copy of it.
    std::string script =
        "mount -t tmpfs -o size=3m tmpfs '" + full + "' || exit 77\n"
        "cp '" + voice + "' '" + full + "/v' || exit 78\n"
        "'" + voicecard + "' -voice '" + full + "/v' -set gender -val male\n"
        "echo \"status $?\"\n"
        "cmp '" + voice + "' '" + full + "/v' && echo same\n"
        "ls -A '" + full + "'\n";
    testsupport::write_file(dir.file("run.sh"), script);
    Result r = testsupport::shell("unshare --mount sh '" + dir.file("run.sh") + "'");
    if (r.status == 77 || (r.status != 0 && r.out.empty()))
        GTEST_SKIP() << "cannot mount a small file system here: " << r.err;
    EXPECT_EQ(r.out, "status 1\nsame\nv\n");
    EXPECT_EQ(r.err, "can't write voice " + full + "/v\n");
}

TEST(Voicecard, UsageReplies)
{
    TempDir dir;
    std::string missing = dir.file("missing.flitevox");
    struct Case {
        std::vector<std::string> args;
        std::string first_line;  // after the program name
    };
    const std::vector<Case> cases{
        {{"-h"}, ":  \n"},
        {{"-voice", missing, "-h"}, ":  \n"},
        {{"-?", "-voice", missing}, ":  \n"},
        {{"--help"}, ":  \n"},
        {{"-help"}, ":  \n"},
        {{"--voice", missing}, ":  \n"},
        {{"-voices", missing}, ":  \n"},
        {{"-info", "-voice"}, ": missing argument for  -voice\n"},
        {{"-voice", missing, "-get"}, ": missing argument for  -get\n"},
    };
    for (const Case& c : cases) {
        Result r = voicecard_run(c.args);
        std::string shown = c.args.front();
        EXPECT_EQ(r.status, 0) << shown;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, voicecard + c.first_line + usage_text) << shown;
    }
}

TEST(Voicecard, NoVoice)
{
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"-info"}, {"voice.flitevox"}}) {
        Result r = voicecard_run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "no voice specified\n");
    }
}

TEST(Voicecard, VoicesThatDoNotLoad)
{
    TempDir dir;
    std::string good = dir.file("good.flitevox");
    make_voice(good);
    std::string header_cut = testsupport::read_file(good).substr(0, 24);
    testsupport::write_file(dir.file("cut.flitevox"), header_cut);
    testsupport::write_file(dir.file("empty.flitevox"), "");
    testsupport::write_file(dir.file("garbage.flitevox"), "this is not a voice\n");
    testsupport::write_file(dir.file("program.flitevox"), testsupport::read_file(PROGRAM_MAKE_TEST_VOICE));
    ASSERT_EQ(mkdir(dir.file("dir.flitevox").c_str(), 0755), 0);
    make_voice(dir.file("klingon.flitevox"), {"language", "klingon"});

    const std::vector<std::pair<std::string, std::string>> cases{
        {"missing.flitevox", "can't open file %s"},
        {"cut.flitevox", "%s does not have expected header"},
        {"empty.flitevox", "%s does not have expected header"},
        {"garbage.flitevox", "%s does not have expected header"},
        {"program.flitevox", "%s does not have expected header"},
        {"dir.flitevox", "%s does not have expected header"},
        {"klingon.flitevox", "lang/lex klingon not supported in this binary"},
    };
    for (const auto& [name, reason] : cases) {
        std::string path = dir.file(name);
        std::string why = reason;
        if (auto at = why.find("%s"); at != std::string::npos)
            why.replace(at, 2, path);
        Result r = voicecard_run({"-voice", path, "-info"});
        EXPECT_EQ(r.status, 255) << name;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error load voice: " + why + "\ncan't load voice " + path + "\n");
    }
    // A damaged file is never rewritten.
    Result r = voicecard_run({"-voice", dir.file("cut.flitevox"), "-set", "gender", "-val", "male"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(testsupport::read_file(dir.file("cut.flitevox")), header_cut);
}

// A voice file that can't be read is a voice that can't be loaded, with the system's reason, not
// one that loads with what could be read (flite takes a short read for the rest of the file).
TEST(Voicecard, ReadErrorIsAFailure)
{
    TempDir dir;
    const std::string voice = dir.file("slt.flitevox");
    make_voice(voice);
    const std::string before = testsupport::read_file(voice);
    for (const std::string action : {"-info", "-get gender", "-set gender -val male"}) {
        for (size_t at : {size_t(0), size_t(600), before.size() / 2}) {
            SCOPED_TRACE(action + ", reads failing from byte " + std::to_string(at));
            Result r = testsupport::shell(testsupport::with_file_failing(voice, at) + "'" + voicecard + "' -voice '" +
                                          voice + "' " + action);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, voice + ": Input/output error\ncan't load voice " + voice + "\n");
            EXPECT_TRUE(testsupport::read_file(voice) == before);
        }
    }
}

// A damaged voice file is reported and never written back: whatever flite would make of it (a
// crash, an allocation without bound), voicecard ends with its message and status 255.
TEST(Voicecard, DamagedVoicesAreReportedAndNeverWritten)
{
    TempDir dir;
    make_voice(dir.file("good"));
    const std::string voice = testsupport::read_file(dir.file("good"));
    ASSERT_EQ(unlink(dir.file("good").c_str()), 0);
    std::mt19937 random(15);
    std::string noise(4000, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());

    struct Case {
        std::string name;
        std::string bytes;
        bool flite_sees_it;  // passes the structure check; only its load in a child shows the fault
    };
    std::vector<Case> cases;
    for (size_t size : {26, 27, 28, 29, 30, 60, 300})
        cases.push_back({"cut" + std::to_string(size), voice.substr(0, size), false});
    cases.push_back({"header-then-noise", voice.substr(0, 30) + noise, false});
    cases.push_back({"huge-tree-count", with_huge_count(voice, 12), true});  // flite allocates without end
    cases.push_back({"huge-node-count", with_huge_count(voice, 16), true});  // flite overruns its buffer

    testsupport::RunOptions options;
    options.timeout_seconds = 60;
    for (const Case& c : cases) {
        std::string path = dir.file(c.name + ".flitevox");
        testsupport::write_file(path, c.bytes);
        std::string reported = "voice file " + path + " is damaged\ncan't load voice " + path + "\n";
        for (const std::string action : {"-info", "-set"}) {
            Result r = testsupport::run({voicecard, "-voice", path, action, "gender", "-val", "male"}, options);
            EXPECT_EQ(r.status, 255) << c.name << " " << action;
            EXPECT_EQ(r.out, "");
            // flite, or a sanitizer watching it, may have had its say first.
            if (c.flite_sees_it) {
                EXPECT_TRUE(ends_with(r.err, reported)) << c.name << ": " << r.err;
            } else {
                EXPECT_EQ(r.err, reported) << c.name;
            }
            EXPECT_TRUE(testsupport::read_file(path) == c.bytes) << c.name;
        }
    }
    std::string expected;
    std::vector<std::string> names;
    for (const Case& c : cases)
        names.push_back(c.name + ".flitevox\n");
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        expected += name;
    EXPECT_EQ(listing(dir.path()), expected);
}

TEST(Voicecard, EveryRegisteredLanguageLoads)
{
    TempDir dir;
    for (const std::string language : {"eng", "usenglish", "cmu_indic_lang", "cmu_grapheme_lang"}) {
        std::string path = dir.file(language + ".flitevox");
        make_voice(path, {"language", language});
        Result r = voicecard_run({"-voice", path, "-get", "language"});
        EXPECT_EQ(r.status, 0) << language << ": " << r.err;
        EXPECT_EQ(r.out, "language \"" + language + "\"\n");
    }
}

}  // namespace
