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

    friend bool operator==(const AccountValues&, const AccountValues&) = default;
};

std::vector<std::string> migrations();
// The JSON text stored under `key`, none when the key has no row.
quorel_sqlite_manager::Result<std::optional<std::string>> get_value(quorel_sqlite_manager::DatabaseTransaction& transaction,
                                                                     std::string_view key);
quorel_sqlite_manager::Result<void> set_value(quorel_sqlite_manager::DatabaseTransaction& transaction,
                                              std::string_view key, std::string_view json);

// The session token comes back unprotected.
quorel_sqlite_manager::Result<AccountValues> load(const quorel_sqlite_manager::DatabasePool& pool,
                                                  TokenProtector& protector);
// Replaces every row; the token is protected before it is written.
quorel_sqlite_manager::Result<void> save_session(const quorel_sqlite_manager::DatabasePool& pool,
                                                 TokenProtector& protector, std::string_view session_token,
                                                 const std::optional<std::string>& account_id,
                                                 const std::optional<std::string>& email,
                                                 const std::optional<std::string>& picture_url);
// Deletes every row: what is stored of a signed-out user.
quorel_sqlite_manager::Result<void> clear(const quorel_sqlite_manager::DatabasePool& pool);

}  // namespace quorel_store_persistence::account
