#include "lib/web/wire.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include "lib/core/text.h"
#include "lib/web/http_date.h"

namespace halvora::web {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kHeaderTooLarge = "Request Header Fields Too Large";

// A Host value is uri-host [":" port]: no user part, no path, no blanks.
bool valid_host(std::string_view value) {
  if (value.empty()) return true;  // allowed when the target has no authority
  auto authority = boost::urls::parse_authority(value);
  return authority && !authority->has_userinfo();
}

// The origin-form ("/path?query") of an absolute-form target ("http://host/path?query").
std::optional<std::string> origin_form_of(std::string_view target) {
  auto uri = boost::urls::parse_absolute_uri(target);
  if (!uri || !uri->has_authority()) return std::nullopt;
  auto scheme = uri->scheme();
  if (!core::iequals_ascii(scheme, "http") && !core::iequals_ascii(scheme, "https")) {
    return std::nullopt;
  }
  std::string out(uri->encoded_path());
  if (out.empty()) out = "/";
  // Boost.URL 1.81 takes "http://h:x" as host "h" and path "x"; a path that does not begin
  // with "/" is no origin-form.
  if (out[0] != '/') return std::nullopt;
  if (uri->has_query()) out.append("?").append(uri->encoded_query());
  return out;
}

// A header name is a token; a handler's header under any other name is not written.
// The bytes of a token (a header or method name): letters, digits and "!#$%&'*+-.^_`|~".
constexpr std::array<bool, 256> kTokenByte = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char ch : name) {
    if (!kTokenByte[ch]) return false;
  }
  return true;
}

// What a complete request line says of its version, read before Beast sees it: Beast takes
// 1.0 and 1.1 only, yet a later 1.x is served as 1.1 and another major answers 505. A line
// that is not method SP target SP "HTTP/" digit "." digit is malformed (400); Beast would
// wait for more bytes on a short one, so it is refused here.
enum class LineVersion { kBadMethod, kBadTarget, kBadVersion, kServed, kLaterMinor, kOtherMajor };

LineVersion line_version(std::string_view line) {
  auto first = line.find(' ');
  if (first == std::string_view::npos || !is_token(line.substr(0, first))) {
    return LineVersion::kBadMethod;
  }
  auto second = line.find(' ', first + 1);
  if (second == first + 1) return LineVersion::kBadTarget;
  if (second == std::string_view::npos) return LineVersion::kBadVersion;
  std::string_view v = line.substr(second + 1);
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if (v.size() != 8 || !v.starts_with("HTTP/") || !digit(v[5]) || v[6] != '.' || !digit(v[7])) {
    return LineVersion::kBadVersion;
  }
  if (v[5] != '1') return LineVersion::kOtherMajor;
  return v[7] <= '1' ? LineVersion::kServed : LineVersion::kLaterMinor;
}

// Whether a chunk line is the last chunk's: its size, read as Beast reads it (the hex digits
// it begins with, whatever follows), is zero.
bool last_chunk_line(std::string_view line) {
  std::string_view size = line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
  return !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
}

// Beast reads a quoted chunk extension on past the end of its line, to the end of the bytes it
// has, and then waits for more however many come. So a chunk line that it has whole and still
// waits on (`rest`, where it stands), or a last chunk whose trailer section is whole too, can
// never be read: true for those.
bool chunk_line_stuck(std::string_view rest, bool after_data) {
  if (after_data) {
    if (!rest.starts_with("\r\n")) return false;
    rest.remove_prefix(2);
  }
  auto eol = rest.find("\r\n");
  if (eol == std::string_view::npos) return false;
  return !last_chunk_line(rest) || rest.find("\r\n\r\n", eol) != std::string_view::npos;
}

}  // namespace

// Beast's parser with our own storage: fields go straight into a Request, trailers are
// counted and dropped, the body grows as bytes arrive. A refusal is recorded in `refusal` and
// stops the parser through its error code.
class RequestReader::Parser final : public http::basic_parser<true> {
 public:
  explicit Parser(const WireLimits& limits) : limits_(limits) {
    header_limit(static_cast<std::uint32_t>(limits.header_limit));
    body_limit(limits.body_limit);
    eager(true);
  }

  Request request;
  int refusal_status = 0;
  std::string refusal_text;
  bool expect_continue = false;
  bool continue_sent = false;
  std::size_t header_consumed = 0;  // bytes of the header the parser has taken
  bool header_whole = false;        // the header's end is in the kept bytes
  std::size_t header_scanned = 0;   // where the search for the header's end goes on
  bool data_chunk_seen = false;     // a chunk with data came: a CR LF ends its data
  std::uint64_t chunk_left = 0;     // data of the current chunk still to come; 0: at a line

