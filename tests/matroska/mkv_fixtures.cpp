/*
 * Builds media fixtures by running ffmpeg, mkvmerge and TagLib in one temporary directory, and
 * reads the element tree printed by mkvinfo -a into a flat, document-ordered list of elements.
 * Info keeps each element with its depth. find_top, children and child_value walk that list by
 * depth. listing_from_mkvinfo uses them to rebuild the listing tagpeek should print, covering
 * tags, attachments, chapters and audio properties. Files::Impl owns the directory and a
 * name-to-path cache, so each fixture is made at most once per Files object, and a fixture that
 * needs another makes that one first.
 */
#include "mkv_fixtures.h"

#include <map>
#include <memory>
#include <stdexcept>

#include <taglib/matroskaattachedfile.h>
#include <taglib/matroskaattachments.h>
#include <taglib/matroskachapter.h>
#include <taglib/matroskachapteredition.h>
#include <taglib/matroskachapters.h>
#include <taglib/matroskafile.h>
#include <taglib/matroskasimpletag.h>
#include <taglib/matroskatag.h>

#include "process.h"

namespace mkvtest {

namespace {

// One Tag per target kind: no target, type 70, a track with TrackUID 12, and one each for an
// edition, a chapter and an attachment UID. The edition and chapter UIDs are the ones kChaptersXml
// defines.
const char kTagsXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Tags>
  <Tag>
    <Simple><Name>GLOBAL_NOTE</Name><String>plain global</String></Simple>
  </Tag>
  <Tag>
    <Targets><TargetTypeValue>70</TargetTypeValue></Targets>
    <Simple><Name>TITLE</Name><String>Collected Works</String><TagLanguage>ger</TagLanguage></Simple>
    <Simple><Name>BLOB</Name><Binary format="hex">0102030405</Binary></Simple>
  </Tag>
  <Tag>
    <Targets><TargetTypeValue>30</TargetTypeValue><TrackUID>12</TrackUID></Targets>
    <Simple><Name>ARTIST</Name><String>Track Artist</String><TagLanguage>eng</TagLanguage></Simple>
  </Tag>
  <Tag>
    <Targets><EditionUID>7001</EditionUID></Targets>
    <Simple><Name>EDNOTE</Name><String>edition note</String></Simple>
  </Tag>
  <Tag>
    <Targets><ChapterUID>8001</ChapterUID></Targets>
    <Simple><Name>CHNOTE</Name><String>chapter note</String></Simple>
  </Tag>
  <Tag>
    <Targets><AttachmentUID>9001</AttachmentUID></Targets>
    <Simple><Name>ATNOTE</Name><String>attachment note</String></Simple>
  </Tag>
</Tags>
)";

// Attached to the audio track by mkvmerge, which fills in the track's UID.
const char kTrackTagsXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Tags>
  <Tag>
    <Targets><TargetTypeValue>30</TargetTypeValue></Targets>
    <Simple><Name>PERFORMER_€</Name><String>Grüße</String><TagLanguage>fre</TagLanguage></Simple>
  </Tag>
</Tags>
)";

// The first edition is default and has two chapters; the second of them is hidden and its display
// has no language. The second edition is ordered, and its one chapter has no display. Times use
// the nine-digit fraction that parse_time_ns expects.
const char kChaptersXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Chapters>
  <EditionEntry>
    <EditionUID>7001</EditionUID>
    <EditionFlagDefault>1</EditionFlagDefault>
    <ChapterAtom>
      <ChapterUID>8001</ChapterUID>
      <ChapterTimeStart>00:00:00.000000000</ChapterTimeStart>
      <ChapterTimeEnd>00:00:01.500000000</ChapterTimeEnd>
      <ChapterDisplay><ChapterString>Intro</ChapterString><ChapterLanguage>eng</ChapterLanguage></ChapterDisplay>
      <ChapterDisplay><ChapterString>Einleitung</ChapterString><ChapterLanguage>ger</ChapterLanguage></ChapterDisplay>
    </ChapterAtom>
    <ChapterAtom>
      <ChapterUID>8002</ChapterUID>
      <ChapterFlagHidden>1</ChapterFlagHidden>
      <ChapterTimeStart>00:00:01.500000000</ChapterTimeStart>
      <ChapterTimeEnd>00:00:03.000000000</ChapterTimeEnd>
      <ChapterDisplay><ChapterString>Überblick</ChapterString></ChapterDisplay>
    </ChapterAtom>
  </EditionEntry>
  <EditionEntry>
    <EditionUID>7002</EditionUID>
    <EditionFlagOrdered>1</EditionFlagOrdered>
    <ChapterAtom>
      <ChapterUID>8003</ChapterUID>
      <ChapterTimeStart>00:00:00.250000000</ChapterTimeStart>
      <ChapterTimeEnd>00:00:02.000000000</ChapterTimeEnd>
    </ChapterAtom>
  </EditionEntry>
