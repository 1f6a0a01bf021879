/*
 * Checks path resolution and the choice of content type with two tables of inputs and expected
 * results. Both functions work on strings alone, so no file is opened and "root" need not exist.
 */
#include "lib/web/static_files.h"

#include <gtest/gtest.h>

namespace halvora::web {
namespace {

TEST(StaticFiles, PathsAreDecodedAndCannotLeaveTheRoot) {
  struct Case {
    const char* rest;
    const char* want;  // nullptr: refused
  };
  // Surplus ".." segments vanish instead of failing the request: "/../../etc/passwd" becomes a
  // name inside the root.
  const Case cases[] = {
      {"/app.css", "root/app.css"},
      {"", "root"},
      {"/", "root"},
      {"/css/../app.css", "root/app.css"},
      {"/../../etc/passwd", "root/etc/passwd"},
      {"/%2e%2e/%2E%2E/etc/passwd", "root/etc/passwd"},
      {"/a/%2e%2e%2f%2e%2e%2fsecret", "root/secret"},
      {"//./a//b/.", "root/a/b"},
      {"/my%20file.txt", "root/my file.txt"},
      {"/a+b", "root/a+b"},
      // a backslash is an ordinary character of a file name, not a separator
      {"/..%5c..%5csecret", "root/..\\..\\secret"},
      {"/..\\secret", "root/..\\secret"},
      {"/bad%zzescape", nullptr},
      {"/nul%00.txt", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.rest);
    auto got = resolve_static_path("root", tc.rest);
    if (tc.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      // Stops the test on an empty result, since the next line dereferences it.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, tc.want);
    }
  }
}

TEST(StaticFiles, ContentTypeByExtensionElseByFirstBytes) {
  struct Case {
    const char* name;
    // A view with its own length, since some heads hold NUL bytes: built from a plain literal, the
    // head of data.bin would be empty and typed as plain text.
    std::string_view head;
    const char* want;
  };
  // Extensions outside the type table, such as "bin" and "unknown", fall through to the bytes; the
  // rows with an empty head show that a known extension is enough.
  const Case cases[] = {
      {"a/app.CSS", "", "text/css; charset=utf-8"},
      {"app.js", "", "text/javascript; charset=utf-8"},
      {"logo.svg", "", "image/svg+xml"},
      {"index.html", "", "text/html; charset=utf-8"},
      {"blob", std::string_view("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {"page.unknown", "  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"notes", "plain words\n", "text/plain; charset=utf-8"},
      {"data.bin", std::string_view("\x00\x01\x02", 3), "application/octet-stream"},
      {"dir.d/README", "hello", "text/plain; charset=utf-8"},
      {"image", std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"short", "RIFF", "text/plain; charset=utf-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(content_type_for(tc.name, tc.head), tc.want);
  }
}

}  // namespace
}  // namespace halvora::web
