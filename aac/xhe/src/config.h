// AudioSpecificConfig / UsacConfig with loudnessInfoSet, and the LOAS/LATM frame writer.
#pragma once
#include <cstdint>
#include <vector>

#include "bitwriter.h"
#include "sbr/freq_tables.h"

namespace xhe {

struct StreamConfig {
    int32_t rate = 48000;
    int rate_index = 3;        // samplingFrequencyIndex 0..12
    int channels = 2;
    bool fill_element = true;  // [SCE|CPE, EXT(FILL)]
    float program_loudness = -23.0f;  // LKFS
    bool true_peak_present = false;
    float true_peak = 0.0f;    // dBTP
    int32_t stream_id = 0;     // signalled when not 0
    bool sbr = false;          // 2:1 SBR: the core runs at half the rate
    sbr::Header sbr_header;
};

// Rate of the core coder.
inline int32_t core_rate(const StreamConfig &cfg) { return cfg.sbr ? cfg.rate / 2 : cfg.rate; }

// methodValue code of a program loudness (0..255).
int loudness_code(float lkfs);
// 12-bit peak code (1..4095).
int peak_code(float dbfs);

void write_loudness_info_set(BitWriter &w, const StreamConfig &cfg);
void write_audio_specific_config(BitWriter &w, const StreamConfig &cfg);
// The ASC padded to whole bytes (extradata form).
std::vector<uint8_t> audio_specific_config_bytes(const StreamConfig &cfg);

// One LOAS frame around an access unit (whole bytes). With with_config the StreamMuxConfig
// is carried, otherwise useSameStreamMux is set.
void write_loas_frame(std::vector<uint8_t> &out, const StreamConfig &cfg, bool with_config,
                      const std::vector<uint8_t> &access_unit);
// Size in bits of the LOAS frame around an access unit of the given byte length.
int loas_overhead_bits(const StreamConfig &cfg, bool with_config, int au_bytes);

}  // namespace xhe
