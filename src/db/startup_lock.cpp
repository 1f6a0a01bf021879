#include "src/db/startup_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace halvora::db {

namespace {

// Any fixed number, the same in every instance: the lock is per database.
constexpr std::string_view kAdvisoryLockSql = "SELECT pg_advisory_xact_lock(4829117305)::text";
constexpr auto kLongestWait = std::chrono::seconds(60);

core::Status with_file_lock(const std::string& path, const std::function<core::Status()>& fn) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail("start-up lock: " + path + ": " + std::strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  // Polled, so that the wait is bounded; the kernel drops the lock when its holder dies.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const std::string cause = std::strerror(errno);
      ::close(fd);
      return core::fail("start-up lock: " + path + ": " + cause);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return core::fail("start-up lock: " + path + ": held by another process for a minute");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  core::Status done = fn();
  ::close(fd);  // releases the lock
  return done;
}

}  // namespace

core::Status with_startup_lock(sql::Database& database, const config::Config& cfg,
                               const std::function<core::Status()>& fn) {
  if (database.dialect() == sql::Dialect::kPostgres) {
    bool locked = false;
    core::Status inner;
    auto held = database.transaction([&](sql::Session& s) -> core::Status {
      if (auto r = s.query(kAdvisoryLockSql); !r) return core::fail(r.error());
      locked = true;
      inner = fn();
      return {};  // the transaction holds the lock only; the work committed on its own
    });
    if (!locked) return core::fail_wrap("start-up lock", held.error());
    return inner;
  }
  const std::string& path = cfg.SQLitePath;
  if (path.starts_with("file:") || path == ":memory:" || path.empty()) return fn();
  return with_file_lock(path + ".startup-lock", fn);
}

}  // namespace halvora::db
