#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::watcher {

// A temporary directory for one test, made in SetUp and removed in TearDown.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "watcher_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string pathOf(const std::string& name) const { return (dir_ / name).string(); }

  // Writes `content` to a new file beside `path` and renames it over `path`, so a reader sees
  // either the old bytes or the new ones, never a half-written file.
  void writeFile(const std::string& path, const std::string& content) {
    std::string tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << content;
      ASSERT_TRUE(out.good()) << tmp;
    }
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0) << path;
  }

  std::filesystem::path dir_;
};

}  // namespace corvane::watcher
