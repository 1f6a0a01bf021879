// Sets that cross threads: a set owns its trees, so it may be parsed on one thread, executed on
// others at once and destroyed on yet another (run under ASan, a tree freed through the wrong
// owner shows up here).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/tmpl/test_util.h"

namespace halvora::tmpl {
namespace {

using testing::fixture;

// Several files, defines, a block override, loops, escaping in every context and a text that
// the escaper rewrites (the unquoted attribute), so that every kind of tree and table is built.
std::vector<Source> page_sources() {
  return {
      {"page.html",
       "<!DOCTYPE html><title>{{.Title}}</title>{{template \"nav\" .}}"
       "{{block \"content\" .}}<p>default</p>{{end}}"
       "<script>var t = {{.Title}};</script><style>p { color: {{.Empty}} }</style>"},
      {"nav.html",
       "{{define \"nav\"}}<nav class={{.User.Role}}>{{range $i, $u := .PageData.Users}}"
       "<a href=\"/u/{{$u.ID}}?q={{$u.Email}}\" title='{{$u.Email}}'>{{$i}}</a>{{end}}</nav>"
       "{{end}}"},
      {"content.html",
       "{{define \"content\"}}{{with .User.Properties}}<p lang=\"{{.Lang}}\">"
       "{{if .Dark}}dark{{else}}light{{end}}</p>{{end}}{{range .List}}{{(print . \"<\")}}"
       "{{end}}{{end}}"},
  };
}

class SetAcrossThreads : public ::testing::TestWithParam<Mode> {};

TEST_P(SetAcrossThreads, ParsedOnOneExecutedOnTwoAtOnceDestroyedOnAnother) {
  const Mode mode = GetParam();
  const Value data = fixture();
  const std::vector<Source> sources = page_sources();

  auto reference = parse_sources(sources, mode);
  ASSERT_TRUE(reference) << reference.error().text();
  auto want = reference->execute("page.html", data);
  ASSERT_TRUE(want) << want.error().text();

  std::optional<Set> set;
  std::optional<Set> other;
  std::thread([&] {
    auto parsed = parse_sources(sources, mode);
    if (parsed) set.emplace(std::move(*parsed));
    auto second = parse_sources(sources, mode);
    if (second) other.emplace(std::move(*second));
  }).join();
  ASSERT_TRUE(set && other);

  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  auto execute = [&](const Set& s) {
    for (int i = 0; i < kRounds; ++i) {
      auto out = s.execute("page.html", data);
      if (!out || *out != *want) wrong.fetch_add(1);
    }
  };
  std::thread b(execute, std::cref(*set));
  std::thread c(execute, std::cref(*set));
  std::thread e(execute, std::cref(*other));
  b.join();
  c.join();
  e.join();
  EXPECT_EQ(wrong.load(), 0);

  // One set replaces the other by assignment, and the survivor goes with the thread.
  std::thread([&, first = std::move(*set), second = std::move(*other)]() mutable {
    second = std::move(first);
    auto out = second.execute("page.html", data);
    if (!out || *out != *want) wrong.fetch_add(1);
    Set last = std::move(second);
  }).join();
  EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, SetAcrossThreads, ::testing::Values(Mode::kText, Mode::kHtml),
                         [](const auto& info) {
                           return std::string(info.param == Mode::kHtml ? "Html" : "Text");
                         });

}  // namespace
}  // namespace halvora::tmpl
