/*
 * Turns a session token into a text fit for the database and back, either by encrypting it with a
 * key kept in a file or by putting it in the user's keyring and storing only its slot name. The
 * prefix of the stored text records which way was used. `default_protector` looks for a keyring
 * once; after that, writing follows what was found and reading follows the prefix. The key file is
 * created on the first `protect` that needs it, and the key then stays in memory until the
 * protector is destroyed.
 */
#include "quorel_store_persistence/token_protector.hpp"
#include "quorel_sys/error_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <libsecret/secret.h>
#include <sodium.h>

#include "quorel_sys/file.hpp"

namespace quorel_store_persistence {

using quorel_sqlite_manager::Error;
using quorel_sqlite_manager::Result;

namespace {

// The stored forms; anything else is a plain token.
constexpr std::string_view kSecretboxPrefix = "secretbox:";
// `DefaultProtector` sends texts with this prefix to the keyring and all others to the key file
// protector.
constexpr std::string_view kSecretServicePrefix = "secret-service:";
constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;

// May be called repeatedly: `sodium_init` returns 1 when the library is already set up, so only a
// negative result is a failure.
Result<void> sodium_ready() {
    if (sodium_init() < 0) {
        return std::unexpected(Error{"libsodium cannot be initialised"});
    }
    return {};
}

using quorel_sys::errno_text;

}  // namespace

// Works on an open descriptor rather than a path, so the file that is checked is the very one the
// caller goes on to use.
Result<void> keep_private(int fd, const std::string& what) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(Error{"Cannot read the mode of " + what + ": " + errno_text(errno)});
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(Error{"Refusing " + what + ": it is not a regular file"});
    }
    // The owner can change the mode back at will, so narrowing the mode only helps on a file of
    // our own user.
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(
            Error{"Refusing " + what + ": it belongs to another user (uid " + std::to_string(info.st_uid) + ")"});
    }
    // The mask 077 picks the group and other bits. Mode 0644 leaves 044 and is changed to 0600;
    // mode 0600 leaves 0 and is not touched.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        return std::unexpected(Error{"Cannot close " + what + " to other users: " + errno_text(errno)});
    }
    return {};
}

namespace {

Result<std::array<unsigned char, kKeySize>> read_key(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    quorel_sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(Error{"Cannot open the key file " + path + ": " + errno_text(errno)});
    }
    // A key another user can read or write protects nothing.
    if (auto private_file = keep_private(fd.get(), "the key file " + path); !private_file.has_value()) {
        return std::unexpected(std::move(private_file.error()));
    }
    std::array<unsigned char, kKeySize> key{};
    std::size_t got = 0;
    // `read` may deliver fewer bytes than asked for, so it is repeated until the key is full. An
    // interrupted call is retried; end of file or another error ends the loop with `got` too
    // small.
    while (got < key.size()) {
        const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    unsigned char extra = 0;
    // The file must hold exactly one key. With a key of 32 bytes, a file of 31 leaves `got` at 31,
    // and one of 33 lets the extra read return 1; both are refused, and what was read is wiped.
    if (got != key.size() || ::read(fd.get(), &extra, 1) != 0) {
        sodium_memzero(key.data(), key.size());
        return std::unexpected(Error{"The key file " + path + " does not hold a key"});
    }
    return key;
}

// Writes a new key beside the final name and links it into place, so a
// reader never sees a half-written key and two creators agree on one.
Result<std::array<unsigned char, kKeySize>> create_key(const std::string& path) {
    std::array<unsigned char, kKeySize> key{};
    crypto_secretbox_keygen(key.data());
    // `mkostemp` overwrites the six X in place with a unique ending, so the name needs a writable
    // buffer. The file lies in the key's own folder because a hard link cannot cross file systems.
    std::string temporary = path + ".XXXXXX";
    quorel_sys::Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(Error{"Cannot create the key file " + path + ": " + errno_text(errno)});
    }
    // mkostemp creates the file with mode 0600 already; this states it.
    ::fchmod(fd.get(), S_IRUSR | S_IWUSR);
    const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    std::error_code written = quorel_sys::write_all(fd.get(), bytes);
    // The bytes are flushed to disk before the final name exists, so that after a crash the name
    // does not stand for a key that was not yet written out.
    if (!written && ::fsync(fd.get()) != 0) {
        written = std::error_code(errno, std::generic_category());
    }
    if (written) {
        ::unlink(temporary.c_str());
        return std::unexpected(Error{"Cannot write the key file " + path + ": " + written.message()});
    }
    // `link` fails when the name is taken, where a rename would replace the other creator's key
    // and make tokens sealed with it unreadable.
    const int linked = ::link(temporary.c_str(), path.c_str());
    // Saved at once, since the `unlink` below may change `errno`.
    const int link_error = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        sodium_memzero(key.data(), key.size());
        // Another creator was first: its key is the valid one, so our own is dropped and theirs is
        // read.
        if (link_error == EEXIST) {
            return read_key(path);
        }
        return std::unexpected(Error{"Cannot create the key file " + path + ": " + errno_text(link_error)});
    }
    return key;
}

