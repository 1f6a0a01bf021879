/*
 * Turns the lexer's tokens into templates whose node trees live in an arena, by recursive descent
 * with one method per grammar level: a list holds nodes, a node holds pipelines, a pipeline holds
 * commands, and a command holds operands. The file itself becomes template 0, and each {{define}}
 * or {{block}} appends another. Variables, functions and nesting are checked during parsing. Every
 * parse method returns false after recording the first error, and that ends the parse. Text, names
 * and spans in the trees are views of token text, so the source must outlive the templates.
 */
#include "lib/tmpl/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "lib/core/text.h"
#include "lib/tmpl/lexer.h"

namespace halvora::tmpl::detail {
namespace {

// Control structures and parentheses nest at most this deep, so that hostile input cannot
// exhaust the stack.
constexpr int kMaxNesting = 100;

struct FuncName {
  std::string_view name;
  Func func;
};
// An identifier that is not in this table, nor true, false or nil, is rejected by `operand`, so a
// new function must be added here before templates can call it.
constexpr FuncName kFuncs[] = {
    {"and", Func::kAnd},     {"or", Func::kOr},         {"not", Func::kNot},
    {"len", Func::kLen},     {"index", Func::kIndex},   {"slice", Func::kSlice},
    {"eq", Func::kEq},       {"ne", Func::kNe},         {"lt", Func::kLt},
    {"le", Func::kLe},       {"gt", Func::kGt},         {"ge", Func::kGe},
    {"print", Func::kPrint}, {"printf", Func::kPrintf}, {"println", Func::kPrintln},
    {"html", Func::kHtml},   {"js", Func::kJs},         {"urlquery", Func::kUrlquery},
};

std::optional<Func> find_func(std::string_view name) {
  for (const auto& f : kFuncs) {
    if (f.name == name) return f.func;
  }
  return std::nullopt;
}

bool is_keyword(std::string_view s) {
  return s == "if" || s == "else" || s == "end" || s == "range" || s == "with" || s == "define" ||
         s == "template" || s == "block" || s == "break" || s == "continue";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the body of a "..." or '...' literal (without its quotes).
std::optional<std::string> unquote(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    char e = s[i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case '\'':
        out += '\'';
        break;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // Here i is at the escape letter, so the last digit is at i + digits. For the body \x41
        // the size is 4 and 1 + 2 = 3 fits, giving 4 * 16 + 1 = 65; for \x4 the size is 3 and the
        // literal is rejected.
        if (i + digits >= s.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = 1; k <= digits; ++k) {
          int h = hex_value(s[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        i += digits;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          // Surrogates and values above 0x10FFFF are not Unicode scalar values and have no valid
          // UTF-8 form.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          core::append_utf8(out, v);
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Decodes one UTF-8 code point of a character constant.
std::optional<std::int64_t> char_value(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto c0 = static_cast<unsigned char>(s[0]);
  // The high bits of the lead byte give the sequence length, and 0 marks a byte that cannot start
  // one. The size must match it exactly, so 'ab' is rejected. For é, the bytes C3 A9 give n = 2, v
  // = 3, then 3 * 64 + 41 = 233.
  int n = c0 < 0x80 ? 1 : (c0 >> 5) == 6 ? 2 : (c0 >> 4) == 14 ? 3 : (c0 >> 3) == 30 ? 4 : 0;
  if (n == 0 || static_cast<int>(s.size()) != n) return std::nullopt;
  std::int64_t v = n == 1 ? c0 : n == 2 ? (c0 & 0x1F) : n == 3 ? (c0 & 0x0F) : (c0 & 0x07);
  for (int k = 1; k < n; ++k) {
    auto ck = static_cast<unsigned char>(s[k]);
    if ((ck >> 6) != 2) return std::nullopt;
    v = (v << 6) | (ck & 0x3F);
  }
  return v;
}

// The lists of a tree being built: each list grows on top of its stack while the lists inside
// it come and go above it, and is copied into the arena in one piece when it ends. The stacks
// are scratch of one parse, kept by the thread like the tokens.
struct Stacks {
  std::vector<Node> nodes;
  std::vector<Command> cmds;
  std::vector<Arg> args;
  std::vector<std::string_view> decls;
  std::vector<std::string_view> vars;  // the variables in scope, innermost last
  void clear() {
    nodes.clear();
    cmds.clear();
    args.clear();
    decls.clear();
    vars.clear();
  }
};

// Parses one token list, once. It borrows the tokens, the stacks and the literal deque, so these
// must outlive it. The method that opens an action consumes its {{, and whichever method parses
// the action's last part consumes the }}.
class Parser {
 public:
  Parser(std::string_view name, const std::vector<Token>& tokens, Stacks& stacks,
         const ArenaAlloc& alloc, std::pmr::deque<Value>& literals)
      : toks_(tokens), st_(stacks), alloc_(alloc), literals_(literals), out_(alloc),
        vars_(stacks.vars) {
    // Set in the body because `keep` goes through `carve`, which reads block_ and block_end_;
    // those are declared later and so are not yet initialized while the member initializer list
    // reaches name_.
    name_ = keep(name);
  }

  core::Result<ArenaVector<Template>> run() {
    Template own;
    own.name = name_;
    own.file = name_;
    out_.push_back(own);
    cur_ = 0;
    vars_.push_back("$");
    Term term;
    NodeList body;
    if (!list(body, term, 0)) return core::fail(std::move(error_));
    // At file level only the end of the text may close the list; a stray {{end}} or {{else}} stops
    // `list` just as it would inside a control structure.
    if (term != Term::kEof) {
      return fail_at(last_line_, term == Term::kEnd ? "unexpected {{end}}" : "unexpected {{else}}");
    }
    out_[0].body = body;
    out_[0].end_line = peek().line;
    return std::move(out_);
  }

 private:
  // What stopped a list. On kEnd the whole {{end}} has been consumed; on kElse only the word else
  // has, so that `control` can look for a following if or with.
  enum class Term { kEof, kEnd, kElse };

  const Token& peek(std::size_t ahead = 0) const {
    // Looking past the end yields the last token, which is Eof, so callers may peek several tokens
    // ahead without a bounds check. The token list must not be empty.
    std::size_t i = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  const Token& next() {
    const Token& t = toks_[pos_];
    // The position never moves past the final Eof, so repeated calls at the end keep returning it.
    if (pos_ + 1 < toks_.size()) ++pos_;
    last_line_ = t.line;
    return t;
  }
  // Only the first error is kept, so a message from the innermost method survives whatever its
  // callers report. It returns false so that callers can fail and return in one statement.
  bool fail(int line, std::string msg) {
    if (error_.empty()) error_ = fmt::format("template: {}:{}: {}", name_, line, msg);
    return false;
  }
  std::unexpected<core::Error> fail_at(int line, std::string msg) {
    fail(line, std::move(msg));
    return core::fail(error_);
  }
  bool expect_close(std::string_view what) {
    const Token& t = next();
    if (t.kind != Tok::kClose)
      return fail(t.line, fmt::format("unexpected {:?} in {}", std::string(t.text), what));
    return true;
  }

  Template& tmpl() { return out_[cur_]; }

  // Memory for `bytes` of tree (aligned for any of its types). The trees' many small arrays
  // are cut from blocks that the arena gives a kilobyte at a time: a pointer bump each, where
  // the arena's allocator makes a virtual call. A large array comes from the arena itself.
  void* carve(std::size_t bytes) {
    constexpr std::size_t kAlign = alignof(std::string_view);
    constexpr std::size_t kBlock = 1024;
    // Rounds up to the alignment so that the next piece starts aligned: with 8-byte alignment, 17
    // bytes become (17 + 7) & ~7 = 24.
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (bytes > static_cast<std::size_t>(block_end_ - block_)) {
      // A request over 256 bytes that does not fit leaves the current block in use. A smaller one
      // starts a new block and drops the rest of the old one, which is then less than 256 bytes.
      if (bytes > kBlock / 4) return alloc_.allocate_bytes(bytes, kAlign);
      block_ = static_cast<char*>(alloc_.allocate_bytes(kBlock, kAlign));
      block_end_ = block_ + kBlock;
    }
    void* p = block_;
    block_ += bytes;
    return p;
  }

  // The elements of `stack` from `mark` on, moved into the arena.
  template <typename T>
  Seq<T> finish(std::vector<T>& stack, std::size_t mark) {
    // The arena copies get no destructor call, and `carve` aligns only for string_view, so an
    // element type must be trivially copyable and no more strictly aligned.
    static_assert(alignof(T) <= alignof(std::string_view) && std::is_trivially_copyable_v<T>);
    std::size_t n = stack.size() - mark;
    if (n == 0) return {};
    T* p = static_cast<T*>(carve(n * sizeof(T)));
    std::uninitialized_copy(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end(), p);
    stack.resize(mark);
    return Seq<T>{p, n};
  }

  // Parses nodes until {{end}}, {{else or the end of the text.
  bool list(NodeList& out, Term& term, int depth) {
    std::size_t mark = st_.nodes.size();
    if (!list_items(term, depth)) return false;
    out = finish(st_.nodes, mark);
    return true;
  }

  // The nodes of a list, pushed on the node stack.
  bool list_items(Term& term, int depth) {
    if (depth > kMaxNesting) return fail(peek().line, "control structures nested too deeply");
    std::vector<Node>& out = st_.nodes;
    while (true) {
      const Token& t = peek();
      if (t.kind == Tok::kEof) {
        term = Term::kEof;
        return true;
      }
      if (t.kind == Tok::kText) {
        next();
        Node& n = out.emplace_back();
        n.kind = NodeKind::kText;
        n.line = t.line;
        n.text = t.text;
        // Slots number the texts, actions and calls of each template separately, from its own
        // counters, so they must be taken while cur_ still points at the template that holds the
        // node.
        n.slot = tmpl().n_texts++;
        // Text made only of spaces, tabs and line breaks leaves the `empty` flag as it is.
        if (tmpl().empty && t.text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
          tmpl().empty = false;
        }
        continue;
      }
      // An action: t is Open.
      next();
      const Token& k = peek();
      if (k.kind == Tok::kIdent && is_keyword(k.text)) {
        std::string_view kw = k.text;
        if (kw == "end") {
          next();
          if (!expect_close("end")) return false;
          term = Term::kEnd;
          return true;
        }
        if (kw == "else") {
          next();
          term = Term::kElse;
          return true;
        }
        tmpl().empty = false;
        if (kw == "if" || kw == "range" || kw == "with") {
          next();
          // Built outside the stack: the control's own lists push nodes there and may reallocate
          // it, which would leave a reference into it dangling.
          Node n;
          if (!control(n, kw, k.line, depth)) return false;
          out.push_back(n);
          continue;
        }
        if (kw == "define") {
          next();
          // The depth alone is not enough, because the body of a {{define}} starts again at depth
          // 0; there cur_ is no longer 0 and catches the nested definition.
          if (depth > 0 || cur_ != 0)
            return fail(k.line, "{{define}} is allowed only at the top level");
          if (!define(k.line, false, nullptr, depth)) return false;
          continue;
        }
        if (kw == "block") {
          next();
          Node n;
          if (!define(k.line, true, &n, depth)) return false;
          out.push_back(n);
          continue;
        }
        if (kw == "template") {
          next();
          // Built in place: a call's pipeline adds no node to the stack.
          if (!template_call(out.emplace_back(), k.line)) return false;
          continue;
        }
        // break / continue
        next();
        if (range_depth_ == 0)
          return fail(k.line, fmt::format("{{{{{}}}}} outside {{{{range}}}}", kw));
        if (!expect_close(kw)) return false;
        Node& n = out.emplace_back();
        n.kind = kw == "break" ? NodeKind::kBreak : NodeKind::kContinue;
        n.line = k.line;
        continue;
      }
      tmpl().empty = false;
      // Built in place, like a call.
      Node& n = out.emplace_back();
      n.kind = NodeKind::kAction;
      n.line = t.line;
      if (!pipeline(n.pipe, "command", false, depth)) return false;
      n.slot = tmpl().n_actions++;
    }
  }

  bool control(Node& n, std::string_view kw, int line, int depth) {
    n.kind = kw == "if" ? NodeKind::kIf : kw == "range" ? NodeKind::kRange : NodeKind::kWith;
    n.line = line;
    // Two marks give two scopes. In {{if $x := .A}}{{$y := 1}}{{else}}...{{end}}, $x is pushed
    // after `mark` and stays visible in the else part, while $y is pushed after `body_mark` and is
    // gone by then. Both are out of scope after {{end}}.
    std::size_t mark = vars_.size();
    if (!pipeline(n.pipe, kw, kw == "range", depth)) return false;
    if (n.kind == NodeKind::kRange) ++range_depth_;
    Term term;
    std::size_t body_mark = vars_.size();
    if (!list(n.list, term, depth + 1)) return false;
    vars_.resize(body_mark);
    // Lowered before the else part is parsed, since that part is not a loop body: a {{break}}
    // there belongs to an outer range or is an error.
    if (n.kind == NodeKind::kRange) --range_depth_;
    if (term == Term::kEof) return fail(line, fmt::format("unexpected EOF in {{{{{}}}}}", kw));
    if (term == Term::kElse) {
      const Token& t = peek();
      if (n.kind != NodeKind::kRange && t.kind == Tok::kIdent &&
          ((n.kind == NodeKind::kIf && t.text == "if") ||
           (n.kind == NodeKind::kWith && t.text == "with"))) {
        // {{else if ...}} and {{else with ...}} nest a control that shares our {{end}}.
        next();
        Node inner;
        // The inner control reads its own else parts and the one {{end}}, so none is expected here
        // afterwards. Each link of such a chain goes one level deeper and counts toward
        // kMaxNesting.
        if (!control(inner, t.text, t.line, depth + 1)) return false;
        n.else_list = finish_one(inner);
      } else {
        if (!expect_close("else")) return false;
        if (!list(n.else_list, term, depth + 1)) return false;
        if (term != Term::kEnd) {
          return fail(line, term == Term::kEof
                                ? fmt::format("unexpected EOF in {{{{{}}}}}", kw)
                                : fmt::format("more than one {{{{else}}}} in {{{{{}}}}}", kw));
        }
      }
    }
    vars_.resize(mark);
    return true;
  }

  bool template_name(std::string_view& name, std::string_view what) {
    const Token& t = next();
    if (t.kind != Tok::kString && t.kind != Tok::kRawString) {
      return fail(t.line, fmt::format("expected a quoted template name in {{{{{}}}}}", what));
    }
    // A name without escapes is its own text, which the set keeps like the rest of the source.
    std::string_view inner = t.text.substr(1, t.text.size() - 2);
    if (t.kind == Tok::kRawString || inner.find('\\') == std::string_view::npos) {
      name = inner;
      return true;
    }
    auto s = literal(t);
    if (!s) return fail(t.line, "bad quoted string");
    // The decoded string is a local, so the name must be copied into the arena before returning.
    name = keep(*s);
    return true;
  }

  NodeList finish_one(const Node& n) {
    Node* p = new (carve(sizeof(Node))) Node(n);
    return NodeList{p, 1};
  }

  // A copy of `s` in the arena.
  std::string_view keep(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(carve(s.size()));
    std::copy(s.begin(), s.end(), p);
    return {p, s.size()};
  }

  // Arguments hold plain pointers to their literals. Appending to a deque leaves references to its
  // elements valid, so earlier pointers hold as more literals arrive; a vector would not allow
  // this.
  const Value* literal_value(Value v) { return &literals_.emplace_back(std::move(v)); }

  std::optional<std::string> literal(const Token& t) {
    if (t.kind == Tok::kRawString) return std::string(t.text.substr(1, t.text.size() - 2));
    return unquote(t.text.substr(1, t.text.size() - 2));
  }

  bool template_call(Node& n, int line) {
    n.kind = NodeKind::kTemplate;
    n.line = line;
    if (!template_name(n.tmpl_name, "template")) return false;
    n.slot = tmpl().n_calls++;
    if (peek().kind == Tok::kClose) {
      next();
      return true;
    }
    n.has_pipe = true;
    return pipeline(n.pipe, "template", false, 0);
  }

  // {{define "name"}}...{{end}}, or with `call` set {{block "name" pipeline}}...{{end}}, which
  // also calls the new template in place.
  bool define(int line, bool is_block, Node* call, int depth) {
    std::string_view name;
    if (!template_name(name, is_block ? "block" : "define")) return false;
    if (is_block) {
      call->kind = NodeKind::kTemplate;
      call->line = line;
      call->tmpl_name = name;
      // The call is counted and its pipeline parsed before cur_ and the variable base change, so
      // the slot belongs to the calling template and the pipeline can use the caller's variables.
      call->slot = tmpl().n_calls++;
      call->has_pipe = true;
      if (!pipeline(call->pipe, "block", false, 0)) return false;
    } else if (!expect_close("define")) {
      return false;
    }
    if (out_.size() > 10000) return fail(line, "too many templates");
    std::size_t saved_cur = cur_;
    // A definition sees only its own variables: they go on the stack above the caller's.
    std::size_t saved_vars_base = vars_base_;
    std::size_t saved_vars = vars_.size();
    int saved_range = range_depth_;
    vars_base_ = vars_.size();
    vars_.push_back("$");
    // A loop around a block does not reach into its body, so {{break}} there needs a range of its
    // own.
    range_depth_ = 0;
    Template t;
    t.name = name;
    t.file = name_;
    // Growing out_ may move the templates, which is why the current one is tracked by index and
    // the body is stored through out_[cur_] only after all nested blocks have been parsed.
    out_.push_back(t);
    cur_ = out_.size() - 1;
    Term term;
    NodeList body;
    // A block sits inside its caller's structures, so it counts toward the same nesting bound.
    if (!list(body, term, is_block ? depth + 1 : 0)) return false;
    if (term != Term::kEnd) {
      return fail(line, term == Term::kEof ? fmt::format("unexpected EOF in {{{{{}}}}}",
                                                         is_block ? "block" : "define")
                                           : "unexpected {{else}}");
    }
    out_[cur_].body = body;
    out_[cur_].end_line = last_line_;
    cur_ = saved_cur;
    vars_.resize(saved_vars);
    vars_base_ = saved_vars_base;
    range_depth_ = saved_range;
    return true;
  }

  bool has_var(std::string_view v) const {
    // Stops at vars_base_, so variables of an enclosing template are not found even though they
    // are still on the stack. Testing i before using i - 1 keeps the unsigned index from wrapping
    // at 0.
    for (std::size_t i = vars_.size(); i > vars_base_; --i) {
      if (vars_[i - 1] == v) return true;
    }
    return false;
  }

  // Parses a pipeline through its closing delimiter (or, when nested, its closing parenthesis).
  bool pipeline(Pipeline& p, std::string_view what, bool allow_two_vars, int depth,
                bool nested = false) {
    if (depth > kMaxNesting) return fail(peek().line, "pipeline nested too deeply");
    const Token& first = peek();
    const char* begin = first.text.data();
    std::size_t decl_mark = st_.decls.size();
    std::size_t cmd_mark = st_.cmds.size();
    // Declarations: `$x :=`, `$x =`, `$i, $v :=`.
    if (!nested && first.kind == Tok::kVar) {
      const Token& op = peek(1);
      if (op.kind == Tok::kDeclare || op.kind == Tok::kAssign) {
        st_.decls.push_back(first.text);
        p.assign = op.kind == Tok::kAssign;
        next();
        next();
      } else if (op.kind == Tok::kComma && allow_two_vars && peek(2).kind == Tok::kVar &&
                 (peek(3).kind == Tok::kDeclare || peek(3).kind == Tok::kAssign)) {
        st_.decls.push_back(first.text);
        st_.decls.push_back(peek(2).text);
        p.assign = peek(3).kind == Tok::kAssign;
        next();
        next();
        next();
        next();
      }
    }
    const char* end = begin;
    while (true) {
      const Token& t = peek();
      if (t.kind == Tok::kClose && !nested) {
        next();
        break;
      }
      if (t.kind == Tok::kRParen && nested) {
        next();
        break;
      }
      if (t.kind == Tok::kEof) return fail(t.line, fmt::format("unclosed action in {}", what));
      Command cmd;
      if (!command(cmd, depth, nested)) return false;
      if (!cmd.args.empty()) {
        const Arg& last = cmd.args.back();
        end = last.src.data() + last.src.size();
      }
      st_.cmds.push_back(cmd);
      const Token& sep = peek();
      if (sep.kind == Tok::kPipe) {
        next();
        // Checked here because the loop would otherwise take the closing delimiter as a normal end
        // and accept {{.A |}}.
        if (peek().kind == Tok::kClose || peek().kind == Tok::kRParen)
          return fail(sep.line, "missing command after |");
        continue;
      }
    }
    // The span runs from the first token to the end of the last argument, so {{$x := .A | len}}
    // gives "$x := .A | len". The pointer arithmetic needs all token texts to be views of one
    // buffer.
    p.src =
        std::string_view(begin, static_cast<std::size_t>(std::max(end - begin, std::ptrdiff_t{0})));
    p.decls = finish(st_.decls, decl_mark);
    p.cmds = finish(st_.cmds, cmd_mark);
    if (p.cmds.empty()) {
      return fail(last_line_, fmt::format("missing value for {}", what));
    }
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
      const Command& c = p.cmds[i];
      // `command` fails rather than return no arguments, so args[0] exists. Only a function may
      // take arguments or stand after a |: {{.A 1}} and {{.A | .B}} both fail, the latter at stage
      // 2. A bare nil fails too, though it may be an argument.
      const Arg& a = c.args[0];
      if (a.kind != ArgKind::kFunc) {
        if (c.args.size() > 1) {
          return fail(last_line_, fmt::format("can't give argument to non-function {}", a.src));
        }
        if (i > 0)
          return fail(last_line_,
                      fmt::format("non executable command in pipeline stage {}", i + 1));
        if (a.kind == ArgKind::kNil) return fail(last_line_, "nil is not a command");
      }
    }
    // Declared variables come into scope after the pipeline.
    for (auto v : p.decls) {
      if (p.assign) {
        if (!has_var(v))
          return fail(last_line_, fmt::format("undefined variable {:?}", std::string(v)));
      } else {
        vars_.push_back(v);
      }
    }
    return true;
  }

  bool command(Command& cmd, int depth, bool nested) {
    std::size_t mark = st_.args.size();
    while (true) {
      const Token& t = peek();
      // Only the delimiter that matches the nesting ends a command. The other one goes on to
      // `operand`, which reports it, so an unclosed ( or a stray ) is an error.
      if (t.kind == Tok::kPipe || (t.kind == Tok::kClose && !nested) ||
          (t.kind == Tok::kRParen && nested))
        break;
      // Adjacent operands such as "a""b" are rejected, but an opening parenthesis may follow
      // directly, as in len(.A).
      if (st_.args.size() > mark && !t.space_before && t.kind != Tok::kLParen) {
        return fail(t.line, fmt::format("missing space before {:?}", std::string(t.text)));
      }
      // Built in place, but for a parenthesized pipeline, whose own operands go on the same
      // stack and may move it.
      std::size_t slot = st_.args.size();
      st_.args.emplace_back();
      if (t.kind == Tok::kLParen) {
        Arg a;
        if (!operand(a, depth)) return false;
        st_.args[slot] = a;
      } else if (!operand(st_.args.back(), depth)) {
        return false;
      }
    }
    // Reached when a | or closing delimiter comes first, as in {{| len}}.
    if (st_.args.size() == mark) return fail(peek().line, "missing command");
    cmd.args = finish(st_.args, mark);
    return true;
  }

  // Consumes one operand with the field chain attached to it. `src` is set last, from the first
  // token to the last one consumed, so it includes the parentheses and the chain.
  bool operand(Arg& a, int depth) {
    const Token& t = next();
    const char* begin = t.text.data();
    switch (t.kind) {
      case Tok::kDot:
        a.kind = ArgKind::kDot;
        break;
      case Tok::kField:
        a.kind = ArgKind::kDot;
        a.chain = t.text;
        break;
      case Tok::kVar:
        if (!has_var(t.text))
          return fail(t.line, fmt::format("undefined variable {:?}", std::string(t.text)));
        a.kind = ArgKind::kVar;
        a.name = t.text;
        break;
      case Tok::kString:
      case Tok::kRawString: {
        auto s = literal(t);
        if (!s) return fail(t.line, fmt::format("bad quoted string {}", t.text));
        a.kind = ArgKind::kString;
        a.lit = literal_value(Value(std::move(*s)));
        break;
      }
      case Tok::kChar: {
        // A character constant becomes an integer: 'A' gives 65 and '\n' gives 10. Escapes are
        // decoded first, then the result must be exactly one code point.
        auto s = unquote(t.text.substr(1, t.text.size() - 2));
        std::optional<std::int64_t> v = s ? char_value(*s) : std::nullopt;
        if (!v) return fail(t.line, fmt::format("bad character constant {}", t.text));
        a.kind = ArgKind::kInt;
        a.lit = literal_value(Value(*v));
        break;
      }
      case Tok::kNumber:
        if (!number(t, a)) return false;
        break;
      case Tok::kIdent:
        if (t.text == "true" || t.text == "false") {
          a.kind = ArgKind::kBool;
          a.lit = literal_value(Value(t.text == "true"));
        } else if (t.text == "nil") {
          a.kind = ArgKind::kNil;
        } else if (auto f = find_func(t.text)) {
          a.kind = ArgKind::kFunc;
          a.func = *f;
          a.name = t.text;
        } else {
          return fail(t.line, fmt::format("function {:?} not defined", std::string(t.text)));
        }
        break;
      case Tok::kLParen:
        a.kind = ArgKind::kPipe;
        a.pipe = new (carve(sizeof(Pipeline))) Pipeline();
        // Each pair of parentheses adds a level, which bounds the recursion between `operand`,
        // `command` and `pipeline`.
        if (!pipeline(*a.pipe, "parenthesized pipeline", false, depth + 1, true)) return false;
        break;
      default:
        return fail(t.line, fmt::format("unexpected {:?} in operand", std::string(t.text)));
    }
    // Field chains that follow without a space: `$x.A`, `(pipe).B`.
    while (peek().kind == Tok::kField && !peek().space_before) {
      if (a.kind != ArgKind::kVar && a.kind != ArgKind::kPipe && a.kind != ArgKind::kDot) {
        return fail(peek().line,
                    fmt::format("unexpected {:?} after operand", std::string(peek().text)));
      }
      if ((a.kind == ArgKind::kDot && t.kind == Tok::kDot) || !a.chain.empty()) {
        return fail(peek().line, "unexpected . after term");
      }
      a.chain = next().text;
    }
    const Token& last = toks_[pos_ - 1];
    a.src = std::string_view(begin,
                             static_cast<std::size_t>(last.text.data() + last.text.size() - begin));
    return true;
  }

  // Tries an integer first and a floating-point number second. Underscores are dropped, so 1_000
  // is 1000; 0x1F is read in base 16 as 31, while a leading zero without a base letter, as in 017,
  // stays decimal 17.
  bool number(const Token& t, Arg& a) {
    std::string s;
    for (char c : t.text) {
      if (c != '_') s += c;
    }
    std::string_view v = s;
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
      neg = v[0] == '-';
      v.remove_prefix(1);
    }
    int base = 10;
    if (v.size() > 1 && v[0] == '0') {
      char p = v[1];
      if (p == 'x' || p == 'X') base = 16;
      if (p == 'o' || p == 'O') base = 8;
      if (p == 'b' || p == 'B') base = 2;
      if (base != 10) v.remove_prefix(2);
    }
    std::uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
    if (ec == std::errc() && ptr == v.data() + v.size() && !v.empty()) {
      // A negative number may be one larger in magnitude: 9223372036854775808 is accepted only
      // with a minus sign. The negation below is done on the unsigned value, where that case does
      // not overflow.
      if (u > static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0)) {
        return fail(t.line, fmt::format("integer overflow: {}", t.text));
      }
      a.kind = ArgKind::kInt;
      a.lit = literal_value(
          Value(neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u)));
      return true;
    }
    // Reached for 1.5 or 1e3, where from_chars stops before the end. strtod must use the whole
    // string, and since it also accepts hexadecimal floats, infinities and NaN, the letter and
    // isfinite checks exclude those.
    if (base == 10) {
      char* endp = nullptr;
      double d = std::strtod(s.c_str(), &endp);
      if (endp == s.c_str() + s.size() && !s.empty() && std::isfinite(d) &&
          s.find_first_of("xXpPnNiI") == std::string::npos) {
        a.kind = ArgKind::kDouble;
        a.lit = literal_value(Value(d));
        return true;
      }
    }
    return fail(t.line, fmt::format("bad number syntax: {:?}", std::string(t.text)));
  }

  const std::vector<Token>& toks_;
  Stacks& st_;
  ArenaAlloc alloc_;
  std::pmr::deque<Value>& literals_;
  std::string_view name_;  // in the arena
  std::size_t pos_ = 0;
  // Line of the last consumed token, for errors found only after the offending tokens have been
  // read.
  int last_line_ = 1;
  ArenaVector<Template> out_;
  std::size_t cur_ = 0;
  std::vector<std::string_view>& vars_;  // on the thread's stacks
  std::size_t vars_base_ = 0;            // where the current template's variables begin
  // Ranges open around the current position within the current template; `define` saves and resets
  // it.
  int range_depth_ = 0;
  char* block_ = nullptr;  // the free part of the block that `carve` cuts from
  char* block_end_ = nullptr;
  std::string error_;
};

}  // namespace

// Returns the file's template first, then those it defines in the order they open. On failure the
// literals already appended stay in `literals`, and the arena keeps what was carved.
core::Result<ArenaVector<Template>> parse(std::string_view name, std::string_view src,
                                          const ArenaAlloc& alloc,
                                          std::pmr::deque<Value>& literals) {
  // The tokens are scratch of one parse, in a vector that the thread keeps: a render parses
  // several files, and allocating and freeing a block of tokens for each made the threads
  // queue on the allocator's locks. One oversized template does not stay in memory.
  constexpr std::size_t kKeptTokens = 4096;
  thread_local std::vector<Token> tokens;
  thread_local Stacks stacks;
  // Cleared at the start because a failed parse returns with its lists still on the stacks.
  // Clearing keeps the capacity for reuse.
  tokens.clear();
  stacks.clear();
  LexResult lx = lex(src, tokens);
  core::Result<ArenaVector<Template>> out =
      lx.error.empty()
          ? Parser(name, tokens, stacks, alloc, literals).run()
          : core::fail(fmt::format("template: {}:{}: {}", name, lx.error_line, lx.error));
  // clear() would not release the memory, so the vectors are replaced by empty ones. The result
  // does not depend on them, as `finish` has copied every list into the arena.
  if (tokens.capacity() > kKeptTokens) {
    std::vector<Token>().swap(tokens);
    stacks = Stacks();
  }
  return out;
}

}  // namespace halvora::tmpl::detail
