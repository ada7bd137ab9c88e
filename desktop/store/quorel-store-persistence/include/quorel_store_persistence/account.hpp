#pragma once

// The account database "account.db": the signed-in account's session token,
// stored only in its protected form, and its id, e-mail and picture address.
//
// Every call blocks on file input and output: callers run them on the
// runtime's blocking pool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_sqlite_manager/manager.hpp"
#include "quorel_store_persistence/token_protector.hpp"

namespace quorel_store_persistence::account {

struct AccountValues {
    std::optional<std::string> session_token;
    std::optional<std::string> account_id;
    std::optional<std::string> email;
    std::optional<std::string> picture_url;
    // Why a stored session could not be read (its key file or keyring item
    // is gone, no keyring in this session); `session_token` is then none.
    std::optional<std::string> unreadable_session;

    friend bool operator==(const AccountValues&, const AccountValues&) = default;
};

std::vector<std::string> migrations();
// Before the database is opened: creates `path` with mode 0600 when missing
// (SQLite gives its journal files the database's mode), else keeps it and
// the journal files there the user's alone (see `keep_private`).
quorel_sqlite_manager::Result<void> prepare_file(const std::string& path);
// The JSON text stored under `key`, none when the key has no row.
quorel_sqlite_manager::Result<std::optional<std::string>> get_value(quorel_sqlite_manager::DatabaseTransaction& transaction,
                                                                     std::string_view key);
quorel_sqlite_manager::Result<void> set_value(quorel_sqlite_manager::DatabaseTransaction& transaction,
                                              std::string_view key, std::string_view json);

// The session token comes back unprotected; one that cannot be unprotected
// is no error (see `unreadable_session`).
quorel_sqlite_manager::Result<AccountValues> load(const quorel_sqlite_manager::DatabasePool& pool,
                                                  TokenProtector& protector);
// Replaces every row. The token is protected before it is written, unless
// the stored session already holds it; a replaced stored form is forgotten.
quorel_sqlite_manager::Result<void> save_session(const quorel_sqlite_manager::DatabasePool& pool,
                                                 TokenProtector& protector, std::string_view session_token,
                                                 const std::optional<std::string>& account_id,
                                                 const std::optional<std::string>& email,
                                                 const std::optional<std::string>& picture_url);
// Deletes every row, then forgets the stored session: what is stored of a
// signed-out user. A failure to forget comes after the rows are gone.
quorel_sqlite_manager::Result<void> clear(const quorel_sqlite_manager::DatabasePool& pool, TokenProtector& protector);

}  // namespace quorel_store_persistence::account
