/*
 * Thin wrappers that cast a plain int profile or log level to librist's enumeration and pass it,
 * with the other arguments unchanged, to rist_sender_create, rist_receiver_create or
 * rist_logging_set, returning their result.
 */
#include "rist_int_args.h"

int sender_create_with_profile(struct rist_ctx **ctx, int profile, uint32_t flow_id,
                               struct rist_logging_settings *logging_settings)
{
    return rist_sender_create(ctx, (enum rist_profile)profile, flow_id, logging_settings);
}

int receiver_create_with_profile(struct rist_ctx **ctx, int profile, struct rist_logging_settings *logging_settings)
{
    return rist_receiver_create(ctx, (enum rist_profile)profile, logging_settings);
}

int logging_set_with_level(struct rist_logging_settings **logging_settings, int level, FILE *stream)
{
    return rist_logging_set(logging_settings, (enum rist_log_level)level, NULL, NULL, NULL, stream);
}
