/*
 * Writes the stream configuration and the LOAS transport. write_usac_config builds the UsacConfig
 * with its element list, optional SBR config and config extensions (a stream id, then the loudness
 * info set). The same AudioSpecificConfig serves as extradata (audio_specific_config_bytes) and
 * inside the StreamMuxConfig that write_loas_frame carries on request. loas_overhead_bits predicts
 * a frame's size without building it, by following the same layout.
 */
#include "config.h"

#include <cmath>

#include "sbr/bitstream.h"
#include "tables.h"

namespace xhe {

// Linear search over the 13 rate entries; -1 when the rate is not listed.
int rate_index(int32_t rate) {
    for (int i = 0; i < 13; ++i)
        if (kRateTables[i].rate == rate) return i;
    return -1;
}

int loudness_code(float lkfs) {
    // Quarter-dB steps from -57.75 LKFS: -23 LKFS gives 4 · 34.75 = 139, clamped to 0..255.
    long c = std::lround(4.0 * (static_cast<double>(lkfs) + 57.75));
    return static_cast<int>(c < 0 ? 0 : c > 255 ? 255 : c);
}

int peak_code(float dbfs) {
    // Steps of 1/32 dB below +20 dB: 0 dBTP gives 640, clamped to 1..4095.
    long c = std::lround((20.0 - static_cast<double>(dbfs)) * 32.0);
    return static_cast<int>(c < 1 ? 1 : c > 4095 ? 4095 : c);
}

void write_loudness_info_set(BitWriter &w, const StreamConfig &cfg) {
    w.put(0, 6);  // loudnessInfoAlbumCount
    w.put(1, 6);  // loudnessInfoCount
    w.put(0, 6);  // drcSetId
    w.put(0, 7);  // downmixId
    w.put(0, 1);  // samplePeakLevelPresent
    w.put(cfg.true_peak_present ? 1 : 0, 1);
    if (cfg.true_peak_present) {
        w.put(static_cast<uint32_t>(peak_code(cfg.true_peak)), 12);
        w.put(2, 4);  // ITU-R BS.1770-4
        w.put(3, 2);  // accurate
    }
    w.put(1, 4);  // measurementCount
    w.put(1, 4);  // methodDefinition: program loudness
    w.put(static_cast<uint32_t>(loudness_code(cfg.program_loudness)), 8);
    // BS.1770-4 is also the one system ffmpeg's loudness reader survives for every value.
    w.put(2, 4);
    // Reliability 3 (accurate), as with the peak.
    w.put(3, 2);
    w.put(0, 1);  // loudnessInfoSetExtPresent
}

static void write_usac_config(BitWriter &w, const StreamConfig &cfg) {
    w.put(static_cast<uint32_t>(cfg.rate_index), 5);  // usacSamplingFrequencyIndex
    w.put(cfg.sbr ? 3 : 1, 3);                        // coreSbrFrameLengthIndex: 1024, 2:1 SBR or none
    w.put(static_cast<uint32_t>(cfg.channels), 5);    // channelConfigurationIndex
    // One element, or two when the fill extension element follows.
    put_escaped(w, cfg.fill_element ? 1 : 0, 4, 8, 16);  // numElements - 1
    w.put(cfg.channels == 1 ? 0 : 1, 2);             // ID_USAC_SCE / ID_USAC_CPE
    w.put(0, 1);                                      // tw_mdct
    w.put(1, 1);                                      // noiseFilling
    if (cfg.sbr) {
        sbr::write_sbr_config(w, cfg.sbr_header);
        if (cfg.channels == 2) w.put(0, 2);  // stereoConfigIndex: SBR per channel, no MPS
    }
    if (cfg.fill_element) {
        w.put(3, 2);                  // ID_USAC_EXT
        put_escaped(w, 0, 4, 8, 16);  // ID_EXT_ELE_FILL
        put_escaped(w, 0, 4, 8, 16);  // usacExtElementConfigLength
        w.put(0, 1);                  // usacExtElementDefaultLengthPresent
        w.put(0, 1);                  // usacExtElementPayloadFrag
    }
    w.put(1, 1);  // usacConfigExtensionPresent
    // One extension, or two when a stream id is signalled.
    put_escaped(w, cfg.stream_id != 0 ? 1 : 0, 2, 4, 8);  // numConfigExtensions - 1
    if (cfg.stream_id != 0) {
        // Before the loudness: ffmpeg reads the loudness set without skipping to its end, so
        // it has to be the last extension.
        put_escaped(w, 7, 4, 8, 16);  // ID_CONFIG_EXT_STREAM_ID
        // Payload length in bytes: the 16-bit id.
        put_escaped(w, 2, 4, 8, 16);
        w.put(static_cast<uint32_t>(cfg.stream_id), 16);
    }
    put_escaped(w, 2, 4, 8, 16);  // ID_CONFIG_EXT_LOUDNESS_INFO
    // The loudness set goes into its own writer so that its byte length, after padding, can be
    // written before it.
    BitWriter li;
    write_loudness_info_set(li, cfg);
    li.align();
    put_escaped(w, static_cast<uint32_t>(li.bytes().size()), 4, 8, 16);
    w.append(li);
}

void write_audio_specific_config(BitWriter &w, const StreamConfig &cfg) {
    // The escape plus 6 bits gives object type 32 + 10 = 42.
    w.put(31, 5);  // audioObjectType escape
    w.put(10, 6);  // 32 + 10 = 42 (USAC)
    w.put(static_cast<uint32_t>(cfg.rate_index), 4);
    w.put(static_cast<uint32_t>(cfg.channels), 4);
    write_usac_config(w, cfg);
}

std::vector<uint8_t> audio_specific_config_bytes(const StreamConfig &cfg) {
    BitWriter w;
    write_audio_specific_config(w, cfg);
    w.align();
    return w.bytes();
}

static void write_stream_mux_config(BitWriter &w, const StreamConfig &cfg) {
    w.put(0, 1);  // audioMuxVersion
    w.put(1, 1);  // allStreamsSameTimeFraming
    w.put(0, 6);  // numSubFrames
    w.put(0, 4);  // numProgram
    w.put(0, 3);  // numLayer
    write_audio_specific_config(w, cfg);
    w.put(0, 3);     // frameLengthType
    w.put(0xFF, 8);  // latmBufferFullness
    w.put(0, 1);     // otherDataPresent
    w.put(0, 1);     // crcCheckPresent
}

void write_loas_frame(std::vector<uint8_t> &out, const StreamConfig &cfg, bool with_config,
                      const std::vector<uint8_t> &access_unit) {
    BitWriter m;
    m.put(with_config ? 0 : 1, 1);  // useSameStreamMux
    if (with_config) write_stream_mux_config(m, cfg);
    size_t len = access_unit.size();
    // payloadLengthInfo: 255 per full chunk, then the remainder; 600 bytes give 255, 255, 90.
    while (len >= 255) {
        m.put(255, 8);
        len -= 255;
    }
    m.put(static_cast<uint32_t>(len), 8);
    // The access unit follows the mux bits without alignment, so it is shifted in bitwise.
    for (uint8_t b : access_unit) m.put(b, 8);
    m.align();
    size_t n = m.bytes().size();
    // 11-bit LOAS sync word, then a 13-bit byte count of the payload.
    out.push_back(0x56);
    out.push_back(static_cast<uint8_t>(0xE0 | ((n >> 8) & 0x1F)));
    out.push_back(static_cast<uint8_t>(n & 0xFF));
    out.insert(out.end(), m.bytes().begin(), m.bytes().end());
}

int loas_overhead_bits(const StreamConfig &cfg, bool with_config, int au_bytes) {
    int bits = 24 + 1;
    if (with_config) {
        BitWriter w;
        write_stream_mux_config(w, cfg);
        bits += static_cast<int>(w.bits());
    }
    // One length byte per full 255 plus the final one: 600 bytes need 3, and 255 needs 2 (255 then
    // 0), as write_loas_frame writes them.
    bits += 8 * (au_bytes / 255 + 1);
    bits += 8 * au_bytes;
    // The 24 header bits are whole bytes, so rounding the total matches the aligned payload.
    return (bits + 7) & ~7;
}

}  // namespace xhe
