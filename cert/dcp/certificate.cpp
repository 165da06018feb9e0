#include "dcp/certificate.h"

#include "dcp/exceptions.h"

#include <openssl/asn1.h>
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
    // The certificate's own DER, in which the TBSCertificate is the first
    // element of the outer SEQUENCE; digest those bytes exactly as signed.
    unsigned char* der = nullptr;
    int der_length = i2d_X509(_certificate, &der);
    if (der_length <= 0)
        throw MiscError("could not encode X.509 certificate");
    std::unique_ptr<unsigned char, void (*)(void*)> der_owner(der, [](void* p) { OPENSSL_free(p); });

    const unsigned char* p = der;
    long length = 0;
    int tag = 0;
    int xclass = 0;
    int outer = ASN1_get_object(&p, &length, &tag, &xclass, der_length);
    const unsigned char* tbs = p;
    long remaining = der_length - (p - der);
    int inner = (outer & 0x80) ? 0x80 : ASN1_get_object(&p, &length, &tag, &xclass, remaining);
    if ((outer & 0x80) || (inner & 0x80) || !(inner & V_ASN1_CONSTRUCTED) || tag != V_ASN1_SEQUENCE)
        throw MiscError("could not find the signed part of the X.509 certificate");
    size_t tbs_length = static_cast<size_t>(p - tbs) + static_cast<size_t>(length);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (!EVP_Digest(tbs, tbs_length, digest, &digest_length, EVP_sha1(), nullptr))
        throw MiscError("could not compute SHA-1 digest");

    // Base64 output is 4 characters per 3 bytes, plus a terminating NUL.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int encoded_length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_length));
    return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(encoded_length));
}

}  // namespace dcp
