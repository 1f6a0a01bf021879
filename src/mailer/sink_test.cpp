/*
 * Sends mails through the file sink into a temporary directory and checks the file names,
 * contents, modes and error texts. The tests that send get their sink from the fixture, whose
 * clock answers a fixed pair of instants, so expected base names can be written out in full. Tests
 * that loop over recipients empty the directory after each case, because names are compared as a
 * complete listing. The umask and, in one test, the file size limit belong to the whole process
 * and are put back afterwards.
 */
#include "src/mailer/sink.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/core/testing/temp_dir.h"
#include "src/mailer/sink_internal.h"

namespace halvora::mailer {
namespace {

using detail::sanitizeRecipient;

namespace fs = std::filesystem;

// 2026-12-20T02:53:07.000000042Z
const core::Instant kT0 =
    core::Instant(std::chrono::seconds(1797735187) + std::chrono::nanoseconds(42));

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// not as an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lists every entry, subdirectories and leftover temporary files included, so comparing the whole
// set also shows that nothing else was written. Throws when `dir` does not exist.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The mask drops the file type bits of st_mode, so a regular file can be compared with plain 0644.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.error()) << tmp_.error().message();
    root_ = tmp_.path() / "root";  // not there yet
    old_mask_ = ::umask(0);        // so the modes below are the ones the sink asks for
  }
  void TearDown() override { ::umask(old_mask_); }

  // A sink whose clock gives kT0 for the file name and one second later for the Date line.
  std::shared_ptr<SinkMailer> sink() {
    // Copies of the lambda share this one counter. Calls 0 and 1 give kT0 and kT0 + 1 s, then the
    // pair repeats; a new sink starts at kT0 again.
    auto calls = std::make_shared<int>(0);
    auto m = NewSinkMailer((root_ / "a" / "b").string(),
                           [calls] { return kT0 + std::chrono::seconds((*calls)++ % 2); });
    EXPECT_TRUE(m) << m.error().text();
    return *m;
  }

  core::testing::TempDir tmp_{"sink"};
  fs::path root_;
  mode_t old_mask_ = 0;
};

TEST_F(SinkTest, WritesSummaryAndBothBodies) {
  auto s = sink();
  ASSERT_TRUE(s->Send(core::Cancellation(), "Anna.Rossi@example.com", "Verify your email",
                      "<p>Ciao</p>\n", "Ciao\nsecond line"));
  const fs::path dir = root_ / "a" / "b";
  const std::string base = "20261220T025307.000000042Z__email__Anna.Rossi@example.com";
  EXPECT_EQ(names_in(dir), (std::set<std::string>{base + ".eml", base + ".txt", base + ".html"}));
  // The summary adds a line end after each body whether or not it has one: the text gains its
  // first, the HTML ends up with two. The separate body files below stay byte for byte as passed
  // in.
  EXPECT_EQ(slurp(dir / (base + ".eml")),
            "Subject: Verify your email\n"
            "To: Anna.Rossi@example.com\n"
            "Date: 2026-12-20T02:53:08Z\n"
            "\n"
            "TEXT:\n"
            "Ciao\nsecond line\n"
            "\n"
            "HTML:\n"
            "<p>Ciao</p>\n\n");
  EXPECT_EQ(slurp(dir / (base + ".txt")), "Ciao\nsecond line");
  EXPECT_EQ(slurp(dir / (base + ".html")), "<p>Ciao</p>\n");
  for (const char* ext : {".eml", ".txt", ".html"}) EXPECT_EQ(mode_of(dir / (base + ext)), 0644u);
  EXPECT_EQ(mode_of(root_ / "a"), 0755u);
  EXPECT_EQ(mode_of(dir), 0755u);
}

