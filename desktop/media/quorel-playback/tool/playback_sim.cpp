// quorel-playback-sim: one playback session on a single-threaded runtime over
// fake sources, driven by one JSON object per line on standard input, its
// one member naming the command (empty lines skipped):
//   {"source":{"lane":"video"|"audio"|"hd","id":ID,"fps":N,"duration":S,
//              "producer":"task"|"thread","fail_register":B}}
//   {"start":{"fps":N}}         prints `started` or `error …`; takes the events
//   {"play":{}} {"pause":{}} {"seek":{"time":S}}
//   {"seek_burst":{"count":N,"time":S}}   that many seeks without yielding
//   {"take_events":{}}          prints `error events already taken`
//   {"drop_source":{"id":ID}}   the source drops its lane without `End`
//   {"sleep":{"ms":N}}
// Each event prints as `event <name>`, then the source id and the sample time
// in seconds, the time of a `TimeUpdate` or the error text. A line that fails
// prints `error ` and the reason. Log records, debug level included, go to
// standard error. At the end of input the session is dropped and the tool
// exits once its events have ended.
//
// A fake source answers each `request` by producing from its position (0, or
// the last seek's time) on, stamped with the last seek id, until its lane has
// fewer than 2 free slots or the duration is reached (then `End`): video
// frames every 1/fps s, audio blocks of 1024 frames at 48 kHz. A "task"
// producer awaits `send` within the request; a "thread" producer hands the
// request to its own thread, which uses `send_blocking`. An HD source answers
// each request with one frame at the requested time (`try_send`).

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <expected>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "audio_block.hpp"
#include "plane_sample.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/value.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_playback/session.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/try.hpp"

