/*
 * Builds throw-away TLS certificates and runs a one-connection TLS server in its own thread, for
 * client tests that need a real handshake. MakeAll makes a CA, a server certificate signed by that
 * CA, and a self-signed certificate. Certificates() builds them on first call and keeps them for
 * the process. TlsTestPeer hands the server end of a Unix socket pair to a handler thread and
 * gives the client end out as a ByteStream. TlsServer makes a handler that loads a
 * TestCertificate, accepts one handshake, fills a ServerView and then runs a session callback, in
 * which ReadExactly and WriteAll loop over partial SSL reads and writes.
 */
#include "tests/support/tls_test_peer.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>

#include "tcp/socket_binding.h"

namespace quillpost::testing {

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so every handle below is released on
// each return path, including the early return taken after a failed gtest assertion.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using ContextPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;

// Long enough for any healthy test, short enough that a broken one ends.
constexpr int kServerPatienceSeconds = 20;

// Builds one X.509v3 extension from OpenSSL's configuration-string form and appends it. The
// context names `issuer` so that a value such as "hash" for the subject key identifier is computed
// against the right certificate. A failed ASSERT returns only from this function, so the
// certificate is then signed without the extension and the test is marked failed.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  ASSERT_NE(nullptr, ext) << "extension " << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Writes `object` through `write` into a memory BIO, then copies the BIO's buffer into the string.
// The buffer belongs to the BIO, so the copy must happen before `bio` is freed on return.
std::string Pem(int (*write)(BIO*, const void*), const void* object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  write(bio.get(), object);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// Gives the certificate writer the one untyped signature that Pem takes, casting the pointer back
// to an X509.
int WriteCert(BIO* bio, const void* cert) {
  return PEM_write_bio_X509(bio, static_cast<X509*>(const_cast<void*>(cert)));
}

// Writes the key with no cipher and no password, so LoadCertificate can read it back without a
// callback.
int WriteKey(BIO* bio, const void* key) {
  return PEM_write_bio_PrivateKey(bio, static_cast<const EVP_PKEY*>(key), nullptr, nullptr, 0,
                                  nullptr, nullptr);
}

// Gives two lower-case digits per byte, high nibble first; for example, byte 0xA7 gives 'a' from
// 0xA7 >> 4 = 10 and '7' from 0xA7 & 15.
std::string Hex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 15];
  }
  return hex;
}

// Keeps the key and certificate as live OpenSSL objects, so a later certificate can be signed with
// them, next to their PEM texts.
struct Made {
  KeyPtr key;
  CertPtr cert;
  TestCertificate pem;
};

// A certificate for `common_name`; issued by `issuer` or, without one, by itself.
Made MakeCertificate(const char* common_name, long serial, bool is_ca, const char* alt_names,
                     const Made* issuer) {
  Made made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.cert.reset(X509_new());
  X509* cert = made.cert.get();
  // Version value 2 encodes X.509 v3, which the extensions added below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity starts one hour back, so a certificate checked right after it is made is already
  // valid. It ends 7 * 24 * 3600 = 604800 seconds (one week) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, made.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer, the certificate names itself as issuer and is signed with its own key
  // below, which makes it self-signed.
  X509* issuer_cert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  // A CA gets critical basic constraints and a certificate-signing key usage. A leaf gets
  // serverAuth and the alternative names, which the CA call leaves as nullptr because it never
  // reads them.
  if (is_ca) {
    AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert, issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, issuer_cert, NID_subject_alt_name, alt_names);
  }
  X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
  made.pem.cert_pem = Pem(WriteCert, cert);
  made.pem.key_pem = Pem(WriteKey, made.key.get());
  // The fingerprint is SHA-256 over the DER encoding, so `size` comes back as 32 and Hex gives 64
  // characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(cert, EVP_sha256(), digest, &size);
  made.pem.fingerprint = Hex(digest, size);
  return made;
}

TestCertificates MakeAll() {
  // Serials 1, 2 and 3 keep the three certificates distinct. Only the server certificate also
  // covers the IPv6 loopback. Only the PEM texts leave this function; the OpenSSL objects are
  // freed on return.
  Made ca = MakeCertificate("Quillpost Test CA", 1, true, nullptr, nullptr);
  Made server = MakeCertificate("localhost", 2, false, "DNS:localhost,IP:127.0.0.1,IP:::1", &ca);
  Made self = MakeCertificate("localhost", 3, false, "DNS:localhost,IP:127.0.0.1", nullptr);
  return {ca.pem, server.pem, self.pem};
}

// Sets receive and send timeouts on the server socket, so a blocking SSL read or write fails after
// kServerPatienceSeconds instead of waiting forever on a silent client.
void SetPatience(int fd) {
  struct timeval limit {
    kServerPatienceSeconds, 0
  };
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Parses both PEM texts back into objects. It gives false when either fails to parse or the
// context refuses either object.
bool LoadCertificate(SSL_CTX* context, const TestCertificate& certificate) {
  BioPtr cert_bio(
      BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size())));
  BioPtr key_bio(
      BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size())));
  CertPtr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  return cert && key && SSL_CTX_use_certificate(context, cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(context, key.get()) == 1;
}

}  // namespace

