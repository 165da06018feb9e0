// The pre-shared-key suffix and the masked display form of URLs.
#include "ferry_url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Runs the type through effective_aes_type first, as the program does before building the suffix,
// then copies the returned string and releases it with std::free, so no case keeps the buffer.
std::string suffixed(const std::string &url, const std::string &secret, int encryption_type)
{
    char *out = append_encryption_suffix(url.c_str(), secret.c_str(), effective_aes_type(encryption_type));
    std::string s = out;
    std::free(out);
    return s;
}

// Per the table, types 0 and -4 become 128, while 1, 192 and 256 pass through unchanged. A URL
// that already has a query gets '&' instead of '?'. An existing secret is kept, and the new one is
// appended after it rather than replacing it.
TEST(EncryptionSuffix, SeparatorAndAesType)
{
    const struct {
        std::string url;
        int type;
        std::string want;
    } cases[] = {
        {"rist://@:5000", 0, "rist://@:5000?secret=pw&aes-type=128"},
        {"rist://@:5000", -4, "rist://@:5000?secret=pw&aes-type=128"},
        {"rist://@:5000", 256, "rist://@:5000?secret=pw&aes-type=256"},
        {"rist://@:5000", 192, "rist://@:5000?secret=pw&aes-type=192"},
        {"rist://h:1?buffer=40", 128, "rist://h:1?buffer=40&secret=pw&aes-type=128"},
        {"rist://h:1?secret=old", 1, "rist://h:1?secret=old&secret=pw&aes-type=1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(suffixed(c.url, "pw", c.type), c.want) << c.url << " " << c.type;
}

TEST(EncryptionSuffix, CutTo511Characters)
{
    // Worked sizes: "?secret=" is 8 characters and "&aes-type=128" is 13, so a 490-character
    // secret gives 8 + 490 + 13 = 511, the most the suffix keeps.
    const std::string url = "rist://@:5000";
    // "?secret=" + 490 characters + "&aes-type=128" is exactly 511 characters.
    std::string fits = suffixed(url, std::string(490, 'x'), 0);
    EXPECT_EQ(fits, url + "?secret=" + std::string(490, 'x') + "&aes-type=128");

    // One character more makes 512, so only the last character of the type is dropped.
    std::string cut = suffixed(url, std::string(491, 'x'), 0);
    EXPECT_EQ(cut, url + "?secret=" + std::string(491, 'x') + "&aes-type=12");

    // With 600 characters, 511 - 8 = 503 are left for the secret itself, so the secret is cut and
    // no type text remains.
    std::string secret_cut = suffixed(url, std::string(600, 'y'), 256);
    EXPECT_EQ(secret_cut, url + "?secret=" + std::string(503, 'y'));
    EXPECT_EQ(secret_cut.size(), url.size() + 511);
}

// Secret and password values are masked up to the next '&', whatever the case of the name, even
// when the value is empty or holds '=' or '?'. Names that only contain these words, names without
// '=', and text before the '?' are left as they are.
TEST(DisplayUrl, MasksSecretAndPasswordValues)
{
    const struct {
        const char *url;
        const char *want;
    } cases[] = {
        {"rist://@:5000", "rist://@:5000"},
        {"rist://@:5000?buffer=40&bandwidth=1000000", "rist://@:5000?buffer=40&bandwidth=1000000"},
        {"rist://h:1?secret=abc&aes-type=256", "rist://h:1?secret=***&aes-type=256"},
        {"rist://h:1?username=alice&password=hunter2&buffer=40",
         "rist://h:1?username=alice&password=***&buffer=40"},
        {"rist://h:1?secret=a&secret=b", "rist://h:1?secret=***&secret=***"},
        {"rist://h:1?secret=a=b?c&password=", "rist://h:1?secret=***&password=***"},
        {"rist://h:1?mysecret=1&secretx=2&secret&Password", "rist://h:1?mysecret=1&secretx=2&secret&Password"},
        // The library refuses these names, and the failure line shows the URL: masked all the same.
        {"rist://h:1?Secret=abc&PASSWORD=def&pAsSwOrD=g", "rist://h:1?Secret=***&PASSWORD=***&pAsSwOrD=***"},
        {"rist://h:1?&&secret=z&", "rist://h:1?&&secret=***&"},
        {"rist://pass=word@h:1?cname=secret=x", "rist://pass=word@h:1?cname=secret=x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(display_url(c.url), c.want);
}

// The limits are 127 characters for secret and 255 for password, and only the lower-case names
// count. When both are too long, password is reported, which is also the first of the two in that
// URL.
TEST(OverlongCredential, LongestValuesTheLibraryKeeps)
{
    const std::string secret_ok(127, 's'), password_ok(255, 'p');
    const struct {
        std::string url;
        const char *name;
        size_t max;
    } cases[] = {
        {"rist://@:5000", nullptr, 0},
        {"rist://@:5000?secret=" + secret_ok + "&aes-type=128", nullptr, 0},
        {"rist://@:5000?secret=" + secret_ok + "x&aes-type=128", "secret", 127},
        {"rist://h:1?buffer=40&username=u&password=" + password_ok, nullptr, 0},
        {"rist://h:1?buffer=40&username=u&password=" + password_ok + "x", "password", 255},
        {"rist://h:1?password=" + password_ok + "x&secret=" + secret_ok + "x", "password", 255},
        // Names the library does not know, and values before the query, are not its credentials.
        {"rist://h:1?Secret=" + password_ok + "&cname=" + password_ok, nullptr, 0},
        {"rist://" + password_ok + "?secret=" + secret_ok, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        // When nothing is too long, the result has a null name and a max of 0.
        overlong_param p = find_overlong_credential(c.url.c_str());
        EXPECT_STREQ(p.name, c.name);
        EXPECT_EQ(p.max, c.max);
    }
}

}  // namespace
