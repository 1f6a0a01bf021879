/*
 * Creates a directory path level by level, outermost first, and stops at the first level that
 * fails.
 */
#include "lib/core/dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace halvora::core {

Status make_dirs(const std::string& dir) {
  if (dir.empty()) return fail(os_error("mkdir", dir, ENOENT));
  std::filesystem::path prefix;
  for (const auto& part : std::filesystem::path(dir)) {
    prefix /= part;
    const std::string p = prefix.string();
    if (p.empty() || part == "/") continue;
    if (::mkdir(p.c_str(), 0755) == 0) continue;
    // Saved at once, because the stat call below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // EEXIST also comes back for a plain file; stat follows links, so a link to a directory
    // passes.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(os_error("mkdir", p, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

}  // namespace halvora::core
