/*
 * Runs the built-in template functions on arguments that are already evaluated: call_builtin
 * checks their number and kinds and returns a value or an error text. The equality functions go
 * through compare without asking for an order, and the four ordering ones through `ordered`, which
 * asks for one. The escaping functions first join their arguments with sprint and then escape the
 * single string. Arguments are read through pointers to const, and no state is kept from one call
 * to the next.
 */
#include "lib/tmpl/funcs.h"

#include <fmt/format.h>

#include "lib/core/text.h"
#include "lib/tmpl/escapers.h"
#include "lib/tmpl/print.h"

namespace halvora::tmpl::detail {
namespace {

using Args = std::span<const Value* const>;
using Out = std::expected<Value, std::string>;

std::unexpected<std::string> err(std::string s) {
  return std::unexpected(std::move(s));
}

// Success is an empty Value that callers only test for; a failure already has their own return
// type, so they pass it on as it is.
Out want(Args a, std::size_t n, const char* name) {
  if (a.size() != n)
    return err(fmt::format("wrong number of args for {}: want {} got {}", name, n, a.size()));
  return Value();
}

// The `print` rule: operands are separated by a space when neither side is a string.
std::string sprint(Args a) {
  std::string s;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Both neighbours are looked at, so 1 and 2 print as "1 2", while "a" and 1 print as "a1".
    if (i > 0 && !a[i - 1]->if_string() && !a[i]->if_string()) s += ' ';
    print_value(s, *a[i]);
  }
  return s;
}

// Unlike sprint, the kinds of the operands play no part: "a" and 1 give "a 1" and a line break.
std::string sprintln(Args a) {
  std::string s;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) s += ' ';
    print_value(s, *a[i]);
  }
  s += '\n';
  return s;
}

const std::string* text_of(const Value& v) {
  return v.if_text();
}

bool is_number(const Value& v) {
  return v.if_int() || v.if_double();
}
// Call this only after is_number: for another kind there is no double to read.
double as_double(const Value& v) {
  return v.if_int() ? static_cast<double>(*v.if_int()) : *v.if_double();
}

// -1, 0, 1 for ordered comparison; an error for values that have no order between them.
std::expected<int, std::string> compare(const Value& a, const Value& b, bool ordered) {
  // Two integers are compared as integers, because a double cannot hold every 64-bit integer
  // beyond 2^53 and neighbours could come out equal.
  if (a.if_int() && b.if_int()) return (*a.if_int() > *b.if_int()) - (*a.if_int() < *b.if_int());
  if (is_number(a) && is_number(b)) {
    double x = as_double(a), y = as_double(b);
    // The 2 is a fourth result beside -1, 0 and 1. eq takes only 0 as equal, so it counts as
    // different there, and `ordered` answers false to it.
    if (x != x || y != y) return 2;  // NaN equals nothing and has no order
    return (x > y) - (x < y);
  }
  const std::string* sa = text_of(a);
  const std::string* sb = text_of(b);
  if (sa && sb) {
    int c = sa->compare(*sb);
    // string::compare may return any positive or negative number; reducing it to its sign keeps a
    // 2 from being taken for "no order".
    return (c > 0) - (c < 0);
  }
  if (a.if_time() && b.if_time()) {
    auto x = a.if_time()->at, y = b.if_time()->at;
    return (x > y) - (x < y);
  }
  // Booleans and null can be equal but not ordered, so under `lt` and its like they fall through
  // to the errors below. The 1 here means only "not equal". Null is tested before the list and map
  // check, so null against a list is unequal and not an error.
  if (!ordered) {
    if (a.if_bool() && b.if_bool()) return *a.if_bool() == *b.if_bool() ? 0 : 1;
    if (a.is_null() || b.is_null()) {
      // null equals only null; a missing value is simply not equal to anything else.
      return a.is_null() && b.is_null() ? 0 : 1;
    }
  }
  // This stands before the `ordered` test, so two lists get the same message from `eq` and from
  // `lt`.
  if (a.kind() == b.kind() && (a.if_list() || a.if_map() || a.if_record())) {
    return err(fmt::format("non-comparable type {}", type_name(a)));
  }
  if (ordered && a.kind() == b.kind())
    return err(fmt::format("invalid type for comparison: {}", type_name(a)));
  return err(
      fmt::format("incompatible types for comparison: {} and {}", type_name(a), type_name(b)));
}

