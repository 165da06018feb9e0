// An X.509 certificate read from PEM text.
#pragma once

#include <string>

typedef struct x509_st X509;

namespace dcp {

class Certificate {
public:
    // Reads the first PEM certificate in the text; throws MiscError when
    // there is no valid one.
    explicit Certificate(const std::string& pem);
    ~Certificate();

    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // Base64 of the SHA-1 digest of the certificate's signed part (its
    // TBSCertificate in DER, whatever BER it was read from), as digital cinema
    // identifies certificates.
    std::string thumbprint() const;

private:
    X509* _certificate = nullptr;
};

}  // namespace dcp
