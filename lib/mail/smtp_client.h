// Our SMTP client dialogue (RFC 5321) on Asio and OpenSSL: greeting, EHLO (HELO fallback),
// STARTTLS when offered, AUTH PLAIN, MAIL/RCPT/DATA, QUIT. One connection per delivery,
// closed in every case, the whole dialogue bounded by one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/error.h"

namespace halvora::mail {

// "smtp: A line must not contain CR or LF"
extern const core::Error ErrSMTPLineBreak;
// "smtp: server doesn't support AUTH"
extern const core::Error ErrSMTPNoAuth;
// "unencrypted connection"
extern const core::Error ErrSMTPUnencrypted;
// The dialogue ran past its deadline.
extern const core::Error ErrSMTPTimeout;

// The client side of TLS shared by every delivery of one transport: TLS 1.2 or later, peer
// verification, and the trusted roots (the system's, or SSL_CERT_FILE / SSL_CERT_DIR) loaded
// once, because OpenSSL needs tens of milliseconds to parse the system bundle.
struct TLSClientContext;
std::shared_ptr<const TLSClientContext> newTLSClientContext();

struct PlainAuth {
  std::string username;
  std::string password;
};

struct SMTPDelivery {
  std::string host;
  std::int64_t port = 0;
  std::optional<PlainAuth> auth;
  std::string from;
  std::string to;
  std::string message;  // CR LF lines; bare LF is turned into CR LF on the wire
  std::chrono::milliseconds deadline{0};
  std::shared_ptr<const TLSClientContext> tls;  // made for this delivery when null
};

// Runs the whole dialogue; errors carry the server's code and text, or the connection's.
core::Status deliverSMTP(const SMTPDelivery& d);

// Whether a password may go without TLS to a peer at `address` (its numeric text form): only
// the loopback address itself, 127.0.0.1 (also IPv4-mapped) or ::1. Other 127/8 addresses and
// anything unreadable count as remote.
bool isLoopbackAddress(std::string_view address);

// "host:port", with an IPv6 literal host in brackets.
std::string joinHostPort(std::string_view host, std::int64_t port);

// The DATA payload: bare LF made CR LF, a leading "." doubled, the closing ".\r\n" appended.
std::string dotStuff(std::string_view message);

}  // namespace halvora::mail
