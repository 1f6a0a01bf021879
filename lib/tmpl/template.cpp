#include "lib/tmpl/template.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/tmpl/escape.h"
#include "lib/tmpl/exec.h"
#include "lib/tmpl/file_reader.h"
#include "lib/tmpl/parser.h"
#include "lib/tmpl/set_impl.h"

namespace halvora::tmpl {
namespace {

std::string_view base_name(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Parses one text into `impl` (which keeps the text alive) and files its templates by name.
core::Status add_text(detail::SetImpl& impl, std::string_view name, std::string_view text) {
  impl.source_bytes += text.size();
  auto parsed = detail::parse(name, text, impl.arena.alloc(), impl.literals);
  if (!parsed) return std::unexpected(parsed.error());
  for (const detail::Template& t : *parsed) {
    const detail::Template& stored = impl.templates.emplace_back(t);
    auto [it, fresh] = impl.by_name.try_emplace(stored.name, &stored);
    // A later definition replaces an earlier one unless it is empty, so that a page can
    // override a {{block}} of the layout, while a file of defines does not blank itself out.
    if (!fresh && !stored.empty) it->second = &stored;
  }
  return {};
}

}  // namespace

Set::Set(std::unique_ptr<detail::SetImpl> impl) : impl_(std::move(impl)) {}
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;
Set::~Set() = default;

core::Result<std::string> Set::execute(std::string_view name, const Value& data,
                                       const Limits& limits) const {
  std::string out;
  auto st = execute_into(out, name, data, limits);
  if (!st) return std::unexpected(st.error());
  return out;
}

core::Status Set::execute_into(std::string& out, std::string_view name, const Value& data,
                               const Limits& limits) const {
  auto it = impl_->entries.find(name);
  if (it == impl_->entries.end()) {
    if (impl_->by_name.contains(name)) {
      return core::fail(fmt::format("template: {:?} was not prepared for execution in this set",
                                    std::string(name)));
    }
    return core::fail(fmt::format("template: no template {:?} in the set", std::string(name)));
  }
  if (it->second.error) return core::fail(*it->second.error);
  // Pages are usually a few times longer than their templates.
  out.reserve(out.size() + std::min<std::size_t>(4 * impl_->source_bytes, 1 << 20));
  return detail::execute(*impl_, it->second.instance, data, limits, out);
}

bool Set::has(std::string_view name) const {
  return impl_->by_name.contains(name);
}

core::Result<Set> parse_sources(std::span<const Source> sources, Mode mode,
                                std::string_view entry) {
  return parse_owned(std::vector<Source>(sources.begin(), sources.end()), mode, entry);
}

core::Result<Set> parse_owned(std::vector<Source> sources, Mode mode, std::string_view entry) {
  if (sources.empty()) return core::fail("template: no files named");
  // Default-initialised, so that the arena's first block is not zeroed on every parse.
  auto impl = std::make_unique_for_overwrite<detail::SetImpl>();
  impl->mode = mode;
  for (Source& src : sources) {
    const std::string& text = impl->sources.emplace_back(std::move(src.text));
    auto st = add_text(*impl, src.name, text);
    if (!st) return std::unexpected(st.error());
  }
  return Set::finish(std::move(impl), entry);
}

core::Result<Set> Set::finish(std::unique_ptr<detail::SetImpl> impl, std::string_view entry) {
  if (impl->mode == Mode::kHtml) {
    auto st = detail::escape_set(*impl, entry);
    if (!st) return std::unexpected(st.error());
  } else {
    detail::link_text_set(*impl);
  }
  return Set(std::move(impl));
}

core::Result<Set> parse_files(std::span<const std::string> paths, Mode mode,
                              std::string_view entry) {
  std::vector<std::string_view> views(paths.begin(), paths.end());
  return parse_files(std::span<const std::string_view>(views), mode, entry);
}

core::Result<Set> parse_files(std::span<const std::string_view> paths, Mode mode,
                              std::string_view entry) {
  if (paths.empty()) return core::fail("template: no files named");
  auto impl = std::make_unique_for_overwrite<detail::SetImpl>();
  impl->mode = mode;
  // Every file is read before any is parsed: a missing file is the error even when an
  // earlier one does not parse.
  constexpr std::size_t kInline = 8;
  std::string_view inline_texts[kInline];
  std::vector<std::string_view> more;
  if (paths.size() > kInline) more.resize(paths.size());
  std::string_view* texts = paths.size() > kInline ? more.data() : inline_texts;
  if (auto st = detail::read_files(paths, impl->arena, texts); !st) {
    return std::unexpected(st.error());
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto st = add_text(*impl, base_name(paths[i]), texts[i]);
    if (!st) return std::unexpected(st.error());
  }
  return Set::finish(std::move(impl), entry);
}

}  // namespace halvora::tmpl