namespace {

using boost::asio::awaitable;
using quorel_json::JsonObject;
using quorel_json::JsonValue;
using quorel_playback::Error;
using namespace quorel_playback::channel;
using namespace quorel_playback::session;

// Turns command lines into calls on one playback session and prints what the session reports. A
// reader thread passes the lines through a channel to `Sim::run`, which hands them one at a time
// to `step`. `start` gives the sources gathered so far to the session and spawns `print_events`,
// which runs until the events end. `FakeSource` answers the session's calls, and its items come
// from a `Production`, held by the source itself or by its `ProducerThread`. Sources must be named
// before `start`; playing, pausing and seeking need a started session.
constexpr std::string_view kTarget = "quorel_playback_sim";
constexpr std::uint32_t kAudioRate = 48000;
constexpr std::uint32_t kAudioBlock = 1024;

// Flushes after each line so that a program reading the output through a pipe sees an event when
// it happens. The callers all run on the runtime's thread, so lines do not mix.
void print_line(const std::string& line) {
    std::cout << line << '\n';
    std::cout.flush();
}

// ---- Reading the lines ----

template <typename T>
using Checked = std::expected<T, std::string>;

// "`name` what", built by appending: GCC 12 at -O3 takes a concatenation
// that starts with a literal for an overlapping copy (-Wrestrict).
std::unexpected<std::string> field_error(std::string_view name, std::string_view what) {
    std::string message = "`";
    message += name;
    message += "` ";
    message += what;
    return std::unexpected(std::move(message));
}

// The pointer leads into `object` and is good only while that object lives.
Checked<const JsonValue*> member(const JsonObject& object, std::string_view name) {
    const JsonValue* value = object.find(name);
    if (value == nullptr) {
        return field_error(name, "is missing");
    }
    return value;
}

// Tries each form in which the JSON value may hold a number, so `{"time":2}` and `{"time":2.5}`
// both work. A missing member's error is passed on by `TRY`.
Checked<double> number(const JsonObject& object, std::string_view name) {
    auto value = TRY(member(object, name));
    if (const double* f = value->as_f64()) {
        return *f;
    }
    if (const std::uint64_t* u = value->as_u64()) {
        return static_cast<double>(*u);
    }
    if (const std::int64_t* i = value->as_i64()) {
        return static_cast<double>(*i);
    }
    return field_error(name, "must be a number");
}

// Unlike `number`, converts nothing: a value that is not held as an unsigned integer is refused.
Checked<std::uint64_t> count(const JsonObject& object, std::string_view name) {
    auto value = TRY(member(object, name));
    if (const std::uint64_t* u = value->as_u64()) {
        return *u;
    }
    return field_error(name, "must be a whole number");
}

Checked<std::string> text(const JsonObject& object, std::string_view name) {
    auto value = TRY(member(object, name));
    if (const auto* s = value->as_string()) {
        return std::string(s->view());
    }
    return field_error(name, "must be a string");
}

// A missing member and one that is not a boolean both count as false, without an error.
bool flag(const JsonObject& object, std::string_view name) {
    const JsonValue* value = object.find(name);
    return value != nullptr && value->as_bool() != nullptr && *value->as_bool();
}

// ---- Fake sources ----

quorel_time::Time nanos(double seconds) {
    // Rounds to the nearest nanosecond, since most steps are not whole ones: the second audio
    // block starts at 1024/48000 s, which becomes 21333333 ns.
    return quorel_time::Time{static_cast<std::int64_t>(std::llround(seconds * 1e9)), quorel_time::kNanosecondTimescale};
}

VideoSamplePtr make_frame(double seconds) {
    // Two BGRA pixels of 4 bytes make a row of 8 bytes, and two rows make the 16 zero bytes.
    return std::make_shared<quorel_window::tool::PlaneSample>(
        quorel_sample::VideoSampleFormat::BGRA, 2, 2,
        std::vector<quorel_window::tool::OwnedPlane>{{std::vector<std::uint8_t>(16), 8}}, nanos(seconds));
}

AudioSamplePtr make_block(double seconds) {
    // Silence: the layout is mono, so one float per frame fills the block.
    return std::make_shared<quorel_media_tool::BlockAudioSample>(quorel_sample::AudioSampleChannelLayout::mono(),
                                                                 kAudioRate, kAudioBlock, nanos(seconds),
                                                                 std::vector<float>(kAudioBlock));
}

// What one `source` line asked for. `read_source` fills it, and the source, its production and its
// thread work from their own copies or values taken from it.
struct SourceSpec {
    PlaybackLane lane = PlaybackLane::Video;
    std::string id;
    // Read from the line for a video source only. The default keeps `1.0 / spec.fps` finite in
    // `Production` for an HD source, which makes no use of the step.
    double fps = 30;
    double duration = 1;
    bool on_thread = false;
    bool fail_register = false;
};

// Where a source is in its media for the current seek: the items it makes.
class Production {
public:
    explicit Production(const SourceSpec& spec)
        : lane_(spec.lane),
          step_(spec.lane == PlaybackLane::Audio ? double(kAudioBlock) / kAudioRate : 1.0 / spec.fps),
          duration_(spec.duration) {}

    // Also clears the end mark, so a source that has sent `End` produces again after a seek. Items
    // made from here on carry the new id; those already sent keep the old one.
    void seek(double time, std::uint32_t seek_id) {
        start_ = time;
        index_ = 0;
        seek_id_ = seek_id;
        ended_ = false;
    }

    // The next item to send, or nothing once `End` went.
    template <class Item>
    std::optional<Item> next() {
        if (ended_) {
            return std::nullopt;
        }
        // Multiplies instead of adding up steps, so rounding errors do not pile up over a long
        // run.
        const double time = start_ + static_cast<double>(index_) * step_;
        // With 4 fps and a duration of 1, a seek to 0.5 gives frames at 0.5 and 0.75, then `End`
        // at 1.0. A seek to the duration or past it gives `End` at once.
        if (time >= duration_) {
            ended_ = true;
            return Item::end(seek_id_);
        }
        ++index_;
        // Chosen at compile time, because the two branches return different types and only one
        // fits `Item`.
        if constexpr (std::is_same_v<Item, VideoSourceItem>) {
            return VideoSourceItem::frame(seek_id_, make_frame(time));
        } else {
            return AudioSourceItem::sample(seek_id_, make_block(time));
        }
    }

