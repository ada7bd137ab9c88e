/*
 * Keeps the signed-in account as rows of JSON strings, one per key, and keeps the token
 * protector's stored forms in step with those rows. Loading, saving and clearing each open one
 * transaction and read rows through `read_text_key`; saving writes them through `set_value`.
 * Saving and clearing read the old session's stored form first, commit the row changes, and only
 * then have the protector forget that form. With this order, a failure before the commit cannot
 * leave a row whose keyring item is already dropped.
 */
#include "quorel_store_persistence/account.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "quorel_store/model_support_impl.hpp"
#include "quorel_sys/file.hpp"
#include "value_rows.hpp"

namespace quorel_store_persistence::account {

using quorel_sqlite_manager::DatabasePool;
using quorel_sqlite_manager::DatabaseTransaction;
using quorel_sqlite_manager::Error;
using quorel_sqlite_manager::Result;

namespace {

// Loading, saving and clearing all find the session by this key. Under another key an existing
// session would look absent, and the next save would delete its row without forgetting it.
constexpr std::string_view kSessionKey = "account_session";

// Returns an error, none or the decoded text. Values are JSON, so abc is stored with its quotes as
// "abc"; a bare abc fails with an error naming the key.
Result<std::optional<std::string>> read_text_key(DatabaseTransaction& transaction, std::string_view key) {
    auto stored = get_value(transaction, key);
    if (!stored.has_value() || !stored->has_value()) {
        return stored;
    }
    auto text = quorel_store::from_json_text<std::string>(**stored);
    if (!text.has_value()) {
        return std::unexpected(
            Error{"Cannot read the account key \"" + std::string(key) + "\": " + text.error().to_string()});
    }
    return std::move(*text);
}

}  // namespace

// The primary key refuses a second row for a key, so `save_session` deletes the old rows before
// inserting.
std::vector<std::string> migrations() { return {"CREATE TABLE account_values (key TEXT PRIMARY KEY, value TEXT)"}; }

Result<void> prepare_file(const std::string& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string file = path + suffix;
        // Only the empty suffix starts with the terminator. That entry, the database itself, is
        // the one created when missing; the journal files are only checked.
        const bool main_file = *suffix == '\0';
        // Read-only: another user's file opens so, and is then refused by its owner.
        quorel_sys::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (main_file ? O_CREAT : 0), 0600));
        if (!fd.valid()) {
            // A missing journal file is normal. Other failures end the call, such as a symbolic
            // link at the path, which O_NOFOLLOW refuses.
            if (!main_file && errno == ENOENT) {
                continue;
            }
            return std::unexpected(Error{"Cannot open " + file + ": " + std::strerror(errno)});
        }
        // The 0600 above applies only to a file created by that open; one that already existed
        // gets its access checked here.
        if (auto kept = keep_private(fd.get(), file); !kept.has_value()) {
            return kept;
        }
    }
    return {};
}

Result<std::optional<std::string>> get_value(DatabaseTransaction& transaction, std::string_view key) {
    return read_value_row(transaction, "SELECT value FROM account_values WHERE key = ?", key);
}

Result<void> set_value(DatabaseTransaction& transaction, std::string_view key, std::string_view json) {
    return transaction.execute("INSERT INTO account_values (key, value) VALUES (?, ?)", {key, json});
}

Result<AccountValues> load(const DatabasePool& pool, TokenProtector& protector) {
    auto transaction = quorel_sqlite_manager::begin(pool);
    if (!transaction.has_value()) {
        return std::unexpected(std::move(transaction.error()));
    }
    AccountValues values;
    std::optional<std::string>* const fields[] = {&values.session_token, &values.account_id, &values.email,
                                                  &values.picture_url};
    // Paired with `fields` by position: both arrays and the loop's bound of 4 must change
    // together.
    constexpr std::string_view keys[] = {kSessionKey, "account_id", "account_email", "account_picture_url"};
    for (std::size_t i = 0; i < 4; ++i) {
        auto value = read_text_key(*transaction, keys[i]);
        if (!value.has_value()) {
            return std::unexpected(std::move(value.error()));
        }
        *fields[i] = std::move(*value);
    }
    if (values.session_token.has_value()) {
        auto token = protector.unprotect(*values.session_token);
        if (token.has_value()) {
            values.session_token = std::move(*token);
        } else {
            // Until here the field holds the protected text, which must not reach the caller as if
            // it were the token.
            values.session_token.reset();
            values.unreadable_session = std::move(token.error().message);
        }
    }
    return values;
}

