// Server-side sessions named by a cookie: the interface the middleware uses. Two stores
// implement it, in process memory (memory_session_store.h) and on Redis
// (redis_session_store.h), with one behaviour: every change of a session is one atomic step
// per key, a session that holds no data is not kept (its cookie is still written), a login
// moves the data to a fresh id at once. The cookie is read once per request; the id and what
// the store learnt about it stay in the request's context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/web/context.h"

namespace halvora::web {

struct SessionOptions {
  std::string cookie_name;
  bool cookie_secure = false;  // adds "secure" to the cookie
  // The cookie's max-age and the server-side lifetime of a session, counted from its latest
  // save.
  std::int64_t lifetime_seconds = 86400;
  // A session holding any of these keys counts as logged in: the memory store never evicts
  // it to make room for one that is not.
  std::vector<std::string> login_keys;
  // Keys read once by the next page (flash messages). A session holding nothing else lives
  // only `one_shot_lifetime_seconds` on the server; its cookie keeps the usual max-age.
  std::vector<std::string> one_shot_keys;
  std::int64_t one_shot_lifetime_seconds = 300;
  // Memory store only. Bounds on the sessions held (0: none). Caps apply per shard, to an
  // equal share of the total each. When a new session finds no room, the anonymous session
  // closest to its expiry goes first; a logged-in one goes only to make room for another
  // logged-in one, and an anonymous session that finds only logged-in ones is not kept.
  // Redis bounds its memory itself (maxmemory with volatile-ttl).
  std::size_t max_sessions = 0;
  std::size_t max_anonymous_sessions = 0;
  // Memory store only. Seconds since the epoch; the store reads it once a second. Tests
  // inject their own.
  std::function<std::int64_t()> clock;
  // Memory store only. Starts the one-second clock and the 10-second sweeper on a thread of
  // the store's own.
  bool background = true;
};

using SessionData = std::map<std::string, std::string, std::less<>>;

// One change of a session, applied in the order of its steps as one atomic step of the store.
class SessionEdit {
 public:
  enum class Op : std::uint8_t { kSet, kErase, kTake, kEraseIf };
  struct Step {
    Op op;
    std::string key;
    std::string value;  // kSet: the value; kEraseIf: the value the key must hold
  };

  SessionEdit& set(std::string key, std::string value);
  SessionEdit& erase(std::string key);
  // Reads and removes the key; its value is handed back by `update` (consumed once).
  SessionEdit& take(std::string key);
  // Removes the key only while it still holds `value` (a newer value saved by another
  // request stays).
  SessionEdit& erase_if(std::string key, std::string value);

  const std::vector<Step>& steps() const { return steps_; }
  // Applies the steps to `data`; the values taken go to `taken` when given.
  void apply(SessionData& data, SessionData* taken) const;
  // True when every step only removes keys that `data` does not hold: nothing would change.
  bool changes_nothing_in(const SessionData& data) const;

 private:
  std::vector<Step> steps_;
};

class SessionStore {
 public:
  using Data = SessionData;

  virtual ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // A copy of the request's whole session data, read in one step; empty for a new session.
  virtual core::Result<Data> get(Context& c) = 0;
  // One value of the request's session, without copying the rest; none when absent.
  virtual core::Result<std::optional<std::string>> get(Context& c, std::string_view key) = 0;
  // Applies `edit` to the request's session in one atomic step and saves it: a fresh lifetime
  // and the cookie in the reply (replacing one written before). The values of `take` steps go
  // to `taken` when given.
  virtual core::Status update(Context& c, const SessionEdit& edit, Data* taken = nullptr) = 0;
  // Moves the request's session data to a freshly generated id, applies `edit` to it and
  // saves it (fresh lifetime; the reply's cookie names the new id, replacing one written
  // before); the old id is dropped, and the new id is the request's id for the rest of the
  // request. Atomic: no other request sees the data under both ids or under neither.
  virtual core::Status regenerate(Context& c, const SessionEdit& edit) = 0;
  // Ends the store's part in a request, after its handler ran. When the cookie the request
  // came with names a session that another request moved to a new id (a login in another tab)
  // before or while this one ran, the reply carries no session cookie: the browser already
  // holds the newer one, which an older reply arriving later must not replace.
  virtual void finish(Context& c) = 0;
  // The id for this request: one given earlier in this request, else a live cookie's, else a
  // new one remembered for the rest of the request.
  virtual core::Result<std::string> session_id(Context& c) = 0;

  // The cookie header value for `id`.
  std::string cookie_value(std::string_view id) const;
  const std::string& cookie_name() const { return cookie_name_; }

  // How long a moved id is remembered for `finish`: longer than any request takes.
  static constexpr std::int64_t kMovedGraceSeconds = 120;

 protected:
  explicit SessionStore(const SessionOptions& options);

  // What one request knows of its session, kept in its context.
  struct RequestState {
    bool resolved = false;  // `id` is set
    std::string id;
    // The id was given by this request (no live session came with it): nobody else writes it.
    bool fresh = false;
    bool regenerated = false;  // this request moved its session to a new id
    bool failed = false;       // the store failed earlier in this request
    // Redis: the data as read at the start of the request, with this request's own changes.
    std::optional<Data> snapshot;
    // Redis: a save that changed nothing still owes the session a fresh lifetime, given with
    // the request's last round trip in `finish`.
    bool renew_pending = false;
  };
  // The request's state, created empty on first use.
  static RequestState& state(Context& c);
  // The cookie's value as sent, or empty.
  std::string_view offered_cookie(const Context& c) const;
  // The cookie's value when it can name a session (a lower-case UUID text, which is all this
  // store hands out), else empty: other text is never looked up.
  std::string_view offered_id(const Context& c) const;
  // Gives the request a fresh id (never the one the client offered) whose data is empty.
  static void assign_new_id(RequestState& s);
  void write_cookie(Context& c, std::string_view id) const;

 private:
  std::string cookie_name_;
  std::string cookie_suffix_;
};

}  // namespace halvora::web
