// The parse tree of a template. Text and names are views into the source text, which the
// owning set keeps alive, or into the set's arena; every list of a tree is an array carved from
// the arena once its length is known, and literal values live in the set. Nothing in a tree
// owns memory, so the trees are plain values that copy as bytes, and a set releases them with
// the arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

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

// A finished list of a tree: `n` elements at `ptr`, in the set's arena.
template <typename T>
struct Seq {
  const T* ptr = nullptr;
  std::size_t n = 0;
  const T* begin() const { return ptr; }
  const T* end() const { return ptr + n; }
  const T* data() const { return ptr; }
  std::size_t size() const { return n; }
  bool empty() const { return n == 0; }
  const T& operator[](std::size_t i) const { return ptr[i]; }
  const T& back() const { return ptr[n - 1]; }
};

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
  Seq<Arg> args;
};

struct Pipeline {
  std::string_view src;
  Seq<std::string_view> decls;  // "$x" or "$i", "$v"
  bool assign = false;          // `=` rather than `:=`
  Seq<Command> cmds;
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

struct Node;
using NodeList = Seq<Node>;

struct Node {
  NodeKind kind = NodeKind::kText;
  int line = 0;
  int slot = 0;           // index into the per-instance tables (texts, actions, calls)
  std::string_view text;  // Text
  bool has_pipe = false;  // Template: a pipeline is given
  Pipeline pipe;          // Action, If, Range, With, Template
  NodeList list;
  NodeList else_list;
  std::string_view tmpl_name;  // Template
};

struct Template {
  std::string_view name;
  std::string_view file;  // the template name of the file it was parsed from
  NodeList body;
  int end_line = 0;
  int n_texts = 0;
  int n_actions = 0;
  int n_calls = 0;
  bool empty = true;  // nothing but white space: does not replace an earlier definition
};

static_assert(std::is_trivially_copyable_v<Node> && std::is_trivially_copyable_v<Template>,
              "trees copy as bytes and are never destroyed one by one");

}  // namespace halvora::tmpl::detail
