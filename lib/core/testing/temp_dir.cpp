#include "lib/core/testing/temp_dir.h"

#include "lib/core/random.h"

namespace halvora::core::testing {

TempDir::TempDir(std::string_view label) {
  auto base = std::filesystem::temp_directory_path(error_);
  if (error_) return;
  path_ = base / ("test-" + std::string(label) + "-" + uuid_v4());
  std::filesystem::create_directories(path_, error_);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // A test may have taken its own write permission away to provoke a failure.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace halvora::core::testing
