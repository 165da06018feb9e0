// The encoder's LOAS output through adtsunpack's decoding path.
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

}  // namespace
