#include "lib/tmpl/exec.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <deque>

#include "lib/core/text.h"
#include "lib/tmpl/branch_trace.h"
#include "lib/tmpl/escapers.h"
#include "lib/tmpl/funcs.h"
#include "lib/tmpl/print.h"

namespace halvora::tmpl::detail {

thread_local BranchTrace* branch_trace = nullptr;

namespace {

const Value kNull;
// Comparisons and `not` answer with these instead of a temporary each.
const Value kTrue(true);
const Value kFalse(false);

void record_branch(const void* at, std::uintptr_t way) {
  if (branch_trace == nullptr) return;
  branch_trace->push_back(reinterpret_cast<std::uintptr_t>(at));
  branch_trace->push_back(way);
}

// An evaluation failure: its cause and the operand it concerns (empty: the whole action).
struct Fault {
  std::string msg;
  // A view, so the source text it points at must outlive the fault.
  std::string_view at;
};
// Evaluation yields pointers: into the data, a variable, a literal, or a temporary of the
// executor that lives until the node that made it has finished. A failure is a null pointer
// whose Fault the executor keeps: a pointer comes back in a register, which an expected
// holding a string does not.
class Eval {
 public:
  Eval(const Value* v) : v_(v) {}  // a value is a success
  static Eval failure() { return Eval(nullptr); }
  explicit operator bool() const { return v_ != nullptr; }
  const Value* operator*() const { return v_; }

 private:
  const Value* v_;
};

// How a node list ended. Anything but kNormal makes the enclosing lists stop as well, up to the
// nearest range.
enum class Flow { kNormal, kBreak, kContinue };

// The temporaries of the executor: a deque, so that they keep their addresses, with its
// own count, which is cheaper to read than a deque's size on every node.
class Temps {
 public:
  Value& push(Value&& v) {
    ++count_;
    return values_.emplace_back(std::move(v));
  }
  std::size_t count() const { return count_; }
  // The newest temporary when `v` is it, for taking its value instead of copying it.
  Value* if_newest(const Value* v) {
    return count_ != 0 && v == &values_.back() ? &values_.back() : nullptr;
  }
  void drop_to(std::size_t mark) {
    for (; count_ > mark; --count_) values_.pop_back();
  }

 private:
  std::deque<Value> values_;
  std::size_t count_ = 0;
};

// Drops the temporaries made while one node ran, once it has finished.
class TempScope {
 public:
  explicit TempScope(Temps& temps) : temps_(temps), mark_(temps.count()) {}
  ~TempScope() {
    if (temps_.count() != mark_) temps_.drop_to(mark_);
  }
  TempScope(const TempScope&) = delete;
  TempScope& operator=(const TempScope&) = delete;

 private:
  Temps& temps_;
  std::size_t mark_;
};

// Counts the nesting of a recursive walk for as long as it runs.
class Nesting {
 public:
  explicit Nesting(int& n) : n_(n) { ++n_; }
  ~Nesting() { --n_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

 private:
  int& n_;
};

class Executor {
 public:
  Executor(const SetImpl& set, const Limits& limits, std::string& out)
      : set_(set), limits_(limits), out_(out), start_(out.size()) {}

