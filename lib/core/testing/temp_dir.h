// Test support: a fresh directory of its own under the system's temporary directory, removed
// with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace halvora::core::testing {

class TempDir {
 public:
  // "<tmp>/test-<label>-<uuid>", created empty; error() tells when that failed.
  explicit TempDir(std::string_view label = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::error_code& error() const { return error_; }

 private:
  std::filesystem::path path_;
  std::error_code error_;
};

}  // namespace halvora::core::testing
