// The playback actor's services as child processes (of the running
// executable by default), through the typed service handle.

#include <utility>

#include "quorel/process/main/runtime/actors/playback/actor.hpp"
#include "quorel/service/definitions.hpp"
#include "quorel/service/typed.hpp"

namespace quorel::process::main::runtime::actors::playback {
namespace {

using Handle = service::handle::TypedServiceHandle<service::definitions::PlaybackService>;

// Adapts the typed service handle to the interface the actor works with. Each call is forwarded as
// it is, so an error string from the handle reaches the actor unchanged.
class HandleProcess final : public PlaybackServiceProcess {
public:
    explicit HandleProcess(Handle handle) : handle_(std::move(handle)) {}

    boost::asio::awaitable<std::expected<void, std::string>> send(
        const quorel_store::PlaybackMainMessage& message) const override {
        return handle_.send(message);
    }
    boost::asio::awaitable<
        std::expected<quorel_async::mpsc::Receiver<quorel_store::PlaybackServiceMessage>, std::string>>
    take_receiver() const override {
        return handle_.take_receiver();
    }
    boost::asio::awaitable<service::handle::ServiceStatus> state() const override { return handle_.state(); }

private:
    // Held by value, so it lives exactly as long as the last shared pointer to this object.
    Handle handle_;
};

// The parameters are taken by value because the coroutine suspends: its frame then owns them, and
// nothing of the caller's has to outlive the call.
boost::asio::awaitable<std::expected<std::shared_ptr<const PlaybackServiceProcess>, std::string>> spawn_process(
    ipc::IpcManager ipc, std::string executable, quorel_store::PlaybackArgs args) {
    service::handle::SpawnOptions options;
    options.enable_gpu = true;
    options.executable = std::move(executable);
    auto spawned = co_await Handle::spawn(ipc, args, std::move(options));
    if (!spawned) {
        co_return std::unexpected(std::move(spawned.error()));
    }
    co_return std::make_shared<const HandleProcess>(std::move(*spawned));
}

}  // namespace

SpawnProcess service_processes(ipc::IpcManager ipc, std::string executable) {
    // The captures are copied on each call and only `args` is moved, so the same function can
    // start any number of processes.
    return [ipc = std::move(ipc), executable = std::move(executable)](quorel_store::PlaybackArgs args) {
        return spawn_process(ipc, executable, std::move(args));
    };
}

PlaybackActorHandle spawn(const quorel_async::Executor& executor, PlaybackInputs inputs) {
    // Built in its own statement, from copies, before `inputs` is moved: within one call the order
    // of evaluating the arguments is unspecified, and the fields could already be empty.
    SpawnProcess processes = service_processes(inputs.ipc, inputs.executable);
    return start(executor, std::move(inputs), std::move(processes));
}

}  // namespace quorel::process::main::runtime::actors::playback
