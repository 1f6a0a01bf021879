// What markup a page holds, as a browser's tokenizer reads it: the elements, their attributes
// and the URL attributes that would run script. The template fuzz target compares the outline
// of a render with a hostile value against the render with a plain one.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace halvora::tmpl::fuzz {

// Counts of "e <elem>", "a <elem> <attr>" and "u <elem> <attr>" (a script-running URL), one
// per start tag and per attribute. Text, comments, raw text (script, style,
// textarea, title...) and CDATA are no markup. A srcdoc attribute's document is read as well,
// its entries prefixed with "srcdoc ".
using Outline = std::map<std::string, int>;

// `rename_elem` and `rename_attr` map a lower-cased name to the name it is counted under (the
// fuzz target folds names that a value chose into one).
struct Naming {
  std::string (*rename_elem)(std::string_view name, const void* arg) = nullptr;
  std::string (*rename_attr)(std::string_view name, const void* arg) = nullptr;
  const void* arg = nullptr;
};

Outline outline(std::string_view html, const Naming& naming);

// Whether `url` (an attribute value, references decoded) starts with a scheme that runs
// script once a browser strips leading controls and blanks and the tabs and line breaks in it.
bool runs_script(std::string_view url);

}  // namespace halvora::tmpl::fuzz