Result<void> save_session(const DatabasePool& pool, TokenProtector& protector, std::string_view session_token,
                          const std::optional<std::string>& account_id, const std::optional<std::string>& email,
                          const std::optional<std::string>& picture_url) {
    auto transaction = quorel_sqlite_manager::begin(pool);
    if (!transaction.has_value()) {
        return std::unexpected(std::move(transaction.error()));
    }
    auto previous = read_text_key(*transaction, kSessionKey);
    if (!previous.has_value()) {
        return std::unexpected(std::move(previous.error()));
    }
    // A refresh stores the same session again: protecting it anew would
    // make a new keyring item every time. A plain token of an older file is
    // protected now.
    std::optional<std::string> protected_token;
    // With token T: a stored P that unprotects to T is reused; a stored T is plain text, so it
    // skips this branch and is protected below. A stored form that cannot be unprotected is
    // replaced too.
    if (previous->has_value() && **previous != session_token) {
        if (auto held = protector.unprotect(**previous); held.has_value() && *held == session_token) {
            protected_token = **previous;
        }
    }
    if (!protected_token) {
        // Runs before the delete, so a failure to protect leaves the stored rows as they were.
        auto made = protector.protect(session_token);
        if (!made.has_value()) {
            return std::unexpected(Error{"Cannot protect the account session: " + made.error().message});
        }
        protected_token = std::move(*made);
    }
    if (auto cleared = transaction->execute("DELETE FROM account_values"); !cleared.has_value()) {
        return cleared;
    }
    if (auto set = set_value(*transaction, kSessionKey, quorel_store::to_json_text(*protected_token));
        !set.has_value()) {
        return set;
    }
    const std::pair<std::string_view, const std::optional<std::string>*> rest[] = {
        {"account_id", &account_id}, {"account_email", &email}, {"account_picture_url", &picture_url}};
    for (const auto& [key, value] : rest) {
        // An absent value gets no row, and `load` gives it back as none.
        if (!value->has_value()) {
            continue;
        }
        if (auto set = set_value(*transaction, key, quorel_store::to_json_text(**value)); !set.has_value()) {
            return set;
        }
    }
    if (auto committed = transaction->commit(); !committed.has_value()) {
        return committed;
    }
    // A reused form is still what the new row holds, so it must not be forgotten. An error from
    // here on reaches the caller with the new session already committed.
    if (previous->has_value() && **previous != *protected_token) {
        if (auto forgotten = protector.forget(**previous); !forgotten.has_value()) {
            return std::unexpected(Error{"Cannot forget the replaced account session: " + forgotten.error().message});
        }
    }
    return {};
}

Result<void> clear(const DatabasePool& pool, TokenProtector& protector) {
    auto transaction = quorel_sqlite_manager::begin(pool);
    if (!transaction.has_value()) {
        return std::unexpected(std::move(transaction.error()));
    }
    // Read before the delete, because the protector needs this text afterwards to find what to
    // drop.
    auto stored = read_text_key(*transaction, kSessionKey);
    if (!stored.has_value()) {
        return std::unexpected(std::move(stored.error()));
    }
    if (auto cleared = transaction->execute("DELETE FROM account_values"); !cleared.has_value()) {
        return cleared;
    }
    if (auto committed = transaction->commit(); !committed.has_value()) {
        return committed;
    }
    // Without a stored session there is nothing to forget, so clearing an empty database succeeds.
    if (stored->has_value()) {
        if (auto forgotten = protector.forget(**stored); !forgotten.has_value()) {
            return std::unexpected(Error{"Cannot forget the account session: " + forgotten.error().message});
        }
    }
    return {};
}

}  // namespace quorel_store_persistence::account
