#include "lib/web/connection.h"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "lib/web/scheduler.h"

namespace halvora::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// A closing connection reads and drops what the peer still sends, up to this much, so that the
// last reply is not cut off by a reset.
constexpr std::size_t kDrainLimit = 8u << 20;
// A body up to this size is copied behind the head; a larger one is written from its own
// buffer, which saves the copy.
constexpr std::size_t kCopiedBody = 16 * 1024;

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

Connection::Connection(ConnectionShared& shared, tcp::socket sock)
    : shared_(shared), sock_(std::move(sock)), reader_(shared.limits) {}

Connection::~Connection() {
  shared_.open.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::start() {
  error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(tcp::no_delay(true), ec);
  wait_readable();
}

// Waiting costs no buffer: bytes are read only once they are there.
void Connection::wait_readable() {
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (!ec) self->on_readable();
  });
}

// Reads what is there and parses it, until a request is served or the socket runs dry.
void Connection::on_readable() {
  thread_local std::array<char, kReadChunk> buf;
  for (;;) {
    error_code ec;
    std::size_t n = sock_.read_some(asio::buffer(buf), ec);
    if (would_block(ec)) {
      wait_readable();
      return;
    }
    if (ec) return;  // closed or reset by the peer: the connection ends here
    if (!handle(reader_.feed({buf.data(), n}))) return;
  }
}

// Parses bytes left from an earlier read (pipelined requests).
void Connection::process_pending() {
  if (handle(reader_.feed({}))) on_readable();
}

// True when the reader needs more bytes; false when an operation was started instead.
bool Connection::handle(RequestReader::Event event) {
  switch (event) {
    case RequestReader::Event::kNeedMore:
      return true;
    case RequestReader::Event::kSendContinue:
      write(std::string(continue_reply()), true, true);
      return false;
    case RequestReader::Event::kRequest: {
      Request req = reader_.take_request();
      serve(req);
      return false;
    }
    case RequestReader::Event::kFailed:
      write(serialize_response(reader_.failure(), reader_.failed_head(), false, 11), false);
      return false;
  }
  return false;
}

// Runs the pipeline and writes the reply. The handler may block; the scheduler sees that.
// On a reserve thread (every worker busy) only what the App keeps answering runs; the rest
// gets a prompt 503.
void Connection::serve(Request& req) {
  Response res;
  if (Scheduler::refusing() && !shared_.app->answers_when_busy(req)) {
    res = busy_reply();
  } else {
    HandlerScope busy;
    res = shared_.app->handle(req, sock_.native_handle());
  }
  const bool head = req.method_known && req.method == Method::kHead;
  std::string out = serialize_response_head(res, req.keep_alive, req.version);
  if (!reply_has_body(res, head)) {
    write(std::move(out), req.keep_alive);
  } else if (res.body.size() <= kCopiedBody) {
    out.append(res.body);
    write(std::move(out), req.keep_alive);
  } else {
    write(std::move(out), req.keep_alive, false, std::move(res.body));
  }
}

// Writes what the socket takes now and the rest asynchronously; `interim` marks a 100
// Continue, after which the same request's body is read on. A large body goes out from the
// handler's own buffer, behind the head, in the same system call.
void Connection::write(std::string out, bool keep_alive, bool interim, std::string body) {
  const std::size_t total = out.size() + body.size();
  std::size_t off = 0;
  while (off < total) {
    error_code ec;
    std::size_t n = 0;
    if (off < out.size()) {
      std::array<asio::const_buffer, 2> parts{asio::buffer(out) + off, asio::buffer(body)};
      n = sock_.write_some(parts, ec);
    } else {
      n = sock_.write_some(asio::buffer(body) + (off - out.size()), ec);
    }
    if (would_block(ec)) {
      // The reply moves into the pending write; only the unsent part is handed on.
      struct Pending {
        std::string head, body;
      };
      auto rest = std::make_shared<Pending>(Pending{std::move(out), std::move(body)});
      std::array<asio::const_buffer, 2> parts{asio::buffer(rest->head), asio::buffer(rest->body)};
      std::size_t skip = off;
      if (skip >= parts[0].size()) {
        skip -= parts[0].size();
        parts[0] = asio::const_buffer();
      } else {
        parts[0] += skip;
        skip = 0;
      }
      parts[1] += skip;
      asio::async_write(
          sock_, parts,
          [self = shared_from_this(), rest, keep_alive, interim](const error_code& e, std::size_t) {
            if (!e) self->after_write(keep_alive, interim);
          });
      return;
    }
    if (ec) return;
    off += n;
  }
  after_write(keep_alive, interim);
}

void Connection::after_write(bool keep_alive, bool interim) {
  if (interim) {
    wait_readable();
    return;
  }
  if (!keep_alive) {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    drain();
    return;
  }
  if (reader_.buffered() > 0) {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->process_pending(); });
    return;
  }
  wait_readable();
}

void Connection::drain() {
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

}  // namespace halvora::web
