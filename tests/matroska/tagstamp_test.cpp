// tagstamp run on copies of Matroska files made by mkvmerge and ffmpeg, checked with mkvextract,
// mkvmerge --identify, mkvinfo, ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "mkv_fixtures.h"
#include "process.h"

namespace {

using mkvtest::must;
using testsupport::read_file;
using testsupport::run;

struct SimpleTag {
    std::string name, value, target_type, language;
};

// The text between the next `open` and `close` from `pos` on; pos moves past it. Empty when absent.
std::string take(const std::string& text, const std::string& open, const std::string& close, std::size_t& pos)
{
    const auto start = text.find(open, pos);
    if (start == std::string::npos) {
        pos = std::string::npos;
        return "";
    }
    const auto end = text.find(close, start + open.size());
    pos = end == std::string::npos ? std::string::npos : end + close.size();
    return text.substr(start + open.size(), end - start - open.size());
}

std::string field(const std::string& text, const std::string& name)
{
    std::size_t pos = 0;
    return take(text, "<" + name + ">", "</" + name + ">", pos);
}

// The simple tags as mkvextract writes them out in its XML.
std::vector<SimpleTag> extracted_tags(const std::string& file, const std::string& dir)
{
    must("mkvextract '" + file + "' tags tags-out.xml", dir);
    const std::string xml = read_file(dir + "/tags-out.xml");
    std::vector<SimpleTag> tags;
    for (std::size_t pos = 0; pos != std::string::npos;) {
        const std::string tag = take(xml, "<Tag>", "</Tag>", pos);
        const std::string type = field(tag, "TargetTypeValue");
        for (std::size_t in_tag = 0; in_tag != std::string::npos;) {
            const std::string simple = take(tag, "<Simple>", "</Simple>", in_tag);
            if (in_tag == std::string::npos) break;
            tags.push_back({field(simple, "Name"), field(simple, "String"), type, field(simple, "TagLanguage")});
        }
    }
    return tags;
}

// The "Attachment ID" lines of mkvmerge --identify.
std::vector<std::string> attachment_lines(const std::string& file)
{
    const std::string text = must("mkvmerge --identify '" + file + "'", "");
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos != std::string::npos;) {
        const std::string rest = take(text, "Attachment ID ", "\n", pos);
        if (pos != std::string::npos) lines.push_back("Attachment ID " + rest);
    }
    return lines;
}

// Streams and duration as ffprobe sees them, without attachments and cover pictures.
std::string probe(const std::string& file)
{
    const std::string text = must("ffprobe -v error -show_entries format=duration:stream=codec_name,codec_type,"
                                  "sample_rate,channels,width,height:stream_disposition=attached_pic "
                                  "-of compact=p=0 '" + file + "'",
                                  "");
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.find("codec_type=attachment") == std::string::npos &&
            line.find("attached_pic=1") == std::string::npos)
            kept += line + "\n";
    }
    return kept;
}

// A hash of the decoded audio: the file must still decode to the same sound.
std::string audio_md5(const std::string& file)
{
    return must("ffmpeg -v error -nostdin -i '" + file + "' -map 0:a -f md5 -", "");
}

// The chapters as values, with absent flags at their defaults. TagLib writes the chapters back
// on every save in its own element order and without the BCP 47 language elements, so the bytes
// and mkvinfo's text change even though no value does.
std::string chapters_of(const std::string& file)
{
    const mkvtest::Info info(file);
    const int chapters = info.find_top("Chapters");
    if (chapters < 0) return "none";
    std::string text;
    for (int edition : info.children(chapters, "Edition entry")) {
        text += "edition " + info.child_value(edition, "Edition UID") + " default=" +
                info.child_value(edition, "Edition flag default", "0") +
                " ordered=" + info.child_value(edition, "Edition flag ordered", "0") + "\n";
        for (int chapter : info.children(edition, "Chapter atom")) {
            text += " chapter " + info.child_value(chapter, "Chapter UID") + " " +
                    info.child_value(chapter, "Chapter time start") + "-" +
                    info.child_value(chapter, "Chapter time end") +
                    " hidden=" + info.child_value(chapter, "Chapter flag hidden", "0") + "\n";
            for (int display : info.children(chapter, "Chapter display"))
                text += "  display " + info.child_value(display, "Chapter string") + " / " +
                        info.child_value(display, "Chapter language") + "\n";
        }
    }
    return text;
}

struct StampCase {
    const char* name;
    std::string (mkvtest::Files::*make)();
};