</Chapters>
)";

// Without these mkvmerge adds statistics tags and copies the source's own tags.
const char kQuietTags[] = "--disable-track-statistics-tags --no-global-tags --no-track-tags";

// The description and MIME type are given before notes.txt only, so blob.bin has neither, and the
// tests expect "None" and application/octet-stream for it. The trailing space lets callers append
// the next argument directly.
std::string attachments_args()
{
    return "--attachment-description 'Some notes' --attachment-mime-type text/plain --attach-file notes.txt "
           "--attach-file blob.bin ";
}

// Same line format as label() in tagpeek_test.cpp: a coloured label, ": ", the value and a
// newline.
std::string label_line(const std::string& label, const std::string& value)
{
    return "  \033[1;32m" + label + "\033[0m: " + value + "\n";
}

// Returns the decimal digits directly after the first occurrence of word, for example "5" from
// "length 5, data: ...". It returns an empty string when no digit follows and throws when word is
// absent.
std::string number_after(const std::string& text, const std::string& word)
{
    const auto at = text.find(word);
    if (at == std::string::npos) throw std::runtime_error("no '" + word + "' in '" + text + "'");
    std::string digits;
    // The unsigned char cast keeps isdigit defined for bytes above 0x7F, which UTF-8 text can
    // contain.
    for (std::size_t i = at + word.size(); i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i)
        digits += text[i];
    return digits;
}

}  // namespace

// Runs command through the shell in cwd with standard input from the null device. On a nonzero
// status it throws with the status, stderr and stdout; otherwise it returns stdout.
std::string must(const std::string& command, const std::string& cwd)
{
    testsupport::RunOptions options;
    options.cwd = cwd;
    options.input_from_null = true;
    const auto result = testsupport::shell(command, options);
    if (result.status != 0)
        throw std::runtime_error("'" + command + "' failed (" + std::to_string(result.status) + "): " + result.err +
                                 result.out);
    return result.out;
}

Info::Info(const std::string& path)
{
    const std::string text = must("mkvinfo -a '" + path + "'", "");
    std::size_t start = 0;
    // Splits the output into lines. Only lines whose first character other than '|' or space is
    // '+' become elements, and the column of that '+' is the depth. For example, "| + Duration: 3"
    // gives depth 2, label "Duration" and value "3".
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // Skips the newline; after the last line start passes the end and the loop stops.
        start = end + 1;
        const auto plus = line.find('+');
        if (plus == std::string::npos || line.find_first_not_of("| ") != plus) continue;
        Element element;
        element.depth = static_cast<int>(plus);
        // Drops the '+' and the one character after it.
        const std::string rest = line.substr(plus + 2);
        const auto colon = rest.find(": ");
        // Without ": ", the whole rest is the label and the value stays empty.
        element.label = rest.substr(0, colon);
        if (colon != std::string::npos) element.value = rest.substr(colon + 2);
        elements_.push_back(element);
    }
}

int Info::find_top(const std::string& label) const
{
    for (std::size_t i = 0; i < elements_.size(); ++i)
        if (elements_[i].depth == 1 && elements_[i].label == label) return static_cast<int>(i);
    return -1;
}

// Because elements are in document order, the descendants of i are the run after it with greater
// depth, so the scan stops at the first element at the same or lower depth. An empty label matches
// every child. An i of -1 from find_top makes at() throw std::out_of_range.
std::vector<int> Info::children(int i, const std::string& label) const
{
    std::vector<int> found;
    const int depth = elements_.at(i).depth;
    for (std::size_t j = i + 1; j < elements_.size() && elements_[j].depth > depth; ++j)
        if (elements_[j].depth == depth + 1 && (label.empty() || elements_[j].label == label))
            found.push_back(static_cast<int>(j));
    return found;
}

std::string Info::child_value(int i, const std::string& label, const std::string& fallback) const
{
    // mkvinfo shows an element with an empty value as a bare label
    const auto found = children(i, label);
    // A missing child and a child with an empty value both give fallback.
    return found.empty() || elements_[found.front()].value.empty() ? fallback : elements_[found.front()].value;
}

