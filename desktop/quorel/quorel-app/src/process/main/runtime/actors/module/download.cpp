// The download and the checksum test of a module, on the blocking pool:
// libcurl writes the body into a ".part" file beside the module's, it is
// hashed, and only a file that matches takes the module's name.

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include "process/main/runtime/actors/blocking.hpp"
#include "quorel/process/main/runtime/actors/module/actor.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/util/directory.hpp"
#include "quorel/util/file_digest.hpp"

namespace quorel::process::main::runtime::actors::module {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDownloadTarget = "quorel::process::main::runtime::actors::module";

// unique_ptr does not call its deleter for a null pointer, so a failed open never reaches fclose.
// The result of fclose is dropped, which is why fetch flushes explicitly beforehand.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// State shared between fetch and the libcurl callback for one transfer. It owns neither the file
// nor the handle, and it must outlive curl_easy_perform.
struct Transfer {
    Module module;
    std::FILE* file = nullptr;
    CURL* curl = nullptr;
    // Never exceeds max_bytes, since write_chunk refuses a chunk that would cross it; the
    // subtraction there relies on this.
    std::uint64_t done = 0;
    std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
    std::uint64_t max_bytes = 0;
    // libcurl reports one and the same write error for both kinds of refusal, so these flags keep
    // the real cause for fetch.
    bool write_failed = false;
    bool too_large = false;
};

// Called by libcurl for each piece of the body. Returning anything other than the length received
// aborts the transfer, which is how both failures below stop it.
std::size_t write_chunk(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Compares with the room left instead of adding, so the sum cannot overflow. With a limit of
    // 100 and 90 done, a chunk of 20 exceeds the remaining 10 and none of it is written.
    if (length > transfer.max_bytes - transfer.done) {
        transfer.too_large = true;
        return 0;
    }
    if (length > 0 && std::fwrite(data, 1, length, transfer.file) != length) {
        transfer.write_failed = true;
        return 0;
    }
    transfer.done += length;
    const auto now = std::chrono::steady_clock::now();
    // The cast truncates, so 999 ms counts as 0 and progress is logged at most about once a
    // second.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - transfer.last_progress).count() != 0) {
        // The total stays at or below zero when the server announces no length; the percentage is
        // then 0 instead of a division by zero. With 50 of 200 bytes done it is 25.
        curl_off_t total = -1;
        curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        const double total_bytes = total > 0 ? static_cast<double>(total) : 0.0;
        const auto percent =
            total_bytes > 0 ? static_cast<std::uint64_t>(static_cast<double>(transfer.done) / total_bytes * 100) : 0;
        quorel_log::info(kDownloadTarget, "Downloading module {} - progress: {}% ({:.2f} MB / {:.2f} MB)",
                         module_name(transfer.module), percent, static_cast<double>(transfer.done) / 1'000'000,
                         total_bytes / 1'000'000);
        transfer.last_progress = now;
    }
    return length;
}

// Blocks for the whole transfer, so download_module runs it on the blocking pool. On failure a
// partial file may be left behind, which the caller removes.
std::expected<void, std::string> fetch(Module module, const fs::path& path, const std::string& url,
                                       std::uint64_t max_bytes) {
    // Truncates whatever an earlier attempt left, so each download starts from the first byte. The
    // file is declared before the curl handle and is therefore closed after the handle has been
    // cleaned up.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wbe"));
    if (!file) {
        return std::unexpected("unable to create module file: " +
                               std::error_code(errno, std::generic_category()).message());
    }
    std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl) {
        return std::unexpected(std::string("unable to build HTTP client"));
    }
    Transfer transfer{module, file.get(), curl.get()};
    transfer.max_bytes = max_bytes;
    // Has to stay alive while the handle may use it. It starts out empty, so an unfilled buffer
    // can be recognized and the general text for the code used instead.
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Only the web: never a local file or another scheme named by the setting.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // A server may hand the file out from elsewhere; a redirect never leaves
    // https for http.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
    // A download that starts on plain http may be redirected to https, but one that starts on
    // https accepts https targets alone.
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("http:") ? "http,https" : "https");
    // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
    // threads other than the main one.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // An error page is no model: it fails here, before any of it is saved.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    // An announced length too large stops before the body; one that is not
    // announced is counted as it comes.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    // A transfer that stalls would hold the model's lock for good.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit above, the transfer is given up after 60 seconds below one byte per
    // second. There is no cap on the total time, so a slow but steady download can finish.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &write_chunk);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
    const CURLcode code = curl_easy_perform(curl.get());
    // Size is tested first and the write failure next, because both would otherwise show up below
    // as a general curl error. The curl code covers an announced length, the flag a body that grew
    // too large on the way.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(fmt::format("unable to download {}: module is larger than {} bytes", url, max_bytes));
    }
    if (transfer.write_failed) {
        return std::unexpected("unable to write module file: " +
                               std::error_code(errno, std::generic_category()).message());
    }
    if (code != CURLE_OK) {
        return std::unexpected("unable to download " + url + ": " +
                               (error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code)));
    }
    // Data still in the stdio buffer may fail to reach the file, for example on a full disk;
    // flushing here lets that be reported.
    if (std::fflush(file.get()) != 0) {
        return std::unexpected("unable to flush module file: " +
                               std::error_code(errno, std::generic_category()).message());
    }
    return {};
}

}  // namespace

