// The parse tree of a template. Text and names are views into the source text, which the
// owning set keeps alive, or into the set's arena; the containers are carved from the arena
// too, and literal values live in the set. Nothing in a tree owns memory of its own, so a set
// releases its trees with the arena and never runs their destructors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/arena.h"
#include "lib/tmpl/value.h"

namespace halvora::tmpl::detail {

enum class Func : std::uint8_t {
  kAnd,
  kOr,
  kNot,
  kLen,
  kIndex,
  kSlice,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kPrint,
  kPrintf,
  kPrintln,
  kHtml,
  kJs,
  kUrlquery
};

struct Pipeline;

enum class ArgKind : std::uint8_t { kDot, kVar, kNil, kBool, kInt, kDouble, kString, kFunc, kPipe };

// One operand of a command. `chain` holds the field names read after the operand itself:
// `.A.B` is Dot with ".A.B", `$x.C` is Var with ".C", `(pipe).D` is Pipe with ".D".
struct Arg {
  ArgKind kind = ArgKind::kDot;
  std::string_view src;   // the operand's text, for error messages
  std::string_view name;  // variable name ("$x") or function name
  std::string_view chain;
  const Value* lit = nullptr;  // Bool, Int, Double, String (Nil: none)
  Func func = Func::kAnd;
  Pipeline* pipe = nullptr;  // from the arena
};

struct Command {
  explicit Command(const ArenaAlloc& a);  // defined once Pipeline is complete
  ArenaVector<Arg> args;
};

struct Pipeline {
  explicit Pipeline(const ArenaAlloc& a) : decls(a), cmds(a) {}
  std::string_view src;
  ArenaVector<std::string_view> decls;  // "$x" or "$i", "$v"
  bool assign = false;                  // `=` rather than `:=`
  ArenaVector<Command> cmds;
};

// Clang instantiates the destructor of `args` here, which needs the whole Pipeline.
inline Command::Command(const ArenaAlloc& a) : args(a) {}

// Holds a tree whose destructor never runs: its memory all comes from the set's arena, which
// releases it in one piece.
template <typename T>
union Kept {
  explicit Kept(T&& v) : value(std::move(v)) {}
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() {}
  T value;
};

enum class NodeKind : std::uint8_t {
  kText,
  kAction,
  kIf,
  kRange,
  kWith,
  kTemplate,
  kBreak,
  kContinue
};

struct Node {
  explicit Node(const ArenaAlloc& a) : pipe(a), list(a), else_list(a) {}
  NodeKind kind = NodeKind::kText;
  int line = 0;
  int slot = 0;           // index into the per-instance tables (texts, actions, calls)
  std::string_view text;  // Text
  bool has_pipe = false;  // Template: a pipeline is given
  Pipeline pipe;          // Action, If, Range, With, Template
  ArenaVector<Node> list;
  ArenaVector<Node> else_list;
  std::string_view tmpl_name;  // Template
};

struct Template {
  explicit Template(const ArenaAlloc& a) : body(a) {}
  std::string_view name;
  std::string_view file;  // the template name of the file it was parsed from
  ArenaVector<Node> body;
  int end_line = 0;
  int n_texts = 0;
  int n_actions = 0;
  int n_calls = 0;
  bool empty = true;  // nothing but white space: does not replace an earlier definition
};

}  // namespace halvora::tmpl::detail
