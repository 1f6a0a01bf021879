// Sets parsed from files: names from base names, read errors, nothing cached.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/core/testing/temp_dir.h"
#include "lib/tmpl/template.h"

namespace halvora::tmpl {
namespace {

namespace fs = std::filesystem;

// Each test starts from a temporary folder of its own holding an empty `public` folder, so the
// tests can reuse names such as `layout.html` without meeting each other's files.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.error()) << tmp_.error().message();
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "public");
  }

  // The stream is a temporary, so the text is flushed and the file closed at the end of that
  // statement, before the path goes back to a test that parses it. Writing the same `rel` again
  // replaces the old content. The parent folder must exist already, since a stream creates none.
  std::string write(const std::string& rel, const std::string& text) {
    fs::path p = dir_ / rel;
    std::ofstream(p) << text;
    return p.string();
  }

  core::testing::TempDir tmp_{"tmpl-files"};
  fs::path dir_;
};

// The order of the paths matters little to the calls between them: `layout.html` comes first yet
// uses `nav` from the second file, and the third file's `content` takes the place of the empty
// block.
TEST_F(Files, ParsesFilesIntoOneSetNamedByBaseName) {
  std::vector<std::string> paths = {
      write("layout.html",
            "<title>{{.Title}}</title>{{template \"nav\" .}}{{block \"content\" .}}{{end}}"),
      write("public/_navbar.html", "{{define \"nav\"}}<nav>{{.User}}</nav>{{end}}"),
      write("public/login.html", "{{define \"content\"}}<p>{{.Email}}</p>{{end}}"),
  };
  auto set = parse_files(paths, Mode::kHtml);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_TRUE(set->has("layout.html"));
  EXPECT_TRUE(set->has("_navbar.html"));
  EXPECT_TRUE(set->has("login.html"));
  Value data = Map{{"Title", "T&C"}, {"User", "<ada>"}, {"Email", "a<b@x"}};
  EXPECT_EQ(set->execute("layout.html", data).value(),
            "<title>T&amp;C</title><nav>&lt;ada&gt;</nav><p>a&lt;b@x</p>");
}

TEST_F(Files, TextModeLeavesValuesAlone) {
  std::string txt = write("verify_email.txt", "Ciao {{.UserEmail}}, {{.VerifyURL}}\n");
  // Values are given by position in the order of these names: the third, the link, is VerifyURL
  // and the fifth is UserEmail. Both hold characters that HTML mode would change.
  auto data_type = RecordType::make("TemplateData",
                                    {"AppName", "BaseURL", "VerifyURL", "ResetURL", "UserEmail"});
  // The span views the one string in place, with no vector around it.
  auto set = parse_files(std::span(&txt, 1), Mode::kText);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->execute("verify_email.txt",
                         data_type->value({"App", "", "http://x/v?token=a&b", "", "a<b&c@x"}))
                .value(),
            "Ciao a<b&c@x, http://x/v?token=a&b\n");
}

TEST_F(Files, MissingFileNamesThePath) {
  // The second path is built but never written, so opening it is what fails. The error carries the
  // path just as it was passed, not the base name that sets use.
  std::vector<std::string> paths = {write("layout.html", "x"),
                                    (dir_ / "public/nope.html").string()};
  auto set = parse_files(paths, Mode::kHtml);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "open " + paths[1] + ": no such file or directory");
}

TEST_F(Files, ParseErrorNamesTheFile) {
  std::string p = write("public/bad.html", "ok\n{{if .X}}");
  auto set = parse_files(std::span(&p, 1), Mode::kHtml);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "template: bad.html:2: unexpected EOF in {{if}}");
}

TEST_F(Files, EveryParseReadsTheFileAgain) {
  std::string p = write("page.html", "one {{.}}");
  EXPECT_EQ(parse_files(std::span(&p, 1), Mode::kHtml)->execute("page.html", Value(1)).value(),
            "one 1");
  write("page.html", "two {{.}}");
  EXPECT_EQ(parse_files(std::span(&p, 1), Mode::kHtml)->execute("page.html", Value(1)).value(),
            "two 1");
}

TEST_F(Files, ABracedListOfPaths) {
  std::string p = write("verify_email.html", "<p>{{.}}</p>");
  auto set = parse_files({p}, Mode::kHtml);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->execute("verify_email.html", Value("a<b")).value(), "<p>a&lt;b</p>");
}

// Files are read with one read when they fit the first buffer and read on to their end when
// they do not: sizes around the buffer's (16 KiB) and several times it come back whole.
TEST_F(Files, EveryByteOfAFileOfAnySize) {
  for (std::size_t size : {0, 1, 16383, 16384, 16385, 32768, 32769, 100000}) {
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; text.size() < size; ++i) {
      text += static_cast<char>('a' + i % 26);
      // A line break follows every 61 letters. The second size test matters when the letter just
      // added was the last one wanted: a break would then make the text one byte too long.
      if (i % 61 == 60 && text.size() < size) text += '\n';
    }
    std::string p = write("big.html", text);
    auto set = parse_files(std::span(&p, 1), Mode::kHtml);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a set that parsed.
    ASSERT_TRUE(set) << size << ": " << set.error().text();
    EXPECT_EQ(set->execute("big.html", Value()).value(), text) << size;
  }
}

TEST_F(Files, ADirectoryIsAReadError) {
  // Opening a folder for reading succeeds on Linux and the read then fails, hence "read" rather
  // than "open" in the message.
  std::string p = (dir_ / "public").string();
  auto set = parse_files(std::span(&p, 1), Mode::kHtml);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "read " + p + ": is a directory");
}

// Every file is read before the first is parsed: a missing file wins over a syntax error in
// a file before it.
TEST_F(Files, AMissingFileWinsOverAnEarlierParseError) {
  std::vector<std::string> paths = {write("bad.html", "{{if .X}}"),
                                    (dir_ / "public/nope.html").string()};
  auto set = parse_files(paths, Mode::kHtml);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "open " + paths[1] + ": no such file or directory");
}

TEST_F(Files, NoFilesIsAnError) {
  EXPECT_FALSE(parse_files({}, Mode::kHtml));
}

}  // namespace
}  // namespace halvora::tmpl
