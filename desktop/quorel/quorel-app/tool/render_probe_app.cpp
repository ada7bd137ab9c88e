// The application's part of `quorel-render-probe`: a project's render
// timeline (`adapt`) and the playback service's renderer threads
// (`renderers`, then `rseek`, `rrender`, `rparam`, `rtimeline`, `rdrain`),
// with `threads` and `sleep` to watch them. See docs/tools.md.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "quorel_playback/channel.hpp"
#include "quorel_render/error.hpp"
#include "quorel_store/model.hpp"
#include "quorel_sys/try.hpp"
#include "render_probe.hpp"
#include "quorel/service/services/playback/options.hpp"
#include "quorel/service/services/playback/render.hpp"
#include "quorel/shared/timeline/render.hpp"

namespace quorel_render_probe {
namespace {

namespace channel = quorel_playback::channel;
namespace playback = quorel::service::services::playback;
using playback::render::PlaybackRenderers;
using playback::render::RendererKind;
using quorel_json::JsonObject;
using quorel_json::JsonValue;
using Answer = std::expected<std::string, std::string>;

std::unexpected<std::string> failed(std::string message) { return std::unexpected(std::move(message)); }

std::expected<const JsonValue*, std::string> field(const JsonObject& object, std::string_view name) {
    const JsonValue* value = object.find(name);
    if (value == nullptr) {
        return failed("missing field `" + std::string(name) + '`');
    }
    return value;
}

// A member read by the store's own JSON reader.
template <typename T>
std::expected<T, std::string> read_member(const JsonObject& object, std::string_view name) {
    auto value = TRY(field(object, name));
    T out{};
    const quorel_json::Status status = quorel_json::read_tree(*value, [&](quorel_json::Source& source) {
        using quorel_store::read_json;
        return read_json(source, out);
    });
    if (!status) {
        return failed("`" + std::string(name) + "`: " + status.error().to_string());
    }
    return out;
}

std::expected<double, std::string> number(const JsonObject& object, std::string_view name) {
    return read_member<double>(object, name);
}

std::expected<quorel_render::timeline::Timeline, std::string> timeline_member(const JsonObject& object) {
    auto value = TRY(field(object, "timeline"));
    const JsonObject* timeline = value->as_object();
    if (timeline == nullptr) {
        return failed("`timeline` must be an object");
    }
    return read_probe_timeline(*timeline);
}

// A name or the request channel's byte (any other byte is the video one).
std::expected<RendererKind, std::string> kind_member(const JsonObject& object) {
    auto value = TRY(field(object, "kind"));
    if (value->as_string() != nullptr) {
        const std::string name_text(value->as_string()->view());
        const std::string* name = &name_text;
        if (*name == "Video" || *name == "Audio" || *name == "HdVideo") {
            return *name == "Audio" ? RendererKind::Audio
                                    : (*name == "HdVideo" ? RendererKind::HdVideo : RendererKind::Video);
        }
        return failed("unknown renderer kind `" + *name + "`");
    }
    auto byte = read_member<std::uint8_t>(object, "kind");
    if (!byte) {
        return std::unexpected(byte.error());
    }
    return *byte <= 2 ? static_cast<RendererKind>(*byte) : RendererKind::Video;
}

double seconds_of(const quorel_time::Time& time) {
    return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

std::string size_of(const quorel_sample::VideoSample& frame) {
    return std::to_string(frame.width()) + "x" + std::to_string(frame.height());
}

// The names of this process's threads, sorted.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) {
            names.push_back(name);
        }
    }
    std::ranges::sort(names);
    return names;
}

bool renderer_threads_running() {
    const auto names = thread_names();
    return std::ranges::any_of(names, [](const std::string& name) {
        return name == "video_renderer" || name == "audio_renderer";
    });
}

// The session's end of the three lanes, as a playback session registers them.
struct Lanes {
    channel::Receiver<channel::VideoSourceItem> video;
    channel::Receiver<channel::AudioSourceItem> audio;
    channel::Receiver<channel::VideoSamplePtr> hd;
};

class AppProbe final : public Extension {
public:
    ~AppProbe() override { release(); }

