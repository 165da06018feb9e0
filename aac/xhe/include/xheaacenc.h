/*
 * xheaacenc: xHE-AAC (MPEG-D USAC, audio object type 42) encoder writing LOAS/LATM,
 * with loudness metadata and a BS.1770 loudness meter.
 *
 * Every call returns IIS_XHEAACENC_OK (0) on success and a non-zero result code
 * otherwise. Failure codes are all above 99999; IIS_xHEAACEnc_Config_Finalize may
 * also return a warning code from 1 to 99999 (a setting was adjusted, the
 * configuration is usable).
 *
 * Sample rates: 7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000,
 * 64000, 88200, 96000. Channel modes: 1 mono, 2 stereo.
 *
 * Low bit rates (below 40 kbit/s per channel at 32000 Hz and up, 32 kbit/s at 22050 and 24000 Hz,
 * 20 kbit/s at 16000 Hz; variable modes 1 and 2 at 32000 Hz and up) are coded with 2:1 SBR: the
 * core codes the band below the crossover at half the sample rate, SBR rebuilds the band above
 * it. Frames are then 2048 samples long.
 *
 * Use:
 *   Config_Open(rate, channel mode) -> Config_AddParamValue*() -> Config_Finalize()
 *   -> Open() -> Config_Delete() -> loop { GetParam(290) ; EncodeFrame() ;
 *   GetEncoderState() } -> Delete().
 * Loudness: Loudness_Open() -> Loudness_Measure()... -> Loudness_Export(), or
 * Loudness_Open() -> Loudness_Import() -> Config_AddParamValuePointer(427).
 */
#ifndef XHEAACENC_H
#define XHEAACENC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IIS_xHEAACEnc_Config IIS_xHEAACEnc_Config;
typedef struct IIS_xHEAACEnc_Encoder IIS_xHEAACEnc_Encoder;
typedef struct IIS_xHEAACEnc_Loudness IIS_xHEAACEnc_Loudness;

typedef IIS_xHEAACEnc_Config *IIS_xHEAACEnc_ConfigHandle;
typedef IIS_xHEAACEnc_Encoder *IIS_xHEAACEnc_Handle;
typedef IIS_xHEAACEnc_Loudness *IIS_xHEAACEnc_LoudnessHandle;

/* Result codes. */
enum {
    IIS_XHEAACENC_OK = 0,
    /* warnings (Config_Finalize only): the configuration was adjusted and is usable */
    IIS_XHEAACENC_WARN_DEFAULT_BITRATE = 1,   /* constant bitrate without parameter 30: default used */
    IIS_XHEAACENC_WARN_BITRATE_IGNORED = 2,   /* parameter 30 given with a variable mode: ignored */
    IIS_XHEAACENC_WARN_RAP_ROUNDED = 3,       /* RAP interval rounded to whole frames */
    /* failures */
    IIS_XHEAACENC_ERR_NULL = 100001,          /* null handle or pointer argument */
    IIS_XHEAACENC_ERR_SAMPLE_RATE = 100002,   /* sample rate the format cannot carry */
    IIS_XHEAACENC_ERR_CHANNEL_MODE = 100003,  /* channel mode other than 1 or 2 */
    IIS_XHEAACENC_ERR_PARAM = 100004,         /* unknown parameter number, or wrong value type/size */
    IIS_XHEAACENC_ERR_VALUE = 100005,         /* parameter value out of range */
    IIS_XHEAACENC_ERR_NO_LOUDNESS = 100006,   /* neither live loudness (1400) nor a loudness handle (427) */
    IIS_XHEAACENC_ERR_LOUDNESS_MISMATCH = 100007, /* loudness handle for another rate/channel mode */
    IIS_XHEAACENC_ERR_NOT_FINALIZED = 100008, /* Open with a configuration that did not finalize */
    IIS_XHEAACENC_ERR_MEMORY = 100009,
    IIS_XHEAACENC_ERR_BUFFER_TOO_SMALL = 100010, /* output buffer below IIS_XHEAACENC_MIN_OUTPUT_BYTES */
    IIS_XHEAACENC_ERR_STATE = 100011,         /* samples after the last partial frame or after a flushing call */
    IIS_XHEAACENC_ERR_SAMPLE_COUNT = 100012,  /* more samples than wanted */
    IIS_XHEAACENC_ERR_FINALIZED = 100013,     /* parameter change after Config_Finalize */
    IIS_XHEAACENC_ERR_LOUDNESS_EMPTY = 100020,    /* import of 0 bytes, or export/use before any data */
    IIS_XHEAACENC_ERR_LOUDNESS_FORMAT = 100021,   /* wrong size or magic */
    IIS_XHEAACENC_ERR_LOUDNESS_VERSION = 100022,  /* block of another version */
    IIS_XHEAACENC_ERR_LOUDNESS_CHECKSUM = 100023, /* damaged block */
    IIS_XHEAACENC_ERR_LOUDNESS_FOREIGN = 100024,  /* block for another sample rate or channel mode */
    IIS_XHEAACENC_ERR_LOUDNESS_VALUE = 100025,    /* values in the block out of range */
    IIS_XHEAACENC_ERR_METER = 100026              /* loudness meter failure */
};

