// The additive migrator. Introspection differs per backend; the decisions do not: create
// what is missing, alter what differs, drop nothing.
#include <fmt/format.h>

#include <map>
#include <optional>

#include "lib/core/text.h"
#include "lib/sql/schema.h"
#include "lib/sql/schema_internal.h"
#include "lib/sql/sqlite_ddl.h"

namespace halvora::sql {
namespace {

// One column of the live table in a form both catalogues can fill. `size` stays empty on SQLite,
// where a length is part of the type text, and on PostgreSQL for types without a character length.
// A default is kept as the SQL expression the catalogue gives, quotes included.
struct ExistingColumn {
  std::string type;  // lower case, as the catalogue reports it
  std::optional<std::int64_t> size;
  bool not_null = false;
  std::optional<std::string> default_expr;
};

// By name; on SQLite, whose identifiers ignore ASCII letter case, by the lower-cased name.
using Columns = std::map<std::string, ExistingColumn>;

// The default as a bare value: quotes and a PostgreSQL cast removed, booleans spelled out.
std::string normalise_default(std::string expr, ColumnKind kind) {
  // PostgreSQL reports a text default as 'abc'::text, so the cast goes first and leaves 'abc' for
  // the unquoting below. An expression that does not begin with a single quote, such as a function
  // call, keeps its cast.
  if (auto cast = expr.rfind("::");
      cast != std::string::npos && !expr.empty() && expr.front() == '\'') {
    expr.erase(cast);
  }
  if (expr.size() >= 2 && (expr.front() == '\'' || expr.front() == '"') &&
      expr.back() == expr.front()) {
    const char q = expr.front();
    std::string inner;
    // A doubled quote stands for one, so 'it''s' becomes it's. The bound on i + 2 keeps the
    // closing quote from being taken as the second half of a pair.
    for (std::size_t i = 1; i + 1 < expr.size(); ++i) {
      inner.push_back(expr[i]);
      if (expr[i] == q && i + 2 < expr.size() && expr[i + 1] == q) ++i;
    }
    expr = inner;
  }
  // Folds the spellings of both backends into the words declared_default uses, so 0, f and FALSE
  // all equal a declared false.
  if (kind == ColumnKind::kBoolean) {
    std::string l = core::ascii_lower(expr);
    if (l == "0" || l == "f" || l == "false") return "false";
    if (l == "1" || l == "t" || l == "true") return "true";
  }
  return expr;
}

// Gives the declared default in the bare form of normalise_default, for comparison only; SQL text
// comes from default_literal. The caller must know that default_value is set, since it is
// dereferenced unchecked.
std::string declared_default(const Column& c) {
  if (const auto* b = std::get_if<bool>(&c.default_value->storage())) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&c.default_value->storage())) {
    return std::to_string(*i);
  }
  if (const auto* s = std::get_if<std::string>(&c.default_value->storage())) return *s;
  return "NULL";
}

// Tells which parts of an existing column must change. The flags are separate so that both
// backends touch only what differs.
struct Difference {
  bool type = false;
  bool null = false;
  bool dflt = false;
  bool any() const { return type || null || dflt; }
};

// The catalogue's view of a declared type: SQLite keeps the declared text, PostgreSQL
// reports information_schema names and a separate length.
Difference compare(Dialect dialect, const Column& want, const ExistingColumn& have) {
  Difference d;
  if (dialect == Dialect::kSqlite) {
    d.type = have.type != column_type(dialect, want);
  } else {
    std::string type;
    std::optional<std::int64_t> size;
    switch (want.kind) {
      case ColumnKind::kText:
        // A text column of size 40 is expected as character varying with length 40, one of size 0
        // as text without a length. A change from 40 to 80 leaves the name alone and shows only in
        // the length, so both are compared.
        type = want.size > 0 ? "character varying" : "text";
        if (want.size > 0) size = want.size;
        break;
      case ColumnKind::kBoolean:
        type = "boolean";
        break;
      case ColumnKind::kInstant:
        type = "timestamp with time zone";
        break;
      case ColumnKind::kInteger:
        type = "bigint";
        break;
    }
    d.type = have.type != type || have.size != size;
  }
  // A primary key is NOT NULL on PostgreSQL whatever the declaration says; leave it alone.
  d.null = !want.primary_key && want.not_null != have.not_null;
  // Without a declared default, one found in the database is not a difference and stays. Otherwise
  // both sides are compared as bare values, so a stored 'x'::text equals a declared x.
  if (want.default_value) {
    d.dflt = !have.default_expr ||
             normalise_default(*have.default_expr, want.kind) != declared_default(want);
  }
  return d;
}

