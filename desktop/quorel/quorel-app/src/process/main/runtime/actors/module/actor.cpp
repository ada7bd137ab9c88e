/*
 * Hands out the paths of model files, fetching and checking them on first demand. Requests arrive
 * through a channel, and run handles them one at a time, so the actor's state needs no lock. The
 * slow work runs in a separately spawned initialize_module, which never touches that state but
 * reports back through the same channel with a ready or a failed message. Callers wait in a
 * pending list until such a message answers them. A module is used only if it matches its
 * configured SHA-256 digest, whether it was found on disk or downloaded.
 */
#include "quorel/process/main/runtime/actors/module/actor.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorel_async/mutex.hpp"
#include "quorel_log/log.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::process::main::runtime::actors::module {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::module";

struct ModuleInfo {
    Module module;
    std::string_view name;
    std::string_view file_name;
};

// The position of a row must equal the numeric value of its Module, since module_name and
// module_file_name index by that value without searching. The file name is used three times: on
// disk, in the download URL and in the digest list.
constexpr std::array<ModuleInfo, 2> kModules = {{
    {Module::WhisperModelGgmlTinyQ5, "WhisperModelGgmlTinyQ5", "whisper-model-ggml-tiny-q5_1.bin"},
    {Module::WhisperModelGgmlSmallQ5, "WhisperModelGgmlSmallQ5", "whisper-model-ggml-small-q5_1.bin"},
}};

// Held by the model's one running initialization; only ever try-locked.
using ModuleLock = std::shared_ptr<quorel_async::Mutex<std::monostate>>;

// A download whose checksum failed, against the digest it was checked with.
struct RememberedFailure {
    std::string digest;
    std::string error;
};

using Digests = std::expected<std::map<Module, std::string>, std::string>;

// spawn fills this aggregate by position, so a field that is added or moved here needs the same
// change there.
struct ModuleActor {
    // Holds the replies for all modules together in order of arrival; each report takes out only
    // those of its own module.
    std::vector<std::pair<Module, PathReply>> pending;
    quorel_async::mpsc::Sender<ModuleActorRequest> sender;
    std::map<Module, ModuleLock> locks;
    // Filled only by a ready report and never cleared, so once a module is ready its file is not
    // checked again while the actor lives.
    std::map<Module, ModuleFile> ready;
    // Models whose attempt has not reported yet: a request for one waits for
    // that report. Left to the lock alone, a request that came between an
    // attempt's release of the lock and its failure's report started a second
    // attempt, and the first one's failure refused it.
    std::set<Module> initializing;
    quorel_async::mpsc::Receiver<ModuleActorRequest> receiver;
    std::shared_ptr<const ModuleSettings> settings;
    Digests digests;
    // A model whose download failed its checksum would fail the same way for
    // every request, each after a whole download.
    std::map<Module, RememberedFailure> failed;
    // The configuration states already told: each is told once.
    std::set<std::string> told;
};

// Consumes the reply, which can be sent only once. A send that fails is logged and changes nothing
// for the other waiters.
void reply_path(PathReply reply, PathResult result) {
    if (!std::move(reply).send(std::move(result))) {
        quorel_log::error(kTarget, "unable to send module path reply");
    }
}

// A file that is already gone is not an error for fs::remove, so only a real failure to delete is
// logged.
void remove_module_file(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error) {
        quorel_log::error(kTarget, "unable to remove invalid module: {}", error.message());
    }
}

// The references stay valid across the await because they point into the frame of
// initialize_module, which awaits this call.
boost::asio::awaitable<void> report_ready(const quorel_async::mpsc::Sender<ModuleActorRequest>& sender, Module module,
                                          const fs::path& path, const std::string& digest) {
    ModuleActorRequest ready{request::ModuleReady{module, path, digest}};
    auto sent = co_await sender.send(std::move(ready));
    if (!sent) {
        quorel_log::error(kTarget, "unable to send module ready request: {}", sent.error().message());
    }
}

boost::asio::awaitable<void> report_failed(const quorel_async::mpsc::Sender<ModuleActorRequest>& sender,
                                           request::ModuleFailed failure) {
    ModuleActorRequest failed{std::move(failure)};
    if (auto sent = co_await sender.send(std::move(failed)); !sent) {
        quorel_log::error(kTarget, "unable to send module failed request: {}", sent.error().message());
    }
}

