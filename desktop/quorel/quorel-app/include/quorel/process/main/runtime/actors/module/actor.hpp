#pragma once

// The module actor: keeps the downloadable speech models ("modules") in the
// modules folder and hands out the path of a verified file. A model that is
// missing, or whose file fails its SHA-256 test, is downloaded from the
// model-download server and verified again first. Each model is prepared by
// one initialization task at a time; waiting clients are answered when it
// reports the model ready.
//
// The server's address is the setting QUOREL_MODULES_BASE_URL (none: every
// download fails); the expected digests come from a file in `sha256sum`
// form, QUOREL_MODULES_SHA256_FILE or "resources/modules.sha256" beside the
// executable. A model without a digest is never handed out. A download whose
// checksum fails is not tried again for the same digest in this process:
// later requests get the same error at once, until the digest file changes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_async/oneshot.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::module {

inline constexpr std::size_t kRequestCapacity = 1024;

enum class Module : std::uint8_t {
    WhisperModelGgmlTinyQ5 = 0,
    WhisperModelGgmlSmallQ5 = 1,
};

// "WhisperModelGgmlSmallQ5".
std::string_view module_name(Module module);
// "whisper-model-ggml-small-q5_1.bin".
std::string_view module_file_name(Module module);
// By variant name.
std::optional<Module> module_by_name(std::string_view name);

// A verified model file and the digest it was verified against, so that the
// task that loads it can check it is still that file.
struct ModuleFile {
    std::filesystem::path path;
    std::string digest;
    bool operator==(const ModuleFile&) const = default;
};
// The file, or why the model cannot be made ready.
using PathResult = std::expected<ModuleFile, std::string>;
using PathReply = quorel_async::oneshot::Sender<PathResult>;

// What kind of failure a model's initialization met.
enum class FailureKind : std::uint8_t {
    // A state of the installation (no digest, no download server): told
    // once as a warning.
    Configuration,
    // The downloaded file does not match its digest: remembered.
    Checksum,
    // Anything else (the network, the disk): tried again on the next request.
    Other,
};

namespace request {
struct GetModulePath {
    Module module;
    std::optional<PathReply> reply;
};
// From an initialization task to the actor itself.
struct ModuleReady {
    Module module;
    std::filesystem::path path;
    std::string digest;
};
// From an initialization task that failed: its waiting clients get the error.
struct ModuleFailed {
    Module module;
    std::string digest;
    std::string error;
    FailureKind kind = FailureKind::Other;
};
}  // namespace request

using ModuleActorRequest = std::variant<request::GetModulePath, request::ModuleReady, request::ModuleFailed>;

class ModuleActorHandle {
public:
    explicit ModuleActorHandle(quorel_async::mpsc::Sender<ModuleActorRequest> requests)
        : requests_(std::move(requests)) {}

    // Asks for the model to be made ready; `reply`, when given, receives the
    // verified file once it is, or the reason it cannot be. Fails only when
    // the actor has ended.
    boost::asio::awaitable<SendResult> get_module_path(Module module, std::optional<PathReply> reply) const;

private:
    quorel_async::mpsc::Sender<ModuleActorRequest> requests_;
};

struct ModuleSettings {
    // "http://host[:port]"; the model's URL is this, "/" and its file name.
    std::optional<std::string> base_url;
    // 64 lowercase hexadecimal digits per model.
    std::map<Module, std::string> digests;
    // Read again, in place of `digests`, whenever a model is asked for that
    // is not ready: an edited file takes effect without a restart.
    std::optional<std::filesystem::path> digests_file;
    // In place of the modules folder of the application folder (tests).
    std::optional<std::filesystem::path> modules_folder;
    // A download that grows past this stops: the largest model is a few
    // hundred megabytes.
    std::uint64_t max_download_bytes = std::uint64_t{1} << 30;
};

// The settings of the environment and the digests file's path.
ModuleSettings settings_from_environment();

// The digests of a text in `sha256sum` form ("<digest>  <file name>" per
// line), lower-cased, for the models' file names; lines naming other files
// and empty lines are ignored. A line of another form, or whose digest is not
// 64 hexadecimal digits, is an error naming the line: "line <n>: ...".
std::expected<std::map<Module, std::string>, std::string> parse_digests(std::string_view text);

// `parse_digests` of a file; its errors start with the file's quoted path.
std::expected<std::map<Module, std::string>, std::string> read_digests(const std::filesystem::path& file);

ModuleActorHandle spawn(const quorel_async::Executor& executor, ModuleSettings settings);

// The checksum test: "unable to hash module: <cause>", or "invalid module
// checksum. expected <expected>, got <actual>".
boost::asio::awaitable<std::expected<void, std::string>> verify_module(Module module,
                                                                       const std::filesystem::path& path,
                                                                       const std::string& expected);

// GET `url` into `path` with ".part" appended (truncated first), logging
// progress at most once a second, `verify_module` it, then rename it to
// `path`: a file under the model's name is always a whole one. Redirects to
// https are followed, and to http when `url` is http. An HTTP error status,
// or a body larger than `max_bytes`, fails the download; a failed download
// leaves no ".part" file.
struct DownloadError {
    std::string message;
    bool checksum = false;
};
boost::asio::awaitable<std::expected<void, DownloadError>> download_module(Module module,
                                                                         const std::filesystem::path& path,
                                                                         const std::string& url,
                                                                         const std::string& expected,
                                                                         std::uint64_t max_bytes);

}  // namespace quorel::process::main::runtime::actors::module
