#include "lib/tmpl/escape.h"

#include <fmt/format.h>

#include <set>

#include "lib/tmpl/context.h"

namespace halvora::tmpl::detail {
namespace {

constexpr int kMaxCallDepth = 100;
// Structures and calls together, which bounds the stack that the escaping pass needs.
constexpr int kMaxNesting = 1000;

void collect_calls(const ArenaVector<Node>& nodes, std::set<std::string, std::less<>>& out) {
  for (const Node& n : nodes) {
    if (n.kind == NodeKind::Template) out.insert(n.tmpl_name);
    collect_calls(n.list, out);
    collect_calls(n.else_list, out);
  }
}

Instance make_instance(const Template& t, bool html) {
  Instance inst;
  inst.tmpl = &t;
  inst.calls.assign(static_cast<std::size_t>(t.n_calls), -1);
  if (html) {
    inst.escs.resize(static_cast<std::size_t>(t.n_actions));
    inst.texts.resize(static_cast<std::size_t>(t.n_texts));
  }
  return inst;
}

Wrap wrap_of(Delim d) {
  switch (d) {
    case Delim::None:
      return Wrap::None;
    case Delim::Space:
      return Wrap::Unquoted;
    default:
      return Wrap::Quoted;
  }
}

class Escaper {
 public:
  explicit Escaper(SetImpl& set) : set_(set) {}

  // The instance of `t` escaped from context `c`, and its end context.
  core::Result<int> instance(const Template& t, const Context& c, int depth) {
    auto key = std::pair(&t, c.key());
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
    set_.instances.push_back(make_instance(t, true));
    infos_.push_back(Info{c, true, false, std::nullopt});
    memo_.emplace(key, idx);
    auto end = list(t.body, c, idx, t, depth);
    Info& info = infos_[static_cast<std::size_t>(idx)];
    info.in_progress = false;
    if (!end) {
      info.error = end.error();
      return std::unexpected(end.error());
    }
    info.end = *end;
    if (info.recursed && end->key() != c.key()) {
      info.error =
          core::Error(fmt::format("template: {}:{}: recursive template {:?} ends {} but starts {}",
                                  t.file, t.end_line, t.name, describe(*end), describe(c)));
      return core::fail(*info.error);
    }
    return idx;
  }

  const Context& end_of(int idx) const { return infos_[static_cast<std::size_t>(idx)].end; }

 private:
  struct Info {
    Context end;  // assumed equal to the start context while in progress
    bool in_progress;
    bool recursed;
    std::optional<core::Error> error;
  };

  core::Error fail_at(const Template& t, int line, std::string_view msg) {
    return core::Error(fmt::format("template: {}:{}: {}", t.file, line, msg));
  }

  core::Result<Context> list(const ArenaVector<Node>& nodes, Context c, int idx, const Template& t,
                             int depth) {
    if (nest_ >= kMaxNesting && !nodes.empty()) {
      return std::unexpected(
          fail_at(t, nodes[0].line, "structures and template calls nested too deeply"));
    }
    ++nest_;
    auto end = list_nodes(nodes, std::move(c), idx, t, depth);
    --nest_;
    return end;
  }

  core::Result<Context> list_nodes(const ArenaVector<Node>& nodes, Context c, int idx,
                                   const Template& t, int depth) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case NodeKind::Text: {
          std::string stripped;
          bool changed = false;
          c = scan(std::move(c), n.text, &stripped, &changed);
          if (c.state == State::Error) return std::unexpected(fail_at(t, n.line, c.error));
          std::string_view text = n.text;
          if (changed) text = set_.owned_texts.emplace_back(std::move(stripped));
          set_.instances[static_cast<std::size_t>(idx)].texts[static_cast<std::size_t>(n.slot)] =
              text;
          break;
        }
        case NodeKind::Action: {
          if (!n.pipe.decls.empty()) break;  // declarations print nothing
          auto esc = choose(c);
          if (!esc) {
            return std::unexpected(
                fail_at(t, n.line, fmt::format("{{{{{}}}}} {}", n.pipe.src, esc.error())));
          }
          set_.instances[static_cast<std::size_t>(idx)].escs[static_cast<std::size_t>(n.slot)] =
              already_escaped(n.pipe, *esc);
          c = after_value(std::move(c));
          break;
        }
        case NodeKind::If:
        case NodeKind::With:
        case NodeKind::Range: {
          const char* kw = n.kind == NodeKind::If     ? "if"
                           : n.kind == NodeKind::With ? "with"
                                                      : "range";
          if (n.kind == NodeKind::Range) loops_.push_back(c);
          auto body = list(n.list, c, idx, t, depth);
          if (n.kind == NodeKind::Range) loops_.pop_back();
          if (!body) return body;
          Context joined = *body;
          if (n.kind == NodeKind::Range) {
            // The body may run again, or not at all: it must end where it started.
            joined = join(c, *body);
            if (joined.state == State::Error) {
              return std::unexpected(fail_at(t, n.line,
                                             fmt::format("{{{{range}}}} body ends {} but starts {}",
                                                         describe(*body), describe(c))));
            }
          }
          auto other = list(n.else_list, c, idx, t, depth);
          if (!other) return other;
          Context both = join(joined, *other);
          if (both.state == State::Error) {
            return std::unexpected(
                fail_at(t, n.line,
                        fmt::format("{{{{{}}}}} branches end in different contexts: {} and {}", kw,
                                    describe(joined), describe(*other))));
          }
          c = both;
          break;
        }
        case NodeKind::Break:
        case NodeKind::Continue:
          if (!loops_.empty() && loops_.back().key() != c.key()) {
            return std::unexpected(
                fail_at(t, n.line,
                        fmt::format("{{{{{}}}}} {} but its {{{{range}}}} starts {}",
                                    n.kind == NodeKind::Break ? "break" : "continue", describe(c),
                                    describe(loops_.back()))));
          }
          break;
        case NodeKind::Template: {
          auto it = set_.by_name.find(n.tmpl_name);
          if (it == set_.by_name.end()) break;  // an execution error, if ever reached
          auto callee = instance(*it->second, c, depth + 1);
          if (!callee) return std::unexpected(callee.error());
          set_.instances[static_cast<std::size_t>(idx)].calls[static_cast<std::size_t>(n.slot)] =
              *callee;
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
    return c;
  }

