// EAP-SRP verifier file lookup for the receiving side of packetferry.
//
// File format, one record per line, fields separated by ':':
//   NAME:base64(VERIFIER):base64(SALT):ANY:VERSION[:ANY...]
#pragma once

#include <librist/librist.h>
#include <librist/librist_srp.h>

#include <cstddef>
#include <cstdint>

// Longest VERIFIER or SALT text accepted, and the gathered "VERIFIER:SALT" text.
constexpr std::size_t srp_field_max = 1025;
constexpr std::size_t srp_gathered_max = srp_field_max + 1 + srp_field_max;
// The lookup reads no line beyond this many characters (its line feed not counted): a longer one ends
// the scan as the end of the file would, so that one huge line costs a bounded read.
constexpr std::size_t srp_line_max = 8192;

// The lookup callback handed to rist_enable_eap_srp_2; user_data is the file's path. Anything but a
// regular file counts as a file that can't be opened.
void lookup_srp_verifier(char *username, librist_verifier_lookup_data_t *lookup_data, int *hashversion,
                         uint64_t *generation, void *user_data);

// Splits "VERIFIER:SALT" (len characters, not terminated) and decodes both fields.
// Returns 0, or -1 with both outputs null and their lengths 0.
int split_verifier_salt(const char *text, std::size_t len, uint8_t **verifier, std::size_t *verifier_len,
                        uint8_t **salt, std::size_t *salt_len);

// Decodes len base64 characters, supplying missing '=' padding in place (text must have room for
// three more characters and a NUL past len). On success *decoded is malloc'd and owned by the caller.
int decode_base64_field(char *text, std::size_t len, std::size_t *decoded_len, uint8_t **decoded);
