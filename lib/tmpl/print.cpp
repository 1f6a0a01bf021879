/*
 * Renders template values as text in two forms. print_value appends a value's plain form and
 * recurses into containers, while format_printf walks a format string, fills a fresh Directive for
 * each '%' and passes it with the next argument to format_one. That function builds the body in a
 * temporary string and hands it to pad, or prints straight into the output when there is nothing
 * to pad. Output is appended to the caller's string, and a problem in a format shows up as "%!"
 * text in that output rather than as an error return.
 */
#include "lib/tmpl/print.h"

#include <fmt/format.h>

#include <cmath>

#include "lib/core/text.h"

namespace halvora::tmpl::detail {
namespace {

// Widths and precisions beyond this print as an error, so no format can ask for gigabytes.
constexpr int kMaxWidth = 10000;

// Takes the offset in seconds and drops what is left over after whole minutes. For -19800 the sign
// is '-', 19800 / 3600 gives hour 5 and 330 % 60 gives minute 30, so it prints "-05:30".
void print_offset(std::string& out, int offset) {
  int a = offset < 0 ? -offset : offset;
  out += offset < 0 ? '-' : '+';
  out += static_cast<char>('0' + a / 36000 % 10);
  out += static_cast<char>('0' + a / 3600 % 10);
  out += ':';
  out += static_cast<char>('0' + (a / 60) % 60 / 10);
  out += static_cast<char>('0' + (a / 60) % 10);
}

void two_digits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void put_two_digits(char* at, int v) {
  at[0] = static_cast<char>('0' + v / 10 % 10);
  at[1] = static_cast<char>('0' + v % 10);
}

void print_time(std::string& out, const Time& t) {
  core::CivilTime c = core::civil_time(t);
  if (c.year >= 0 && c.year <= 9999) {
    // Tables print a time per cell: one append of "2025-03-01 14:05:09 " rather than twenty.
    char b[20] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0',
                  ' ', '0', '0', ':', '0', '0', ':', '0', '0', ' '};
    // A four-digit year splits into two pairs, 2025 into 20 and 25. The year check above keeps
    // both pairs within two digits.
    put_two_digits(b, c.year / 100);
    put_two_digits(b + 2, c.year % 100);
    put_two_digits(b + 5, static_cast<int>(c.month));
    put_two_digits(b + 8, static_cast<int>(c.day));
    put_two_digits(b + 11, c.hour);
    put_two_digits(b + 14, c.minute);
    put_two_digits(b + 17, c.second);
    // The array holds exactly 20 characters with no terminator, so its size is the length to
    // append. The last one is the space before the zone.
    out.append(b, sizeof b);
  } else {
    // Negative years and years past 9999 do not fit the fixed buffer, so they are printed at their
    // full length.
    fmt::format_to(std::back_inserter(out), "{}", c.year);
    out += '-';
    two_digits(out, static_cast<int>(c.month));
    out += '-';
    two_digits(out, static_cast<int>(c.day));
    out += ' ';
    two_digits(out, c.hour);
    out += ':';
    two_digits(out, c.minute);
    out += ':';
    two_digits(out, c.second);
    out += ' ';
  }
  if (t.offset_seconds == 0) {
    out += "UTC";
  } else {
    print_offset(out, t.offset_seconds);
  }
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is two bytes but counts
// as one. Widths are therefore in characters, not bytes.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A character code as text; codes outside Unicode print as U+FFFD.
void append_code_point(std::string& out, std::int64_t cp) {
  // The range is checked on the 64-bit value, before the cast. Casting first would wrap
  // 0x100000041 round to 'A'.
  core::append_utf8(out, cp < 0 || cp > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(cp));
}

// One parsed '%' directive. A width or prec of -1 means it was not given; prec 0 is a real
// setting, which "%.f" also produces.
struct Directive {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

// Brings body up to the width and never cuts it. The '-' flag is tested first, so it wins over
// '0', and zeros are used only for numeric bodies.
void pad(std::string& out, std::string_view body, const Directive& sp, bool numeric) {
  std::size_t len = utf8_length(body);
  std::size_t w = sp.width > 0 ? static_cast<std::size_t>(sp.width) : 0;
  if (len >= w) {
    out += body;
    return;
  }
  std::size_t fill = w - len;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: "-42" at width 6 becomes "-00042", not "000-42".
    std::size_t sign =
        (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Uses print_value rather than format_one, so the fallback cannot hit another bad verb. The
// directive's flags, width and precision have no effect here.
void bad_verb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  out += type_name(v);
  out += '=';
  print_value(out, v);
  out += ')';
}

std::string int_body(std::int64_t i, const Directive& sp) {
  // Negating in unsigned arithmetic gives the smallest int64 its magnitude of 2^63; negating it as
  // a signed value would overflow.
  std::uint64_t u = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  std::string digits;
  switch (sp.verb) {
    case 'x':
      digits = fmt::format("{:x}", u);
      break;
    case 'X':
      digits = fmt::format("{:X}", u);
      break;
    case 'o':
      digits = fmt::format("{:o}", u);
      break;
    case 'b':
      digits = fmt::format("{:b}", u);
      break;
    default:
      digits = fmt::format("{}", u);
      break;
  }
  // For integers, precision is a minimum digit count. It is applied before the prefix, which is
  // thus not counted: 255 with "%#.4x" becomes "00ff", then "0x00ff".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, static_cast<std::size_t>(sp.prec) - digits.size(), '0');
  }
  if (sp.sharp) {
    if (sp.verb == 'x') digits.insert(0, "0x");
    if (sp.verb == 'X') digits.insert(0, "0X");
    if (sp.verb == 'o') digits.insert(0, "0");
    if (sp.verb == 'b') digits.insert(0, "0b");
  }
  // The sign goes on last, ahead of any prefix, so -255 with "%#x" gives "-0xff". '+' takes
  // precedence over the space flag.
  std::string sign = i < 0 ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  return sign + digits;
}

std::string float_body(double d, const Directive& sp) {
  // signbit also catches negative zero, which a test for d < 0 would miss. The formatting below
  // works on the magnitude, so the sign is never written twice.
  std::string sign = std::signbit(d) ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  double a = std::fabs(d);
  // Returns without the computed sign, since a NaN can carry a sign bit and would otherwise print
  // as "-NaN".
  if (std::isnan(d)) return sp.plus ? "+NaN" : "NaN";
  if (std::isinf(a)) return sign + "Inf";
  int prec = sp.prec;
  switch (sp.verb) {
    case 'f':
    case 'F':
      return sign + fmt::format("{:.{}f}", a, prec < 0 ? 6 : prec);
    case 'e':
      return sign + fmt::format("{:.{}e}", a, prec < 0 ? 6 : prec);
    case 'E':
      return sign + fmt::format("{:.{}E}", a, prec < 0 ? 6 : prec);
    case 'G':
      return sign + (prec < 0 ? fmt::format("{:G}", a) : fmt::format("{:.{}G}", a, prec));
    default:
      return sign + (prec < 0 ? fmt::format("{}", a) : fmt::format("{:.{}g}", a, prec));
  }
}

void format_one(std::string& out, const Directive& sp, const Value& v) {
  std::string body;
  bool numeric = false;
  const std::string* s = v.if_string();
  switch (sp.verb) {
    case 'v':
    case 's':
      // Without a width or a cut there is nothing to pad: the value is printed in place.
      if (sp.width <= 0 && !(sp.verb == 's' && sp.prec >= 0 && s)) return print_value(out, v);
      // Only %v lets the '0' flag reach a number: 42 prints as "00042" with "%05v" but as "   42"
      // with "%05s".
      if (v.kind() == Value::Kind::kDouble || v.kind() == Value::Kind::kInt)
        numeric = sp.verb == 'v';
      print_value(body, v);
      if (sp.verb == 's' && sp.prec >= 0 && s) {
        // Precision cuts strings to that many characters.
        std::size_t n = 0, i = 0;
        // Each round takes one lead byte and then its continuation bytes, so a cut never splits a
        // character. "héllo" with "%.2s" stops at i = 3 and keeps "hé".
        while (i < body.size() && n < static_cast<std::size_t>(sp.prec)) {
          ++i;
          while (i < body.size() && (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) ++i;
          ++n;
        }
        body.resize(i);
      }
      break;
    case 'd':
    case 'o':
    case 'b':
      if (!v.if_int()) return bad_verb(out, sp.verb, v);
      body = int_body(*v.if_int(), sp);
      numeric = true;
      break;
    case 'x':
    case 'X':
      if (v.if_int()) {
        body = int_body(*v.if_int(), sp);
        numeric = true;
      } else if (s) {
        // Strings print as two hex digits per byte, "hi" as "6869". The unsigned loop variable
        // keeps bytes from 0x80 up from turning negative.
        for (unsigned char c : *s)
          body += sp.verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
      } else {
        return bad_verb(out, sp.verb, v);
      }
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (v.if_double()) {
        body = float_body(*v.if_double(), sp);
      } else if (v.if_int()) {
        // Integers are accepted by the float verbs; beyond 2^53 the conversion to double may
        // round.
        body = float_body(static_cast<double>(*v.if_int()), sp);
      } else {
        return bad_verb(out, sp.verb, v);
      }
      numeric = true;
      break;
    case 't':
      if (!v.if_bool()) return bad_verb(out, sp.verb, v);
      body = *v.if_bool() ? "true" : "false";
      break;
    case 'q':
      if (s) {
        body = core::quote(*s);
      } else if (v.if_int()) {
        // A character literal: the escapes of a quoted string, with ' rather than " escaped.
        std::string ch;
        append_code_point(ch, *v.if_int());
        std::string q = core::quote(ch);
        // Drops the surrounding double quotes, leaving the character or its escape. Code 34
        // arrives as \" and loses its backslash, while code 39 gains one.
        std::string_view inner = std::string_view(q).substr(1, q.size() - 2);
        body = "'";
        body += inner == "\\\"" ? "\"" : inner == "'" ? "\\'" : inner;
        body += "'";
      } else {
        return bad_verb(out, sp.verb, v);
      }
      break;
    case 'c':
      if (!v.if_int()) return bad_verb(out, sp.verb, v);
      append_code_point(body, *v.if_int());
      break;
    default:
      return bad_verb(out, sp.verb, v);
  }
  pad(out, body, sp, numeric);
}

}  // namespace

// Strings inside containers are not quoted, so a list holding the one string "a b" prints the same
// as a list of "a" and "b".
void print_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    // Inside a list the separator is still written around a null, so 1, null, 2 prints as "[1  2]"
    // with two spaces.
    case Value::Kind::kNull:
      return;
    case Value::Kind::kBool:
      out += *v.if_bool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      fmt::format_to(std::back_inserter(out), "{}", *v.if_int());
      return;
    case Value::Kind::kDouble: {
      double d = *v.if_double();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        // Positive infinity always carries its '+' here, whereas float_body adds one only when the
        // flag asks for it.
        out += d < 0 ? "-Inf" : "+Inf";
      } else {
        fmt::format_to(std::back_inserter(out), "{}", d);
      }
      return;
    }
    case Value::Kind::kString:
      out += *v.if_string();
      return;
    case Value::Kind::kTime:
      print_time(out, *v.if_time());
      return;
    case Value::Kind::kSafeHtml:
    case Value::Kind::kSafeUrl:
    case Value::Kind::kSafeAttr:
    case Value::Kind::kSafeCss:
    case Value::Kind::kSafeJs:
      out += *v.if_text();
      return;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : *v.if_list()) {
        if (!first) out += ' ';
        first = false;
        print_value(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : *v.if_map()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        print_value(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::kRecord: {
      out += '{';
      bool first = true;
      // Field values appear in stored order without their names.
      for (const Value& e : v.if_record()->fields) {
        if (!first) out += ' ';
        first = false;
        print_value(out, e);
      }
      out += '}';
      return;
    }
  }
}

void print_time_rfc3339(std::string& out, const Time& t) {
  core::CivilTime c = core::civil_time(t);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year,
                 c.month, c.day, c.hour, c.minute, c.second);
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    print_offset(out, t.offset_seconds);
  }
}

