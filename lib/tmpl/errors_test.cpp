// Failures: syntax errors name the template and line, execution errors also the action and
// the cause; hostile templates end with an error, not a crash or a hang.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/tmpl/test_util.h"

namespace halvora::tmpl {
namespace {

using testing::fixture;

// One row of the table below. `text` becomes the body of a source called page.html and is run
// against the shared fixture data, so the expected messages carry that file name and lines counted
// within `text`.
struct Case {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // just letters, digits and underscores, as gtest requires.
  const char* name;
  const char* text;
  // Compared for equality with the whole message, not searched for in it: a change in wording,
  // quoting or line number fails the row.
  const char* error;
};

// Parses `text` in HTML mode and executes it, returning the error of whichever stage fails first.
// That lets syntax and execution rows share one table. A template that unexpectedly succeeds
// returns its output behind a prefix that matches no expected error, so the failed comparison
// shows what was printed.
std::string error_of(const char* text, const Value& data) {
  Source src{"page.html", text};
  auto set = parse_sources(std::span(&src, 1), Mode::kHtml);
  if (!set) return set.error().text();
  auto out = set->execute("page.html", data);
  return out ? "no error, output: " + *out : out.error().text();
}

class Errors : public ::testing::TestWithParam<Case> {};

TEST_P(Errors, NameThePlaceAndTheCause) {
  const Case& c = GetParam();
  EXPECT_EQ(error_of(c.text, fixture()), c.error) << c.text;
}

// clang-format off
const Case kErrors[] = {
    // Syntax.
    {"unclosed_action", "a\n{{.Title", "template: page.html:2: unclosed action"},
    {"unclosed_if", "{{if .X}}\nbody", "template: page.html:1: unexpected EOF in {{if}}"},
    {"stray_end", "x\n{{end}}", "template: page.html:2: unexpected {{end}}"},
    {"stray_else", "{{else}}", "template: page.html:1: unexpected {{else}}"},
    {"two_elses", "{{if 1}}{{else}}{{else}}{{end}}", "template: page.html:1: more than one {{else}} in {{if}}"},
    {"unknown_function", "{{frobnicate 1}}", "template: page.html:1: function \"frobnicate\" not defined"},
    {"undefined_variable", "{{$x}}", "template: page.html:1: undefined variable \"$x\""},
    {"variable_out_of_scope", "{{if 1}}{{$x := 1}}{{end}}{{$x}}", "template: page.html:1: undefined variable \"$x\""},
    {"assign_undeclared", "{{$y = 1}}", "template: page.html:1: undefined variable \"$y\""},
    {"caller_variable_in_block", "{{$x := 1}}{{block \"b\" .}}{{$x}}{{end}}", "template: page.html:1: undefined variable \"$x\""},
    {"break_outside_range", "{{break}}", "template: page.html:1: {{break}} outside {{range}}"},
    {"argument_to_field", "{{.Title 1}}", "template: page.html:1: can't give argument to non-function .Title"},
    {"pipe_into_field", "{{1 | .Title}}", "template: page.html:1: non executable command in pipeline stage 2"},
    {"empty_action", "{{}}", "template: page.html:1: missing value for command"},
    {"empty_if", "{{if}}x{{end}}", "template: page.html:1: missing value for if"},
    {"bad_number", "{{1x2}}", "template: page.html:1: bad number syntax: \"1x2\""},
    {"unterminated_string", "{{\"abc}}", "template: page.html:1: unterminated quoted string"},
    {"unclosed_comment", "{{/* x", "template: page.html:1: unclosed comment"},
    {"define_not_at_top", "{{if 1}}{{define \"x\"}}{{end}}{{end}}", "template: page.html:1: {{define}} is allowed only at the top level"},
    {"template_name_not_quoted", "{{template x}}", "template: page.html:1: expected a quoted template name in {{template}}"},
    {"bad_character", "{{.A ; .B}}", "template: page.html:1: unexpected character \";\" in action"},
    // Execution.
    {"record_lacks_field", "<p>\n{{.User.Emial}}</p>", "template: page.html:2: executing \"page.html\" at <.User.Emial>: can't evaluate field Emial in type User"},
    {"field_of_null", "{{.Nope.Email}}", "template: page.html:1: executing \"page.html\" at <.Nope.Email>: can't evaluate field Email of a null value"},
    {"field_of_string", "{{.Title.Size}}", "template: page.html:1: executing \"page.html\" at <.Title.Size>: can't evaluate field Size in type string"},
    {"undefined_template", "{{template \"missing\" .}}", "template: page.html:1: executing \"page.html\" at <{{template \"missing\"}}>: template \"missing\" not defined"},
    {"index_out_of_range", "{{index .List 5}}", "template: page.html:1: executing \"page.html\" at <index .List 5>: error calling index: index out of range: 5"},
    {"len_of_int", "{{len 3}}", "template: page.html:1: executing \"page.html\" at <len 3>: error calling len: len of type int"},
    {"compare_incompatible", "{{if lt .Title 3}}{{end}}", "template: page.html:1: executing \"page.html\" at <lt .Title 3>: error calling lt: incompatible types for comparison: string and int"},
    {"compare_lists", "{{eq .List .List}}", "template: page.html:1: executing \"page.html\" at <eq .List .List>: error calling eq: non-comparable type list"},
    {"range_over_string", "{{range .Title}}{{end}}", "template: page.html:1: executing \"page.html\" at <.Title>: range can't iterate over string"},
    {"wrong_arg_count", "{{not 1 2}}", "template: page.html:1: executing \"page.html\" at <not 1 2>: error calling not: wrong number of args for not: want 1 got 2"},
    {"printf_format_not_string", "{{printf 1}}", "template: page.html:1: executing \"page.html\" at <printf 1>: error calling printf: printf format has type int; should be string"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, Errors, ::testing::ValuesIn(kErrors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Errors, ExecutionErrorInADefineNamesItAndItsFile) {
  Source srcs[] = {
      {"layout.html", "<main>{{template \"content\" .}}</main>"},
      {"page.html", "{{define \"content\"}}\n\n{{.User.Nope}}{{end}}"},
  };
  auto set = parse_sources(srcs, Mode::kHtml);
  ASSERT_TRUE(set);
  auto out = set->execute("layout.html", fixture());
  ASSERT_FALSE(out);
  EXPECT_EQ(
      out.error().text(),
      "template: page.html:3: executing \"content\" at <.User.Nope>: can't evaluate field Nope "
      "in type User");
}

// No template is running when the lookup fails, so the message has neither a file and line nor an
// "executing" part.
TEST(Errors, UnknownTemplateName) {
  Source src{"a.html", "x"};
  auto set = parse_sources(std::span(&src, 1), Mode::kText);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->execute("b.html", Value()).error().text(),
            "template: no template \"b.html\" in the set");
}

// In HTML mode the escaping pass meets the call to "r" while "r" is still in progress from the
// same context. It links the call to that same instance and accepts it, because "r" ends in the
// context it starts in. The recursion therefore has to be stopped at execution, with the same
// message in both modes.
TEST(Errors, EndlessRecursionStopsAtTheDepthLimit) {
  Source src{"r.html", "{{define \"r\"}}x{{template \"r\" .}}{{end}}{{template \"r\" .}}"};
  for (Mode mode : {Mode::kText, Mode::kHtml}) {
    auto set = parse_sources(std::span(&src, 1), mode);
    ASSERT_TRUE(set) << set.error().text();
    auto out = set->execute("r.html", Value());
    ASSERT_FALSE(out);
    EXPECT_EQ(
        out.error().text(),
        "template: r.html:1: executing \"r\" at <{{template \"r\"}}>: exceeded maximum template "
        "depth (100)");
  }
}

// The nested ranges ask for 10^12 iterations, so the test ends quickly just because steps are
// counted while the loops run. The message repeats the configured limit and names the template,
// but no single action.
TEST(Errors, LongLoopsStopAtTheStepLimit) {
  Source src{"loop.html", "{{range 1000000}}{{range 1000000}}x{{end}}{{end}}"};
  auto set = parse_sources(std::span(&src, 1), Mode::kText);
  ASSERT_TRUE(set);
  Limits limits;
  limits.max_steps = 10000;
  auto out = set->execute("loop.html", Value(), limits);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(),
            "template: loop.html:1: executing \"loop.html\": execution exceeds 10000 steps");
}

// The loop would write 100000 * 10 = 1000000 bytes and passes the limit of 1000 after about a
// hundred iterations. The check looks for the reason alone and leaves the reported place open.
TEST(Errors, OutputIsBounded) {
  Source src{"big.html", "{{range 100000}}0123456789{{end}}"};
  auto set = parse_sources(std::span(&src, 1), Mode::kText);
  ASSERT_TRUE(set);
  Limits limits;
  limits.max_output = 1000;
  auto out = set->execute("big.html", Value(), limits);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("output exceeds 1000 bytes"), std::string::npos);
}

// The C++ literal yields the template string "\\", which is one backslash; after n calls the value
// holds 2^n of them. About twenty calls reach the 2^20 bytes allowed here, well before the depth
// limit of 100. The template prints nothing, so this shows that `max_output` also bounds values
// that are built but never written.
TEST(Errors, ValuesGrownByRecursionAreBounded) {
  // Every level doubles the backslashes: without a bound this would never finish.
  Source src{"grow.html",
             "{{define \"g\"}}{{template \"g\" js .}}{{end}}{{template \"g\" \"\\\\\"}}"};
  auto set = parse_sources(std::span(&src, 1), Mode::kText);
  ASSERT_TRUE(set) << set.error().text();
  Limits limits;
  limits.max_output = 1 << 20;
  auto out = set->execute("grow.html", Value(), limits);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("values built exceed 1048576 bytes"), std::string::npos)
      << out.error().text();
}

