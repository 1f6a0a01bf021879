// One accepted connection (internal to lib/web): reads requests off the socket through a
// RequestReader, runs each through the App and writes the reply.
//
// Concurrency: a connection keeps exactly one operation pending at any time (a wait for
// readable bytes, an asynchronous write, or a posted continuation), and its state is touched
// only from the handler of that operation. So its handlers never overlap, even when the
// scheduler lets two threads run the connection's io_context during a hand-off, and no strand
// or lock is needed. Every new operation is started as the last step of a handler.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "lib/web/app.h"
#include "lib/web/wire.h"

namespace halvora::web {

// What all connections of a server share; outlives them.
struct ConnectionShared {
  std::shared_ptr<const App> app;
  WireLimits limits;
  std::atomic<std::size_t> open{0};  // connections alive now
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `shared.open` must already count this connection; the destructor takes it off.
  Connection(ConnectionShared& shared, boost::asio::ip::tcp::socket sock);
  ~Connection();

  void start();

 private:
  void wait_readable();
  void on_readable();
  void process_pending();
  bool handle(RequestReader::Event event);
  void serve(Request& req);
  void write(std::string out, bool keep_alive, bool interim = false, std::string body = {});
  void after_write(bool keep_alive, bool interim);
  void drain();

  ConnectionShared& shared_;
  boost::asio::ip::tcp::socket sock_;
  RequestReader reader_;
  std::size_t drained_ = 0;
};

}  // namespace halvora::web
