// Internal: the SQLite driver's own lower() and like(), registered on every connection it
// opens. They give exactly the built-ins' results (ASCII-only case folding, as SQLite without
// ICU does) but read their arguments in place and keep the compiled pattern for the whole
// statement: a user search calls both twice per row of the table.
#pragma once

struct sqlite3;

namespace halvora::sql {

// Replaces lower(X), like(P,S) and like(P,S,E) on `db` when its text is UTF-8 (elsewhere the
// built-ins stay): they read TEXT values as stored, so values must not be bound as UTF-16 (the
// driver binds every text as UTF-8). Returns an SQLite result code; on failure the built-ins
// still answer.
int register_text_functions(sqlite3* db);

}  // namespace halvora::sql
