// The configuration, encoder and loudness calls: refusals, states, loudness blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "xhe_test_util.h"

namespace {

// Codes above 99999 are errors. The unsigned cast makes every negative code huge, so -1 becomes
// 4294967295 and counts as an error as well. Codes 1 to 99999 are warnings, as the Finalize test
// shows, and 0 is success.
bool is_error(int code) { return static_cast<unsigned>(code) > 99999u; }

// Deletes the config handle when the scope ends, but only if one was opened, so a refused open
// that leaves h null needs no cleanup.
struct ConfigGuard {
    IIS_xHEAACEnc_ConfigHandle h = nullptr;
    ~ConfigGuard() {
        if (h) IIS_xHEAACEnc_Config_Delete(h);
    }
};

TEST(XheConfig, OpenRefusesRatesAndChannelModes) {
    const struct {
        int rate, mode;
        bool ok;
    } cases[] = {{48000, 1, true}, {48000, 2, true}, {44100, 2, true}, {16000, 1, true}, {7350, 1, true},
                 {96000, 2, true}, {48000, 0, false}, {48000, 3, false}, {48000, 6, false}, {47999, 2, false},
                 {0, 1, false},    {-48000, 1, false}, {192000, 2, false}, {40000, 1, false}};
    // A fresh guard per case, so each refused open can be checked to leave its handle null and no
    // handle carries over into the next case.
    for (const auto &c : cases) {
        ConfigGuard g;
        int r = IIS_xHEAACEnc_Config_Open(&g.h, c.rate, c.mode);
        // Only exactly 0 counts as success here; a warning code would fail an ok case.
        EXPECT_EQ(r == 0, c.ok) << c.rate << "/" << c.mode << " -> " << r;
        if (!c.ok) {
            EXPECT_TRUE(is_error(r));
            EXPECT_EQ(g.h, nullptr);
        }
    }
    // A null place for the handle is refused with a nonzero code.
    EXPECT_NE(IIS_xHEAACEnc_Config_Open(nullptr, 48000, 2), 0);
}

TEST(XheConfig, ParameterRefusals) {
    const struct {
        int param;
        int value;
        bool ok;
    } cases[] = {
        {10, 42, true},      {10, 2, false},        {10, 5, false},      {20, 0, true},     {20, 7, true},
        {20, 3, true},       {20, -1, false},       {20, 8, false},      {30, 128000, true}, {30, 24000, true},
        {30, 23999, false},  {30, 576000, true},    {30, 576001, false}, {30, 0, false},   {100, 4, true},
        {100, 2, false},     {100, 0, false},       {110, 1, true},      {110, 0, true},   {110, 2, false},
        {120, 1000, true},   {120, 0, false},       {120, -5, false},    {160, 0, true},   {160, 65535, true},
        {160, -1, false},    {160, 65536, false},   {999, 1, false},     {1400, 1, false}, {427, 1, false},
    };
    for (const auto &c : cases) {
        ConfigGuard g;
        // Each case gets a fresh 48000 Hz config with mode 2, so a value accepted in one case
        // cannot affect the ranges seen by later ones.
        ASSERT_EQ(IIS_xHEAACEnc_Config_Open(&g.h, 48000, 2), 0);
        // The int setter refuses unknown ids such as 999, and also ids taken through another
        // setter: 1400 is refused here but accepted below through the float setter.
        int r = IIS_xHEAACEnc_Config_AddParamValueInt(g.h, c.param, c.value);
        EXPECT_EQ(r == 0, c.ok) << c.param << "=" << c.value << " -> " << r;
        if (!c.ok) {
            EXPECT_TRUE(is_error(r));
        }
    }
    ConfigGuard g;
    // At 16000 Hz with mode 1, parameter 30 narrows to 8000..96000, against 24000..576000 at 48000
    // Hz with mode 2 in the cases above.
    ASSERT_EQ(IIS_xHEAACEnc_Config_Open(&g.h, 16000, 1), 0);
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_Config_AddParamValueInt(g.h, 30, 7999)));  // range depends on rate and channels
    EXPECT_EQ(IIS_xHEAACEnc_Config_AddParamValueInt(g.h, 30, 8000), 0);
    EXPECT_EQ(IIS_xHEAACEnc_Config_AddParamValueInt(g.h, 30, 96000), 0);
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_Config_AddParamValueInt(g.h, 30, 96001)));
    // The float range of parameter 1400: -57.75 and 6.0 are accepted, -58.0 and 6.5 are refused,
    // and NaN and infinity are refused as well.
    for (float v : {-57.75f, -23.0f, -31.0f, -10.0f, 6.0f})
        EXPECT_EQ(IIS_xHEAACEnc_Config_AddParamValueFloat(g.h, 1400, v), 0) << v;
    for (float v : {-58.0f, 6.5f, NAN, INFINITY})
        EXPECT_TRUE(is_error(IIS_xHEAACEnc_Config_AddParamValueFloat(g.h, 1400, v))) << v;
    // Parameter 30 is set through the int setter above, so the float setter refuses it.
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_Config_AddParamValueFloat(g.h, 30, 1.0f)));
    // The pointer setter refuses 427 with a null pointer and 428 even with a valid one.
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_Config_AddParamValuePointer(g.h, 427, nullptr)));
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_Config_AddParamValuePointer(g.h, 428, &g)));
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_Config_AddParamValueInt(nullptr, 10, 42)));
}