    PlaybackLane lane() const { return lane_; }

private:
    PlaybackLane lane_;
    double step_;
    double duration_;
    double start_ = 0;
    std::uint64_t index_ = 0;
    std::uint32_t seek_id_ = 0;
    bool ended_ = false;
};

// A lane's sender, whichever lane the source serves.
using AnySender =
    std::variant<std::monostate, Sender<VideoSourceItem>, Sender<AudioSourceItem>, Sender<VideoSamplePtr>>;

// Produces on its own thread with `send_blocking`, as a decoder thread does.
class ProducerThread {
public:
    struct Register {
        AnySender sender;
    };
    // Commands are handled in the order they were sent, so a request that follows a seek produces
    // from the new position.
    struct Seek {
        double time;
        std::uint32_t seek_id;
    };
    // Carries no time: the thread goes on from where its own production stands.
    struct Request {};
    struct Drop {};
    using Command = std::variant<Register, Seek, Request, Drop>;

    explicit ProducerThread(const SourceSpec& spec) {
        // Unbounded, so that handing over a command does not make the runtime's thread wait for
        // the producer.
        auto [tx, rx] = quorel_async::mpsc::unbounded_channel<Command>();
        commands_.emplace(std::move(tx));
        // The thread's body must be copyable; the receiver is not.
        auto commands = std::make_shared<quorel_async::mpsc::Receiver<Command>>(std::move(rx));
        // The body holds copies of the spec and of the receiver's pointer, not `this`. Its
        // production belongs to this thread alone, so the position needs no lock.
        thread_ = quorel_sys::spawn_thread("producer-" + spec.id, [spec, commands] {
            Production production(spec);
            AnySender sender;
            // Sleeps until a command comes and ends once the command sender is gone. A seek that
            // arrives while `produce` runs is seen only after it returns; items made until then
            // carry the old seek id.
            while (auto command = commands->blocking_recv()) {
                if (auto* reg = std::get_if<Register>(&*command)) {
                    sender = std::move(reg->sender);
                } else if (auto* seek = std::get_if<Seek>(&*command)) {
                    production.seek(seek->time, seek->seek_id);
                } else if (std::holds_alternative<Drop>(*command)) {
                    // Destroys the thread's sender. Requests that come afterwards match neither
                    // lane below and do nothing.
                    sender = std::monostate{};
                } else if (auto* video = std::get_if<Sender<VideoSourceItem>>(&sender)) {
                    produce(*video, production);
                } else if (auto* audio = std::get_if<Sender<AudioSourceItem>>(&sender)) {
                    produce(*audio, production);
                }
            }
        });
    }
    ProducerThread(const ProducerThread&) = delete;
    ProducerThread& operator=(const ProducerThread&) = delete;
    ~ProducerThread() {
        // The order matters: dropping the sender is what ends the thread's loop, and joining first
        // would wait forever. Leaving both to the members' own destructors would do just that,
        // since `thread_` is declared last and so destroyed first.
        commands_.reset();
        thread_.join();
    }

    void send(Command command) { static_cast<void>(commands_->send(std::move(command))); }

private:
    template <class Item>
    static void produce(const Sender<Item>& sender, Production& production) {
        // Checked anew before each item, `End` included. With 4 free slots and nobody reading,
        // three items go out and one slot stays free.
        while (sender.capacity() >= 2) {
            auto item = production.template next<Item>();
            if (!item) {
                return;
            }
            // A failed send ends this request only; the thread goes back to waiting for commands.
            if (auto sent = sender.send_blocking(std::move(*item)); !sent) {
                quorel_log::warn(kTarget, "Failed to send: {}", sent.error().message());
                return;
            }
        }
    }

