// Constant tables of the USAC core coder (arithmetic coder, scalefactor codebook, band tables).
#pragma once
#include <cstdint>

namespace xhe {

struct SfCode {
    uint32_t code;
    uint8_t length;
};

struct RateTable {
    int32_t rate;
    const uint16_t *swb_long;   // num_swb_long + 1 offsets
    int num_swb_long;
    const uint16_t *swb_short;  // num_swb_short + 1 offsets
    int num_swb_short;
};

extern const uint16_t kAriCfM[64 * 17];
extern const uint16_t kAriCfR[3 * 4];
extern const uint32_t kAriHashM[742];
extern const uint8_t kAriLookupM[742];
extern const SfCode kSfHuffman[121];     // index = difference + 60
extern const RateTable kRateTables[13];  // index = samplingFrequencyIndex 0..12
// TNS: highest band + 1 a filter may reach (long, short), and the reflection coefficients in the
// order of tns_coef.txt: rows by (coef_res, coef_compress), each by transmitted code.
extern const uint8_t kTnsMaxBands[13][2];
extern const float kTnsCoef[36];

// Index 0..12 of a standard rate, or -1.
int rate_index(int32_t rate);

}  // namespace xhe
