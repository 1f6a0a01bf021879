// The HTTP/1.1 server that runs an App: the listener, the connections and the scheduler's IO
// loops and spare threads (see scheduler.h), so that handlers may block while cheap requests
// keep flowing. An idle keep-alive connection holds no read buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/error.h"
#include "lib/web/app.h"

namespace halvora::web {

struct ServerOptions {
  unsigned io_threads = 0;               // IO loops; 0: one per CPU of the affinity mask
  unsigned spare_threads = 256;          // threads that take over loops held by blocking handlers
  // Threads that keep loops answering when every spare is held: they serve what the App
  // answers when busy and give the rest 503. 0: one per loop and two more.
  unsigned reserve_threads = 0;
  std::size_t max_connections = 262144;  // beyond that a connection gets 503
  std::size_t header_limit = 4096;       // request line and headers; beyond: 431
  std::size_t body_limit = 4u << 20;     // beyond: 413
  bool banner = true;                    // the start-up banner on standard output
  std::string product;                   // the banner's first line: "<product> http server"
  // Descriptors kept free for handlers: near the limit new connections get 503. 0: 64 plus
  // one per thread (at most a quarter of the limit).
  std::size_t descriptor_headroom = 0;
};

class Server {
 public:
  explicit Server(std::shared_ptr<const App> app, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on IPv4: ":3000" for every interface, "127.0.0.1:0" for an
  // ephemeral loopback port. Errors read "failed to listen: <cause>".
  core::Status listen(std::string_view address);
  // The port actually bound.
  std::uint16_t port() const;

  // Serves until stop(); the calling thread waits. Fails only when the server's threads
  // cannot be started.
  core::Status serve();
  // Serves on the server's own threads and returns at once.
  core::Status start();
  void stop();

  struct Impl;  // opaque: the Asio state lives in lib/web's sources

 private:
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit on open files to the hard limit: many keep-alive connections need
// many descriptors. Call it before listen().
void raise_descriptor_limit();

}  // namespace halvora::web
