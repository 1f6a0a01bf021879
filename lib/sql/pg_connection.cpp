// The PostgreSQL driver on libpq: parameters go as text with their types, results come back
// in binary form and are decoded by column type.
#include <fmt/format.h>
#include <libpq-fe.h>

#include <array>
#include <cstring>

#include "lib/core/hex.h"
#include "lib/sql/connection.h"
#include "lib/sql/pg_dsn.h"
#include "lib/sql/statement.h"

namespace halvora::sql {
namespace {

// Type OIDs of the built-in types we bind or decode.
constexpr Oid kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23,
              kText = 25, kOid = 26, kJson = 114, kFloat4 = 700, kFloat8 = 701, kUnknown = 705,
              kBpchar = 1042, kVarchar = 1043, kTimestamp = 1114, kTimestamptz = 1184, kUuid = 2950;

// Microseconds between 1970-01-01 and PostgreSQL's epoch 2000-01-01.
constexpr std::int64_t kPgEpochMicros = 946'684'800'000'000;

std::uint64_t be(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// "ERROR: <message> (SQLSTATE xxxxx)": the client's report on one line. The DETAIL line is
// left out; it repeats row values such as e-mail addresses.
std::string result_error(const PGresult* res, PGconn* conn) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (severity != nullptr && primary != nullptr) {
    std::string msg = std::string(severity) + ": " + primary;
    if (state != nullptr) msg += std::string(" (SQLSTATE ") + state + ")";
    return msg;
  }
  std::string msg = trim_newline(res != nullptr ? PQresultErrorMessage(res) : "");
  if (msg.empty()) msg = trim_newline(PQerrorMessage(conn));
  return msg.empty() ? std::string("postgres: statement failed") : msg;
}

// The byte length of a type's binary form: 0 when it varies, -1 for a type the decoder does
// not know. Results come back in binary, and the binary form of other types (numeric, date,
// arrays, ...) is no text: such a column is refused rather than passed on as raw bytes.
int binary_size(Oid type) {
  switch (type) {
    case kBool:
      return 1;
    case kInt2:
      return 2;
    case kInt4:
    case kOid:
    case kFloat4:
      return 4;
    case kInt8:
    case kFloat8:
    case kTimestamp:
    case kTimestamptz:
      return 8;
    case kUuid:
      return 16;
    // Text types, whose binary form is the text itself; bytea is its bytes.
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kChar:
    case kUnknown:
    case kJson:
    case kBytea:
      return 0;
    default:
      return -1;
  }
}

using UuidText = std::array<char, 36>;

// The canonical "8-4-4-4-12" lower-case text of a binary UUID.
std::string_view uuid_text(const char* p, UuidText& out) {
  std::size_t n = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[n++] = '-';
    const auto byte = static_cast<unsigned char>(p[i]);
    out[n++] = core::hex_digit(byte >> 4);
    out[n++] = core::hex_digit(byte);
  }
  return {out.data(), out.size()};
}

// `len` has been checked against binary_size(type). Texts point into the result (or, for a
// UUID, into `uuid`).
void decode(Oid type, const char* p, int len, CellView& cell, UuidText& uuid) {
  switch (type) {
    case kBool:
      cell.kind = Cell::Kind::kBoolean;
      cell.b = p[0] != 0;
      return;
    case kInt2:
    case kInt4:
    case kInt8: {
      cell.kind = Cell::Kind::kInteger;
      std::uint64_t u = be(p, len);
      // Sign-extend the narrower types.
      if (len < 8 && (u >> (len * 8 - 1)) != 0) u |= ~std::uint64_t{0} << (len * 8);
      cell.i = static_cast<std::int64_t>(u);
      return;
    }
    case kOid:
      cell.kind = Cell::Kind::kInteger;
      cell.i = static_cast<std::int64_t>(be(p, 4));  // unsigned
      return;
    case kFloat8: {
      cell.kind = Cell::Kind::kReal;
      std::uint64_t u = be(p, 8);
      std::memcpy(&cell.d, &u, 8);
      return;
    }
    case kFloat4: {
      cell.kind = Cell::Kind::kReal;
      auto u = static_cast<std::uint32_t>(be(p, 4));
      float f = 0;
      std::memcpy(&f, &u, 4);
      cell.d = f;
      return;
    }
    case kTimestamp:
    case kTimestamptz: {
      cell.kind = Cell::Kind::kTime;
      auto micros = static_cast<std::int64_t>(be(p, 8));
      cell.t = core::Instant{} + std::chrono::microseconds(micros + kPgEpochMicros);
      return;
    }
    case kUuid:
      cell.kind = Cell::Kind::kText;
      cell.s = uuid_text(p, uuid);
      return;
    default:
      cell.kind = Cell::Kind::kText;
      cell.s = {p, static_cast<std::size_t>(len)};
  }
}

// The parameters as libpq takes them: texts with their type OIDs, NULL as a null pointer.
// `values` points into `storage`: filled in place by bind_params, never copied.
struct BoundParams {
  BoundParams() = default;
  BoundParams(const BoundParams&) = delete;
  BoundParams& operator=(const BoundParams&) = delete;

  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<Oid> types;
};

core::Status bind_params(const Params& params, BoundParams& out) {
  const std::size_t n = params.size();
  for (const Value& v : params) {
    // Text parameters travel as C strings: a NUL byte would silently cut the value. The
    // server cannot store one in text anyway; refuse with its own report for it.
    const auto* s = std::get_if<std::string>(&v.storage());
    if (s != nullptr && s->find('\0') != std::string::npos) {
      return core::fail(
          "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)");
    }
  }
  out.storage.assign(n, std::string());
  out.values.assign(n, nullptr);
  out.types.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Null>) {
            return;
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out.storage[i] = std::to_string(x);
            out.types[i] = kInt8;
          } else if constexpr (std::is_same_v<T, bool>) {
            out.storage[i] = x ? "true" : "false";
            out.types[i] = kBool;
          } else if constexpr (std::is_same_v<T, std::string>) {
            out.storage[i] = x;  // type left to the server (unknown), as for a literal
          } else {
            out.storage[i] = format_sqlite_time(x);
            out.types[i] = kTimestamptz;
          }
          out.values[i] = out.storage[i].c_str();
        },
        params[i].storage());
  }
  return {};
}

