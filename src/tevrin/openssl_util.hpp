// Owners for OpenSSL objects and the text of OpenSSL's error queue; private to the device library.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zeva::tevrin::ossl {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using SslCtx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

// "{what}: {the errors OpenSSL queued on this thread}" (or only `what` when none), emptying the queue.
std::string error_text(std::string_view what);

// A certificate from its DER; the whole input must be the certificate.
Result<Cert, std::string> cert_from_der(std::span<const uint8_t> der);
// The DER of a certificate.
Result<std::vector<uint8_t>, std::string> cert_to_der(X509* cert);

}  // namespace zeva::tevrin::ossl
