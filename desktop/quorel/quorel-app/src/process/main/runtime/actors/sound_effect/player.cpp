// The beep player over the PulseAudio client library. The connection runs
// its own main loop on the player's thread, iterated only while the player
// waits for the server's answer to an operation.

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/scache.h>
#include <pulse/stream.h>

#include <memory>
#include <utility>

#include "quorel/process/main/runtime/actors/sound_effect/actor.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::process::main::runtime::actors::sound_effect {
namespace {

constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::sound_effect";
// Names both the upload stream and the sample to play. The server files the sample under the
// stream's name, so the two uses must agree.
constexpr const char* kSampleName = "quorel-countdown-beep";

struct MainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
// Disconnects before dropping the reference, so the connection is closed even if something else
// still holds the context.
struct ContextUnref {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct StreamUnref {
    void operator()(pa_stream* stream) const { pa_stream_unref(stream); }
};
struct OperationUnref {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};

// One connection to the sound server, used from a single thread. It can be moved, as open() does
// when it returns: the context refers to the main loop on the heap, not to this object.
class SoundServer {
public:
    // Connected, with the sound in the server's sample cache.
    static std::expected<SoundServer, std::string> open(const DecodedSound& sound) {
        SoundServer server;
        server.loop_.reset(pa_mainloop_new());
        if (!server.loop_) {
            return std::unexpected(std::string("unable to create the sound main loop"));
        }
        server.context_.reset(pa_context_new(pa_mainloop_get_api(server.loop_.get()), "Quorel"));
        if (!server.context_) {
            return std::unexpected(std::string("unable to create the sound context"));
        }
        // With no server running this fails instead of starting one. A result of zero or more
        // means only that connecting has begun; the loop below waits for its end.
        if (pa_context_connect(server.context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return std::unexpected(server.last_error());
        }
        for (;;) {
            // The state is looked at before each iteration, because iterate() blocks and a state
            // already reached might bring no further event.
            const pa_context_state_t state = pa_context_get_state(server.context_.get());
            if (state == PA_CONTEXT_READY) {
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state) || !server.iterate()) {
                return std::unexpected(server.last_error());
            }
        }
        TRY(server.upload(sound));
        return server;
    }

    // Asks the server to play the cached sound; returns once it has
    // started, not when it ends.
    std::expected<void, std::string> play() {
        struct Outcome {
            bool done = false;
            bool success = false;
        } outcome;
        // Captures nothing, so that it converts to the plain function pointer the library takes;
        // the outcome travels through the user pointer. It runs inside iterate(), on this same
        // thread, so plain flags are enough.
        auto on_done = [](pa_context*, int success, void* user) {
            auto* result = static_cast<Outcome*>(user);
            result->done = true;
            result->success = success != 0;
        };
        // The null device selects the server's default output, and PA_VOLUME_NORM plays the sample
        // at its own level.
        std::unique_ptr<pa_operation, OperationUnref> operation(
            pa_context_play_sample(context_.get(), kSampleName, nullptr, PA_VOLUME_NORM, on_done, &outcome));
        if (!operation) {
            return std::unexpected(last_error());
        }
        while (!outcome.done) {
            // An operation is cancelled when the connection goes down. Its callback then never
            // comes, and without this check the loop would wait for it in vain.
            if (pa_operation_get_state(operation.get()) == PA_OPERATION_CANCELLED || !iterate()) {
                return std::unexpected(last_error());
            }
        }
        // The server answered but did not play the sample, for instance because it is no longer in
        // the cache.
        if (!outcome.success) {
            return std::unexpected(last_error());
        }
        return {};
    }

private:
    std::expected<void, std::string> upload(const DecodedSound& sound) {
        // Matches what decode_wav delivers: it accepts 32-bit floating point only and leaves the
        // bytes in the file's little-endian order.
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sound.sample_rate, static_cast<std::uint8_t>(sound.channels)};
        // Needed although the sound was decoded: decode_wav refuses only zero channels and a zero
        // rate, while the server also has upper limits.
        if (!pa_sample_spec_valid(&spec)) {
            return std::unexpected(std::string("invalid sample format"));
        }
        std::unique_ptr<pa_stream, StreamUnref> stream(pa_stream_new(context_.get(), kSampleName, &spec, nullptr));
        if (!stream) {
            return std::unexpected(last_error());
        }
        // The server wants the full length in bytes up front. The stored beep has 4872 samples,
        // which makes 19488 bytes.
        const std::size_t length = sound.samples.size() * sizeof(float);
        if (pa_stream_connect_upload(stream.get(), length) < 0) {
            return std::unexpected(last_error());
        }
        // Connecting is asynchronous, and data can be written only once the stream is ready.
        TRY(wait_stream(stream.get(), PA_STREAM_READY));
        // With no free callback the library makes its own copy, so the samples need to live only
        // for this call.
        if (pa_stream_write(stream.get(), sound.samples.data(), length, nullptr, 0, PA_SEEK_RELATIVE) < 0 ||
            pa_stream_finish_upload(stream.get()) < 0) {
            return std::unexpected(last_error());
        }
        // The server ends an upload stream once the sample is complete, so here termination is the
        // success to wait for.
        return wait_stream(stream.get(), PA_STREAM_TERMINATED);
    }

