#include "lib/tmpl/escape.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>

#include "lib/tmpl/context.h"

namespace halvora::tmpl::detail {
namespace {

// Counts only calls that are new to the pass, since a template and context already seen are
// answered before the check. Depths 0 to 100 pass and 101 fails.
constexpr int kMaxCallDepth = 100;
// Structures and calls together, which bounds the stack that the escaping pass needs.
constexpr int kMaxNesting = 1000;

// The templates that some template of the set calls by name.
void collect_calls(const SetImpl& set, const NodeList& nodes,
                   std::unordered_set<const Template*>& out) {
  for (const Node& n : nodes) {
    if (n.kind == NodeKind::kTemplate) {
      if (auto it = set.by_name.find(n.tmpl_name); it != set.by_name.end()) out.insert(it->second);
    }
    collect_calls(set, n.list, out);
    collect_calls(set, n.else_list, out);
  }
}

// The slots of a template's actions, texts and calls are indexes into these arrays. A call left at
// -1 has no target. The other two arrays stay empty in text mode, which escapes and rewrites
// nothing.
Instance make_instance(SetImpl& set, const Template& t, bool html) {
  Instance inst(&t, set.arena.alloc());
  inst.calls.assign(static_cast<std::size_t>(t.n_calls), -1);
  if (html) {
    inst.escs.resize(static_cast<std::size_t>(t.n_actions));
    inst.texts.resize(static_cast<std::size_t>(t.n_texts));
  }
  return inst;
}

Wrap wrap_of(Delim d) {
  switch (d) {
    case Delim::kNone:
      return Wrap::kNone;
    case Delim::kSpace:
      return Wrap::kUnquoted;
    // The quote that quote_value adds counts like one written in the template.
    case Delim::kSynth:
      return Wrap::kQuoted;
    default:
      return Wrap::kQuoted;
  }
}

class Escaper {
 public:
  explicit Escaper(SetImpl& set)
      : set_(set),
        scratch_(scratch_first_, sizeof scratch_first_, std::pmr::new_delete_resource()),
        memo_(&scratch_),
        infos_(&scratch_),
        loops_(&scratch_) {}
  Escaper(const Escaper&) = delete;
  Escaper& operator=(const Escaper&) = delete;

  // The instance of `t` escaped from context `c`, and its end context.
  core::Result<int> instance(const Template& t, const EscapeContext& c, int depth) {
    MemoKey key{&t, c.key()};
    if (auto it = memo_.find(key); it != memo_.end()) {
      const Info& info = infos_[static_cast<std::size_t>(it->second)];
      if (info.error) return core::fail(*info.error);
      return it->second;
    }
    if (depth > kMaxCallDepth) {
      return core::fail(
          fmt::format("template: {}:{}: template calls nested too deeply", t.file, t.end_line));
    }
    int idx = static_cast<int>(set_.instances.size());
    set_.instances.push_back(make_instance(set_, t, true));
    infos_.push_back(Info{c, true, false, std::nullopt});
    memo_.emplace(key, idx);
    EscapeContext end = c;
    auto st = list(t.body, end, idx, t, depth);
    Info& info = infos_[static_cast<std::size_t>(idx)];
    info.in_progress = false;
    if (!st) {
      info.error = st.error();
      return std::unexpected(st.error());
    }
    info.end = end;
    if (info.recursed && !same(end, c)) {
      info.error =
          core::Error(fmt::format("template: {}:{}: recursive template {:?} ends {} but starts {}",
                                  t.file, t.end_line, t.name, describe(end), describe(c)));
      return core::fail(*info.error);
    }
    return idx;
  }

  const EscapeContext& end_of(int idx) const { return infos_[static_cast<std::size_t>(idx)].end; }

 private:
  struct Info {
    EscapeContext end;  // assumed equal to the start context while in progress
    bool in_progress;
    bool recursed;
    std::optional<core::Error> error;
  };

  core::Error fail_at(const Template& t, int line, std::string_view msg) {
    return core::Error(fmt::format("template: {}:{}: {}", t.file, line, msg));
  }