// Takes everything by value because it is spawned and outlives the handle call that started it. It
// reports exactly once, ready or failed, unless the lock is already held, in which case it ends
// without a report.
boost::asio::awaitable<void> initialize_module(Module module, fs::path path, std::string digest, ModuleLock lock,
                                               quorel_async::mpsc::Sender<ModuleActorRequest> sender,
                                               std::shared_ptr<const ModuleSettings> settings) {
    // The guard lives in the coroutine frame, so on success the lock is held until after the ready
    // report has been sent.
    auto held = lock->try_lock();
    if (!held) {
        quorel_log::info(kTarget, "module initialization already in progress: {}, skipping", module_name(module));
        co_return;
    }
    std::error_code error;
    // An error while looking counts as "not there" and leads on to the download.
    if (fs::exists(path, error)) {
        auto verified = co_await verify_module(module, path, digest);
        if (verified) {
            co_await report_ready(sender, module, path, digest);
            co_return;
        }
        // This also covers a file that could not be hashed, not just one with the wrong digest.
        // Either way it is removed and the download below gets its chance.
        quorel_log::error(kTarget, "unable to verify existing module: {}, removing it", verified.error());
        remove_module_file(path);
    }
    // The failure carries the digest that was tried, so that the actor can later tell whether the
    // configured digest has changed since.
    request::ModuleFailed failure{module, digest, {}, FailureKind::Other};
    // Tested only after the file on disk, so a module that is already present and valid works
    // without a download server.
    if (!settings->base_url) {
        failure.error = "no model-download server configured: QUOREL_MODULES_BASE_URL is not set";
        failure.kind = FailureKind::Configuration;
    } else {
        const std::string url = *settings->base_url + "/" + std::string(module_file_name(module));
        auto downloaded = co_await download_module(module, path, url, digest, settings->max_download_bytes);
        if (downloaded) {
            co_await report_ready(sender, module, path, digest);
            co_return;
        }
        failure.error = std::move(downloaded.error().message);
        // The distinction matters to the actor: a checksum failure is remembered and not tried
        // again, while any other one, such as a dropped connection, may be retried by the next
        // request.
        failure.kind = downloaded.error().checksum ? FailureKind::Checksum : FailureKind::Other;
    }
    // Unlocked before the failure is told, so that no new attempt that
    // follows it is skipped as already running.
    held.reset();
    co_await report_failed(sender, std::move(failure));
}

// Errors at error level; a configuration state once, as a warning.
void log_failure(ModuleActor& actor, const std::string& line, FailureKind kind) {
    // insert tells whether the line is new. The text itself is the key, so a different
    // configuration message is still logged once of its own.
    if (kind != FailureKind::Configuration) {
        quorel_log::error(kTarget, "{}", line);
    } else if (actor.told.insert(line).second) {
        quorel_log::warn(kTarget, "{}", line);
    }
}

// Answers every waiter of one module with the same error and puts the others back in their order.
// With Tiny, Small, Tiny waiting and Tiny failing, two replies go out and Small remains.
void answer_failed(ModuleActor& actor, Module module, const std::string& error) {
    auto waiting = std::exchange(actor.pending, {});
    for (auto& [which, reply] : waiting) {
        if (which == module) {
            reply_path(std::move(reply), std::unexpected(error));
        } else {
            actor.pending.emplace_back(which, std::move(reply));
        }
    }
}

// A configured folder is created when missing, parents included; otherwise the application's own
// modules directory is used. An error returned from here ends the actor, see run.
std::expected<fs::path, std::string> modules_folder(const ModuleSettings& settings) {
    if (settings.modules_folder) {
        std::error_code error;
        if (!fs::exists(*settings.modules_folder, error)) {
            fs::create_directories(*settings.modules_folder, error);
            if (error) {
                return std::unexpected("Failed to create modules directory: " +
                                       util::directory::debug_path(*settings.modules_folder) + ": " + error.message());
            }
        }
        return *settings.modules_folder;
    }
    auto folder = util::directory::modules_dir();
    if (!folder) {
        return std::unexpected(folder.error().to_string());
    }
    return *folder;
}

