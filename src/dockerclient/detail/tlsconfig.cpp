#include "dockerclient/detail/tlsconfig.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "msgformat/msgformat.hpp"

namespace dockerclient::detail {
namespace {

// TLS 1.2 only with forward secrecy and AEAD; TLS 1.3 suites are all of that kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

// These deleters tie OpenSSL objects to unique_ptr, so the many early returns below release what
// they hold.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A whole file; the failure says which step failed and why.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Failure{msgformat::Format("open %s: %s", path, std::generic_category().message(errno))};
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is made before the file is closed, since close may change errno.
      Failure failure{
          msgformat::Format("read %s: %s", path, std::generic_category().message(errno))};
      ::close(fd);
      return failure;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The BIO reads the string in place without copying it, so the string must outlive the BIO and
// stay unchanged. The result is null when OpenSSL cannot allocate it, which callers check.
BioPtr memBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// One PEM block of `bio`: false when there is none left (or it is unreadable).
struct PemBlock {
  // The header holds the "Key: value" lines that may precede the base64 text, and data the decoded
  // bytes.
  std::string name, header, data;
};
bool nextPemBlock(BIO* bio, PemBlock& block) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    // Reaching the end of the input also queues an error in OpenSSL; left there, it could be
    // reported as the cause of a later failure.
    ERR_clear_error();
    return false;
  }
  block.name = name;
  block.header = header;
  block.data.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return true;
}

X509Ptr certificateOf(const PemBlock& block) {
  // d2i_X509 moves the pointer it is given, so it gets a local one. The result is null when the
  // bytes are no certificate.
  const auto* p = reinterpret_cast<const unsigned char*>(block.data.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(block.data.size())));
}

bool hasHeader(const std::string& headers, std::string_view key) {
  std::string_view rest = headers;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto colon = line.find(':');
    // The key must match exactly, including case, up to the first colon of a line.
    if (colon != std::string_view::npos && line.substr(0, colon) == key) return true;
  }
  return false;
}

// Never prompts: a key that needs a pass phrase simply fails to load.
int noPassphrase(char*, int, int, void*) {
  return -1;
}

// `name` in the folder `dir`.
std::string fileIn(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // The root folder already ends in its slash: "/" gives "/ca.pem", and "/certs/" gives
  // "/certs/ca.pem".
  if (out != "/") out.push_back('/');
  out.append(name);
  return out;
}

Failure keyPairFailure(std::string_view why) {
  return Failure{msgformat::Format("could not load X509 key pair: %s", why)};
}

}  // namespace

std::string takeOpenSslError(std::string_view fallback) {
  unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e != 0) {
    // Some errors have no reason text, system errors among them; for those the general form with
    // the error's number is used.
    const char* reason = ERR_reason_error_string(e);
    if (reason) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

Result<TlsContext> loadTlsContext(std::string_view certPath) {
  ERR_clear_error();
  TlsContext ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) {
    return Failure{msgformat::Format("failed to create the TLS context: %s",
                                     takeOpenSslError("out of memory"))};
  }
  SSL_CTX* c = ctx.get();

  if (SSL_CTX_set_default_verify_paths(c) != 1) {
    return Failure{msgformat::Format("failed to read system certificates: %s",
                                     takeOpenSslError("unknown error"))};
  }

  const std::string caPath = fileIn(certPath, "ca.pem");
  const std::string certFile = fileIn(certPath, "cert.pem");
  const std::string keyFile = fileIn(certPath, "key.pem");

  Result<std::string> ca = readFile(caPath);
  if (!ca) {
    return Failure{msgformat::Format("could not read CA certificate %q: %v", caPath, ca.failure())};
  }
  {
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    BioPtr bio = memBio(*ca);
    int added = 0;
    PemBlock block;
    while (bio && nextPemBlock(bio.get(), block)) {
      if (block.name != "CERTIFICATE" || !block.header.empty()) continue;
      X509Ptr cert = certificateOf(block);
      if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
      ERR_clear_error();
    }
    if (added == 0) {
      return Failure{msgformat::Format("failed to append certificates from PEM file: %q", caPath)};
    }
  }

  Result<std::string> certRead = readFile(certFile);
  if (!certRead) return keyPairFailure(certRead.failure().text);
  Result<std::string> keyRead = readFile(keyFile);
  if (!keyRead) return keyPairFailure(keyRead.failure().text);
  const std::string& certPem = *certRead;
  const std::string& keyPem = *keyRead;
  {
    BioPtr bio = memBio(keyPem);
    PemBlock block;
    if (!bio || !nextPemBlock(bio.get(), block))
      return keyPairFailure("no valid private key found");
    if (hasHeader(block.header, "DEK-Info")) {
      return keyPairFailure(
          "private key is encrypted; encrypted private keys are obsolete, and not supported");
    }
  }

  X509Ptr leaf;
  {
    BioPtr bio = memBio(certPem);
    PemBlock block;
    while (bio && nextPemBlock(bio.get(), block)) {
      if (block.name != "CERTIFICATE") continue;
      X509Ptr cert = certificateOf(block);
      if (!cert) return keyPairFailure(takeOpenSslError("malformed certificate"));
      if (!leaf) {
        leaf = std::move(cert);
      } else if (SSL_CTX_add1_chain_cert(c, cert.get()) != 1) {
        return keyPairFailure(takeOpenSslError("could not use the certificate chain"));
      }
    }
    if (!leaf) {
      return keyPairFailure(msgformat::Format("no certificate found in %s", certFile));
    }
  }
  PkeyPtr key;
  {
    BioPtr bio = memBio(keyPem);
    key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    if (!key) return keyPairFailure(takeOpenSslError("no valid private key found"));
  }
  if (SSL_CTX_use_certificate(c, leaf.get()) != 1 || SSL_CTX_use_PrivateKey(c, key.get()) != 1 ||
      SSL_CTX_check_private_key(c) != 1) {
    return keyPairFailure(takeOpenSslError("the certificate does not match the private key"));
  }

  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1) {
    return Failure{msgformat::Format("failed to set the TLS 1.2 cipher suites: %s",
                                     takeOpenSslError("unknown error"))};
  }
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  ERR_clear_error();
  return ctx;
}

}  // namespace dockerclient::detail
