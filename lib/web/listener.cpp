#include "lib/web/listener.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>

namespace halvora::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Built for each refusal, so that it carries the current Date.
void refuse_fd(int fd) {
  const std::string reply = serialize_response(busy_reply(), false, false, 11);
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

void refuse_connection(tcp::socket& sock) {
  refuse_fd(sock.native_handle());
  error_code ec;
  sock.close(ec);
}

Listener::Listener(Scheduler& scheduler, ConnectionShared& shared, std::size_t max_connections,
                   std::size_t headroom_floor)
    : scheduler_(scheduler),
      shared_(shared),
      max_connections_(max_connections),
      headroom_floor_(headroom_floor) {}

Listener::~Listener() {
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
}

core::Status Listener::open(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return core::fail("failed to listen: missing port");
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  unsigned long port = 0;
  // Five digits at most keep `port` from overflowing; 99999 still fits and is then turned down by
  // the range check.
  bool numeric = !port_text.empty() && port_text.size() <= 5;
  for (char ch : port_text) {
    numeric = numeric && ch >= '0' && ch <= '9';
    if (numeric) port = port * 10 + static_cast<unsigned long>(ch - '0');
  }
  if (!numeric || port > 65535) {
    return core::fail(fmt::format("failed to listen: invalid port \"{}\"", port_text));
  }
  error_code ec;
  auto ip = host.empty() ? asio::ip::address_v4::any() : asio::ip::make_address_v4(host, ec);
  if (ec) return core::fail(fmt::format("failed to listen: invalid address \"{}\"", host));

  // Stays local until every step has succeeded; an early return closes the socket and leaves
  // `acceptor_` empty.
  tcp::acceptor acceptor(scheduler_.loop(0));
  tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port));
  std::string where = fmt::format("{}:{}", host, port_text);
  auto failed = [&](std::string_view step) {
    return core::fail(fmt::format("failed to listen: {} {}: {}", step, where, ec.message()));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  acceptor.non_blocking(true, ec);  // the refusal path below accepts by hand
  // Read back from the socket, because port 0 lets the system choose one.
  port_ = acceptor.local_endpoint(ec).port();
  host_ = host.empty() ? "0.0.0.0" : host;
  acceptor_.emplace(std::move(acceptor));
  retry_.emplace(scheduler_.loop(0));

  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    // The cap keeps the limit within an int. With no limit, `fd_limit_` stays 0 and
    // near_descriptor_limit() always answers false.
    fd_limit_ = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 30));
  }
  reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return {};
}

void Listener::start() {
  asio::post(scheduler_.loop(0), [this] { accept(); });
}

// Connections take descriptors from the lowest free number up, so the number of an accepted
// socket tells how close the process is to its limit. Past the headroom a connection is
// refused, which leaves descriptors for the handlers and keeps the server answering.
bool Listener::near_descriptor_limit(int fd) const {
  if (fd_limit_ <= 0) return false;
  const auto limit = static_cast<std::size_t>(fd_limit_);
  // The smaller of the two applies: with a limit of 1024 and a floor of 64, descriptors from 960
  // up are refused; with a limit of 100, a quarter is 25 and refusal starts at 75.
  const std::size_t headroom = std::min(limit / 4, headroom_floor_);
  return static_cast<std::size_t>(fd) + headroom >= limit;
}

void Listener::accept() {
  // The new socket belongs to the loop picked here, while the completion handler runs on the
  // acceptor's loop 0.
  asio::io_context& target = scheduler_.loop(next_loop_++);
  acceptor_->async_accept(target, [this](const error_code& ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
    if (ec) return on_accept_failed(ec);
    // Counts first, then tests the previous value: with a maximum of 2, the third connection sees
    // 2 and is refused. The refusal branch must give its count back.
    if (shared_.open.fetch_add(1, std::memory_order_relaxed) >= max_connections_ ||
        near_descriptor_limit(sock.native_handle())) {
      shared_.open.fetch_sub(1, std::memory_order_relaxed);
      refuse_connection(sock);
    } else {
      std::make_shared<Connection>(shared_, std::move(sock))->start();
    }
    accept();
  });
}

// Out of descriptors all the same (other parts of the process hold them): the reserve one makes
// room to take the waiting connection off the queue with a 503; then accepting goes on after a
// short pause instead of spinning.
void Listener::on_accept_failed(const error_code& ec) {
  // The first is the process's own limit, ENFILE the system-wide one.
  const bool no_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
  if (no_descriptors && reserve_fd_ >= 0) {
    ::close(reserve_fd_);
    // The acceptor is non-blocking, so this returns at once even if the waiting connection has
    // vanished.
    int fd = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      refuse_fd(fd);
      ::close(fd);
    }
    reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  retry_->expires_after(std::chrono::milliseconds(no_descriptors ? 1 : 20));
  retry_->async_wait([this](const error_code& e) {
    if (!e) accept();
  });
}

}  // namespace halvora::web