  // Follows `nodes` from `c`, which it leaves as the context after them.
  core::Status list(const NodeList& nodes, EscapeContext& c, int idx, const Template& t,
                    int depth) {
    if (nest_ >= kMaxNesting && !nodes.empty()) {
      return std::unexpected(
          fail_at(t, nodes[0].line, "structures and template calls nested too deeply"));
    }
    ++nest_;
    auto st = list_nodes(nodes, c, idx, t, depth);
    --nest_;
    return st;
  }

  ArenaVector<std::string_view>& texts(int idx) {
    return set_.instances[static_cast<std::size_t>(idx)].texts;
  }

  // The node's text with the scanner's edits applied (the text itself when there are none).
  std::string_view rewrite(std::string_view text) {
    if (edits_.empty()) return text;
    std::string out;
    out.reserve(text.size() + 8);
    // The first byte not copied yet, so edits have to come in rising order without overlap.
    // Replacing 2 bytes at position 1 of "abcd" by "X" copies "a", adds "X", moves this to 3 and
    // ends with "d", which gives "aXd".
    std::size_t from = 0;
    for (const Edit& e : edits_) {
      out.append(text.substr(from, e.pos - from));
      out.append(e.insert);
      from = e.pos + e.len;
    }
    out.append(text.substr(std::min(from, text.size())));
    // Instances hold views of these strings, so each must stay at its address while more are
    // added.
    return set_.owned_texts.emplace_back(std::move(out));
  }

  // A value (or a branch) that begins an attribute value the template left unquoted: the
  // text before it gets an opening quote, and the scanner closes it where the value ends, so
  // that an empty value cannot let the next attribute become this one's value. Returns why
  // that is impossible, or nothing.
  std::string quote_value(EscapeContext& c, int idx, int last_text) {
    if (c.state != State::kBeforeValue) return {};
    if (c.attr == AttrType::kScriptType) return "sets the type of a <script>";
    if (last_text < 0) return "begins an unquoted attribute value; quote the value in the template";
    auto& slot = texts(idx)[static_cast<std::size_t>(last_text)];
    std::string quoted(slot);
    quoted += '"';
    slot = set_.owned_texts.emplace_back(std::move(quoted));
    enter_value(c, Delim::kSynth);
    return {};
  }

  // A loop body runs again from where it ended: it is escaped from the join of its start and
  // end until that no longer changes. Returns the context after the loop (before `else`).
  core::Result<EscapeContext> loop_body(const Node& n, const EscapeContext& c, int idx,
                                        const Template& t, int depth) {
    EscapeContext start = c;
    for (int pass = 0;; ++pass) {
      loops_.push_back(start);
      EscapeContext body = start;
      auto st = list(n.list, body, idx, t, depth);
      loops_.pop_back();
      if (!st) return std::unexpected(st.error());
      EscapeContext next = join(start, body);
      if (next.state == State::kError) {
        return std::unexpected(fail_at(t, n.line,
                                       fmt::format("{{{{range}}}} body ends {} but starts {}",
                                                   describe(body), describe(start))));
      }
      if (same(next, start)) return start;
      if (pass == 3) {
        return std::unexpected(
            fail_at(t, n.line, "{{range}} body changes its context on every iteration"));
      }
      start = next;
    }
  }

