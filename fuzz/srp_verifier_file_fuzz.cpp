// packetferry's verifier-file lookup on arbitrary file contents, user names and requested hash
// versions. Input: one byte of requested version, the user name up to the first NUL, then the
// file. The "VERIFIER:SALT" splitter is also given the file's first line directly.
#include "fuzz_support.h"

#include "srp_verifier_file.h"

#include <cstring>

namespace {

void free_lookup(librist_verifier_lookup_data_t& data)
{
    std::free(data.verifier);
    std::free(data.salt);
    std::free(data.n_modulus_ascii);
    std::free(data.generator_ascii);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 64 * 1024) return -1;
    int requested = static_cast<int8_t>(data[0]);
    ++data, --size;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size < 256 ? size : 256));
    size_t name_len = nul ? static_cast<size_t>(nul - data) : 0;
    std::string user(reinterpret_cast<const char*>(data), name_len);
    if (nul) data += name_len + 1, size -= name_len + 1;

    static std::string path = fuzzsupport::scratch().file("verifiers");
    fuzzsupport::write_file(path, data, size);

    librist_verifier_lookup_data_t lookup{};
    int version = requested;
    uint64_t generation = 0;
    lookup_srp_verifier(user.data(), &lookup, &version, &generation, path.data());
    free_lookup(lookup);

    // The splitter reads exactly len characters, with no terminator.
    size_t line = 0;
    while (line < size && line < srp_gathered_max && data[line] != '\n') ++line;
    char* copy = static_cast<char*>(std::malloc(line ? line : 1));
    std::memcpy(copy, data, line);
    uint8_t *verifier, *salt;
    size_t verifier_len, salt_len;
    split_verifier_salt(copy, line, &verifier, &verifier_len, &salt, &salt_len);
    std::free(verifier);
    std::free(salt);
    std::free(copy);
    return 0;
}
