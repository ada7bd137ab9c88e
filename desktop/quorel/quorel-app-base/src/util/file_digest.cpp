/*
 * Computes a file's SHA-256 as lowercase hex, feeding it to OpenSSL in blocks of 64 KiB so that
 * memory use does not grow with the file. The two deleters release the stream and the digest
 * context on every return, and failures to open or read come back as text.
 */
#include "quorel_sys/error_text.hpp"
#include "quorel/util/file_digest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace quorel::util {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
    // The "e" sets close-on-exec, so a program started meanwhile does not inherit the descriptor.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        return std::unexpected(quorel_sys::errno_text(errno));
    }
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(std::string("SHA-256 is not available"));
    }
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (read > 0) {
            EVP_DigestUpdate(context.get(), buffer.data(), read);
        }
        // A short read means either the end or a failure, and only ferror tells them apart. A file
        // of exactly 65536 bytes needs a second read, of 0 bytes, to finish.
        if (read < buffer.size()) {
            if (std::ferror(file.get())) {
                return std::unexpected(quorel_sys::errno_text(errno));
            }
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    // The 32 bytes give 64 characters, as 02x keeps leading zeros: 0x0a becomes "0a".
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

}  // namespace quorel::util
