#include "portal_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "quorel_capture/screen_sample.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_time/time.hpp"
#include "screen_mailbox.hpp"

namespace quorel_capture::linux::capture::screen::portal_session {

namespace {

using quorel_sample::VideoSampleFormat;
using session::Message;

constexpr std::string_view kPortalTarget = "quorel_capture::linux::capture::screen::portal_session";

// The portal's tokens by source id, for later takes: the portal then
// restores the user's choice without asking again. One for the process,
// reached from every portal session's thread: all of it under `mutex`.
struct RestoreTokens {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> tokens;
    std::optional<std::filesystem::path> file;

    std::optional<std::string> get(const std::string& id) {
        std::lock_guard lock(mutex);
        const auto found = tokens.find(id);
        return found == tokens.end() ? std::nullopt : std::optional(found->second);
    }
    void set(const std::string& id, const std::optional<std::string>& token) {
        std::lock_guard lock(mutex);
        if (token && valid_token(*token) && id.find('\n') == std::string::npos) {
            tokens[id] = *token;
        } else {
            tokens.erase(id);
        }
        save();
    }
    void keep_in(const std::filesystem::path& path) {
        std::lock_guard lock(mutex);
        file = path;
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t space = line.find(' ');
            if (space != std::string::npos && valid_token(line.substr(0, space))) {
                tokens[line.substr(space + 1)] = line.substr(0, space);
            }
        }
    }

private:
    // The portal's tokens are UUIDs; anything else is not written back.
    static bool valid_token(const std::string& token) {
        return !token.empty() && token.size() <= 128 && std::ranges::all_of(token, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
        });
    }
    // Whole or not at all: a new file of the user's alone, then renamed.
    void save() const {
        if (!file) {
            return;
        }
        std::string text;
        for (const auto& [id, token] : tokens) {
            text += token + " " + id + "\n";
        }
        const std::filesystem::path part = file->string() + ".part";
        const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) {
            ::close(fd);
        }
        std::error_code ignored;
        if (!written || ::rename(part.c_str(), file->c_str()) != 0) {
            quorel_log::warn(kPortalTarget, "Could not keep the screen sharing choices in {}", file->string());
            std::filesystem::remove(part, ignored);
        }
    }
};

RestoreTokens& restore_tokens() {
    static RestoreTokens tokens;
    return tokens;
}

// The stream's newest frame in B, G, R order (what the sample copy reads),
// written by PipeWire's thread, read at each tick by the session's thread:
// every member under `mutex`.
struct Latest {
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    bool any = false;
    std::optional<std::string> ended;

    // Row by row: a cropped frame's rows lie inside longer ones, and its
    // last row may end where the buffer does.
    void keep(const portal::PipeWireStream::Frame& frame) {
        std::lock_guard lock(mutex);
        const std::size_t row_bytes = std::size_t{frame.width} * 4;
        bytes.resize(row_bytes * frame.height);
        for (std::size_t row = 0; row < frame.height; ++row) {
            std::uint8_t* copy = bytes.data() + row * row_bytes;
            std::memcpy(copy, frame.data + row * frame.stride, row_bytes);
            if (frame.format == VideoSampleFormat::RGBA) {
                for (std::uint8_t* pixel = copy; pixel != copy + row_bytes; pixel += 4) {
                    std::swap(pixel[0], pixel[2]);
                }
            }
        }
        width = frame.width;
        height = frame.height;
        stride = static_cast<std::uint32_t>(row_bytes);
        any = true;
    }
};

// What the thread hands back to `start`: its id once the stream is open, or
// why it could not be opened. The session thread sets it once, `start`'s
// thread waits for it; `result` is under `mutex`.
struct Opened {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::expected<std::uint32_t, CaptureError>> result;

    void set(std::expected<std::uint32_t, CaptureError> value) {
        std::lock_guard lock(mutex);
        result = std::move(value);
        changed.notify_all();
    }
    std::expected<std::uint32_t, CaptureError> wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return result.has_value(); });
        return *result;
    }
};

struct Setup {
    ScreenCaptureConfig entry;
    const portal::PortalScreenSource* source;
    VideoSampleFormat format;
    PacketSender screens;
    ErrorSender errors;
    quorel_shared_pool::ProducerPool pool;
    std::shared_ptr<session::Mailbox> mailbox;
};

