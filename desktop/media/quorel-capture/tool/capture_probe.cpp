// quorel-capture-probe: the capture sources of this machine, as source
// detection sees them, their capture and their screenshots.
//
//   quorel-capture-probe list            `source <SourceMetadata tree text>` per entry
//   quorel-capture-probe watch SECONDS   the same, then `update <JSON array of
//                                        SourceMetadata>` per update list for SECONDS
//   quorel-capture-probe capture SECONDS [--formats F,...] [--pixel X,Y] ENTRY...
//       captures the entries (JSON: `source` id and, for a screen, `region`
//       {x, y, width, height}, `capture_cursor` (true), `frame_rate` (60); for
//       a camera, `resolution` [width, height] and `framerate`; for a
//       microphone, `audio_processing` (false)) for SECONDS: `video <source>
//       <width> <height> <format> <bytes_per_row> <time value>[ <hex of the 4
//       bytes at X,Y>]` per frame, `audio <source> <frames> <channels> <rate>
//       <time value> <peak>` per audio block, `error <source or -> <text>` per
//       error packet, `stopped` once every session ended
//   quorel-capture-probe screenshot SCALE DIR ID...
//       writes DIR/<id>.ppm per image and prints `screenshot <id> <width> <height>`
//
// A failure prints `error <text>` and ends with status 1. Log records, debug
// level included, go to standard error.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <thread>

#include "quorel_capture/capture.hpp"
#include "quorel_capture/metadata.hpp"
#include "quorel_capture/screenshot.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/value.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_store/model_support_impl.hpp"