    // Optional so that the destructor can drop the sender before it joins.
    std::optional<quorel_async::mpsc::UnboundedSender<Command>> commands_;
    std::jthread thread_;
};

// Serves all three interfaces, so one object can go into whichever list its lane calls for. For a
// "thread" source on the video or audio lane, the sender and the live position are in the thread,
// and `sender_` and `production_` here stay unused.
class FakeSource final : public VideoPlaybackSource, public AudioPlaybackSource, public HdVideoPlaybackSource {
public:
    // `production_` is built from the member `spec_`, not from the moved-from parameter, which
    // relies on `spec_` being declared first.
    explicit FakeSource(SourceSpec spec) : spec_(std::move(spec)), production_(spec_) {
        if (spec_.on_thread) {
            thread_ = std::make_unique<ProducerThread>(spec_);
        }
    }

    const SourceSpec& spec() const { return spec_; }
    std::string id() const override { return spec_.id; }

    // The simulated media counts seconds.
    SourceResult seek(PlaybackLane, quorel_time::Ticks at, std::uint32_t seek_id) override {
        const double time = quorel_time::seconds(at);
        if (thread_) {
            thread_->send(ProducerThread::Seek{time, seek_id});
        } else {
            production_.seek(time, seek_id);
        }
        co_return std::expected<void, Error>();
    }

    // Only the HD lane uses `at`. The other lanes go on from the position that the last seek set
    // and later items moved forward.
    SourceResult request(PlaybackLane lane, quorel_time::Ticks at) override {
        const double time = quorel_time::seconds(at);
        // Tested before `thread_`, because an HD sender stays in the source even when the line
        // asked for a "thread" producer.
        if (lane == PlaybackLane::HdVideo) {
            if (auto* hd = std::get_if<Sender<VideoSamplePtr>>(&sender_)) {
                // Does not wait: a frame the lane cannot take is lost and logged, and the request
                // still succeeds.
                if (auto sent = hd->try_send(make_frame(time)); !sent) {
                    quorel_log::error(kTarget, "Failed to send HD frame: {}", sent.error().message());
                }
            }
        } else if (thread_) {
            // Returns as soon as the command is queued, whereas the "task" branches below finish
            // only when their producing stops.
            thread_->send(ProducerThread::Request{});
        } else if (auto* video = std::get_if<Sender<VideoSourceItem>>(&sender_)) {
            co_await produce(*video);
        } else if (auto* audio = std::get_if<Sender<AudioSourceItem>>(&sender_)) {
            co_await produce(*audio);
        }
        co_return std::expected<void, Error>();
    }

    SourceResult register_sender(Sender<VideoSourceItem> sender) override { return keep(std::move(sender)); }
    SourceResult register_sender(Sender<AudioSourceItem> sender) override { return keep(std::move(sender)); }
    SourceResult register_sender(Sender<VideoSamplePtr> sender) override { return keep(std::move(sender)); }

    // The producer goes away without `End`.
    void drop_sender() {
        // The drop queues behind requests already sent to the thread, which are answered first.
        // `sender_` is cleared in either case, as it holds the sender for task and HD sources.
        if (thread_) {
            thread_->send(ProducerThread::Drop{});
        }
        sender_ = std::monostate{};
    }

private:
    template <class Sender>
    SourceResult keep(Sender sender) {
        // On this path the sender is not stored, so it goes away with the coroutine.
        if (spec_.fail_register) {
            co_return std::unexpected(Error{fmt::format("Failed to register source {}", spec_.id)});
        }
        // HD frames are sent from `request` itself, so their sender must not move to the thread.
        if (thread_ && spec_.lane != PlaybackLane::HdVideo) {
            thread_->send(ProducerThread::Register{AnySender(std::move(sender))});
        } else {
            sender_ = std::move(sender);
        }
        co_return std::expected<void, Error>();
    }

