/*
 * Makes short-lived P-256 certificates with OpenSSL and writes them as PEM files for tests that
 * need TLS. MakeCA and MakeLeaf both go through make(), which signs with the issuer's key, or with
 * the new key itself when there is no issuer. A CA must therefore exist before its leaves, and
 * WriteTo keeps to that order. Failures caught by check() surface as exceptions.
 */
#include "docker/test_certs_test.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace corvane::docker::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

// The shared_ptr frees the key with EVP_PKEY_free, so copies of a KeyPair can share it.
std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "EVP_EC_gen");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code both certificates: "hash" is computed from the subject's
  // key and "keyid" is taken from the issuer. For a self-signed certificate both are the same
  // object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the original is still freed here; -1 appends it at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A random positive 63-bit serial, as CAs give: no counter shared between certificates.
void setRandomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  check(bn && BN_rand(bn.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
  // BN_RAND_TOP_ANY allows leading zero bits, so zero is a possible result, and one takes its
  // place to keep the serial positive.
  if (BN_is_zero(bn.get())) BN_one(bn.get());
  check(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr, "serial");
}

// A null issuer makes the certificate self-signed. `server` and `sans` have an effect only when
// `ca` is false.
KeyPair make(const std::string& cn, const KeyPair* issuer, bool ca, bool server,
             const std::string& sans) {
  KeyPair kp;
  kp.key = newKey();
  X509* cert = X509_new();
  // Ownership is taken at once, so an exception from a later check still frees the certificate.
  kp.cert = std::shared_ptr<X509>(cert, X509_free);
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  setRandomSerial(cert);
  // Valid from an hour ago, so a slightly slow clock does not reject it, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, kp.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate is its own. Its subject must already be set at this point,
  // since the next line copies it as the issuer name.
  X509* issuerCert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  if (ca) {
    addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
    // A leaf is good for one side only: a client certificate does not pass as a server's, nor the
    // reverse.
    addExt(cert, issuerCert, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
    if (!sans.empty()) addExt(cert, issuerCert, NID_subject_alt_name, sans);
  }
  // The hash needs the public key set above. Every certificate gets this identifier, so an issuer
  // made here has the one that "keyid:always" demands.
  addExt(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) addExt(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers all the fields before it. X509_sign returns
  // the signature's length, hence the test for more than zero.
  check(X509_sign(cert, issuer ? issuer->key.get() : kp.key.get(), EVP_sha256()) > 0, "sign");
  return kp;
}

// Replaces an existing file but does not create directories; the caller closes the result.
FILE* openOut(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open output");
  return f;
}

}  // namespace

KeyPair MakeCA(const std::string& commonName) { return make(commonName, nullptr, true, false, ""); }

KeyPair MakeLeaf(const std::string& commonName, const KeyPair& issuer, bool server,
                 const std::string& sans) {
  return make(commonName, &issuer, false, server, sans);
}

void WriteCert(const KeyPair& kp, const std::string& path) {
  FILE* f = openOut(path);
  check(PEM_write_X509(f, kp.cert.get()) == 1, "write cert");
  std::fclose(f);
}

void WriteKey(const KeyPair& kp, const std::string& path) {
  FILE* f = openOut(path);
  // The null cipher leaves the key unencrypted, so it can be loaded without a passphrase.
  check(PEM_write_PrivateKey(f, kp.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  std::fclose(f);
}

void WriteEncryptedKey(const KeyPair& kp, const std::string& path) {
  BIO* out = BIO_new_file(path.c_str(), "w");
  check(out != nullptr, "open output");
  static unsigned char pass[] = "secret";
  // The traditional PEM form keeps the encryption details in header lines instead of PKCS#8. The 6
  // is the length of the passphrase without its terminating zero.
  const int ok = PEM_write_bio_PrivateKey_traditional(out, kp.key.get(), EVP_aes_128_cbc(), pass, 6,
                                                      nullptr, nullptr);
  // Freed before the check, so the file is closed even when the check throws.
  BIO_free(out);
  check(ok == 1, "write encrypted key");
}

TLSMaterial TLSMaterial::WriteTo(const std::string& dir) {
  TLSMaterial m;
  m.ca = MakeCA("test CA");
  m.client = MakeLeaf("client", m.ca, false, "");
  // Clients match the host against these alternative names, so the server can be reached both as
  // localhost and as 127.0.0.1.
  m.server = MakeLeaf("localhost", m.ca, true, "DNS:localhost,IP:127.0.0.1");
  // ca.pem, cert.pem and key.pem are the names that Docker clients look for in a certificate
  // directory. The CA's key is not written and stays in the returned value, where further leaves
  // can be signed with it.
  WriteCert(m.ca, dir + "/ca.pem");
  WriteCert(m.client, dir + "/cert.pem");
  WriteKey(m.client, dir + "/key.pem");
  WriteCert(m.server, dir + "/server-cert.pem");
  WriteKey(m.server, dir + "/server-key.pem");
  return m;
}

}  // namespace corvane::docker::testing