TEST_F(SinkTest, HostileRecipientsStayInTheSinkDirectory) {
  // Dots are allowed characters, so "../../etc/passwd" loses only its slashes and can no longer
  // climb. A run counts as one whatever it mixes: space, tab, slash, space in the fourth case
  // become a single "_", as do the two UTF-8 bytes and the "+" in the fifth.
  struct Case {
    std::string to;
    std::string cleaned;
  } cases[] = {
      {"   \t", "unknown"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"a/b c@x", "a_b_c@x"},
      {"  x \t/ y@z  ", "x_y@z"},
      {"jos\xc3\xa9+tag@x.org", "jos_tag@x.org"},
      {"/abs\\win:name", "_abs_win_name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeRecipient(c.to), c.cleaned) << c.to;
    auto s = sink();
    const fs::path dir = root_ / "a" / "b";
    ASSERT_TRUE(s->Send(core::Cancellation(), c.to, "s", "h", "t")) << c.to;
    const std::string base = "20261220T025307.000000042Z__email__" + c.cleaned;
    EXPECT_EQ(names_in(dir), (std::set<std::string>{base + ".eml", base + ".txt", base + ".html"}))
        << c.to;
    // Only the file name is cleaned; the To line carries the recipient as given, blanks included.
    EXPECT_NE(slurp(dir / (base + ".eml")).find("\nTo: " + c.to + "\n"), std::string::npos);
    // The next case expects exactly three files, so the directory must start empty. Creating it
    // again also lets the check after the loop find "b" following the last case.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // Nothing was written beside or above the sink directory.
  EXPECT_EQ(names_in(root_), std::set<std::string>{"a"});
  EXPECT_EQ(names_in(root_ / "a"), std::set<std::string>{"b"});
}

// The stamp takes 35 bytes and the longest extension, ".html", takes 5, which leaves 255 - 35 - 5
// = 215 for the recipient. A cut one keeps 206 bytes and adds "_" and eight hex digits, again 215.
TEST_F(SinkTest, LongRecipientsAreCutToFitAFileName) {
  const std::string stamp = "20261220T025307.000000042Z__email__";
  const std::string fits = std::string(203, 'a') + "@example.com";  // 215 bytes: longest uncut
  const std::string long_a = std::string(300, 'a') + "@example.com";
  const std::string long_b = std::string(300, 'a') + "@example.org";
  // A `recipient_part` ending in "%08x" is a marker for the checks below, not a format string: the
  // hash digits are checked for form, not value. One byte over the limit, the second case keeps
  // 203 letters and "@ex", 206 bytes.
  struct Case {
    std::string to;
    std::string recipient_part;
  } cases[] = {
      {fits, fits},
      {fits + "x", std::string(203, 'a') + "@ex_%08x"},
      {long_a, std::string(206, 'a') + "_%08x"},
      {long_b, std::string(206, 'a') + "_%08x"},
  };
  const fs::path dir = root_ / "a" / "b";
  std::set<std::string> bases;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to.size());
    auto s = sink();
    ASSERT_TRUE(s->Send(core::Cancellation(), c.to, "s", "h", "t"));
    const auto names = names_in(dir);
    ASSERT_EQ(names.size(), 3u);
    // The set is sorted and the three names differ only in their extension, so ".eml" comes first.
    const std::string eml = *names.begin();
    ASSERT_TRUE(eml.ends_with(".eml")) << eml;
    const std::string base = eml.substr(0, eml.size() - 4);
    EXPECT_EQ(names, (std::set<std::string>{base + ".eml", base + ".html", base + ".txt"}));
    EXPECT_LE(base.size() + 5, 255u);
    const std::string part = base.substr(stamp.size());
    if (c.recipient_part.ends_with("%08x")) {
      // The readable beginning, then "_" and eight hex digits of the whole recipient.
      const std::string kept = c.recipient_part.substr(0, c.recipient_part.size() - 4);
      // A cut name uses the whole limit; one byte less would mean that more of the recipient was
      // dropped than needed.
      EXPECT_EQ(base.size() + 5, 255u);
      EXPECT_TRUE(part.starts_with(kept)) << part;
      EXPECT_EQ(part.size(), kept.size() + 8);
      EXPECT_EQ(part.find_first_not_of("0123456789abcdef", kept.size()), std::string::npos);
    } else {
      EXPECT_EQ(part, c.recipient_part);
    }
    EXPECT_NE(slurp(dir / eml).find("\nTo: " + c.to + "\n"), std::string::npos);
    bases.insert(base);
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  EXPECT_EQ(bases.size(), 4u);  // the two long recipients that share their beginning stay apart
}

// The directory exists already, made when the sink was created, so an empty listing means that
// Send stopped before its first file.
TEST_F(SinkTest, EndedContextWritesNothing) {
  auto s = sink();
  core::Cancellation ctx = core::Cancellation::with_cancel();
  ctx.cancel();
  auto st = s->Send(ctx, "a@x", "s", "h", "t");
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::is(st.error(), core::kErrContextCanceled));
  EXPECT_TRUE(names_in(root_ / "a" / "b").empty());
}

TEST_F(SinkTest, FailedWriteNamesTheFileAndKeepsEarlierFiles) {
  auto s = sink();
  const fs::path dir = root_ / "a" / "b";
  const std::string base = "20261220T025307.000000042Z__email__a@x";
  // Files are written in the order .eml, .txt, .html. Blocking the middle one shows both sides:
  // the summary before it stays, the HTML after it is never begun.
  fs::create_directory(dir / (base + ".txt"));  // the text body cannot be written over this
  auto st = s->Send(core::Cancellation(), "a@x", "s", "h", "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "write sink text: rename " + (dir / (base + ".txt")).string() + ": Is a directory");
  EXPECT_TRUE(fs::is_regular_file(dir / (base + ".eml")));
  EXPECT_FALSE(fs::exists(dir / (base + ".html")));
}

// A write that fails part way (here past the file size limit, as on a full disk) leaves no
// partial file: each file appears whole or not at all.
TEST_F(SinkTest, FailedWriteLeavesNoPartialFile) {
  auto s = sink();
  const fs::path dir = root_ / "a" / "b";
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ would end the test process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
  // without privileges.
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The summary contains the text body, so the 1000 bytes already push the first file past the
  // limit of 64.
  auto st = s->Send(core::Cancellation(), "a@x", "subject", "<p>html</p>", std::string(1000, 't'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are restored before the first assertion on the result, since a failed ASSERT
  // returns from the test at once.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("write sink eml: write ")) << st.error().text();
  EXPECT_EQ(names_in(dir), std::set<std::string>{});
}

// The error names the path component where mkdir failed, here the regular file in the middle of
// the path, not the full directory asked for.
TEST_F(SinkTest, SinkDirectoryThatCannotBeCreated) {
  fs::create_directories(root_);
  std::ofstream(root_ / "file") << "x";
  auto m = NewSinkMailer((root_ / "file" / "sink").string());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "create sink dir: mkdir " + (root_ / "file").string() + ": Not a directory");
  auto empty = NewSinkMailer("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "create sink dir: mkdir : No such file or directory");
}

// Creation can be repeated, and a trailing slash does not make an extra, empty component fail.
TEST_F(SinkTest, ExistingDirectoryIsFine) {
  fs::create_directories(root_ / "a" / "b");
  EXPECT_TRUE(NewSinkMailer((root_ / "a" / "b").string()));
  EXPECT_TRUE(NewSinkMailer((root_ / "a" / "b").string() + "/"));
}

}  // namespace
}  // namespace halvora::mailer
