// Internal: one live connection of a backend driver, used by one thread at a time (the pool
// hands it out). Drivers keep their client library headers inside their .cpp files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/error.h"
#include "lib/sql/database.h"

namespace halvora::sql {

struct RunResult {
  std::int64_t rows = 0;                 // rows read
  std::optional<std::int64_t> affected;  // rows changed by INSERT/UPDATE/DELETE
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Dialect dialect() const = 0;
  // `sql` uses "?" placeholders; values are always bound, never spliced into the text. Each
  // result row goes to `on_row` (when set) as it is read, decoded in place.
  virtual core::Result<RunResult> run(std::string_view sql, const Params& params,
                                      const RowFn& on_row) = 0;
  // True once the connection is unusable (for example the server ended it): the pool then
  // discards it instead of handing it out again.
  virtual bool broken() const = 0;
};

core::Result<std::unique_ptr<Connection>> connect_sqlite(const SqliteOptions& options);
core::Result<std::unique_ptr<Connection>> connect_postgres(const PostgresOptions& options);

}  // namespace halvora::sql