class TagstampFiles : public testing::TestWithParam<StampCase> {};

TEST_P(TagstampFiles, ReplacesTagsAndAddsCover)
{
    mkvtest::Files files;
    const std::string original = (files.*GetParam().make)();
    const std::string cover = files.cover_jpg();
    const std::string file = files.copy(original, std::string("stamped-") + GetParam().name + ".mkv");

    const auto attachments_before = attachment_lines(original);
    const auto result = run({PROGRAM_TAGSTAMP, file, cover});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");

    // Old simple tags are gone; the two test tags and the title, artist and year are there.
    const auto tags = extracted_tags(file, files.dir());
    ASSERT_EQ(tags.size(), 5u);
    bool seen1 = false, seen2 = false;
    std::vector<std::string> other_values;
    for (const auto& t : tags) {
        if (t.name == "Test Name 1") {
            seen1 = true;
            EXPECT_EQ(t.value, "Test Value 1");
            EXPECT_EQ(t.target_type, "30");
            EXPECT_EQ(t.language, "en");
        }
        else if (t.name == "Test Name 2") {
            seen2 = true;
            EXPECT_EQ(t.value, "Test Value 2");
            EXPECT_EQ(t.target_type, "50");
            EXPECT_TRUE(t.language.empty() || t.language == "und") << t.language;
        }
        else {
            other_values.push_back(t.value);
        }
    }
    EXPECT_TRUE(seen1 && seen2);
    std::sort(other_values.begin(), other_values.end());
    EXPECT_EQ(other_values, (std::vector<std::string>{"1969", "Test artist", "Test title"}));

    // Earlier attachments stay as they were; the cover comes last, byte for byte.
    const auto attachments = attachment_lines(file);
    ASSERT_EQ(attachments.size(), attachments_before.size() + 1);
    for (std::size_t i = 0; i < attachments_before.size(); ++i) {
        const auto strip_id = [](const std::string& s) { return s.substr(s.find(':')); };
        EXPECT_EQ(strip_id(attachments[i]), strip_id(attachments_before[i]));
    }
    const std::string cover_bytes = read_file(cover);
    const std::string id = std::to_string(attachments.size());
    EXPECT_EQ(attachments.back(), "Attachment ID " + id + ": type 'image/jpeg', size " +
                                      std::to_string(cover_bytes.size()) + " bytes, file name 'cover.jpg'");
    must("mkvextract '" + file + "' attachments " + id + ":extracted.jpg", files.dir());
    EXPECT_TRUE(read_file(files.dir() + "/extracted.jpg") == cover_bytes);

    // The rest of the file is untouched: chapters, document type, streams, duration, sound.
    EXPECT_EQ(chapters_of(file), chapters_of(original));
    EXPECT_EQ(mkvtest::Info(file).child_value(0, "Document type"),
              mkvtest::Info(original).child_value(0, "Document type"));
    EXPECT_EQ(probe(file), probe(original));
    EXPECT_EQ(audio_md5(file), audio_md5(original));
}

INSTANTIATE_TEST_SUITE_P(Files, TagstampFiles,
                         testing::Values(StampCase{"tagged", &mkvtest::Files::tagged},
                                         StampCase{"untagged", &mkvtest::Files::untagged},
                                         StampCase{"bare", &mkvtest::Files::bare},
                                         StampCase{"video_audio", &mkvtest::Files::video_audio},
                                         StampCase{"webm", &mkvtest::Files::webm}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tagstamp, SecondRunAddsSecondCover)
{
    mkvtest::Files files;
    const std::string cover = files.cover_jpg();
    const std::string file = files.copy(files.tagged(), "twice.mkv");
    for (int i = 0; i < 2; ++i) {
        const auto result = run({PROGRAM_TAGSTAMP, file, cover});
        ASSERT_EQ(result.status, 0) << result.out;
    }
    const auto attachments = attachment_lines(file);
    ASSERT_EQ(attachments.size(), 4u);
    for (const std::string id : {"3", "4"}) {
        EXPECT_NE(attachments[std::stoi(id) - 1].find("type 'image/jpeg'"), std::string::npos);
        EXPECT_NE(attachments[std::stoi(id) - 1].find("file name 'cover.jpg'"), std::string::npos);
        must("mkvextract '" + file + "' attachments " + id + ":again.jpg", files.dir());
        EXPECT_TRUE(read_file(files.dir() + "/again.jpg") == read_file(cover));
    }
    EXPECT_EQ(extracted_tags(file, files.dir()).size(), 5u);
}

// Runs tagstamp and checks that it printed one line, failed, and left FILE as it was.
void expect_refused(const std::vector<std::string>& args, const std::string& file, const std::string& message)
{
    const std::string before = testsupport::file_exists(file) ? read_file(file) : "";
    std::vector<std::string> argv{PROGRAM_TAGSTAMP};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = run(argv);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, message);
    EXPECT_EQ(result.err, "");
    if (!file.empty() && testsupport::file_exists(file)) {
        EXPECT_TRUE(read_file(file) == before) << file << " changed";
    }
}

