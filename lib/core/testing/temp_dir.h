// Test support: a fresh directory of its own under the system's temporary directory, removed
// with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/core/random.h"

namespace halvora::core::testing {

class TempDir {
 public:
  // "<tmp>/test-<label>-<uuid>", created empty; error() tells when that failed.
  explicit TempDir(std::string_view label = "test") {
    auto base = std::filesystem::temp_directory_path(error_);
    if (error_) return;
    path_ = base / ("test-" + std::string(label) + "-" + uuid_v4());
    std::filesystem::create_directories(path_, error_);
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // A test may have taken its own write permission away to provoke a failure.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::error_code& error() const { return error_; }

 private:
  std::filesystem::path path_;
  std::error_code error_;
};

}  // namespace halvora::core::testing
