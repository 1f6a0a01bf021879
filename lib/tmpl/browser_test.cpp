// Hostile values and templates read the way a browser reads the output: each case is a
// template and the output it must give with the data below, or the parse error it must give.
#include <gtest/gtest.h>

#include "lib/tmpl/test_util.h"

namespace halvora::tmpl {
namespace {

using testing::render;

Value data() {
  return Map{
      {"Empty", ""},
      {"False", false},
      {"True", true},
      {"N", 42},
      {"X", "alert(1)"},
      {"Handler", "x onerror=alert(1)//"},
      {"Path", "/u/1"},
      {"Parts", List{"o", "nclick"}},
      {"SchemeParts", List{"javascript", ":alert(1)"}},
      {"S", "javascript"},
      {"Colon", ":alert(1)"},
      {"Script", "script:alert(1)"},
      {"Base", "https://ex.com"},
      {"JsUrl", "javascript:alert(1)"},
      {"Tmpl", "${alert(1)}"},
      {"Apos", "apos;alert(1)//"},
      {"XSS", "<script>alert(1)</script>"},
      {"Trigger", "load[alert(1)]"},
      {"Delay", "300ms"},
      {"Breakout", "\"}, x: alert(1), y: {\""},
      {"Name", "href"},
      {"Animated", "values"},
      {"Q", "O'Brien"},
      {"Label", "Nuovi:"},
      {"Rel", "/img/a b.png"},
      {"BadCss", "expression(alert(1))"},
      {"Amp", "a&b c"},
      {"Range", "a-z"},
      {"H", SafeHtml{"<b>ok</b>"}},
      {"SafeUrl", SafeUrl{"tel:+39 06 123"}},
      {"SafeAttr", SafeAttr{"checked data-x=\"1\""}},
      {"SafeCss", SafeCss{"color: red; background: url(/a.png)"}},
      {"SafeJs", SafeJs{"function(){return 'a<b'}"}},
  };
}

// One row of the table. The name becomes part of the GoogleTest name, so it must be unique and
// made of letters, digits and underscores. The other two are the template source and the wanted
// result, both plain literals that live as long as the program. For a refused template the result
// holds just the part of the message that gives the reason, without the template name and position
// before it, so rows need no change when a template gets longer.
struct Case {
  const char* name;
  const char* text;
  // The output, or "ERROR: " and a part of the parse error.
  const char* want;
};

// Carries no state: it exists to make each row a test of its own. A failing row is then reported
// under its own name and does not stop the others, and a single row can be picked with a filter. A
// new row in the table is enough to add a test.
class Browser : public ::testing::TestWithParam<Case> {};

// The rows expect one of three outcomes. A value is escaped for the place it stands in: X is plain
// alert(1) in a data attribute, but a quoted string with &#34; around it in an onclick. Or it is
// replaced by a fixed marker, such as #unsafe-url for a javascript: link, unsafe-attr for an
// attribute name or unsafe-trigger for an htmx trigger with a filter. Or the template is refused
// when it is parsed, because the place of a value cannot be settled or takes no values, such as a
// URL scheme made of a value and a colon in the template.
TEST_P(Browser, ReadsTheOutputAsABrowserDoes) {
  const Case& c = GetParam();
  // A parse error comes back in the same string as normal output, marked by its "ERROR: " prefix,
  // so one call serves both kinds of row. The mode has to be kHtml, since the rows expect escaping
  // that follows the HTML around each value. The data map is built anew for each row, so no row
  // can affect the next.
  std::string got = render(c.text, data(), Mode::kHtml);
  // A view gives the C string starts_with and substr without copying it; it points into the table,
  // which outlives the test.
  std::string_view want = c.want;
  // The wanted text alone chooses the kind of check, not what render returned. A row that wants
  // output therefore fails on an unexpected parse error, with the message shown as the actual
  // value, and a row that wants an error fails if the template is accepted.
  if (want.starts_with("ERROR: ")) {
    // Checked apart from the reason, so that output which happens to contain the words of the
    // message does not pass. The "t" is the template name that the message must carry.
    EXPECT_TRUE(got.starts_with("ERROR: template: t:")) << c.text << "\n -> " << got;
    // The 7 is the length of "ERROR: ". What follows may stand anywhere in the message: the row
    // js_escape_split looks for "a JavaScript escape is split by an action or a branch" and leaves
    // open what comes before or after it.
    EXPECT_NE(got.find(want.substr(7)), std::string::npos) << c.text << "\n -> " << got;
  } else {
    // The whole output has to match byte for byte, which makes blanks and dropped text part of the
    // expectation. A number in a script gets a blank on each side, so that it cannot join the
    // characters next to it: "timeout: " followed by N is wanted as "timeout:", two blanks, "42"
    // and one more blank. HTML comments vanish from the output, while quotes that the template
    // left out around an attribute value are added, even when the value is empty.
    EXPECT_EQ(got, want) << c.text;
  }
}

// clang-format off
const Case kCases[] = {
    // Values that start an unquoted attribute value are quoted, so that an empty one cannot
    // make the next attribute its value.
    {"unquoted_empty_src", "<img src={{.Empty}} alt=\"{{.Handler}}\">", "<img src=\"\" alt=\"x onerror=alert(1)//\">"},
    {"unquoted_empty_value", "<input value={{.Empty}} title=\"{{.Handler}}\">", "<input value=\"\" title=\"x onerror=alert(1)//\">"},
    {"unquoted_empty_both", "<a href={{.Empty}} title={{.Handler}}>x</a>", "<a href=\"\" title=\"x onerror=alert(1)//\">x</a>"},
    {"unquoted_empty_branch", "<img src={{if .False}}x.png{{end}} alt=\"{{.Handler}}\">", "<img src=\"\" alt=\"x onerror=alert(1)//\">"},
    {"unquoted_value_then_text", "<a href={{.Path}}/edit>e</a>", "<a href=\"/u/1/edit\">e</a>"},
    {"unquoted_quote_in_text", "<a title={{.N}}x\"y>", "<a title=\"42x&#34;y\">"},
    {"unquoted_template_call", "{{define \"v\"}}{{.}}{{end}}<img src={{template \"v\" \"\"}} alt=\"{{.Handler}}\">", "<img src=\"\" alt=\"x onerror=alert(1)//\">"},
    // Branches and loops that could build an attribute name.
    {"branch_name_before_equals", "<p {{if .False}}title{{end}}=\"{{.Handler}}\">", "ERROR: an attribute name depends on a branch that ends before '='"},
    {"branch_name_prefix", "<p {{if .True}}on{{end}}click=\"{{.X}}\">", "ERROR: an attribute name is split by an action or a branch"},
    {"loop_builds_name", "<p {{range .Parts}}{{.}}{{end}}=\"{{.X}}\">", "ERROR: {{.}} inside a tag after branches that end in different parts of it"},
    {"loop_builds_scheme", "<a href=\"{{range .SchemeParts}}{{.}}{{end}}\">x</a>", "<a href=\"javascript#unsafe-url\">x</a>"},
    {"loop_of_names_with_blanks", "<input {{range .Parts}}{{.}} {{end}}value=\"{{.Q}}\">", "<input o nclick value=\"O&#39;Brien\">"},
    {"branch_attr_then_blank", "<input {{if .True}}checked {{end}}value=\"{{.Q}}\">", "<input checked value=\"O&#39;Brien\">"},
    {"branch_attr_else", "<input {{if .False}}checked {{end}}value=\"{{.Q}}\">", "<input value=\"O&#39;Brien\">"},
    // A scheme assembled from values and template text.
    {"scheme_value_then_colon", "<a href=\"{{.S}}:{{.X}}\">x</a>", "ERROR: a URL scheme is made of a value or a branch and template text"},
    {"scheme_value_then_encoded_colon", "<a href=\"{{.S}}&#58;{{.X}}\">x</a>", "ERROR: a URL scheme is made of a value or a branch and template text"},
    {"scheme_branch_then_colon", "<a href=\"{{if .True}}javascript{{end}}:alert(1)\">x</a>", "ERROR: a URL scheme is made of a value or a branch and template text"},
    {"scheme_text_then_value", "<a href=\"java{{.Script}}\">x</a>", "<a href=\"java#unsafe-url\">x</a>"},
    {"scheme_two_values", "<a href=\"{{.S}}{{.Colon}}\">x</a>", "<a href=\"javascript#unsafe-url\">x</a>"},
    {"scheme_value_then_path", "<a href=\"{{.Base}}/x/{{.N}}\">x</a>", "<a href=\"https://ex.com/x/42\">x</a>"},
    // javascript: URLs written in the template take no values.
    {"js_url_in_template", "<a href=\"javascript:go('{{.X}}')\">x</a>", "ERROR: inside a javascript: URL written in the template"},
    {"js_url_blank_and_case", "<a href=\" JavaScript:{{.X}}\">x</a>", "ERROR: inside a javascript: URL written in the template"},
    {"js_url_tab_reference", "<a href=\"java&#x09;script:{{.X}}\">x</a>", "ERROR: inside a javascript: URL written in the template"},
    {"js_url_without_values", "<a href=\"javascript:void(0)\">x</a>", "<a href=\"javascript:void(0)\">x</a>"},
    // htmx attributes that evaluate JavaScript.
    {"hx_trigger_value_filter", "<div hx-trigger=\"{{.Trigger}}\"></div>", "<div hx-trigger=\"unsafe-trigger\"></div>"},
    {"hx_trigger_in_filter", "<div hx-trigger=\"load[{{.X}}]\"></div>", "ERROR: inside an hx-trigger [filter], which is JavaScript"},
    {"hx_trigger_plain", "<div hx-trigger=\"input changed delay:{{.Delay}}, search\"></div>", "<div hx-trigger=\"input changed delay:300ms, search\"></div>"},
    {"hx_vals_json_string", "<div hx-vals='{\"q\": \"{{.Breakout}}\"}'></div>", "<div hx-vals='{\"q\": \"\\u0022}, x: alert(1), y: {\\u0022\"}'></div>"},
    {"hx_vals_js_expression", "<div hx-vals=\"js:{q: {{.X}}}\"></div>", "<div hx-vals=\"js:{q: &#34;alert(1)&#34;}\"></div>"},
    {"hx_headers_value", "<div hx-headers='{{.JsUrl}}'></div>", "<div hx-headers='&#34;javascript:alert(1)&#34;'></div>"},
    {"hx_on_data_prefixed", "<div data-hx-on:click=\"f({{.X}})\"></div>", "<div data-hx-on:click=\"f(&#34;alert(1)&#34;)\"></div>"},
    {"hx_request_js", "<div hx-request=\"js: timeout: {{.N}}\"></div>", "<div hx-request=\"js: timeout:  42 \"></div>"},
    // SVG animation of links.
    {"svg_animate_values", "<svg><a><animate attributeName=\"href\" values=\"{{.JsUrl}}\"/></a></svg>", "<svg><a><animate attributeName=\"href\" values=\"#unsafe-url\"/></a></svg>"},
    {"svg_set_to", "<svg><a><set attributeName=\"href\" to=\"{{.JsUrl}}\"/></a></svg>", "<svg><a><set attributeName=\"href\" to=\"#unsafe-url\"/></a></svg>"},
    {"svg_animate_value_name_from_data", "<svg><animate attributeName=\"href\" {{.Animated}}=\"{{.JsUrl}}\"/></svg>", "<svg><animate attributeName=\"href\" unsafe-attr=\"javascript:alert(1)\"/></svg>"},
    {"svg_animate_name_value", "<svg><animate attributeName=\"{{.Name}}\"/></svg>", "<svg><animate attributeName=\"unsafe-attr\"/></svg>"},
    // The script scanner follows the browser.
    {"js_html_open_comment", "<a onclick=\"x = 1 <!-- '{{.X}}'&#10;y = {{.X}}\">x</a>", "<a onclick=\"x = 1 <!-- ''&#10;y = &#34;alert(1)&#34;\">x</a>"},
    {"js_html_close_comment", "<a onclick=\"a = 1&#10;--> '{{.X}}'&#10;b = {{.X}}\">x</a>", "<a onclick=\"a = 1&#10;--> ''&#10;b = &#34;alert(1)&#34;\">x</a>"},
    {"js_close_comment_mid_line", "<script>a = b --> {{.N}};</script>", "<script>a = b -->  42 ;</script>"},
    {"script_double_escaped", "<script><!-- <script> </script> {{.X}}\n</script>", "ERROR: inside a <script> after \"<!--\""},
    {"script_escaped_ends", "<script><!-- x = 1 -->\ny = {{.N}}</script>", "<script><!-- x = 1 -->\ny =  42 </script>"},
    {"script_escaped_end_tag", "<script><!-- x </script><p>{{.XSS}}</p>", "<script><!-- x </script><p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
    {"js_line_separator_ends_comment", "<script>// c\u2028var t = `\n{{.Tmpl}}`;</script>", "<script>// c\u2028var t = `\n\\u0024\\u007balert(1)\\u007d`;</script>"},
    {"js_non_ascii_identifier", "<script>x = città /'/; y = '{{.X}}'</script>", "<script>x = città /'/; y = '\"alert(1)\"'</script>"},
    {"js_paren_of_if", "<script>if (a) /'/; x = {{.X}}; y = '</script>", "<script>if (a) /'/; x = \"alert(1)\"; y = '</script>"},
    {"js_paren_of_call", "<script>x = (a) /'/; y = '{{.X}}'</script>", "<script>x = (a) /'/; y = '\"alert(1)\"'</script>"},
    {"js_brace_then_slash", "<script>{} /'/; x = {{.X}}</script>", "ERROR: '/' could start a division or a regular expression"},
    {"js_keyword_as_property", "<script>x = a.return /'/; y = '{{.X}}'</script>", "<script>x = a.return /'/; y = '\"alert(1)\"'</script>"},
    {"js_keyword_before_regexp", "<script>return /'/; y = '{{.Q}}'</script>", "<script>return /'/; y = 'O\\u0027Brien'</script>"},
    {"js_increment_then_slash", "<script>i++ / {{.N}}</script>", "ERROR: '/' could start a division or a regular expression"},
    {"css_string_line_break", "<style>p { content: \"a\n{{.X}}\" }</style>", "ERROR: a line break inside a CSS string"},
    {"js_string_line_break", "<script>x = 'a\n{{.X}}'</script>", "ERROR: a line break inside a JavaScript string"},
    {"js_nested_template_literals", "<script>var t = `a ${ `b ${ {{.N}} }` } {{.Tmpl}}`;</script>", "<script>var t = `a ${ `b ${  42  }` } \\u0024\\u007balert(1)\\u007d`;</script>"},
    {"js_template_dollar_split", "<script>var t = `${{if .True}}{{end}}{x}`;</script>", "ERROR: a JavaScript token is split by an action or a branch"},
    {"js_regexp_whole_value", "<script>var r = /{{.Range}}/;</script>", "<script>var r = /a\\x2dz/;</script>"},
    {"js_template_dollar_then_empty", "<script>var t = `${{.Empty}}{x}`;</script>", "ERROR: a JavaScript token is split by an action or a branch"},
    {"js_comment_star_then_value", "<script>/* a *{{.X}}/ b = '{{.X}}'</script>", "ERROR: a JavaScript token is split by an action or a branch"},
    {"js_escape_split", "<script>var s = '\\{{.X}}';</script>", "ERROR: a JavaScript escape is split by an action or a branch"},
    // Character references in event handlers, as the browser decodes them.
    {"ref_long_named", "<a onclick=\"x = &DiacriticalGrave;{{.Tmpl}}&DiacriticalGrave;\">x</a>", "<a onclick=\"x = &DiacriticalGrave;\\u0024\\u007balert(1)\\u007d&DiacriticalGrave;\">x</a>"},
    {"ref_long_numeric", "<a onclick=\"x = '&#0000000039; + {{.X}} + &#0000000039;'\">x</a>", "<a onclick=\"x = '&#0000000039; + &#34;alert(1)&#34; + &#0000000039;'\">x</a>"},
    {"ref_split_by_value", "<a onclick=\"x = '&{{.Apos}}'\">x</a>", "<a onclick=\"x = '&&#97;pos;alert(1)\\/\\/'\">x</a>"},
    {"ref_split_by_branch", "<a onclick=\"x = '&{{if .True}}{{end}}apos;'\">x</a>", "ERROR: a character reference is split by an action or a branch"},
    {"ref_legacy_before_equals", "<a href=\"/s?a=1&para={{.N}}\">x</a>", "<a href=\"/s?a=1&para=42\">x</a>"},
    // Raw-text end tags split by an action or a branch.
    {"end_tag_split_script", "<script>var s = '</scr{{.X}}ipt>';</script>", "ERROR: after the beginning of an end tag or comment delimiter"},
    {"end_tag_split_textarea", "<textarea></text{{if .True}}{{end}}area><img src=x onerror=alert(1)>{{.X}}</textarea>", "ERROR: an end tag or comment delimiter is split by an action or a branch"},
    {"end_tag_split_title", "<title></tit{{.X}}le></title>", "ERROR: after the beginning of an end tag or comment delimiter"},
    {"end_tag_split_style", "<style>a{}</sty{{if .True}}{{end}}le></style>", "ERROR: an end tag or comment delimiter is split by an action or a branch"},
    {"comment_open_split_script", "<script><!{{if .True}}{{end}}-- <script></script>{{.X}}</script>", "ERROR: an end tag or comment delimiter is split by an action or a branch"},
    {"less_than_then_value_in_script", "<script>if (a <{{.N}}) b();</script>", "<script>if (a < 42 ) b();</script>"},
    // Comments the engine did not model.
    {"comment_after_lt", "<<!-- -->img src=x onerror={{.X}}>", "<<!-- -->img src=x onerror=alert(1)>"},
    {"comment_short_forms", "<p>a<!--->b<!-->c{{.XSS}}</p>", "<p>abc&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
    {"comment_bang_close", "<!-- a --!><p>{{.XSS}}</p>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
    {"bogus_comment_end_tag", "</<!-- -->script><p>{{.N}}</p>", "</<!-- -->script><p>42</p>"},
    // Foreign content.
    {"svg_title_not_rcdata", "<svg><title><img src=x onerror={{.X}}></title></svg>", "<svg><title><img src=x onerror=\"&#34;alert(1)&#34;\"></title></svg>"},
    {"svg_textarea_link", "<svg><textarea><a href=\"{{.JsUrl}}\">x</a></textarea></svg>", "<svg><textarea><a href=\"#unsafe-url\">x</a></textarea></svg>"},
    {"svg_script_refused", "<svg><script>{{.X}}</script></svg>", "ERROR: inside a <script> or <style> of SVG or MathML"},
    {"math_style_refused", "<math><style>{{.X}}</style></math>", "ERROR: inside a <script> or <style> of SVG or MathML"},
    {"svg_breakout_back_to_html", "<svg><p>x</p><title>{{.XSS}}</title>", "<svg><p>x</p><title>&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
    {"svg_closed_back_to_html", "<svg></svg><textarea>{{.XSS}}</textarea>", "<svg></svg><textarea>&lt;script&gt;alert(1)&lt;/script&gt;</textarea>"},
    // <noscript>, srcdoc and script types.
    {"noscript_raw_text", "<noscript><p title=\"</noscript><img src=x onerror={{.X}}>\"></noscript>", "<noscript><p title=\"</noscript><img src=x onerror=\"&#34;alert(1)&#34;\">\"></noscript>"},
    {"srcdoc_escaped_twice", "<iframe srcdoc=\"{{.XSS}}\"></iframe>", "<iframe srcdoc=\"&amp;lt;script&amp;gt;alert(1)&amp;lt;/script&amp;gt;\"></iframe>"},
    {"srcdoc_safe_html", "<iframe srcdoc=\"{{.H}}\"></iframe>", "<iframe srcdoc=\"&lt;b&gt;ok&lt;/b&gt;\"></iframe>"},
    {"srcdoc_markup_refused", "<iframe srcdoc=\"<p>{{.X}}</p>\"></iframe>", "ERROR: inside markup of a srcdoc attribute"},
    {"script_template_type_is_html", "<script type=\"text/template\"><a href={{.JsUrl}}>{{.XSS}}</a></script>", "<script type=\"text/template\"><a href=\"#unsafe-url\">&lt;script&gt;alert(1)&lt;/script&gt;</a></script>"},
    {"script_module_is_js", "<script type=\"module\">var x = {{.X}};</script>", "<script type=\"module\">var x = \"alert(1)\";</script>"},
    {"script_json_is_js", "<script type=\"application/ld+json\">{\"n\": {{.N}}}</script>", "<script type=\"application/ld+json\">{\"n\":  42 }</script>"},
    {"script_type_from_value", "<script type=\"{{.X}}\"></script>", "ERROR: the type of a <script> must be written in one piece"},
    {"script_type_unquoted_value", "<script type={{.X}}></script>", "ERROR: sets the type of a <script>"},
    {"script_first_type_counts", "<script type=\"module\" type=\"text/html\">var x = {{.X}};</script>", "<script type=\"module\" type=\"text/html\">var x = \"alert(1)\";</script>"},
    {"svg_cdata_section", "<svg><![CDATA[ > <a title=\" ]]><a onclick=\"{{.X}}\">x</a></svg>", "<svg><![CDATA[ > <a title=\" ]]><a onclick=\"&#34;alert(1)&#34;\">x</a></svg>"},
    {"script_html_ends_in_tag", "<script type=\"text/html\"><a title=\"</script>{{.X}}\"></script>", "ERROR: a <script> that holds HTML ends inside an attribute value"},
    // Ordinary templates that must be accepted.
    {"url_start_in_branch", "<a href=\"{{if .True}}/u/{{end}}{{.JsUrl}}\">x</a><a href=\"{{if .True}}/u/{{end}}{{.N}}\">y</a>", "<a href=\"/u/#unsafe-url\">x</a><a href=\"/u/42\">y</a>"},
    {"htmx_page_markup",
     "<form hx-get=\"/admin/users/table\" hx-target=\"#users-table\" hx-swap=\"outerHTML\" hx-push-url=\"true\" hx-trigger=\"input changed delay:300ms, search\" hx-indicator=\"#spin\" hx-include=\"[name='q']\"><a href=\"/admin/users?page={{.N}}&q={{.Q}}\" aria-label=\"{{.Q}}\" data-id=\"{{.N}}\" class=\"{{if .True}}on{{end}}\">{{.Q}}</a></form>",
     "<form hx-get=\"/admin/users/table\" hx-target=\"#users-table\" hx-swap=\"outerHTML\" hx-push-url=\"true\" hx-trigger=\"input changed delay:300ms, search\" hx-indicator=\"#spin\" hx-include=\"[name='q']\"><a href=\"/admin/users?page=42&q=O%27Brien\" aria-label=\"O&#39;Brien\" data-id=\"42\" class=\"on\">O&#39;Brien</a></form>"},
    // CSS escapes and url().
    {"css_escape_keeps_blank", "<style>p::after { content: \"{{.Label}} ({{.N}})\"; }</style>", "<style>p::after { content: \"Nuovi\\3a  (42)\"; }</style>"},
    {"css_url_relative", "<p style=\"background: url({{.Rel}})\">", "<p style=\"background: url(/img/a%20b.png)\">"},
    {"css_url_quoted_unsafe", "<p style=\"background: url('{{.JsUrl}}')\">", "<p style=\"background: url('#unsafe-url')\">"},
    {"css_url_query", "<p style=\"background: url(/a.png?v={{.Amp}})\">", "<p style=\"background: url(/a.png?v=a%26b%20c)\">"},
    // Attribute kinds by exact names.
    {"data_online_plain", "<div data-online=\"{{.X}}\"></div>", "<div data-online=\"alert(1)\"></div>"},
    {"data_security_plain", "<div data-security=\"{{.JsUrl}}\"></div>", "<div data-security=\"javascript:alert(1)\"></div>"},
    {"data_style_plain", "<div data-style=\"{{.BadCss}}\"></div>", "<div data-style=\"expression(alert(1))\"></div>"},
    {"data_hx_get_url", "<div data-hx-get=\"{{.JsUrl}}\"></div>", "<div data-hx-get=\"#unsafe-url\"></div>"},
    {"srcset_and_xlink_urls", "<img srcset=\"{{.JsUrl}} 2x\"><svg><a xlink:href=\"{{.JsUrl}}\"></a></svg>", "<img srcset=\"#unsafe-url 2x\"><svg><a xlink:href=\"#unsafe-url\"></a></svg>"},
    {"html_func_unquoted_once", "<a title=x{{html .Amp}}>y</a>", "<a title=xa&amp;b&#32;c>y</a>"},
    {"regexp_unicode_class", "<script>var r = /[{{.Range}}]/u;</script>", "<script>var r = /[a\\x2dz]/u;</script>"},
    // Typed trusted values: trusted in their own context, plain text everywhere else.
    {"safe_url_start", "<a href=\"{{.SafeUrl}}\">x</a>", "<a href=\"tel:+39%2006%20123\">x</a>"},
    {"safe_url_in_query_and_text", "<a href=\"/r?next={{.SafeUrl}}\">{{.SafeUrl}}</a>", "<a href=\"/r?next=tel%3A%2B39%2006%20123\">tel:+39 06 123</a>"},
    {"safe_url_after_scheme_text", "<a href=\"java{{.SafeUrl}}\">x</a>", "<a href=\"java#unsafe-url\">x</a>"},
    {"safe_url_in_js", "<script>var u = {{.SafeUrl}};</script>", "<script>var u = \"tel:+39 06 123\";</script>"},
    {"safe_attr_in_tag", "<input {{.SafeAttr}}>", "<input checked data-x=\"1\">"},
    {"safe_attr_in_value", "<p title=\"{{.SafeAttr}}\">", "<p title=\"checked data-x=&#34;1&#34;\">"},
    {"safe_css_value", "<p style=\"{{.SafeCss}}\">", "<p style=\"color: red; background: url(/a.png)\">"},
    {"safe_css_in_string", "<style>p { font-family: \"{{.SafeCss}}\"; }</style>", "<style>p { font-family: \"color\\3a  red\\3b  background\\3a  url\\28 \\2f a.png\\29 \"; }</style>"},
    {"safe_js_expression", "<script>var f = {{.SafeJs}};</script>", "<script>var f = function(){return 'a<b'};</script>"},
    {"safe_js_in_string_and_text", "<script>var s = '{{.SafeJs}}';</script><p>{{.SafeJs}}</p>", "<script>var s = 'function(){return \\u0027a\\u003cb\\u0027}';</script><p>function(){return &#39;a&lt;b&#39;}</p>"},
    {"safe_html_only_in_text", "<p title=\"{{.H}}\">{{.H}}</p><script>var h = {{.H}};</script>", "<p title=\"&lt;b&gt;ok&lt;/b&gt;\"><b>ok</b></p><script>var h = \"\\u003cb\\u003eok\\u003c\\/b\\u003e\";</script>"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, Browser, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvora::tmpl
