// The HTTP/1.1 wire format without sockets: bytes in, in any pieces, to parsed requests or an
// error reply; a response out to bytes. A RequestReader belongs to one connection and is used
// by one thread at a time; it keeps the bytes it has not used yet (pipelined requests) and
// never holds more than the limits allow beyond one piece of input.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/web/message.h"

namespace halvora::web {

struct WireLimits {
  std::size_t header_limit = 4096;    // request line and headers; also the trailer section
  std::size_t body_limit = 4u << 20;  // the decoded body
};

class RequestReader {
 public:
  enum class Event {
    kNeedMore,      // every byte is used or kept; feed more
    kSendContinue,  // write continue_reply(), then feed more (once per request that asks)
    kRequest,       // take_request(); feed({}) later for the bytes kept after it
    kFailed,        // write failure() and close: the stream cannot be trusted any more
  };

  explicit RequestReader(WireLimits limits = {});
  ~RequestReader();
  RequestReader(RequestReader&&) noexcept;
  RequestReader& operator=(RequestReader&&) noexcept;

  // Parses the kept bytes and then `bytes`, up to the next event. Never throws.
  Event feed(std::string_view bytes);
  Request take_request();
  // The reply to a malformed request (400, 413, 431 or 505), plain text.
  const Response& failure() const { return failure_; }
  // True when the failed request was a HEAD request: its reply carries no body.
  bool failed_head() const { return failed_head_; }
  // Bytes received but not parsed yet.
  std::size_t buffered() const { return pending_.size(); }

 private:
  class Parser;
  Event parse(std::string_view input, std::size_t& used);
  Event fail(int status, std::string text);
  std::optional<Event> chunk_limit_fault(std::string_view rest, bool after_data);

  WireLimits limits_;
  std::unique_ptr<Parser> parser_;  // the message being read; none between messages
  std::string pending_;
  Response failure_;
  bool failed_ = false;
  bool failed_head_ = false;
  bool head_message_ = false;                 // the message being read begins "HEAD "
  std::optional<std::size_t> version_patch_;  // a later 1.x version to be read as 1.1
};

// The interim reply to "Expect: 100-continue".
std::string_view continue_reply();

// The reply to a request the server cannot take now (every worker busy, or past the
// connection limit): 503 "Service Unavailable", plain text, "Retry-After: 1".
Response busy_reply();

// The bytes of `res` as written on the connection: status line, a Date header,
// "X-Content-Type-Options: nosniff" (on every reply, so a handler's own is dropped), the handler's
// headers (framing headers are ours), a default content type, Content-Length, then the body
// unless the request was HEAD or the status has none.
std::string serialize_response(const Response& res, bool head_request, bool keep_alive,
                               unsigned version);

// The same reply in two parts, for writing the body from where the handler left it: the status
// line and headers (Content-Length from the body even when none is sent), and whether the body
// follows them on the wire.
std::string serialize_response_head(const Response& res, bool keep_alive, unsigned version);
bool reply_has_body(const Response& res, bool head_request);

}  // namespace halvora::web