 private:
  void refuse(error_code& ec, int status, std::string text) {
    refusal_status = status;
    refusal_text = std::move(text);
    ec = http::error::bad_value;
  }

  void on_request_impl(http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code& ec) override {
    if (version < 10 || version >= 20) {
      return refuse(ec, 505, std::string(status_text(505)));
    }
    request.version = version == 10 ? 10 : 11;  // 1.x later than 1.1 is served as 1.1
    request.method_name.assign(method.data(), method.size());
    if (auto m = web::parse_method(request.method_name)) {
      request.method = *m;
      request.method_known = true;
    }
    std::string_view t(target.data(), target.size());
    if (t.starts_with('/') || (t == "*" && request.method_name == "OPTIONS")) {
      request.target.assign(t);
    } else if (auto path = origin_form_of(t)) {
      request.target = std::move(*path);
    } else {
      refuse(ec, 400, http::make_error_code(http::error::bad_target).message());
    }
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override {
    if (is_header_done()) {
      // A trailer never acts as a header; it only counts against its own limit.
      trailer_bytes_ += name.size() + value.size() + 4;
      if (trailer_bytes_ > limits_.header_limit) refuse(ec, 431, std::string(kHeaderTooLarge));
      return;
    }
    std::string_view v(value.data(), value.size());
    switch (f) {
      case http::field::host:
        ++hosts_;
        if (!valid_host(v)) bad_host_ = true;
        break;
      case http::field::transfer_encoding:
        transfer_encoding_ = true;
        break;
      case http::field::expect:
        if (core::iequals_ascii(v, "100-continue")) expect_continue = true;
        break;
      default:
        break;
    }
    request.headers.add({name.data(), name.size()}, v);
  }

  void on_header_impl(error_code& ec) override {
    if (bad_host_ || hosts_ > 1 || (hosts_ == 0 && request.version == 11)) {
      return refuse(ec, 400, "bad Host header");
    }
    // Beast marks a body chunked only when chunked is the last coding of the last line; any
    // other coding leaves the length unknown, and guessing would let a body pass as a request.
    if (transfer_encoding_ && !chunked()) {
      return refuse(ec, 400, http::make_error_code(http::error::bad_transfer_encoding).message());
    }
    // Every Connection line counts (Beast collects their tokens); an HTTP/1.0 message with a
    // Transfer-Encoding has faulty framing, so the connection ends after the reply.
    request.keep_alive = keep_alive() && !(transfer_encoding_ && request.version == 10);
    if (request.version == 10) expect_continue = false;
    // A chunked body is handed over one chunk line or chunk of data at a time, so that every
    // chunk line meets the limit before Beast reads it, however the bytes are cut.
    if (chunked()) eager(false);
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) declared_ = static_cast<std::size_t>(*length);  // within the body limit
  }

  // The body grows as bytes arrive; once half of a declared length is there, the rest is
  // reserved at once, so the last doubling neither copies nor overshoots the body.
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    const std::size_t size = request.body.size() + body.size();
    if (declared_ > request.body.capacity() && size > declared_ / 2 && size <= declared_) {
      request.body.reserve(declared_);
    }
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code&) override {
    if (size != 0) data_chunk_seen = true;
    chunk_left = size;
  }

  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 error_code&) override {
    request.body.append(body.data(), body.size());
    chunk_left = remain - body.size();
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  const WireLimits& limits_;
  int hosts_ = 0;
  bool bad_host_ = false;
  bool transfer_encoding_ = false;
  std::size_t trailer_bytes_ = 0;
  std::size_t declared_ = 0;  // Content-Length, 0 for none
};

RequestReader::RequestReader(WireLimits limits) : limits_(limits) {}
RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

RequestReader::Event RequestReader::feed(std::string_view bytes) {
  if (failed_) return Event::kFailed;
  std::size_t used = 0;
  Event event;
  if (pending_.empty()) {
    event = parse(bytes, used);
    if (used < bytes.size()) pending_.assign(bytes.substr(used));
  } else {
    pending_.append(bytes);
    event = parse(pending_, used);
    pending_.erase(0, used);
  }
  if (version_patch_) {
    // The request line names a later 1.x: parse it again from a copy that says 1.1.
    pending_[*version_patch_] = '1';
    version_patch_.reset();
    parser_.reset();
    used = 0;
    event = parse(pending_, used);
    pending_.erase(0, used);
  }
  if (event == Event::kFailed) pending_.clear();
  if (pending_.empty() && pending_.capacity() > 64) std::string().swap(pending_);
  return event;
}