  core::Status call(int idx, const Value& dot, int depth) {
    const Instance& inst = set_.instances[static_cast<std::size_t>(idx)];
    std::size_t saved_base = base_;
    std::size_t mark = vars_.size();
    base_ = mark;
    // The callee cannot reach the caller's variables, and the caller's temporaries outlive the
    // call: "$" borrows the argument.
    vars_.emplace_back("$", &dot);
    const Instance* saved = inst_;
    inst_ = &inst;
    int saved_depth = depth_;
    depth_ = depth;
    auto r = walk(inst.tmpl->body, dot);
    depth_ = saved_depth;
    inst_ = saved;
    vars_.resize(mark);
    base_ = saved_base;
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  // A variable holds its own value or borrows one that outlives it; assigning gives it its own.
  // Made in place in the deque: a borrowing variable then costs no move of a value.
  struct Var {
    Var() = default;
    Var(std::string_view n, const Value* b) : name(n), borrowed(b) {}
    Var(std::string_view n, Value&& v) : name(n), own(std::move(v)) {}
    Var(std::string_view n, const Value& v) : name(n), own(v) {}

    std::string_view name;
    Value own;
    const Value* borrowed = nullptr;

    const Value& get() const { return borrowed ? *borrowed : own; }
    void set(Value v) {
      own = std::move(v);
      borrowed = nullptr;
    }
  };

  // Records why an evaluation failed, for the node that reports it.
  Eval fault(std::string msg, std::string_view at = {}) {
    fault_ = Fault{std::move(msg), at};
    return Eval::failure();
  }

  // Builds messages such as: template: a.html:3: executing "main" at <.X.Y>: cause. The operand is
  // quoted if the fault names one, else the whole pipeline; a template call is shown as the call
  // itself, and the "at" part is left out when there is no source to quote.
  core::Error located(const Node& n, const Fault& f) const {
    std::string_view at = f.at.empty() ? n.pipe.src : f.at;
    std::string where;
    if (n.kind == NodeKind::kTemplate) {
      where = fmt::format("{{{{template {:?}}}}}", n.tmpl_name);
    } else {
      where = std::string(at);
    }
    if (where.empty()) {
      return core::Error(fmt::format("template: {}:{}: executing {:?}: {}", inst_->tmpl->file,
                                     n.line, inst_->tmpl->name, f.msg));
    }
    return core::Error(fmt::format("template: {}:{}: executing {:?} at <{}>: {}", inst_->tmpl->file,
                                   n.line, inst_->tmpl->name, where, f.msg));
  }

  core::Result<Flow> walk(const NodeList& nodes, const Value& dot) {
    // Every structure and call nests a walk: their sum, not only the calls, bounds the stack.
    Nesting nesting(nest_);
    if (nest_ > limits_.max_nesting && !nodes.empty()) {
      return std::unexpected(located(
          nodes[0], Fault{fmt::format("exceeded maximum nesting ({})", limits_.max_nesting), {}}));
    }
    for (const Node& n : nodes) {
      TempScope temps(temps_);
      if (++steps_ > limits_.max_steps) {
        return std::unexpected(
            located(n, Fault{fmt::format("execution exceeds {} steps", limits_.max_steps), {}}));
      }
      if (out_.size() - start_ > limits_.max_output) {
        return std::unexpected(
            located(n, Fault{fmt::format("output exceeds {} bytes", limits_.max_output), {}}));
      }
      // Text is most nodes of a page: tested before the switch, whose indirect jump mispredicts
      // more often than this branch.
      if (n.kind == NodeKind::kText) {
        out_ += inst_->texts.empty() ? n.text : inst_->texts[static_cast<std::size_t>(n.slot)];
        continue;
      }
      switch (n.kind) {
        case NodeKind::kText:
          out_ += inst_->texts.empty() ? n.text : inst_->texts[static_cast<std::size_t>(n.slot)];
          break;
        case NodeKind::kAction: {
          if (const Command* c = printed_slice(n.pipe)) {
            auto st = emit_slice(n, *c, dot);
            if (!st) return std::unexpected(st.error());
            break;
          }
          auto v = pipeline(n.pipe, dot);
          if (!v) return std::unexpected(located(n, fault_));
          if (!n.pipe.decls.empty()) {
            bind_last_use(n.pipe, **v);
          } else {
            emit(**v, inst_->escs.empty() ? Esc{} : inst_->escs[static_cast<std::size_t>(n.slot)]);
          }
          break;
        }
        case NodeKind::kIf:
        case NodeKind::kWith: {
          std::size_t mark = vars_.size();
          auto v = pipeline(n.pipe, dot);
          if (!v) return std::unexpected(located(n, fault_));
          // A value borrowed from a variable is copied: the body may reassign the variable.
          Value held;
          const Value* val = *v;
          if (n.kind == NodeKind::kWith && reads_variable(n.pipe)) {
            held = *val;
            val = &held;
          }
          if (!n.pipe.decls.empty()) bind(n.pipe, *val);
          core::Result<Flow> r = Flow::kNormal;
          record_branch(&n, val->truthy() ? 1 : 0);
          if (val->truthy()) {
            r = walk(n.list, n.kind == NodeKind::kWith ? *val : dot);
          } else {
            r = walk(n.else_list, dot);
          }
          vars_.resize(mark);
          if (!r || *r != Flow::kNormal) return r;
          break;
        }
        case NodeKind::kRange: {
          auto r = range(n, dot);
          if (!r) return std::unexpected(r.error());
          break;
        }
        case NodeKind::kTemplate: {
          int callee = inst_->calls[static_cast<std::size_t>(n.slot)];
          if (callee < 0) {
            return std::unexpected(
                located(n, Fault{fmt::format("template {:?} not defined", n.tmpl_name), {}}));
          }
          if (depth_ + 1 > limits_.max_call_depth) {
            return std::unexpected(located(
                n,
                Fault{fmt::format("exceeded maximum template depth ({})", limits_.max_call_depth),
                      {}}));
          }
          const Value* arg = &kNull;
          if (n.has_pipe) {
            auto v = pipeline(n.pipe, dot);
            if (!v) return std::unexpected(located(n, fault_));
            arg = *v;
          }
          auto st = call(callee, *arg, depth_ + 1);
          if (!st) return std::unexpected(st.error());
          break;
        }
        case NodeKind::kBreak:
          return Flow::kBreak;
        case NodeKind::kContinue:
          return Flow::kContinue;
      }
    }
    return Flow::kNormal;
  }

  core::Result<Flow> range(const Node& n, const Value& dot) {
    auto v = pipeline(n.pipe, dot);
    if (!v) return std::unexpected(located(n, fault_));
    // A list read from a variable is held here: the body may reassign the variable.
    Value held;
    const Value* coll = *v;
    if (reads_variable(n.pipe)) {
      held = *coll;
      coll = &held;
    }
    std::size_t mark = vars_.size();
    const auto& decls = n.pipe.decls;
    // Loop variables are declared once and set on every iteration.
    std::size_t key_var = 0, val_var = 0;
    if (!n.pipe.assign) {
      for (auto d : decls) vars_.emplace_back(d, nullptr);
      if (decls.size() == 2) key_var = mark;
      if (!decls.empty()) val_var = mark + decls.size() - 1;
    } else {
      if (decls.size() == 2) key_var = find_var(decls[0]);
      if (!decls.empty()) val_var = find_var(decls.back());
    }
    std::size_t body_mark = vars_.size();
    std::size_t count = 0;
    auto iteration = [&](Value key, const Value& elem) -> core::Result<Flow> {
      ++count;
      if (++steps_ > limits_.max_steps) {
        return std::unexpected(
            located(n, Fault{fmt::format("execution exceeds {} steps", limits_.max_steps), {}}));
      }
      if (decls.size() == 2) vars_[key_var].set(std::move(key));
      if (!decls.empty()) {
        // A loop's own variable ends with the iteration, before the element it borrows; one
        // declared outside keeps a copy.
        if (n.pipe.assign) {
          vars_[val_var].set(elem);
        } else {
          vars_[val_var].own = Value();
          vars_[val_var].borrowed = &elem;
        }
      }
      auto r = walk(n.list, elem);
      vars_.resize(body_mark);
      return r;
    };
    const Value& c = *coll;
    core::Result<Flow> r = Flow::kNormal;
    if (const List* l = c.if_list()) {
      for (std::size_t i = 0; i < l->size(); ++i) {
        r = iteration(Value(static_cast<std::int64_t>(i)), (*l)[i]);
        if (!r || *r == Flow::kBreak) break;
      }
    } else if (const Map* m = c.if_map()) {
      for (const auto& [k, e] : *m) {
        r = iteration(decls.size() == 2 ? Value(k) : Value(), e);
        if (!r || *r == Flow::kBreak) break;
      }
    } else if (const std::int64_t* num = c.if_int()) {
      if (decls.size() == 2) {
        vars_.resize(mark);
        return std::unexpected(
            located(n, Fault{"can't use two variables with range over an integer", {}}));
      }
      for (std::int64_t i = 0; i < *num; ++i) {
        Value iv(i);
        r = iteration(Value(), iv);
        if (!r || *r == Flow::kBreak) break;
      }
    } else if (!c.is_null()) {
      vars_.resize(mark);
      return std::unexpected(
          located(n, Fault{fmt::format("range can't iterate over {}", type_name(c)), {}}));
    }
    record_branch(&n, count);
    if (r && count == 0) r = walk(n.else_list, dot);
    vars_.resize(mark);
    if (!r) return r;
    return *r == Flow::kBreak || *r == Flow::kContinue ? Flow::kNormal : *r;
  }

  // `{{slice s i j}}` printed as it is: the one command of a pipeline that declares nothing.
  static const Command* printed_slice(const Pipeline& p) {
    if (!p.decls.empty() || p.cmds.size() != 1) return nullptr;
    const Command& c = p.cmds[0];
    if (c.args[0].kind != ArgKind::kFunc || c.args[0].func != Func::kSlice) return nullptr;
    return c.args.size() == 3 || c.args.size() == 4 ? &c : nullptr;
  }

  // Prints the part of a string that a slice selects without building it; any other operand
  // (or a bad index) goes through the function as usual.
  core::Status emit_slice(const Node& n, const Command& c, const Value& dot) {
    const Value* args[3];
    std::size_t count = c.args.size() - 1;
    for (std::size_t i = 0; i < count; ++i) {
      auto r = operand(c.args[i + 1], dot);
      if (!r) return std::unexpected(located(n, fault_));
      args[i] = *r;
    }
    Esc e = inst_->escs.empty() ? Esc{} : inst_->escs[static_cast<std::size_t>(n.slot)];
    if (const std::string* s = args[0]->if_string()) {
      const std::int64_t* from = args[1]->if_int();
      const std::int64_t* to = count == 3 ? args[2]->if_int() : nullptr;
      auto len = static_cast<std::int64_t>(s->size());
      std::int64_t end = to ? *to : len;
      if (from && (count == 2 || to) && 0 <= *from && *from <= end && end <= len) {
        emit(nullptr,
             std::string_view(*s).substr(static_cast<std::size_t>(*from),
                                         static_cast<std::size_t>(end - *from)),
             e);
        return {};
      }
    }
    auto v = builtin(c.args[0], std::span<const Value* const>(args, count));
    if (!v) return std::unexpected(located(n, fault_));
    emit(**v, e);
    return {};
  }

  // Whether the pipeline's value may live inside a variable (rather than in the data or in a
  // temporary).
  static bool reads_variable(const Pipeline& p) {
    ArgKind k = p.cmds.back().args[0].kind;
    return k == ArgKind::kVar || k == ArgKind::kPipe;
  }

  // Variable names are a few bytes, all beginning with '$': compared from the end, in place,
  // rather than through a call to memcmp.
  static bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = a.size(); i-- > 0;) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  std::size_t find_var(std::string_view name) const {
    for (std::size_t i = vars_.size(); i-- > base_;) {
      if (same_name(vars_[i].name, name)) return i;
    }
    return base_;  // the parser only lets defined variables through; "$" as a fallback
  }

