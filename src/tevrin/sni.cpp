#include "tevrin/sni.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "tevrin/openssl_util.hpp"
#include "tevrin/pem.hpp"

namespace zeva::tevrin {

// The root's public key outlives the context whose verifier refers to it (members are released in
// reverse order).
struct DeviceTlsConfig::State {
  ossl::Pkey root_key;
  ossl::SslCtx ctx;
};

namespace {

constexpr std::string_view kSniTarget = "tevrin";

// ---- A BIO over a DeviceStream. It reads only what OpenSSL asks for (a record header, then the
// record), so the hand-over from the plain stream loses nothing, and keeps the stream's own error
// for the caller.

struct BioState {
  DeviceStream* inner = nullptr;
  std::optional<IoError> error;
  bool eof = false;
};

int bio_read(BIO* b, char* data, size_t len, size_t* read) {
  BIO_clear_retry_flags(b);
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  if (len == 0) {
    *read = 0;
    return 1;
  }
  auto r = st->inner->read_some(std::span<uint8_t>(reinterpret_cast<uint8_t*>(data), len));
  if (!r) {
    st->error = std::move(r).error();
    return 0;
  }
  if (*r == 0) {
    st->eof = true;
    return 0;
  }
  *read = *r;
  return 1;
}

int bio_write(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  auto r = st->inner->write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), len));
  if (!r) {
    st->error = std::move(r).error();
    return 0;
  }
  *written = len;
  return 1;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  if (cmd != BIO_CTRL_FLUSH) return 0;
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  auto r = st->inner->flush();
  if (!r) {
    st->error = std::move(r).error();
    return 0;
  }
  return 1;
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int bio_destroy(BIO*) { return 1; }

const BIO_METHOD* stream_bio_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "device stream");
    if (!m || !BIO_meth_set_read_ex(m, bio_read) || !BIO_meth_set_write_ex(m, bio_write) ||
        !BIO_meth_set_ctrl(m, bio_ctrl) || !BIO_meth_set_create(m, bio_create) || !BIO_meth_set_destroy(m, bio_destroy))
      invariant_failed("OpenSSL could not make the device stream's BIO method");
    return m;
  }();
  return method;
}

// The failure of an SSL call as an I/O error: the stream's own error when it failed, "early eof"
// when it ended, else OpenSSL's text (with the verification result when the phone was refused).
IoError ssl_failure(SSL* ssl, int rc, BioState& st, std::string_view what) {
  const int err = SSL_get_error(ssl, rc);
  if (st.error) {
    ERR_clear_error();
    return std::exchange(st.error, std::nullopt).value();
  }
  if (st.eof && err != SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return IoError::early_eof();
  }
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return IoError::from_text(ossl::error_text(fmt::format("{}: {}", what, X509_verify_cert_error_string(verify))));
  return IoError::from_text(ossl::error_text(what));
}

class TlsStream final : public DeviceStream {
 public:
  TlsStream(std::unique_ptr<DeviceStream> inner, std::shared_ptr<DeviceTlsConfig::State> config,
            std::unique_ptr<BioState> bio_state, ossl::Ssl ssl)
      : inner_(std::move(inner)), config_(std::move(config)), bio_state_(std::move(bio_state)), ssl_(std::move(ssl)) {}

  Result<size_t, IoError> read_some(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    ERR_clear_error();
    size_t n = 0;
    const int rc = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
    if (rc == 1) return n;
    // A close_notify ends the stream like a closed socket.
    if (SSL_get_error(ssl_.get(), rc) == SSL_ERROR_ZERO_RETURN && !bio_state_->error) return size_t{0};
    return unexpected(ssl_failure(ssl_.get(), rc, *bio_state_, "TLS read failed"));
  }

  Result<void, IoError> write_all(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      ERR_clear_error();
      size_t n = 0;
      const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
      if (rc != 1) return unexpected(ssl_failure(ssl_.get(), rc, *bio_state_, "TLS write failed"));
      if (n == 0) return unexpected(IoError::write_zero());
      data = data.subspan(n);
    }
    return {};
  }

  Result<void, IoError> flush() override { return inner_->flush(); }
  void shutdown() override { inner_->shutdown(); }

 private:
  // Released in reverse order: the session first, then what it refers to.
  std::unique_ptr<DeviceStream> inner_;
  std::shared_ptr<DeviceTlsConfig::State> config_;
  std::unique_ptr<BioState> bio_state_;
  ossl::Ssl ssl_;
};

// The phone's verifier: its certificate must carry a signature that the pairing record's root key
// made. Names, validity, usages, the CA flag and any intermediates are not looked at.
int verify_phone_certificate(X509_STORE_CTX* store_ctx, void* arg) {
  auto* root_key = static_cast<EVP_PKEY*>(arg);
  X509* phone = X509_STORE_CTX_get0_cert(store_ctx);
  if (phone && X509_verify(phone, root_key) == 1) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
  }
  ERR_clear_error();
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_SIGNATURE_FAILURE);
  return 0;
}

