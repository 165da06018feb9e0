// Real DV streams made by ffmpeg for the DV tool tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace dvtest {

constexpr size_t block_size = 80;
constexpr size_t sequence_blocks = 150;

struct tv_system {
    const char* name;    // ffmpeg's -target
    const char* rate;    // frame rate for the test source
    size_t sequences;    // DIF sequences per frame
    size_t frame_blocks() const { return sequences * sequence_blocks; }
    size_t frame_bytes() const { return frame_blocks() * block_size; }
};

inline const tv_system pal{"pal-dv", "25", 12};
inline const tv_system ntsc{"ntsc-dv", "30000/1001", 10};

// Encodes a few frames of a lavfi video source with a sine tone; different sources and tones
// give streams whose blocks differ.
inline std::string make_dv(const testsupport::TempDir& dir, const std::string& name, const tv_system& sys,
                           const std::string& video, int tone, const std::vector<std::string>& extra = {})
{
    std::string path = dir.file(name);
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                     video + "=rate=" + sys.rate + ":duration=0.2", "-f", "lavfi", "-i",
                                     "sine=frequency=" + std::to_string(tone) + ":sample_rate=48000:duration=0.2",
                                     "-target", sys.name};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(path);
    auto r = testsupport::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string bytes = testsupport::read_file(path);
    EXPECT_GE(bytes.size(), 3 * sys.frame_bytes()) << "too few frames for the test";
    EXPECT_EQ(bytes.size() % sys.frame_bytes(), 0u);
    return path;
}

inline bool have_ffmpeg()
{
    return testsupport::have_tool("ffmpeg") && testsupport::have_tool("ffprobe");
}

}  // namespace dvtest