  void bind(const Pipeline& p, const Value& v) {
    if (p.assign) {
      vars_[find_var(p.decls[0])].set(v);
    } else {
      vars_.emplace_back(p.decls[0], v);
    }
  }
  // The same for a value that is not read after binding: a temporary is taken, not copied.
  void bind_last_use(const Pipeline& p, const Value& v) {
    Value* t = temps_.if_newest(&v);
    if (t == nullptr) return bind(p, v);
    if (p.assign) {
      vars_[find_var(p.decls[0])].set(std::move(*t));
    } else {
      vars_.emplace_back(p.decls[0], std::move(*t));
    }
  }

  // Passes the value of one command to the next as its last argument: ".X | f 1" calls f with 1
  // and then .X. Callers dereference the result, so a pipeline must hold at least one command.
  Eval pipeline(const Pipeline& p, const Value& dot) {
    const Value* v = nullptr;
    for (const Command& cmd : p.cmds) {
      auto r = command(cmd, dot, v);
      if (!r) return r;
      v = *r;
    }
    return v;
  }

  // A null `final` marks the first command, which has nothing piped into it. That differs from a
  // pointer to a null value, which does count as an argument.
  Eval command(const Command& cmd, const Value& dot, const Value* final) {
    const Arg& first = cmd.args[0];
    if (first.kind == ArgKind::kFunc) {
      return call_func(first, std::span(cmd.args).subspan(1), final, dot);
    }
    return operand(first, dot);
  }