bool is_private_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// The first private key block of the record's HostPrivateKey (PKCS#8 or PKCS#1).
Result<ossl::Pkey, std::string> host_private_key(const SecretBytes& pem) {
  auto block = TRY(pem_find_first(pem.text(), is_private_key_label));
  if (!block) return fail("no private key in HostPrivateKey");
  const unsigned char* p = block->der.data();
  ossl::Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block->der.size())));
  OPENSSL_cleanse(block->der.data(), block->der.size());
  if (!key) return fail(ossl::error_text("HostPrivateKey does not read as a private key"));
  return key;
}

DeviceError tls_error(std::string text) { return DeviceError::with_text(DeviceError::Kind::Tls, std::move(text)); }

Result<std::unique_ptr<DeviceStream>, IoError> handshake(std::unique_ptr<DeviceStream> plain, const DeviceTlsConfig& config) {
  auto bio_state = std::make_unique<BioState>();
  bio_state->inner = plain.get();
  ossl::Ssl ssl(SSL_new(config.state()->ctx.get()));
  BIO* bio = ssl ? BIO_new(stream_bio_method()) : nullptr;
  if (!bio) return unexpected(IoError::from_text(ossl::error_text("TLS setup failed")));
  BIO_set_data(bio, bio_state.get());
  SSL_set_bio(ssl.get(), bio, bio);  // the session owns the BIO from here
  if (!SSL_set_tlsext_host_name(ssl.get(), std::string(kDeviceServerName).c_str()))
    return unexpected(IoError::from_text(ossl::error_text("TLS setup failed")));
  ERR_clear_error();
  const int rc = SSL_connect(ssl.get());
  if (rc != 1) return unexpected(ssl_failure(ssl.get(), rc, *bio_state, "TLS handshake failed"));
  // Once the session runs, the connection never goes back to plain bytes: records may be read ahead,
  // which saves a read per record (its header, then its body) on a bulk transfer.
  SSL_set_read_ahead(ssl.get(), 1);
  return std::unique_ptr<DeviceStream>(
      std::make_unique<TlsStream>(std::move(plain), config.state(), std::move(bio_state), std::move(ssl)));
}

}  // namespace

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    logf(Level::Debug, kSniTarget, "Using {} for TLS", OpenSSL_version(OPENSSL_VERSION));
    if (OPENSSL_init_ssl(0, nullptr) != 1) log(Level::Error, kSniTarget, ossl::error_text("Failed to set crypto provider"));
  });
}

Result<DeviceTlsConfig, DeviceError> device_tls_config(const PairingFile& pairing) {
  ERR_clear_error();
  ossl::Cert root = TRY(ossl::cert_from_der(pairing.root_certificate).transform_error(tls_error));
  ossl::Pkey key = TRY(host_private_key(pairing.host_private_key).transform_error([](std::string text) {
    return DeviceError::with_text(DeviceError::Kind::PemParseFailed, std::move(text));
  }));

  auto state = std::make_shared<DeviceTlsConfig::State>();
  state->ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = state->ctx.get();
  if (!ctx || !SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) || !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) ||
      !X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root.get()))
    return unexpected(tls_error(ossl::error_text("building the TLS client")));

  ossl::Cert host = TRY(ossl::cert_from_der(pairing.host_certificate).transform_error(tls_error));
  if (SSL_CTX_use_certificate(ctx, host.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return unexpected(tls_error(ossl::error_text("the host certificate and key do not make an identity")));

  EVP_PKEY* root_key = X509_get0_pubkey(root.get());
  if (!root_key || EVP_PKEY_up_ref(root_key) != 1)
    return unexpected(
        DeviceError::with_text(DeviceError::Kind::TlsBuilderFailed, ossl::error_text("the root certificate's key")));
  state->root_key.reset(root_key);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_phone_certificate, state->root_key.get());
  return DeviceTlsConfig(std::move(state));
}

Result<void, DeviceError> start_tls_session(DeviceConnection& connection, const PairingFile& pairing, bool legacy) {
  if (legacy)
    log(Level::Warn, kSniTarget,
        "The phone runs a system older than version 5: it needs SSL versions that this TLS client does not speak, "
        "so the session will fail");
  install_crypto_provider();
  const DeviceTlsConfig config = TRY(device_tls_config(pairing));
  std::unique_ptr<DeviceStream> plain = connection.take_stream();
  if (!plain) return unexpected(DeviceError(DeviceError::Kind::NoEstablishedConnection));
  connection.set_stream(TRY(handshake(std::move(plain), config).transform_error(&DeviceError::socket)));
  return {};
}

}  // namespace zeva::tevrin
