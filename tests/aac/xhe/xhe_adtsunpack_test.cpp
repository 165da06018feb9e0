// The encoder's LOAS output through adtsunpack's decoding path, and loaspack at its default rate.
#include <gtest/gtest.h>

#include "process.h"
#include "xhe_test_util.h"

namespace {

TEST(XheAdtsunpack, DecodesEncoderOutput) {
    testsupport::TempDir dir;
    for (int channels : {1, 2}) {
        for (int rate : {24000, 44100}) {
            for (int per_channel : {48000, 16000}) {  // the lower with SBR
                xt::EncodeSettings s;
                s.rate = rate;
                s.channels = channels;
                s.bitrate = per_channel * channels;
                std::vector<float> x = xt::sines(rate, channels, 1.3, {500.0, 2000.0}, 0.2);
                xt::EncodeResult r = xt::encode(s, x);
                ASSERT_EQ(r.status, 0);
                std::string in = dir.path() + "/t.loas", out = dir.path() + "/t.wav";
                testsupport::write_file(in, std::string(r.loas.begin(), r.loas.end()));
                auto res = testsupport::run({PROGRAM_ADTSUNPACK, in, out});
                EXPECT_EQ(res.status, 0) << res.err;
                EXPECT_EQ(res.err, "");
                std::string wav = testsupport::read_file(out);
                size_t frames = x.size() / channels;
                // The input and the decoder delay in whole frames, less the 5 ms look-ahead that
                // fdk's output limiter (on in adtsunpack) holds back.
                const size_t frame = static_cast<size_t>(r.frame_size);
                size_t expected = (frames + r.delay + frame - 1) / frame * frame - static_cast<size_t>(rate / 200);
                EXPECT_EQ(wav.size(), 44 + expected * channels * 2) << rate << "/" << channels << " " << s.bitrate;
            }
        }
    }
}

// loaspack's default 64 kbit/s codes stereo with SBR: it takes the 2048-sample frames the library
// asks for, and the decoded output covers the input after the decoders' delay of 3010 samples.
TEST(XheAdtsunpack, LoaspackDefaultRateWithSbr) {
    testsupport::TempDir dir;
    auto made = testsupport::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                  "sine=f=440:r=48000:d=2.3,volume=0.3[a];anoisesrc=r=48000:d=2.3:a=0.05:c=pink[n];"
                                  "[a][n]amix=inputs=2,pan=stereo|c0=c0|c1=0.7*c0",
                                  "-c:a", "pcm_s16le", "-y", dir.file("in.wav")});
    ASSERT_EQ(made.status, 0) << made.err;
    auto enc = testsupport::run({PROGRAM_LOASPACK, "-l", "-23", dir.file("in.wav"), dir.file("out.loas")});
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(enc.err, "");
    std::string loas = testsupport::read_file(dir.file("out.loas"));
    std::vector<xt::LoasFrame> frames;
    std::string err;
    ASSERT_TRUE(xt::split_loas(std::vector<uint8_t>(loas.begin(), loas.end()), frames, &err)) << err;
    const size_t input = static_cast<size_t>(2.3 * 48000);
    EXPECT_EQ(frames.size(), (input + 3010 + 2047) / 2048);
    auto dec = testsupport::run({PROGRAM_ADTSUNPACK, dir.file("out.loas"), dir.file("dec.wav")});
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.err, "");
    // 2048 samples a frame at 48 kHz, less the 5 ms that fdk's limiter holds back.
    EXPECT_EQ(testsupport::read_file(dir.file("dec.wav")).size(), 44 + (frames.size() * 2048 - 240) * 2 * 2);
}

}  // namespace
