#include "lib/web/server.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/core/text.h"
#include "lib/web/http_date.h"

namespace halvora::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Parser = http::request_parser<http::string_body>;

constexpr std::size_t kReadChunk = 16 * 1024;
// A closing connection reads and drops what the peer still sends, up to this much, so that the
// last reply is not cut off by a reset.
constexpr std::size_t kDrainLimit = 8u << 20;

// The Date header's value, formatted once a second per thread.
const std::string& current_http_date() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached = format_http_date(now);
    cached_at = now;
  }
  return cached;
}

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Header text from a handler never ends a header line early.
void append_header_text(std::string& out, std::string_view text) {
  for (char ch : text) {
    if (ch != '\r' && ch != '\n') out += ch;
  }
}

std::string serialize(const Response& res, bool head_request, bool keep_alive, unsigned version) {
  const bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
  std::string out;
  out.reserve(160 + res.headers.size() * 48 + (head_request || bodyless ? 0 : res.body.size()));
  out.append("HTTP/1.1 ").append(std::to_string(res.status)).append(" ");
  out.append(status_text(res.status)).append("\r\nDate: ").append(current_http_date());
  out.append("\r\n");
  bool has_type = false;
  for (const auto& h : res.headers) {
    if (core::iequals_ascii(h.name, "content-length") || core::iequals_ascii(h.name, "date") ||
        core::iequals_ascii(h.name, "connection") ||
        core::iequals_ascii(h.name, "transfer-encoding")) {
      continue;
    }
    if (core::iequals_ascii(h.name, "content-type")) {
      if (bodyless) continue;
      has_type = true;
    }
    append_header_text(out, h.name);
    out.append(": ");
    append_header_text(out, h.value);
    out.append("\r\n");
  }
  if (!bodyless) {
    if (!has_type) out.append("Content-Type: text/plain; charset=utf-8\r\n");
    out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
  }
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (!head_request && !bodyless) out.append(res.body);
  return out;
}

Request to_request(http::request<http::string_body>&& msg) {
  Request r;
  auto method = msg.method_string();
  r.method_name.assign(method.data(), method.size());
  if (auto m = parse_method(r.method_name)) {
    r.method = *m;
    r.method_known = true;
  }
  auto target = msg.target();
  r.target.assign(target.data(), target.size());
  for (const auto& f : msg) {
    auto name = f.name_string();
    auto value = f.value();
    r.headers.add({name.data(), name.size()}, {value.data(), value.size()});
  }
  r.version = msg.version();
  r.keep_alive = msg.keep_alive();
  r.body = std::move(msg.body());
  return r;
}

struct Loop;

// A thread that runs IO loops: one loop at a time, until the watchdog hands that loop on.
struct Runner {
  std::atomic<std::int64_t> busy_since{0};  // steady-clock ns when a handler began; 0: none
  std::atomic<bool> handed_off{false};
  std::mutex mu;
  std::condition_variable cv;
  Loop* assigned = nullptr;  // under mu
  bool quit = false;         // under mu
  std::thread thread;
};

struct Loop {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::mutex mu;
  std::vector<Runner*> runners;  // threads running ctx now, under mu
};

thread_local Runner* tl_runner = nullptr;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A loop whose every thread has been inside a handler this long gets a spare thread.
constexpr std::int64_t kHandOffAfterNs = 1'000'000;
// The watchdog looks every millisecond; after a second without any handler running it looks
// every 10 ms, so an idle server stays idle.
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(1);
constexpr auto kWatchdogIdlePeriod = std::chrono::milliseconds(10);
constexpr int kIdleTicksBeforeBackOff = 1000;

}  // namespace

struct Server::Impl {
  Impl(std::shared_ptr<const App> a, ServerOptions o) : app(std::move(a)), opt(o) {
    if (opt.io_threads == 0) opt.io_threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < opt.io_threads; ++i) loops.push_back(std::make_unique<Loop>());
  }

  void accept();
  void refuse(tcp::socket& sock);
  void run_runner(Runner& r);
  void assign(Runner& r, Loop* loop);
  void watchdog();

  std::atomic<std::size_t> connections{0};
  std::shared_ptr<const App> app;
  ServerOptions opt;
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> retry;
  std::size_t next_loop = 0;
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<Runner>> runners;
  std::mutex spare_mu;
  std::vector<Runner*> spares;  // under spare_mu
  std::thread watchdog_thread;
  bool started = false;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopped = false;
};

