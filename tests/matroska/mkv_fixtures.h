// Matroska files made at test time with ffmpeg and mkvmerge, and a reader for mkvinfo's element tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkvtest {

// One line of "mkvinfo -a": the element's nesting depth, its label and the text after ": ".
struct Element {
    int depth = 0;
    std::string label;
    std::string value;
};

class Info {
public:
    explicit Info(const std::string& path);  // runs mkvinfo -a on the file
    const std::vector<Element>& elements() const { return elements_; }
    // Index of the first top-level (segment child) element with this label, or -1.
    int find_top(const std::string& label) const;
    // Direct children of element i, optionally only those with one label.
    std::vector<int> children(int i, const std::string& label = "") const;
    // Value of the first direct child with this label, or fallback.
    std::string child_value(int i, const std::string& label, const std::string& fallback = "") const;
    const Element& at(int i) const { return elements_.at(i); }

private:
    std::vector<Element> elements_;
};

// "00:00:01.500000000" to nanoseconds.
std::uint64_t parse_time_ns(const std::string& text);
// UTF-8 text to Latin-1 bytes (the test texts hold only Latin-1 characters).
std::string utf8_to_latin1(const std::string& text);

// The listing tagpeek should print for a file, built from mkvinfo's view of it. The bit rate is
// computed by TagLib and has no mkvinfo counterpart, so it is passed in.
std::string listing_from_mkvinfo(const Info& info, const std::string& bitrate);

// Fixture files, each made once per process in one temporary directory.
class Files {
public:
    Files();
    ~Files();
    const std::string& dir() const;
    std::string audio_flac();  // 3 s stereo FLAC, not Matroska
    std::string tagged();      // FLAC in Matroska with tags, chapters and attachments
    std::string untagged();    // chapters and attachments, no tags
    std::string bare();        // only the audio track
    std::string video_audio(); // MPEG-4 video with FLAC audio, written by ffmpeg
    std::string webm();        // VP8 with Opus, written by ffmpeg
    // bare() given by TagLib a simple tag, an edition without UID, a display without language, a
    // chapter without display and an attachment without media type, which mkvmerge never writes
    std::string library_edited();
    std::string cover_jpg();   // a small JPEG made by ffmpeg
    std::string photo_jpg();   // a noisy 320x240 JPEG, larger than bare()
    // A copy of a fixture at a fresh path, for programs that change it.
    std::string copy(const std::string& path, const std::string& name);

private:
    struct Impl;
    Impl* impl_;
};

// Runs a shell command in the fixture directory and fails the test (by throwing) when it fails.
std::string must(const std::string& command, const std::string& cwd);

}  // namespace mkvtest
