// The parse tree of a template. Text and names are views into the source text, which the
// owning set keeps alive; the containers are carved from the set's arena.
#pragma once

#include <cstdint>
#include <memory>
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
  Value lit;  // Nil, Bool, Int, Double, String
  Func func = Func::kAnd;
  std::unique_ptr<Pipeline> pipe;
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
  std::string tmpl_name;  // Template
};

struct Template {
  explicit Template(const ArenaAlloc& a) : body(a) {}
  std::string name;
  std::string file;  // the template name of the file it was parsed from
  ArenaVector<Node> body;
  int end_line = 0;
  int n_texts = 0;
  int n_actions = 0;
  int n_calls = 0;
  bool empty = true;  // nothing but white space: does not replace an earlier definition
};

}  // namespace halvora::tmpl::detail