// One tick's sample from the newest frame, in the session's format; none
// before the first frame or while the stream is paused.
std::expected<std::shared_ptr<const sample::ScreenSample>, CaptureError> take(Latest& latest, const Setup& setup,
                                                                              const portal::PipeWireStream& stream,
                                                                              quorel_time::Time time) {
    std::lock_guard lock(latest.mutex);
    if (!latest.any || !stream.streaming()) {
        return nullptr;
    }
    const sample::Frame frame{latest.bytes, latest.width, latest.height, latest.stride};
    return sample::from_frame(frame, time, setup.format, setup.pool, setup.entry.region);
}

// The portal session and its stream; the stream's callbacks point into it.
struct Shared {
    Latest latest;
    std::optional<portal::ScreenCastSession> cast;
    std::unique_ptr<portal::PipeWireStream> stream;
};

// Starts the portal session (the portal may ask the user) and opens its
// stream.
std::expected<void, CaptureError> open_stream(const Setup& setup, Shared& shared) {
    // One prompt at a time: two at once would leave the user guessing which
    // source each is for.
    static std::mutex prompting;
    setup.mailbox->sharing.store(SharingStage::Asking, std::memory_order_release);
    std::unique_lock prompt(prompting);
    auto cast = portal::start_screen_cast(
        {setup.source->type(), restore_tokens().get(setup.source->id()), &setup.mailbox->give_up});
    prompt.unlock();
    // Asking is over, shared or not.
    setup.mailbox->sharing.store(SharingStage::None, std::memory_order_release);
    if (!cast) {
        return std::unexpected(cast.error());
    }
    restore_tokens().set(setup.source->id(), cast->restore_token());
    auto fd = TRY(cast->open_pipewire_remote());
    const std::uint32_t node = cast->streams().front().node_id;
    shared.cast = std::move(*cast);
    Latest& latest = shared.latest;
    auto stream = portal::PipeWireStream::open(
        fd, node, [&latest](const portal::PipeWireStream::Frame& frame) { latest.keep(frame); },
        [&latest, mailbox = setup.mailbox](const std::string& reason) {
            {
                std::lock_guard lock(latest.mutex);
                latest.ended = reason;
            }
            static_cast<void>(mailbox->post(Message::Leave));
        });
    if (!stream) {
        return std::unexpected(stream.error());
    }
    shared.stream = std::move(*stream);
    setup.mailbox->sharing.store(SharingStage::Shared, std::memory_order_release);
    return {};
}

// A session whose stream could not be opened (the user cancelled, the portal
// failed) costs no other: it waits like any session and, at the start, ends
// with its error, when the error broadcast has listeners.
std::expected<void, CaptureError> wait_to_fail(const Setup& setup, const CaptureError& error) {
    for (;;) {
        pollfd mailbox{setup.mailbox->fd, POLLIN, 0};
        if (::poll(&mailbox, 1, -1) < 0 && errno != EINTR) {
            return std::unexpected(error);
        }
        for (const Message message : setup.mailbox->take()) {
            if (message == Message::Start) {
                return std::unexpected(error);
            }
            if (message == Message::Quit) {
                return {};
            }
        }
    }
}