// Expects a query whose first column is a count. A failed query comes back as an error, so callers
// can tell a missing object from a lookup that did not work.
core::Result<bool> count_positive(Database& db, std::string_view sql, const Params& params,
                                  const std::source_location& loc) {
  auto row = db.first(sql, params, loc);
  if (!row) return core::fail(row.error());
  return row->has_value() && (*row)->integer(0) > 0;
}

// SQLite takes Items and items for the same table, so an exact match could report it missing and
// the CREATE TABLE would then fail. On PostgreSQL the name must match exactly, and only base
// tables of the current schema count, not views.
core::Result<bool> table_exists(Database& db, const Table& t, const std::source_location& loc) {
  if (db.dialect() == Dialect::kSqlite) {
    return count_positive(
        db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE",
        {t.name}, loc);
  }
  return count_positive(db,
                        "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                        "CURRENT_SCHEMA() AND table_name = ? AND table_type = 'BASE TABLE'",
                        {t.name}, loc);
}

// Goes by name and table only: an index of that name with other columns or another uniqueness
// counts as present and is left as it is.
core::Result<bool> index_exists(Database& db, const Table& t, const Index& index,
                                const std::source_location& loc) {
  if (db.dialect() == Dialect::kSqlite) {
    return count_positive(
        db,
        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = ? COLLATE NOCASE "
        "AND name = ? COLLATE NOCASE",
        {t.name, index.name}, loc);
  }
  return count_positive(db,
                        "SELECT count(*) FROM pg_indexes WHERE schemaname = CURRENT_SCHEMA() AND "
                        "tablename = ? AND indexname = ?",
                        {t.name, index.name}, loc);
}

// Reads the live columns into one common shape. On SQLite the keys are lower-cased, so a lookup
// has to fold the declared name in the same way.
core::Result<Columns> existing_columns(Database& db, const Table& t,
                                       const std::source_location& loc) {
  Columns out;
  if (db.dialect() == Dialect::kSqlite) {
    auto rows = db.query("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?)",
                         {t.name}, loc);
    if (!rows) return core::fail(rows.error());
    for (const auto& r : rows->rows) {
      ExistingColumn c{core::ascii_lower(r.text(1)), std::nullopt, r.integer(2) != 0, std::nullopt};
      if (!r.is_null(3)) c.default_expr = r.text(3);
      out.emplace(core::ascii_lower(r.text(0)), std::move(c));
    }
    return out;
  }
  // The casts make the result plain text and bigint columns in place of information_schema's own
  // domain types.
  auto rows = db.query(
      "SELECT column_name::text, data_type::text, character_maximum_length::bigint, "
      "is_nullable::text, column_default::text FROM information_schema.columns WHERE "
      "table_schema = CURRENT_SCHEMA() AND table_name = ? ORDER BY ordinal_position",
      {t.name}, loc);
  if (!rows) return core::fail(rows.error());
  for (const auto& r : rows->rows) {
    ExistingColumn c{r.text(1), std::nullopt, r.text(3) == "NO", std::nullopt};
    if (!r.is_null(2)) c.size = r.integer(2);
    if (!r.is_null(4)) c.default_expr = r.text(4);
    out.emplace(r.text(0), std::move(c));
  }
  return out;
}

// Reduces the row count of db.exec to a status, which is what the schema steps pass on.
core::Status exec(Database& db, const std::string& sql, const std::source_location& loc) {
  auto r = db.exec(sql, {}, loc);
  if (!r) return core::fail(r.error());
  return {};
}

// Sends one ALTER for each part that differs and stops at the first failure. Nothing here undoes
// the parts that already went through; another run compares afresh and goes on from there.
core::Status alter_pg_column(Database& db, const Table& t, const Column& c, const Difference& d,
                             const std::source_location& loc) {
  const std::string prefix =
      fmt::format("ALTER TABLE {} ALTER COLUMN {} ", quote_ident(t.name), quote_ident(c.name));
  if (d.type) {
    const std::string type = column_type(Dialect::kPostgres, c);
    // An explicit cast to varchar(n) silently cuts longer values; the implicit (assignment)
    // conversion fails on them instead, so text columns are converted without USING.
    const std::string using_clause =
        c.kind == ColumnKind::kText ? "" : fmt::format(" USING {}::{}", quote_ident(c.name), type);
    if (auto ok = exec(db, prefix + "TYPE " + type + using_clause, loc); !ok) return ok;
  }
  if (d.null) {
    if (auto ok = exec(db, prefix + (c.not_null ? "SET NOT NULL" : "DROP NOT NULL"), loc); !ok) {
      return ok;
    }
  }
  // compare() sets this flag only when a default is declared, which is why default_value can be
  // dereferenced here.
  if (d.dflt) {
    if (auto ok = exec(
            db, prefix + "SET DEFAULT " + default_literal(Dialect::kPostgres, *c.default_value),
            loc);
        !ok) {
      return ok;
    }
  }
  return {};
}