  Eval operand(const Arg& a, const Value& dot) {
    // The dot is the most common operand: tested before the switch, as text is in walk.
    if (a.kind == ArgKind::kDot) return fields(&dot, a);
    const Value* base = nullptr;
    switch (a.kind) {
      case ArgKind::kDot:
        base = &dot;
        break;
      case ArgKind::kVar:
        base = &vars_[find_var(a.name)].get();
        break;
      case ArgKind::kNil:
      case ArgKind::kBool:
      case ArgKind::kInt:
      case ArgKind::kDouble:
      case ArgKind::kString:
        return a.lit ? a.lit : &kNull;
      case ArgKind::kFunc:
        return call_func(a, {}, nullptr, dot);
      case ArgKind::kPipe: {
        auto r = pipeline(*a.pipe, dot);
        if (!r) return r;
        base = *r;
        break;
      }
    }
    return fields(base, a);
  }

  Eval fields(const Value* cur, const Arg& a) {
    std::string_view rest = a.chain;
    while (!rest.empty()) {
      rest.remove_prefix(1);  // the '.'
      // Field names are short: a plain scan, not a call to memchr.
      std::size_t end = 0;
      while (end < rest.size() && rest[end] != '.') ++end;
      std::string_view f = rest.substr(0, end);
      rest.remove_prefix(end);
      if (const Record* r = cur->if_record()) {
        int i = field_index(*r->type, f);
        if (i < 0) {
          return fault(fmt::format("can't evaluate field {} in type {}", f, r->type->name()),
                       a.src);
        }
        cur = &r->fields[static_cast<std::size_t>(i)];
      } else if (const Map* m = cur->if_map()) {
        auto it = m->find(f);
        cur = it == m->end() ? &kNull : &it->second;
      } else if (cur->is_null()) {
        return fault(fmt::format("can't evaluate field {} of a null value", f), a.src);
      } else {
        return fault(fmt::format("can't evaluate field {} in type {}", f, type_name(*cur)), a.src);
      }
    }
    return cur;
  }

