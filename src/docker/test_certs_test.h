#pragma once

// Certificates made at test time with OpenSSL: EC P-256 keys, SHA-256 signatures.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::docker::testing {

struct KeyPair {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

// A self-signed CA.
KeyPair MakeCA(const std::string& commonName);
// A certificate signed by `issuer`; `sans` like "DNS:localhost,IP:127.0.0.1" (server) or "".
KeyPair MakeLeaf(const std::string& commonName, const KeyPair& issuer, bool server,
                 const std::string& sans);

void WriteCert(const KeyPair& kp, const std::string& path);
void WriteKey(const KeyPair& kp, const std::string& path);
// The key in the traditional PEM form encrypted with AES-128-CBC (a "DEK-Info" header).
void WriteEncryptedKey(const KeyPair& kp, const std::string& path);

// A directory's worth of material: the CA's ca.pem, a client cert.pem/key.pem that it signed,
// a server certificate for localhost and 127.0.0.1 that it signed.
struct TLSMaterial {
  KeyPair ca, client, server;
  // Written into `dir` as ca.pem, cert.pem, key.pem, server-cert.pem, server-key.pem.
  static TLSMaterial WriteTo(const std::string& dir);
};

}  // namespace corvane::docker::testing
