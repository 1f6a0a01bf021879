#include "lib/web/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvora::web {
namespace {

// What a reader made of a byte stream cut at `cuts` (offsets, ascending): one line per event,
// with the request's parts.
std::vector<std::string> read_cut(std::string_view stream, const std::vector<std::size_t>& cuts) {
  RequestReader reader;
  std::vector<std::string> seen;
  std::size_t next_cut = 0;
  for (std::size_t pos = 0; pos < stream.size();) {
    std::size_t end = stream.size();
    while (next_cut < cuts.size() && cuts[next_cut] <= pos) ++next_cut;
    if (next_cut < cuts.size()) end = std::min(end, cuts[next_cut]);
    std::size_t n = end - pos;
    auto event = reader.feed(stream.substr(pos, n));
    pos += n;
    for (;;) {
      if (event == RequestReader::Event::kSendContinue) seen.push_back("continue");
      if (event == RequestReader::Event::kFailed) {
        seen.push_back("failed " + std::to_string(reader.failure().status) + " " +
                       reader.failure().body);
        return seen;
      }
      if (event != RequestReader::Event::kRequest) break;
      Request r = reader.take_request();
      std::string line = r.method_name + " " + r.target + " " + std::to_string(r.version) +
                         (r.keep_alive ? " keep" : " close") + " [";
      for (const auto& h : r.headers) line += h.name + "=" + h.value + ";";
      seen.push_back(line + "] " + r.body);
      event = reader.feed({});
    }
  }
  return seen;
}

// The same, in pieces of `piece` bytes.
std::vector<std::string> read_all(std::string_view stream, std::size_t piece) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = piece; at < stream.size(); at += piece) cuts.push_back(at);
  return read_cut(stream, cuts);
}

