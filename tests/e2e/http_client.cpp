/*
 * Sends raw requests to a loopback server and cuts the bytes that come back into replies.
 * request() builds the text and passes it through send_raw() and read_reply(); fill() appends what
 * arrives to buf_, and read_reply() removes one reply from its front, leaving the rest for the
 * next call. closed_by_peer() looks into the same buffer, so pending replies have to be read
 * before it is asked. After a failed connect fd_ is -1, and sending and receiving then fail.
 */
#include "tests/e2e/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/core/text.h"

namespace halvora::e2e {

std::string Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::iequals_ascii(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Reply::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (core::iequals_ascii(k, name)) out.push_back(v);
  }
  return out;
}

bool Reply::has(std::string_view name) const {
  return !all(name).empty();
}

Client::Client(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to a
    // closed connection would kill the test program with SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Client::fill() {
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool Client::closed_by_peer() {
  while (true) {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    // A reset counts as closed: it arrives when the server closes with request bytes still unread.
    // A timeout does not count.
    if (n < 0) return errno == ECONNRESET;
    buf_.push_back(c);
  }
}

std::optional<Reply> Client::read_reply(bool head_request) {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  Reply r;
  std::size_t eol = head.find("\r\n");
  std::string status_line = head.substr(0, eol);
  // "HTTP/1.1 200" has 12 characters: the code starts at index 9 and the reason at 13.
  if (status_line.size() < 12) return std::nullopt;
  r.status = std::atoi(status_line.c_str() + 9);
  r.reason = status_line.size() > 13 ? status_line.substr(13) : std::string();
  while (eol != std::string::npos) {
    std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string line =
        head.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace_back(line.substr(0, colon),
                           std::string(core::trim_space(line.substr(colon + 1))));
  }
  if (head_request || r.status == 204 || r.status == 304 || r.status < 200) return r;
  // A missing header gives 0 and so an empty body; chunked bodies are not decoded.
  std::size_t length = std::strtoul(r.header("Content-Length").c_str(), nullptr, 10);
  while (buf_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  r.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return r;
}

std::optional<Reply> Client::request(std::string_view method, std::string_view target,
                                     const std::vector<std::string>& extra, std::string_view body) {
  std::string raw;
  raw.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& line : extra) raw.append(line).append("\r\n");
  if (!body.empty() || method == "POST") {
    raw.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  raw.append("\r\n").append(body);
  if (!send_raw(raw)) return std::nullopt;
  return read_reply(method == "HEAD");
}

std::string cookie_id(std::string_view set_cookie) {
  auto eq = set_cookie.find('=');
  auto semi = set_cookie.find(';');
  // In "halvora_session=ab; path=/" the signs stand at 15 and 18, so 18 - 15 - 1 = 2 characters
  // are taken. Without a semicolon the rest of the text is the id.
  if (eq == std::string_view::npos) return {};
  return std::string(
      set_cookie.substr(eq + 1, semi == std::string_view::npos ? semi : semi - eq - 1));
}

}  // namespace halvora::e2e