namespace {

using quorel_capture::linux::SharedSource;
using quorel_capture::linux::SourceKind;
using quorel_capture::linux::capture::Capture;
using quorel_capture::linux::capture::CaptureOptions;
using quorel_capture::linux::capture::CapturePacket;
using quorel_capture::linux::capture::ScreenCaptureConfig;
using quorel_capture::linux::capture::ScreenCaptureRegion;
using quorel_capture::linux::source::SourceList;
using quorel_capture::linux::source::SourceManager;
using quorel_sample::VideoSampleFormat;

// Returns 1 so that a caller can end with `return fail(...)`, the status that main hands on. The
// text goes to standard output, after the results already printed there, and is flushed at once.
int fail(std::string_view text) {
    std::cout << "error " << text << std::endl;
    return 1;
}

// An update carries a whole list of entries, and each becomes one element in the list's order; an
// update without entries gives an empty array.
std::string update_text(const SourceList& update) {
    quorel_json::JsonArray array;
    for (const auto& entry : update) {
        array.push_back(quorel_store::to_json_tree(quorel_capture::source_metadata(entry)));
    }
    return quorel_json::write_text(quorel_json::JsonValue(std::move(array)));
}

// Reads the whole text as one number or gives nothing: "5" is read, while "", " 5", "+5" and "5s"
// are refused. For an unsigned Number "-1" is refused too. For a floating type std::from_chars
// also accepts "inf" and "nan", so a caller that needs a finite value must check for it.
template <class Number>
std::optional<Number> number_of(std::string_view text) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The error code covers text that is no number or is out of Number's range; the end pointer
    // covers characters left over, such as the "s" of "5s".
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Takes a null pointer as "no value", so the result of a field lookup can be passed in directly
// and a missing field comes out like one of the wrong type.
std::optional<std::int64_t> integer_of(const quorel_json::JsonValue* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (const auto* i = value->as_i64()) {
        return *i;
    }
    // A value above INT64_MAX would change its value in the cast, so it gives nothing instead.
    if (const auto* u = value->as_u64(); u != nullptr && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
}

// Compares with the names the sample library gives its formats, the same ones video_line prints,
// so a name copied from a `video` line is accepted here. The match is exact, case included.
std::optional<VideoSampleFormat> format_of(std::string_view name) {
    for (const auto format : {VideoSampleFormat::BGRA, VideoSampleFormat::RGBA, VideoSampleFormat::NV12}) {
        if (quorel_sample::video_sample_format_name(format) == name) {
            return format;
        }
    }
    return std::nullopt;
}

// The pointer returned points into `sources`: that list must stay alive and unchanged while it is
// used. A caller that keeps the source copies the handle. With equal ids the first entry wins.
const SharedSource* find_source(const SourceList& sources, std::string_view id) {
    for (const auto& entry : sources) {
        if (entry.source->id() == id) {
            return &entry.source;
        }
    }
    return nullptr;
}

// One ENTRY argument into `options`, or what is wrong with it.
std::optional<std::string> add_entry(std::string_view text, const SourceList& sources, CaptureOptions& options) {
    // `object` and every field pointer below refer into `parsed`, so it has to live until the
    // entry is built.
    auto parsed = quorel_json::parse_text(text);
    if (!parsed || parsed->as_object() == nullptr) {
        return "Invalid entry: " + std::string(text);
    }
    const quorel_json::JsonObject& object = *parsed->as_object();
    const auto* id = object.find("source");
    if (id == nullptr || id->as_string() == nullptr) {
        return "Invalid entry: " + std::string(text);
    }
    const SharedSource* source = find_source(sources, id->as_string()->view());
    if (source == nullptr) {
        return "Unknown source: " + id->as_string()->str();
    }
    // The kind of the source found, not the fields given, decides what is read. Fields of another
    // kind are ignored, such as a `region` on a microphone. Microphones and cameras return from
    // within the switch.
    switch ((*source)->kind().tag) {
        case SourceKind::Tag::Microphone: {
            bool audio_processing = false;
            // A missing field keeps the default, while one of another type is refused rather than
            // taken as false.
            if (const auto* processing = object.find("audio_processing")) {
                if (processing->as_bool() == nullptr) {
                    return "Invalid audio_processing: " + std::string(text);
                }
                audio_processing = *processing->as_bool();
            }
            // Each kind is added to `options` after its last check, so a refused entry leaves
            // `options` as it was.
            options.microphones.push_back({*source, audio_processing});
            return std::nullopt;
        }
        case SourceKind::Tag::Camera: {
            quorel_capture::linux::capture::CameraCaptureConfig camera{*source, std::nullopt, std::nullopt};
            // Here null means the same as a missing field, and the resolution stays unset.
            if (const auto* resolution = object.find("resolution"); resolution != nullptr && !resolution->is_null()) {
                const auto* pair = resolution->as_array();
                // The size is checked before either element is read. Anything but an array of
                // exactly two, such as [1280], leaves both values empty, and the check below turns
                // that into the error.
                const auto width = pair != nullptr && pair->size() == 2 ? integer_of(&(*pair)[0]) : std::nullopt;
                const auto height = pair != nullptr && pair->size() == 2 ? integer_of(&(*pair)[1]) : std::nullopt;
                // The bounds make the casts to 32 bits keep the value.
                if (!width || !height || *width < 0 || *width > INT32_MAX || *height < 0 || *height > INT32_MAX) {
                    return "Invalid resolution: " + std::string(text);
                }
                camera.resolution = std::pair{static_cast<std::int32_t>(*width), static_cast<std::int32_t>(*height)};
            }
            if (const auto* framerate = object.find("framerate"); framerate != nullptr && !framerate->is_null()) {
                // A rate may be written as a real number or a whole one: 29.97 comes from `real`,
                // and a number held as an integer from `whole`. It is refused when neither can be
                // read.
                const auto* real = framerate->as_f64();
                const auto whole = integer_of(framerate);
                if (real == nullptr && !whole) {
                    return "Invalid framerate: " + std::string(text);
                }
                camera.framerate = real != nullptr ? static_cast<float>(*real) : static_cast<float>(*whole);
            }
            options.cameras.push_back(std::move(camera));
            return std::nullopt;
        }
        case SourceKind::Tag::Screen:
            // Screens are handled after the switch; the other kinds have returned by then.
            break;
    }
    ScreenCaptureConfig entry{*source, std::nullopt, true, 60};
    if (const auto* region = object.find("region"); region != nullptr && !region->is_null()) {
        const auto* fields = region->as_object();
        std::optional<std::int64_t> values[4];
        // The order must match the fields of ScreenCaptureRegion, which is filled by position from
        // `values` below.
        const char* names[4] = {"x", "y", "width", "height"};
        for (int i = 0; i < 4; ++i) {
            // A region that is not an object leaves the value empty, so it fails in the first
            // round, as a missing field does in its own round.
            values[i] = fields != nullptr ? integer_of(fields->find(names[i])) : std::nullopt;
            if (!values[i] || *values[i] < INT32_MIN || *values[i] > INT32_MAX) {
                return "Invalid region: " + std::string(text);
            }
        }
        entry.region = ScreenCaptureRegion{static_cast<std::int32_t>(*values[0]), static_cast<std::int32_t>(*values[1]),
                                           static_cast<std::int32_t>(*values[2]), static_cast<std::int32_t>(*values[3])};
    }
    if (const auto* cursor = object.find("capture_cursor")) {
        if (cursor->as_bool() == nullptr) {
            return "Invalid capture_cursor: " + std::string(text);
        }
        entry.capture_cursor = *cursor->as_bool();
    }
    if (const auto* rate = object.find("frame_rate")) {
        const auto value = integer_of(rate);
        // Compared as 64-bit values before the cast: 4294967295 passes, while 4294967296 is
        // refused instead of wrapping to 0.
        if (!value || *value < 0 || *value > UINT32_MAX) {
            return "Invalid frame_rate: " + std::string(text);
        }
        entry.frame_rate = static_cast<std::uint32_t>(*value);
    }
    options.screens.push_back(std::move(entry));
    return std::nullopt;
}

// Whether the pixel lies within the picture is not known when it is parsed, since frame sizes come
// with the frames; video_line checks it for each frame.
struct Pixel {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};

std::string video_line(const CapturePacket::Video& video, const std::optional<Pixel>& pixel) {
    const auto data = video.sample->data();
    const auto view = data->view();
    const auto planes = view->planes();
    std::string line = "video " + video.source->id() + " " + std::to_string(video.sample->width()) + " " +
                       std::to_string(video.sample->height()) + " " +
                       std::string(quorel_sample::video_sample_format_name(view->format())) + " " +
                       std::to_string(planes.at(0).bytes_per_row) + " " + std::to_string(video.sample->time().value);
    if (pixel) {
        // Rows lie bytes_per_row apart, which may be more than the width times 4. With 7680 bytes
        // per row, pixel 10,2 starts at 2 * 7680 + 10 * 4 = 15400. The factors are widened first
        // so that the product is not cut to 32 bits.
        const std::size_t offset = std::size_t{pixel->y} * planes[0].bytes_per_row + std::size_t{pixel->x} * 4;
        // The offset alone is not enough: an x past the width can still land inside the data, in
        // the next row or in padding. A pixel outside the frame prints "-" and keeps the rest of
        // the line.
        if (pixel->x >= video.sample->width() || pixel->y >= video.sample->height() ||
            offset + 4 > planes[0].data.size()) {
            return line + " -";
        }
        static constexpr char kHex[] = "0123456789abcdef";
        line += ' ';
        // The bytes are printed in memory order, high half first. An opaque blue pixel reads
        // ff0000ff in a BGRA frame and 0000ffff in an RGBA one.
        for (std::size_t i = 0; i < 4; ++i) {
            line += kHex[planes[0].data[offset + i] >> 4];
            line += kHex[planes[0].data[offset + i] & 0xF];
        }
    }
    return line;
}

std::string audio_line(const CapturePacket::Audio& audio) {
    const auto& sample = *audio.sample;
    return "audio " + audio.source->id() + " " + std::to_string(sample.samples()) + " " +
           std::to_string(sample.channel_layout().channels()) + " " + std::to_string(sample.sample_rate()) + " " +
           std::to_string(sample.time().value) + " " + std::to_string(sample.peak());
}

// What `capture` is given: how long, the capture's options, the pixel to
// print and the sources' entries.
struct CaptureArguments {
    double seconds = 0;
    // Holds no sources yet when capture_arguments returns, just the screen formats; `capture` adds
    // the sources through add_entry.
    CaptureOptions options;
    std::optional<Pixel> pixel;
    // Views of the argv strings, which live as long as the process.
    std::vector<std::string_view> entries;
};

// Looks at the form of the arguments without asking for the machine's sources. Flags and entries
// may come in any order, and a repeated flag replaces its earlier value. The error is the text to
// print: the usage, or the name of an unknown format.
std::expected<CaptureArguments, std::string> capture_arguments(int argc, char** argv, std::string_view usage) {
    const auto seconds = argc > 2 ? number_of<double>(argv[2]) : std::nullopt;
    // std::from_chars reads "inf" and "nan" as numbers. An infinite time would never reach its
    // deadline, and "nan" would pass the comparison with 0.
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) {
        return std::unexpected(std::string(usage));
    }
    CaptureArguments parsed{*seconds, {}, {}, {}};
    CaptureOptions& options = parsed.options;
    for (int i = 3; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Checked before the branches below step to the flag's value, which would otherwise be the
        // null pointer that ends argv.
        if ((argument == "--formats" || argument == "--pixel") && i + 1 >= argc) {
            return std::unexpected(std::string(usage));
        }
        if (argument == "--formats") {
            // The list given replaces the default formats instead of adding to them, and keeps its
            // own order.
            options.screen_formats.clear();
            std::string_view list = argv[++i];
            // For "BGRA,NV12" the first round takes "BGRA" and leaves "NV12"; the second finds no
            // comma, takes the rest and empties the list. A trailing comma is accepted, but an
            // empty name before a comma is an unknown format.
            while (!list.empty()) {
                const auto comma = list.find(',');
                const auto format = format_of(list.substr(0, comma));
                if (!format) {
                    return std::unexpected("Unknown format: " + std::string(list.substr(0, comma)));
                }
                options.screen_formats.push_back(*format);
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
        } else if (argument == "--pixel") {
            const std::string_view text = argv[++i];
            const auto comma = text.find(',');
            const auto x = number_of<std::uint32_t>(text.substr(0, comma));
            // "960,540" gives x 960 and y 540. Without a comma the x part is the whole text, so y
            // is left empty to have the argument refused. "1,2,3" fails because "2,3" is not one
            // number.
            const auto y = comma == std::string_view::npos ? std::nullopt : number_of<std::uint32_t>(text.substr(comma + 1));
            if (!x || !y) {
                return std::unexpected(std::string(usage));
            }
            parsed.pixel = Pixel{*x, *y};
        } else {
            // A misspelt flag also ends up here and is refused later by add_entry, as it is not
            // JSON.
            parsed.entries.push_back(argument);
        }
    }
    return parsed;
}

// Checks the arguments and all entries before a capture starts, then polls the four receivers on
// this one thread, so output lines never mix. A failure before the polling ends with status 1;
// errors that sessions report later are printed and the run goes on.
int capture(int argc, char** argv) {
    constexpr std::string_view kUsage =
        "usage: quorel-capture-probe capture SECONDS [--formats F,...] [--pixel X,Y] ENTRY...";
    auto parsed = capture_arguments(argc, argv, kUsage);
    if (!parsed) {
        return fail(parsed.error());
    }
    CaptureOptions options = std::move(parsed->options);
    const std::optional<Pixel> pixel = parsed->pixel;
    const double seconds = parsed->seconds;
    auto manager = SourceManager::create();
    if (!manager) {
        return fail(manager.error().message);
    }
    // One list serves all entries, so they are looked up in the same state of the machine, and the
    // pointers find_source returns stay valid through the loop.
    const SourceList sources = manager->sources();
    for (const std::string_view entry : parsed->entries) {
        if (auto problem = add_entry(entry, sources, options)) {
            return fail(*problem);
        }
    }
    auto started = Capture::start(std::move(options));
    if (!started) {
        return fail(started.error().message);
    }
    // Held in an optional so that the capture can be destroyed before the function ends, while
    // `errors` is still being read.
    std::optional<Capture> capture(std::move(*started));
    // All four subscriptions are made before the sessions are told to start, so the first packets
    // and early errors already have a receiver.
    auto errors = capture->subscribe_errors();
    auto microphones = capture->subscribe_microphone();
    auto cameras = capture->subscribe_camera();
    auto screens = capture->subscribe_screen();
    if (auto ordered = capture->start_sessions(); !ordered) {
        return fail(ordered.error().message);
    }
    const auto print_error = [](const quorel_capture::linux::capture::CaptureErrorPacket& packet) {
        std::cout << "error " << (packet.source ? packet.source->id() : "-") << " " << packet.error->message << std::endl;
    };
    // The steady clock keeps the length right when the system time is changed. It starts after
    // start_sessions has returned, so the time that call takes does not count.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        bool idle = true;
        // Each pass takes at most one packet from each receiver, so a busy screen cannot keep a
        // microphone's packets or the errors waiting.
        for (auto* receiver : {&microphones, &cameras, &screens}) {
            if (auto packet = receiver->try_recv()) {
                idle = false;
                if (const auto* video = std::get_if<CapturePacket::Video>(&packet->value)) {
                    std::cout << video_line(*video, pixel) << '\n';
                } else {
                    std::cout << audio_line(std::get<CapturePacket::Audio>(packet->value)) << '\n';
                }
            } else if (packet.error().kind == quorel_async::broadcast::TryRecvError::Kind::Lagged) {
                // Lost packets are logged and the capture goes on, unlike a lag in `watch`, which
                // ends the probe.
                quorel_log::warn("quorel-capture-probe", "Lagged by {} packets", packet.error().skipped);
            }
        }
        if (auto packet = errors.try_recv()) {
            idle = false;
            print_error(*packet);
        }
        // Sleeps when no receiver had a packet, so a backlog is worked off without pauses. Media
        // lines are not flushed one by one; they are pushed out here at the latest when the queues
        // run empty.
        if (idle) {
            std::cout.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // A failed stop is printed like an error without a source, and the winding down below still
    // takes place.
    if (auto stopped = capture->stop(); !stopped) {
        std::cout << "error - " << stopped.error().message << std::endl;
    }
    // The error broadcast closes once the capture is gone and every session
    // thread has ended: then nothing runs on.
    capture.reset();
    // From here on just the errors are read; media packets still queued are not printed. The limit
    // keeps a session thread that does not end from holding the probe for good.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
        auto packet = errors.try_recv();
        if (packet) {
            print_error(*packet);
        } else if (packet.error().kind == quorel_async::broadcast::TryRecvError::Kind::Closed) {
            break;
        } else {
            // Nothing waiting and a lag are treated alike: wait a little and ask again until the
            // broadcast closes or the time is up.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::cout << "stopped" << std::endl;
    return 0;
}

int screenshot(int argc, char** argv) {
    // Asking for more than three arguments covers both SCALE and DIR, so argv[3] can be read
    // below. The ids are not required here.
    const auto scale = argc > 3 ? number_of<float>(argv[2]) : std::nullopt;
    if (!scale) {
        return fail("usage: quorel-capture-probe screenshot SCALE DIR ID...");
    }
    const std::filesystem::path folder = argv[3];
    auto manager = SourceManager::create();
    if (!manager) {
        return fail(manager.error().message);
    }
    const SourceList sources = manager->sources();
    // All ids are resolved before any picture is taken, so an unknown one fails before a file is
    // written.
    std::vector<SharedSource> wanted;
    for (int i = 4; i < argc; ++i) {
        const SharedSource* source = find_source(sources, argv[i]);
        if (source == nullptr) {
            return fail("Unknown source: " + std::string(argv[i]));
        }
        wanted.push_back(*source);
    }
    quorel_capture::linux::screenshot::set_dpi_awareness();
    auto images = quorel_capture::linux::screenshot::take(wanted, *scale);
    if (!images) {
        return fail(images.error().message);
    }
    for (const auto& [id, image] : *images) {
        std::ofstream out(folder / (id + ".ppm"), std::ios::binary);
        out << "P6\n" << image->width() << ' ' << image->height() << "\n255\n";
        const auto& bytes = image->bytes();
        // The image holds blue, green, red and a fourth byte per pixel, while PPM wants red,
        // green, blue: 10 20 30 ff is written as 30 20 10. The condition leaves out an incomplete
        // pixel at the end.
        for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
            const char rgb[3] = {static_cast<char>(bytes[i + 2]), static_cast<char>(bytes[i + 1]),
                                 static_cast<char>(bytes[i])};
            out.write(rgb, 3);
        }
        // A stream whose opening failed stays failed and drops what is written to it, so a folder
        // that does not exist shows up here. Images written before the failure remain.
        if (!out) {
            return fail("Failed to write " + (folder / (id + ".ppm")).string());
        }
        std::cout << "screenshot " << id << ' ' << image->width() << ' ' << image->height() << '\n';
    }
    return 0;
}

int run(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "capture") {
        return capture(argc, argv);
    }
    if (command == "screenshot") {
        return screenshot(argc, argv);
    }
    // `list` runs the same code as `watch` with a time of zero.
    std::chrono::seconds watch_for{0};
    if (command == "watch") {
        long seconds = -1;
        const std::string_view text = argc > 2 ? argv[2] : "";
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // The count refuses extra arguments as well as a missing SECONDS, and the end pointer
        // refuses text such as "5s".
        if (argc != 3 || error != std::errc() || end != text.data() + text.size() || seconds < 0) {
            return fail("usage: quorel-capture-probe watch SECONDS");
        }
        watch_for = std::chrono::seconds(seconds);
    } else if (command != "list" || argc != 2) {
        return fail("usage: quorel-capture-probe list | watch SECONDS | capture SECONDS ... | screenshot SCALE DIR ID...");
    }
    auto manager = SourceManager::create();
    if (!manager) {
        return fail(manager.error().message);
    }
    // Subscribed before the list is read, so a change between the two is not lost; it may then
    // show both in a `source` line and in an update.
    auto updates = manager->subscribe();
    for (const auto& entry : manager->sources()) {
        std::cout << "source " << quorel_store::to_tree_text(quorel_capture::source_metadata(entry)) << '\n';
    }
    std::cout.flush();
    const auto deadline = std::chrono::steady_clock::now() + watch_for;
    // With a time of zero the deadline has been reached by the first check, so `list` ends without
    // reading an update.
    while (std::chrono::steady_clock::now() < deadline) {
        auto update = updates.try_recv();
        if (update) {
            std::cout << "update " << update_text(*update) << std::endl;
        } else if (update.error().kind == quorel_async::broadcast::TryRecvError::Kind::Lagged) {
            // A skipped update would leave a gap in the sequence printed, so the watch ends with
            // an error instead of going on.
            return fail("channel lagged by " + std::to_string(update.error().skipped));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    // The logger is in place before `run`, so records from its first step on are kept. Both of its
    // streams are standard error, which leaves standard output to the result lines.
    static_cast<void>(quorel_log::set_logger(std::make_unique<TerminalLogger>(
        quorel_log::LevelFilter::Debug, "quorel-capture-probe", ColorStream(STDERR_FILENO, false),
        ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(quorel_log::LevelFilter::Debug);
    // The status is held so that the flush comes after `run` has returned. The manager and the
    // capture are destroyed by then, and what they log on the way out is flushed too.
    const int status = run(argc, argv);
    quorel_log::flush();
    return status;
}
