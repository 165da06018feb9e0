#include "dcp/util.h"

#include "dcp/exceptions.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace dcp {

void init(boost::optional<boost::filesystem::path>)
{
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

std::string file_to_string(const boost::filesystem::path& path, std::uintmax_t max_length)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.string().c_str(), "rb"), std::fclose);
    if (!file)
        throw FileError("could not open file", path, errno);

    // Read rather than trust the size the file system reports, so that files
    // that grow or report no size are held to the limit too.
    std::string text;
    char buffer[65536];
    while (true) {
        size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        if (n == 0)
            break;
        if (n > max_length - text.size())
            throw FileError("more than " + std::to_string(max_length) + " bytes in file", path, 0);
        text.append(buffer, n);
    }
    if (std::ferror(file.get()))
        throw FileError("could not read file", path, errno);
    return text;
}

}  // namespace dcp
