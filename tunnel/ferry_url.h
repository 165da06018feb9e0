// URL handling of packetferry: the pre-shared-key suffix and the masked form used in log lines.
#pragma once

#include <cstddef>
#include <string>

// The AES key size carried in the suffix: the given type when 1 or more, else 128.
int effective_aes_type(int encryption_type);

// Returns a new malloc'd text: url followed by "?secret=...&aes-type=N" ("&" when url already has a
// query). The suffix is cut to 511 characters. Null when out of memory.
char *append_encryption_suffix(const char *url, const char *secret, int aes_type);

// The url with the value of every "secret" and "password" query parameter, in any letter case,
// shown as "***".
std::string display_url(const char *url);

// A "secret" or "password" parameter of the url whose value is longer than librist keeps from a
// URL (it would cut the value short without a word): its name, and the longest value kept.
struct overlong_param {
    const char *name = nullptr;  // null when every value fits
    std::size_t max = 0;
};
overlong_param find_overlong_credential(const char *url);
