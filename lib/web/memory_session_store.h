// The session store in process memory: lost when the process ends. Sharded, one lock per
// shard; every operation on one session is atomic under its shard's lock. Optional caps bound
// the memory that cookie-less clients can fill.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "lib/core/error.h"
#include "lib/core/mutex.h"
#include "lib/web/session_store.h"

namespace halvora::web {

class MemorySessionStore final : public SessionStore {
 public:
  // Refuses a cookie name containing ":" with "[session] KeyLookup must in the form of
  // <source>:<name>".
  static core::Result<std::unique_ptr<MemorySessionStore>> create(SessionOptions options);
  ~MemorySessionStore() override;

  core::Result<Data> get(Context& c) override;
  core::Result<std::optional<std::string>> get(Context& c, std::string_view key) override;
  core::Status update(Context& c, const SessionEdit& edit, Data* taken = nullptr) override;
  core::Status regenerate(Context& c, const SessionEdit& edit) override;
  void finish(Context& c) override;
  core::Result<std::string> session_id(Context& c) override;

  // Reads the clock into the seconds counter (the background task does this every second).
  void tick();
  // Removes expired sessions (the background task does this every 10 seconds), a bounded
  // slice at a time under each shard's lock; the memory is freed outside the lock.
  void sweep();
  // Number of sessions held, expired ones not yet swept included.
  std::size_t size() const;

 private:
  struct Shard;
  struct Shared;  // what the shards read of the options
  explicit MemorySessionStore(SessionOptions options);
  Shard& shard_for(std::string_view id);
  // The request's id, resolved on its first use: a live cookie's, else a fresh one.
  RequestState& resolve(Context& c);
  // Applies `edit` to the live session `id` under its shard's lock (to an empty one when
  // there is none and `may_create`); drops a session left empty. False when nothing was done.
  bool apply(std::string_view id, bool may_create, std::int64_t now, const SessionEdit& edit,
             Data* taken);
  void run_background();

  SessionOptions options_;
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::int64_t> now_;
  core::Mutex stop_mutex_;
  core::CondVar stop_cv_;
  bool stopping_ HALVORA_GUARDED_BY(stop_mutex_) = false;
  std::thread background_;
};

}  // namespace halvora::web
