#include "dcp/certificate.h"

#include "dcp/exceptions.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace dcp {

namespace {

// The text of OpenSSL's most recent error, if any, for a message.
std::string openssl_reason()
{
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return "";
    const char* reason = ERR_reason_error_string(code);
    return reason ? std::string(" (") + reason + ")" : "";
}

}  // namespace

Certificate::Certificate(const std::string& pem)
{
    if (pem.size() > INT_MAX)
        throw MiscError("could not read X.509 certificate: text too long");
    ERR_clear_error();
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio)
        throw MiscError("could not read X.509 certificate: out of memory");
    _certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!_certificate)
        throw MiscError("could not read X.509 certificate" + openssl_reason());
}

Certificate::~Certificate()
{
    X509_free(_certificate);
}

std::string Certificate::thumbprint() const
{
    // The signed part as DER, encoded afresh: the certificate may have been read from BER
    // (indefinite or non-minimal lengths), and its cached encoding keeps those bytes as they came.
    unsigned char* tbs = nullptr;
    int tbs_length = i2d_re_X509_tbs(_certificate, &tbs);
    if (tbs_length <= 0)
        throw MiscError("could not encode the signed part of the X.509 certificate" + openssl_reason());
    std::unique_ptr<unsigned char, void (*)(void*)> tbs_owner(tbs, [](void* p) { OPENSSL_free(p); });

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (!EVP_Digest(tbs, static_cast<size_t>(tbs_length), digest, &digest_length, EVP_sha1(), nullptr))
        throw MiscError("could not compute SHA-1 digest");

    // Base64 output is 4 characters per 3 bytes, plus a terminating NUL.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int encoded_length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_length));
    return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(encoded_length));
}

}  // namespace dcp
