// Small helpers shared by the update module's tests: a temporary folder that
// cleans itself up, whole-file reading and writing, running a command.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "update/macos.h"

namespace update::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pellix-update-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // Folders a test made read-only must become writable again to be removed.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::string text = read_text(path);
  return {text.begin(), text.end()};
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  write_text(path, std::string(bytes.begin(), bytes.end()));
}

// Single-quotes a path for /bin/sh.
using update::macos::shell_quote;

// Runs a shell command; fails the test when it does not exit with status 0.
inline void run(const std::string& command) {
  int status = std::system(command.c_str());
  ASSERT_EQ(status, 0) << command;
}

}  // namespace update::testing

namespace update::testing {

// Writes a gzip-compressed tar archive from a JSON list of entries (see
// make_tar.py) and returns its bytes.
// `damage` names a way for the package not to decode exactly (see make_tar.py).
inline std::vector<uint8_t> make_tar(const TempDir& dir, const std::string& entries_json,
                                     const std::string& damage = "") {
  const fs::path spec = dir / "spec.json";
  const fs::path out = dir / "package.tar.gz";
  write_text(spec, entries_json);
  run("/usr/bin/python3 " + shell_quote(PELLIX_SOURCE_DIR "/tests/update/make_tar.py") + " " +
      shell_quote(out.string()) + " " + damage + " < " + shell_quote(spec.string()));
  return read_bytes(out);
}

// Every path under `root`, relative, sorted, folders with a trailing "/".
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().lexically_relative(root).string();
    if (it->is_directory(ec) && !it->is_symlink(ec)) name += "/";
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace update::testing
