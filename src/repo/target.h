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

// What every repository shares: its target, and `in` to bind a copy to a transaction.
template <typename Repo>
class Repository {
 public:
  explicit Repository(db::Handle db) : db_(std::move(db)) {}

  // This repository with its statements inside the running transaction `tx`.
  Repo in(sql::Session& tx) const {
    Repo r = static_cast<const Repo&>(*this);
    static_cast<Repository&>(r).db_ = db_.in(tx);
    return r;
  }

 protected:
  Target db_;
};

}  // namespace halvora::repo