  // The position of field `f` in records of `type`, remembered per name in the template text
  // (whose address names it), so that a row of a table costs no string comparisons.
  int field_index(const RecordType& type, std::string_view f) {
    // Names a few bytes apart in the text must land in different slots: a multiplicative hash
    // spreads them where the low bits alone collided, and every collision costs a lookup by name.
    auto key = reinterpret_cast<std::uintptr_t>(f.data()) * 0x9E3779B97F4A7C15u +
               reinterpret_cast<std::uintptr_t>(&type);
    FieldSlot& slot = field_slots_[(key * 0x9E3779B97F4A7C15u) >> (64 - kFieldSlotBits)];
    if (slot.type != &type || slot.name != f.data() || slot.len != f.size()) {
      slot = FieldSlot{&type, f.data(), f.size(), type.index_of(f)};
    }
    return slot.index;
  }

  Eval call_func(const Arg& fn, std::span<const Arg> args, const Value* final, const Value& dot) {
    std::size_t n = args.size() + (final ? 1 : 0);
    if (fn.func == Func::kAnd || fn.func == Func::kOr) {
      if (n == 0) {
        return fault(fmt::format("wrong number of args for {}: want at least 1 got 0", fn.name));
      }
      // Evaluates left to right and stops at the first operand that decides the result.
      const Value* last = nullptr;
      std::size_t i = 0;
      for (; i < n; ++i) {
        if (i < args.size()) {
          auto r = operand(args[i], dot);
          if (!r) return r;
          last = *r;
        } else {
          last = final;
        }
        bool t = last->truthy();
        if (fn.func == Func::kAnd ? !t : t) break;
      }
      record_branch(&fn, i);
      return last;
    }
    // Most calls have a few arguments: those live on the stack.
    constexpr std::size_t kSmall = 6;
    const Value* small[kSmall];
    std::vector<const Value*> big;
    const Value** ptrs = small;
    if (n > kSmall) {
      big.resize(n);
      ptrs = big.data();
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      auto r = operand(args[i], dot);
      if (!r) return r;
      ptrs[i] = *r;
    }
    if (final) ptrs[n - 1] = final;
    return builtin(fn, std::span<const Value* const>(ptrs, n));
  }

  Eval builtin(const Arg& fn, std::span<const Value* const> args) {
    if (args.size() == 2) {
      if (const Value* answer = quick_comparison(fn.func, *args[0], *args[1])) return answer;
    }
    auto r = call_builtin(fn.func, args);
    if (!r) return fault(fmt::format("error calling {}: {}", fn.name, r.error()));
    if (const bool* b = r->if_bool()) return *b ? &kTrue : &kFalse;
    // Text built by functions counts against the output bound too, so that a recursive
    // template cannot grow a value without end.
    if (const std::string* s = r->if_string()) {
      produced_ += s->size();
      if (produced_ > limits_.max_output) {
        return fault(fmt::format("values built exceed {} bytes", limits_.max_output));
      }
    }
    return &temps_.push(std::move(*r));
  }

