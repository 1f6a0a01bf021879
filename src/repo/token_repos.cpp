/*
 * Inserts, finds and deletes one-time tokens with templates shared by both tables: the SQL built
 * here takes its table name from the record type, and each instantiation keeps its own statement
 * texts from first use. Statements go through the inherited db_, so a copy made with in() runs
 * them inside that transaction. Finding a token does not consume it; the caller still has to
 * delete it and check the count.
 */
#include "src/repo/token_repos.h"

#include "src/db/insert.h"
#include "src/db/migrate.h"
#include "src/repo/rows_internal.h"

namespace halvora::repo {

EmailVerificationTokenRepo NewEmailVerificationTokenRepo(db::Handle db) {
  return EmailVerificationTokenRepo(std::move(db));
}

PasswordResetTokenRepo NewPasswordResetTokenRepo(db::Handle db) {
  return PasswordResetTokenRepo(std::move(db));
}

template <typename Token>
core::Status TokenRepo<Token>::Create(Token& token) const {
  return db::insert_token(*this->db_, token);
}

template <typename Token>
core::Result<std::optional<Token>> TokenRepo<Token>::FindValidByHash(std::string_view tokenHash,
                                                                     core::Instant now) const {
  // Every column in table order, as the schema declares them.
  static const std::string statement = [] {
    const std::string t = sql::quote_ident(Token::kTable);
    return "SELECT " + db::column_list(db::schema_table(Token::kTable)) + " FROM " + t +
           " WHERE token_hash = ? AND expires_at > ? ORDER BY " + t + ".\"id\" LIMIT 1";
  }();
  // Resolved from the same schema table as the column list above, since token_from_row reads
  // fields by position.
  static const detail::TokenPositions at = detail::token_positions(db::schema_table(Token::kTable));
  std::optional<Token> token;
  auto found = this->db_->for_first_row(
      statement, {tokenHash, sql::utc_time(now)},
      [&](const sql::RowView& r) { detail::token_from_row(r, at, token.emplace()); });
  if (!found) return core::fail(found.error());
  return token;
}

template <typename Token>
core::Result<std::int64_t> TokenRepo<Token>::DeleteByID(std::string_view id) const {
  static const std::string statement =
      "DELETE FROM " + sql::quote_ident(Token::kTable) + " WHERE id = ?";
  return this->db_->exec(statement, {id});
}

template <typename Token>
core::Status TokenRepo<Token>::DeleteByUserID(std::string_view userID) const {
  static const std::string statement =
      "DELETE FROM " + sql::quote_ident(Token::kTable) + " WHERE user_id = ?";
  return detail::status(this->db_->exec(statement, {userID}));
}

// The header declares these two extern, so the bodies above are instantiated here; a further token
// type needs a line in both places.
template class TokenRepo<models::EmailVerificationToken>;
template class TokenRepo<models::PasswordResetToken>;

}  // namespace halvora::repo
