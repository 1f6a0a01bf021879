/*
 * Carries out one mail delivery as a blocking dialogue built from asynchronous Asio operations.
 * deliver_smtp borrows or makes a TLS context and gives the delivery to a Conversation, whose
 * run() connects, greets, upgrades to TLS and logs in where applicable, then sends envelope and
 * message. Network steps go through await(), which drives the conversation's own io_context until
 * the common deadline. Three members link the steps: inbuf_ holds bytes received but not yet
 * consumed, ext_ the extensions of the latest EHLO, and encrypted_ selects the TLS stream or the
 * bare socket. Order matters, because start_tls() replaces ext_ before run() looks for AUTH.
 */
#include "lib/mail/smtp_client.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <exception>
#include <map>
#include <vector>

#include "lib/core/base64.h"
#include "lib/mail/address.h"

namespace halvora::mail {

namespace asio = boost::asio;

const core::Error kErrSmtpLineBreak("smtp: A line must not contain CR or LF");
const core::Error kErrSmtpNoAuth("smtp: server doesn't support AUTH");
const core::Error kErrSmtpUnencrypted("unencrypted connection");
const core::Error kErrSmtpTimeout("smtp: delivery deadline exceeded");

// Two degrees of failure: a null ctx stops a delivery before it connects, while a usable ctx with
// a non-empty error stops it only when it reaches STARTTLS.
struct TlsClientContext {
  SSL_CTX* ctx = nullptr;
  std::string error;  // why the context or its trusted roots could not be set up
  TlsClientContext() = default;
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;
  ~TlsClientContext() { SSL_CTX_free(ctx); }
};

namespace {

// Takes the oldest entry of the thread's error queue, which is usually the root cause, and drops
// the rest so that a later failure doesn't report stale entries.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::shared_ptr<const TlsClientContext> new_tls_client_context() {
  auto t = std::make_shared<TlsClientContext>();
  t->ctx = SSL_CTX_new(TLS_client_method());
  if (t->ctx == nullptr) {
    t->error = "smtp: tls setup: " + openssl_error();
    return t;
  }
  SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION);
  // With this flag a client handshake fails when the server's certificate chain doesn't verify;
  // the null callback leaves OpenSSL's own verdict unchanged.
  SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(t->ctx) != 1) {
    t->error = "smtp: load trusted roots: " + openssl_error();
  }
  return t;
}

namespace {

namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The name we greet with.
constexpr std::string_view kLocalHostName = "localhost";
// Bounds on what a server may make us buffer.
constexpr std::size_t kMaxReplyLine = 64 * 1024;
// Together with the line limit this caps the text of one reply at 1000 * 65536 bytes, or 62.5 MiB.
constexpr std::size_t kMaxReplyLines = 1000;

// Each entry of lines is the text after the code and its separator, so "250-SIZE 10" is kept as
// "SIZE 10".
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
};

// Rebuilds the server's answer as one error text: code 550 with lines "a" and "b" gives "550 a", a
// line feed, then "b". The zero padding keeps a code such as 050 at three digits.
core::Error reply_error(const Reply& r) {
  std::string text;
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(r.lines[i]);
  }
  return core::Error(fmt::format("{:03d} {}", r.code, text));
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4() == asio::ip::address_v4::loopback();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6) == asio::ip::address_v4::loopback();
  }
  return v6.is_loopback();
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Serves a single dialogue. It keeps references to the delivery and the TLS context, so both must
// outlive it, and its deadline starts at construction: a delivery with a deadline of 0 ms times
// out at its first network wait.
class Conversation {
 public:
  Conversation(const SmtpDelivery& d, const TlsClientContext& tls)
      : d_(d),
        tls_(tls),
        tls_ctx_(shared_handle(tls.ctx)),
        stream_(io_, tls_ctx_),
        deadline_(std::chrono::steady_clock::now() + d.deadline) {}

  ~Conversation() {
    error_code ignored;
    stream_.next_layer().close(ignored);
  }