    std::expected<void, std::string> wait_stream(pa_stream* stream, pa_stream_state_t wanted) {
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            // Tested before the failure states, since PA_STREAM_TERMINATED is the goal of one
            // caller and an error for the other.
            if (state == wanted) {
                return {};
            }
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED || !iterate()) {
                return std::unexpected(last_error());
            }
        }
    }

    // Blocks until there is something to handle; false means that the loop failed or was told to
    // quit.
    bool iterate() { return pa_mainloop_iterate(loop_.get(), 1, nullptr) >= 0; }

    // Needs an existing context, which is why the first two failures in open() carry fixed texts.
    std::string last_error() const { return pa_strerror(pa_context_errno(context_.get())); }

    // Declared first: the context goes before its main loop.
    std::unique_ptr<pa_mainloop, MainloopFree> loop_;
    std::unique_ptr<pa_context, ContextUnref> context_;
};

}  // namespace

// Decodes and uploads once, then plays on request. If either preparation fails, the receiver goes
// with this function and no beep is played for the rest of this actor's life.
void play_beep(quorel_async::mpsc::Receiver<BeepRequest> requests) {
    auto sound = decode_wav(beep_wav());
    if (!sound) {
        quorel_log::error(kTarget, "Failed to decode beep sound effect: {}", sound.error());
        return;
    }
    auto server = SoundServer::open(*sound);
    if (!server) {
        quorel_log::error(kTarget, "Failed to create audio stream: {}", server.error());
        return;
    }
    // Ends when the channel yields no more requests. A failed beep is only logged, and the next
    // request tries again on the same connection.
    while (requests.blocking_recv()) {
        if (auto played = server->play(); !played) {
            quorel_log::error(kTarget, "Failed to play countdown beep sound effect: {}", played.error());
        }
    }
}

boost::asio::awaitable<SendResult> SoundEffectActorHandle::request_beep() const {
    return send_request(requests_, BeepRequest{});
}

SoundEffectActorHandle spawn(const quorel_async::Executor& executor) {
    auto [sender, receiver] = quorel_async::mpsc::channel<BeepRequest>(kRequestCapacity);
    // Both the wait for requests and the main loop block, so they get a blocking thread and not
    // one of the coroutine workers. The lambda is mutable because the receiver is moved out of it.
    quorel_async::spawn_blocking(executor, [receiver = std::move(receiver)]() mutable { play_beep(std::move(receiver)); });
    return SoundEffectActorHandle(std::move(sender));
}

}  // namespace quorel::process::main::runtime::actors::sound_effect
