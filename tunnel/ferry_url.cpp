#include "ferry_url.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

int effective_aes_type(int encryption_type)
{
    return encryption_type >= 1 ? encryption_type : 128;
}

char *append_encryption_suffix(const char *url, const char *secret, int aes_type)
{
    char suffix[512];
    char separator = std::strchr(url, '?') ? '&' : '?';
    int n = std::snprintf(suffix, sizeof suffix, "%csecret=%s&aes-type=%d", separator, secret, aes_type);
    if (n < 0)
        suffix[0] = '\0';
    std::size_t size = std::strlen(url) + std::strlen(suffix) + 1;
    char *out = static_cast<char *>(std::malloc(size));
    if (!out)
        return nullptr;
    std::snprintf(out, size, "%s%s", url, suffix);
    return out;
}

std::string display_url(const char *url)
{
    const char *query = std::strchr(url, '?');
    if (!query)
        return url;
    std::string out(url, static_cast<std::size_t>(query - url) + 1);
    const char *param = query + 1;
    for (;;) {
        const char *end = std::strchr(param, '&');
        std::size_t len = end ? static_cast<std::size_t>(end - param) : std::strlen(param);
        std::string_view p(param, len);
        std::size_t eq = p.find('=');
        if (eq != std::string_view::npos && (p.substr(0, eq) == "secret" || p.substr(0, eq) == "password")) {
            out.append(p.substr(0, eq + 1));
            out.append("***");
        } else {
            out.append(p);
        }
        if (!end)
            break;
        out.push_back('&');
        param = end + 1;
    }
    return out;
}