// Used both for a file already in place and for a fresh ".part" file. Hashing runs on the blocking
// pool because it reads the whole file.
boost::asio::awaitable<std::expected<void, std::string>> verify_module(Module module, const fs::path& path,
                                                                       const std::string& expected) {
    quorel_log::info(kDownloadTarget, "Verifying module {} in path: {}", module_name(module), util::directory::debug_path(path));
    // The job's own result holds only success or an error, so the hash travels through this shared
    // string, which the job and the coroutine both keep alive.
    auto computed = std::make_shared<std::string>();
    auto job = [computed, path]() -> std::expected<void, std::string> {
        auto hex = util::sha256_file(path);
        if (!hex) {
            return std::unexpected("unable to hash module: " + hex.error());
        }
        *computed = std::move(*hex);
        return {};
    };
    // An error from the job ends the coroutine here, before the comparison.
    CO_TRY(co_await run_blocking(std::move(job)));
    // The length test makes an empty or cut-off expected digest fail whatever was computed.
    if (expected.size() != 64 || *computed != expected) {
        // download_module recognizes a mismatch by the start of this message, so the two texts
        // must change together.
        co_return std::unexpected("invalid module checksum. expected " + expected + ", got " + *computed);
    }
    co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<void, DownloadError>> download_module(Module module, const fs::path& path,
                                                                           const std::string& url,
                                                                           const std::string& expected,
                                                                           std::uint64_t max_bytes) {
    quorel_log::info(kDownloadTarget, "downloading module: {} to {}", module_name(module), util::directory::debug_path(path));
    // The partial file sits in the same folder as the target, so the rename stays within one file
    // system. For the tiny model it is "whisper-model-ggml-tiny-q5_1.bin.part".
    fs::path part = path;
    part += ".part";
    auto job = [module, part, url, max_bytes]() { return fetch(module, part, url, max_bytes); };
    std::expected<void, DownloadError> outcome;
    if (auto fetched = co_await run_blocking(std::move(job)); !fetched) {
        outcome = std::unexpected(DownloadError{std::move(fetched.error())});
    } else if (auto verified = co_await verify_module(module, part, expected); !verified) {
        // Separates wrong content from a file that could not be hashed; only the former makes the
        // actor refuse further attempts with that digest.
        const bool mismatch = verified.error().starts_with("invalid module checksum");
        outcome = std::unexpected(DownloadError{std::move(verified.error()), mismatch});
    } else {
        std::error_code error;
        // Done only after the check, so an unverified download never appears under the module's
        // real name.
        fs::rename(part, path, error);
        if (!error) {
            co_return outcome;
        }
        outcome = std::unexpected(DownloadError{"unable to rename downloaded module: " + error.message()});
    }
    // Every failure comes through here, a failed rename included. If the file was never created,
    // the removal reports no error and the original outcome is returned unchanged.
    std::error_code error;
    fs::remove(part, error);
    if (error) {
        quorel_log::error(kDownloadTarget, "unable to remove partial module: {}", error.message());
    }
    co_return outcome;
}

}  // namespace quorel::process::main::runtime::actors::module