/* Integer parameters (Config_AddParamValueInt). */
enum {
    IIS_XHEAACENC_PARAM_AOT = 10,            /* audio object type: 42 (USAC) only */
    IIS_XHEAACENC_PARAM_BITRATE_MODE = 20,   /* 0 constant; 1..7 variable, quality rising with the number */
    IIS_XHEAACENC_PARAM_BITRATE = 30,        /* bit/s, constant bitrate: channels * 8000 (rates up to 24000),
                                                channels * 12000 (up to 48000) or channels * 16000,
                                                up to channels * 6 * rate */
    IIS_XHEAACENC_PARAM_TRANSPORT = 100,     /* 4 = LOAS/LATM only */
    IIS_XHEAACENC_PARAM_RAP_OCCURRENCE = 110, /* 0 first frame only, 1 constant interval (default) */
    IIS_XHEAACENC_PARAM_RAP_INTERVAL = 120,  /* ms between random access points, 1..60000 (default 1000) */
    IIS_XHEAACENC_PARAM_STREAM_ID = 160,     /* 0..65535; other than 0 it is signalled in the configuration */
    /* pointer parameter (Config_AddParamValuePointer) */
    IIS_XHEAACENC_PARAM_LOUDNESS_HANDLE = 427, /* IIS_xHEAACEnc_LoudnessHandle holding imported (or measured)
                                                  data for the same rate and channel mode; read at Finalize */
    /* float parameter (Config_AddParamValueFloat) */
    IIS_XHEAACENC_PARAM_LIVE_LOUDNESS = 1400, /* program loudness in LKFS, -57.75..6.0 */
    /* encoder parameters (GetParam) */
    IIS_XHEAACENC_PARAM_FRAME_SIZE = 280,    /* samples per channel per frame: 1024, with SBR 2048 */
    IIS_XHEAACENC_PARAM_REQUIRED_SAMPLES = 290 /* interleaved samples the next EncodeFrame wants
                                                  (channels * frame size; 0 once the input has ended) */
};

enum { IIS_XHEAACENC_TYPE_INT = 5 };   /* GetParam value type: 32-bit signed integer, size 4 */

enum { IIS_XHEAACENC_TRANSPORT_LOAS = 4 };

/* Encoder states (GetEncoderState). */
enum {
    IIS_XHEAACENC_STATE_INIT = 0,      /* nothing encoded yet */
    IIS_XHEAACENC_STATE_FULL = 1,      /* last call gave a full frame of samples */
    IIS_XHEAACENC_STATE_PARTIAL = 2,   /* last call gave fewer samples: the last, partial frame */
    IIS_XHEAACENC_STATE_FLUSHING = 3,  /* a call with no samples was made; output may still come */
    IIS_XHEAACENC_STATE_FLUSHED = 4    /* a flushing call produced nothing; final */
};

/* Largest LOAS frame the encoder writes; EncodeFrame refuses smaller buffers. */
enum { IIS_XHEAACENC_MIN_OUTPUT_BYTES = 8194 };

