// Internal: what a repository's statements go to. Normally the shared handle; a repository
// bound to a running transaction with `in` sends them to that transaction's connection, which
// lives only as long as the transaction does.
#pragma once

#include <utility>

#include "lib/sql/database.h"
#include "src/db/db.h"

namespace halvora::repo {

class Target {
 public:
  explicit Target(db::Handle db) : db_(std::move(db)), exec_(db_.get()) {}

  // The same repository's statements, inside `tx`.
  Target in(sql::Session& tx) const {
    Target t = *this;
    t.exec_ = &tx;
    return t;
  }

  sql::Executor& operator*() const { return *exec_; }
  sql::Executor* operator->() const { return exec_; }

 private:
  db::Handle db_;  // keeps the handle alive for as long as the repository
  sql::Executor* exec_;
};

}  // namespace halvora::repo