  // A comparison of two strings or two integers, a page's most frequent calls, answered
  // without building a result (the functions give the same answers); nullptr for any other.
  static const Value* quick_comparison(Func f, const Value& a, const Value& b) {
    int c = 0;
    if (const std::string *x = a.if_string(), *y = b.if_string(); x && y) {
      c = x->compare(*y);
    } else if (const std::int64_t *i = a.if_int(), *j = b.if_int(); i && j) {
      c = (*i > *j) - (*i < *j);
    } else {
      return nullptr;
    }
    bool yes = false;
    switch (f) {
      case Func::kEq:
        yes = c == 0;
        break;
      case Func::kNe:
        yes = c != 0;
        break;
      case Func::kLt:
        yes = c < 0;
        break;
      case Func::kLe:
        yes = c <= 0;
        break;
      case Func::kGt:
        yes = c > 0;
        break;
      case Func::kGe:
        yes = c >= 0;
        break;
      default:
        return nullptr;
    }
    return yes ? &kTrue : &kFalse;
  }

  // The text of `v`, without copying when it is a string or a trusted value.
  std::string_view text(const Value& v) {
    // Otherwise the view points into scratch_ and the next call overwrites it, so it has to be
    // used up before text() runs again.
    if (const std::string* s = v.if_text()) return *s;
    scratch_.clear();
    print_value(scratch_, v);
    return scratch_;
  }

  // Per quoting of an attribute value (indexed by Wrap), the bytes that its escaping changes.
  static constexpr auto kChangedInAttr = [] {
    std::array<std::array<bool, 256>, 4> t{};
    for (int c = 0; c < 256; ++c) {
      auto ch = static_cast<char>(c);
      t[static_cast<std::size_t>(Wrap::kQuoted)][c] = html_escaped(ch);
      t[static_cast<std::size_t>(Wrap::kUnquoted)][c] =
          html_escaped(ch) || unquoted_blank_escaped(ch);
      t[static_cast<std::size_t>(Wrap::kUnquotedHtml)][c] = unquoted_blank_escaped(ch);
    }
    return t;
  }();

  void emit(const Value& v, Esc e) {
    if (const std::string* str = v.if_string()) {
      emit(nullptr, *str, e);
    } else {
      emit(&v, {}, e);
    }
  }

  // Writes `v`, or when it is null the plain string `plain`, escaped for its context.
  void emit(const Value* v, std::string_view plain, Esc e) {
    std::size_t start = out_.size();
    emit_value(v, plain, e);
    if (e.guard_ref && out_.size() > start) {
      // After a '&' of the template, a letter, digit or '#' would extend it into a reference.
      auto c = static_cast<unsigned char>(out_[start]);
      if (std::isalnum(c) || c == '#') out_.replace(start, 1, fmt::format("&#{};", c));
    }
  }