  core::Status list_nodes(const NodeList& nodes, EscapeContext& c, int idx, const Template& t,
                          int depth) {
    // Instances are only added behind this one, which keeps its place in the deque.
    Instance& inst = set_.instances[static_cast<std::size_t>(idx)];
    int last_text = -1;  // the text node just before, whose output a quote may be added to
    for (const Node& n : nodes) {
      switch (n.kind) {
        case NodeKind::kText: {
          edits_.clear();
          scan(c, n.text, &edits_, &error_text_);
          if (c.state == State::kError) return std::unexpected(fail_at(t, n.line, c.error));
          inst.texts[static_cast<std::size_t>(n.slot)] = rewrite(n.text);
          last_text = n.slot;
          break;
        }
        case NodeKind::kAction: {
          if (!n.pipe.decls.empty()) break;  // declarations print nothing
          if (auto q = quote_value(c, idx, last_text); !q.empty()) {
            return std::unexpected(fail_at(t, n.line, fmt::format("{{{{{}}}}} {}", n.pipe.src, q)));
          }
          auto esc = choose(c);
          if (!esc) {
            return std::unexpected(
                fail_at(t, n.line, fmt::format("{{{{{}}}}} {}", n.pipe.src, esc.error())));
          }
          inst.escs[static_cast<std::size_t>(n.slot)] = already_escaped(n.pipe, *esc);
          c = after_value(std::move(c));
          last_text = -1;
          break;
        }
        case NodeKind::kIf:
        case NodeKind::kWith:
        case NodeKind::kRange: {
          const char* kw = n.kind == NodeKind::kIf     ? "if"
                           : n.kind == NodeKind::kWith ? "with"
                                                       : "range";
          if (auto q = quote_value(c, idx, last_text); !q.empty()) {
            return std::unexpected(fail_at(t, n.line, fmt::format("{{{{{}}}}} {}", kw, q)));
          }
          last_text = -1;
          EscapeContext joined = c;
          if (n.kind == NodeKind::kRange) {
            auto body = loop_body(n, c, idx, t, depth);
            if (!body) return std::unexpected(body.error());
            joined = *body;
          } else if (auto st = list(n.list, joined, idx, t, depth); !st) {
            return st;
          }
          EscapeContext other = c;
          if (auto st = list(n.else_list, other, idx, t, depth); !st) return st;
          EscapeContext both = join(joined, other);
          if (both.state == State::kError) {
            return std::unexpected(
                fail_at(t, n.line,
                        fmt::format("{{{{{}}}}} branches end in different contexts: {} and {}", kw,
                                    describe(joined), describe(other))));
          }
          c = both;
          break;
        }
        case NodeKind::kBreak:
        case NodeKind::kContinue:
          if (!loops_.empty() && !same(loops_.back(), c)) {
            return std::unexpected(
                fail_at(t, n.line,
                        fmt::format("{{{{{}}}}} {} but its {{{{range}}}} starts {}",
                                    n.kind == NodeKind::kBreak ? "break" : "continue", describe(c),
                                    describe(loops_.back()))));
          }
          break;
        case NodeKind::kTemplate: {
          if (auto q = quote_value(c, idx, last_text); !q.empty()) {
            return std::unexpected(fail_at(t, n.line, fmt::format("{{{{template}}}} {}", q)));
          }
          last_text = -1;
          auto it = set_.by_name.find(n.tmpl_name);
          if (it == set_.by_name.end()) break;  // an execution error, if ever reached
          auto callee = instance(*it->second, c, depth + 1);
          if (!callee) return std::unexpected(callee.error());
          inst.calls[static_cast<std::size_t>(n.slot)] = *callee;
          Info& info = infos_[static_cast<std::size_t>(*callee)];
          if (info.in_progress) {
            info.recursed = true;
          } else {
            c = info.end;
          }
          break;
        }
      }
    }
    return {};
  }

  // A pipeline that ends in `html`, `js` or `urlquery` where that function is exactly the
  // context's escaper is not escaped a second time.
  static Esc already_escaped(const Pipeline& p, Esc e) {
    // The last command's function produces what is printed, so `{{html .X}}` and `{{.X | html}}`
    // both count, but `{{html .X | len}}` does not.
    const Arg& last = p.cmds.back().args[0];
    if (last.kind != ArgKind::kFunc) return e;
    bool same = false;
    switch (last.func) {
      case Func::kHtml:
        same = (e.kind == EscKind::kText || e.kind == EscKind::kRcdata) && e.wrap == Wrap::kNone;
        same = same || (e.kind == EscKind::kRaw && e.wrap == Wrap::kQuoted);
        break;
      case Func::kJs:
        same = e.kind == EscKind::kJsStr;
        break;
      case Func::kUrlquery:
        same = e.kind == EscKind::kUrlQuery;
        break;
      default:
        break;
    }
    // In an unquoted value a blank would end the attribute, so html's output gets a wrap of its
    // own there instead of none.
    if (!same && last.func == Func::kHtml && e.kind == EscKind::kRaw && e.wrap == Wrap::kUnquoted) {
      return Esc{EscKind::kRaw, Wrap::kUnquotedHtml, e.guard_ref};
    }
    if (!same) return e;
    // Quoted attributes still get their HTML escaping (a no-op on html's output).
    return Esc{EscKind::kRaw, e.kind == EscKind::kRaw ? Wrap::kNone : e.wrap, e.guard_ref};
  }

