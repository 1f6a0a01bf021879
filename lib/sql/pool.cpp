#include "lib/sql/pool.h"

#include <fmt/format.h>

namespace halvora::sql {

Pool::Pool(Connector connect, int max_open, std::chrono::milliseconds max_wait)
    : connect_(std::move(connect)), max_open_(max_open < 1 ? 1 : max_open), max_wait_(max_wait) {}

core::Result<std::unique_ptr<Connection>> Pool::acquire() {
  {
    core::MutexLock lock(mu_);
    if (!cv_.wait_for(mu_, max_wait_, [&]() HALVORA_REQUIRES(mu_) {
          return !idle_.empty() || open_ < max_open_;
        })) {
      return core::fail(
          fmt::format("sql: no pooled connection free within {} ms", max_wait_.count()));
    }
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    ++open_;
  }
  // Connect outside the lock: a slow server must not hold up callers with idle connections.
  auto conn = connect_();
  if (!conn) {
    core::MutexLock lock(mu_);
    --open_;
    cv_.notify_one();
  }
  return conn;
}

void Pool::adopt(std::unique_ptr<Connection> conn) {
  {
    core::MutexLock lock(mu_);
    ++open_;
  }
  release(std::move(conn));
}

void Pool::release(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  if (conn->broken()) {
    conn.reset();
    core::MutexLock lock(mu_);
    --open_;
  } else {
    core::MutexLock lock(mu_);
    idle_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

}  // namespace halvora::sql
