// A deliberately plain HTTP/1.1 client over a blocking loopback socket: it writes exactly the
// bytes a test gives and reads replies as they come, so tests see what a browser would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvora::e2e {

struct Reply {
  int status = 0;
  std::string reason;  // the status line's text after the code
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of `name` (any letter case), or empty text.
  std::string header(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const;
};

class Client {
 public:
  // Connects to 127.0.0.1:`port`; reads give up after 10 seconds.
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send_raw(std::string_view bytes);
  // The next reply; none when the connection closed or timed out first. A reply to HEAD has
  // no body whatever its Content-Length says.
  std::optional<Reply> read_reply(bool head_request = false);
  // True when the server closed the connection (reads end).
  bool closed_by_peer();

  // One request: `extra` header lines are written as given ("Cookie: a=b").
  std::optional<Reply> request(std::string_view method, std::string_view target,
                               const std::vector<std::string>& extra = {},
                               std::string_view body = {});

 private:
  bool fill();
  int fd_ = -1;
  std::string buf_;
};

// The session id in a Set-Cookie value "name=id; ...".
std::string cookie_id(std::string_view set_cookie);

}  // namespace halvora::e2e