// Processes a single message. A returned error is fatal to the actor, so failures that concern one
// module are answered to its waiters and still count as success here; only a missing modules
// folder is returned as an error.
boost::asio::awaitable<std::expected<void, std::string>> handle(ModuleActor& actor, ModuleActorRequest request) {
    if (auto* ready = std::get_if<request::ModuleReady>(&request)) {
        quorel_log::info(kTarget, "module ready: {} -> {}", module_name(ready->module),
                         util::directory::debug_path(ready->path));
        const ModuleFile file{ready->path, ready->digest};
        actor.ready[ready->module] = file;
        actor.initializing.erase(ready->module);
        // The list is taken out first because the loop appends the remaining waiters to
        // actor.pending, which must not be the container being walked.
        auto waiting = std::exchange(actor.pending, {});
        for (auto& [module, reply] : waiting) {
            if (module == ready->module) {
                reply_path(std::move(reply), file);
            } else {
                actor.pending.emplace_back(module, std::move(reply));
            }
        }
        co_return std::expected<void, std::string>();
    }
    if (auto* failed = std::get_if<request::ModuleFailed>(&request)) {
        const std::string line = failed->kind == FailureKind::Configuration
                                     ? "unable to initialize module: " + failed->error
                                     : "unable to download module: " + failed->error;
        log_failure(actor, line, failed->kind);
        // Only a checksum failure is kept, with its digest; the check further down compares that
        // digest with the current one.
        if (failed->kind == FailureKind::Checksum) {
            actor.failed[failed->module] = RememberedFailure{failed->digest, failed->error};
        }
        // From here on a new request for this module may start another attempt.
        actor.initializing.erase(failed->module);
        answer_failed(actor, failed->module, failed->error);
        co_return std::expected<void, std::string>();
    }
    auto& get = std::get<request::GetModulePath>(request);
    // A ready module is answered at once, without reading the digests again.
    if (auto found = actor.ready.find(get.module); found != actor.ready.end()) {
        // The reply is optional: a request without one merely gets the module prepared.
        if (get.reply) {
            reply_path(std::move(*get.reply), found->second);
        }
        co_return std::expected<void, std::string>();
    }
    // Queued before the checks below, so that each of their failures reaches this caller through
    // answer_failed, and so that a caller who arrives during a running attempt is answered by its
    // report.
    if (get.reply) {
        actor.pending.emplace_back(get.module, std::move(*get.reply));
    }
    quorel_log::info(kTarget, "initializing module: {}", module_name(get.module));
    if (actor.initializing.contains(get.module)) {
        quorel_log::info(kTarget, "module initialization already in progress: {}, skipping", module_name(get.module));
        co_return std::expected<void, std::string>();
    }
    // The list is read again for each request that gets this far, so a corrected file takes effect
    // without a restart. With no file set, the digests given to spawn stay in use.
    if (actor.settings->digests_file) {
        actor.digests = read_digests(*actor.settings->digests_file);
    }
    if (!actor.digests) {
        log_failure(actor, "unable to initialize module: " + actor.digests.error(), FailureKind::Configuration);
        answer_failed(actor, get.module, actor.digests.error());
        co_return std::expected<void, std::string>();
    }
    auto digest = actor.digests->find(get.module);
    if (digest == actor.digests->end()) {
        // Without a digest nothing can vouch for the file.
        const std::string error = "no digest configured for module: " + std::string(module_name(get.module));
        log_failure(actor, "unable to initialize module: " + error, FailureKind::Configuration);
        answer_failed(actor, get.module, error);
        co_return std::expected<void, std::string>();
    }
    // The same digest gets the old error back without a download. If digest A failed and the list
    // now names B, the entry is dropped and a new attempt begins.
    if (auto remembered = actor.failed.find(get.module); remembered != actor.failed.end()) {
        if (remembered->second.digest == digest->second) {
            answer_failed(actor, get.module, remembered->second.error);
            co_return std::expected<void, std::string>();
        }
        actor.failed.erase(remembered);
    }
    // Indexing creates an empty pointer on first use, which is filled here. The mutex is then
    // kept, so successive attempts for a module share one lock.
    auto& lock = actor.locks[get.module];
    if (!lock) {
        lock = std::make_shared<quorel_async::Mutex<std::monostate>>();
    }
    auto folder = modules_folder(*actor.settings);
    if (!folder) {
        co_return std::unexpected(std::move(folder.error()));
    }
    // Marked before the spawn; the mark is cleared only when the attempt's report is handled.
    actor.initializing.insert(get.module);
    auto executor = co_await boost::asio::this_coro::executor;
    // The digest is copied into the coroutine, since a later request may replace actor.digests
    // while this attempt is still running.
    quorel_async::spawn(executor, initialize_module(get.module, *folder / module_file_name(get.module),
                                                    digest->second, lock, actor.sender, actor.settings));
    co_return std::expected<void, std::string>();
}

// Owns the actor for its whole life. The next message is received only after the current one has
// been handled, which is what keeps the state free of races.
boost::asio::awaitable<void> run(ModuleActor actor) {
    for (;;) {
        auto request = co_await actor.receiver.recv();
        if (!request) {
            co_return;
        }
        auto handled = co_await handle(actor, std::move(*request));
        if (!handled) {
            quorel_log::error(kTarget, "unable to initialize module actor: {}", handled.error());
            // Closing drops the waiting replies and refuses later senders.
            actor.receiver.close();
            co_return;
        }
    }
}