TEST(Tagstamp, CommandLineAndInvalidFile)
{
    mkvtest::Files files;
    const std::string file = files.copy(files.tagged(), "target.mkv");
    const std::string cover = files.cover_jpg();
    const std::string flac = files.copy(files.audio_flac(), "audio-copy.flac");
    const std::string usage = "Usage: tagstamp FILE ARTWORK\n";
    expect_refused({}, "", usage);
    expect_refused({file}, file, usage);
    expect_refused({file, cover, cover}, file, usage);
    expect_refused({flac, cover}, flac, "File is not valid\n");
    expect_refused({files.dir() + "/missing.mkv", cover}, "", "File is not valid\n");
    EXPECT_FALSE(testsupport::file_exists(files.dir() + "/missing.mkv"));
}

// An artwork that cannot be read, or whose length reads as 0, stops the run before the file is
// written.
TEST(Tagstamp, UnreadableArtworkLeavesFileAlone)
{
    mkvtest::Files files;
    const std::string file = files.copy(files.tagged(), "target.mkv");
    testsupport::write_file(files.dir() + "/empty.jpg", "");
    for (const std::string& artwork : {files.dir() + "/no-such-cover.jpg", files.dir(), files.dir() + "/empty.jpg",
                                      std::string("/dev/zero"), std::string("/proc/self/status")})
        expect_refused({file, artwork}, file, "Artwork could not be read\n");
}

// A file the caller may not write is reported and left alone, whether or not its directory would
// let a new file take its place.
TEST(Tagstamp, UnwritableFileIsNotSaved)
{
    const struct {
        const char* name;
        mode_t directory_mode;
        bool callers_own;
    } cases[] = {
        {"another owner's file", 0755, false},
        {"the caller's read-only file in an open directory", 0777, true},
    };
    for (const auto& c : cases) {
        mkvtest::Files files;
        const std::string file = files.copy(files.tagged(), "locked.mkv");
        const std::string cover = files.cover_jpg();
        std::vector<std::string> argv;
        if (geteuid() == 0) {
            // root writes through any mode bits: run as nobody
            if (!testsupport::have_tool("setpriv")) GTEST_SKIP() << "setpriv is needed to drop root";
            chmod(files.dir().c_str(), c.directory_mode);
            chmod(cover.c_str(), 0644);
            if (c.callers_own) {
                ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
            }
            chmod(file.c_str(), c.callers_own ? 0444 : 0644);
            argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        else {
            chmod(file.c_str(), 0444);
        }
        argv.insert(argv.end(), {PROGRAM_TAGSTAMP, file, cover});
        const std::string before = read_file(file);
        const auto result = run(argv);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.out, "File could not be saved\n") << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_TRUE(read_file(file) == before) << c.name;
        EXPECT_EQ(must("ls -A", files.dir()).find(".tagstamp"), std::string::npos) << c.name;
    }
}

// The file is either stamped whole or left byte for byte as it was, with nothing left beside it.
// Each case runs tagstamp on a copy in box/ under a limit that the shell line sets up: a small
// tmpfs mounted in a mount namespace of its own, or a file-size limit.
struct Limit {
    const char* name;
    bool saved;
    // the shell line, given the sizes of the Matroska file and of the artwork
    std::function<std::string(std::size_t file, std::size_t artwork)> command;
};

std::string on_tmpfs(std::size_t bytes)
{
    return "mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs box && cp in.mkv box/x.mkv && \"$0\" box/x.mkv art.jpg";
}

std::string under_file_limit(std::size_t bytes, bool ignore_signal)
{
    return std::string(ignore_signal ? "trap '' XFSZ; " : "") + "cp in.mkv box/x.mkv && prlimit --fsize=" +
           std::to_string(bytes) + " \"$0\" box/x.mkv art.jpg";
}

class TagstampLimits : public testing::TestWithParam<Limit> {};