    template <class Item>
    // A copy of the lane's sender: `drop_source` may reset the source's own
    // while a send waits.
    awaitable<void> produce(Sender<Item> sender) {
        while (sender.capacity() >= 2) {
            // Asks the shared `production_` each time round, so a seek that runs while a send
            // waits takes effect from the next item on, with its new id.
            auto item = production_.template next<Item>();
            if (!item) {
                co_return;
            }
            auto sent = co_await sender.send(std::move(*item));
            if (!sent) {
                quorel_log::warn(kTarget, "Failed to send: {}", sent.error().message());
                co_return;
            }
        }
    }

    // Must stay ahead of `production_`, which the constructor builds from it.
    SourceSpec spec_;
    Production production_;
    AnySender sender_;
    std::unique_ptr<ProducerThread> thread_;
};

Checked<SourceSpec> read_source(const JsonObject& args) {
    SourceSpec spec;
    auto lane = text(args, "lane");
    auto id = text(args, "id");
    auto duration = number(args, "duration");
    // Reports the first problem in the order lane, id, duration: a line with only a lane gets
    // "`id` is missing".
    if (!lane || !id || !duration) {
        return std::unexpected(!lane ? lane.error() : !id ? id.error() : duration.error());
    }
    if (*lane == "video") {
        spec.lane = PlaybackLane::Video;
        auto fps = number(args, "fps");
        // A zero would make the step infinite and a negative value would run time backwards. A
        // missing `fps` gets the same message.
        if (!fps || *fps <= 0) {
            return std::unexpected("a video source needs a positive `fps`");
        }
        spec.fps = *fps;
    } else if (*lane == "audio") {
        spec.lane = PlaybackLane::Audio;
    } else if (*lane == "hd") {
        spec.lane = PlaybackLane::HdVideo;
    } else {
        // The lane's value stands in the name's place, so "left" reads "`left` is not a lane
        // (video, audio or hd)".
        return field_error(*lane, "is not a lane (video, audio or hd)");
    }
    spec.id = *id;
    spec.duration = *duration;
    // Optional: without it the source produces within the request, as "task" does.
    if (const JsonValue* producer = args.find("producer")) {
        const auto* name = producer->as_string();
        if (name == nullptr || (name->view() != "task" && name->view() != "thread")) {
            return std::unexpected(std::string("`producer` must be \"task\" or \"thread\""));
        }
        spec.on_thread = name->view() == "thread";
    }
    spec.fail_register = flag(args, "fail_register");
    return spec;
}

// ---- Printing the events ----

double seconds_of(const quorel_time::Time& time) { return static_cast<double>(time.value) / time.timescale; }

std::string event_line(const PlaybackSessionEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, PlaybackSessionEvent::Playing>) {
                return "event Playing";
            } else if constexpr (std::is_same_v<E, PlaybackSessionEvent::Paused>) {
                return "event Paused";
            } else if constexpr (std::is_same_v<E, PlaybackSessionEvent::End>) {
                return "event End";
            } else if constexpr (std::is_same_v<E, PlaybackSessionEvent::AudioSample>) {
                return fmt::format("event AudioSample {} {}", e.source_id, seconds_of(e.sample->time()));
            } else if constexpr (std::is_same_v<E, PlaybackSessionEvent::VideoFrame>) {
                return fmt::format("event VideoFrame {} {}", e.source_id, seconds_of(e.sample->time()));
            } else if constexpr (std::is_same_v<E, PlaybackSessionEvent::HdVideoFrame>) {
                return fmt::format("event HdVideoFrame {} {}", e.source_id, seconds_of(e.sample->time()));
            } else if constexpr (std::is_same_v<E, PlaybackSessionEvent::TimeUpdate>) {
                return fmt::format("event TimeUpdate {}", quorel_time::seconds(e.time));
            } else {
                // Takes whatever the branches above leave, so a new kind of event needs its own
                // branch unless it too has `error.message`.
                return "event Error " + e.error.message;
            }
        },
        event.value);
}