TEST(XheConfig, FinalizeResults) {
    {  // no loudness at all: unusable, and the encoder does not open
        ConfigGuard g;
        ASSERT_EQ(IIS_xHEAACEnc_Config_Open(&g.h, 48000, 2), 0);
        ASSERT_EQ(IIS_xHEAACEnc_Config_AddParamValueInt(g.h, 30, 128000), 0);
        // An error from Finalize makes Open refuse the config as well and leave the encoder handle
        // null.
        EXPECT_TRUE(is_error(IIS_xHEAACEnc_Config_Finalize(g.h)));
        IIS_xHEAACEnc_Handle e = nullptr;
        EXPECT_TRUE(is_error(IIS_xHEAACEnc_Open(&e, g.h)));
        EXPECT_EQ(e, nullptr);
    }
    {  // constant bitrate without a bitrate: a warning, usable
        ConfigGuard g;
        ASSERT_EQ(IIS_xHEAACEnc_Config_Open(&g.h, 48000, 2), 0);
        ASSERT_EQ(IIS_xHEAACEnc_Config_AddParamValueFloat(g.h, 1400, -23.0f), 0);
        int r = IIS_xHEAACEnc_Config_Finalize(g.h);
        // A warning lies in 1..99999, which is_error does not count as an error, and Open still
        // succeeds below.
        EXPECT_GE(r, 1);
        EXPECT_LE(r, 99999);
        IIS_xHEAACEnc_Handle e = nullptr;
        ASSERT_EQ(IIS_xHEAACEnc_Open(&e, g.h), 0);
        int32_t v = 0;
        // With the value 5 and an output size of 4 bytes, GetParam reads 1024 for id 280 and 2048
        // for id 290 from this 48000 Hz, mode 2 encoder.
        EXPECT_EQ(IIS_xHEAACEnc_GetParam(e, 280, 5, &v, 4), 0);
        EXPECT_EQ(v, 1024);
        EXPECT_EQ(IIS_xHEAACEnc_GetParam(e, 290, 5, &v, 4), 0);
        EXPECT_EQ(v, 2048);
        // Each refusal changes one argument of the good call: 4 instead of 5, a size of 8 for an
        // int32_t, the unknown id 281, a null output.
        EXPECT_TRUE(is_error(IIS_xHEAACEnc_GetParam(e, 280, 4, &v, 4)));
        EXPECT_TRUE(is_error(IIS_xHEAACEnc_GetParam(e, 280, 5, &v, 8)));
        EXPECT_TRUE(is_error(IIS_xHEAACEnc_GetParam(e, 281, 5, &v, 4)));
        EXPECT_TRUE(is_error(IIS_xHEAACEnc_GetParam(e, 280, 5, nullptr, 4)));
        // The encoder is deleted here, before the guard deletes the config at the end of the
        // block.
        EXPECT_EQ(IIS_xHEAACEnc_Delete(e), 0);
    }
    {  // complete settings: 0; a later change is refused
        ConfigGuard g;
        ASSERT_EQ(IIS_xHEAACEnc_Config_Open(&g.h, 44100, 1), 0);
        ASSERT_EQ(IIS_xHEAACEnc_Config_AddParamValueInt(g.h, 30, 64000), 0);
        ASSERT_EQ(IIS_xHEAACEnc_Config_AddParamValueFloat(g.h, 1400, -16.0f), 0);
        EXPECT_EQ(IIS_xHEAACEnc_Config_Finalize(g.h), 0);
        // Once Finalize has returned 0 the config takes no further changes, even a value that was
        // valid before.
        EXPECT_TRUE(is_error(IIS_xHEAACEnc_Config_AddParamValueInt(g.h, 30, 96000)));
    }
}

