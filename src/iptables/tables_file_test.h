#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace corvane::iptables::testing {

// A file naming the kernel's legacy tables, as /proc/net/ip_tables_names does; removed at the
// end.
class TablesFile {
 public:
  explicit TablesFile(const std::string& content) {
    char path[] = "/tmp/ip_tables_names.XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return;
    path_ = path;
    ok_ = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
  }
  ~TablesFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TablesFile(const TablesFile&) = delete;
  TablesFile& operator=(const TablesFile&) = delete;
  const std::string& path() const { return path_; }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

}  // namespace corvane::iptables::testing