// The fraction is read as a nanosecond count, so it needs all nine digits: "00:00:01.500000000"
// gives 1*1000000000 + 500000000 = 1500000000.
std::uint64_t parse_time_ns(const std::string& text)
{
    unsigned hours = 0, minutes = 0, seconds = 0;
    unsigned long long nanoseconds = 0;
    if (sscanf(text.c_str(), "%u:%u:%u.%9llu", &hours, &minutes, &seconds, &nanoseconds) != 4)
        throw std::runtime_error("bad time '" + text + "'");
    // ULL factors do the arithmetic in 64 bits, so hours times 3.6e12 ns cannot wrap the unsigned
    // inputs.
    return ((hours * 60ULL + minutes) * 60ULL + seconds) * 1000000000ULL + nanoseconds;
}

// Copies ASCII bytes and folds each two-byte sequence into one byte. For example, "Ü" (C3 9C)
// gives (0x03<<6)|0x1C = 0xDC. Any other lead byte throws.
std::string utf8_to_latin1(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        }
        else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            ++i;
        }
        else {
            throw std::runtime_error("not Latin-1 text: " + text);
        }
    }
    return out;
}

// With no Tags element, the function returns that single line, because tagpeek prints nothing else
// for such a file.
std::string listing_from_mkvinfo(const Info& info, const std::string& bitrate)
{
    const int tags = info.find_top("Tags");
    if (tags < 0) return "File has no tag\n";
    std::string out;
    int count = 0;
    std::string blocks;
    // The blocks are collected first, because the "Found N tag(s)" header needs the count of
    // Simple elements across all Tag elements.
    for (int tag : info.children(tags, "Tag")) {
        std::map<std::string, std::string> targets;
        for (int t : info.children(tag, "Targets"))
            for (int v : info.children(t)) targets[info.at(v).label] = info.at(v).value;
        for (int simple : info.children(tag, "Simple")) {
            ++count;
            blocks += label_line("Tag Name", info.child_value(simple, "Name"));
            const auto binary = info.children(simple, "Binary");
            if (binary.empty())
                blocks += label_line("Tag Value", info.child_value(simple, "String"));
            else
                blocks += label_line("Tag Value",
                                     "Binary with size " + number_after(info.at(binary.front()).value, "length "));
            // A missing target type counts as "0" and is printed as "None".
            const std::string type = targets.count("Target type value") ? targets["Target type value"] : "0";
            blocks += label_line("Target Type Value", type == "0" ? "None" : type);
            // UID lines come in this fixed order and are left out when absent or zero.
            for (const char* uid : {"Track UID", "Edition UID", "Chapter UID", "Attachment UID"})
                if (targets.count(uid) && targets[uid] != "0") blocks += label_line(uid, targets[uid]);
            blocks += label_line("Language", info.child_value(simple, "Tag language", "Not set"));
            blocks += "\n";
        }
    }
    out += "Found " + std::to_string(count) + " tag(s):\n" + blocks;

    const int attachments = info.find_top("Attachments");
    if (attachments < 0) {
        out += "File has no attachments\n";
    }
    else {
        const auto files = info.children(attachments, "Attached");
        out += "Found " + std::to_string(files.size()) + " attachment(s)\n";
        for (int file : files) {
            out += label_line("Filename", info.child_value(file, "File name"));
            out += label_line("Description", info.child_value(file, "File description", "None"));
            out += label_line("Media Type", info.child_value(file, "MIME type", "None"));
            // The data size is the number mkvinfo prints after "size ".
            out += label_line("Data Size", number_after(info.child_value(file, "File data"), "size ") + " byte(s)");
            out += label_line("UID", info.child_value(file, "File UID", "0"));
        }
    }

    const int chapters = info.find_top("Chapters");
    if (chapters < 0) {
        out += "File has no chapters\n";
    }
    else {
        out += "Chapters:\n";
        for (int edition : info.children(chapters, "Edition entry")) {
            const std::string uid = info.child_value(edition, "Edition UID", "0");
            // An edition UID of zero or a missing one prints no line, while the flags line always
            // appears.
            if (uid != "0") out += label_line("Edition UID", uid);
            out += label_line("Edition Flags", "default=" + info.child_value(edition, "Edition flag default", "0") +
                                                   ", ordered=" +
                                                   info.child_value(edition, "Edition flag ordered", "0"));
            out += "\n";
            for (int chapter : info.children(edition, "Chapter atom")) {
                out += label_line("Chapter UID", info.child_value(chapter, "Chapter UID", "0"));
                out += label_line("Chapter flags", "hidden=" + info.child_value(chapter, "Chapter flag hidden", "0"));
                // Missing start or end times fall back to zero.
                const auto start = parse_time_ns(info.child_value(chapter, "Chapter time start", "00:00:00.0"));
                const auto end = parse_time_ns(info.child_value(chapter, "Chapter time end", "00:00:00.0"));
                out += label_line("Start-End", std::to_string(start) + "-" + std::to_string(end));
                for (int display : info.children(chapter, "Chapter display")) {
                    // Chapter display text is compared as Latin-1, so a display with characters
                    // beyond Latin-1 makes this throw.
                    out += label_line("Display", utf8_to_latin1(info.child_value(display, "Chapter string")));
                    out += label_line("Language", info.child_value(display, "Chapter language", "Not set"));
                }
                out += "\n";
            }
        }
    }

    const int ebml = 0;  // the EBML head is the first element
    const int segment_info = info.find_top("Segment information");
    int audio = -1;
    // The first track whose type is audio wins. Without a Tracks element, children(-1) throws.
    for (int track : info.children(info.find_top("Tracks"), "Track"))
        if (audio < 0 && info.child_value(track, "Track type") == "audio") audio = track;
    if (audio < 0 || segment_info < 0) throw std::runtime_error("no audio track");
    const auto audio_detail = info.children(audio, "Audio track");
    // Sampling frequency and channels come from the "Audio track" sub-element when there is one,
    // else from the track itself.
    const int details = audio_detail.empty() ? audio : audio_detail.front();
    out += "Properties:\n";
    out += label_line("Doc Type", info.child_value(ebml, "Document type"));
    out += label_line("Doc Type Version", info.child_value(ebml, "Document type version"));
    out += label_line("Codec Name", info.child_value(audio, "Codec ID"));
    out += label_line("Bitrate", bitrate);
    out += label_line("Sample Rate", info.child_value(details, "Sampling frequency"));
    // A missing channel count is shown as 1.
    out += label_line("Channels", info.child_value(details, "Channels", "1"));
    // Converts nanoseconds to milliseconds by truncation, for example 2999999999 ns gives 2999.
    out += label_line("Length [ms]",
                      std::to_string(parse_time_ns(info.child_value(segment_info, "Duration")) / 1000000));
    return out;
}

