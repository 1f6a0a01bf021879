// The template language: actions, data access, control structures, functions, trimming.
#include <gtest/gtest.h>

#include "lib/tmpl/test_util.h"

namespace halvora::tmpl {
namespace {

using testing::fixture;
using testing::render;

// One row of the table below: a template, and the exact output expected when it is rendered with
// the shared fixture data. A new language rule is usually covered by adding a row, without a new
// test function.
struct Case {
  // Becomes the last part of the test's name, so it has to be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // C++ resolves its own escapes first, so a row written with \\t hands the template the two
  // characters \t, and it is the template language that turns them into a tab.
  const char* text;
  // The whole output, compared byte for byte. Formatting mistakes show up here as ordinary text:
  // printf "%d %d" with the single argument "x" is expected to print "%!d(string=x) %!d(MISSING)"
  // and not to fail the render.
  const char* want;
};

// Serves only the table-driven test. The plain TEST functions further down share the suite word
// Language but do not derive from this class, so GetParam is not available in them. The table's
// runs are listed under the prefix Cases/, which keeps the two groups apart.
class Language : public ::testing::TestWithParam<Case> {};

// Runs once per row of kData. No mode is passed to render, and the last rows rely on that: "<a&b>"
// must come out unchanged. Many rows pin down scope. With "$x := 2" inside an if block the outer
// $x keeps its 1, which gives "21", while "$n = ." inside a range assigns the outer variable,
// which ends as "z".
TEST_P(Language, RendersInTextMode) {
  const Case& c = GetParam();
  // The template source is added to the failure message, because the row's name alone does not
  // show what was rendered. Some rows pass only if an argument is never evaluated: "and .False
  // (index .List 99)" must print "false", although the list has three elements and 99 is far
  // outside it.
  EXPECT_EQ(render(c.text, fixture()), c.want) << c.text;
}

// clang-format off
const Case kData[] = {
    {"literal_text", "hello", "hello"},
    {"dot_field", "{{.Title}}", "Home"},
    {"nested_record_fields", "{{.User.Properties.Lang}}", "it"},
    {"page_record", "{{.PageData.TotalPages}}/{{.PageData.Total}}", "1/2"},
    {"missing_map_key_is_empty", "[{{.Nope}}]", "[]"},
    {"null_prints_empty", "[{{.Null}}]", "[]"},
    {"map_keys_by_dot", "{{.Map.a}}{{.Map.b}}", "12"},
    {"int_double_bool", "{{.Count}} {{.Pi}} {{.True}}", "3 3.5 true"},
    {"list_prints", "{{.List}}", "[x y z]"},
    {"map_prints_sorted", "{{.Map}}", "map[a:1 b:2]"},
    {"record_prints", "{{.User.Properties}}", "{u1 it true}"},
    {"dollar_is_root", "{{with .User}}{{$.Title}}:{{.Email}}{{end}}", "Home:ada@example.com"},
    {"literals", "{{1}} {{-2}} {{0x1F}} {{1.5}} {{\"s\\t\"}}|{{`raw`}} {{'a'}} {{true}}", "1 -2 31 1.5 s\t|raw 97 true"},
    {"parenthesized_field", "{{(index .PageData.Users 1).Email}}", "bob@example.com"},
    {"variables_declare_and_assign", "{{$x := 1}}{{$x}}{{$x = 2}}{{$x}}", "12"},
    {"variable_field_chain", "{{$u := .User}}{{$u.Properties.Lang}}", "it"},
    {"variable_assigned_in_range_persists", "{{$n := 0}}{{range .List}}{{$n = .}}{{end}}{{$n}}", "z"},
    {"variable_scope_ends_with_block", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
    {"range_survives_reassigning_its_list", "{{$l := .List}}{{range $l}}{{$l = 1}}{{.}}{{end}}{{$l}}", "xyz1"},
    {"with_survives_reassigning_its_value", "{{$u := .User}}{{with $u.Properties}}{{$u = 0}}{{.Lang}}{{end}}", "it"},
    {"if_true", "{{if .True}}yes{{end}}", "yes"},
    {"if_else", "{{if .False}}yes{{else}}no{{end}}", "no"},
    {"else_if_chain", "{{if .False}}a{{else if .Zero}}b{{else if .Count}}c{{else}}d{{end}}", "c"},
    {"if_declares_variable", "{{if $t := .Title}}{{$t}}{{end}}", "Home"},
    {"with_sets_dot", "{{with .User.Properties}}{{.Lang}}{{end}}", "it"},
    {"with_else", "{{with .Empty}}x{{else}}empty{{end}}", "empty"},
    {"else_with", "{{with .Null}}a{{else with .Title}}{{.}}{{end}}", "Home"},
    {"range_list", "{{range .List}}<{{.}}>{{end}}", "<x><y><z>"},
    {"range_index_value", "{{range $i, $v := .List}}{{$i}}={{$v}} {{end}}", "0=x 1=y 2=z "},
    {"range_map_sorted", "{{range $k, $v := .Map}}{{$k}}{{$v}}{{end}}", "a1b2"},
    {"range_map_values", "{{range .Map}}{{.}}{{end}}", "12"},
    {"range_records", "{{range .PageData.Users}}{{.ID}},{{end}}", "u1,u2,"},
    {"range_else_on_empty", "{{range .EmptyList}}x{{else}}none{{end}}", "none"},
    {"range_over_null_is_empty", "{{range .Null}}x{{else}}none{{end}}", "none"},
    {"range_over_int", "{{range 3}}{{.}}{{end}}", "012"},
    {"range_break", "{{range .List}}{{if eq . \"y\"}}{{break}}{{end}}{{.}}{{end}}", "x"},
    {"range_continue", "{{range .List}}{{if eq . \"y\"}}{{continue}}{{end}}{{.}}{{end}}", "xz"},
    {"nested_range_dollar", "{{range .PageData.Users}}{{range .Tags}}{{.}}{{$.Count}}{{end}}{{end}}", "a3b3"},
    {"define_and_template", "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .Title}}", "[Home]"},
    {"template_without_data", "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\"}}", "[]"},
    {"template_has_own_dollar", "{{define \"x\"}}{{$}}{{end}}{{template \"x\" 5}}", "5"},
    {"variables_around_a_define", "{{$x := 1}}{{define \"d\"}}{{$x := 2}}{{$x}}{{end}}{{$x}}{{template \"d\"}}{{$x}}", "121"},
    // Variables that share a value with the data, a loop or a caller until they are assigned.
    {"dollar_of_a_computed_argument", "{{define \"x\"}}{{.}}{{$}}{{end}}{{template \"x\" printf \"%s-%s\" \"a\" \"b\"}}", "a-ba-b"},
    {"dollar_reassigned_in_callee", "{{define \"x\"}}{{$ = 7}}{{$}}{{.}}{{end}}{{template \"x\" .Title}}{{$.Title}}", "7HomeHome"},
    {"callee_dollar_leaves_caller_variable", "{{define \"x\"}}{{$ = 0}}{{end}}{{$t := .Title}}{{template \"x\" $t}}{{$t}}", "Home"},
    {"range_variable_reassigned_in_body", "{{range $v := .List}}{{$v = \"q\"}}{{$v}}{{.}}{{end}}", "qxqyqz"},
    {"range_variable_declared_outside_keeps_last", "{{$v := 0}}{{range $v = .List}}{{end}}{{$v}}", "z"},
    {"range_assigns_outside_then_list_replaced", "{{$l := .List}}{{$v := 0}}{{range $v = $l}}{{$l = 1}}{{end}}{{$v}}{{$l}}", "z1"},
    {"computed_value_bound_then_read_twice", "{{$s := printf \"%v-\" 1}}{{$s}}{{$s}}", "1-1-"},
    {"computed_value_assigned_then_read_twice", "{{$s := 0}}{{$s = printf \"%v-\" 2}}{{$s}}{{$s}}", "2-2-"},
    {"bound_variable_copies_other_variable", "{{$a := printf \"%v\" 1}}{{$b := $a}}{{$a = 2}}{{$b}}{{$a}}", "12"},
    {"block_default", "{{block \"b\" .Title}}<{{.}}>{{end}}", "<Home>"},
    {"trim_both_sides", "a  {{- .Count -}}  b", "a3b"},
    {"trim_newlines", "a\n\t{{- \"x\" }}\n", "ax\n"},
    {"trim_only_with_space", "{{-3}}", "-3"},
    {"comment", "a{{/* note */}}b", "ab"},
    {"trimmed_comment", "a  {{- /* note */ -}}  b", "ab"},
    {"pipeline_last_arg", "{{.Title | printf \"%s!\"}}", "Home!"},
    {"pipeline_chain", "{{.Count | printf \"%d\" | len}}", "1"},
    {"truthiness", "{{if .Zero}}1{{end}}{{if .Empty}}2{{end}}{{if .Null}}3{{end}}{{if .EmptyList}}4{{end}}{{if .EmptyMap}}5{{end}}{{if .False}}6{{end}}{{if .Pi}}7{{end}}{{if .User}}8{{end}}{{if .List}}9{{end}}", "789"},
    {"and_or_values", "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}}|", "0 2 3 |"},
    {"and_short_circuits", "{{and .False (index .List 99)}}", "false"},
    {"or_short_circuits", "{{or .True (index .List 99)}}", "true"},
    {"not", "{{not .Zero}} {{not .Title}}", "true false"},
    {"len", "{{len .List}} {{len .Map}} {{len .Title}}", "3 2 4"},
    {"index_list_map_nested", "{{index .List 1}} {{index .Map \"b\"}} {{index .PageData.Users 0 | printf \"%v\" | len | lt 5}}", "y 2 true"},
    {"index_missing_map_key", "[{{index .Map \"zz\"}}]", "[]"},
    {"slice", "{{slice .List 1}} {{slice .List 1 2}} {{slice .Title 1 3}}", "[y z] [y] om"},
    {"eq_ne", "{{eq 1 1}} {{eq \"a\" \"b\"}} {{eq 2 1 2}} {{ne 1 2}} {{eq .Null .Nope}} {{eq .Null \"x\"}}", "true false true true true false"},
    {"eq_int_double", "{{eq 3 3.0}} {{lt 2 2.5}}", "true true"},
    {"ordered", "{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1 2}}", "true true true false"},
    {"compare_strings_and_integers_every_order", "{{eq \"a\" \"b\"}} {{ne \"a\" \"b\"}} {{lt \"a\" \"b\"}} {{le \"a\" \"b\"}} {{gt \"a\" \"b\"}} {{ge \"a\" \"b\"}};{{eq \"b\" \"b\"}} {{ne \"b\" \"b\"}} {{lt \"b\" \"b\"}} {{le \"b\" \"b\"}} {{gt \"b\" \"b\"}} {{ge \"b\" \"b\"}};{{eq \"b\" \"a\"}} {{ne \"b\" \"a\"}} {{lt \"b\" \"a\"}} {{le \"b\" \"a\"}} {{gt \"b\" \"a\"}} {{ge \"b\" \"a\"}};{{eq \"\" \"a\"}} {{ne \"\" \"a\"}} {{lt \"\" \"a\"}} {{le \"\" \"a\"}} {{gt \"\" \"a\"}} {{ge \"\" \"a\"}};{{eq \"é\" \"z\"}} {{ne \"é\" \"z\"}} {{lt \"é\" \"z\"}} {{le \"é\" \"z\"}} {{gt \"é\" \"z\"}} {{ge \"é\" \"z\"}};{{eq 1 2}} {{ne 1 2}} {{lt 1 2}} {{le 1 2}} {{gt 1 2}} {{ge 1 2}};{{eq 2 2}} {{ne 2 2}} {{lt 2 2}} {{le 2 2}} {{gt 2 2}} {{ge 2 2}};{{eq 3 2}} {{ne 3 2}} {{lt 3 2}} {{le 3 2}} {{gt 3 2}} {{ge 3 2}};{{eq -1 1}} {{ne -1 1}} {{lt -1 1}} {{le -1 1}} {{gt -1 1}} {{ge -1 1}};",
     "false true true true false false;true false false true false true;false true false false true true;false true true true false false;false true false false true true;false true true true false false;true false false true false true;false true false false true true;false true true true false false;"},
    {"compare_mixed_kinds", "{{eq .Null 0}} {{ne \"\" .Null}} {{eq 1 1.0}} {{lt 1 1.5}}", "false true true true"},
    {"printf_v_width_and_cut", "[{{printf \"%v|%6v|%-4v|%.1s|%3v|%v\" \"ab\" \"ab\" 7 \"abc\" \"été\" .Pi}}]", "[ab|    ab|7   |a|été|3.5]"},
    {"printf_v_alone", "{{printf \"%v\" \"a\"}}|{{printf \"%v\" 7}}|{{printf \"%v\" .Pi}}|{{printf \"%v\" .True}}|{{printf \"%v\" .Null}}|{{printf \"%v\" .List}}|{{printf \"%v\"}}|{{printf \"%v\" 1 2}}",
     "a|7|3.5|true||[x y z]|%!v(MISSING)|1%!(EXTRA int=2)"},
    {"print", "{{print \"a\" 1 2 \"b\"}}", "a1 2b"},
    {"println", "{{println 1 \"a\"}}", "1 a\n"},
    {"printf_verbs", "{{printf \"%d|%5d|%-3d|%05d|%x|%X|%o|%b\" 42 42 42 42 255 255 8 5}}", "42|   42|42 |00042|ff|FF|10|101"},
    {"printf_floats", "{{printf \"%.2f|%e|%g|%v\" 3.14159 1234.5 0.5 2.0}}", "3.14|1.234500e+03|0.5|2"},
    {"printf_strings", "{{printf \"%s|%q|%5s|%-5s|%.2s|%t|%c|%%\" \"hi\" \"a\\\"b\" \"x\" \"y\" \"hello\" true 65}}", "hi|\"a\\\"b\"|    x|y    |he|true|A|%"},
    {"printf_q_escapes_like_go", "{{printf \"%q\" \"\\a\\x00\\xff\\u2028\\u00a0é\\\\\"}}", "\"\\a\\x00\\xff\\u2028\\u00a0é\\\\\""},
    {"printf_q_characters", "{{printf \"%q %q %q %q\" 'a' 10 39 34}}", "'a' '\\n' '\\'' '\"'"},
    {"printf_bad_args", "{{printf \"%d %d\" \"x\"}}", "%!d(string=x) %!d(MISSING)"},
    {"printf_extra_args", "{{printf \"a\" 1}}", "a%!(EXTRA int=1)"},
    {"html_func", "{{html \"<a href='x'>&\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;"},
    {"js_func", "{{js \"it's </script>\"}}", "it\\u0027s \\u003c\\/script\\u003e"},
    {"urlquery_func", "{{urlquery \"a b&c=d/é\"}}", "a+b%26c%3Dd%2F%C3%A9"},
    {"func_in_parens", "{{if and .True (not .False)}}ok{{end}}", "ok"},
    {"safe_html_raw_in_text_mode", "{{.Html}}", "<b>bold</b>"},
    {"text_mode_does_not_escape", "{{\"<a&b>\"}}", "<a&b>"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, Language, ::testing::ValuesIn(kData),
                         [](const auto& info) { return std::string(info.param.name); });

// A block defines a template and calls it in the same place, so a later definition with that name
// replaces the default text without a change to the layout.
TEST(Language, BlockIsOverriddenByALaterNonEmptyDefinition) {
  // The order matters, as the page has to come after the layout whose block it overrides. Each
  // source can also be run under its own file name. The partials file yields only the line break
  // after its define, since a definition prints nothing where it stands.
  Source srcs[] = {
      {"layout.html", "<main>{{block \"content\" .}}default{{end}}</main>"},
      {"_partials.html", "{{define \"unused\"}}u{{end}}\n"},
      {"page.html", "{{define \"content\"}}page {{.}}{{end}}"},
  };
  auto set = parse_sources(srcs, Mode::kText);
  // ASSERT and not EXPECT, because the lines below dereference the set and must not run when
  // parsing failed.
  ASSERT_TRUE(set) << set.error().text();
  // The block passes its dot on, so the "x" given to the layout reaches the page's definition:
  // "page {{.}}" becomes "page x" between the main tags.
  EXPECT_EQ(set->execute("layout.html", Value("x")).value(), "<main>page x</main>");
  // A file made only of definitions keeps its own (empty) template and does not hide others.
  EXPECT_EQ(set->execute("_partials.html", Value()).value(), "\n");
  // The definition is in the set even though no template calls it.
  EXPECT_TRUE(set->has("unused"));
}

// A body of nothing but blanks counts as empty and does not replace an earlier one. If it did, the
// result would be the two spaces of the second file and not "first".
TEST(Language, EmptyRedefinitionKeepsTheEarlierBody) {
  Source srcs[] = {
      {"a.html", "{{define \"x\"}}first{{end}}"},
      {"b.html", "{{define \"x\"}}  {{end}}"},
  };
  auto set = parse_sources(srcs, Mode::kText);
  ASSERT_TRUE(set);
  // Runs the definition directly by its own name, which neither file name matches.
  EXPECT_EQ(set->execute("x", Value()).value(), "first");
}

// Covers the ways a time can leave a template: printed as text, written into a script, compared,
// and formatted by printf.
TEST(Language, TimesPrintInAStableForm) {
  using namespace std::chrono;
  core::Instant t = sys_days{year{2025} / 3 / 1} + hours{14} + minutes{5} + seconds{9};
  // The same instant twice: once bare, which prints as UTC, and once with an offset of 3600
  // seconds, which moves the clock from 14:05:09 to 15:05:09 and prints "+01:00".
  Map data{{"Utc", Value(t)}, {"Rome", Value(Time{t, 3600})}};
  EXPECT_EQ(render("{{.Utc}}|{{.Rome}}", Value(data)),
            "2025-03-01 14:05:09 UTC|2025-03-01 15:05:09 +01:00");
  // Inside a script the time has to be a JavaScript value, so it comes out as a quoted string with
  // 'T' between date and time and no blank before the offset.
  EXPECT_EQ(render("<script>var t = {{.Rome}};</script>", Value(data), Mode::kHtml),
            "<script>var t = \"2025-03-01T15:05:09+01:00\";</script>");
  // Comparison goes by the instant and not by the printed clock: the two values differ by an hour
  // on paper and are still equal, and a time is not less than itself.
  EXPECT_EQ(render("{{lt .Utc .Utc}} {{eq .Utc .Rome}}", Value(data)), "false true");
  // Every digit in its place, offsets either side, through printf too.
  const struct {
    // The instant in UTC. The first case lies before 1970, so its distance from the epoch is
    // negative and the date arithmetic has to round down correctly.
    core::Instant at;
    // Seconds to add to UTC, negative to the west. -19800 is 5 hours 30 minutes back, so 23:59:58
    // prints as 18:29:58 with "-05:30"; 45900 is 12 hours 45 minutes ahead, so 10:11:12 prints as
    // 22:56:12 with "+12:45".
    int offset;
    // With offset 0 the zone is written as "UTC" and not as "+00:00".
    const char* want;
  } cases[] = {
      {sys_days{year{1801} / 1 / 2} + hours{3} + minutes{4} + seconds{5}, 0, "1801-01-02 03:04:05 UTC"},
      {sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{58}, -19800,
       "1999-12-31 18:29:58 -05:30"},
      {sys_days{year{2027} / 10 / 20} + hours{10} + minutes{11} + seconds{12}, 45900,
       "2027-10-20 22:56:12 +12:45"},
  };
  // Hours, minutes and seconds differ within a case, so two swapped fields would show.
  for (const auto& c : cases) {
    Value v = Value(Map{{"T", Value(Time{c.at, c.offset})}});
    EXPECT_EQ(render("{{.T}}", v), c.want);
    // Both %v and %s must give the same text as plain printing. The first operand is made a
    // std::string because two C strings cannot be joined with '+'.
    EXPECT_EQ(render("{{printf \"%v|%s\" .T .T}}", v), std::string(c.want) + "|" + c.want);
  }
}

// Values are matched to fields by position, so the order of the names given to make decides which
// field gets which value.
TEST(Language, RecordsAreBuiltFromTheirType) {
  auto t = RecordType::make("TemplateData", {"AppName", "BaseURL"});
  EXPECT_TRUE(t->make_value({"app"}));  // missing trailing fields are null
  // Three values for two fields are refused, since the third has no field to go to. Too few values
  // are accepted, as the line before shows.
  EXPECT_FALSE(t->make_value({"a", "b", "c"}));
  // BaseURL gets no value and is null, which prints as nothing between the brackets.
  EXPECT_EQ(render("{{.AppName}}[{{.BaseURL}}]", t->value({"Acme"})), "Acme[]");
}

}  // namespace
}  // namespace halvora::tmpl
