// The session store on Redis, shared by every instance of the application. A session is one
// hash under "<prefix><id>" whose time to live is its lifetime; every operation is one Lua
// script (or one command), so it is atomic per session as in memory. A request reads its
// session once, when first asked (one round trip); a save that changes nothing renews the
// lifetime together with `finish`'s look for a login elsewhere (one more); a request without
// a cookie that stores nothing costs no round trip. Ids moved away by a login are remembered
// under "<prefix>moved:<id>" for `finish`.
#pragma once

#include <memory>
#include <string>

#include "lib/core/error.h"
#include "lib/web/session_store.h"

namespace halvora::redis {
class Client;
}

namespace halvora::web {

struct RedisSessionOptions {
  std::string url = "redis://127.0.0.1:6379/0";
  std::string prefix = "halvora:sess:";
};

class RedisSessionStore final : public SessionStore {
 public:
  // Connects at once: "connect redis: <host>:<port>: <cause>" when the server cannot be
  // reached (never the password). Refuses a cookie name with ":" as the memory store does.
  static core::Result<std::unique_ptr<RedisSessionStore>> create(SessionOptions options,
                                                                 RedisSessionOptions redis);
  ~RedisSessionStore() override;

  core::Result<Data> get(Context& c) override;
  core::Result<std::optional<std::string>> get(Context& c, std::string_view key) override;
  core::Status update(Context& c, const SessionEdit& edit, Data* taken = nullptr) override;
  core::Status regenerate(Context& c, const SessionEdit& edit) override;
  void finish(Context& c) override;
  core::Result<std::string> session_id(Context& c) override;

  // Round trips to Redis so far (for measurements).
  std::uint64_t round_trips() const;

 private:
  RedisSessionStore(SessionOptions options, RedisSessionOptions redis,
                    std::unique_ptr<redis::Client> client);
  // The request's state with its id resolved: the cookie's session read in one round trip,
  // or a fresh id.
  core::Result<RequestState*> resolve(Context& c);
  std::string data_key(std::string_view id) const;
  std::string moved_key(std::string_view id) const;
  // True when every key of `data` is a one-shot key.
  bool only_one_shot(const Data& data) const;
  // The lifetimes and one-shot keys, the head of every script's arguments.
  void append_lifetimes(std::vector<std::string>& args) const;

  SessionOptions options_;
  RedisSessionOptions redis_;
  std::unique_ptr<redis::Client> client_;
};

}  // namespace halvora::web
