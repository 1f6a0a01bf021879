// The SMTP peers of tests/smtp/peer.py as a test sees them: their ports, and the records they
// write (mails, AUTH attempts, connections, RCPT lines). Tests run through
// tests/smtp/peer.sh, which starts the peers; elsewhere they are skipped.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace halvora::smtp_peer {

// One file written by a peer: header fields and the raw DATA bytes.
struct Record {
  std::map<std::string, std::string> fields;
  std::string body;
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ports_file = std::getenv("SMTP_PEER_PORTS");
    const char* out = std::getenv("SMTP_PEER_OUT");
    if (ports_file == nullptr || out == nullptr || *ports_file == '\0' || *out == '\0') {
      GTEST_SKIP() << "run through tests/smtp/peer.sh";
    }
    out_ = out;
    std::ifstream in(ports_file);
    std::string name;
    std::int64_t port = 0;
    while (in >> name >> port) ports_[name] = port;
    clear_records();
  }

  void clear_records() {
    for (const auto& e : std::filesystem::directory_iterator(out_)) {
      std::filesystem::remove(e.path());
    }
  }

  // Every record of `kind` ("mail", "auth", "conn", "rcpt"), oldest first.
  std::vector<Record> records(const std::string& kind) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(out_)) {
      if (e.path().filename().string().starts_with(kind + "-")) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<Record> out;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string all = ss.str();
      std::size_t split = all.find("\n\n");
      Record r;
      std::istringstream head(all.substr(0, split + 1));
      std::string line;
      while (std::getline(head, line)) {
        std::size_t colon = line.find(": ");
        if (colon == std::string::npos) {
          r.fields[line.substr(0, line.size() - 1)] = "";
        } else {
          r.fields[line.substr(0, colon)] = line.substr(colon + 2);
        }
      }
      r.body = all.substr(split + 2);
      out.push_back(std::move(r));
    }
    return out;
  }

  std::map<std::string, std::int64_t> ports_;
  std::filesystem::path out_;
};

}  // namespace halvora::smtp_peer
