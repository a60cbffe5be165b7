#include "tcp/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "console/ascii.h"

namespace quillpost {

namespace {

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;
using OctetsPtr =
    std::unique_ptr<ASN1_OCTET_STRING, Freer<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

constexpr size_t kSha256Size = 32;
constexpr char kExporterLabel[] = "EXPORTER-Channel-Binding";

// The digest's bytes, or the empty text when `text` is no fingerprint.
std::string FingerprintBytes(const std::string& text) {
  std::string bytes;
  int high = -1;
  for (char c : text) {
    if (c == ':') continue;
    int value = HexDigitValue(c);
    if (value < 0) return "";
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + value));
      high = -1;
    }
  }
  if (high >= 0 || bytes.size() != kSha256Size) return "";
  return bytes;
}

// The reason for the user among OpenSSL's errors on this thread, which it takes off the queue:
// a failed system call (opening a file, say) if there was one, since the entries after it only
// say that a system call failed; else the most recent one.
std::string LastReason() {
  unsigned long last = 0;
  unsigned long system = 0;
  while (unsigned long code = ERR_get_error()) {
    last = code;
    if (ERR_SYSTEM_ERROR(code)) system = code;
  }
  if (system != 0) return std::strerror(ERR_GET_REASON(system));
  const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
  if (reason != nullptr) return reason;
  return last != 0 ? "error " + std::to_string(ERR_GET_REASON(last)) : "";
}

// What the BIO's reads and writes met on the inner stream. OpenSSL reports an inner failure
// only as a system error without detail, so the cause is kept here.
struct Channel {
  ByteStream* inner = nullptr;
  bool closed = false;            // the peer closed the connection
  const char* failure = nullptr;  // the inner transfer that failed; it said why itself
};

// The inner stream blocks until data, its time limit or its deadline, so a transfer is never
// "retried later": no retry flags, and every result is final.
int ChannelRead(BIO* bio, char* buffer, int size) {
  auto* channel = static_cast<Channel*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  long n = channel->inner->Receive(buffer, static_cast<size_t>(size));
  if (n == 0) channel->closed = true;
  if (n < 0) channel->failure = "receive failed";
  return static_cast<int>(n);
}

int ChannelWrite(BIO* bio, const char* data, int size) {
  auto* channel = static_cast<Channel*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  if (!channel->inner->Send(data, static_cast<size_t>(size))) {
    channel->failure = "send failed";
    return -1;
  }
  return size;
}

long ChannelControl(BIO*, int command, long, void*) {
  // Every write has gone out already.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int ChannelCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once and kept for the life of the process, as OpenSSL's own methods are.
const BIO_METHOD* ChannelMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillpost stream");
    if (m == nullptr) return m;
    BIO_meth_set_read(m, ChannelRead);
    BIO_meth_set_write(m, ChannelWrite);
    BIO_meth_set_ctrl(m, ChannelControl);
    BIO_meth_set_create(m, ChannelCreate);
    return m;
  }();
  return method;
}