Request RequestReader::take_request() {
  Request out = std::move(parser_->request);
  parser_.reset();
  return out;
}

RequestReader::Event RequestReader::fail(int status, std::string text) {
  failure_ = Response{};
  failure_.status = status;
  failure_.body = std::move(text);
  failed_head_ = head_message_ || (parser_ && parser_->request.method_known &&
                                   parser_->request.method == Method::kHead);
  parser_.reset();
  failed_ = true;
  return Event::kFailed;
}

// Beast waits inside a chunked body for a whole chunk line, or for the whole trailer section
// after the last chunk: both must end within the header limit. The refusal when `rest` (where
// Beast stands) passes it, or none. After chunk data (`after_data`) Beast first wants the CR LF
// that ends it and judges that on two bytes, however the bytes are cut: without it, none.
std::optional<RequestReader::Event> RequestReader::chunk_limit_fault(std::string_view rest,
                                                                     bool after_data) {
  if (after_data) {
    if (!rest.starts_with("\r\n")) return std::nullopt;
    rest.remove_prefix(2);
  }
  // A CR or LF within the limit ends the line, well-formed or not (Beast judges that).
  auto line_end = rest.find_first_of("\r\n");
  if ((line_end == std::string_view::npos ? rest.size() : line_end) > limits_.header_limit) {
    return fail(400, http::make_error_code(http::error::bad_chunk_extension).message());
  }
  // A line whose first CR is followed by another byte than LF is Beast's to refuse at once (a
  // bad line ending), on the line's own bytes, before any trailer could count.
  if (line_end != std::string_view::npos && rest[line_end] == '\r' &&
      line_end + 1 < rest.size() && rest[line_end + 1] != '\n') {
    return std::nullopt;
  }
  auto eol = rest.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  // After the last chunk (size 0) come the trailers, up to an empty line.
  if (!last_chunk_line(rest)) return std::nullopt;
  auto end = rest.find("\r\n\r\n", eol);
  if ((end == std::string_view::npos ? rest.size() : end + 4) - eol - 2 > limits_.header_limit) {
    return fail(431, std::string(kHeaderTooLarge));
  }
  return std::nullopt;
}

RequestReader::Event RequestReader::parse(std::string_view input, std::size_t& used) {
  if (parser_ && parser_->is_done()) return Event::kRequest;  // not taken yet
  if (!parser_) {
    if (input.empty() || input == "\r") return Event::kNeedMore;
    // One empty line before a request line is ignored.
    if (input.starts_with("\r\n")) used = 2;
    parser_ = std::make_unique<Parser>(limits_);
    head_message_ = false;
  }
  Parser& p = *parser_;
  bool beast_waits = false;  // Beast has seen every byte after `used` and wants more
  while (used < input.size() && !p.is_done()) {
    const bool in_header = !p.is_header_done();
    if (in_header && p.header_consumed == 0) head_message_ = input.substr(used).starts_with("HEAD ");
    // Beast re-reads the last chunk line from its start and takes at least five bytes there
    // ("0\r\n\r\n"; it asserts so). From any point it has reached inside a chunked body, a
    // complete message still has five bytes or more to come, so waiting for them stalls none.
    if (!in_header && p.chunked() && input.size() - used < 5) break;
    // Where Beast stands at a chunk line, the line (or the trailer section after the last
    // chunk) meets the limit before Beast reads it: the same refusal whether it is all at hand
    // or still coming.
    if (!in_header && p.chunked() && p.chunk_left == 0) {
      if (auto refused = chunk_limit_fault(input.substr(used), p.data_chunk_seen)) {
        return *refused;
      }
    }
    // The request line and the fields together must fit the limit (Beast counts the fields
    // alone).
    // Only bytes that could pass the limit are searched for the header's end, so a header
    // sent a byte at a time is not scanned again from its start on every piece.
    if (in_header && p.header_consumed + (input.size() - used) > limits_.header_limit) {
      std::string_view rest = input.substr(used);
      auto end = rest.find("\r\n\r\n");
      std::size_t size =
          p.header_consumed + (end == std::string_view::npos ? rest.size() : end + 4);
      if (size > limits_.header_limit) return fail(431, std::string(kHeaderTooLarge));
    }
    if (in_header && p.header_consumed == 0 && !p.header_whole) {
      // Beast reads what it has of a header on its first piece but only waits for the end on
      // later ones, so a fault would show in one cut and not in another: it gets the header
      // once it is whole. The search resumes where the last one ended.
      std::string_view rest = input.substr(used);
      auto end = rest.find("\r\n\r\n", p.header_scanned);
      if (end == std::string_view::npos) {
        p.header_scanned = rest.size() < 3 ? 0 : rest.size() - 3;
        break;
      }
      p.header_whole = true;
      const std::size_t eol = rest.find("\r\n");
      switch (line_version(rest.substr(0, eol))) {
        case LineVersion::kOtherMajor:
          return fail(505, std::string(status_text(505)));
        case LineVersion::kLaterMinor:
          version_patch_ = eol - 1;  // where the minor digit lies in the kept bytes
          return Event::kNeedMore;
        case LineVersion::kBadMethod:
          return fail(400, "Invalid http method");
        case LineVersion::kBadTarget:
          return fail(400, http::make_error_code(http::error::bad_target).message());
        case LineVersion::kBadVersion:
          return fail(400, http::make_error_code(http::error::bad_version).message());
        case LineVersion::kServed:
          break;
      }
    }
    error_code ec;
    std::size_t n = 0;
    // Beast and our storage throw only on exhaustion; the connection answers and closes.
    try {
      n = p.put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
    } catch (const std::length_error&) {
      return fail(431, std::string(kHeaderTooLarge));
    } catch (...) {
      return fail(400, "Bad Request");
    }
    used += n;
    if (in_header) p.header_consumed += n;
    if (p.refusal_status != 0) return fail(p.refusal_status, std::move(p.refusal_text));
    if (ec == http::error::need_more) {
      beast_waits = true;
      break;
    }
    if (ec == http::error::header_limit) return fail(431, std::string(kHeaderTooLarge));
    if (ec == http::error::body_limit) return fail(413, std::string(status_text(413)));
    // A method that is not even a token is no recognised method either.
    if (ec == http::error::bad_method) return fail(400, "Invalid http method");
    if (ec) return fail(400, ec.message());
  }
  if (p.is_done()) return Event::kRequest;
  if (!p.is_header_done()) return Event::kNeedMore;

  if (p.chunked()) {
    std::string_view rest = input.substr(used);
    if (auto refused = chunk_limit_fault(rest, p.data_chunk_seen)) return *refused;
    if (beast_waits && chunk_line_stuck(rest, p.data_chunk_seen)) {
      return fail(400, http::make_error_code(http::error::bad_chunk_extension).message());
    }
  }
  if (p.expect_continue && !p.continue_sent) {
    p.continue_sent = true;
    return Event::kSendContinue;
  }
  return Event::kNeedMore;
}