Out eq(Args a) {
  if (a.size() < 2) return err("missing argument for comparison");
  // The first argument is compared with each later one until one matches, so `eq 1 1 "x"` is true
  // without looking at "x", while `eq 1 "x" 1` stops with an error.
  for (std::size_t i = 1; i < a.size(); ++i) {
    auto c = compare(*a[0], *a[i], false);
    if (!c) return err(c.error());
    if (*c == 0) return Value(true);
  }
  return Value(false);
}

Out ordered(Args a, const char* name, bool (*ok)(int)) {
  if (auto w = want(a, 2, name); !w) return w;
  auto c = compare(*a[0], *a[1], true);
  if (!c) return err(c.error());
  // This must come before `ok`: for `gt` and `ge` a 2 would pass as greater.
  if (*c == 2) return Value(false);
  return Value(ok(*c));
}

// Only integers are taken, so a double such as 1.0 is refused. Ranges are left to the callers,
// which allow different upper ends.
std::expected<std::int64_t, std::string> index_arg(const Value& v) {
  if (auto* i = v.if_int()) return *i;
  return err(fmt::format("cannot index slice/array with type {}", type_name(v)));
}

Out index(Args a) {
  if (a.empty()) return err("wrong number of args for index: want at least 1 got 0");
  // `cur` is a copy that each key replaces by what it finds, so `index x 1 "k"` looks up "k" in
  // element 1 of x. With no keys x itself comes back.
  Value cur = *a[0];
  for (std::size_t k = 1; k < a.size(); ++k) {
    const Value& key = *a[k];
    if (auto* l = cur.if_list()) {
      auto i = index_arg(key);
      if (!i) return err(i.error());
      if (*i < 0 || static_cast<std::size_t>(*i) >= l->size())
        return err(fmt::format("index out of range: {}", *i));
      // The element lives inside the list that `cur` holds, so it is copied out before `cur` is
      // overwritten. The map branch does the same.
      Value next = (*l)[static_cast<std::size_t>(*i)];
      cur = std::move(next);
    } else if (auto* s = cur.if_string()) {
      auto i = index_arg(key);
      if (!i) return err(i.error());
      if (*i < 0 || static_cast<std::size_t>(*i) >= s->size())
        return err(fmt::format("index out of range: {}", *i));
      // A string gives the byte at that position as a number from 0 to 255. Without the cast to
      // unsigned char a byte such as 0xC3 could come out negative instead of 195.
      cur = Value(static_cast<std::int64_t>(
          static_cast<unsigned char>((*s)[static_cast<std::size_t>(*i)])));
    } else if (auto* m = cur.if_map()) {
      const std::string* ks = key.if_string();
      if (!ks) return err(fmt::format("value has type {}; should be string", type_name(key)));
      auto it = m->find(*ks);
      // An absent key gives null rather than an error, but a further key after it then fails as an
      // index of nil.
      Value next = it == m->end() ? Value() : it->second;
      cur = std::move(next);
    } else if (cur.is_null()) {
      return err("index of untyped nil");
    } else {
      return err(fmt::format("can't index item of type {}", type_name(cur)));
    }
  }
  return cur;
}