  void emit_value(const Value* v, std::string_view plain, Esc e) {
    // A plain string is no trusted value of any kind: its text is all that matters.
    auto txt = [&] { return v ? text(*v) : plain; };
    if (e.kind == EscKind::kRaw && e.wrap == Wrap::kNone) {
      if (v == nullptr) {
        out_ += plain;
      } else if (const std::string* s = v->if_text()) {
        out_ += *s;
      } else {
        print_value(out_, *v);
      }
      return;
    }
    if (e.kind == EscKind::kText) {
      if (const SafeHtml* h = (v ? v->if_safe_html() : nullptr)) {
        out_ += h->html;
      } else {
        core::escape_html(out_, txt());
      }
      return;
    }
    if (e.kind == EscKind::kRaw) {  // inside an attribute value: its escaping only
      switch (e.wrap) {
        case Wrap::kQuoted:
          core::escape_html(out_, txt());
          break;
        case Wrap::kUnquoted:
          escape_html_unquoted(out_, txt());
          break;
        case Wrap::kUnquotedHtml:
          escape_unquoted_blanks(out_, txt());
          break;
        case Wrap::kNone:
          break;
      }
      return;
    }
    // The context's escaper writes straight into the output; an attribute's escaping then
    // rewrites what it wrote from the first character that needs it (most need none).
    std::size_t from = out_.size();
    switch (e.kind) {
      case EscKind::kRaw:
        break;
      case EscKind::kText:
      case EscKind::kRcdata:
        core::escape_html(out_, txt());
        break;
      case EscKind::kAttrName:
        if (const SafeAttr* a = (v ? v->if_safe_attr() : nullptr); a && e.wrap == Wrap::kNone) {
          out_ += a->attr;
        } else {
          filter_attr_name(out_, txt());
        }
        break;
      case EscKind::kUrlStart:
      case EscKind::kUrlScheme: {
        std::string_view s = txt();
        // A trusted URL is vouched for whole: after template text that may still be a scheme,
        // it must bring no scheme of its own like any other value.
        bool ok = e.kind == EscKind::kUrlStart ? (v ? v->if_safe_url() : nullptr) != nullptr || url_scheme_allowed(s)
                                               : !url_has_scheme(s);
        if (ok) {
          normalize_url(out_, s);
        } else {
          out_ += "#unsafe-url";
        }
        break;
      }
      case EscKind::kUrlPath:
        normalize_url(out_, txt());
        break;
      case EscKind::kUrlQuery:
        escape_url_component(out_, txt());
        break;
      case EscKind::kJsVal:
        if (v == nullptr) {
          write_js_value(out_, Value(plain));
        } else if (const SafeJs* j = v->if_safe_js()) {
          out_ += j->js;
        } else {
          write_js_value(out_, *v);
        }
        break;
      case EscKind::kJsStr:
        escape_js_string(out_, txt());
        break;
      case EscKind::kJsRegexp:
        escape_js_regexp(out_, txt());
        break;
      case EscKind::kJsTmpl:
        escape_js_template(out_, txt());
        break;
      case EscKind::kCssVal:
        if (const SafeCss* c = (v ? v->if_safe_css() : nullptr)) {
          out_ += c->css;
        } else {
          filter_css_value(out_, txt());
        }
        break;
      case EscKind::kCssStr:
        escape_css_string(out_, txt());
        break;
      case EscKind::kSrcdoc:
        // The attribute holds a document: trusted HTML as it is, anything else as its text.
        if (const SafeHtml* h = (v ? v->if_safe_html() : nullptr)) {
          out_ += h->html;
        } else {
          core::escape_html(out_, txt());
        }
        break;
      case EscKind::kHxTrigger:
        filter_hx_trigger(out_, txt());
        break;
      case EscKind::kDrop:
        return;
    }
    if (e.wrap == Wrap::kNone) return;
    const auto& changed = kChangedInAttr[static_cast<std::size_t>(e.wrap)];
    const char* p = out_.data();
    std::size_t i = from;
    while (i < out_.size() && !changed[static_cast<unsigned char>(p[i])]) ++i;
    if (i == out_.size()) return;
    wrapped_.assign(out_, i);
    out_.resize(i);
    switch (e.wrap) {
      case Wrap::kQuoted:
        core::escape_html(out_, wrapped_);
        break;
      case Wrap::kUnquoted:
        escape_html_unquoted(out_, wrapped_);
        break;
      case Wrap::kUnquotedHtml:
        escape_unquoted_blanks(out_, wrapped_);
        break;
      case Wrap::kNone:
        break;
    }
  }

  const SetImpl& set_;
  const Limits& limits_;
  std::string& out_;
  std::size_t start_;
  std::deque<Var> vars_;
  Temps temps_;
  std::size_t base_ = 0;
  const Instance* inst_ = nullptr;
  int depth_ = 0;
  int nest_ = 0;
  std::size_t steps_ = 0;
  std::size_t produced_ = 0;
  std::string scratch_;
  std::string wrapped_;
  Fault fault_;  // the cause of the last failed evaluation
  struct FieldSlot {
    const RecordType* type = nullptr;
    const char* name = nullptr;
    std::size_t len = 0;
    int index = -1;
  };
  static constexpr int kFieldSlotBits = 8;
  std::array<FieldSlot, std::size_t{1} << kFieldSlotBits> field_slots_{};
};

}  // namespace

core::Status execute(const SetImpl& set, int instance, const Value& data, const Limits& limits,
                     std::string& out) {
  // A new executor for each run, so the counters start at zero.
  Executor ex(set, limits, out);
  return ex.call(instance, data, 0);
}

}  // namespace halvora::tmpl::detail