void Server::Impl::assign(Runner& r, Loop* loop) {
  {
    std::lock_guard lock(loop->mu);
    loop->runners.push_back(&r);
  }
  {
    std::lock_guard lock(r.mu);
    r.assigned = loop;
  }
  r.cv.notify_one();
}

void Server::Impl::run_runner(Runner& r) {
  tl_runner = &r;
  for (;;) {
    Loop* loop = nullptr;
    {
      std::unique_lock lock(r.mu);
      r.cv.wait(lock, [&] { return r.quit || r.assigned != nullptr; });
      if (r.quit) return;
      loop = r.assigned;
    }
    while (!r.handed_off.load(std::memory_order_acquire) && !loop->ctx.stopped()) {
      loop->ctx.run_one();
    }
    {
      std::lock_guard lock(loop->mu);
      std::erase(loop->runners, &r);
    }
    {
      std::lock_guard lock(r.mu);
      r.assigned = nullptr;
      if (r.quit) return;
    }
    r.handed_off.store(false, std::memory_order_release);
    std::lock_guard lock(spare_mu);
    spares.push_back(&r);
  }
}

void Server::Impl::watchdog() {
  std::unique_lock stop_lock(stop_mu);
  int idle_ticks = 0;
  auto period = [&] {
    return idle_ticks > kIdleTicksBeforeBackOff
               ? std::chrono::duration_cast<std::chrono::microseconds>(kWatchdogIdlePeriod)
               : std::chrono::duration_cast<std::chrono::microseconds>(kWatchdogPeriod);
  };
  while (!stop_cv.wait_for(stop_lock, period(), [this] { return stopped; })) {
    const std::int64_t now = steady_ns();
    bool any_busy = false;
    for (auto& loop : loops) {
      std::unique_lock lock(loop->mu);
      bool held = true;
      for (Runner* r : loop->runners) {
        if (r->handed_off.load(std::memory_order_relaxed)) continue;
        std::int64_t since = r->busy_since.load(std::memory_order_relaxed);
        if (since != 0) any_busy = true;
        if (since == 0 || now - since < kHandOffAfterNs) held = false;
      }
      if (!held) continue;
      Runner* spare = nullptr;
      {
        std::lock_guard spare_lock(spare_mu);
        if (spares.empty()) continue;  // all spares busy: the loop waits for its thread
        spare = spares.back();
        spares.pop_back();
      }
      // The held threads leave the loop when their handlers return.
      for (Runner* r : loop->runners) r->handed_off.store(true, std::memory_order_release);
      lock.unlock();
      assign(*spare, loop.get());
    }
    idle_ticks = any_busy ? 0 : idle_ticks + 1;
  }
}

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, tcp::socket sock) : srv_(srv), sock_(std::move(sock)) {}
  ~Connection() { srv_.connections.fetch_sub(1, std::memory_order_relaxed); }

  void start() {
    error_code ec;
    sock_.non_blocking(true, ec);
    sock_.set_option(tcp::no_delay(true), ec);
    wait_readable();
  }

 private:
  enum class Parsed { NeedMore, Ready, Failed };

  // Waiting costs no buffer: bytes are read only once they are there.
  void wait_readable() {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (!ec) self->on_readable();
    });
  }

  // Reads what is there, parses, serves a complete request.
  void on_readable() {
    thread_local std::array<char, kReadChunk> buf;
    for (;;) {
      error_code ec;
      std::size_t n = sock_.read_some(asio::buffer(buf), ec);
      if (would_block(ec)) {
        wait_readable();
        return;
      }
      if (ec) return;  // closed or reset by the peer: the connection ends here
      if (!feed(buf.data(), n)) return;
    }
  }

  // Parses buffered bytes left from an earlier read (pipelined requests).
  void process_pending() {
    if (feed(nullptr, 0)) on_readable();
  }

  // True when more input is needed; false when the connection was handed on.
  bool feed(const char* data, std::size_t n) {
    std::optional<Request> request;
    std::size_t used = 0;
    Parsed state;
    if (pending_.empty()) {
      state = parse({data, n}, used, request);
      if (used < n) pending_.assign(data + used, n - used);
    } else {
      pending_.append(data, n);
      state = parse(pending_, used, request);
      pending_.erase(0, used);
    }
    if (pending_.empty() && pending_.capacity() > 32) std::string().swap(pending_);
    switch (state) {
      case Parsed::NeedMore:
        return true;
      case Parsed::Ready:
        serve(*request);
        return false;
      case Parsed::Failed:
        write(serialize(error_, false, false, 11), false);
        return false;
    }
    return false;
  }

  Parsed parse(std::string_view input, std::size_t& used, std::optional<Request>& out) {
    if (!parser_) {
      parser_ = std::make_unique<Parser>();
      parser_->header_limit(static_cast<std::uint32_t>(srv_.opt.header_limit));
      parser_->body_limit(srv_.opt.body_limit);
      parser_->eager(true);
      continue_sent_ = false;
      header_consumed_ = 0;
    }
    while (used < input.size() && !parser_->is_done()) {
      const bool in_header = !parser_->is_header_done();
      // The request line and the fields together must fit the limit (the parser counts the
      // fields alone).
      if (in_header) {
        std::string_view rest = input.substr(used);
        auto end = rest.find("\r\n\r\n");
        std::size_t size =
            header_consumed_ + (end == std::string_view::npos ? rest.size() : end + 4);
        if (size > srv_.opt.header_limit) return fail(431, "Request Header Fields Too Large");
      }
      error_code ec;
      std::size_t n = parser_->put(asio::buffer(input.data() + used, input.size() - used), ec);
      used += n;
      if (in_header) header_consumed_ += n;
      if (ec == http::error::need_more) break;
      if (ec == http::error::header_limit) return fail(431, "Request Header Fields Too Large");
      if (ec == http::error::body_limit) return fail(413, "Request Entity Too Large");
      // A method that is not even a token is no recognised method either.
      if (ec == http::error::bad_method) return fail(400, "Invalid http method");
      if (ec) return fail(400, ec.message());
    }
    if (parser_->is_done()) {
      out = to_request(parser_->release());
      parser_.reset();
      return Parsed::Ready;
    }
    if (parser_->is_header_done() && !continue_sent_) {
      continue_sent_ = true;
      auto expect = parser_->get()[http::field::expect];
      if (core::iequals_ascii({expect.data(), expect.size()}, "100-continue")) {
        error_code ec;
        asio::write(sock_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      }
    }
    return Parsed::NeedMore;
  }

  Parsed fail(int status, std::string text) {
    error_ = Response{};
    error_.status = status;
    error_.body = std::move(text);
    parser_.reset();
    return Parsed::Failed;
  }

  // Runs the pipeline and writes the reply. The handler may block; the watchdog sees that
  // through busy_since.
  void serve(Request& req) {
    if (tl_runner != nullptr) tl_runner->busy_since.store(steady_ns(), std::memory_order_relaxed);
    Response res = srv_.app->handle(req);
    if (tl_runner != nullptr) tl_runner->busy_since.store(0, std::memory_order_relaxed);
    bool head = req.method_known && req.method == Method::Head;
    write(serialize(res, head, req.keep_alive, req.version), req.keep_alive);
  }

  void write(std::string out, bool keep_alive) {
    std::size_t off = 0;
    while (off < out.size()) {
      error_code ec;
      std::size_t n = sock_.write_some(asio::buffer(out.data() + off, out.size() - off), ec);
      if (would_block(ec)) {
        auto rest = std::make_shared<std::string>(out.substr(off));
        asio::async_write(
            sock_, asio::buffer(*rest),
            [self = shared_from_this(), rest, keep_alive](const error_code& e, std::size_t) {
              if (!e) self->after_write(keep_alive);
            });
        return;
      }
      if (ec) return;
      off += n;
    }
    after_write(keep_alive);
  }

  void after_write(bool keep_alive) {
    if (!keep_alive) {
      error_code ec;
      sock_.shutdown(tcp::socket::shutdown_send, ec);
      drain();
      return;
    }
    if (!pending_.empty()) {
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->process_pending(); });
      return;
    }
    wait_readable();
  }

  void drain() {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (ec) return;
      thread_local std::array<char, kReadChunk> buf;
      for (;;) {
        error_code e;
        std::size_t n = self->sock_.read_some(asio::buffer(buf), e);
        if (would_block(e)) break;
        if (e) return;
        self->drained_ += n;
        if (self->drained_ > kDrainLimit) return;
      }
      self->drain();
    });
  }

  Server::Impl& srv_;
  tcp::socket sock_;
  std::string pending_;
  std::unique_ptr<Parser> parser_;
  Response error_;
  bool continue_sent_ = false;
  std::size_t header_consumed_ = 0;  // bytes of the current header the parser has taken
  std::size_t drained_ = 0;
};

}  // namespace

