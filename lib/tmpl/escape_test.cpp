// HTML mode: every context escapes hostile values, and templates whose context is ambiguous
// are refused when the set is parsed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/tmpl/test_util.h"

namespace halvora::tmpl {
namespace {

using testing::render;

// Data shared by the tests that run a template, apart from the recursive one. Expected strings all
// over this file spell out these values after escaping, so changing one means updating each case
// that prints it. The types matter as much as the text: 42 is an integer, so it is padded with
// spaces as a script expression but not in element text, and the SafeHtml value comes out as
// markup in element text only.
Value hostile() {
  // Templates read these entries by key, as in {{.XSS}}. A key that is not in the map gives null
  // instead of an error, so a misspelt key in a new case shows up as a wrong output rather than as
  // a failed execution.
  return Map{
      {"XSS", "<script>alert(1)</script>"},
      {"Attr", "\" onmouseover=alert(1) x=\""},
      {"JsUrl", "javascript:alert(1)"},
      {"MixedCaseUrl", " JaVaScRiPt:alert(1)"},
      {"DataUrl", "data:text/html,<script>alert(1)</script>"},
      {"Mail", "mailto:ada@example.com"},
      {"End", "</script><b>"},
      {"Q", "O'Brien"},
      {"LS", "a\u2028b\u2029c"},
      {"Uni", "città è"},
      {"Amp", "a&b c"},
      {"N", 42},
      {"Url", "https://ex.com/a b?q=1&r=2"},
      {"L", List{1, "x", nullptr, true}},
      {"H", SafeHtml{"<b>ok</b>"}},
      {"Css", "#f00"},
      {"BadCss", "expression(alert(1))"},
      {"Name", "title"},
      {"Empty", ""},
      {"Cmt", "<!--<script>"},
      {"CtlUrl", "\x01javascript:alert(1)"},
      {"TabUrl", " \tjava\tscript:alert(1)"},
      {"EntUrl", "jav&#x09;ascript:alert(1)"},
  };
}

// One row of the table below. The rows are filled by position, so the order of the three fields is
// part of the format.
struct Case {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  // The template source. Its own markup sets the context of each action, so changing a quote or a
  // space here can select another escaper.
  const char* text;
  // The whole output, compared byte for byte, including the template text around the values.
  const char* want;
};

// Holds no state and only gives TEST_P its parameter type. The plain tests further down use the
// same suite name but do not derive from this class, so GetParam is not available in them.
class Escaping : public ::testing::TestWithParam<Case> {};

// Runs once for each row of kContexts. Where a value needs two layers of escaping, the row fixes
// their order: in url_https_normalized the scheme check passes https, URL encoding turns the space
// into %20, and only then does the attribute's escaping turn & into &amp;. In event_attr_value the
// string first becomes a quoted script literal, whose quotes then become &#34;.
TEST_P(Escaping, EscapesForTheContext) {
  const Case& c = GetParam();
  // A failure to parse or execute comes back from render as text, so it shows up here as a
  // mismatch. The template is added to the message because the row's name alone does not show
  // which markup was in play.
  EXPECT_EQ(render(c.text, hostile(), Mode::kHtml), c.want) << c.text;
}

// clang-format off
const Case kContexts[] = {
    // Element text and RCDATA.
    {"text_tags", "<p>{{.XSS}}</p>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
    {"text_quotes", "<p>{{.Attr}} {{.Q}}</p>", "<p>&#34; onmouseover=alert(1) x=&#34; O&#39;Brien</p>"},
    {"text_non_ascii_kept", "<p>{{.Uni}} {{.LS}}</p>", "<p>città è a\u2028b\u2029c</p>"},
    {"text_safe_html_kept", "<p>{{.H}}</p>", "<p><b>ok</b></p>"},
    {"title_rcdata", "<title>{{.XSS}}</title>", "<title>&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
    {"textarea_rcdata_safe_html_escaped", "<textarea>{{.End}}{{.H}}</textarea>", "<textarea>&lt;/script&gt;&lt;b&gt;&lt;b&gt;ok&lt;/b&gt;</textarea>"},
    // An SVG title, desc or foreignObject holds HTML: a tag that ends foreign content elsewhere
    // does not end it there, so a later <title> of the same <svg> is no RCDATA.
    {"svg_html_point_keeps_foreign", "<svg><desc><b></b></desc><title><img src=x onerror={{.Attr}}></title></svg>", "<svg><desc><b></b></desc><title><img src=x onerror=\"&#34;\\&#34; onmouseover=alert(1) x=\\&#34;&#34;\"></title></svg>"},
    // Attribute names and values.
    {"attr_double_quoted", "<a title=\"{{.Attr}}\">", "<a title=\"&#34; onmouseover=alert(1) x=&#34;\">"},
    {"attr_single_quoted", "<a title='{{.Q}}'>", "<a title='O&#39;Brien'>"},
    // A value that starts an unquoted attribute value is quoted in the output.
    {"attr_unquoted", "<a title={{.Amp}}>x", "<a title=\"a&amp;b c\">x"},
    {"attr_unquoted_hostile", "<a title={{.Attr}}>", "<a title=\"&#34; onmouseover=alert(1) x=&#34;\">"},
    {"attr_unquoted_after_text", "<a title=x{{.Attr}}>", "<a title=x&#34;&#32;onmouseover&#61;alert(1)&#32;x&#61;&#34;>"},
    {"attr_safe_html_escaped", "<a title=\"{{.H}}\">", "<a title=\"&lt;b&gt;ok&lt;/b&gt;\">"},
    {"attr_name_plain", "<p {{.Name}}=\"x\">", "<p title=\"x\">"},
    {"attr_name_hostile", "<p {{.Attr}}>", "<p unsafe-attr>"},
    {"attr_name_event_refused", "<p {{\"onclick\"}}=\"x\">", "<p unsafe-attr=\"x\">"},
    {"attr_name_url_attributes_refused", "<video {{\"poster\"}}=\"{{.JsUrl}}\"><q {{\"CITE\"}}=\"x\">", "<video unsafe-attr=\"javascript:alert(1)\"><q unsafe-attr=\"x\">"},
    {"attr_in_branch", "<input {{if .N}}checked{{end}} {{if .N}}disabled {{end}}value=\"{{.Q}}\">", "<input checked disabled value=\"O&#39;Brien\">"},
    {"tag_name_then_branch", "<div{{if .N}} class=\"a\"{{end}}>x</div>", "<div class=\"a\">x</div>"},
    {"less_than_in_text", "<p>1 < {{.N}} and a<b</p>", "<p>1 < 42 and a<b</p>"},
    {"attr_value_in_branch", "<p title={{if .N}}{{.Amp}}{{end}}>x", "<p title=\"a&amp;b c\">x"},
    // URLs.
    {"url_javascript", "<a href=\"{{.JsUrl}}\">", "<a href=\"#unsafe-url\">"},
    {"url_javascript_any_case", "<a href=\"{{.MixedCaseUrl}}\">", "<a href=\"#unsafe-url\">"},
    {"url_data_refused", "<img src=\"{{.DataUrl}}\">", "<img src=\"#unsafe-url\">"},
    {"url_after_white_space", "<a href=\" \n{{.JsUrl}}\"><a href=\"&#32;{{.JsUrl}}\">", "<a href=\" \n#unsafe-url\"><a href=\"&#32;#unsafe-url\">"},
    {"url_mailto_kept", "<a href=\"{{.Mail}}\">", "<a href=\"mailto:ada@example.com\">"},
    {"url_https_normalized", "<a href=\"{{.Url}}\">", "<a href=\"https://ex.com/a%20b?q=1&amp;r=2\">"},
    {"url_unquoted", "<a href={{.JsUrl}}>", "<a href=\"#unsafe-url\">"},
    {"url_path_part", "<a href=\"/u/{{.Uni}}\">", "<a href=\"/u/citt%C3%A0%20%C3%A8\">"},
    {"url_query_values_encoded", "<a href=\"/s?q={{.Amp}}&amp;u={{.JsUrl}}\">", "<a href=\"/s?q=a%26b%20c&amp;u=javascript%3Aalert%281%29\">"},
    {"url_quote_breakout", "<a href=\"/x/{{.Attr}}\">", "<a href=\"/x/%22%20onmouseover=alert%281%29%20x=%22\">"},
    // A value may be empty, so one that follows it is still at the start of the URL.
    {"url_second_value_still_checked", "<a href=\"{{.N}}{{.JsUrl}}\">", "<a href=\"42#unsafe-url\">"},
    {"url_after_empty_value", "<a href=\"{{.Empty}}{{.JsUrl}}\"><a href=\"{{.Empty}} {{.JsUrl}}\">", "<a href=\"#unsafe-url\"><a href=\" #unsafe-url\">"},
    {"url_blanks_and_controls_before_scheme", "<a href=\"{{.CtlUrl}}\"><a href=\"{{.TabUrl}}\">", "<a href=\"#unsafe-url\"><a href=\"#unsafe-url\">"},
    {"url_entity_in_value_stays_text", "<a href=\"{{.EntUrl}}\">", "<a href=\"jav&amp;#x09;ascript:alert%281%29\">"},
    {"url_form_action", "<form action=\"{{.JsUrl}}\"><button formaction=\"{{.JsUrl}}\">", "<form action=\"#unsafe-url\"><button formaction=\"#unsafe-url\">"},
    {"url_htmx", "<button hx-get=\"{{.JsUrl}}\" hx-post=\"/a?x={{.Amp}}\">", "<button hx-get=\"#unsafe-url\" hx-post=\"/a?x=a%26b%20c\">"},
    {"url_data_prefixed_attr", "<div data-href=\"{{.JsUrl}}\">", "<div data-href=\"#unsafe-url\">"},
    // Script.
    {"script_string_value", "<script>var x = {{.XSS}};</script>", "<script>var x = \"\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>"},
    {"script_end_tag", "<script>var x = {{.End}};</script>", "<script>var x = \"\\u003c\\/script\\u003e\\u003cb\\u003e\";</script>"},
    {"script_comment_openers", "<script>var a = '{{.Cmt}}', b = {{.Cmt}};</script><a onclick=\"f(`{{.Cmt}}`)\">", "<script>var a = '\\u003c!--\\u003cscript\\u003e', b = \"\\u003c!--\\u003cscript\\u003e\";</script><a onclick=\"f(`\\u003c!--\\u003cscript\\u003e`)\">"},
    {"script_numbers_and_lists", "<script>var n = {{.N}}; var l = {{.L}};</script>", "<script>var n =  42 ; var l = [1,\"x\",null,true];</script>"},
    {"script_in_single_quotes", "<script>var s = '{{.Q}}';</script>", "<script>var s = 'O\\u0027Brien';</script>"},
    {"script_in_double_quotes", "<script>var s = \"{{.Attr}}\";</script>", "<script>var s = \"\\u0022 onmouseover=alert(1) x=\\u0022\";</script>"},
    {"script_line_separators", "<script>var s = \"{{.LS}}\"; var v = {{.LS}};</script>", "<script>var s = \"a\\u2028b\\u2029c\"; var v = \"a\\u2028b\\u2029c\";</script>"},
    {"script_regexp", "<script>var r = /{{.Q}}.*/;</script>", "<script>var r = /O\\u0027Brien.*/;</script>"},
    {"script_template_literal", "<script>var t = `a ${ {{.N}} } {{.Attr}}`;</script>", "<script>var t = `a ${  42  } \\u0022 onmouseover=alert(1) x=\\u0022`;</script>"},
    {"script_comment_drops_value", "<script>// {{.XSS}}\nvar a = 1; /* {{.XSS}} */</script>", "<script>// \nvar a = 1; /*  */</script>"},
    {"event_attr_value", "<a onclick=\"f({{.Attr}})\">", "<a onclick=\"f(&#34;\\&#34; onmouseover=alert(1) x=\\&#34;&#34;)\">"},
    {"event_attr_string", "<a onclick=\"f('{{.Q}}')\">", "<a onclick=\"f('O\\u0027Brien')\">"},
    {"event_attr_entity_quotes", "<a onclick=\"a=&quot;{{.Attr}}&quot;\">", "<a onclick=\"a=&quot;\\u0022 onmouseover=alert(1) x=\\u0022&quot;\">"},
    {"htmx_on_attr_is_script", "<a hx-on:click=\"f({{.N}})\">", "<a hx-on:click=\"f( 42 )\">"},
    // Style.
    {"style_plain_token", "<style>p { color: {{.Css}}; }</style>", "<style>p { color: #f00; }</style>"},
    {"style_unsafe_value", "<style>p { color: {{.BadCss}}; }</style>", "<style>p { color: unsafe-css; }</style>"},
    {"style_end_tag_value", "<style>p { color: {{.End}}; }</style>", "<style>p { color: unsafe-css; }</style>"},
    {"style_string", "<style>p { font-family: \"{{.Attr}}\"; }</style>", "<style>p { font-family: \"\\22  onmouseover=alert\\28 1\\29  x=\\22 \"; }</style>"},
    {"style_attr", "<p style=\"color: {{.BadCss}}; width: {{.N}}px\">", "<p style=\"color: unsafe-css; width: 42px\">"},
    {"style_attr_javascript_url", "<p style=\"background: url({{.JsUrl}})\">", "<p style=\"background: url(#unsafe-url)\">"},
    // The escaping functions are not applied twice where they match the context.
    {"html_func_in_text", "<p>{{html .XSS}}</p><p title=\"{{.Q | html}}\">", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p><p title=\"O&#39;Brien\">"},
    {"js_func_in_js_string", "<script>var s = '{{js .Q}}';</script>", "<script>var s = 'O\\u0027Brien';</script>"},
    {"urlquery_func_in_query", "<a href=\"/s?q={{urlquery .Amp}}\">", "<a href=\"/s?q=a%26b+c\">"},
    {"html_func_elsewhere_still_escaped", "<a href=\"{{html .JsUrl}}\">", "<a href=\"#unsafe-url\">"},
    // Attribute values written whole in the template leave the tag as it was: what follows
    // them is read afresh, whatever the values held.
    {"whole_values_then_text", "<a class=\"c\" href='/a?b=1&amp;c' title=\"t\">{{.XSS}}</a>", "<a class=\"c\" href='/a?b=1&amp;c' title=\"t\">&lt;script&gt;alert(1)&lt;/script&gt;</a>"},
    {"whole_script_url_then_attr", "<a href=\"javascript:void(0)\" title=\"{{.Attr}}\">", "<a href=\"javascript:void(0)\" title=\"&#34; onmouseover=alert(1) x=&#34;\">"},
    {"whole_value_other_quote", "<p title='a\"b' class=\"{{.Q}}\" data-x=\"it's\" id={{.Q}}>", "<p title='a\"b' class=\"O&#39;Brien\" data-x=\"it's\" id=\"O&#39;Brien\">"},
    // Comments.
    {"html_comment_dropped", "a<!-- secret {{.XSS}} -->b<!--x-->c", "abc"},
    {"html_comment_across_branches", "<!-- {{if .N}} x {{end}} -->ok", "ok"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Contexts, Escaping, ::testing::ValuesIn(kContexts),
                         [](const auto& info) { return std::string(info.param.name); });

// A slice that is printed at once is written straight from its string: in every context it
// must come out exactly as the same slice printed from a variable, and fail where that fails.
TEST(Escaping, PrintedSlicesMatchSlicesHeldInAVariable) {
  // Each string holds one '@', the place where the action goes. Only the first is replaced, and a
  // context without one would make replace throw, since find would return npos.
  const char* contexts[] = {
      "<p>@</p>",         "<a title=\"@\">",       "<a title=@>x",
      "<a href=\"@\">",   "<a href=\"/u?q=@\">",   "<script>var v = @;</script>",
      "<script>var v = '@';</script>", "<p style=\"color: @\">", "<title>@</title>",
  };
  // The strings take the direct path in emit_slice, provided the bounds fit; the integer, the list
  // and the SafeHtml do not, and go on to the built-in function. Offsets count bytes: in .Uni the
  // à takes bytes 4 and 5, so the bounds 0 5 cut it in half, and both ways of printing must agree
  // on that too.
  const char* values[] = {".XSS", ".Attr", ".JsUrl", ".Uni", ".Amp", ".Empty", ".N", ".L", ".H"};
  // In turn: an empty part, two ordinary ranges, a start without an end, a reversed range, an end
  // beyond all the strings used here, a negative start, and an index that is a string. The direct
  // path takes only integers with 0 <= from <= end <= length; anything else must fail or succeed
  // as the function does. For .Amp, which is 5 bytes long, 1 3 selects "&b", and 2 runs to the end
  // and selects "b c".
  const char* bounds[] = {"0 0", "0 5", "1 3", "2", "3 1", "0 100", "-1 2", "0 \"2\""};
  // All combinations are tried: 9 contexts, 9 values and 8 bounds make 648 pairs of renders.
  for (const char* ctx : contexts) {
    for (const char* val : values) {
      for (const char* b : bounds) {
        std::string call = fmt::format("slice {} {}", val, b);
        // Fresh copies of the context on each round, because the replacements below change them in
        // place.
        std::string direct(ctx), held(ctx);
        // A single slice command that declares nothing, which is the form printed_slice
        // recognises. The braces are joined on outside fmt::format, where they would have to be
        // doubled.
        direct.replace(direct.find('@'), 1, "{{" + call + "}}");
        // The declaration makes the pipeline take the ordinary path: the function builds a string,
        // the variable keeps it, and the second action prints it. The first action writes nothing,
        // so both templates should give the same output.
        held.replace(held.find('@'), 1, "{{$s := " + call + "}}{{$s}}");
        std::string a = render(direct, hostile(), Mode::kHtml);
        std::string want = render(held, hostile(), Mode::kHtml);
        // The variable's result decides what is expected, so the table needs no list of which
        // bounds are valid for which value.
        if (want.starts_with("ERROR: ")) {
          EXPECT_TRUE(a.starts_with("ERROR: ")) << direct << " gave " << a;
          // The messages are not compared whole, since each may quote its own action. This phrase
          // is put together in builtin, so finding it shows that the direct path handed the bad
          // operands to the function and that the template did not fail for some other reason,
          // such as a parse error.
          EXPECT_NE(a.find("error calling slice"), std::string::npos) << direct << " gave " << a;
        } else {
          EXPECT_EQ(a, want) << direct;
        }
      }
    }
  }
}

// Contexts that cannot be known, or templates that leave the HTML unbalanced, fail at parse.
struct Refusal {
  // Used as the test's name under the same rules as in Case: unique, with letters, digits and
  // underscores only.
  const char* name;
  const char* text;
  const char* error;
};

class Refused : public ::testing::TestWithParam<Refusal> {};

// No data is given and nothing is executed: the refusal must come from the template text alone,
// whichever branch a run would have taken.
TEST_P(Refused, AtParseTime) {
  const Refusal& r = GetParam();
  // The name given here is the one the expected messages quote, both as the file and as the
  // template.
  Source src{"page.html", r.text};
  auto set = parse_sources(std::span(&src, 1), Mode::kHtml);
  // Must stop the test, not just record a failure: the next line reads the error, which exists
  // only when parsing was refused.
  ASSERT_FALSE(set) << r.text;
  EXPECT_EQ(set.error().text(), r.error);
}

// clang-format off
const Refusal kRefusals[] = {
    {"if_branches_differ", "<p>\n{{if .X}}<a href=\"{{else}}<b>{{end}}\">",
     "template: page.html:2: {{if}} branches end in different contexts: inside a URL (double-quoted attribute) and text"},
    {"range_body_changes_context", "{{range .L}}<a title=\"{{.}}{{end}}",
     "template: page.html:1: {{range}} body ends inside an attribute value (double-quoted attribute) but starts text"},
    {"with_else_differs", "{{with .X}}<script>{{else}}x{{end}}</script>",
     "template: page.html:1: {{with}} branches end in different contexts: inside JavaScript of <script> and text"},
    {"ends_inside_tag", "<div class=\"a\"\n",
     "template: page.html:2: template \"page.html\" ends inside a tag"},
    {"ends_inside_attribute", "<a href=\"{{.U}}",
     "template: page.html:1: template \"page.html\" ends inside a URL (double-quoted attribute)"},
    {"ends_inside_script", "<script>var a = 1;",
     "template: page.html:1: template \"page.html\" ends inside JavaScript of <script>"},
    {"action_in_attribute_name", "<p on{{.X}}=\"y\">",
     "template: page.html:1: {{.X}} inside an attribute name"},
    {"event_attr_in_branch", "<p {{if .X}}onclick{{end}}=\"{{.Y}}\">",
     "template: page.html:1: an attribute name depends on a branch that ends before '='"},
    {"value_as_tag_name", "<{{.X}}>alert(1)", "template: page.html:1: {{.X}} directly after '<'"},
    {"value_completes_tag_name", "<scr{{.X}}>", "template: page.html:1: {{.X}} inside a tag name"},
    {"tag_split_by_branch", "<{{if .X}}script{{end}}>", "template: page.html:1: a tag is split by an action or a branch"},
    {"attribute_name_split", "<p o{{if .X}}nclick{{end}}=\"y\">",
     "template: page.html:1: an attribute name is split by an action or a branch"},
    {"css_url_scheme_from_value", "<p style=\"background: url('{{.X}}:x')\" title=\"{{.X}}\">",
     "template: page.html:1: a URL scheme is made of a value or a branch and template text"},
    {"raw_text_in_svg_html_point", "<svg><foreignObject><style>p { color: {{.X}} }</style></foreignObject></svg>",
     "template: page.html:1: an element inside an SVG or MathML element that holds HTML"},
    // Inside a <script> that holds HTML, a "</script" in an attribute value ends the element.
    {"html_script_ends_in_value", "<script type=\"text/template\"><p title=\"</script>\">",
     "template: page.html:1: a <script> that holds HTML ends inside an attribute value (double-quoted attribute)"},
    {"ambiguous_url_part", "<a href=\"{{if .X}}/a?b={{else}}/c{{end}}{{.Y}}\">",
     "template: page.html:1: {{.Y}} in a URL after branches that end in different parts of it"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Templates, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Which attributes hold URLs is decided by name, in any case: every URL attribute refuses a
// javascript: value, and names that differ by a letter, a length or a prefix keep it as text.
TEST(Escaping, UrlAttributesByName) {
  // The last row covers what the plain names do not: upper and mixed case, and the prefixes
  // xlink:, data- and hx-.
  const char* urls[] = {"action",   "archive",  "background",  "base",        "cite",
                        "classid",  "codebase", "data",        "dynsrc",      "formaction",
                        "href",     "icon",     "imagesrcset", "itemtype",    "longdesc",
                        "lowsrc",   "manifest", "ping",        "poster",      "profile",
                        "src",      "srcset",   "usemap",      "sse-connect", "ws-connect",
                        "HREF",     "SrcSet",   "xlink:href",  "data-src",    "hx-get"};
  for (const char* name : urls) {
    std::string text = std::string("<a ") + name + "=\"{{.JsUrl}}\">";
    // The name must come out in the case it was written in: SrcSet is matched without regard to
    // case but is not rewritten.
    EXPECT_EQ(render(text, hostile(), Mode::kHtml), std::string("<a ") + name + "=\"#unsafe-url\">")
        << name;
  }
  // Near misses next to ordinary names. A lookup that compared only the beginning would take hrefs
  // for a URL attribute, and one that compared only the end would take zsrc for one.
  const char* plain[] = {"hre",  "hrefs",       "sr",        "srcs",     "actio", "bases",
                         "ping2", "imagesrcsets", "class",     "id",       "title", "zsrc",
                         "_href", "1src",         "data-hrefx", "xlink:hre", "rel",  "sse-connec"};
  for (const char* name : plain) {
    std::string text = std::string("<a ") + name + "=\"{{.JsUrl}}\">";
    // The value comes through unchanged because it holds none of the characters that attribute
    // escaping replaces. A name wrongly taken for a URL attribute would give #unsafe-url instead.
    EXPECT_EQ(render(text, hostile(), Mode::kHtml),
              std::string("<a ") + name + "=\"javascript:alert(1)\">")
        << name;
  }
}

// One definition called from a URL query, a quoted attribute and element text has to produce three
// different escapings, so the escaping belongs to the call and cannot be stored once per
// definition.
TEST(Escaping, CalledTemplatesAreEscapedForTheCallersContext) {
  // The layout comes before the file that defines "v", so the call must be resolved across the
  // whole set and not in the order of the sources.
  Source srcs[] = {
      {"layout.html",
       "<a href=\"/u?q={{template \"v\" .XSS}}\" title=\"{{template \"v\" .XSS}}\">{{template "
       "\"v\" .XSS}}</a>"},
      {"parts.html", "{{define \"v\"}}{{.}}{{end}}"},
  };
  auto set = parse_sources(srcs, Mode::kHtml);
  ASSERT_TRUE(set) << set.error().text();
  // In the query the slash of the closing tag becomes %2F, because a value there is encoded as a
  // component. At the start of a URL, as in the test of a set parsed for one entry, the slash is
  // kept.
  EXPECT_EQ(
      set->execute("layout.html", hostile()).value(),
      "<a href=\"/u?q=%3Cscript%3Ealert%281%29%3C%2Fscript%3E\" "
      "title=\"&lt;script&gt;alert(1)&lt;/script&gt;\">&lt;script&gt;alert(1)&lt;/script&gt;</a>");
}

TEST(Escaping, PartialTemplatesWorkWhenCalledButNotOnTheirOwn) {
  // "open" leaves a tag open: fine inside the layout, refused when executed alone.
  Source srcs[] = {
      {"layout.html", "{{template \"open\" .}} class=\"{{.Name}}\">x</div>"},
      {"parts.html", "{{define \"open\"}}<div id=\"{{.Name}}\"{{end}}"},
  };
  // Parsing succeeds because "open" is judged from where the layout calls it: the layout's own
  // text goes on with the attributes and closes the tag.
  auto set = parse_sources(srcs, Mode::kHtml);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->execute("layout.html", hostile()).value(),
            "<div id=\"title\" class=\"title\">x</div>");
  // The same set that just ran the layout now refuses "open", so this error is held back until
  // someone asks to execute it. It names parts.html, where the template is defined, not the
  // layout.
  auto alone = set->execute("open", hostile());
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text(), "template: parts.html:1: template \"open\" ends inside a tag");
}

TEST(Escaping, ASetParsedForOneEntryEscapesWhatThatEntryReaches) {
  // "broken" cannot be escaped and nothing calls it: the whole set is refused, unless the set
  // is parsed for "layout.html", which never reaches it.
  Source srcs[] = {
      {"layout.html", "<a href=\"{{template \"v\" .XSS}}\">{{template \"v\" .XSS}}</a>"},
      {"parts.html", "{{define \"v\"}}{{.}}{{end}}{{define \"broken\"}}<a href=\"{{.}}{{end}}"},
  };
  // Without an entry name, every template has to be escapable, even one that is not called.
  auto all = parse_sources(srcs, Mode::kHtml);
  ASSERT_FALSE(all);
  EXPECT_EQ(
      all.error().text(),
      "template: parts.html:1: template \"broken\" ends inside a URL (double-quoted attribute)");

  // The sources are the same as above; only the entry name differs, so it alone turns the refusal
  // into a success.
  auto set = parse_sources(srcs, Mode::kHtml, "layout.html");
  ASSERT_TRUE(set) << set.error().text();
  // "v" is escaped for each place the layout calls it, as in a set parsed whole.
  EXPECT_EQ(
      set->execute("layout.html", hostile()).value(),
      "<a "
      "href=\"%3Cscript%3Ealert%281%29%3C/script%3E\">&lt;script&gt;alert(1)&lt;/script&gt;</a>");
  // Being reached from the layout is not enough to be run directly: "v" was prepared for the
  // places that call it, not as a starting point of its own.
  auto other = set->execute("v", hostile());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "template: \"v\" was not prepared for execution in this set");

  // The entry's own error is the set's, and an entry that is not there is one too.
  Source bad{"page.html", "<a href=\"{{.}}"};
  auto refused = parse_sources(std::span(&bad, 1), Mode::kHtml, "page.html");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      "template: page.html:1: template \"page.html\" ends inside a URL (double-quoted attribute)");
  // The sources parse well for "layout.html", so the unknown entry name is the only cause of this
  // error.
  auto missing = parse_sources(srcs, Mode::kHtml, "nope.html");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "template: no template \"nope.html\" in the set");
}

// The body of "n" starts and ends in element text and calls itself there, so the inner call needs
// the same escaping as the outer one and the analysis can settle. At run time the recursion ends
// at a node whose Kids list is empty, where the range body does not run.
TEST(Escaping, RecursiveTemplatesThatKeepTheirContext) {
  // A record type with two fields, filled by position: Name first, then Kids. Unlike a map, a
  // record reports an unknown field as an error.
  auto node = RecordType::make("Node", {"Name", "Kids"});
  Value tree = node->value({"<root>", List{node->value({"a&b", List{}})}});
  // The definition prints nothing where it stands. The output comes from the call after it, which
  // passes the whole tree as the dot; inside the range, the dot is the child.
  Source src{
      "tree.html",
      "{{define \"n\"}}<li>{{.Name}}<ul>{{range .Kids}}{{template \"n\" .}}{{end}}</ul></li>{{end}}"
      "{{template \"n\" .}}"};
  auto set = parse_sources(std::span(&src, 1), Mode::kHtml);
  ASSERT_TRUE(set) << set.error().text();
  // Two levels: the root's name gives &lt;root&gt;, its one child gives a&amp;b, and the child's
  // empty list leaves an empty <ul>.
  EXPECT_EQ(set->execute("tree.html", tree).value(),
            "<li>&lt;root&gt;<ul><li>a&amp;b<ul></ul></li></ul></li>");
}

// The counterpart to the cases above: in HTML mode the same actions would give #unsafe-url for the
// link and &lt;script&gt; for the text. Here markup in the template has no influence on how values
// are written.
TEST(Escaping, TextModeInsertsValuesAsTheyAre) {
  EXPECT_EQ(render("<a href=\"{{.JsUrl}}\">{{.XSS}}</a>", hostile(), Mode::kText),
            "<a href=\"javascript:alert(1)\"><script>alert(1)</script></a>");
}

}  // namespace
}  // namespace halvora::tmpl
