// Server-side sessions in process memory, named by a cookie. Sharded; every operation on one
// session is atomic, so overlapping requests of one visitor keep each other's changes. A
// session that holds no data is not kept (its cookie is still written). Optional caps bound
// the memory that cookie-less clients can fill.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/mutex.h"
#include "lib/web/context.h"

namespace halvora::web {

struct SessionOptions {
  std::string cookie_name;
  bool cookie_secure = false;  // adds "secure" to the cookie
  // The cookie's max-age and the server-side lifetime of a session, counted from its latest
  // save.
  std::int64_t lifetime_seconds = 86400;
  // A session holding any of these keys counts as logged in: it is never evicted to make room
  // for one that is not.
  std::vector<std::string> login_keys;
  // Keys read once by the next page (flash messages). A session holding nothing else lives
  // only `one_shot_lifetime_seconds` on the server; its cookie keeps the usual max-age.
  std::vector<std::string> one_shot_keys;
  std::int64_t one_shot_lifetime_seconds = 300;
  // Bounds on the sessions held (0: none). Caps apply per shard, to an equal share of the
  // total each. When a new session finds no room, the anonymous session closest to its
  // expiry goes first; a logged-in one goes only to make room for another logged-in one, and
  // an anonymous session that finds only logged-in ones is not kept.
  std::size_t max_sessions = 0;
  std::size_t max_anonymous_sessions = 0;
  // Seconds since the epoch; the store reads it once a second. Tests inject their own.
  std::function<std::int64_t()> clock;
  // Starts the one-second clock and the 10-second sweeper on a thread of the store's own.
  bool background = true;
};

class SessionStore {
 public:
  using Data = std::map<std::string, std::string, std::less<>>;

  // Refuses a cookie name containing ":" with "[session] KeyLookup must in the form of
  // <source>:<name>".
  static core::Result<std::unique_ptr<SessionStore>> create(SessionOptions options);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // A copy of the request's session data; empty for a new session.
  core::Result<Data> get(Context& c);
  // Fetches the request's session, applies `change` to its data under the session's lock and
  // saves it: a fresh lifetime and the cookie in the reply (replacing one written before).
  core::Status update(Context& c, const std::function<void(Data&)>& change);
  // Moves the request's session data to a freshly generated id, applies `change` to it and
  // saves it (fresh lifetime; the reply's cookie names the new id, replacing one written
  // before); the old id is dropped, and the new id is the request's id for the rest of the
  // request. Atomic: no other request sees the data under both ids or under neither.
  core::Status regenerate(Context& c, const std::function<void(Data&)>& change);
  // Ends the store's part in a request, after its handler ran. When the cookie the request
  // came with names a session that another request moved to a new id (a login in another tab)
  // before or while this one ran, the reply carries no session cookie: the browser already
  // holds the newer one, which an older reply arriving later must not replace.
  void finish(Context& c);
  // The id for this request: one given earlier in this request, else a live cookie's, else a
  // new one remembered for the rest of the request.
  std::string session_id(Context& c);

  // The cookie header value for `id`.
  std::string cookie_value(std::string_view id) const;

  // How long a moved id is remembered for `finish`: longer than any request takes.
  static constexpr std::int64_t kMovedGraceSeconds = 120;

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
  explicit SessionStore(SessionOptions options);
  Shard& shard_for(std::string_view id);
  // Applies `change` to the live session `id` under its shard's lock (to an empty one when
  // there is none and `may_create`); drops a session left empty. False when nothing was done.
  bool apply(std::string_view id, bool may_create, std::int64_t now,
             const std::function<void(Data&)>& change);
  void run_background();

  SessionOptions options_;
  std::string cookie_suffix_;
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::int64_t> now_;
  core::Mutex stop_mutex_;
  core::CondVar stop_cv_;
  bool stopping_ HALVORA_GUARDED_BY(stop_mutex_) = false;
  std::thread background_;
};

}  // namespace halvora::web
