#pragma once

// Per-user protection of the account's session token before it is stored.
// With a session bus and a keyring the token lives in the Secret Service and
// the database holds a reference to it; otherwise it is encrypted under a
// random key kept in a file only the user can read. Never stored in clear.

#include <memory>
#include <string>
#include <string_view>

#include "quorel_sqlite_manager/error.hpp"

namespace quorel_store_persistence {

class TokenProtector {
public:
    virtual ~TokenProtector() = default;

    // The text to store in place of `token`.
    virtual quorel_sqlite_manager::Result<std::string> protect(std::string_view token) = 0;
    // The token behind a stored text. A text in none of the protected forms
    // is a plain token of an older file and comes back as it is.
    virtual quorel_sqlite_manager::Result<std::string> unprotect(std::string_view stored) = 0;
    // Drops what a stored text refers to (the keyring item), so a token the
    // program no longer uses cannot be read back. A text that refers to
    // nothing, or to a keyring out of reach, has nothing to drop.
    virtual quorel_sqlite_manager::Result<void> forget(std::string_view stored) = 0;
};

// Keeps the open file `fd`, named `what` in messages ("the key file ..."),
// the user's alone: a regular file of this user loses any access for
// others; another user's file, or anything but a regular file, is refused.
quorel_sqlite_manager::Result<void> keep_private(int fd, const std::string& what);

// Encrypts under the key in `key_file` (32 random bytes, created with mode
// 0600 when missing).
std::unique_ptr<TokenProtector> key_file_protector(std::string key_file);

// The Secret Service when a session bus and a keyring are there, else the key
// file "account.key" in `data_folder`; either reads what the other stored
// while it is available. Keyring items name `data_folder`: each data folder
// keeps, replaces and drops its own.
std::unique_ptr<TokenProtector> default_protector(const std::string& data_folder);

}  // namespace quorel_store_persistence
