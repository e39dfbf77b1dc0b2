// The TLS settings of DOCKER_CERT_PATH: the system's roots plus "ca.pem", the
// client certificate "cert.pem" and its key "key.pem".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dockerclient/dockerclient.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace dockerclient::detail {

// TlsContext is the client's TLS settings, shared by its connections.
using TlsContext = std::shared_ptr<SSL_CTX>;

// loadTlsContext builds the client's TLS context from the three files under
// `certPath`.
Result<TlsContext> loadTlsContext(std::string_view certPath);

// takeOpenSslError gives the message of the newest OpenSSL error of this
// thread (or `fallback`), clearing the thread's error queue.
std::string takeOpenSslError(std::string_view fallback);

}  // namespace dockerclient::detail