  static std::expected<Esc, std::string> url_esc(const EscapeContext& c, Wrap w) {
    switch (c.url) {
      case UrlPart::kNone:
        return Esc{EscKind::kUrlStart, w};
      case UrlPart::kScheme:
        return Esc{EscKind::kUrlScheme, w};
      case UrlPart::kPreQuery:
        return Esc{EscKind::kUrlPath, w};
      case UrlPart::kQuery:
        return Esc{EscKind::kUrlQuery, w};
      case UrlPart::kUnknown:
        return std::unexpected("in a URL after branches that end in different parts of it");
      case UrlPart::kScript:
        return std::unexpected("inside a javascript: URL written in the template");
    }
    return std::unexpected("in a URL");
  }

  static std::expected<Esc, std::string> choose(const EscapeContext& c) {
    auto esc = choose_kind(c);
    if (esc) esc->guard_ref = c.amp_open;
    return esc;
  }

  static std::expected<Esc, std::string> choose_kind(const EscapeContext& c) {
    Wrap w = wrap_of(c.delim);
    if (c.after_lt) return std::unexpected("directly after '<'");
    if (c.name_open) return std::unexpected("inside a tag name");
    if (c.tail_len > 0 && c.state != State::kJs) {
      return std::unexpected("after the beginning of an end tag or comment delimiter");
    }
    if (c.foreign_raw != 0) return std::unexpected("inside a <script> or <style> of SVG or MathML");
    if (c.script_html != ScriptHtml::kNormal)
      return std::unexpected("inside a <script> after \"<!--\"");
    switch (c.state) {
      case State::kText:
        return Esc{EscKind::kText, w};
      case State::kRcdata:
      case State::kRawText:
        return Esc{EscKind::kRcdata, w};
      case State::kTag:
      case State::kAfterName:
        return Esc{EscKind::kAttrName, w};
      case State::kTagJoin:
        // After a blank in every branch, a value starts a new attribute name in each.
        if (!(c.tag_alts & kTagAltAttrName)) return Esc{EscKind::kAttrName, w};
        return std::unexpected("inside a tag after branches that end in different parts of it");
      case State::kAttrName:
        return std::unexpected("inside an attribute name");
      case State::kBeforeValue:
        return std::unexpected("begins an unquoted attribute value");
      case State::kAttr:
        switch (c.attr) {
          case AttrType::kSrcdoc:
            if (c.srcdoc_markup) return std::unexpected("inside markup of a srcdoc attribute");
            return Esc{EscKind::kSrcdoc, w};
          case AttrType::kAttrNameValue:
            return Esc{EscKind::kAttrName, w};
          case AttrType::kHxTrigger:
            if (c.hx_filter)
              return std::unexpected("inside an hx-trigger [filter], which is JavaScript");
            return Esc{EscKind::kHxTrigger, w};
          case AttrType::kScriptType:
            return std::unexpected("sets the type of a <script>");
          default:
            return Esc{EscKind::kRaw, w};
        }
      case State::kUrl:
      case State::kCssUrl:
        return url_esc(c, w);
      case State::kJs:
        return Esc{EscKind::kJsVal, w};
      case State::kJsDqStr:
      case State::kJsSqStr:
        return Esc{EscKind::kJsStr, w};
      case State::kJsTmpl:
        return Esc{EscKind::kJsTmpl, w};
      case State::kJsRegexp:
        return Esc{EscKind::kJsRegexp, w};
      case State::kJsLineCmt:
      case State::kJsBlockCmt:
      case State::kCssCmt:
      case State::kHtmlCmt:
      case State::kBogusCmt:
        return Esc{EscKind::kDrop, w};
      case State::kCss:
        return Esc{EscKind::kCssVal, w};
      case State::kCssDqStr:
      case State::kCssSqStr:
        if (c.css_url) return url_esc(c, w);
        return Esc{EscKind::kCssStr, w};
      case State::kError:
        break;
    }
    return std::unexpected(describe(c));
  }

