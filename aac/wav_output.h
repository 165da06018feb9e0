// Writer for 16-bit PCM RIFF/WAVE files whose data length is only known at the end.
#pragma once

#include <cstdint>

struct wav_output;

// Creates the file and puts a provisional header (data length 0) in place. Returns null when
// the file or the record can't be created; errno is then left for the caller to report.
wav_output* wav_output_open(const char* path, int32_t sample_rate, int32_t bits_per_sample,
                            int32_t channels);

// Appends PCM bytes to the data chunk, exactly as given. False when they could not be written;
// errno then tells why.
bool wav_output_write(wav_output* writer, const void* bytes, int32_t length);

// Writes the header again with the true data length, closes the file and frees the writer.
// False when a write, the header or the close failed; errno then tells why (the first failure).
bool wav_output_close(wav_output* writer);