// `shared` outlives the call: the error that ends the session goes out
// before the portal's session is closed, which a portal that lost its
// back-end may answer late.
std::expected<void, CaptureError> run(const Setup& setup, Opened& opened, Shared& shared) {
    // A refusal (no privilege) leaves the thread at its ordinary priority.
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), session::kSessionNice));
    const std::string& name = setup.entry.source->name();
    if (setup.mailbox->fd < 0 || setup.entry.frame_rate == 0) {
        return std::unexpected(CaptureError{"Failed to set up the screen sharing session"});
    }
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer < 0) {
        return std::unexpected(CaptureError{"Failed to create frame timer"});
    }
    struct CloseTimer {
        int fd;
        ~CloseTimer() { ::close(fd); }
    } close_timer{timer};
    // Known before the portal answers: the user's choice may take long, and
    // the capture's other sources start meanwhile.
    opened.set(static_cast<std::uint32_t>(::syscall(SYS_gettid)));
    const auto ready = open_stream(setup, shared);
    if (!ready) {
        return wait_to_fail(setup, ready.error());
    }
    Latest& latest = shared.latest;

    session::FrameTicks ticks(setup.entry.frame_rate);
    std::uint64_t captured = 0;
    // Ticks that got no frame while the machine held the thread up.
    std::uint64_t dropped = 0;
    bool started = false;
    bool leave = false;
    std::optional<std::string> failure;
    while (!leave) {
        pollfd fds[2] = {{setup.mailbox->fd, POLLIN, 0}, {timer, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(CaptureError{"Failed to wait for the session's events"});
        }
        if ((fds[0].revents & POLLIN) != 0) {
            for (const Message message : setup.mailbox->take()) {
                if (message == Message::Start && !started) {
                    if (!ticks.start(timer)) {
                        return std::unexpected(CaptureError{"Failed to start capture"});
                    }
                    started = true;
                } else if ((message == Message::Stop && started) || message == Message::Quit) {
                    leave = true;
                } else if (message == Message::Leave) {
                    std::lock_guard lock(latest.mutex);
                    failure = latest.ended.value_or("the session failed");
                    leave = true;
                }
            }
        }
        if (!leave && (fds[1].revents & POLLIN) != 0) {
            std::uint64_t expirations = 0;
            static_cast<void>(::read(timer, &expirations, sizeof expirations));
            const auto due = ticks.take_due();
            if (!due) {
                continue;
            }
            dropped += due->skipped;
            const auto time = quorel_time::Time::from_nanos(due->nanos);
            if (!time) {
                return std::unexpected(CaptureError{"Failed to calculate frame time from its tick"});
            }
            auto made = TRY(take(latest, setup, *shared.stream, *time));
            if (made == nullptr) {
                continue;
            }
            if (!setup.screens.send(CapturePacket{CapturePacket::Video{std::move(made), setup.entry.source}})) {
                return std::unexpected(CaptureError{"Error sending sample"});
            }
            ++captured;
        }
    }
    if (started) {
        quorel_log::info(kPortalTarget, "Screen capture {}: {} frames captured, {} dropped at capture", name, captured,
                         dropped);
    }
    if (failure) {
        return std::unexpected(CaptureError::with_cause("Screen sharing stream ended", *failure));
    }
    quorel_log::debug(kPortalTarget, "Screen capture {} stopped", name);
    return {};
}

}  // namespace

std::expected<ScreenSession, CaptureError> start(const ScreenCaptureConfig& entry, VideoSampleFormat format,
                                                 const PacketSender& screens, const ErrorSender& errors,
                                                 const quorel_shared_pool::ProducerPool& pool) {
    const auto* source = dynamic_cast<const portal::PortalScreenSource*>(entry.source.get());
    if (source == nullptr) {
        return std::unexpected(CaptureError{"Failed to downcast source to PortalScreenSource"});
    }
    auto opened = std::make_shared<Opened>();
    auto mailbox = std::make_shared<session::Mailbox>();
    Setup setup{entry, source, format, screens, errors, pool, mailbox};
    std::jthread thread = quorel_sys::spawn_thread(
        "screen-capture-" + entry.source->name(), [setup = std::move(setup), opened]() {
            Shared shared;
            auto result = run(setup, *opened, shared);
            setup.mailbox->close_box();
            if (!result) {
                quorel_log::error(kPortalTarget, "Error capturing screen {}: {}", setup.entry.source->name(),
                                  result.error().message);
                // Before the stream opened, the error is the start's answer;
                // after, an error packet like every session's.
                std::unique_lock lock(opened->mutex);
                if (!opened->result) {
                    opened->result = std::unexpected(result.error());
                    opened->changed.notify_all();
                    return;
                }
                lock.unlock();
                static_cast<void>(setup.errors.send(CaptureErrorPacket{
                    std::make_shared<const CaptureError>(std::move(result.error())), setup.entry.source}));
            }
        });
    // Never joined, as the X11 sessions: stopping is a message, and the
    // handle is dropped on a runtime thread, which must not wait on the
    // portal's stream to close.
    thread.detach();
    auto thread_id = TRY(opened->wait());
    return ScreenSession(thread_id, std::move(mailbox));
}

}  // namespace quorel_capture::linux::capture::screen::portal_session

namespace quorel_capture::linux::capture::portal {

void keep_restore_tokens_in(const std::filesystem::path& file) { screen::portal_session::restore_tokens().keep_in(file); }

}  // namespace quorel_capture::linux::capture::portal