// The decoding plan of a result: each column's type and binary size, checked once for all rows.
struct ColumnLayout {
  std::vector<Oid> types;
  std::vector<int> sizes;
};

std::string column_name(const PGresult* res, int c) {
  return quote_ident(PQfname(res, c));
}

core::Result<ColumnLayout> column_layout(const PGresult* res) {
  const int ncols = PQnfields(res);
  ColumnLayout out;
  out.types.resize(static_cast<std::size_t>(ncols));
  out.sizes.resize(static_cast<std::size_t>(ncols));
  for (int c = 0; c < ncols; ++c) {
    const Oid type = PQftype(res, c);
    const int size = binary_size(type);
    if (size < 0) {
      return core::fail(fmt::format(
          "postgres: column {} has type oid {}, which is not decoded: cast it (to text, say)",
          column_name(res, c), type));
    }
    out.types[static_cast<std::size_t>(c)] = type;
    out.sizes[static_cast<std::size_t>(c)] = size;
  }
  return out;
}

// Each row of `res` decoded in place and handed to `on_row` (when set); the number of rows.
core::Result<std::int64_t> read_rows(const PGresult* res, const RowFn& on_row) {
  auto layout = column_layout(res);
  if (!layout) return core::fail(layout.error());
  const int ncols = PQnfields(res);
  const int nrows = PQntuples(res);
  std::vector<CellView> cells(static_cast<std::size_t>(ncols));
  std::vector<UuidText> uuids(static_cast<std::size_t>(ncols));
  std::int64_t rows = 0;
  for (int r = 0; r < nrows; ++r) {
    for (int c = 0; c < ncols; ++c) {
      const auto i = static_cast<std::size_t>(c);
      cells[i] = CellView{};
      if (PQgetisnull(res, r, c)) continue;
      const int len = PQgetlength(res, r, c);
      if (layout->sizes[i] > 0 && len != layout->sizes[i]) {
        return core::fail(fmt::format("postgres: column {} holds {} bytes for type oid {}",
                                      column_name(res, c), len, layout->types[i]));
      }
      decode(layout->types[i], PQgetvalue(res, r, c), len, cells[i], uuids[i]);
    }
    ++rows;
    if (on_row) on_row(RowView(cells));
  }
  return rows;
}

using PgResult = std::unique_ptr<PGresult, void (*)(PGresult*)>;

class PgConnection final : public Connection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  ~PgConnection() override { PQfinish(conn_); }

  Dialect dialect() const override { return Dialect::kPostgres; }
  bool broken() const override { return PQstatus(conn_) != CONNECTION_OK; }

  core::Result<RunResult> run(std::string_view sql, const Params& params,
                              const RowFn& on_row) override {
    BoundParams bound;
    if (auto ok = bind_params(params, bound); !ok) return core::fail(ok.error());
    auto res = execute(numbered_placeholders(sql), bound);
    if (!res) return core::fail(res.error());
    RunResult out;
    if (PQresultStatus(res->get()) == PGRES_COMMAND_OK) {
      const char* tuples = PQcmdTuples(res->get());
      if (tuples != nullptr && *tuples != '\0') out.affected = std::stoll(tuples);
      return out;
    }
    auto rows = read_rows(res->get(), on_row);
    if (!rows) return core::fail(rows.error());
    out.rows = *rows;
    return out;
  }

 private:
  // The statement's result in binary form, or the server's report when it failed.
  core::Result<PgResult> execute(const std::string& text, const BoundParams& bound) {
    PgResult res(PQexecParams(conn_, text.c_str(), static_cast<int>(bound.values.size()),
                              bound.types.data(), bound.values.data(), nullptr, nullptr,
                              /*resultFormat=binary*/ 1),
                 PQclear);
    const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      return core::fail(result_error(res.get(), conn_));
    }
    return res;
  }

  PGconn* conn_;
};

void ignore_notice(void*, const char*) {}

}  // namespace

core::Result<std::unique_ptr<Connection>> connect_postgres(const PostgresOptions& options) {
  auto params = postgres_connect_params(options.dsn);
  if (!params) return core::fail(params.error());
  std::vector<const char*> keywords, values;
  for (const auto& [key, value] : *params) {
    keywords.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/0);
  if (conn == nullptr) return core::fail("postgres: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = mask_dsn_password(options.dsn, trim_newline(PQerrorMessage(conn)),
                                        /*malformed=*/false);
    PQfinish(conn);
    return core::fail(msg);
  }
  // Server notices ("relation exists, skipping") would otherwise go to standard error.
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  return std::unique_ptr<Connection>(std::make_unique<PgConnection>(conn));
}

}  // namespace halvora::sql
