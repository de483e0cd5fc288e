#include "watcher/file_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <mutex>

#include "common/read_file.h"

namespace corvane::watcher {
namespace {

// OpenSSL frees its tables in an exit handler of its own (OPENSSL_cleanup), which would pull
// them from under a worker that is hashing while the process exits. So every OpenSSL call is
// made under this lock, and an exit handler registered after OpenSSL's, which therefore runs
// before it, takes the lock for good: a call in progress ends first, and the worker then waits
// at the lock until the process is gone. The lock is never destroyed.
std::mutex& openSslLock() {
  static std::mutex* mu = [] {
    // Any real option makes OpenSSL register its exit handler now, if nothing has yet; with
    // none it returns at once and would register it later, after ours.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    auto* m = new std::mutex();
    std::atexit([] { openSslLock().lock(); });
    return m;
  }();
  return *mu;
}

// An MD5 computation whose OpenSSL calls each hold openSslLock().
class Md5 {
 public:
  Md5() {
    std::lock_guard<std::mutex> lock(openSslLock());
    ctx_ = EVP_MD_CTX_new();
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1;
  }
  ~Md5() {
    std::lock_guard<std::mutex> lock(openSslLock());
    EVP_MD_CTX_free(ctx_);
  }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  bool ok() const { return ok_; }

  void Update(const unsigned char* data, size_t n) {
    std::lock_guard<std::mutex> lock(openSslLock());
    ok_ = ok_ && EVP_DigestUpdate(ctx_, data, n) == 1;
  }

  // The digest as lower-case hex, two digits a byte; empty when a step failed.
  std::string HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    {
      std::lock_guard<std::mutex> lock(openSslLock());
      ok_ = ok_ && EVP_DigestFinal_ex(ctx_, digest, &len) == 1;
    }
    if (!ok_) return "";
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(kDigits[digest[i] >> 4]);
      out.push_back(kDigits[digest[i] & 0xf]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  bool ok_ = false;
};

}  // namespace

Result<std::string> hashFile(const std::string& path) {
  Md5 md5;
  // The load's owner and mode checks, so that the digest of content the load would refuse for
  // them is never the last one seen: when the file or a folder is mended, that content then
  // counts as a change and is loaded.
  std::optional<ReadFailure> failed = ReadFileChunks(
      path,
      [&md5](std::string_view chunk) {
        md5.Update(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
      },
      ReadLimits{.strictOwnership = true});
  if (failed) {
    Error reason(failed->Reason());
    return Wrapf(reason, "failed to read file {}: {}", path, reason);
  }
  std::string digest = md5.HexDigest();
  if (digest.empty()) return Errorf("failed to compute the MD5 digest of {}", path);
  return digest;
}

}  // namespace corvane::watcher