/* Filled by every EncodeFrame call. Decoded output is delayed by `delay` samples (1024, with SBR
 * 3010) and rounded up to whole frames; the first call returns no frame (block-switching
 * look-ahead), with SBR the first two (the down-sampler adds its own look-ahead). */
typedef struct IIS_xHEAACEnc_FrameInfo {
    uint32_t bytes;          /* bytes written into the output buffer (0: no frame) */
    uint32_t samples_taken;  /* interleaved samples consumed by the call */
    uint32_t delay;          /* decoder output delay in samples per channel */
    uint32_t frame_number;   /* index of the frame written (valid when bytes > 0) */
    uint32_t independent;    /* 1 if the frame is a random access point */
} IIS_xHEAACEnc_FrameInfo;

/* Settings for Loudness_Open: rate first, channel mode second, the rest zero. */
typedef struct IIS_xHEAACEnc_LoudnessSettings {
    int32_t sample_rate;
    int32_t channel_mode;    /* 1 mono, 2 stereo */
    int32_t reserved[6];
} IIS_xHEAACEnc_LoudnessSettings;

int IIS_xHEAACEnc_Config_Open(IIS_xHEAACEnc_ConfigHandle *config, int32_t sample_rate, int32_t channel_mode);
int IIS_xHEAACEnc_Config_AddParamValueInt(IIS_xHEAACEnc_ConfigHandle config, int32_t param, int32_t value);
int IIS_xHEAACEnc_Config_AddParamValueFloat(IIS_xHEAACEnc_ConfigHandle config, int32_t param, float value);
int IIS_xHEAACEnc_Config_AddParamValuePointer(IIS_xHEAACEnc_ConfigHandle config, int32_t param, void *value);
int IIS_xHEAACEnc_Config_Finalize(IIS_xHEAACEnc_ConfigHandle config);
int IIS_xHEAACEnc_Config_Delete(IIS_xHEAACEnc_ConfigHandle config);

int IIS_xHEAACEnc_Open(IIS_xHEAACEnc_Handle *encoder, IIS_xHEAACEnc_ConfigHandle config);
int IIS_xHEAACEnc_GetParam(IIS_xHEAACEnc_Handle encoder, int32_t param, int32_t value_type, void *value,
                           uint32_t value_size);
/* samples: interleaved floats in [-1, 1); num_samples 0 = flushing call (samples may be null);
 * fewer than wanted = the last, partial frame (a trailing incomplete sample frame is padded
 * with zeros).
 * Writes zero or one LOAS frame into out (out_size bytes) and its length into *out_bytes. */
int IIS_xHEAACEnc_EncodeFrame(IIS_xHEAACEnc_Handle encoder, const float *samples, uint32_t num_samples,
                              uint8_t *out, uint32_t *out_bytes, uint32_t out_size,
                              IIS_xHEAACEnc_FrameInfo *info);
int IIS_xHEAACEnc_GetEncoderState(IIS_xHEAACEnc_Handle encoder, int32_t *state);
int IIS_xHEAACEnc_Delete(IIS_xHEAACEnc_Handle encoder);

int IIS_xHEAACEnc_Loudness_Open(IIS_xHEAACEnc_LoudnessHandle *loudness,
                                const IIS_xHEAACEnc_LoudnessSettings *settings);
int IIS_xHEAACEnc_Loudness_Measure(IIS_xHEAACEnc_LoudnessHandle loudness, const float *samples,
                                   uint32_t num_samples);
/* The block stays owned by the handle and valid until Loudness_Delete. */
int IIS_xHEAACEnc_Loudness_Export(IIS_xHEAACEnc_LoudnessHandle loudness, uint8_t **data, uint32_t *length);
int IIS_xHEAACEnc_Loudness_Import(IIS_xHEAACEnc_LoudnessHandle loudness, const uint8_t *data, uint32_t length);
int IIS_xHEAACEnc_Loudness_Delete(IIS_xHEAACEnc_LoudnessHandle loudness);

#ifdef __cplusplus
}
#endif

#endif