// The same bytes give the same requests however the network cuts them.
TEST(WireReader, PiecesDoNotChangeWhatIsRead) {
  const std::vector<std::string> streams = {
      "\r\nGET /a?b=1 HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\nGET /b HTTP/1.2\r\nHost: x\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n"
      "2\r\nde\r\n0\r\nOrigin: o\r\n\r\nGET / HTTP/1.0\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
      "GET http://x/abs?q HTTP/1.1\r\nHost: x\r\nConnection: a\r\nConnection: close\r\n\r\n",
      "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
      "POST /form HTTP/1.1\r\nHost: x\r\nExpect: 100-cont: 1\r\n\r\nabGGET /ping-o 5\r\n\r\na=xyz",
  };
  for (const auto& stream : streams) {
    SCOPED_TRACE(stream);
    const auto whole = read_all(stream, stream.size());
    ASSERT_FALSE(whole.empty());
    for (std::size_t piece : {1, 2, 3, 7, 16}) {
      EXPECT_EQ(read_all(stream, piece), whole) << "pieces of " << piece;
    }
  }
  // A chunk line or trailer section past the limit with a fault further on: the same refusal
  // whether the fault is at hand (whole) or not yet (pieces).
  std::string trailers;
  while (trailers.size() < 5000) trailers += "X-T: aaaa\r\n";
  const std::string chunked = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> too_long = {
      {chunked + "1;a=" + std::string(5000, 'e') + "\n\r\n", "failed 400 bad chunk extension"},
      {chunked + "0\r\n" + trailers + "X\n\r\n", "failed 431 Request Header Fields Too Large"},
      // A malformed first trailer: Beast finds it only once the whole section is at hand.
      {chunked + "0\r\nBad Field\r\n" + trailers + "\r\n",
       "failed 431 Request Header Fields Too Large"},
      // A last chunk whose size is followed by junk: Beast still reads it as the last chunk
      // and waits for the whole trailer section.
      {chunked + "0ra\r\n" + trailers, "failed 431 Request Header Fields Too Large"},
      {chunked + "00 ;a=1\r\n" + trailers, "failed 431 Request Header Fields Too Large"},
      // A chunk line past the limit whose size also passes the body limit, or is no number.
      {chunked + "fffffffffff;a=" + std::string(5000, 'e') + "\r\n",
       "failed 400 bad chunk extension"},
      {chunked + std::string(5000, 'z') + "\r\n", "failed 400 bad chunk extension"},
      // A chunk line past the limit that Beast could read whole, with a fault after its data.
      {chunked + "1;a=" + std::string(5000, 'e') + "\r\nxy\r\n", "failed 400 bad chunk extension"},
      // Chunk data not followed by CR LF is refused on two bytes, whatever follows them.
      {chunked + "1\r\na" + std::string(5000, 'x') + "\r\n", "failed 400 bad chunk"},
      // A quoted chunk extension that runs on past the line's end: Beast would wait for ever.
      {chunked + "a;n=\"x\r\n" + std::string(5000, 'q'), "failed 400 bad chunk extension"},
      {chunked + "1\r\na\r\n0;n=\"x\r\nT: 1\r\n\r\n" + std::string(5000, 'q'),
       "failed 400 bad chunk extension"},
      // So is an empty first chunk line, though a long trailer section follows.
      {chunked + "\r\n0\r\n" + trailers, "failed 400 bad chunk"},
      // A last chunk line that ends in a CR without LF is refused on its own bytes, before a
      // long trailer section after it could count.
      {chunked + "0\r*\n" + trailers + "\r\n", "failed 400 bad line ending"},
      {chunked + "1\r\na\r\n0\r HTTP/1.1\r\n" + trailers + "\r\n", "failed 400 bad line ending"},
      // One that ends in a bare LF is not refused on it: the trailer limit still counts.
      {chunked + "00T;e=1\n" + trailers, "failed 431 Request Header Fields Too Large"},
  };
  for (const auto& [stream, seen] : too_long) {
    for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{512}, std::size_t{4096}}) {
      EXPECT_EQ(read_all(stream, piece), std::vector<std::string>{seen}) << "pieces of " << piece;
    }
  }
  // A fault in a header that has not ended yet shows in no cut, not even the whole one.
  static constexpr char kUnended[] = "HEAD /p HTTP/1.1\r\nHost\x01\x00\x01\x90\n\r\n";
  const std::string unended(kUnended, sizeof kUnended - 1);
  for (std::size_t piece : {unended.size(), std::size_t{1}, std::size_t{2}, std::size_t{3},
                            std::size_t{7}, std::size_t{16}}) {
    EXPECT_EQ(read_all(unended, piece), std::vector<std::string>{}) << "pieces of " << piece;
  }
  // A later 1.x cut anywhere in its request line reads as it does whole.
  const std::string later =
      "GET /nope/v HTTP/1.2\r\nHost: x\r\n\r\nGET /n HTTP/1.9\r\nHost: x\r\n\r\n";
  const auto whole = read_all(later, later.size());
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[0], "GET /nope/v 11 keep [Host=x;] ");
  for (std::size_t at = 1; at < later.size(); ++at) {
    EXPECT_EQ(read_cut(later, {at}), whole) << "cut at " << at;
  }
  EXPECT_EQ(
      read_all(
          "GET /b HTTP/1.2\r\nHost: x\r\n\r\nPOST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
          "chunked\r\n\r\n1\r\na\r\n0\r\nCookie: c\r\n\r\n",
          1),
      (std::vector<std::string>{"GET /b 11 keep [Host=x;] ",
                                "POST /p 11 keep [Host=x;Transfer-Encoding=chunked;] a"}));
}

// A request line that is not method, target and version is malformed (400); only a well-formed
// line with another major version answers 505.
TEST(WireReader, MalformedRequestLinesAre400) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"GET /x HTTP/1.1 HTTP/1.2\r\nHost: x\r\n\r\n", 400},
      {"GET /x X HTTP/1.3\r\nHost: x\r\n\r\n", 400},
      {"GET /x  HTTP/1.2\r\nHost: x\r\n\r\n", 400},
      {"GET HTTP/1.2\r\nHost: x\r\n\r\n", 400},
      {"GET /x HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"GET /x HTTP/3.1\r\nHost: x\r\n\r\n", 505},
      {"GET /x HTTP/0.9\r\nHost: x\r\n\r\n", 505},
  };
  for (const auto& [stream, status] : cases) {
    SCOPED_TRACE(stream);
    for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{5}}) {
      RequestReader reader;
      RequestReader::Event event = RequestReader::Event::kNeedMore;
      for (std::size_t pos = 0; pos < stream.size() && event == RequestReader::Event::kNeedMore;
           pos += piece) {
        event = reader.feed(std::string_view(stream).substr(pos, piece));
      }
      ASSERT_EQ(event, RequestReader::Event::kFailed) << "pieces of " << piece;
      EXPECT_EQ(reader.failure().status, status) << "pieces of " << piece;
    }
  }
}