void Server::Impl::refuse(tcp::socket& sock) {
  Response res;
  res.status = 503;
  res.body = status_text(503);
  const std::string reply = serialize(res, false, false, 11);
  error_code ec;
  sock.non_blocking(true, ec);
  sock.write_some(asio::buffer(reply), ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

void Server::Impl::accept() {
  asio::io_context& target = loops[next_loop++ % loops.size()]->ctx;
  acceptor->async_accept(target, [this](const error_code& ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or memory: try again shortly instead of spinning.
      retry->expires_after(std::chrono::milliseconds(20));
      retry->async_wait([this](const error_code& e) {
        if (!e) accept();
      });
      return;
    }
    if (connections.fetch_add(1, std::memory_order_relaxed) >= opt.max_connections) {
      connections.fetch_sub(1, std::memory_order_relaxed);
      refuse(sock);
    } else {
      std::make_shared<Connection>(*this, std::move(sock))->start();
    }
    accept();
  });
}

Server::Server(std::shared_ptr<const App> app, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(app), options)) {}

Server::~Server() {
  stop();
}

core::Status Server::listen(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return core::fail("failed to listen: missing port");
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  unsigned long port = 0;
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

  // Many keep-alive connections need many descriptors: take what the hard limit allows.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  auto& io = impl_->loops.front()->ctx;
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port));
  std::string where = fmt::format("{}:{}", host, port_text);
  auto failed = [&](std::string_view step) {
    return core::fail(fmt::format("failed to listen: {} {}: {}", step, where, ec.message()));
  };
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  impl_->port = acceptor->local_endpoint(ec).port();
  impl_->acceptor = std::move(acceptor);
  impl_->retry = std::make_unique<asio::steady_timer>(io);

  if (impl_->opt.banner) {
    std::string shown_host = host.empty() ? "0.0.0.0" : host;
    std::printf(
        "halvora http server\n"
        "  listening   http://%s:%u\n"
        "  bound on    host %s and port %u (IPv4)\n"
        "  handlers    %zu\n"
        "  processes   1\n"
        "  pid         %d\n",
        shown_host.c_str(), impl_->port, shown_host.c_str(), impl_->port,
        impl_->app->handler_count(), static_cast<int>(::getpid()));
    std::fflush(stdout);
  }
  return {};
}

