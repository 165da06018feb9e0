// tagpeek run on Matroska files made by mkvmerge and ffmpeg, checked against mkvinfo.
#include <gtest/gtest.h>

#include "mkv_fixtures.h"
#include "process.h"

namespace {

using testsupport::run;

std::string label(const std::string& name, const std::string& value)
{
    return "  \033[1;32m" + name + "\033[0m: " + value + "\n";
}

// True when the listing holds the block; a block ending in a line with an empty value (a UID
// that the library picks at random) checks that line's label only.
testing::AssertionResult holds_block(const std::string& listing, const std::string& block)
{
    const bool open_end = block.size() >= 3 && block.compare(block.size() - 3, 3, ": \n") == 0;
    const std::string wanted = open_end ? block.substr(0, block.size() - 1) : block;
    if (listing.find(wanted) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "missing:\n" << wanted << "\nin:\n" << listing;
}

std::string bitrate_of(const std::string& listing)
{
    const std::string line = "\n  \033[1;32mBitrate\033[0m: ";
    const auto at = listing.find(line);
    if (at == std::string::npos) return "<no bitrate line>";
    const auto start = at + line.size();
    return listing.substr(start, listing.find('\n', start) - start);
}

struct ListingCase {
    const char* name;
    std::string (mkvtest::Files::*make)();
};

class TagpeekListing : public testing::TestWithParam<ListingCase> {};

// Every value the listing shows must be what mkvinfo finds in the same file.
TEST_P(TagpeekListing, MatchesMkvinfo)
{
    mkvtest::Files files;
    const std::string path = (files.*GetParam().make)();
    const auto result = run({PROGRAM_TAGPEEK, path});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const mkvtest::Info info(path);
    EXPECT_EQ(result.out, mkvtest::listing_from_mkvinfo(info, bitrate_of(result.out)));
}

INSTANTIATE_TEST_SUITE_P(Files, TagpeekListing,
                         testing::Values(ListingCase{"tagged", &mkvtest::Files::tagged},
                                         ListingCase{"untagged", &mkvtest::Files::untagged},
                                         ListingCase{"bare", &mkvtest::Files::bare},
                                         ListingCase{"video_audio", &mkvtest::Files::video_audio},
                                         ListingCase{"library_edited", &mkvtest::Files::library_edited},
                                         ListingCase{"webm", &mkvtest::Files::webm}),
                         [](const auto& info) { return std::string(info.param.name); });

// The exact lines for values the fixture fixes, independent of the mkvinfo reading above.
TEST(Tagpeek, ExactLinesOfTaggedFile)
{
    mkvtest::Files files;
    const auto result = run({PROGRAM_TAGPEEK, files.tagged()});
    ASSERT_EQ(result.status, 0);
    const std::string& out = result.out;

    EXPECT_EQ(out.rfind("Found 8 tag(s):\n", 0), 0u) << out;
    const std::string expected_blocks[] = {
        // no target, no UID, no language: exactly four lines and the empty line
        label("Tag Name", "GLOBAL_NOTE") + label("Tag Value", "plain global") + label("Target Type Value", "None") +
            label("Language", "Not set") + "\n",
        label("Tag Name", "TITLE") + label("Tag Value", "Collected Works") + label("Target Type Value", "70") +
            label("Language", "ger") + "\n",
        label("Tag Name", "BLOB") + label("Tag Value", "Binary with size 5") + label("Target Type Value", "70") +
            label("Language", "Not set") + "\n",
        label("Tag Name", "ARTIST") + label("Tag Value", "Track Artist") + label("Target Type Value", "30") +
            label("Track UID", "12") + label("Language", "eng") + "\n",
        label("Tag Name", "EDNOTE") + label("Tag Value", "edition note") + label("Target Type Value", "None") +
            label("Edition UID", "7001") + label("Language", "Not set") + "\n",
        label("Tag Name", "CHNOTE") + label("Tag Value", "chapter note") + label("Target Type Value", "None") +
            label("Chapter UID", "8001") + label("Language", "Not set") + "\n",
        label("Tag Name", "ATNOTE") + label("Tag Value", "attachment note") + label("Target Type Value", "None") +
            label("Attachment UID", "9001") + label("Language", "Not set") + "\n",
        // tag names and values stay UTF-8
        label("Tag Name", "PERFORMER_\xE2\x82\xAC") + label("Tag Value", "Gr\xC3\xBC\xC3\x9F" "e"),
        "Found 2 attachment(s)\n" + label("Filename", "notes.txt") + label("Description", "Some notes") +
            label("Media Type", "text/plain") + label("Data Size", "12 byte(s)") + label("UID", ""),
        label("Filename", "blob.bin") + label("Description", "None") +
            label("Media Type", "application/octet-stream") + label("Data Size", "300 byte(s)"),
        // chapter display texts go out as Latin-1
        "Chapters:\n" + label("Edition UID", "7001") + label("Edition Flags", "default=1, ordered=0") + "\n" +
            label("Chapter UID", "8001") + label("Chapter flags", "hidden=0") + label("Start-End", "0-1500000000") +
            label("Display", "Intro") + label("Language", "eng") + label("Display", "Einleitung") +
            label("Language", "ger") + "\n" + label("Chapter UID", "8002") + label("Chapter flags", "hidden=1") +
            label("Start-End", "1500000000-3000000000") + label("Display", "\xDC" "berblick") +
            label("Language", "eng") + "\n" + label("Edition UID", "7002") +
            label("Edition Flags", "default=0, ordered=1") + "\n" + label("Chapter UID", "8003") +
            label("Chapter flags", "hidden=0") + label("Start-End", "250000000-2000000000") + "\n" + "Properties:\n" +
            label("Doc Type", "matroska") + label("Doc Type Version", "4") + label("Codec Name", "A_FLAC"),
        label("Sample Rate", "44100") + label("Channels", "2") + label("Length [ms]", "2999"),
    };
    for (const auto& block : expected_blocks) EXPECT_TRUE(holds_block(out, block));
    EXPECT_EQ(out.substr(out.size() - label("Length [ms]", "2999").size()), label("Length [ms]", "2999"));
}

// Parts mkvmerge always writes: the edition without UID gets no UID line, and so on.
TEST(Tagpeek, ExactLinesOfAbsentValues)
{
    mkvtest::Files files;
    const auto result = run({PROGRAM_TAGPEEK, files.library_edited()});
    ASSERT_EQ(result.status, 0);
    const std::string expected[] = {
        label("Filename", "plain.bin") + label("Description", "None") + label("Media Type", "None") +
            label("Data Size", "5 byte(s)"),
        "Chapters:\n" + label("Edition Flags", "default=0, ordered=0") + "\n" + label("Chapter UID", ""),
        label("Display", "Ohne Sprache") + label("Language", "Not set") + "\n" + label("Chapter UID", "4242") +
            label("Chapter flags", "hidden=1") + label("Start-End", "1000000000-2000000000") + "\nProperties:\n",
    };
    for (const auto& block : expected) EXPECT_TRUE(holds_block(result.out, block));
}

// A file without a tag gets that one line and nothing else, attachments and chapters included.
TEST(Tagpeek, FileWithoutTagPrintsOnlyThat)
{
    mkvtest::Files files;
    const auto result = run({PROGRAM_TAGPEEK, files.untagged()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "File has no tag\n");
    EXPECT_EQ(result.err, "");
}

// Whatever tagpeek would print, standard output on a full device makes it fail and say why on
// standard error, where nothing goes otherwise.
TEST(Tagpeek, UnwritableOutputFails)
{
    mkvtest::Files files;
    // a listing longer than the output buffer fails while it is written, not only at the end
    std::string xml = "<Tags><Tag>";
    for (int i = 0; i < 200; ++i) xml += "<Simple><Name>NOTE" + std::to_string(i) + "</Name><String>x</String></Simple>";
    testsupport::write_file(files.dir() + "/many.xml", xml + "</Tag></Tags>\n");
    mkvtest::must("mkvmerge -q -o many.mkv --no-global-tags --no-track-tags --global-tags many.xml '" + files.bare() + "'",
                  files.dir());
    const std::string many = files.dir() + "/many.mkv";
    ASSERT_GT(run({PROGRAM_TAGPEEK, many}).out.size(), 16384u);

    for (const std::string& args : {many, files.tagged(), files.untagged(), files.audio_flac(), std::string()}) {
        const auto result = testsupport::shell("'" PROGRAM_TAGPEEK "' " + (args.empty() ? "" : "'" + args + "'") +
                                               " >/dev/full");
        EXPECT_EQ(result.status, 1) << args;
        EXPECT_EQ(result.err, "Error writing to standard output: No space left on device\n") << args;
    }
}

TEST(Tagpeek, CommandLineAndInvalidFiles)
{
    mkvtest::Files files;
    testsupport::write_file(files.dir() + "/text.mkv", "this is not a Matroska file\n");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{}, 1, "Usage: tagpeek FILE\n"},
        {{files.bare(), files.bare()}, 1, "Usage: tagpeek FILE\n"},
        {{files.audio_flac()}, 1, "File is not valid\n"},
        {{files.dir() + "/text.mkv"}, 1, "File is not valid\n"},
        {{files.dir() + "/missing.mkv"}, 1, "File is not valid\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{PROGRAM_TAGPEEK};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = run(argv);
        EXPECT_EQ(result.status, c.status) << c.out;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