// Stores a token as the prefix followed by base64 of the nonce, the authentication tag and the
// encrypted text, in that order. `protect` and `unprotect` must agree on this layout.
class KeyFileProtector final : public TokenProtector {
public:
    explicit KeyFileProtector(std::string path) : path_(std::move(path)) {}
    ~KeyFileProtector() override {
        if (key_.has_value()) {
            sodium_memzero(key_->data(), key_->size());
        }
    }

    Result<std::string> protect(std::string_view token) override {
        // Comes before any other libsodium call here, because `load_key` also initialises the
        // library. Only this side may create a key.
        auto key = load_key(true);
        if (!key.has_value()) {
            return std::unexpected(std::move(key.error()));
        }
        // With a nonce of 24 bytes and a tag of 16, a token of 100 bytes needs 140 bytes, which
        // become 188 base64 characters.
        std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size());
        unsigned char* nonce = sealed.data();
        // A nonce must not be used twice with one key, so each call draws a new one. Protecting
        // the same token twice therefore gives two different texts.
        randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
        crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(token.data()),
                              token.size(), nonce, (*key)->data());
        const std::size_t encoded_size = sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL);
        std::string encoded(encoded_size, '\0');
        sodium_bin2base64(encoded.data(), encoded.size(), sealed.data(), sealed.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        // The encoded size includes the terminating zero that libsodium writes; it is cut off
        // here.
        encoded.resize(std::strlen(encoded.c_str()));
        return std::string(kSecretboxPrefix) + encoded;
    }

    Result<std::string> unprotect(std::string_view stored) override {
        // A token stored in plain form is handed back unchanged, without needing a key.
        if (!stored.starts_with(kSecretboxPrefix)) {
            return std::string(stored);
        }
        const std::string_view encoded = stored.substr(kSecretboxPrefix.size());
        // Base64 decodes to fewer bytes than it has characters, so the encoded length is room
        // enough; `size` receives the real length.
        std::vector<unsigned char> sealed(encoded.size());
        std::size_t size = 0;
        // With no end pointer passed, trailing characters that are not base64 also count as an
        // error. The length test keeps the subtraction for `text_size` from wrapping around.
        if (sodium_base642bin(sealed.data(), sealed.size(), encoded.data(), encoded.size(), nullptr, &size, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) != 0 ||
            size < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
            return std::unexpected(Error{"the stored session token is damaged"});
        }
        // No key is created here: a new one could not open a text sealed with the old.
        auto key = load_key(false);
        if (!key.has_value()) {
            return std::unexpected(std::move(key.error()));
        }
        const std::size_t text_size = size - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
        std::string token(text_size, '\0');
        // Opening checks the tag as well, so a wrong key and an altered text both end here rather
        // than giving a garbled token.
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(token.data()),
                                       sealed.data() + crypto_secretbox_NONCEBYTES,
                                       size - crypto_secretbox_NONCEBYTES, sealed.data(), (*key)->data()) != 0) {
            return std::unexpected(Error{"the stored session token does not open with the key in " + path_});
        }
        return token;
    }

    // The key stays: it protects nothing readable without a stored text.
    Result<void> forget(std::string_view) override { return {}; }