  core::Status run() {
    if (has_line_break(d_.from) || has_line_break(d_.to)) return core::fail(kErrSmtpLineBreak);
    // Only a well-formed mailbox goes between "<" and ">": anything else could end the path
    // early and smuggle parameters or commands onto the line.
    if (auto st = check_mailbox(d_.from); !st) return core::fail_wrap("smtp: sender", st.error());
    if (auto st = check_mailbox(d_.to); !st) return core::fail_wrap("smtp: recipient", st.error());
    if (auto st = connect(); !st) return st;

    auto greeting = read_reply();
    if (!greeting) return core::fail(greeting.error());
    if (greeting->code != 220) return core::fail(reply_error(*greeting));

    // Stays false after the HELO fallback; the login below is then skipped and the mail goes on
    // without it.
    bool ehlo_ok = false;
    if (auto st = hello(ehlo_ok); !st) return st;

    // Once STARTTLS is offered, a failed upgrade ends the delivery; there is no return to plain
    // text.
    if (ext_.contains("STARTTLS")) {
      if (auto st = start_tls(); !st) return st;
    }

    if (d_.auth && ehlo_ok) {
      if (!ext_.contains("AUTH")) return core::fail(kErrSmtpNoAuth);
      if (!encrypted_ && !connected_to_loopback()) return core::fail(kErrSmtpUnencrypted);
      std::string creds;
      // PLAIN joins an empty authorization identity, the username and the password with NUL bytes:
      // "u" and "p" become 00 75 00 70, sent as "AHUAcA==". The counted append is needed because
      // "\0" as a C string would add nothing.
      creds.append(1, '\0').append(d_.auth->username).append(1, '\0').append(d_.auth->password);
      if (auto st = command("AUTH PLAIN " + core::base64_encode(creds), {235}); !st) return st;
    }

    // Parameters are added only when announced, since a server may reject unknown ones. After HELO
    // ext_ is empty and the plain form is sent.
    std::string mail = "MAIL FROM:<" + d_.from + ">";
    if (ext_.contains("8BITMIME")) mail += " BODY=8BITMIME";
    if (ext_.contains("SMTPUTF8")) mail += " SMTPUTF8";
    if (auto st = command(mail, {250}); !st) return st;
    if (auto st = command("RCPT TO:<" + d_.to + ">", {250, 251}); !st) return st;
    if (auto st = command("DATA", {354}); !st) return st;
    // Uses write() and expect() instead of command(), because dot_stuff() already supplies the
    // final line end and terminator.
    if (auto st = write(dot_stuff(d_.message)); !st) return st;
    if (auto st = expect({250}); !st) return st;
    return command("QUIT", {221});
  }

 private:
  // Runs one asynchronous operation to completion or until the deadline; on the deadline the
  // socket is closed, which aborts the operation.
  template <typename Start>
  core::Result<error_code> await(Start&& start) {
    bool done = false;
    error_code result;
    start([&](const error_code& ec, auto&&...) {
      result = ec;
      done = true;
    });
    // An io_context that has run out of work stays stopped, so without restart() the second
    // operation would not run at all.
    io_.restart();
    io_.run_until(deadline_);
    if (done) return result;
    error_code ignored;
    stream_.next_layer().close(ignored);
    resolver_.cancel();
    // The aborted operation's handler still refers to done, result and the caller's locals.
    // Running the context until it is empty lets that handler finish before this frame goes away.
    io_.restart();
    io_.run();
    return core::fail(kErrSmtpTimeout);
  }

  core::Status connect() {
    const std::string addr = join_host_port(d_.host, d_.port);
    // Checked before the cast to 16 bits below, where 65561 would silently become port 25.
    if (d_.port <= 0 || d_.port > 65535) {
      return core::fail(fmt::format("dial tcp {}: invalid port", addr));
    }
    const std::string port = std::to_string(d_.port);
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    auto ip = asio::ip::make_address(d_.host, ec);
    if (!ec) {
      // A numeric address needs no name lookup and becomes the only endpoint.
      endpoints.emplace_back(ip, static_cast<unsigned short>(d_.port));
    } else {
      tcp::resolver::results_type found;
      auto waited = await([&](auto handler) {
        resolver_.async_resolve(d_.host, port, [&, handler](const error_code& e, auto results) {
          found = std::move(results);
          handler(e);
        });
      });
      // await() reports on two levels: a failed Result means the deadline passed, while a non-zero
      // error_code inside it is the operation's own failure.
      if (!waited) return core::fail(waited.error());
      if (*waited) return core::fail(fmt::format("dial tcp {}: {}", addr, waited->message()));
      for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    }
    auto waited = await([&](auto handler) {
      // Tries the endpoints in order until one accepts, all within the same deadline.
      asio::async_connect(stream_.next_layer(), endpoints,
                          [handler](const error_code& e, const tcp::endpoint&) { handler(e); });
    });
    if (!waited) return core::fail(waited.error());
    if (*waited) return core::fail(fmt::format("dial tcp {}: {}", addr, waited->message()));
    return {};
  }

  // Judged by the address actually connected, not by the configured name: a resolver could
  // map any name elsewhere.
  bool connected_to_loopback() {
    error_code ec;
    const tcp::endpoint peer = stream_.next_layer().remote_endpoint(ec);
    // An unreadable peer address counts as remote, so the password is withheld.
    return !ec && is_loopback(peer.address());
  }