// Opens a 48000 Hz encoder with channels as the mode, parameter 30 at 64000 per channel and 1400
// at -23.0. The config is deleted right after Open, so the tests using this helper run an encoder
// that outlives its config.
struct Encoder {
    IIS_xHEAACEnc_Handle h = nullptr;
    explicit Encoder(int channels) {
        IIS_xHEAACEnc_ConfigHandle c = nullptr;
        EXPECT_EQ(IIS_xHEAACEnc_Config_Open(&c, 48000, channels), 0);
        EXPECT_EQ(IIS_xHEAACEnc_Config_AddParamValueInt(c, 30, 64000 * channels), 0);
        EXPECT_EQ(IIS_xHEAACEnc_Config_AddParamValueFloat(c, 1400, -23.0f), 0);
        EXPECT_EQ(IIS_xHEAACEnc_Config_Finalize(c), 0);
        EXPECT_EQ(IIS_xHEAACEnc_Open(&h, c), 0);
        EXPECT_EQ(IIS_xHEAACEnc_Config_Delete(c), 0);
    }
    ~Encoder() { IIS_xHEAACEnc_Delete(h); }
    // s starts at -1, a state no test expects, so a call that leaves s unwritten fails the
    // comparisons.
    int state() {
        int32_t s = -1;
        EXPECT_EQ(IIS_xHEAACEnc_GetEncoderState(h, &s), 0);
        return s;
    }
};

TEST(XheEncoder, StateSequenceForTwoAndAHalfFrames) {
    Encoder e(1);
    // 2560 samples of mono 440 Hz: two calls of 1024 and a last one of 512, two and a half frames.
    std::vector<float> x = xt::sine(48000, 1, 2560.0 / 48000, 440.0, 0.3);
    std::vector<uint8_t> out(20480);
    // Starting at 99, the 0 expected after the first call shows that EncodeFrame writes len even
    // when it has nothing to output.
    uint32_t len = 99;
    IIS_xHEAACEnc_FrameInfo info;
    EXPECT_EQ(e.state(), 0);
    std::vector<int> states;
    std::vector<uint32_t> lens;
    const uint32_t counts[] = {1024, 1024, 512};
    size_t pos = 0;
    // The state is 1 after each full call and 2 after the call that brings fewer than 1024
    // samples, the last, partial frame.
    for (uint32_t n : counts) {
        ASSERT_EQ(IIS_xHEAACEnc_EncodeFrame(e.h, x.data() + pos, n, out.data(), &len, 20480, &info), 0);
        pos += n;
        states.push_back(e.state());
        lens.push_back(len);
    }
    EXPECT_EQ(states, (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(lens[0], 0u);  // the first frame waits for its look-ahead
    EXPECT_GT(lens[1], 0u);
    EXPECT_GT(lens[2], 0u);
    int32_t want = -1;
    // After the partial frame id 290 reads 0, where the freshly opened stereo encoder in the
    // Finalize test read 2048.
    EXPECT_EQ(IIS_xHEAACEnc_GetParam(e.h, 290, 5, &want, 4), 0);
    EXPECT_EQ(want, 0);
    // More samples after the partial frame are refused.
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_EncodeFrame(e.h, x.data(), 16, out.data(), &len, 20480, &info)));
    // frames starts at the two frames already output by the second and third calls. Each flush
    // (null samples, count 0) adds one while the state is 3; the first flush that outputs nothing
    // brings state 4. 3584 samples are 3.5 frames, so 4 frames: 2 while feeding and 2 by flushing.
    // The flush counter bounds the loop at 10.
    int frames = 2, flushes = 0;
    for (;;) {
        ASSERT_EQ(IIS_xHEAACEnc_EncodeFrame(e.h, nullptr, 0, out.data(), &len, 20480, &info), 0);
        ++flushes;
        int s = e.state();
        if (len == 0) {
            EXPECT_EQ(s, 4);
            break;
        }
        EXPECT_EQ(s, 3);
        ++frames;
        ASSERT_LT(flushes, 10);
    }
    EXPECT_EQ(frames, 4);  // (2560 + 1024) samples rounded up to whole frames
    // Final: further flushes stay at 4, samples are refused.
    EXPECT_EQ(IIS_xHEAACEnc_EncodeFrame(e.h, nullptr, 0, out.data(), &len, 20480, &info), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(e.state(), 4);
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_EncodeFrame(e.h, x.data(), 1024, out.data(), &len, 20480, &info)));
}