// SQLite's catalogue does not list foreign keys by constraint name, so the name is looked for in
// the parsed CREATE TABLE text.
bool has_named_constraint(const ddl::TableSql& t, std::string_view name) {
  for (const auto& item : t.items) {
    if (core::iequals_ascii(ddl::constraint_name(item), name)) return true;
  }
  return false;
}

// The standard SQLite rebuild: new table with the changed definition, copy every row, drop
// the old one, rename, recreate its indexes and triggers, all in one transaction. The rename
// runs with legacy_alter_table so that it neither rewrites nor re-checks the views and
// triggers that name the table: they refer to it by name and work again once the rename is
// done.
core::Status rebuild_sqlite_table(Database& db, const std::string& table, const ddl::TableSql& def,
                                  const std::vector<std::string>& columns,
                                  const std::source_location& loc) {
  return db.transaction(
      [&](Session& s) -> core::Status {
        // Read before the steps run, because DROP TABLE also removes the table's indexes and
        // triggers. The ones without SQL text are made by SQLite itself for UNIQUE and PRIMARY
        // KEY, and the new CREATE TABLE brings them back.
        auto extras = s.query(
            "SELECT sql FROM sqlite_master WHERE tbl_name = ? COLLATE NOCASE AND type IN "
            "('index', 'trigger') AND sql IS NOT NULL",
            {table}, loc);
        if (!extras) return core::fail(extras.error());
        const std::string temp = table + "__temp";
        std::string create = "CREATE TABLE " + quote_ident(temp) + " (";
        for (std::size_t i = 0; i < def.items.size(); ++i) {
          if (i > 0) create += ",";
          create += def.items[i];
        }
        // No closing parenthesis is added here, since def.tail has to bring it.
        create += def.tail;
        // The same list names the columns on both sides of the copy, so values are paired by name
        // and not by position.
        const std::string list = join_idents(columns);
        const std::vector<std::string> steps = {
            create,
            fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", quote_ident(temp), list, list,
                        quote_ident(table)),
            "DROP TABLE " + quote_ident(table),
            fmt::format("ALTER TABLE {} RENAME TO {}", quote_ident(temp), quote_ident(table)),
        };
        if (auto r = s.exec("PRAGMA legacy_alter_table=ON", {}, loc); !r) {
          return core::fail(r.error());
        }
        core::Status done;
        for (const auto& sql : steps) {
          if (auto r = s.exec(sql, {}, loc); !r) {
            done = core::fail(r.error());
            break;
          }
        }
        // The connection goes back to the pool: leave the setting as it was.
        (void)s.exec("PRAGMA legacy_alter_table=OFF", {}, loc);
        // Returning the failure rolls the transaction back, which leaves the old table and its
        // rows in place.
        if (!done) return done;
        // Done after the rename because these statements name the table by its final name, and
        // their own names are free only once the old table is gone.
        for (const auto& row : extras->rows) {
          if (auto r = s.exec(row.text(0), {}, loc); !r) return core::fail(r.error());
        }
        return {};
      },
      loc);
}

// A declared column as the table has it: missing (no difference given), or what differs.
struct ColumnDelta {
  const Column* column;
  std::optional<Difference> difference;  // none: the table lacks the column
};

// The declared columns the table lacks or holds differently, in declaration order.
core::Result<std::vector<ColumnDelta>> column_deltas(Database& db, const Table& t,
                                                     const std::source_location& loc) {
  auto have = existing_columns(db, t, loc);
  if (!have) return core::fail(have.error());
  const Dialect dialect = db.dialect();
  std::vector<ColumnDelta> out;
  for (const auto& c : t.columns) {
    auto it = have->find(dialect == Dialect::kSqlite ? core::ascii_lower(c.name) : c.name);
    if (it == have->end()) {
      out.push_back({&c, std::nullopt});
      continue;
    }
    Difference d = compare(dialect, c, it->second);
    if (d.any()) out.push_back({&c, d});
  }
  return out;
}

core::Status add_column(Database& db, const Table& t, const Column& c,
                        const std::source_location& loc) {
  return exec(db,
              fmt::format("ALTER TABLE {} ADD COLUMN {}", quote_ident(t.name),
                          column_definition(db.dialect(), c)),
              loc);
}

