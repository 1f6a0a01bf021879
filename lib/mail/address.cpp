/*
 * Writes mailboxes for mail headers and checks mailboxes for validity; the two jobs are
 * independent, and format_address does not validate what it is given. format_address quotes the
 * local part where needed, then writes the display name as a quoted string or, when it is not
 * plain ASCII, as RFC 2047 encoded words. check_mailbox runs its checks from the whole to the
 * parts: total length, characters, local part, domain. The first failure ends it with a status
 * that names the reason. The later checks look at single bytes and rely on the character check
 * having passed.
 */
#include "lib/mail/address.h"

#include <cstdint>

#include "lib/core/base64.h"
#include "lib/core/hex.h"
#include "lib/core/text.h"

namespace halvora::mail {
namespace {

// RFC 2047 allows at most 75 characters in one encoded word.
constexpr std::size_t kMaxEncodedWord = 75;
// Both openings are 10 characters long and the close is 2, which leaves 63 of the 75 for encoded
// text.
constexpr std::string_view kWordOpenB = "=?utf-8?b?";
constexpr std::string_view kWordOpenQ = "=?utf-8?q?";
constexpr std::string_view kWordClose = "?=";

bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 bytes, as RFC 6532 allows
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Dots may only stand between atoms: "a.b" passes, while ".a", "a." and "a..b" do not and get
// quoted by format_address.
bool is_dot_atom(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (is_atext(c)) continue;
    if (c == '.' && i > 0 && s[i - 1] != '.' && i + 1 < s.size()) continue;
    return false;
  }
  return true;
}

std::string quote_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    // Within a quoted string only these two characters need a backslash.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool is_printable_ascii_or_blank(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Picks base64 for names with punctuation that Q encoding would mostly have to spell as "=XX".
// "Müller" stays readable as "M=C3=BCller"; "Müller, Jo" has a comma and goes to base64.
bool needs_b_encoding(std::string_view s) {
  return s.find_first_of("\"`#$%&'(),.:;<>@[]^{|}~") != std::string_view::npos;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes), so that encoded
// words never split a character.
std::size_t utf8_len(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  // Values from F8 up start no UTF-8 sequence and count as one byte, like the continuation bytes
  // below C0.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::size_t char_len_at(std::string_view s, std::size_t i) {
  std::size_t n = utf8_len(static_cast<unsigned char>(s[i]));
  // A sequence cut off by the end of the text counts as a single byte, so that callers never step
  // past the end.
  return i + n <= s.size() ? n : 1;
}

// Q encoding as RFC 2047 section 5(3) allows it inside a phrase.
bool q_literal(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

void q_append(std::string& out, unsigned char c) {
  if (q_literal(c)) {
    out.push_back(static_cast<char>(c));
  } else if (c == ' ') {
    // In Q encoding an underscore stands for a blank; a real underscore is not a literal here and
    // becomes "=5F".
    out.push_back('_');
  } else {
    out.push_back('=');
    core::append_hex(out, c, core::HexCase::kUpper);
  }
}

std::size_t q_len(std::string_view chunk) {
  std::size_t n = 0;
  // Has to agree with q_append, which writes one character for a literal or a blank and three for
  // anything else. Otherwise words could outgrow the limit.
  for (char c : chunk) n += (q_literal(static_cast<unsigned char>(c)) || c == ' ') ? 1 : 3;
  return n;
}

// Splits `s` at character boundaries into encoded words of at most 75 characters each,
// separated by one blank.
std::string encode_words(std::string_view s, bool b_encoding) {
  const std::string_view open = b_encoding ? kWordOpenB : kWordOpenQ;
  const std::size_t budget = kMaxEncodedWord - open.size() - kWordClose.size();
  std::string out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = start;
    while (end < s.size()) {
      std::size_t next = end + char_len_at(s, end);
      std::string_view candidate = s.substr(start, next - start);
      // Base64 turns every started group of three bytes into four characters: 45 bytes give 60 and
      // fit in 63, 46 would give 64. In Q form "é" costs 6, so ten of them fit in a word.
      std::size_t encoded = b_encoding ? 4 * ((candidate.size() + 2) / 3) : q_len(candidate);
      // The first character is taken whatever its size, so each round moves forward and the outer
      // loop ends.
      if (encoded > budget && end > start) break;
      end = next;
    }
    std::string_view chunk = s.substr(start, end - start);
    // Readers drop white space between neighbouring encoded words, so this blank does not show up
    // in the name.
    if (!out.empty()) out.push_back(' ');
    out.append(open);
    if (b_encoding) {
      out.append(core::base64_encode(chunk));
    } else {
      for (char c : chunk) q_append(out, static_cast<unsigned char>(c));
    }
    out.append(kWordClose);
    start = end;
  }
  return out;
}

}  // namespace

std::string format_address(std::string_view name, std::string_view address) {
  std::size_t at = address.rfind('@');
  std::string_view local = at == std::string_view::npos ? address : address.substr(0, at);
  std::string_view domain =
      at == std::string_view::npos ? std::string_view{} : address.substr(at + 1);

  std::string bracketed = "<";
  if (is_dot_atom(local)) {
    bracketed.append(local);
  } else {
    bracketed.append(quote_string(local));
  }
  bracketed.append("@").append(domain).append(">");

  if (name.empty()) return bracketed;
  if (is_printable_ascii_or_blank(name)) return quote_string(name) + " " + bracketed;
  // The encoded words stand outside quotes, because RFC 2047 does not let them appear inside a
  // quoted string.
  return encode_words(name, needs_b_encoding(name)) + " " + bracketed;
}

}  // namespace halvora::mail