private:
    // Returns a pointer into `key_` that is used after the lock is released. That holds because
    // `key_` is set once and not changed again before the destructor, so the pointer must not
    // outlive the protector.
    Result<const std::array<unsigned char, kKeySize>*> load_key(bool create) {
        std::lock_guard lock(mutex_);
        if (key_.has_value()) {
            return &*key_;
        }
        // Must precede `create_key`, which draws random bytes for the key.
        if (auto ready = sodium_ready(); !ready.has_value()) {
            return std::unexpected(std::move(ready.error()));
        }
        struct stat info {};
        // Anything at the path, a link too, counts: opening it refuses a link.
        const bool exists = ::lstat(path_.c_str(), &info) == 0;
        if (!exists && !create) {
            return std::unexpected(Error{"the key file " + path_ + " that protected the session token is missing"});
        }
        // If a file appears between the `lstat` and the creation, the link in `create_key` fails
        // and the file's key is read instead.
        auto key = exists ? read_key(path_) : create_key(path_);
        if (!key.has_value()) {
            return std::unexpected(std::move(key.error()));
        }
        // The member keeps its own copy, so the local one is wiped.
        key_ = *key;
        sodium_memzero(key->data(), key->size());
        return &*key_;
    }

    std::string path_;
    // The key is read once; a protector may be shared between threads, each
    // of which may protect or reveal: `key_` is read and set under it.
    std::mutex mutex_;
    std::optional<std::array<unsigned char, kKeySize>> key_;
};

const SecretSchema* session_schema() {
    // Static, so the pointer handed out stays valid for the whole run. The entry with a null name
    // ends the attribute list.
    static const SecretSchema schema = {
        "org.quorel.AccountSession",
        SECRET_SCHEMA_NONE,
        {{"slot", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"data_folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    return &schema;
}

// Takes ownership of `error`: the message is copied first, then the error is freed, so the caller
// must not use it again. A null error gives "unknown error".
std::string take_message(GError* error) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) {
        g_error_free(error);
    }
    return message;
}

// A keyring reached through the Secret Service: the database keeps the slot
// name under which the token is stored, and the item names the data folder
// whose session it is, so that two data folders of one user (another
// XDG_DATA_HOME, another execution scope) leave each other's items alone.
class SecretServiceProtector final : public TokenProtector {
public:
    explicit SecretServiceProtector(std::string data_folder) : data_folder_(std::move(data_folder)) {}

    Result<std::string> protect(std::string_view token) override {
        if (auto ready = sodium_ready(); !ready.has_value()) {
            return std::unexpected(std::move(ready.error()));
        }
        // 16 random bytes become 32 hex digits. The buffer has 33 places because `sodium_bin2hex`
        // also writes a terminating zero, which `pop_back` removes.
        std::array<unsigned char, 16> random{};
        randombytes_buf(random.data(), random.size());
        std::string slot(random.size() * 2 + 1, '\0');
        sodium_bin2hex(slot.data(), slot.size(), random.data(), random.size());
        slot.pop_back();
        // One session per data folder: its older slots hold tokens that are
        // no longer used.
        GError* error = nullptr;
        // Matches on the folder alone, so it clears the items of every slot of this folder. It has
        // to run before the store, or it would remove the new item too.
        secret_password_clear_sync(session_schema(), nullptr, &error, "data_folder", data_folder_.c_str(), nullptr);
        // A failed clean-up does not stop the save. The pointer is reset because GLib expects a
        // null error when the next call starts.
        if (error != nullptr) {
            g_error_free(error);
            error = nullptr;
        }
        const std::string text(token);
        // The attributes are name and value pairs closed by a null. `unprotect` and `forget` find
        // the item by `slot`, and the clean-up above finds it by `data_folder`.
        if (!secret_password_store_sync(session_schema(), SECRET_COLLECTION_DEFAULT, "Quorel account session",
                                        text.c_str(), nullptr, &error, "slot", slot.c_str(), "data_folder",
                                        data_folder_.c_str(), nullptr)) {
            return std::unexpected(Error{"the keyring refused the session token: " + take_message(error)});
        }
        return std::string(kSecretServicePrefix) + slot;
    }

    Result<std::string> unprotect(std::string_view stored) override {
        // Expects a text that starts with the prefix, which `DefaultProtector` has checked;
        // `substr` throws on a text shorter than the prefix.
        const std::string slot(stored.substr(kSecretServicePrefix.size()));
        GError* error = nullptr;
        gchar* password = secret_password_lookup_sync(session_schema(), nullptr, &error, "slot", slot.c_str(), nullptr);
        if (error != nullptr) {
            return std::unexpected(Error{"the keyring cannot be read: " + take_message(error)});
        }
        // A null result without an error means that the keyring answered but has no item for this
        // slot, hence a message of its own.
        if (password == nullptr) {
            return std::unexpected(Error{"the keyring holds no session token for this account"});
        }
        std::string token(password);
        // libsecret's own function has to free this text; it also clears the memory.
        secret_password_free(password);
        return token;
    }

    // By the slot alone: an item stored before items named their folder
    // goes too.
    Result<void> forget(std::string_view stored) override {
        const std::string slot(stored.substr(kSecretServicePrefix.size()));
        GError* error = nullptr;
        secret_password_clear_sync(session_schema(), nullptr, &error, "slot", slot.c_str(), nullptr);
        // Only an error counts as failure. When no item matches, the call succeeds, so a slot can
        // be forgotten twice.
        if (error != nullptr) {
            return std::unexpected(Error{"the keyring cannot drop the session token: " + take_message(error)});
        }
        return {};
    }

private:
    std::string data_folder_;
};

// Tells whether a token could be stored in the keyring now: there must be a session bus address, a
// Secret Service that answers, and a default collection to hold the item.
bool secret_service_available() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Without a bus address the service is not contacted at all.
    if (bus == nullptr || *bus == '\0') {
        return false;
    }
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) {
        if (error != nullptr) {
            g_error_free(error);
        }
        return false;
    }
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    // The alias may also have no collection without any error being set, so `available` depends on
    // the collection and the error is only freed.
    if (error != nullptr) {
        g_error_free(error);
    }
    const bool available = collection != nullptr;
    if (collection != nullptr) {
        g_object_unref(collection);
    }
    g_object_unref(service);
    return available;
}

