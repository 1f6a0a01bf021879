// Arbitrary bytes, cut into arbitrary pieces, through what a connection does with them: the
// request reader, the application pipeline (CORS, static files, routes that echo their input)
// and the serialiser. The first byte picks how the rest is cut. Traps on: a reply that does
// not parse back as exactly one HTTP response, a reader that keeps more than its limits allow,
// a served request that carries a CR or LF in a header, or cut bytes that get other replies
// than the same bytes read whole (compared reply by reply, the Date line left out).
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <algorithm>
#include <vector>

#include "lib/web/app.h"
#include "lib/web/cors.h"
#include "lib/web/static_files.h"
#include "lib/web/wire.h"

namespace {

namespace http = boost::beast::http;
namespace web = halvora::web;

// Parallel fuzzing processes share the folder, and a reply carries the file's modification
// time (Last-Modified, If-Modified-Since): the file is put in place once, whole, and never
// rewritten, so no process sees it change between the whole and the cut reading.
void place_static_file(const std::filesystem::path& root) {
  const std::string file = (root / "a.css").string();
  const std::string scratch = file + "." + std::to_string(::getpid());
  std::ofstream(scratch) << "a{}";
  ::link(scratch.c_str(), file.c_str());  // fails when another process placed it first
  ::unlink(scratch.c_str());
}

std::shared_ptr<web::App> make_app() {
  auto root = std::filesystem::temp_directory_path() / "wire-fuzz-root";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  place_static_file(root);
  auto app = std::make_shared<web::App>();
  auto cors = web::cors({"http://localhost:8080,https://*.example.com", "Origin", "GET", true});
  if (!cors) __builtin_trap();
  app->use(*cors);
  app->add_stage(web::kGetHead, "/static", web::static_files("/static", root.string()));
  app->get("/ping-ok", [](web::Context& c) { return c.send("OK"); });
  app->post("/form", [](web::Context& c) {
    return c.send(c.form_value("a") + "|" + std::string(c.cookie("s")) + "|" + c.query("q"));
  });
  app->get("/items/:id", [](web::Context& c) { return c.send(std::string(c.param("id"))); });
  // Header values from the request, decoded: the serialiser must keep them on one line.
  app->get("/echo", [](web::Context& c) {
    c.set_header("X-Echo", c.query("v"));
    c.set_header(c.query("n"), "v");
    return c.send_status(c.query("s") == "204" ? 204 : 200);
  });
  return app;
}

const web::App& app() {
  static const std::shared_ptr<web::App> instance = make_app();
  return *instance;
}

// The reply must read back as one whole response, every byte accounted for.
void check_reply(const std::string& bytes, bool head) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(boost::none);
  if (head) parser.skip(true);
  boost::system::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(bytes), ec);
  if (ec || !parser.is_done() || used != bytes.size()) __builtin_trap();
}

void check_request(const web::Request& req) {
  for (const auto& h : req.headers) {
    if (h.name.find_first_of("\r\n:") != std::string::npos) __builtin_trap();
    if (h.value.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  }
  if (req.target.empty() || (req.target[0] != '/' && req.target != "*")) __builtin_trap();
  if (req.body.size() > web::WireLimits{}.body_limit) __builtin_trap();
}

// A reply without its Date line, which may differ between two readings a second apart.
std::string without_date(std::string reply) {
  auto at = reply.find("\r\nDate: ");
  if (at != std::string::npos) reply.erase(at, reply.find("\r\n", at + 2) - at);
  return reply;
}

struct Reading {
  std::vector<std::string> replies;  // in the order the connection writes them
  bool waiting = false;              // the stream ended with bytes kept for a message
};

// The replies to `stream` fed in pieces of at most `bound` bytes (cut pseudo-randomly from
// `seed`), each checked.
Reading read_stream(std::string_view stream, std::size_t bound, std::uint32_t seed) {
  const web::WireLimits limits;
  web::RequestReader reader(limits);
  Reading reading;
  auto& replies = reading.replies;
  std::uint32_t rng = seed;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    rng = rng * 1103515245u + 12345u;
    std::size_t piece = bound == SIZE_MAX ? stream.size() : 1 + (rng >> 8) % bound;
    piece = std::min(piece, stream.size() - pos);
    auto event = reader.feed(stream.substr(pos, piece));
    pos += piece;
    for (;;) {
      if (event == web::RequestReader::Event::kFailed) {
        const bool head = reader.failed_head();
        replies.push_back(web::serialize_response(reader.failure(), head, false, 11));
        check_reply(replies.back(), head);
        return reading;
      }
      if (event == web::RequestReader::Event::kSendContinue) {
        replies.emplace_back(web::continue_reply());
        event = reader.feed({});
        continue;
      }
      if (event != web::RequestReader::Event::kRequest) break;
      web::Request req = reader.take_request();
      check_request(req);
      web::Response res = app().handle(req);
      const bool head = req.method_known && req.method == web::Method::kHead;
      replies.push_back(web::serialize_response(res, head, req.keep_alive, req.version));
      check_reply(replies.back(), head);
      if (!req.keep_alive) return reading;
      event = reader.feed({});
    }
    // Waiting for more, the reader keeps at most a header's worth, or a chunk line and a
    // trailer section.
    if (reader.buffered() > 2 * limits.header_limit + 4) __builtin_trap();
  }
  reading.waiting = reader.buffered() > 0;
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Piece sizes: the whole input at once, or pseudo-random cuts up to a bound picked here.
  constexpr std::size_t kBounds[] = {1, 3, 16, 128, 1024, 16384, 65536, SIZE_MAX};
  const std::size_t bound = kBounds[data[0] & 7];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const Reading whole = read_stream(stream, SIZE_MAX, 0);
  if (bound == SIZE_MAX) return 0;
  const Reading cut = read_stream(stream, bound, data[0] * 2654435761u + 1);
  // A 100 Continue depends on where the header ends in the pieces, so it is not compared.
  auto answers = [](const Reading& r) {
    std::vector<std::string> out;
    for (const auto& reply : r.replies) {
      if (reply != web::continue_reply()) out.push_back(without_date(reply));
    }
    return out;
  };
  const auto a = answers(whole);
  const auto b = answers(cut);
  // The cut reading never answers otherwise. Where the stream ends inside a message it may
  // still wait for a byte that the whole reading did without (Beast takes a chunk line only
  // with five bytes at hand): then it lacks the last reply, nothing more.
  if (b.size() > a.size() || !std::equal(b.begin(), b.end(), a.begin())) __builtin_trap();
  if (b.size() < a.size() && !(cut.waiting && b.size() + 1 == a.size())) __builtin_trap();
  return 0;
}