// Neither input is ever closed. Getting the nesting error instead of one about a missing {{end}}
// or parenthesis shows that depth is checked on the way down, before the parser reaches the end of
// the input.
TEST(Errors, DeepNestingIsASyntaxErrorNotAStackOverflow) {
  std::string ifs, parens;
  for (int i = 0; i < 5000; ++i) ifs += "{{if 1}}";
  for (int i = 0; i < 5000; ++i) parens += "(";
  EXPECT_EQ(error_of(ifs.c_str(), Value()),
            "template: page.html:1: control structures nested too deeply");
  // The joined string is a temporary that lives until the end of the full expression, so the
  // pointer stays valid throughout the call.
  EXPECT_EQ(error_of(("{{" + parens + "1}}").c_str(), Value()),
            "template: page.html:1: pipeline nested too deeply");
}

TEST(Errors, DeepNestingAcrossCallsEndsWithAnError) {
  // Each template nests 99 structures around its call: the calls alone stay under their limit,
  // but the stack grows with structures and calls together.
  std::string ifs, ends;
  // Both strings grow in the same statement, which keeps openings and endings balanced.
  for (int i = 0; i < 99; ++i) ifs += "{{if .}}", ends += "{{end}}";
  std::string recursive = "{{define \"r\"}}" + ifs + "{{template \"r\" .}}" + ends + "{{end}}";
  Source exec_src{"r.html", recursive + "{{template \"r\" .}}"};
  auto set = parse_sources(std::span(&exec_src, 1), Mode::kText);
  ASSERT_TRUE(set) << set.error().text();
  // The data is true so that all 99 conditions hold and execution reaches the inner call. A level
  // costs about 100 of the 1000 allowed, so roughly ten calls are enough, far fewer than the 100
  // the call limit permits.
  auto out = set->execute("r.html", Value(true));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(),
            "template: r.html:1: executing \"r\" at <{{template \"r\"}}>: exceeded maximum nesting "
            "(1000)");

  // Now the escaping pass has to hit its own bound. A recursive template would not do, since a
  // repeated call from the same context is answered from the memo; 150 distinct templates make the
  // pass descend anew. It enters 100 node lists per template, the body and 99 branches, so it
  // passes 1000 around the tenth.
  std::string chain;
  for (int i = 0; i < 150; ++i) {
    // Doubled braces are fmt's escape for one brace, so four print as two. For i = 0 this gives
    // {{define "t0"}}, the ifs, <b>{{template "t1" .}}</b>, the ends and {{end}}. The last
    // template calls t150, which is not defined; the escaping pass skips such names, so that adds
    // no error of its own.
    chain += fmt::format("{{{{define \"t{}\"}}}}{}<b>{{{{template \"t{}\" .}}}}</b>{}{{{{end}}}}",
                         i, ifs, i + 1, ends);
  }
  // The wording differs from the execution error above: the set is refused by the escaping pass,
  // before any of these templates runs.
  EXPECT_EQ(error_of((chain + "{{template \"t0\" .}}").c_str(), Value(true)),
            "template: page.html:1: structures and template calls nested too deeply");
}

}  // namespace
}  // namespace halvora::tmpl
