// The listening socket (internal to lib/web): accepts connections, spreads them over the IO
// loops, and answers 503 instead of serving when the connection limit is reached or the
// process runs short of file descriptors, so that it keeps accepting and answering.
//
// Concurrency: accepting runs on the first IO loop with one accept pending at a time; the
// connection count is atomic because connections end on every loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/error.h"
#include "lib/web/connection.h"
#include "lib/web/scheduler.h"

namespace halvora::web {

class Listener {
 public:
  // `headroom_floor`: descriptors always kept free for handlers (files, database, mail).
  Listener(Scheduler& scheduler, ConnectionShared& shared, std::size_t max_connections,
           std::size_t headroom_floor);
  ~Listener();

  // Binds and listens on IPv4: ":3000" for every interface, "127.0.0.1:0" for an ephemeral
  // loopback port. Errors read "failed to listen: <cause>". Reads the descriptor limit, so a
  // caller that raises it does so before.
  core::Status open(std::string_view address);
  std::uint16_t port() const { return port_; }
  // The bound address as shown: "0.0.0.0" for every interface.
  const std::string& host() const { return host_; }

  // Starts accepting on the first loop.
  void start();

 private:
  void accept();
  void on_accept_failed(const boost::system::error_code& ec);
  bool near_descriptor_limit(int fd) const;

  Scheduler& scheduler_;
  ConnectionShared& shared_;
  std::size_t max_connections_;
  std::size_t headroom_floor_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> retry_;
  std::size_t next_loop_ = 0;
  std::uint16_t port_ = 0;
  std::string host_;
  int fd_limit_ = 0;     // the soft RLIMIT_NOFILE at open(); 0: unknown
  int reserve_fd_ = -1;  // given up for a moment to refuse a connection when none are left
};

// The reply to a connection that is not served: 503, then close.
void refuse_connection(boost::asio::ip::tcp::socket& sock);

}  // namespace halvora::web
