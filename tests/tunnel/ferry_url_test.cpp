// The pre-shared-key suffix and the masked display form of URLs.
#include "ferry_url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string suffixed(const std::string &url, const std::string &secret, int encryption_type)
{
    char *out = append_encryption_suffix(url.c_str(), secret.c_str(), effective_aes_type(encryption_type));
    std::string s = out;
    std::free(out);
    return s;
}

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
    const std::string url = "rist://@:5000";
    // "?secret=" + 490 characters + "&aes-type=128" is exactly 511 characters.
    std::string fits = suffixed(url, std::string(490, 'x'), 0);
    EXPECT_EQ(fits, url + "?secret=" + std::string(490, 'x') + "&aes-type=128");

    std::string cut = suffixed(url, std::string(491, 'x'), 0);
    EXPECT_EQ(cut, url + "?secret=" + std::string(491, 'x') + "&aes-type=12");

    std::string secret_cut = suffixed(url, std::string(600, 'y'), 256);
    EXPECT_EQ(secret_cut, url + "?secret=" + std::string(503, 'y'));
    EXPECT_EQ(secret_cut.size(), url.size() + 511);
}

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
        {"rist://h:1?mysecret=1&secretx=2&secret&Password=3", "rist://h:1?mysecret=1&secretx=2&secret&Password=3"},
        {"rist://h:1?&&secret=z&", "rist://h:1?&&secret=***&"},
        {"rist://pass=word@h:1?cname=secret=x", "rist://pass=word@h:1?cname=secret=x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(display_url(c.url), c.want);
}

}  // namespace