std::uint16_t Server::port() const {
  return impl_->port;
}

core::Status Server::start() {
  auto& s = *impl_;
  if (s.started) return {};
  if (!s.acceptor) return core::fail("failed to listen: not listening");
  try {
    const std::size_t total = s.loops.size() + s.opt.spare_threads;
    for (std::size_t i = 0; i < total; ++i) {
      s.runners.push_back(std::make_unique<Runner>());
      Runner* r = s.runners.back().get();
      r->thread = std::thread([&s, r] { s.run_runner(*r); });
      if (i < s.loops.size()) {
        s.assign(*r, s.loops[i].get());
      } else {
        std::lock_guard lock(s.spare_mu);
        s.spares.push_back(r);
      }
    }
    s.started = true;
    asio::post(s.loops.front()->ctx, [&s] { s.accept(); });
    s.watchdog_thread = std::thread([&s] { s.watchdog(); });
  } catch (const std::exception& e) {
    return core::fail(std::string("cannot start the server threads: ") + e.what());
  }
  return {};
}

core::Status Server::serve() {
  if (auto st = start(); !st) return st;
  std::unique_lock lock(impl_->stop_mu);
  impl_->stop_cv.wait(lock, [this] { return impl_->stopped; });
  return {};
}

void Server::stop() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.stop_mu);
    if (s.stopped) return;
    s.stopped = true;
  }
  s.stop_cv.notify_all();
  if (s.watchdog_thread.joinable()) s.watchdog_thread.join();
  for (auto& loop : s.loops) loop->ctx.stop();
  for (auto& r : s.runners) {
    {
      std::lock_guard lock(r->mu);
      r->quit = true;
    }
    r->cv.notify_one();
  }
  for (auto& r : s.runners) {
    if (r->thread.joinable()) r->thread.join();
  }
}

}  // namespace halvora::web