std::string_view continue_reply() {
  return "HTTP/1.1 100 Continue\r\n\r\n";
}

namespace {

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

// Header text from a handler never ends a header line early: control characters other than
// a tab are dropped.
void append_header_value(std::string& out, std::string_view text) {
  std::size_t kept = 0;  // start of the run not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte >= 0x20 && byte != 0x7f) || byte == '\t') continue;
    out.append(text.substr(kept, i - kept));
    kept = i + 1;
  }
  out.append(text.substr(kept));
}

}  // namespace

Response busy_reply() {
  Response res;
  res.status = 503;
  res.headers.set("Retry-After", "1");
  res.body = status_text(503);
  return res;
}

bool reply_has_body(const Response& res, bool head_request) {
  return !head_request && !(res.status < 200 || res.status == 204 || res.status == 304);
}

std::string serialize_response_head(const Response& res, bool keep_alive, unsigned version) {
  const bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
  std::string out;
  out.reserve(160 + res.headers.size() * 48);
  out.append("HTTP/1.1 ").append(std::to_string(res.status)).append(" ");
  out.append(status_text(res.status)).append("\r\nDate: ").append(current_http_date());
  // Every reply, the server's own refusals and static files included, is read as the type it
  // names: a browser never sniffs a plain-text error or an upload into a script or a page.
  out.append("\r\nX-Content-Type-Options: nosniff\r\n");
  bool has_type = false;
  for (const auto& h : res.headers) {
    if (core::iequals_ascii(h.name, "content-length") || core::iequals_ascii(h.name, "date") ||
        core::iequals_ascii(h.name, "connection") ||
        core::iequals_ascii(h.name, "x-content-type-options") ||
        core::iequals_ascii(h.name, "transfer-encoding")) {
      continue;
    }
    if (core::iequals_ascii(h.name, "content-type")) {
      if (bodyless) continue;
      has_type = true;
    }
    if (!is_token(h.name)) continue;
    out.append(h.name).append(": ");
    append_header_value(out, h.value);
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
  return out;
}

std::string serialize_response(const Response& res, bool head_request, bool keep_alive,
                               unsigned version) {
  std::string out = serialize_response_head(res, keep_alive, version);
  if (reply_has_body(res, head_request)) out.append(res.body);
  return out;
}

}  // namespace halvora::web