  // An instance is known by its template and the bytes of its start context.
  struct MemoKey {
    const Template* tmpl;
    EscapeContext::Key ctx;
    friend bool operator==(const MemoKey&, const MemoKey&) = default;
  };
  struct MemoHash {
    std::size_t operator()(const MemoKey& k) const {
      // The first sixteen bytes of the context (the parenthesis bits, the state, quoting,
      // element, attribute, URL part and the flags after them), which tell apart the contexts
      // that one template is entered from; the rest is compared on equal hashes. Each word is
      // mixed in by a multiply and a shift, seeded with the template's address.
      static_assert(EscapeContext::kKeyBytes >= 16);
      std::uint64_t h = 0x9e3779b97f4a7c15ull ^ reinterpret_cast<std::uintptr_t>(k.tmpl);
      for (std::size_t i = 0; i < 16; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, k.ctx.data() + i, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
      }
      return static_cast<std::size_t>(h);
    }
  };

  SetImpl& set_;
  // The pass's own tables live as long as the pass: a page's fit in the first block.
  alignas(std::max_align_t) std::byte scratch_first_[8192];
  std::pmr::monotonic_buffer_resource scratch_;
  std::pmr::unordered_map<MemoKey, int, MemoHash> memo_;
  std::pmr::vector<Info> infos_;
  std::pmr::vector<EscapeContext> loops_;
  std::vector<Edit> edits_;
  std::string error_text_;  // the text of a scanner error made for the occasion
  int nest_ = 0;
};

}  // namespace

core::Status escape_set(SetImpl& set, std::string_view entry) {
  Escaper esc(set);
  // The instance of `t` from the start of a document, which must end there too.
  auto from_start = [&](std::string_view name, const Template& t) -> core::Result<int> {
    auto idx = esc.instance(t, EscapeContext{}, 0);
    if (idx && !same(esc.end_of(*idx), EscapeContext{})) {
      return core::fail(fmt::format("template: {}:{}: template {:?} ends {}", t.file, t.end_line,
                                    name, describe(esc.end_of(*idx))));
    }
    return idx;
  };
  if (!entry.empty()) {
    auto it = set.by_name.find(entry);
    if (it == set.by_name.end()) {
      return core::fail(fmt::format("template: no template {:?} in the set", std::string(entry)));
    }
    auto idx = from_start(it->first, *it->second);
    if (!idx) return std::unexpected(idx.error());
    set.entries.emplace(it->first, Entry{*idx, std::nullopt});
    return {};
  }
  std::unordered_set<const Template*> called;
  for (const auto& [name, t] : set.by_name) collect_calls(set, t->body, called);
  for (const auto& [name, t] : set.by_name) {
    Entry e;
    auto idx = from_start(name, *t);
    if (idx) {
      e.instance = *idx;
    } else if (!called.contains(t)) {
      return std::unexpected(idx.error());
    } else {
      e.error = idx.error();
    }
    set.entries.emplace(name, std::move(e));
  }
  return {};
}

void link_text_set(SetImpl& set) {
  std::map<const Template*, int> index;
  for (const auto& [name, t] : set.by_name) {
    int idx = static_cast<int>(set.instances.size());
    set.instances.push_back(make_instance(set, *t, false));
    index.emplace(t, idx);
    set.entries.emplace(name, Entry{idx, std::nullopt});
  }
  auto link = [&](auto& self, const NodeList& nodes, Instance& inst) -> void {
    for (const Node& n : nodes) {
      if (n.kind == NodeKind::kTemplate) {
        auto it = set.by_name.find(n.tmpl_name);
        if (it != set.by_name.end())
          inst.calls[static_cast<std::size_t>(n.slot)] = index[it->second];
      }
      self(self, n.list, inst);
      self(self, n.else_list, inst);
    }
  };
  for (Instance& inst : set.instances) link(link, inst.tmpl->body, inst);
}

}  // namespace halvora::tmpl::detail
