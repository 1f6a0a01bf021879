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
extern const core::Error kErrSmtpLineBreak;
// "smtp: server doesn't support AUTH"
extern const core::Error kErrSmtpNoAuth;
// "unencrypted connection"
extern const core::Error kErrSmtpUnencrypted;
// The dialogue ran past its deadline.
extern const core::Error kErrSmtpTimeout;

// The client side of TLS shared by every delivery of one transport: TLS 1.2 or later, peer
// verification, and the trusted roots (the system's, or SSL_CERT_FILE / SSL_CERT_DIR) loaded
// once, because OpenSSL needs tens of milliseconds to parse the system bundle.
struct TlsClientContext;
std::shared_ptr<const TlsClientContext> new_tls_client_context();

struct PlainAuth {
  std::string username;
  std::string password;
};

struct SmtpDelivery {
  std::string host;
  std::int64_t port = 0;
  std::optional<PlainAuth> auth;
  std::string from;
  std::string to;
  std::string message;  // CR LF lines; bare LF is turned into CR LF on the wire
  std::chrono::milliseconds deadline{0};
  std::shared_ptr<const TlsClientContext> tls;  // made for this delivery when null
};

// Runs the whole dialogue; errors carry the server's code and text, or the connection's.
core::Status deliver_smtp(const SmtpDelivery& d);

// Whether a password may go without TLS to a peer at `address` (its numeric text form): only
// the loopback address itself, 127.0.0.1 (also IPv4-mapped) or ::1. Other 127/8 addresses and
// anything unreadable count as remote.
bool is_loopback_address(std::string_view address);

// "host:port", with an IPv6 literal host in brackets.
std::string join_host_port(std::string_view host, std::int64_t port);

// The DATA payload: bare LF made CR LF, a leading "." doubled, the closing ".\r\n" appended.
std::string dot_stuff(std::string_view message);

}  // namespace halvora::mail