// A function-local static is built once, with thread-safe initialisation, on first call. Key
// generation is paid once, and every test shares the same certificates.
const TestCertificates& Certificates() {
  static const TestCertificates certificates = MakeAll();
  return certificates;
}

// Puts a colon before each even index except 0 and upper-cases each digit, so "a7f0" gives
// "A7:F0".
std::string WithColons(const std::string& hex) {
  std::string text;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (i > 0 && i % 2 == 0) text += ':';
    text += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
  }
  return text;
}

// If socketpair fails, no thread starts and client_fd_ stays -1. The server end belongs to the
// thread, which closes it after the handler returns; the client sees that close as end of stream.
TlsTestPeer::TlsTestPeer(std::function<void(int fd)> handler) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair failed";
    return;
  }
  client_fd_ = fds[0];
  int server_fd = fds[1];
  SetPatience(server_fd);
  thread_ = std::thread([server_fd, handler = std::move(handler)] {
    // OpenSSL writes to the socket with write(): a client that has gone must not end the whole
    // test program. The signal is aimed at this thread, stays pending and dies with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    handler(server_fd);
    ::close(server_fd);
  });
}

// Joins first, so the handler is finished before anything closes. The client fd is closed here
// only if ClientStream never took it.
TlsTestPeer::~TlsTestPeer() {
  Join();
  if (client_fd_ >= 0) ::close(client_fd_);
}

// Passes ownership of the fd to the stream and clears client_fd_, so the destructor does not close
// it a second time. A second call passes -1.
std::unique_ptr<ByteStream> TlsTestPeer::ClientStream() {
  int fd = client_fd_;
  client_fd_ = -1;
  return socket_binding::MakeSocketStream(fd);
}

// Does nothing when there is no thread or it was already joined, so both a test and the destructor
// may call it.
void TlsTestPeer::Join() {
  if (thread_.joinable()) thread_.join();
}

// `certificate` is captured by reference and must outlive the handler; Certificates() returns a
// static object, which does. `view` is written from the server thread, so the test should read it
// after Join.
std::function<void(int fd)> TlsServer(const TestCertificate& certificate, int max_version,
                                      ServerView* view, std::function<void(SSL*)> session) {
  return [&certificate, max_version, view, session = std::move(session)](int fd) {
    ContextPtr context(SSL_CTX_new(TLS_server_method()));
    // A non-zero limit also allows every lower version the library has (minimum 0). It lowers the
    // security level, because old protocols and ciphers are refused at the default level.
    if (max_version != 0) {
      // Old protocol versions are off at the default security level.
      SSL_CTX_set_security_level(context.get(), 0);
      SSL_CTX_set_cipher_list(context.get(), "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(context.get(), 0);
      SSL_CTX_set_max_proto_version(context.get(), max_version);
    }
    if (!LoadCertificate(context.get(), certificate)) {
      ADD_FAILURE() << "the server cannot load its certificate";
      return;
    }
    SslPtr ssl(SSL_new(context.get()));
    SSL_set_fd(ssl.get(), fd);
    // A failed handshake returns quietly with handshake_done still false, after clearing this
    // thread's error queue. Judging the failure is left to the client's test.
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
    view->handshake_done = true;
    const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    view->server_name = name ? name : "";
    // Exports 32 bytes under the label, with no context value. `sizeof kLabel - 1` leaves out the
    // terminating NUL. If the export fails, channel_binding stays empty.
    unsigned char binding[32];
    static const char kLabel[] = "EXPORTER-Channel-Binding";
    if (SSL_export_keying_material(ssl.get(), binding, sizeof binding, kLabel, sizeof kLabel - 1,
                                   nullptr, 0, 0) == 1) {
      view->channel_binding.assign(reinterpret_cast<char*>(binding), sizeof binding);
    }
    if (session) session(ssl.get());
    ERR_clear_error();
  };
}

// SSL_read_ex can return fewer bytes than asked for, so the loop keeps reading. It stops at the
// first failure (close, or the patience timeout) and shrinks the result to what arrived: asked for
// 10, with 4 arriving before a close, it gives 4 bytes.
std::string ReadExactly(SSL* ssl, size_t size) {
  std::string data(size, '\0');
  size_t done = 0;
  while (done < size) {
    size_t n = 0;
    if (SSL_read_ex(ssl, data.data() + done, size - done, &n) != 1) break;
    done += n;
  }
  data.resize(done);
  return data;
}

// Loops over partial writes and gives false at the first failed write. Bytes written before that
// failure may already have gone out.
bool WriteAll(SSL* ssl, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    size_t n = 0;
    if (SSL_write_ex(ssl, data.data() + done, data.size() - done, &n) != 1) return false;
    done += n;
  }
  return true;
}

}  // namespace quillpost::testing