// Chooses between the two protectors. New tokens go to the keyring if there is one, else to the
// key file; stored texts go by their prefix, whatever would be chosen for a new token.
class DefaultProtector final : public TokenProtector {
public:
    DefaultProtector(std::unique_ptr<TokenProtector> keyring, std::string key_file)
        : keyring_(std::move(keyring)), file_(std::move(key_file)) {}

    Result<std::string> protect(std::string_view token) override {
        return keyring_ != nullptr ? keyring_->protect(token) : file_.protect(token);
    }

    Result<std::string> unprotect(std::string_view stored) override {
        if (stored.starts_with(kSecretServicePrefix)) {
            // The key file cannot help here, since the stored text holds only a slot name and not
            // the token.
            if (keyring_ == nullptr) {
                return std::unexpected(Error{"the session token is kept in a keyring that is not available"});
            }
            return keyring_->unprotect(stored);
        }
        // Covers both the encrypted form and plain tokens, which `KeyFileProtector` tells apart
        // itself.
        return file_.unprotect(stored);
    }

    Result<void> forget(std::string_view stored) override {
        if (stored.starts_with(kSecretServicePrefix)) {
            // Without a keyring this reports success and leaves the item where it is, so
            // forgetting a session does not depend on the keyring being present.
            return keyring_ != nullptr ? keyring_->forget(stored) : Result<void>{};
        }
        return file_.forget(stored);
    }

private:
    std::unique_ptr<TokenProtector> keyring_;
    // Present even when there is a keyring, so that texts encrypted earlier with the key file can
    // still be opened. Constructing it does not touch the file.
    KeyFileProtector file_;
};

}  // namespace

std::unique_ptr<TokenProtector> key_file_protector(std::string key_file) {
    return std::make_unique<KeyFileProtector>(std::move(key_file));
}

// The keyring is looked for once, here. If one appears later, it is used only by a protector made
// after that.
std::unique_ptr<TokenProtector> default_protector(const std::string& data_folder) {
    std::unique_ptr<TokenProtector> keyring;
    if (secret_service_available()) {
        keyring = std::make_unique<SecretServiceProtector>(data_folder);
    }
    // For the folder "/data/q" the key file is "/data/q/account.key". A null `keyring` tells
    // `DefaultProtector` to use that file for new tokens.
    return std::make_unique<DefaultProtector>(std::move(keyring),
                                              (std::filesystem::path(data_folder) / "account.key").string());
}

}  // namespace quorel_store_persistence