// Owns the receiver by value, since the coroutine outlives the call that spawned it.
awaitable<void> print_events(quorel_async::mpsc::Receiver<PlaybackSessionEvent> events) {
    while (auto event = co_await events.recv()) {
        print_line(event_line(*event));
    }
}

// ---- The simulation ----

class Sim {
public:
    awaitable<void> run(quorel_async::mpsc::Receiver<std::string> lines) {
        while (auto line = co_await lines.recv()) {
            // The `\r` lets blank lines with Windows line ends pass as empty.
            if (line->find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            // `step` takes the line by reference, which holds because `line` lives in this
            // coroutine until the step is done.
            auto done = co_await step(*line);
            if (!done) {
                print_line("error " + done.error());
            }
            // Lines already queued would otherwise follow each other without
            // the session running in between, as only `seek_burst` should.
            co_await quorel_async::sleep(std::chrono::milliseconds(0));
        }
        // The session must go first: `print_events` ends when its channel closes, and the join
        // waits for that. Without a successful `start` there is no printer to wait for.
        session_.reset();
        if (printer_) {
            static_cast<void>(co_await printer_->join());
        }
    }

private:
    awaitable<Checked<void>> step(const std::string& line) {
        // `command` and `args` point into this value, so it has to live until the command is done,
        // across every `co_await`.
        auto parsed = quorel_json::parse_text(line);
        if (!parsed) {
            co_return std::unexpected("Invalid line: " + parsed.error().to_string());
        }
        const JsonObject* command = parsed->as_object();
        if (command == nullptr || command->size() != 1) {
            co_return std::unexpected(std::string("a line is an object with one member, the command"));
        }
        const std::string name(command->begin()->first.view());
        static const JsonObject kNoArguments;
        const JsonObject* args = command->begin()->second.as_object();
        // A value that is not an object counts as no arguments: `{"play":1}` plays, and
        // `{"seek":1}` fails with "`time` is missing".
        if (args == nullptr) {
            args = &kNoArguments;
        }
        if (name == "source") {
            auto spec = read_source(*args);
            if (!spec) {
                co_return std::unexpected(spec.error());
            }
            // Takes part from the next `start` on; a session already running does not learn of it.
            sources_.push_back(std::make_shared<FakeSource>(std::move(*spec)));
            co_return Checked<void>();
        }
        if (name == "start") {
            auto fps = count(*args, "fps");
            if (!fps) {
                co_return std::unexpected(fps.error());
            }
            // Limits the value before narrowing it: 4294967296 would otherwise become 0, and here
            // becomes 2147483648.
            co_return co_await start(static_cast<std::uint32_t>(std::min<std::uint64_t>(*fps, 1u << 31)));
        }
        if (name == "sleep") {
            auto ms = count(*args, "ms");
            if (!ms) {
                co_return std::unexpected(ms.error());
            }
            // Suspends only the reading of commands; the session and the printer go on meanwhile.
            co_await quorel_async::sleep(std::chrono::milliseconds(*ms));
            co_return Checked<void>();
        }
        if (name == "drop_source") {
            auto id = text(*args, "id");
            if (!id) {
                co_return std::unexpected(id.error());
            }
            // Goes through the whole list, so sources that share an id all drop their lanes. An id
            // that matches none is no error.
            for (auto& source : sources_) {
                if (source->id() == *id) {
                    source->drop_sender();
                }
            }
            co_return Checked<void>();
        }
        // The commands above work without a session; the ones below use `session_` directly. An
        // unknown name also ends here as long as nothing has started.
        if (!session_) {
            co_return std::unexpected(std::string("no session: `start` first"));
        }
        if (name == "play") {
            session_->play();
        } else if (name == "pause") {
            session_->pause();
        } else if (name == "seek") {
            auto time = number(*args, "time");
            if (!time) {
                co_return std::unexpected(time.error());
            }
            session_->seek(quorel_time::ticks_from_seconds(*time));
        } else if (name == "seek_burst") {
            auto n = count(*args, "count");
            auto time = number(*args, "time");
            if (!n || !time) {
                co_return std::unexpected(!n ? n.error() : time.error());
            }
            // Nothing in the loop awaits, so on the single thread the session cannot run until the
            // last seek is in.
            for (std::uint64_t i = 0; i < *n; ++i) {
                session_->seek(quorel_time::ticks_from_seconds(*time));
            }
        } else if (name == "take_events") {
            auto events = session_->take_events();
            if (!events) {
                co_return std::unexpected(events.error().message);
            }
        } else {
            co_return field_error(name, "is not a command");
        }
        co_return Checked<void>();
    }

    awaitable<Checked<void>> start(std::uint32_t fps) {
        if (session_) {
            co_return std::unexpected(std::string("a session is running already"));
        }
        std::vector<std::shared_ptr<VideoPlaybackSource>> video;
        std::vector<std::shared_ptr<AudioPlaybackSource>> audio;
        std::vector<std::shared_ptr<HdVideoPlaybackSource>> hd;
        // The lists share ownership with `sources_`, which is how `drop_source` still reaches a
        // source once the session has it.
        for (const auto& source : sources_) {
            switch (source->spec().lane) {
                case PlaybackLane::Video: video.push_back(source); break;
                case PlaybackLane::Audio: audio.push_back(source); break;
                case PlaybackLane::HdVideo: hd.push_back(source); break;
            }
        }
        auto session = co_await PlaybackSession::start(std::move(video), std::move(audio), std::move(hd), fps);
        if (!session) {
            // `session_` stays empty, so `start` can be tried again with the same sources.
            co_return std::unexpected(session.error().message);
        }
        session_.emplace(std::move(*session));
        // Taken at once for the printer, which is why a later `take_events` line gets an error.
        auto events = session_->take_events();
        // Printed before the printer is spawned, so it comes ahead of every event line.
        print_line("started");
        printer_.emplace(
            quorel_async::spawn(co_await boost::asio::this_coro::executor, print_events(std::move(*events))));
        co_return Checked<void>();
    }

    std::vector<std::shared_ptr<FakeSource>> sources_;
    std::optional<PlaybackSession> session_;
    std::optional<quorel_async::JoinHandle<void>> printer_;
};

}  // namespace