// A failed HEAD request gets its error reply without a body, whatever the status.
TEST(WireReader, FailedHeadRepliesCarryNoBody) {
  const std::string big(5000, 'a');
  const std::vector<std::pair<std::string, int>> cases = {
      {"HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", 400},
      {"HEAD / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"HEAD / HTTP/1.1\r\n\r\n", 400},
      {"HEAD / HTTP/1.1\r\nHost: x\r\nBad Field: 1\r\n\r\n", 400},
      {"HEAD / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
      {"HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n", 413},
      {"HEAD / HTTP/1.1\r\nHost: x\r\nX: " + big + "\r\n\r\n", 431},
      {"HEAD /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"HEAD / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
  };
  for (const auto& [stream, status] : cases) {
    SCOPED_TRACE(::testing::PrintToString(stream.substr(0, 80)));
    for (std::size_t piece : {stream.size(), std::size_t{3}}) {
      RequestReader reader;
      RequestReader::Event event = RequestReader::Event::kNeedMore;
      for (std::size_t pos = 0; pos < stream.size() && event == RequestReader::Event::kNeedMore;
           pos += piece) {
        event = reader.feed(std::string_view(stream).substr(pos, piece));
      }
      ASSERT_EQ(event, RequestReader::Event::kFailed);
      EXPECT_EQ(reader.failure().status, status);
      EXPECT_TRUE(reader.failed_head());
      std::string reply = serialize_response(reader.failure(), reader.failed_head(), false, 11);
      EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
      EXPECT_NE(reply.find("Content-Length: "), std::string::npos) << reply;
    }
  }
  RequestReader get;
  ASSERT_EQ(get.feed("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n"),
            RequestReader::Event::kFailed);
  EXPECT_FALSE(get.failed_head());
}

// A handler's header can never start a header line of its own: control bytes but the tab
// leave its value, and a name that is not a token leaves the reply.
TEST(ReplyHead, HandlerHeadersStayOnTheirLine) {
  struct Case {
    std::string name, value;
    std::string want;  // the line in the head, or empty: no line at all
  };
  const std::vector<Case> cases = {
      {"X-Plain", "a b", "X-Plain: a b\r\n"},
      {"X-Tab", "a\tb", "X-Tab: a\tb\r\n"},
      {"X-Split", "a\r\nSet-Cookie: id=1", "X-Split: aSet-Cookie: id=1\r\n"},
      {"X-Ends", "ab\n", "X-Ends: ab\r\n"},
      {"X-Controls", std::string("\0a\x01\x1f\x7f", 5) + "b\x80", "X-Controls: ab\x80\r\n"},
      {"X-Only-Controls", "\r\n", "X-Only-Controls: \r\n"},
      {"Bad Name", "x", ""},
      {"Bad:Name", "x", ""},
      {"X-\xc3\xa9", "x", ""},
      {"!#$%&'*+-.^_`|~09azAZ", "x", "!#$%&'*+-.^_`|~09azAZ: x\r\n"},
  };
  for (const auto& c : cases) {
    Response res;
    res.headers.add(c.name, c.value);
    std::string head = serialize_response_head(res, true, 11);
    if (c.want.empty()) {
      EXPECT_EQ(head.find(c.name), std::string::npos) << head;
    } else {
      EXPECT_NE(head.find("\r\n" + c.want), std::string::npos) << c.name << ":\n" << head;
    }
    EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << head;
    // Every line of the head ends with CR LF and no bare line break is left.
    std::size_t lf = 0;
    for (std::size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 1)) {
      EXPECT_EQ(head[at - 1], '\r') << c.name;
      ++lf;
    }
    EXPECT_GE(lf, 3u);
  }
}

}  // namespace
}  // namespace halvora::web