Out slice(Args a) {
  if (a.empty()) return err("wrong number of args for slice: want at least 1 got 0");
  const Value& x = *a[0];
  std::size_t len;
  if (auto* l = x.if_list()) {
    len = l->size();
  } else if (auto* s = x.if_string()) {
    len = s->size();
    if (a.size() > 3) return err("cannot 3-index slice a string");
  } else {
    return err(fmt::format("can't slice item of type {}", type_name(x)));
  }
  if (a.size() > 4) return err(fmt::format("too many slice indexes: {}", a.size() - 1));
  // Low, high and maximum start out as the whole value, so `slice x` copies all of it and `slice x
  // 1` runs from 1 to the end.
  std::int64_t idx[3] = {0, static_cast<std::int64_t>(len), static_cast<std::int64_t>(len)};
  for (std::size_t k = 1; k < a.size(); ++k) {
    auto i = index_arg(*a[k]);
    if (!i) return err(i.error());
    // An index equal to the length is allowed, unlike in index: on three elements, `slice x 3`
    // gives an empty list.
    if (*i < 0 || *i > static_cast<std::int64_t>(len))
      return err(fmt::format("index out of range: {}", *i));
    idx[k - 1] = *i;
  }
  // The third index is only checked against the second; the copied result does not depend on it.
  if (a.size() == 4 && idx[1] > idx[2])
    return err(fmt::format("invalid slice index: {} > {}", idx[1], idx[2]));
  // Without this check `to - from` would wrap around below, both being unsigned.
  if (idx[0] > idx[1]) return err(fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
  auto from = static_cast<std::size_t>(idx[0]), to = static_cast<std::size_t>(idx[1]);
  if (auto* s = x.if_string()) return Value(s->substr(from, to - from));
  const List& l = *x.if_list();
  return Value(List(l.begin() + static_cast<std::ptrdiff_t>(from),
                    l.begin() + static_cast<std::ptrdiff_t>(to)));
}

}  // namespace

std::expected<Value, std::string> call_builtin(Func f, Args a) {
  switch (f) {
    case Func::kNot:
      if (auto w = want(a, 1, "not"); !w) return w;
      return Value(!a[0]->truthy());
    case Func::kLen: {
      if (auto w = want(a, 1, "len"); !w) return w;
      const Value& v = *a[0];
      // The length of a text is in bytes, so "é" in UTF-8 counts 2.
      if (auto* s = text_of(v)) return Value(static_cast<std::int64_t>(s->size()));
      if (auto* l = v.if_list()) return Value(static_cast<std::int64_t>(l->size()));
      if (auto* m = v.if_map()) return Value(static_cast<std::int64_t>(m->size()));
      return err(fmt::format("len of type {}", type_name(v)));
    }
    case Func::kIndex:
      return index(a);
    case Func::kSlice:
      return slice(a);
    case Func::kEq:
      return eq(a);
    case Func::kNe: {
      // Exactly two are required, because eq with more means "equals any of them". Each success of
      // eq holds a boolean, so the pointer read below is there.
      if (auto w = want(a, 2, "ne"); !w) return w;
      auto r = eq(a);
      if (!r) return r;
      return Value(!*r->if_bool());
    }
    case Func::kLt:
      return ordered(a, "lt", [](int c) { return c < 0; });
    case Func::kLe:
      return ordered(a, "le", [](int c) { return c <= 0; });
    case Func::kGt:
      return ordered(a, "gt", [](int c) { return c > 0; });
    case Func::kGe:
      return ordered(a, "ge", [](int c) { return c >= 0; });
    case Func::kPrint:
      return Value(sprint(a));
    case Func::kPrintln:
      return Value(sprintln(a));
    case Func::kPrintf: {
      if (a.empty()) return err("wrong number of args for printf: want at least 1 got 0");
      const std::string* f0 = a[0]->if_string();
      if (!f0)
        return err(fmt::format("printf format has type {}; should be string", type_name(*a[0])));
      std::string s;
      if (*f0 == "%v" && a.size() == 2) {
        // A value as text, the usual reason for printf: its print, with no format to read.
        print_value(s, *a[1]);
      } else {
        format_printf(s, *f0, a.subspan(1));
      }
      return Value(std::move(s));
    }
    case Func::kHtml: {
      std::string s;
      core::escape_html(s, sprint(a));
      return Value(std::move(s));
    }
    case Func::kJs: {
      std::string s;
      escape_js_string(s, sprint(a));
      return Value(std::move(s));
    }
    case Func::kUrlquery: {
      std::string s;
      escape_query(s, sprint(a));
      return Value(std::move(s));
    }
    case Func::kAnd:
    case Func::kOr:
      break;  // evaluated by the executor
  }
  return err("internal error: unknown function");
}

}  // namespace halvora::tmpl::detail
