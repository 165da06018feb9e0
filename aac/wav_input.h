// Reader of RIFF/WAVE input for loaspack: walks the chunks to the format and the sample data,
// then hands out the raw data bytes. It neither converts nor checks the samples.
#pragma once

#include <cstdint>
#include <cstdio>

struct wav_input {
    FILE* file;
    uint32_t data_length;     // data bytes not yet handed out
    int32_t format;           // 1 for integer PCM (also through the extensible sub-format)
    int32_t sample_rate;
    int32_t bits_per_sample;
    int32_t channels;
    int32_t byte_rate;
    int32_t block_align;
    int32_t streamed;         // length of the data unknown: reads run to the end of the input
    int32_t seekable;         // the input is a regular file
    int32_t failed;           // a read of the input failed (not its end)
};

// Opens a file, or standard input for "-", positioned at the first data byte; null when the
// input cannot be opened. A read error during the walk ends it and shows in wav_input_failed.
wav_input* wav_input_open(const char* name);

// Fills the given outputs (each may be null); true when a usable 'fmt ' chunk was seen.
bool wav_input_query(const wav_input* wav, int32_t* format, int32_t* channels, int32_t* sample_rate,
                     int32_t* bits_per_sample, uint32_t* data_length);

// Reads up to `count` data bytes; the number read, 0 at the end of the data, -1 without a stream
// or when the input failed before anything was read.
int64_t wav_input_read(wav_input* wav, void* buffer, uint32_t count);

// True once a read failed with an input error rather than at the end of the input.
bool wav_input_failed(const wav_input* wav);

void wav_input_close(wav_input* wav);
