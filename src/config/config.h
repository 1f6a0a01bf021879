// The validated settings of the process, read once from the environment (optionally preset
// from a `.env` file) and shared read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.h"

namespace halvora::config {

struct CORSConfig {
  std::vector<std::string> Origins;
  std::vector<std::string> Headers;
  std::vector<std::string> Methods;
  bool Credentials = false;
};

struct SMTPConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string From;
  std::string FromName;
};

struct Config {
  std::string AppName;
  std::string Env;
  std::string Port;
  std::string BaseURL;
  std::string BuildHash;
  std::string DBDriver;
  std::string SQLitePath;
  std::string PostgresDSN;
  CORSConfig CORS;
  std::string SessionKey;
  // Where sessions live: "memory" (this process) or "redis" (shared by several instances).
  std::string SessionStore;
  std::string RedisURL;
  std::string SessionPrefix;  // key prefix of the sessions on Redis
  SMTPConfig SMTP;
  std::string EmailSinkDir;
  bool AutoMigrate = false;
  bool SeedEnabled = false;
  std::string SeedPassword;

  // None when the record is valid, else the error of the first rule that fails.
  core::Status Validate() const;
};

// Applies `.env` from the working directory, reads every key and validates the record.
core::Result<Config> Load();

}  // namespace halvora::config