// dir owns the temporary directory; made maps each fixture's file name to its full path.
struct Files::Impl {
    testsupport::TempDir dir;
    std::map<std::string, std::string> made;

    // Returns the cached path when name was made before. Otherwise it runs command in dir, which
    // must write a file called name. A failing command throws before anything is cached, so a
    // later call tries again.
    std::string make(const std::string& name, const std::string& command)
    {
        auto found = made.find(name);
        if (found != made.end()) return found->second;
        must(command, dir.path());
        return made[name] = dir.file(name);
    }
};

Files::Files() : impl_(new Impl) {}
// Deleting Impl releases the temporary directory along with the cache.
Files::~Files() { delete impl_; }
const std::string& Files::dir() const { return impl_->dir.path(); }

// A 3 s, 440 Hz stereo sine at 44100 Hz, used as the audio source of the mkvmerge fixtures.
std::string Files::audio_flac()
{
    return impl_->make("audio.flac",
                       "ffmpeg -v error -nostdin -f lavfi -i sine=frequency=440:duration=3:sample_rate=44100 -ac 2 "
                       "-c:a flac audio.flac");
}

// Writes every input tagged() and untagged() read, overwriting them on each call. blob.bin is 300
// bytes, the Data Size the tests expect.
static void write_sources(const std::string& dir)
{
    testsupport::write_file(dir + "/tags.xml", kTagsXml);
    testsupport::write_file(dir + "/track.xml", kTrackTagsXml);
    testsupport::write_file(dir + "/chapters.xml", kChaptersXml);
    testsupport::write_file(dir + "/notes.txt", "hello notes\n");
    std::string blob;
    for (int i = 0; i < 300; ++i) blob += static_cast<char>(i * 7 + 3);
    testsupport::write_file(dir + "/blob.bin", blob);
}