TEST(XheEncoder, EncodeFrameRefusals) {
    Encoder e(2);
    // For this stereo encoder a call takes 2048 values, so the 4096 in x are refused at once but
    // fill one call.
    std::vector<float> x(4096, 0.1f);
    std::vector<uint8_t> out(20480);
    uint32_t len = 0;
    IIS_xHEAACEnc_FrameInfo info;
    // Each refusal changes one argument of the good call below: null samples with a nonzero count,
    // null output, null length, an output capacity of 100 bytes, too many samples, a null handle.
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_EncodeFrame(e.h, nullptr, 2048, out.data(), &len, 20480, &info)));
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_EncodeFrame(e.h, x.data(), 2048, nullptr, &len, 20480, &info)));
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_EncodeFrame(e.h, x.data(), 2048, out.data(), nullptr, 20480, &info)));
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_EncodeFrame(e.h, x.data(), 2048, out.data(), &len, 100, &info)));
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_EncodeFrame(e.h, x.data(), 4096, out.data(), &len, 20480, &info)));
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_EncodeFrame(nullptr, x.data(), 2048, out.data(), &len, 20480, &info)));
    EXPECT_EQ(e.state(), 0);  // refusals change nothing
    // A null frame info is accepted.
    ASSERT_EQ(IIS_xHEAACEnc_EncodeFrame(e.h, x.data(), 2048, out.data(), &len, 20480, nullptr), 0);
    EXPECT_EQ(e.state(), 1);
    // A flush right after one full frame goes straight to state 3, skipping state 2, and already
    // yields output.
    ASSERT_EQ(IIS_xHEAACEnc_EncodeFrame(e.h, nullptr, 0, out.data(), &len, 20480, &info), 0);
    EXPECT_EQ(e.state(), 3);
    EXPECT_GT(len, 0u);
    // Samples once flushing has begun are refused.
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_EncodeFrame(e.h, x.data(), 2048, out.data(), &len, 20480, &info)));
    // Out-of-range sample values are coded as full scale, never a failure.
    Encoder e2(1);
    std::vector<float> wild = {2.0f, -3.0f, NAN, INFINITY};
    wild.resize(1024, 0.5f);
    EXPECT_EQ(IIS_xHEAACEnc_EncodeFrame(e2.h, wild.data(), 1024, out.data(), &len, 20480, &info), 0);
    // GetEncoderState refuses a null place for the state.
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_GetEncoderState(e2.h, nullptr)));
    // A last stereo call ending inside a sample frame is taken as the partial frame.
    Encoder e3(2);
    EXPECT_EQ(IIS_xHEAACEnc_EncodeFrame(e3.h, x.data(), 1023, out.data(), &len, 20480, &info), 0);
    // State 2 shows that the 1023 values were taken as the last frame, not refused.
    EXPECT_EQ(e3.state(), 2);
}

