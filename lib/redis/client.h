// A small pool of connections to one Redis server (hiredis underneath, never seen above this
// folder). Every call is bounded by one timeout, connecting included; a connection that fails
// is dropped together with the idle ones (a restarted server has closed them all), and the
// next call connects anew, so the client recovers by itself when the server is back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"
#include "lib/redis/url.h"

namespace halvora::redis {

struct Reply {
  enum class Kind : std::uint8_t { kNil, kString, kInteger, kArray, kStatus };
  Kind kind = Kind::kNil;
  std::string text;  // kString, kStatus
  long long integer = 0;
  std::vector<Reply> elements;
};

// A Lua script run with EVALSHA by its digest, sent whole once per connection that lacks it.
class Script {
 public:
  explicit Script(std::string body);
  const std::string& body() const { return body_; }
  const std::string& sha1() const { return sha1_; }

 private:
  std::string body_;
  std::string sha1_;
};

struct ClientOptions {
  Address address;
  // The longest a call waits: for a free connection, then for connecting and the reply
  // together, or on a pooled connection for each reply.
  std::chrono::milliseconds timeout{1000};
  std::size_t max_connections = 16;
  // Calls that may wait for a free connection at once; one more fails at once, so that a
  // stalled server holds at most this many threads besides those on its connections.
  std::size_t max_waiting = 64;
};

class Client {
 public:
  using Command = std::vector<std::string>;

  // Connects once (and PINGs) so that an unreachable server is known at once; the error
  // reads "<host>:<port>: <cause>".
  static core::Result<std::unique_ptr<Client>> connect(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  core::Result<Reply> command(const Command& args);
  // Sends all commands at once and reads their replies: one round trip. An error reply of
  // the server fails the whole call.
  core::Result<std::vector<Reply>> pipeline(const std::vector<Command>& commands);
  core::Result<Reply> eval(const Script& script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args);

  // Round trips made so far (for measurements).
  std::uint64_t round_trips() const { return round_trips_.load(std::memory_order_relaxed); }
  const Address& address() const { return options_.address; }

 private:
  struct Pool;
  explicit Client(ClientOptions options);

  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
  std::atomic<std::uint64_t> round_trips_{0};
};

}  // namespace halvora::redis
