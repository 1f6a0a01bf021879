/*
 * Checks that a RequestReader reads the same requests however its input is split. A helper drains
 * the reader after each piece and flattens the events into strings, so comparing two vectors
 * covers order, headers and bodies. The unsplit run is the reference for the smaller pieces, and
 * one literal expectation pins the content itself.
 */
#include "lib/web/wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvora::web {
namespace {

// What a reader made of a byte stream: one line per event, with the request's parts.
std::vector<std::string> read_all(std::string_view stream, std::size_t piece) {
  RequestReader reader;
  std::vector<std::string> seen;
  for (std::size_t pos = 0; pos < stream.size();) {
    std::size_t n = std::min(piece, stream.size() - pos);
    auto event = reader.feed(stream.substr(pos, n));
    pos += n;
    // One piece can complete several pipelined requests. Each must be taken before feed({}), since
    // the reader repeats kRequest until then.
    for (;;) {
      if (event == RequestReader::Event::kSendContinue) seen.push_back("continue");
      if (event == RequestReader::Event::kFailed) {
        seen.push_back("failed " + std::to_string(reader.failure().status) + " " +
                       reader.failure().body);
        // A failed reader answers kFailed to every later feed, so going on would add a line per
        // remaining piece.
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

// The same bytes give the same requests however the network cuts them.
TEST(WireReader, PiecesDoNotChangeWhatIsRead) {
  // The last two streams are refused: major version 2 gives 505, and a coding after chunked gives
  // 400.
  const std::vector<std::string> streams = {
      "\r\nGET /a?b=1 HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\nGET /b HTTP/1.2\r\nHost: x\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n"
      "2\r\nde\r\n0\r\nOrigin: o\r\n\r\nGET / HTTP/1.0\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
      "GET http://x/abs?q HTTP/1.1\r\nHost: x\r\nConnection: a\r\nConnection: close\r\n\r\n",
      "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
  };
  for (const auto& stream : streams) {
    SCOPED_TRACE(stream);
    const auto whole = read_all(stream, stream.size());
    ASSERT_FALSE(whole.empty());
    for (std::size_t piece : {1, 2, 3, 7, 16}) {
      EXPECT_EQ(read_all(stream, piece), whole) << "pieces of " << piece;
    }
  }
  // Equal runs could share a mistake, so this spells out the result: 1.2 is reported as 11, and
  // the Cookie trailer is dropped.
  EXPECT_EQ(
      read_all(
          "GET /b HTTP/1.2\r\nHost: x\r\n\r\nPOST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
          "chunked\r\n\r\n1\r\na\r\n0\r\nCookie: c\r\n\r\n",
          1),
      (std::vector<std::string>{"GET /b 11 keep [Host=x;] ",
                                "POST /p 11 keep [Host=x;Transfer-Encoding=chunked;] a"}));
}

}  // namespace
}  // namespace halvora::web