// Opens a loudness handle from a rate, a mode and six further settings set to zero; the destructor
// deletes it only if Open set it.
struct Loudness {
    IIS_xHEAACEnc_LoudnessHandle h = nullptr;
    Loudness(int rate, int mode) {
        IIS_xHEAACEnc_LoudnessSettings s = {rate, mode, {0, 0, 0, 0, 0, 0}};
        EXPECT_EQ(IIS_xHEAACEnc_Loudness_Open(&h, &s), 0);
    }
    ~Loudness() {
        if (h) IIS_xHEAACEnc_Loudness_Delete(h);
    }
    // Feeds x in slices of block values, the last slice shorter, then copies the exported block.
    // For 5 s of stereo at 48000 Hz (480000 values) and a block of 9601 that is 49 slices of 9601
    // and one of 9551. channels is not used.
    std::vector<uint8_t> measure_and_export(const std::vector<float> &x, int channels, size_t block) {
        for (size_t i = 0; i < x.size(); i += block) {
            uint32_t n = static_cast<uint32_t>(std::min(block, x.size() - i));
            EXPECT_EQ(IIS_xHEAACEnc_Loudness_Measure(h, x.data() + i, n), 0);
        }
        (void)channels;
        uint8_t *data = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(IIS_xHEAACEnc_Loudness_Export(h, &data, &len), 0);
        return std::vector<uint8_t>(data, data + len);
    }
};

// Reads 8 bytes at offset at as a little-endian IEEE 754 double: the loop starts at the top byte,
// so b[at + 7] ends in the highest bits, and memcpy moves the bit pattern into the double whatever
// the host's byte order.
double read_f64(const std::vector<uint8_t> &b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

TEST(XheLoudness, MeasureExportImportAndSignal) {
    // A 1 kHz sine at -20 dBFS peak, stereo: about -20 - 3 + 3 = -20 LKFS.
    std::vector<float> x = xt::sine(48000, 2, 5.0, 1000.0, 0.1);
    Loudness m(48000, 2);
    // Odd block size: blocks split sample frames.
    std::vector<uint8_t> block = m.measure_and_export(x, 2, 9601);
    ASSERT_FALSE(block.empty());
    // The block begins with "XHEL"; the integrated loudness is read at offset 16 and the peak at
    // 24.
    EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "XHEL");
    double integrated = read_f64(block, 16), peak = read_f64(block, 24);
    EXPECT_NEAR(integrated, -20.0, 0.3);
    // An amplitude of 0.1 is 20 × log10(0.1) = -20 dBFS, so the test allows a peak from -20.1 to
    // -18.9.
    EXPECT_NEAR(peak, -19.5, 0.6);  // the meter's oversampling filter overshoots a little

    Loudness imp(48000, 2);
    // A second handle with the same rate and mode takes the block; the encode below uses only the
    // imported values.
    ASSERT_EQ(IIS_xHEAACEnc_Loudness_Import(imp.h, block.data(), static_cast<uint32_t>(block.size())), 0);
    // The imported loudness reaches the stream; fdk reports it with normalisation off.
    xt::EncodeSettings s;
    s.loudness = imp.h;
    s.live = 0.0f;
    xt::EncodeResult r = xt::encode(s, xt::sine(48000, 2, 0.5, 440.0, 0.1));
    ASSERT_EQ(r.status, 0);
    xt::Decoded d = xt::decode_fdk(r.loas);
    ASSERT_TRUE(d.ok) << d.error;
    // fdk reports -4 times the integrated loudness, rounded: -20.0 would give 80.
    EXPECT_EQ(d.output_loudness, static_cast<int>(std::lround(-4.0 * integrated)));
    xt::Decoded f = xt::decode_ffmpeg(r.loas);
    EXPECT_TRUE(f.ok) << f.error;

    // With a stream ID extension before it as well.
    s.stream_id = 77;
    r = xt::encode(s, xt::sine(48000, 2, 0.5, 440.0, 0.1));
    d = xt::decode_fdk(r.loas);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.output_loudness, static_cast<int>(std::lround(-4.0 * integrated)));
    EXPECT_TRUE(xt::decode_ffmpeg(r.loas).ok);

    // Live loudness likewise.
    xt::EncodeSettings live;
    live.live = -31.0f;
    r = xt::encode(live, xt::sine(48000, 2, 0.2, 440.0, 0.1));
    d = xt::decode_fdk(r.loas);
    ASSERT_TRUE(d.ok);
    // 124 is -4 × -31.0, the live setting.
    EXPECT_EQ(d.output_loudness, 124);
    EXPECT_TRUE(xt::decode_ffmpeg(r.loas).ok);

    // A handle for another rate or channel mode cannot configure this encoder.
    Loudness mono(48000, 1);
    ASSERT_EQ(IIS_xHEAACEnc_Loudness_Measure(mono.h, x.data(), 48000), 0);
    xt::EncodeSettings wrong;
    wrong.loudness = mono.h;
    EXPECT_TRUE(is_error(xt::encode(wrong, x).status));
    // An empty handle neither.
    Loudness empty(48000, 2);
    wrong.loudness = empty.h;
    // Encoding refuses a handle that measured nothing, even though exporting from such a handle
    // succeeds in the last test.
    EXPECT_TRUE(is_error(xt::encode(wrong, x).status));
}