// Replaces the whole chain check when a certificate is pinned: the server's own certificate
// must be the pinned one, and nothing else counts.
int CheckPinned(X509_STORE_CTX* store, void* arg) {
  const auto* pinned = static_cast<const std::string*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (cert != nullptr && X509_digest(cert, EVP_sha256(), digest, &size) == 1 &&
      size == pinned->size() && CRYPTO_memcmp(digest, pinned->data(), size) == 0) {
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

bool IsAddressLiteral(const std::string& host) {
  return OctetsPtr(a2i_IPADDRESS(host.c_str())) != nullptr;
}

class OpenSslStream : public TlsStream {
 public:
  explicit OpenSslStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {
    channel_.inner = inner_.get();
  }

  ~OpenSslStream() override {
    if (!established_ || !sound_ || channel_.closed) return;
    // The closing alert is a courtesy: a peer that has stopped reading must not hold up the
    // end, so it gets the shortest bound (within any deadline already set).
    inner_->SetTimeout(1);
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

  OpenSslStream(const OpenSslStream&) = delete;
  OpenSslStream& operator=(const OpenSslStream&) = delete;

  bool Handshake(const TlsOptions& options, std::string& error);

  long Receive(char* buffer, size_t size) override {
    if (size == 0) return 0;
    for (;;) {
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_read_ex(ssl_.get(), buffer, size, &n);
      if (r == 1) return static_cast<long>(n);
      int kind = SSL_get_error(ssl_.get(), r);
      if (Retry(kind)) continue;
      if (kind == SSL_ERROR_ZERO_RETURN) return 0;
      sound_ = false;
      // A peer that closes without the closing alert is taken as having closed: the dialogue
      // above notices a cut-off reply by itself.
      if (channel_.closed && channel_.failure == nullptr) return 0;
      NoteFailure();
      return -1;
    }
  }

  bool Send(const char* data, size_t size) override {
    while (size > 0) {
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_write_ex(ssl_.get(), data, size, &n);
      if (r == 1) {
        data += n;
        size -= n;
        continue;
      }
      if (Retry(SSL_get_error(ssl_.get(), r))) continue;
      sound_ = false;
      NoteFailure();
      return false;
    }
    return true;
  }

  void SetTimeout(int seconds) override { inner_->SetTimeout(seconds); }
  void SetDeadline(int seconds) override { inner_->SetDeadline(seconds); }
  // A failure of the channel underneath is that channel's; one of TLS itself is told as such.
  int LastError() const override { return tls_failure_.empty() ? inner_->LastError() : EPROTO; }
  // Only what is decrypted counts: a record the server sends for TLS itself (a session
  // ticket) is no reply.
  bool Ready() const override { return SSL_pending(ssl_.get()) > 0; }
  std::string LastErrorText() const override {
    return tls_failure_.empty() ? inner_->LastErrorText() : "TLS: " + tls_failure_;
  }

  std::string Description() const override {
    const char* cipher = SSL_get_cipher_name(ssl_.get());
    return std::string(SSL_get_version(ssl_.get())) + ", " + (cipher ? cipher : "none");
  }

  std::string ChannelBinding() const override {
    // Before TLS 1.3 the exported keys are unique to the connection only with the extended
    // master secret.
    if (SSL_version(ssl_.get()) < TLS1_3_VERSION && SSL_get_extms_support(ssl_.get()) != 1) {
      return "";
    }
    std::string data(kSha256Size, '\0');
    if (SSL_export_keying_material(ssl_.get(), reinterpret_cast<unsigned char*>(data.data()),
                                   data.size(), kExporterLabel, sizeof kExporterLabel - 1, nullptr,
                                   0, 0) != 1) {
      return "";
    }
    return data;
  }

 private:
  void NoteFailure() { tls_failure_ = channel_.failure == nullptr ? Reason() : ""; }

  // OpenSSL may ask again for a read or a write it could not finish (a record handled inside,
  // such as a session ticket); with a blocking channel that is worth doing unless the channel
  // itself has ended.
  bool Retry(int kind) const {
    return (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) && !channel_.closed &&
           channel_.failure == nullptr;
  }

  std::string Reason() const {
    std::string reason = LastReason();
    return reason.empty() ? "connection failed" : reason;
  }

  std::string HandshakeError() const {
    long verdict = SSL_get_verify_result(ssl_.get());
    if (verdict != X509_V_OK) {
      if (!pinned_.empty() && verdict == X509_V_ERR_APPLICATION_VERIFICATION) {
        return "certificate fingerprint mismatch";
      }
      return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
    }
    if (channel_.failure != nullptr) return std::string("handshake failed: ") + channel_.failure;
    if (channel_.closed) return "handshake failed: connection closed";
    std::string reason = LastReason();
    return reason.empty() ? "handshake failed" : "handshake failed: " + reason;
  }

  std::unique_ptr<ByteStream> inner_;
  Channel channel_;
  std::string pinned_;  // the pinned certificate's SHA-256, or empty
  SslContextPtr context_;
  SslPtr ssl_;
  bool established_ = false;
  bool sound_ = true;        // no fatal error yet, so a closing alert may be sent
  std::string tls_failure_;  // why TLS itself failed last; empty when the channel failed
};

bool OpenSslStream::Handshake(const TlsOptions& options, std::string& error) {
  ERR_clear_error();
  if (!options.fingerprint.empty()) {
    pinned_ = FingerprintBytes(options.fingerprint);
    if (pinned_.empty()) {
      error = "invalid certificate fingerprint: " + options.fingerprint;
      return false;
    }
  } else if (options.host.empty()) {
    error = "no server name to check the certificate against";
    return false;
  }
  context_.reset(SSL_CTX_new(TLS_client_method()));
  const BIO_METHOD* method = ChannelMethod();
  if (context_ == nullptr || method == nullptr) {
    error = "cannot set up TLS: " + LastReason();
    return false;
  }
  SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
  // Lets OpenSSL ask the channel for whole buffers instead of record header and body apart.
  SSL_CTX_set_read_ahead(context_.get(), 1);
  if (!pinned_.empty()) {
    SSL_CTX_set_cert_verify_callback(context_.get(), CheckPinned, &pinned_);
  } else if (!options.trust_file.empty()) {
    if (SSL_CTX_load_verify_locations(context_.get(), options.trust_file.c_str(), nullptr) != 1) {
      error = "cannot load trusted certificates from " + options.trust_file + ": " + LastReason();
      return false;
    }
  } else if (SSL_CTX_set_default_verify_paths(context_.get()) != 1) {
    error = "cannot load the system's trusted certificates: " + LastReason();
    return false;
  }

  ssl_.reset(SSL_new(context_.get()));
  BIO* bio = ssl_ ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    error = "cannot set up TLS: " + LastReason();
    return false;
  }
  BIO_set_data(bio, &channel_);
  SSL_set_bio(ssl_.get(), bio, bio);

  const bool address = IsAddressLiteral(options.host);
  // Server name indication is for names only; a server picks its certificate by it even when
  // the certificate is pinned.
  if (!address && !options.host.empty() &&
      SSL_set_tlsext_host_name(ssl_.get(), options.host.c_str()) != 1) {
    error = "invalid server name: " + options.host;
    return false;
  }
  if (pinned_.empty()) {
    bool ok = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()),
                                                      options.host.c_str()) == 1
                      : SSL_set1_host(ssl_.get(), options.host.c_str()) == 1;
    if (!ok) {
      error = "invalid server name: " + options.host;
      return false;
    }
    SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }

  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl_.get());
    if (r == 1) break;
    int kind = SSL_get_error(ssl_.get(), r);
    if (Retry(kind)) continue;
    error = HandshakeError();
    return false;
  }
  established_ = true;
  return true;
}

}  // namespace

bool ValidFingerprint(const std::string& text) { return !FingerprintBytes(text).empty(); }

std::unique_ptr<TlsStream> StartTls(std::unique_ptr<ByteStream> inner, const TlsOptions& options,
                                    std::string& error) {
  error.clear();
  auto stream = std::make_unique<OpenSslStream>(std::move(inner));
  if (!stream->Handshake(options, error)) return nullptr;
  return stream;
}

}  // namespace quillpost