std::string type_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kDouble:
      return "float";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kTime:
      return "time";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kMap:
      return "map";
    case Value::Kind::kRecord:
      return v.if_record()->type->name();
    case Value::Kind::kSafeHtml:
      return "html";
    case Value::Kind::kSafeUrl:
      return "url";
    case Value::Kind::kSafeAttr:
      return "attr";
    case Value::Kind::kSafeCss:
      return "css";
    case Value::Kind::kSafeJs:
      return "js";
  }
  // Reached only if the kind matches none of the cases above.
  return "?";
}

void format_printf(std::string& out, std::string_view f, std::span<const Value* const> args) {
  std::size_t argi = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    std::size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    // Flags may come in any order and may repeat. A leading '0' is taken here as a flag, so "%05d"
    // leaves just 5 for the width.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-')
        sp.minus = true;
      else if (c == '+')
        sp.plus = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = true;
      else if (c == '#')
        sp.sharp = true;
      else
        break;
    }
    bool bad = false;
    auto number = [&](int& target) {
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        long n = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          // Clamping at one past the limit keeps a long run of digits from overflowing n, while
          // the loop still consumes them all. With no digits the target keeps its earlier value.
          n = std::min<long>(n * 10 + (f[i] - '0'), kMaxWidth + 1);
          ++i;
        }
        if (n > kMaxWidth) bad = true;
        target = static_cast<int>(n);
      }
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // Tested before an argument is taken, so the argument stays for the next directive: "%20000d
    // %d" with the single argument 5 prints "%!(BADWIDTH) 5".
    if (bad) {
      out += "%!(BADWIDTH)";
      continue;
    }
    // Flags and width have already been read, so "%5%" prints a bare '%' and uses no argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    format_one(out, sp, *args[argi++]);
  }
  // Runs after a NOVERB break too. "%d" with 1 and "x" gives "1%!(EXTRA string=x)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += type_name(*args[k]);
      out += '=';
      print_value(out, *args[k]);
    }
    out += ')';
  }
}

}  // namespace halvora::tmpl::detail