  // A pipeline that ends in `html`, `js` or `urlquery` where that function is exactly the
  // context's escaper is not escaped a second time.
  static Esc already_escaped(const Pipeline& p, Esc e) {
    const Arg& last = p.cmds.back().args[0];
    if (last.kind != ArgKind::Func) return e;
    bool same = false;
    switch (last.func) {
      case Func::Html:
        same = (e.kind == EscKind::Text || e.kind == EscKind::Rcdata) && e.wrap == Wrap::None;
        same = same || (e.kind == EscKind::Raw && e.wrap == Wrap::Quoted);
        break;
      case Func::Js:
        same = e.kind == EscKind::JsStr;
        break;
      case Func::Urlquery:
        same = e.kind == EscKind::UrlQuery;
        break;
      default:
        break;
    }
    if (!same) return e;
    // Quoted attributes still get their HTML escaping (a no-op on html's output).
    return Esc{EscKind::Raw, e.kind == EscKind::Raw ? Wrap::None : e.wrap};
  }

  std::expected<Esc, std::string> choose(Context& c) {
    if (c.state == State::BeforeValue) {
      // The value starts an unquoted attribute value.
      Context v;
      v.elem = c.elem;
      v.attr = c.attr;
      v.delim = Delim::Space;
      v.state = c.attr == AttrType::Url      ? State::Url
                : c.attr == AttrType::Script ? State::Js
                : c.attr == AttrType::Style  ? State::Css
                                             : State::Attr;
      c = v;
    }
    Wrap w = wrap_of(c.delim);
    if (c.after_lt) return std::unexpected("directly after '<'");
    if (c.name_open) return std::unexpected("inside a tag name");
    switch (c.state) {
      case State::Text:
        return Esc{EscKind::Text, w};
      case State::Rcdata:
        return Esc{EscKind::Rcdata, w};
      case State::Tag:
      case State::AfterName:
        return Esc{EscKind::AttrName, w};
      case State::AttrName:
        return std::unexpected("inside an attribute name");
      case State::Attr:
        return Esc{EscKind::Raw, w};
      case State::Url:
        switch (c.url) {
          case UrlPart::None:
            return Esc{EscKind::UrlStart, w};
          case UrlPart::PreQuery:
            return Esc{EscKind::UrlPath, w};
          case UrlPart::Query:
            return Esc{EscKind::UrlQuery, w};
          case UrlPart::Unknown:
            return std::unexpected("in a URL after branches that end in different parts of it");
        }
        break;
      case State::Js:
        return Esc{EscKind::JsVal, w};
      case State::JsDqStr:
      case State::JsSqStr:
        return Esc{EscKind::JsStr, w};
      case State::JsTmpl:
        return Esc{EscKind::JsTmpl, w};
      case State::JsRegexp:
        return Esc{EscKind::JsRegexp, w};
      case State::JsLineCmt:
      case State::JsBlockCmt:
      case State::CssCmt:
      case State::HtmlCmt:
        return Esc{EscKind::Drop, w};
      case State::Css:
        return Esc{EscKind::CssVal, w};
      case State::CssDqStr:
      case State::CssSqStr:
        return Esc{EscKind::CssStr, w};
      default:
        break;
    }
    return std::unexpected(describe(c));
  }

  SetImpl& set_;
  std::map<std::pair<const Template*, decltype(Context{}.key())>, int> memo_;
  std::vector<Info> infos_;
  std::vector<Context> loops_;
  int nest_ = 0;
};

}  // namespace

core::Status escape_set(SetImpl& set) {
  std::set<std::string, std::less<>> called;
  for (const auto& [name, t] : set.by_name) collect_calls(t->body, called);
  Escaper esc(set);
  for (const auto& [name, t] : set.by_name) {
    Entry entry;
    auto idx = esc.instance(*t, Context{}, 0);
    if (idx && esc.end_of(*idx).key() != Context{}.key()) {
      idx = core::fail(fmt::format("template: {}:{}: template {:?} ends {}", t->file, t->end_line,
                                   name, describe(esc.end_of(*idx))));
    }
    if (idx) {
      entry.instance = *idx;
    } else if (!called.contains(name)) {
      return std::unexpected(idx.error());
    } else {
      entry.error = idx.error();
    }
    set.entries.emplace(name, std::move(entry));
  }
  return {};
}

void link_text_set(SetImpl& set) {
  std::map<const Template*, int> index;
  for (const auto& [name, t] : set.by_name) {
    int idx = static_cast<int>(set.instances.size());
    set.instances.push_back(make_instance(*t, false));
    index.emplace(t, idx);
    set.entries.emplace(name, Entry{idx, std::nullopt});
  }
  auto link = [&](auto& self, const ArenaVector<Node>& nodes, Instance& inst) -> void {
    for (const Node& n : nodes) {
      if (n.kind == NodeKind::Template) {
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