std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::string_view module_name(Module module) { return kModules[static_cast<std::size_t>(module)].name; }

std::string_view module_file_name(Module module) { return kModules[static_cast<std::size_t>(module)].file_name; }

// Compares the whole name, including case, and gives nullopt for an unknown one.
std::optional<Module> module_by_name(std::string_view name) {
    for (const auto& info : kModules) {
        if (info.name == name) {
            return info.module;
        }
    }
    return std::nullopt;
}

// Reads a list in the format of sha256sum. The first malformed line rejects the whole text, even
// if it concerns no known module, and the line is named in the error.
std::expected<std::map<Module, std::string>, std::string> parse_digests(std::string_view text) {
    std::map<Module, std::string> digests;
    for (std::size_t number = 1; !text.empty(); ++number) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline leaves an empty view, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // Blank lines are skipped but still counted, so the number in an error matches the line in
        // an editor.
        if (line.find_first_not_of(" \t") == std::string_view::npos) {
            continue;
        }
        // "<digest>  <name>" in text mode, "<digest> *<name>" in binary mode.
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) {
            return std::unexpected(fmt::format("line {}: not in the form \"<sha256>  <file name>\"", number));
        }
        std::string digest(line.substr(0, 64));
        if (digest.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return std::unexpected(fmt::format("line {}: the digest is not 64 hexadecimal digits", number));
        }
        // verify_module compares digests as plain strings, so the case is settled here. The lambda
        // takes unsigned char because tolower is undefined for negative values.
        std::transform(digest.begin(), digest.end(), digest.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::string_view name = line.substr(66);
        // Other files in the list are ignored. If a name occurs twice, the later line wins.
        for (const auto& info : kModules) {
            if (info.file_name == name) {
                digests[info.module] = digest;
            }
        }
    }
    return digests;
}

// A directory or a missing file is refused before any reading. Errors from the parser get the path
// put in front.
std::expected<std::map<Module, std::string>, std::string> read_digests(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return std::unexpected("unable to read module digests: " + util::directory::debug_path(file));
    }
    auto digests = parse_digests(read_text(file));
    if (!digests) {
        return std::unexpected("invalid module digests: " + util::directory::debug_path(file) + ": " + digests.error());
    }
    return digests;
}

// A variable that is set but empty counts as not set.
ModuleSettings settings_from_environment() {
    ModuleSettings settings;
    if (const char* base = std::getenv("QUOREL_MODULES_BASE_URL"); base != nullptr && *base != '\0') {
        std::string url = base;
        // The download URL is joined with its own slash, so "models//" becomes "models" here and
        // later "models/" plus the file name.
        while (url.ends_with('/')) {
            url.pop_back();
        }
        settings.base_url = std::move(url);
    }
    // A file named by the variable is taken without checking that it exists; read_digests reports
    // that when a module is requested. The bundled list is looked for only when no file is named.
    if (const char* named = std::getenv("QUOREL_MODULES_SHA256_FILE"); named != nullptr && *named != '\0') {
        settings.digests_file = named;
    } else if (auto beside = util::directory::resource_path("modules.sha256")) {
        settings.digests_file = *beside;
    }
    if (!settings.digests_file) {
        quorel_log::warn(kTarget, "no module digests found: every module initialization will fail");
    }
    return settings;
}

// The file or the error arrives later through the reply; the value returned here concerns only the
// sending of the request.
boost::asio::awaitable<SendResult> ModuleActorHandle::get_module_path(Module module,
                                                                       std::optional<PathReply> reply) const {
    return send_request(requests_, ModuleActorRequest{request::GetModulePath{module, std::move(reply)}});
}

ModuleActorHandle spawn(const quorel_async::Executor& executor, ModuleSettings settings) {
    auto [sender, receiver] = quorel_async::mpsc::channel<ModuleActorRequest>(kRequestCapacity);
    // Copied out first, because settings is moved into the shared pointer below.
    Digests digests = settings.digests;
    // The sender is copied into the actor, which passes it to each attempt for its report; the
    // original moves into the returned handle.
    ModuleActor actor{{},
                      sender,
                      {},
                      {},
                      {},
                      std::move(receiver),
                      std::make_shared<const ModuleSettings>(std::move(settings)),
                      std::move(digests),
                      {},
                      {}};
    quorel_async::spawn(executor, run(std::move(actor)));
    return ModuleActorHandle(std::move(sender));
}

}  // namespace quorel::process::main::runtime::actors::module