// PostgreSQL adds and alters columns in place, column by column, then adds the missing
// foreign keys.
core::Status migrate_existing_pg(Database& db, const Table& t,
                                 const std::vector<ColumnDelta>& deltas,
                                 const std::source_location& loc) {
  for (const auto& [c, d] : deltas) {
    auto ok = d ? alter_pg_column(db, t, *c, *d, loc) : add_column(db, t, *c, loc);
    if (!ok) return ok;
  }
  for (const auto& fk : t.foreign_keys) {
    auto exists = count_positive(db,
                                 "SELECT count(*) FROM information_schema.table_constraints "
                                 "WHERE table_schema = CURRENT_SCHEMA() AND table_name = ? AND "
                                 "constraint_name = ? AND constraint_type = 'FOREIGN KEY'",
                                 {t.name, fk.name}, loc);
    if (!exists) return core::fail(exists.error());
    if (*exists) continue;
    if (auto ok = exec(
            db,
            fmt::format("ALTER TABLE {} ADD {}", quote_ident(t.name), foreign_key_definition(fk)),
            loc);
        !ok) {
      return ok;
    }
  }
  return {};
}

// SQLite adds columns in place, but alters columns and adds constraints only by rebuilding the
// table.
core::Status migrate_existing_sqlite(Database& db, const Table& t,
                                     const std::vector<ColumnDelta>& deltas,
                                     const std::source_location& loc) {
  std::vector<std::pair<const Column*, Difference>> changed;
  for (const auto& [c, d] : deltas) {
    if (d) {
      changed.emplace_back(c, *d);
    } else if (auto ok = add_column(db, t, *c, loc); !ok) {
      return ok;
    }
  }
  auto sql = db.first(
      "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE",
      {t.name}, loc);
  if (!sql) return core::fail(sql.error());
  if (!sql->has_value()) return core::fail(fmt::format("no such table: {}", t.name));
  // The name as stored: the rebuild gives the table back under it, whatever its letter case.
  const std::string stored = (*sql)->text(0);
  auto def = ddl::split_table_sql((*sql)->text(1));
  if (!def) return core::fail(fmt::format("cannot read the definition of table {}", t.name));
  bool rebuild = !changed.empty();
  for (const auto& [c, d] : changed) {
    // Only what differs is replaced; PRIMARY KEY, UNIQUE, COLLATE, CHECK, REFERENCES and the
    // rest of the column's definition stay as written.
    ddl::ColumnChange change;
    if (d.type) change.type = column_type(Dialect::kSqlite, *c);
    if (d.null) change.not_null = c->not_null;
    if (d.dflt) change.default_expr = default_literal(Dialect::kSqlite, *c->default_value);
    for (auto& item : def->items) {
      if (!ddl::is_constraint_item(item) && core::iequals_ascii(ddl::item_name(item), c->name)) {
        item = ddl::rewrite_column(item, change);
      }
    }
  }
  for (const auto& fk : t.foreign_keys) {
    if (has_named_constraint(*def, fk.name)) continue;
    def->items.push_back(foreign_key_definition(fk));
    rebuild = true;
  }
  if (!rebuild) return {};
  std::vector<std::string> names;  // every column, including those added above
  auto order = db.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {t.name}, loc);
  if (!order) return core::fail(order.error());
  for (const auto& r : order->rows) names.push_back(r.text(0));
  return rebuild_sqlite_table(db, stored, *def, names, loc);
}

core::Status migrate_existing(Database& db, const Table& t, const std::source_location& loc) {
  auto deltas = column_deltas(db, t, loc);
  if (!deltas) return core::fail(deltas.error());
  return db.dialect() == Dialect::kPostgres ? migrate_existing_pg(db, t, *deltas, loc)
                                            : migrate_existing_sqlite(db, t, *deltas, loc);
}

}  // namespace

// Creates the table or brings it up to the declaration, then adds missing indexes. The first error
// ends the run.
core::Status migrate_table(Database& db, const Table& table, std::source_location loc) {
  auto exists = table_exists(db, table, loc);
  if (!exists) return core::fail(exists.error());
  if (!*exists) {
    if (auto ok = exec(db, create_table_sql(db.dialect(), table), loc); !ok) return ok;
  } else if (auto ok = migrate_existing(db, table, loc); !ok) {
    return ok;
  }
  // Indexes come last because they may cover a column that was only just added. A rebuild has by
  // then restored the old ones, so index_exists finds them and they are not created twice.
  for (const auto& index : table.indexes) {
    auto has = index_exists(db, table, index, loc);
    if (!has) return core::fail(has.error());
    if (*has) continue;
    if (auto ok = exec(db, create_index_sql(table, index), loc); !ok) return ok;
  }
  return {};
}

}  // namespace halvora::sql