TEST(XheLoudness, ImportRefusesBadBlocks) {
    Loudness m(44100, 2);
    // The good block comes from 1 s of stereo noise at 44100 Hz, measured in slices of 8820
    // values, 0.1 s each.
    std::vector<uint8_t> good = m.measure_and_export(xt::noise(44100, 2, 1.0, 0.1, true, 1), 2, 8820);
    std::vector<uint8_t> bad_magic = good, bad_version = good, bad_sum = good, bad_value = good;
    bad_magic[0] = 'Y';
    bad_version[4] = 2;
    // Flipping one bit at byte 20, inside the integrated value at 16..23, keeps the layout valid,
    // so only the block's check over its contents can catch it.
    bad_sum[20] ^= 0x10;
    std::vector<uint8_t> truncated(good.begin(), good.end() - 1), extended = good;
    extended.push_back(0);
    const struct {
        const char *name;
        std::vector<uint8_t> data;
        int rate, mode;
    } cases[] = {
        {"empty", {}, 44100, 2},           {"magic", bad_magic, 44100, 2},   {"version", bad_version, 44100, 2},
        {"checksum", bad_sum, 44100, 2},   {"truncated", truncated, 44100, 2}, {"extended", extended, 44100, 2},
        {"other rate", good, 48000, 2},    {"other mode", good, 44100, 1},
    };
    for (const auto &c : cases) {
        Loudness h(c.rate, c.mode);
        // The empty case passes a null pointer with length 0.
        int r = IIS_xHEAACEnc_Loudness_Import(h.h, c.data.empty() ? nullptr : c.data.data(),
                                              static_cast<uint32_t>(c.data.size()));
        EXPECT_TRUE(is_error(r)) << c.name << " -> " << r;
    }
    Loudness ok(44100, 2);
    EXPECT_EQ(IIS_xHEAACEnc_Loudness_Import(ok.h, good.data(), static_cast<uint32_t>(good.size())), 0);
    // Export of an imported handle gives the same block back.
    uint8_t *data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(IIS_xHEAACEnc_Loudness_Export(ok.h, &data, &len), 0);
    // Importing and then exporting gives back the same bytes, so an imported handle keeps all of
    // the block's content.
    EXPECT_EQ(std::vector<uint8_t>(data, data + len), good);

    IIS_xHEAACEnc_LoudnessHandle h = nullptr;
    // Open refuses mode 3, the rate 12345 and null settings.
    IIS_xHEAACEnc_LoudnessSettings s = {44100, 3, {0, 0, 0, 0, 0, 0}};
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_Loudness_Open(&h, &s)));
    s = {12345, 2, {0, 0, 0, 0, 0, 0}};
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_Loudness_Open(&h, &s)));
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_Loudness_Open(&h, nullptr)));
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_Loudness_Measure(ok.h, nullptr, 10)));
    EXPECT_TRUE(is_error(IIS_xHEAACEnc_Loudness_Delete(nullptr)));
}

TEST(XheLoudness, SilenceAndNothingMeasuredExport) {
    Loudness none(48000, 1);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    // A handle that measured nothing still exports a block.
    ASSERT_EQ(IIS_xHEAACEnc_Loudness_Export(none.h, &data, &len), 0);
    std::vector<uint8_t> block(data, data + len);
    EXPECT_DOUBLE_EQ(read_f64(block, 16), -70.0);  // below the gate
    Loudness back(48000, 1);
    // Import accepts that block back, so the -70.0 value lies within what Import takes.
    EXPECT_EQ(IIS_xHEAACEnc_Loudness_Import(back.h, block.data(), len), 0);
}

}  // namespace
