// URL handling of packetferry: the pre-shared-key suffix and the masked form used in log lines.
#pragma once

#include <string>

// The AES key size carried in the suffix: the given type when 1 or more, else 128.
int effective_aes_type(int encryption_type);

// Returns a new malloc'd text: url followed by "?secret=...&aes-type=N" ("&" when url already has a
// query). The suffix is cut to 511 characters. Null when out of memory.
char *append_encryption_suffix(const char *url, const char *secret, int aes_type);

// The url with the value of every "secret" and "password" query parameter shown as "***".
std::string display_url(const char *url);
