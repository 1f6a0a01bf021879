#include "lib/sql/pg_dsn.h"

#include <libpq-fe.h>

#include <cstdlib>

namespace halvora::sql {
namespace {

struct Span {
  std::size_t begin, end;  // [begin, end) in the DSN
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Where a password sits in a URI DSN: the user information before the last "@" of the
// authority (or of the whole text, when a "?" in the password hides the "@"), and any
// "password" query parameter.
std::vector<Span> uri_password_spans(std::string_view dsn, std::size_t scheme_end) {
  std::vector<Span> out;
  const std::size_t query = std::min(dsn.find('?', scheme_end), dsn.size());
  std::size_t at = dsn.substr(0, query).rfind('@');
  if (at == std::string_view::npos || at < scheme_end) at = dsn.rfind('@');
  if (at != std::string_view::npos && at >= scheme_end) {
    const std::size_t colon = dsn.find(':', scheme_end);
    if (colon < at) out.push_back({colon + 1, at});
  }
  for (std::size_t i = query + 1; i < dsn.size();) {
    std::size_t amp = std::min(dsn.find('&', i), dsn.size());
    std::string_view pair = dsn.substr(i, amp - i);
    if (pair.starts_with("password=")) out.push_back({i + 9, amp});
    i = amp + 1;
  }
  return out;
}

// Where a password sits in a key=value DSN, read the way libpq reads it: the value of each
// "password" keyword, quoted or bare.
std::vector<Span> keyword_password_spans(std::string_view dsn, bool malformed) {
  std::vector<Span> out;
  std::size_t i = 0;
  const std::size_t n = dsn.size();
  while (i < n) {
    while (i < n && is_space(dsn[i])) ++i;
    const std::size_t key_begin = i;
    while (i < n && !is_space(dsn[i]) && dsn[i] != '=') ++i;
    const std::string_view key = dsn.substr(key_begin, i - key_begin);
    while (i < n && is_space(dsn[i])) ++i;
    if (i >= n || dsn[i] != '=') break;
    ++i;
    while (i < n && is_space(dsn[i])) ++i;
    std::size_t begin = i, end = i;
    if (i < n && dsn[i] == '\'') {
      begin = ++i;
      while (i < n && dsn[i] != '\'') i += dsn[i] == '\\' ? 2 : 1;
      end = std::min(i, n);
      ++i;
    } else {
      while (i < n && !is_space(dsn[i])) i += dsn[i] == '\\' ? 2 : 1;
      end = std::min(i, n);
    }
    if (key == "password") out.push_back({begin, malformed ? n : end});
  }
  return out;
}

std::vector<Span> password_spans(std::string_view dsn, bool malformed) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (dsn.starts_with(scheme)) return uri_password_spans(dsn, scheme.size());
  }
  return keyword_password_spans(dsn, malformed);
}

// dsn[begin, end) with each stretch that lies inside a span replaced by the mask.
std::string masked_piece(std::string_view dsn, std::size_t begin, std::size_t end,
                         const std::vector<Span>& spans) {
  std::string out;
  bool in_mask = false;
  for (std::size_t i = begin; i < end; ++i) {
    bool secret = false;
    for (const Span& s : spans) secret |= i >= s.begin && i < s.end;
    if (!secret) {
      out.push_back(dsn[i]);
    } else if (!in_mask) {
      out.append(kMaskedPassword);
    }
    in_mask = secret;
  }
  return out;
}

}  // namespace

std::string trim_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string mask_dsn_password(std::string_view dsn, std::string_view message, bool malformed) {
  const std::vector<Span> spans = password_spans(dsn, malformed);
  if (spans.empty()) return std::string(message);
  // libpq quotes the pieces of the DSN that it reports ("...: \"%s\"").
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t open = message.find('"', i);
    const std::size_t close = open == std::string_view::npos ? open : message.find('"', open + 1);
    if (close == std::string_view::npos) {
      out.append(message.substr(i));
      break;
    }
    out.append(message.substr(i, open + 1 - i));
    const std::string_view piece = message.substr(open + 1, close - open - 1);
    std::string shown(piece);
    for (std::size_t at = piece.empty() ? std::string_view::npos : dsn.find(piece);
         at != std::string_view::npos; at = dsn.find(piece, at + 1)) {
      bool overlaps = false;
      for (const Span& s : spans) overlaps |= at < s.end && at + piece.size() > s.begin;
      if (overlaps) {
        shown = masked_piece(dsn, at, at + piece.size(), spans);
        break;
      }
    }
    out.append(shown).push_back('"');
    i = close + 1;
  }
  // A password that still shows unquoted is masked as well.
  for (const Span& s : spans) {
    const std::string_view secret = dsn.substr(s.begin, s.end - s.begin);
    if (secret.size() < 3) continue;
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
      out.replace(at, secret.size(), kMaskedPassword);
      at += kMaskedPassword.size();
    }
  }
  return out;
}

core::Result<ConnectParams> postgres_connect_params(std::string_view dsn) {
  const std::string text(dsn);
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &err);
  if (options == nullptr) {
    std::string msg = err != nullptr ? trim_newline(err) : "postgres: out of memory";
    PQfreemem(err);
    return core::fail(mask_dsn_password(dsn, msg, /*malformed=*/true));
  }
  ConnectParams params;
  bool has_timeout = false;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    // libpq ignores empty values in parameter arrays, so leave them out here too.
    if (o->val == nullptr || *o->val == '\0') continue;
    params.emplace_back(o->keyword, o->val);
    has_timeout |= std::string_view(o->keyword) == "connect_timeout";
  }
  PQconninfoFree(options);
  const char* env_timeout = std::getenv("PGCONNECT_TIMEOUT");
  if (!has_timeout && (env_timeout == nullptr || *env_timeout == '\0')) {
    params.emplace_back("connect_timeout", std::to_string(kDefaultConnectTimeout.count()));
  }
  return params;
}

}  // namespace halvora::sql
