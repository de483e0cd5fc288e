/*
 * Checks a directory of TLS files before they are used, so that a bad file gives a precise message
 * up front rather than a handshake failure later. Each file is read whole and split into PEM
 * blocks; ca.pem needs one certificate that parses, and cert.pem and key.pem must belong together.
 * The first problem found ends the check. The parsed OpenSSL objects live only during the check,
 * and the caller gets back just the three paths.
 */
#include "docker/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "common/quote.h"
#include "common/read_file.h"
#include "docker/url.h"

namespace corvane::docker {
namespace {

// The file's content; failures read as Go's do ("open <path>: no such file or directory").
Result<std::string> readFile(const std::string& path) {
  std::string data;
  if (std::optional<ReadFailure> failed = ReadWholeFile(path, data)) {
    return Errorf("{} {}: {}", failed->step, path, failed->Reason(FirstLetter::kLower));
  }
  return data;
}

struct PemBlock {
  std::string type;    // "CERTIFICATE", "PRIVATE KEY", ...
  std::string header;  // "Proc-Type: ...\nDEK-Info: ..." or empty
  std::string der;
};

// Every PEM block of `data`, in order; text between blocks is skipped.
std::vector<PemBlock> pemBlocks(const std::string& data) {
  std::vector<PemBlock> out;
  // The BIO reads straight from `data` without copying it, so `data` must stay unchanged until the
  // loop ends.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    // Both the end of the input and a block that can't be decoded stop the loop, so blocks after a
    // damaged one are not returned.
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) break;
    out.push_back({name, header ? header : "",
                   std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len))});
    // PEM_read_bio allocates new buffers for each block, and the caller owns them; the block
    // pushed above holds copies.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  ERR_clear_error();  // the end of the input reads as an error
  return out;
}

bool hasHeader(const PemBlock& b, std::string_view name) {
  size_t pos = 0;
  while (pos < b.header.size()) {
    size_t end = b.header.find('\n', pos);
    if (end == std::string::npos) end = b.header.size();
    std::string_view line(b.header.data() + pos, end - pos);
    // The name must be followed directly by a colon: "DEK-Info" matches "DEK-Info:
    // AES-128-CBC,..." but not "DEK-Information: x". The second substr can't throw, because the
    // first comparison has shown that the line is at least as long as the name.
    if (line.substr(0, name.size()) == name && line.substr(name.size(), 1) == ":") return true;
    pos = end + 1;
  }
  return false;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Null when the bytes are not exactly one certificate. d2i_X509 moves `p` past what it parsed, so
// `p` short of the end means that something follows the certificate.
X509Ptr parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  // OpenSSL's error queue belongs to the thread; an entry left here could be taken for the failure
  // of a later, unrelated call.
  ERR_clear_error();
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    cert.reset();  // trailing bytes
  }
  return cert;
}

// Separated by spaces within brackets: "EC PARAMETERS" and "CERTIFICATE" give "[EC PARAMETERS
// CERTIFICATE]", and an empty list gives "[]".
std::string joinTypes(const std::vector<std::string>& types) {
  std::string s = "[";
  for (size_t i = 0; i < types.size(); ++i) s += (i ? " " : "") + types[i];
  return s + "]";
}

// cert.pem and key.pem form a pair; the error says why not.
Status checkKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = readFile(certFile);
  if (!certPEM.ok()) return certPEM.error();
  auto keyPEM = readFile(keyFile);
  if (!keyPEM.ok()) return keyPEM.error();

  // The key is looked at before the certificate, so an encrypted key is reported even when
  // cert.pem holds no certificate.
  const std::vector<PemBlock> keyBlocks = pemBlocks(keyPEM.value());
  if (keyBlocks.empty()) return Error("no valid private key found");
  if (hasHeader(keyBlocks.front(), "DEK-Info")) {
    return Error(
        "private key is encrypted; encrypted private keys are obsolete, and not supported");
  }

  const std::vector<PemBlock> certBlocks = pemBlocks(certPEM.value());
  std::vector<std::string> skipped;
  // Points into certBlocks, which must not change while this is used. The first certificate is the
  // one compared with the key; later ones, such as a chain, are not looked at.
  const PemBlock* certBlock = nullptr;
  for (const PemBlock& b : certBlocks) {
    if (b.type == "CERTIFICATE") {
      if (!certBlock) certBlock = &b;
    } else {
      skipped.push_back(b.type);
    }
  }
  if (!certBlock) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && endsWith(skipped[0], "PRIVATE KEY")) {
      return Error(
          "tls: failed to find certificate PEM data in certificate input, but did find a "
          "private key; PEM inputs may have been switched");
    }
    return Errorf(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: {}",
        joinTypes(skipped));
  }

  // From here on the list holds the block types passed over in key.pem, no longer those of
  // cert.pem.
  skipped.clear();
  const PemBlock* keyBlock = nullptr;
  for (const PemBlock& b : keyBlocks) {
    // The leading space accepts "RSA PRIVATE KEY" and "EC PRIVATE KEY" but no type that merely
    // ends in those letters. Blocks before the key, such as "EC PARAMETERS", are passed over.
    if (b.type == "PRIVATE KEY" || endsWith(b.type, " PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
    skipped.push_back(b.type);
  }
  if (!keyBlock) {
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Error("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Errorf(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: {}",
        joinTypes(skipped));
  }

  X509Ptr cert = parseCertificate(certBlock->der);
  if (!cert) return Error("x509: malformed certificate");
  const auto* p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  // Works out the key's type from the DER itself, so the PEM type needn't be passed on.
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size())),
             EVP_PKEY_free);
  ERR_clear_error();
  if (!key) return Error("tls: failed to parse private key");
  // Compares the certificate's public key with that of the private key; 1 means that they match.
  const int match = X509_check_private_key(cert.get(), key.get());
  ERR_clear_error();
  if (match != 1) return Error("tls: private key does not match public key");
  return Status();
}

}  // namespace

Result<TLSFiles> LoadTLSFiles(const std::string& certPath) {
  TLSFiles files{JoinPath({certPath, "ca.pem"}), JoinPath({certPath, "cert.pem"}),
                 JoinPath({certPath, "key.pem"})};

  auto ca = readFile(files.caFile);
  if (!ca.ok()) {
    return Errorf("could not read CA certificate {}: {}", Quote(files.caFile), ca.error());
  }
  bool anyCert = false;
  for (const PemBlock& b : pemBlocks(ca.value())) {
    // One usable certificate is enough: blocks of other types, with PEM headers or with content
    // that doesn't parse are ignored.
    if (b.type == "CERTIFICATE" && b.header.empty() && parseCertificate(b.der)) anyCert = true;
  }
  if (!anyCert) {
    return Errorf("failed to append certificates from PEM file: {}", Quote(files.caFile));
  }

  if (Status st = checkKeyPair(files.certFile, files.keyFile); !st.ok()) {
    return Wrapf(st.error(), "could not load X509 key pair: {}", st.error());
  }
  return files;
}

}  // namespace corvane::docker