int main() {
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    // Both streams go to standard error, which keeps standard output to the lines that
    // `print_line` writes.
    static_cast<void>(quorel_log::set_logger(
        std::make_unique<TerminalLogger>(quorel_log::LevelFilter::Debug, "quorel-playback-sim",
                                         ColorStream(STDERR_FILENO, false), ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(quorel_log::LevelFilter::Debug);

    // Standard input is read on a thread of its own: the runtime's one
    // thread must stay free to run the session between lines.
    auto [line_tx, line_rx] = quorel_async::mpsc::unbounded_channel<std::string>();
    // The thread owns the only line sender. When input ends the thread ends and the sender goes
    // with it, which closes the channel and lets `Sim::run` finish.
    std::jthread reader = quorel_sys::spawn_thread("stdin", [tx = std::move(line_tx)] {
        std::string line;
        while (std::getline(std::cin, line)) {
            static_cast<void>(tx.send(line));
        }
    });

    {
        // Declared before `sim`, so that the session's and sources' remains are destroyed while
        // the runtime still exists. The flush below then also covers records logged during that
        // teardown.
        auto runtime = quorel_async::Runtime::current_thread("playback-sim");
        Sim sim;
        runtime.block_on(sim.run(std::move(line_rx)));
    }
    quorel_log::flush();
    return 0;
}