  // EHLO, or HELO when the server refuses EHLO; keeps the extensions of an EHLO answer.
  core::Status hello(bool& ehlo_ok) {
    auto reply = round_trip(fmt::format("EHLO {}", kLocalHostName));
    if (!reply) return core::fail(reply.error());
    // Any other code leads to HELO; only a failed write or read ends the dialogue here.
    if (reply->code == 250) {
      ehlo_ok = true;
      read_extensions(*reply);
      return {};
    }
    ehlo_ok = false;
    ext_.clear();
    return command(fmt::format("HELO {}", kLocalHostName), {250});
  }

  void read_extensions(const Reply& r) {
    ext_.clear();
    // Starts at 1 because the first line of an EHLO answer is the server's greeting, not an
    // extension.
    for (std::size_t i = 1; i < r.lines.size(); ++i) {
      std::string_view line = r.lines[i];
      std::size_t sp = line.find(' ');
      std::string key(line.substr(0, sp));
      // Keys are upper-cased so that lookups with upper-case names match whatever case the server
      // used: "size 1000" is stored as SIZE with the value "1000". A repeated keyword keeps its
      // last value.
      for (char& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      ext_[key] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    }
  }

  core::Status start_tls() {
    if (auto st = command("STARTTLS", {220}); !st) return st;
    // Nothing the server sent before the handshake may be read as if it came over TLS.
    inbuf_.clear();
    // Missing trusted roots matter only from here on, so deliveries to servers without STARTTLS
    // still work.
    if (!tls_.error.empty()) return core::fail(tls_.error);

    SSL* ssl = stream_.native_handle();
    error_code not_ip;
    asio::ip::make_address(d_.host, not_ip);
    if (!not_ip) {
      // An address is matched against the IP entries of the certificate. No server name is sent,
      // as that TLS extension carries only host names.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), d_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, d_.host.c_str());
      // Refuses patterns such as "f*.example.org"; a whole-label "*.example.org" can still match.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Must precede the handshake. Chain verification alone would accept a trusted certificate
      // issued for a different host.
      SSL_set1_host(ssl, d_.host.c_str());
    }

    auto waited = await([&](auto handler) {
      stream_.async_handshake(ssl::stream_base::client,
                              [handler](const error_code& e) { handler(e); });
    });
    if (!waited) return core::fail(waited.error());
    if (*waited) {
      std::string text = fmt::format("smtp: tls handshake: {}", waited->message());
      // Adds the certificate problem, such as an expired certificate, to the handshake's general
      // message.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verify));
      return core::fail(text);
    }
    // From here write() and read_line() use the TLS stream, so this may be set only after the
    // handshake has succeeded.
    encrypted_ = true;

    // The earlier extension list came in plain text and may differ under TLS, so it is asked for
    // again. HELO is no alternative here: anything but 250 fails the delivery.
    auto reply = round_trip(fmt::format("EHLO {}", kLocalHostName));
    if (!reply) return core::fail(reply.error());
    if (reply->code != 250) return core::fail(reply_error(*reply));
    read_extensions(*reply);
    return {};
  }

  // Sends one command line and requires one of `codes` in the reply.
  core::Status command(std::string_view line, std::initializer_list<int> codes) {
    if (auto st = write(std::string(line) + "\r\n"); !st) return st;
    return expect(codes);
  }

  core::Status expect(std::initializer_list<int> codes) {
    auto reply = read_reply();
    if (!reply) return core::fail(reply.error());
    for (int c : codes) {
      if (reply->code == c) return {};
    }
    return core::fail(reply_error(*reply));
  }

  // Returns the reply whatever its code, for callers that decide on the code themselves.
  core::Result<Reply> round_trip(std::string_view line) {
    if (auto st = write(std::string(line) + "\r\n"); !st) return core::fail(st.error());
    return read_reply();
  }

  core::Status write(const std::string& data) {
    auto waited = await([&](auto handler) {
      auto done = [handler](const error_code& e, std::size_t) { handler(e); };
      if (encrypted_) {
        // The buffer only points into data; that suffices because await() returns after the
        // handler has run, even on a timeout.
        asio::async_write(stream_, asio::buffer(data), done);
      } else {
        asio::async_write(stream_.next_layer(), asio::buffer(data), done);
      }
    });
    if (!waited) return core::fail(waited.error());
    if (*waited) return core::fail(fmt::format("smtp: write: {}", waited->message()));
    return {};
  }

  // A read may bring in more than one line; the surplus stays in inbuf_ for the next call. With
  // "250-a\r\n250 b\r\n" buffered, n is 7, the line becomes "250-a" and "250 b\r\n" remains.
  core::Result<std::string> read_line() {
    std::size_t n = 0;
    auto waited = await([&](auto handler) {
      auto done = [&n, handler](const error_code& e, std::size_t got) {
        n = got;
        handler(e);
      };
      auto buf = asio::dynamic_buffer(inbuf_, kMaxReplyLine);
      if (encrypted_) {
        asio::async_read_until(stream_, buf, '\n', done);
      } else {
        asio::async_read_until(stream_.next_layer(), buf, '\n', done);
      }
    });
    if (!waited) return core::fail(waited.error());
    // Asio reports not_found when the buffer reaches kMaxReplyLine without a line feed.
    if (*waited == asio::error::not_found) return core::fail("smtp: reply line too long");
    if (*waited) return core::fail(fmt::format("smtp: read: {}", waited->message()));
    std::string line = inbuf_.substr(0, n - 1);
    inbuf_.erase(0, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // A reply: lines "ddd-text" ending with "ddd text" (or a bare "ddd"), one code throughout.
  core::Result<Reply> read_reply() {
    Reply r;
    for (std::size_t i = 0; i < kMaxReplyLines; ++i) {
      auto line = read_line();
      if (!line) return core::fail(line.error());
      const std::string& l = *line;
      // The length test comes first so that the three index accesses stay in range. The casts are
      // needed because isdigit is undefined for negative char values.
      bool digits = l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                    std::isdigit(static_cast<unsigned char>(l[1])) &&
                    std::isdigit(static_cast<unsigned char>(l[2]));
      if (!digits || (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
        return core::fail(fmt::format("smtp: malformed reply line {:?}", l.substr(0, 80)));
      }
      int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
      // The first line sets the code and later ones must repeat it: "250-a" followed by "550 b" is
      // rejected.
      if (i > 0 && code != r.code) {
        return core::fail(
            fmt::format("smtp: reply code changed within a reply {:?}", l.substr(0, 80)));
      }
      r.code = code;
      r.lines.push_back(l.size() > 4 ? l.substr(4) : "");
      // A hyphen after the code announces another line. The length test guards the access to l[3].
      if (l.size() == 3 || l[3] == ' ') return r;
    }
    return core::fail("smtp: reply has too many lines");
  }

  // The shared SSL_CTX, with one more reference that the asio context below releases.
  static SSL_CTX* shared_handle(SSL_CTX* ctx) {
    // Without this reference, the end of one conversation would free a context that other
    // deliveries still use.
    if (ctx != nullptr) SSL_CTX_up_ref(ctx);
    return ctx;
  }

  const SmtpDelivery& d_;
  const TlsClientContext& tls_;
  // Declared before the stream and the resolver, which are built on it and must be destroyed
  // first.
  asio::io_context io_;
  ssl::context tls_ctx_;
  ssl::stream<tcp::socket> stream_;
  tcp::resolver resolver_{io_};
  std::chrono::steady_clock::time_point deadline_;
  bool encrypted_ = false;
  std::string inbuf_;
  // The transparent comparator lets contains() take a string literal without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> ext_;
};

}  // namespace

// Parses without resolving, so a host name such as "localhost" yields false.
bool is_loopback_address(std::string_view address) {
  error_code ec;
  const asio::ip::address parsed = asio::ip::make_address(address, ec);
  return !ec && is_loopback(parsed);
}

std::string join_host_port(std::string_view host, std::int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Walks the bytes once, remembering the previous one and whether a line begins. "x\n.y" turns into
// "x\r\n..y\r\n.\r\n": the line feed gains a CR, the dot is doubled, and the missing line end
// precedes the terminator. An empty message yields the terminator alone.
std::string dot_stuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  char prev = '\0';
  for (char c : message) {
    if (line_start && c == '.') out.push_back('.');
    if (c == '\n' && prev != '\r') out.push_back('\r');
    out.push_back(c);
    line_start = c == '\n';
    prev = c;
  }
  if (!out.empty() && !out.ends_with("\r\n")) out.append("\r\n");
  out.append(".\r\n");
  return out;
}

core::Status deliver_smtp(const SmtpDelivery& d) {
  try {
    // Declared before the conversation, so the context outlives the reference held there.
    std::shared_ptr<const TlsClientContext> tls = d.tls ? d.tls : new_tls_client_context();
    // Asio's context constructor throws on a null handle; returning here keeps the more precise
    // setup error.
    if (tls->ctx == nullptr) return core::fail(tls->error);
    Conversation c(d, *tls);
    return c.run();
  } catch (const std::exception& e) {
    return core::fail(fmt::format("smtp: {}", e.what()));
  }
}

}  // namespace halvora::mail
