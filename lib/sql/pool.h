// Internal: a bounded pool of connections. Connections are opened on demand up to the
// limit, reused afterwards, and a broken one is closed on return so that the next caller
// gets a fresh connection. A caller waits a bounded time for a free connection: a stalled
// server holds the threads that use its connections, not every thread that asks for one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/mutex.h"
#include "lib/sql/connection.h"

namespace halvora::sql {

class Pool {
 public:
  using Connector = std::function<core::Result<std::unique_ptr<Connection>>()>;

  // How long `acquire` waits for a connection when all `max_open` are in use. A statement
  // holds one for micro- to milliseconds, so two seconds only pass when the server stalls.
  static constexpr std::chrono::milliseconds kDefaultMaxWait{2000};

  Pool(Connector connect, int max_open, std::chrono::milliseconds max_wait = kDefaultMaxWait);

  // A connection, or "sql: no pooled connection free within <n> ms" after the wait.

  core::Result<std::unique_ptr<Connection>> acquire() HALVORA_EXCLUDES(mu_);
  void release(std::unique_ptr<Connection> conn) HALVORA_EXCLUDES(mu_);
  // Takes in a connection opened outside `acquire` (the connectivity check of open).
  void adopt(std::unique_ptr<Connection> conn) HALVORA_EXCLUDES(mu_);

 private:
  Connector connect_;
  int max_open_;
  std::chrono::milliseconds max_wait_;
  core::Mutex mu_;
  core::CondVar cv_;
  int open_ HALVORA_GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<Connection>> idle_ HALVORA_GUARDED_BY(mu_);
};

// Returns the connection to its pool when it goes out of scope.
class Lease {
 public:
  Lease(Pool& pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Lease() { pool_.release(std::move(conn_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection& operator*() const { return *conn_; }

 private:
  Pool& pool_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace halvora::sql