std::string Files::tagged()
{
    // audio.flac must exist in the directory before mkvmerge reads it.
    audio_flac();
    write_sources(dir());
    // --tags 0:track.xml ties the track tags to track 0 of audio.flac.
    return impl_->make("tagged.mkv", std::string("mkvmerge -q -o tagged.mkv ") + kQuietTags +
                                         " --global-tags tags.xml --chapters chapters.xml " + attachments_args() +
                                         "--tags 0:track.xml audio.flac");
}

std::string Files::untagged()
{
    audio_flac();
    write_sources(dir());
    return impl_->make("untagged.mkv", std::string("mkvmerge -q -o untagged.mkv ") + kQuietTags +
                                           " --chapters chapters.xml " + attachments_args() + "audio.flac");
}

std::string Files::bare()
{
    // bare() needs no XML or attachments, so it skips write_sources.
    audio_flac();
    return impl_->make("bare.mkv", std::string("mkvmerge -q -o bare.mkv ") + kQuietTags + " audio.flac");
}

std::string Files::video_audio()
{
    // ffmpeg writes an edition without a UID and a chapter without a display for an untitled one
    testsupport::write_file(dir() + "/meta.txt", ";FFMETADATA1\ntitle=Test card\n"
                                                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=First\n"
                                                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\n");
    return impl_->make("video_audio.mkv",
                       "ffmpeg -v error -nostdin -f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi "
                       "-i sine=frequency=330:duration=2:sample_rate=48000 -i meta.txt -map 0 -map 1 "
                       "-map_metadata 2 -map_chapters 2 -ac 2 -c:v mpeg4 -c:a flac video_audio.mkv");
}

std::string Files::library_edited()
{
    // This fixture is made by TagLib rather than by a shell command, so it checks the cache itself
    // instead of using make().
    auto found = impl_->made.find("edited.mkv");
    if (found != impl_->made.end()) return found->second;
    // Edits a copy so that bare() stays unchanged for other tests.
    const std::string path = copy(bare(), "edited.mkv");
    TagLib::Matroska::File file(path.c_str());
    if (!file.isValid()) throw std::runtime_error("TagLib cannot open " + path);
    file.tag(true)->addSimpleTag(TagLib::Matroska::SimpleTag(TagLib::String("EDITED"), TagLib::String("by TagLib")));
    TagLib::List<TagLib::Matroska::Chapter::Display> displays;
    displays.append(TagLib::Matroska::Chapter::Display(TagLib::String("Ohne Sprache"), TagLib::String()));
    TagLib::List<TagLib::Matroska::Chapter> chapters;
    // The first chapter has UID 0 and one display. The second has no display, UID 4242 and the
    // final true, which the tests expect to show as hidden=1.
    chapters.append(TagLib::Matroska::Chapter(0, 1000000000ULL, displays, 0));
    chapters.append(TagLib::Matroska::Chapter(1000000000ULL, 2000000000ULL, {}, 4242, true));
    // Both edition flags false and UID 0, so the listing shows "default=0, ordered=0" and no
    // Edition UID line.
    file.chapters(true)->addChapterEdition(TagLib::Matroska::ChapterEdition(chapters, false, false, 0));
    file.attachments(true)->addAttachedFile(
        TagLib::Matroska::AttachedFile(TagLib::ByteVector("abcde", 5), TagLib::String("plain.bin"), TagLib::String()));
    if (!file.save()) throw std::runtime_error("TagLib cannot save " + path);
    // The path is cached only after a successful save.
    return impl_->made["edited.mkv"] = path;
}

std::string Files::webm()
{
    return impl_->make("clip.webm",
                       "ffmpeg -v error -nostdin -f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi "
                       "-i sine=frequency=550:duration=2:sample_rate=48000 -ac 2 -c:v libvpx -deadline realtime "
                       "-c:a libopus clip.webm");
}

std::string Files::cover_jpg()
{
    return impl_->make("cover.jpg",
                       "ffmpeg -v error -nostdin -f lavfi -i testsrc=size=64x48 -frames:v 1 cover.jpg");
}

std::string Files::photo_jpg()
{
    return impl_->make("photo.jpg", "ffmpeg -v error -nostdin -f lavfi -i 'testsrc2=size=320x240,noise=alls=30:allf=t' "
                                    "-frames:v 1 -q:v 2 photo.jpg");
}

// Reads the whole file and writes it to dir/name, replacing any file there. The copy is not
// cached, so each call makes a fresh copy.
std::string Files::copy(const std::string& path, const std::string& name)
{
    const std::string target = dir() + "/" + name;
    testsupport::write_file(target, testsupport::read_file(path));
    return target;
}

}  // namespace mkvtest
