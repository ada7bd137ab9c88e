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
// executable. A model without a digest is never handed out.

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

#include "process/main/runtime/actors/request.hpp"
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

using PathReply = quorel_async::oneshot::Sender<std::filesystem::path>;

namespace request {
struct GetModulePath {
    Module module;
    std::optional<PathReply> reply;
};
// From an initialization task to the actor itself.
struct ModuleReady {
    Module module;
    std::filesystem::path path;
};
// From an initialization task that failed: its waiting clients' replies are
// dropped, which tells them.
struct ModuleFailed {
    Module module;
};
}  // namespace request

using ModuleActorRequest = std::variant<request::GetModulePath, request::ModuleReady, request::ModuleFailed>;

class ModuleActorHandle {
public:
    explicit ModuleActorHandle(quorel_async::mpsc::Sender<ModuleActorRequest> requests)
        : requests_(std::move(requests)) {}

    // Asks for the model to be made ready; `reply`, when given, receives the
    // verified file's path once it is; the reply is dropped unanswered when
    // the initialization fails. Fails only when the actor has ended.
    boost::asio::awaitable<SendResult> get_module_path(Module module, std::optional<PathReply> reply) const;

private:
    quorel_async::mpsc::Sender<ModuleActorRequest> requests_;
};

struct ModuleSettings {
    // "http://host[:port]"; the model's URL is this, "/" and its file name.
    std::optional<std::string> base_url;
    // 64 lowercase hexadecimal digits per model.
    std::map<Module, std::string> digests;
    // In place of the modules folder of the application folder (tests).
    std::optional<std::filesystem::path> modules_folder;
    // A download that grows past this stops: the largest model is a few
    // hundred megabytes.
    std::uint64_t max_download_bytes = std::uint64_t{1} << 30;
};

// The settings of the environment and the digests file; a digests file that
// cannot be read leaves the digests empty and is logged.
ModuleSettings settings_from_environment();

// The digests of a text in `sha256sum` form ("<digest>  <file name>" per
// line), for the models' file names; other lines are ignored.
std::map<Module, std::string> parse_digests(std::string_view text);

ModuleActorHandle spawn(const quorel_async::Executor& executor, ModuleSettings settings);

// The checksum test: "unable to hash module: <cause>", or "invalid module
// checksum. expected <expected>, got <actual>".
boost::asio::awaitable<std::expected<void, std::string>> verify_module(Module module,
                                                                       const std::filesystem::path& path,
                                                                       const std::string& expected);

// GET `url` into `path` (truncated first), logging progress at most once a
// second, then `verify_module`. An HTTP error status, or a body larger than
// `max_bytes`, fails the download.
boost::asio::awaitable<std::expected<void, std::string>> download_module(Module module,
                                                                         const std::filesystem::path& path,
                                                                         const std::string& url,
                                                                         const std::string& expected,
                                                                         std::uint64_t max_bytes);

}  // namespace quorel::process::main::runtime::actors::module
