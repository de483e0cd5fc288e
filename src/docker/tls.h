#pragma once

#include <string>

#include "common/error.h"

namespace corvane::docker {

// The TLS material of a DOCKER_CERT_PATH directory, checked to be usable.
struct TLSFiles {
  std::string caFile;    // added to the system's trusted roots
  std::string certFile;  // presented to the daemon
  std::string keyFile;   // cert's private key
};

// The files ca.pem, cert.pem and key.pem of `certPath`. Fails, in this order, when ca.pem can't be
// read or holds no certificate, or when cert.pem and key.pem can't be read or don't form a key
// pair (no PEM block in key.pem, an encrypted key, no certificate, a key that doesn't parse or
// doesn't match the certificate).
Result<TLSFiles> LoadTLSFiles(const std::string& certPath);

// OpenSSL names of the only suites offered under TLS 1.2 (TLS 1.3 keeps its own).
inline constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace corvane::docker