TEST_P(TagstampLimits, StampsWholeOrNotAtAll)
{
    // mounting needs root, or a user namespace in which the caller is root
    const std::string unshare = geteuid() == 0 ? "unshare --mount" : "unshare --map-root-user --mount";
    if (testsupport::shell(unshare + " true").status != 0) GTEST_SKIP() << "cannot make a mount namespace";
    mkvtest::Files files;
    const std::string original = files.copy(files.bare(), "in.mkv");
    files.copy(files.photo_jpg(), "art.jpg");
    const std::string& dir = files.dir();
    must("mkdir box", dir);
    const std::string inner = GetParam().command(read_file(original).size(), read_file(dir + "/art.jpg").size()) +
                              " >out.txt 2>err.txt; echo $? >status.txt; cp box/x.mkv after.mkv; ls -A box >names.txt";
    must(unshare + " sh -c '" + inner + "' '" PROGRAM_TAGSTAMP "'", dir);

    const std::string after = dir + "/after.mkv";
    EXPECT_EQ(read_file(dir + "/names.txt"), "x.mkv\n");
    EXPECT_EQ(read_file(dir + "/err.txt"), "");
    if (GetParam().saved) {
        EXPECT_EQ(read_file(dir + "/status.txt"), "0\n");
        EXPECT_EQ(read_file(dir + "/out.txt"), "");
        EXPECT_NE(must("mkvmerge -J '" + after + "'", dir).find("\"file_name\": \"cover.jpg\""), std::string::npos);
        EXPECT_EQ(probe(after), probe(original));
        EXPECT_EQ(audio_md5(after), audio_md5(original));
    }
    else {
        EXPECT_EQ(read_file(dir + "/status.txt"), "1\n");
        EXPECT_EQ(read_file(dir + "/out.txt"), "File could not be saved\n");
        EXPECT_TRUE(read_file(after) == read_file(original)) << "the file changed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TagstampLimits,
    testing::Values(
        Limit{"tmpfs_without_room_for_a_copy", false,
              [](std::size_t file, std::size_t) { return on_tmpfs(file + 16384); }},
        Limit{"tmpfs_without_room_for_the_artwork", false,
              [](std::size_t file, std::size_t artwork) { return on_tmpfs(2 * file + artwork / 2); }},
        Limit{"tmpfs_with_room", true,
              [](std::size_t file, std::size_t artwork) { return on_tmpfs(2 * file + artwork + 262144); }},
        Limit{"file_limit_below_the_file", false,
              [](std::size_t file, std::size_t) { return under_file_limit(file / 2, true); }},
        Limit{"file_limit_below_the_result", false,
              [](std::size_t file, std::size_t artwork) { return under_file_limit(file + artwork / 2, true); }},
        Limit{"file_limit_with_default_signal", false,
              [](std::size_t file, std::size_t artwork) { return under_file_limit(file + artwork / 2, false); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The stamped copy takes the place of the real file behind a symbolic link, with its mode and
// owner; the link stays a link.
TEST(Tagstamp, KeepsModeOwnerAndLink)
{
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    mkvtest::Files files;
    const std::string real = files.copy(files.bare(), "real.mkv");
    const std::string link = files.dir() + "/link.mkv";
    ASSERT_EQ(symlink("real.mkv", link.c_str()), 0);
    ASSERT_EQ(chown(real.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    const auto result = run({PROGRAM_TAGSTAMP, link, files.cover_jpg()});
    ASSERT_EQ(result.status, 0) << result.out;
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(attachment_lines(real).size(), 1u);
}

// Its messages go to standard output; when that cannot be written the reason goes to standard
// error and the run fails. A successful run writes nothing, so a full device does not matter.
TEST(Tagstamp, UnwritableOutput)
{
    mkvtest::Files files;
    const std::string file = files.copy(files.bare(), "target.mkv");
    const std::string quoted = "'" PROGRAM_TAGSTAMP "' '" + file + "' ";
    const struct {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"", 1, "Error writing to standard output: No space left on device\n"},
        {"'" + files.dir() + "/missing.jpg'", 1, "Error writing to standard output: No space left on device\n"},
        {"'" + files.cover_jpg() + "'", 0, ""},
    };
    for (const auto& c : cases) {
        const auto result = testsupport::shell(quoted + c.args + " >/dev/full");
        EXPECT_EQ(result.status, c.status) << c.args;
        EXPECT_EQ(result.err, c.err) << c.args;
    }
    EXPECT_EQ(attachment_lines(file).size(), 1u);
}

}  // namespace
