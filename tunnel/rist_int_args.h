// librist calls whose enumeration arguments packetferry passes through from the command line
// unchanged. The conversion of an int to those enumerations happens in C, where any int value is
// a valid conversion; in C++ a value outside an enumeration's range is undefined.
#pragma once

#include <librist/librist.h>

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

int sender_create_with_profile(struct rist_ctx **ctx, int profile, uint32_t flow_id,
                               struct rist_logging_settings *logging_settings);
int receiver_create_with_profile(struct rist_ctx **ctx, int profile, struct rist_logging_settings *logging_settings);
// rist_logging_set with no callback and no log address, writing to the stream.
int logging_set_with_level(struct rist_logging_settings **logging_settings, int level, FILE *stream);

#ifdef __cplusplus
}
#endif
