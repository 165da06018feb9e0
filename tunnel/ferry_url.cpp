/*
 * Builds and inspects rist URLs held as C strings: it appends a pre-shared-key query suffix, makes
 * a copy with credential values masked for log lines, and finds a secret or password value longer
 * than librist keeps. display_url and find_overlong_credential both walk the query through
 * for_each_param. That helper splits the text after the first '?' on '&' and hands each parameter,
 * empty ones included, to a visitor. The masking visitor also rebuilds the separators, so its
 * output keeps the input's shape. No state is kept between calls.
 */
#include "ferry_url.h"

#include <librist/librist.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Longest values librist's URL parser keeps; it cuts longer ones to these lengths.
constexpr std::size_t secret_max = sizeof(rist_peer_config::secret) - 1;
constexpr std::size_t password_max = sizeof(rist_peer_config::srp_password) - 1;

// Compares byte by byte after tolower, so "SECRET" matches "secret"; the unsigned char cast keeps
// negative chars away from tolower.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Calls visit(param) for each '&'-separated parameter of the query (the text after the first '?'),
// empty ones included, and visit_separator() between two of them. False when there is no query.
template <typename Visit, typename VisitSeparator>
bool for_each_param(const char *url, Visit visit, VisitSeparator visit_separator)
{
    const char *query = std::strchr(url, '?');
    if (!query)
        return false;
    const char *param = query + 1;
    for (;;) {
        const char *end = std::strchr(param, '&');
        visit(std::string_view(param, end ? static_cast<std::size_t>(end - param) : std::strlen(param)));
        if (!end)
            return true;
        visit_separator();
        param = end + 1;
    }
}

}  // namespace

int effective_aes_type(int encryption_type)
{
    // An unset option (0) or a non-number read by atoi falls back to 128, so -e 256 stays 256 and
    // -e 0 gives 128.
    return encryption_type >= 1 ? encryption_type : 128;
}

char *append_encryption_suffix(const char *url, const char *secret, int aes_type)
{
    char suffix[512];
    char separator = std::strchr(url, '?') ? '&' : '?';
    int n = std::snprintf(suffix, sizeof suffix, "%csecret=%s&aes-type=%d", separator, secret, aes_type);
    // On an encoding error the suffix is dropped and the url is copied unchanged.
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
    // Keeps everything up to and including the '?'; the parameters are appended after it one by
    // one.
    std::string out(url, static_cast<std::size_t>(query - url) + 1);
    for_each_param(
        url,
        [&](std::string_view p) {
            std::size_t eq = p.find('=');
            std::string_view name = p.substr(0, eq);
            // A parameter without '=' is copied whole even if named secret. The name keeps its
            // case, so "Secret=abc" becomes "Secret=***".
            if (eq != std::string_view::npos &&
                (equals_ignoring_case(name, "secret") || equals_ignoring_case(name, "password"))) {
                out.append(p.substr(0, eq + 1));
                out.append("***");
            } else {
                out.append(p);
            }
        },
        [&] { out.push_back('&'); });
    return out;
}

overlong_param find_overlong_credential(const char *url)
{
    overlong_param found;
    for_each_param(
        url,
        [&](std::string_view p) {
            std::size_t eq = p.find('=');
            // Only the first overlong credential is reported; once found.name is set, later
            // parameters are skipped.
            if (found.name || eq == std::string_view::npos)
                return;
            std::string_view name = p.substr(0, eq);
            // Value length after '=': for "secret=abcd", size 11 and eq 6 give len 4.
            std::size_t len = p.size() - eq - 1;
            // The library knows these names in lower case only.
            if (name == "secret" && len > secret_max)
                found = {"secret", secret_max};
            else if (name == "password" && len > password_max)
                found = {"password", password_max};
        },
        [] {});
    return found;
}