    std::optional<Answer> run(const std::string& op, const JsonObject& request) override {
        if (op == "adapt") {
            return adapt(request);
        }
        if (op == "renderers") {
            return spawn(request);
        }
        if (op == "rseek" || op == "rrender" || op == "rparam" || op == "rtimeline" || op == "rdrain") {
            if (!renderers_) {
                return failed("no renderers: send `renderers` first");
            }
            return drive(op, request);
        }
        if (op == "threads") {
            quorel_json::JsonArray names;
            for (auto& name : thread_names()) {
                names.push_back(JsonValue(std::move(name)));
            }
            return "threads " + quorel_json::write_text(JsonValue(std::move(names)));
        }
        if (op == "sleep") {
            auto ms = read_member<std::uint32_t>(request, "ms");
            if (!ms) {
                return failed(ms.error());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
            return std::string("ok");
        }
        return std::nullopt;
    }

private:
    static Answer adapt(const JsonObject& request) {
        auto project = read_member<quorel_store::Project>(request, "project");
        if (!project) {
            return failed(project.error());
        }
        auto skip = read_member<bool>(request, "skip_selected_transitions");
        if (!skip) {
            return failed(skip.error());
        }
        auto built = quorel::shared::timeline::render::build_segments(*project, *skip);
        if (!built) {
            return failed(built.error());
        }
        return "timeline " + quorel_render::timeline::debug_text(built->timeline) + "\nduration " +
               quorel_render::time_text(built->duration);
    }

    Answer spawn(const JsonObject& request) {
        auto resolution = read_member<std::pair<std::uint32_t, std::uint32_t>>(request, "resolution");
        if (!resolution) {
            return failed(resolution.error());
        }
        auto quality = read_member<quorel_store::PlaybackQuality>(request, "quality");
        if (!quality) {
            return failed(quality.error());
        }
        auto timeline = timeline_member(request);
        if (!timeline) {
            return failed(timeline.error());
        }
        auto models = quorel::shared::timeline::render::noise_cancelling_model_paths();
        if (!models) {
            return failed(models.error().to_string());
        }
        release();
        auto options = playback::playback_renderer_options({.width = resolution->first,
                                                            .height = resolution->second,
                                                            .quality = *quality,
                                                            .deep_filter_model_path = models->deep_filter,
                                                            .recurrent_model_path = models->recurrent});
        auto spawned = PlaybackRenderers::spawn(runtime_.executor(), std::move(options.video),
                                                std::move(options.audio), std::move(options.hd_video));
        if (!spawned) {
            return failed(spawned.error());
        }
        renderers_ = std::move(*spawned);
        auto [video_tx, video_rx] = channel::channel<channel::VideoSourceItem>(30);
        auto [audio_tx, audio_rx] = channel::channel<channel::AudioSourceItem>(15);
        auto [hd_tx, hd_rx] = channel::channel<channel::VideoSamplePtr>(2);
        lanes_.emplace(Lanes{std::move(video_rx), std::move(audio_rx), std::move(hd_rx)});
        auto registered = runtime_.block_on(register_all(renderers_, std::move(video_tx), std::move(audio_tx),
                                                         std::move(hd_tx), std::move(*timeline)));
        if (!registered) {
            return failed(registered.error().message);
        }
        return std::string("ok");
    }

    static boost::asio::awaitable<std::expected<void, quorel_playback::Error>> register_all(
        std::shared_ptr<PlaybackRenderers> renderers, channel::Sender<channel::VideoSourceItem> video,
        channel::Sender<channel::AudioSourceItem> audio, channel::Sender<channel::VideoSamplePtr> hd,
        quorel_render::timeline::Timeline timeline) {
        CO_TRY(co_await renderers->register_video_source(std::move(video)));
        CO_TRY(co_await renderers->register_audio_source(std::move(audio)));
        CO_TRY(co_await renderers->register_hd_video_source(std::move(hd)));
        auto set = co_await renderers->set_timeline(std::move(timeline));
        co_return set;
    }

    Answer drive(const std::string& op, const JsonObject& request) {
        std::expected<void, quorel_playback::Error> sent;
        if (op == "rseek" || op == "rrender") {
            auto kind = kind_member(request);
            if (!kind) {
                return failed(kind.error());
            }
            auto time = number(request, "time");
            if (!time) {
                return failed(time.error());
            }
            if (op == "rseek") {
                auto seek_id = read_member<std::uint32_t>(request, "seek_id");
                if (!seek_id) {
                    return failed(seek_id.error());
                }
                sent = runtime_.block_on(renderers_->seek(*kind, quorel_time::ticks_from_seconds(*time), *seek_id));
            } else {
                sent = runtime_.block_on(renderers_->render(*kind, quorel_time::ticks_from_seconds(*time)));
            }
        } else if (op == "rparam") {
            auto key = read_member<std::string>(request, "key");
            auto value = read_member<std::string>(request, "value");
            if (!key || !value) {
                return failed(!key ? key.error() : value.error());
            }
            sent = runtime_.block_on(renderers_->set_parameter(std::move(*key), std::move(*value)));
        } else if (op == "rtimeline") {
            auto timeline = timeline_member(request);
            if (!timeline) {
                return failed(timeline.error());
            }
            sent = runtime_.block_on(renderers_->set_timeline(std::move(*timeline)));
        } else {
            return drain(request);
        }
        if (!sent) {
            return failed(sent.error().message);
        }
        return std::string("ok");
    }

    // Prints what the lanes hold, draining them until at least the counts of
    // `min` (items of each lane) and of `ends` (`End` items of the video and
    // audio lanes) have gone by, 10 s at most: a renderer may still be
    // filling a lane from an earlier seek when the items waited for come.
    // With `audio_file`, each audio block's values go into that file (raw
    // 32-bit floats) at the place of its time.
    Answer drain(const JsonObject& request) {
        std::optional<std::string> audio_file;
        if (request.find("audio_file") != nullptr) {
            auto file = read_member<std::string>(request, "audio_file");
            if (!file) {
                return failed(file.error());
            }
            audio_file = std::move(*file);
        }
        struct Wanted {
            std::size_t video = 0;
            std::size_t audio = 0;
            std::size_t hd = 0;
        };
        Wanted min;
        Wanted ends;
        for (auto [key, wanted] : {std::pair{"min", &min}, {"ends", &ends}}) {
            const JsonValue* counts = request.find(key);
            if (counts == nullptr || counts->as_object() == nullptr) {
                continue;
            }
            for (auto [name, count] : {std::pair{"video", &wanted->video}, {"audio", &wanted->audio}, {"hd", &wanted->hd}}) {
                if (counts->as_object()->find(name) != nullptr) {
                    auto value = read_member<std::uint32_t>(*counts->as_object(), name);
                    if (!value) {
                        return failed(value.error());
                    }
                    *count = *value;
                }
            }
        }
        std::string answer;
        const auto line = [&](const std::string& text) {
            answer += text;
            answer += '\n';
        };
        Wanted seen;
        Wanted seen_ends;
        const auto drain_once = [&] {
            while (auto item = lanes_->video.try_recv()) {
                if (!*item) {
                    break;
                }
                ++seen.video;
                if (const auto* frame = std::get_if<channel::VideoSourceItem::Frame>(&(*item)->value)) {
                    line("item video " + std::to_string(frame->seek_id) + " " +
                         quorel_render::time_text(seconds_of(frame->sample->time())) + " " + size_of(*frame->sample));
                } else {
                    ++seen_ends.video;
                    line("end video " + std::to_string((*item)->seek_id()));
                }
            }
            while (auto item = lanes_->audio.try_recv()) {
                if (!*item) {
                    break;
                }
                ++seen.audio;
                if (const auto* block = std::get_if<channel::AudioSourceItem::Sample>(&(*item)->value)) {
                    line("item audio " + std::to_string(block->seek_id) + " " +
                         quorel_render::time_text(seconds_of(block->sample->time())) + " " +
                         std::to_string(block->sample->samples()));
                    if (audio_file) {
                        write_block(*audio_file, *block->sample);
                    }
                } else {
                    ++seen_ends.audio;
                    line("end audio " + std::to_string((*item)->seek_id()));
                }
            }
            while (auto item = lanes_->hd.try_recv()) {
                if (!*item) {
                    break;
                }
                ++seen.hd;
                line("item hd " + quorel_render::time_text(seconds_of((**item)->time())) + " " + size_of(***item));
            }
        };
        const auto done = [&] {
            return seen.video >= min.video && seen.audio >= min.audio && seen.hd >= min.hd &&
                   seen_ends.video >= ends.video && seen_ends.audio >= ends.audio;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        drain_once();
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            drain_once();
        }
        return answer + "drained";
    }

    static void write_block(const std::string& file, const quorel_sample::AudioSample& block) {
        if (!std::filesystem::exists(file)) {
            std::ofstream(file, std::ios::binary).close();
        }
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        const auto data = block.data();
        const std::span<const float> values = data->samples();
        const std::int64_t index = block.time().value * block.sample_rate() / block.time().timescale;
        out.seekp(index * static_cast<std::int64_t>(sizeof(float)));
        out.write(reinterpret_cast<const char*>(values.data()),
                  static_cast<std::streamsize>(values.size() * sizeof(float)));
    }

    // Lets the renderer threads go and waits (5 s at most) for them to end,
    // so that none is still unwinding when the probe exits.
    void release() {
        if (!renderers_) {
            return;
        }
        renderers_.reset();
        runtime_.block_on(quorel_async::sleep(std::chrono::milliseconds(1)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (renderer_threads_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        lanes_.reset();
    }

    quorel_async::Runtime runtime_ = quorel_async::Runtime::current_thread("render-probe");
    std::shared_ptr<PlaybackRenderers> renderers_;
    std::optional<Lanes> lanes_;
};

}  // namespace

std::unique_ptr<Extension> app_extension() { return std::make_unique<AppProbe>(); }

}  // namespace quorel_render_probe