namespace halvora::mail {
namespace {

// Counted in bytes, so a label in UTF-8 reaches the limit with fewer characters.
constexpr std::size_t kMaxDomainLabelBytes = 63;

core::Status refuse(std::string_view why) {
  return core::fail("invalid mailbox: " + std::string(why));
}

// Marks and embeddings that reorder the text around them: an address holding one reads
// differently from what it is ("rtl\u202egnp.exe@x" shows as "rtlexe.png@x").
bool is_bidi_control(char32_t cp) {
  return cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Every byte decodes as UTF-8 and no code point is a control character (C0, DEL, C1) or a
// bidirectional control.
core::Status check_characters(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // An ASCII byte is its own code point; only bytes from 0x80 up are decoded.
    char32_t cp = static_cast<unsigned char>(s[i]);
    std::size_t n = cp < 0x80 ? 1 : core::decode_utf8(s, i, cp);
    if (n == 0) return refuse("not valid UTF-8");
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return refuse("control character");
    if (is_bidi_control(cp)) return refuse("bidirectional control character");
    i += n;
  }
  return {};
}

core::Status check_local_part(std::string_view local) {
  if (local.empty()) return refuse("empty local part");
  // The limit includes the quotes and backslashes of a quoted local part.
  if (local.size() > kMaxLocalPartBytes) return refuse("local part longer than 64 bytes");
  if (local.front() == '"') {
    // Quoted-string: qtextSMTP (printable ASCII but '"' and '\', or UTF-8) and quoted pairs.
    for (std::size_t i = 1; i < local.size(); ++i) {
      const char c = local[i];
      if (c == '\\') {
        // Steps over the escaped character unseen, so that \" does not close the string. A
        // backslash as the last byte has nothing to escape and is refused.
        if (++i >= local.size()) return refuse("unterminated quoted local part");
        continue;
      }
      if (c == '"') {
        // The closing quote must be the last byte: "a b" in quotes passes, and so does an empty
        // pair of quotes, but not "a"b.
        if (i + 1 != local.size()) return refuse("text after the quoted local part");
        return {};
      }
    }
    return refuse("unterminated quoted local part");
  }
  // Dot-string: atoms of atext (or UTF-8) joined by single dots.
  for (std::size_t i = 0; i < local.size(); ++i) {
    const auto c = static_cast<unsigned char>(local[i]);
    if (c == '.') {
      if (i == 0 || i + 1 == local.size() || local[i - 1] == '.') {
        return refuse("misplaced \".\" in the local part");
      }
      continue;
    }
    if (!is_atext(c)) {
      // is_atext accepts every byte from 0x80 up, so the byte shown here is ASCII and never a
      // piece of a longer character.
      return refuse("character " + core::quote(std::string_view(local).substr(i, 1)) +
                    " outside a quoted local part");
    }
  }
  return {};
}

bool is_ldh(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// "[" 1.2.3.4 "]", "[IPv6:" ... "]" or a general literal "[tag:" dcontent "]".
core::Status check_address_literal(std::string_view lit) {
  // Three bytes is the least that leaves something between the brackets. The content is checked by
  // character only; no number or tag in it is parsed.
  if (lit.size() < 3 || lit.back() != ']') return refuse("malformed address literal");
  std::string_view inner = lit.substr(1, lit.size() - 2);
  for (char c : inner) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || c == '[' || c == ']' || c == '\\') {
      return refuse("malformed address literal");
    }
  }
  return {};
}

core::Status check_domain(std::string_view domain) {
  if (domain.empty()) return refuse("empty domain");
  if (domain.front() == '[') return check_address_literal(domain);
  std::size_t start = 0;
  // `<=` gives the text after a final dot its own turn: for "x.org." start reaches 6, the size,
  // and the empty label is refused. Without the dot, start ends one past the size and the loop
  // stops.
  while (start <= domain.size()) {
    std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    std::string_view label = domain.substr(start, dot - start);
    if (label.empty()) return refuse("empty domain label");
    if (label.size() > kMaxDomainLabelBytes) return refuse("domain label longer than 63 bytes");
    if (label.front() == '-' || label.back() == '-') {
      return refuse("domain label starts or ends with \"-\"");
    }
    for (char c : label) {
      const auto u = static_cast<unsigned char>(c);
      // Non-ASCII bytes pass, which admits internationalized labels in UTF-8; check_characters has
      // already verified their encoding.
      if (u < 0x80 && !is_ldh(u)) {
        return refuse("character " + core::quote(std::string_view(&c, 1)) + " in the domain");
      }
    }
    start = dot + 1;
  }
  return {};
}

}  // namespace

core::Status check_mailbox(std::string_view address) {
  // Comes first so that the scans below run on short input only.
  if (address.size() > kMaxMailboxBytes) return refuse("longer than 254 bytes");
  if (auto st = check_characters(address); !st) return st;
  // A quoted local part may hold an "@" but a domain may not, so the last one is the separator.
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return refuse("no \"@\"");
  if (auto st = check_local_part(address.substr(0, at)); !st) return st;
  return check_domain(address.substr(at + 1));
}

}  // namespace halvora::mail
