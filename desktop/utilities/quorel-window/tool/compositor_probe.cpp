// quorel-compositor-probe: drives the window compositor without a display.
//
// Input, one JSON object per line (empty lines skipped):
//   {"surface":{"width":W,"height":H,"scale":S,"dark":B}}   prints `surface <id>`
//   {"views":{"surface":ID,"views":[FramebufferView...]}}
//   {"push":{"channel":C,"format":"BGRA"|"RGBA"|"NV12","width":W,"height":H,"fill":[bytes]}}
//   {"render":{"surface":ID,"ppm":FILE}}   prints `metadata <records>` and writes FILE
//   {"close":{"surface":ID}}
// `fill` is one pixel's bytes: B, G, R, A; R, G, B, A; or Y, U, V. A line that
// fails prints `error <text>`. Log records, debug level included, go to
// standard error.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plane_sample.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_window/gpu.hpp"

namespace {

using quorel_json::JsonObject;
using quorel_json::JsonValue;
using quorel_sample::VideoSampleFormat;
namespace gpu = quorel_window::gpu;

// A line's failure, printed after `error `.
struct Failure {
    std::string message;
};

// Readers and commands return this type, so TRY can hand a Failure up through the callers until
// main prints it. No step prints an error itself.
template <typename T>
using Checked = std::expected<T, Failure>;

std::unexpected<Failure> fail(std::string message) { return std::unexpected(Failure{std::move(message)}); }

// The pointer refers into `object`, so it may be used only while the parsed line is alive.
Checked<const JsonValue*> member(const JsonObject& object, std::string_view name) {
    const JsonValue* value = object.find(name);
    if (value == nullptr) {
        return fail("missing field `" + std::string(name) + "`");
    }
    return value;
}

// `max` is inclusive. Callers that pass the 32-bit maximum may therefore cast the result down
// without losing bits: 4294967295 passes and 4294967296 is refused.
Checked<std::uint64_t> unsigned_member(const JsonObject& object, std::string_view name, std::uint64_t max) {
    auto value = TRY(member(object, name));
    const std::uint64_t* number = value->as_u64();
    if (number == nullptr || *number > max) {
        return fail("`" + std::string(name) + "` must be an integer from 0 to " + std::to_string(max));
    }
    return *number;
}

Checked<std::int32_t> i32_member(const JsonObject& object, std::string_view name) {
    auto value = TRY(member(object, name));
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    // The limit is positive, so comparing it with an unsigned 64-bit number does not change its
    // value. Negative input is left to the signed branch below.
    if (const std::uint64_t* number = value->as_u64(); number != nullptr && *number <= kMax) {
        return static_cast<std::int32_t>(*number);
    }
    if (const std::int64_t* number = value->as_i64(); number != nullptr && *number >= kMin) {
        return static_cast<std::int32_t>(*number);
    }
    return fail("`" + std::string(name) + "` must be a 32-bit integer");
}

// Integers are accepted as well, so a scale may be written as 2 or as 1.5. An integer beyond 2^53
// may be rounded by the conversion.
Checked<double> number_member(const JsonObject& object, std::string_view name) {
    auto value = TRY(member(object, name));
    if (const double* number = value->as_f64()) {
        return *number;
    }
    if (const std::uint64_t* number = value->as_u64()) {
        return static_cast<double>(*number);
    }
    if (const std::int64_t* number = value->as_i64()) {
        return static_cast<double>(*number);
    }
    return fail("`" + std::string(name) + "` must be a number");
}

Checked<std::string> string_member(const JsonObject& object, std::string_view name) {
    auto value = TRY(member(object, name));
    if (const quorel_json::JsonString* text = value->as_string()) {
        return text->str();
    }
    return fail("`" + std::string(name) + "` must be a string");
}

// Positions are signed, so a view may start left of or above the origin, while sizes cannot be
// negative. The first bad field in the order read here decides the error text, and fields with
// other names are ignored.
Checked<quorel_store::FramebufferView> read_view(const JsonValue& value) {
    const JsonObject* object = value.as_object();
    if (object == nullptr) {
        return fail("a view must be an object");
    }
    constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    auto channel = TRY(string_member(*object, "channel"));
    auto x = TRY(i32_member(*object, "x"));
    auto y = TRY(i32_member(*object, "y"));
    auto width = TRY(unsigned_member(*object, "width", kU32Max));
    auto height = TRY(unsigned_member(*object, "height", kU32Max));
    // Braces refuse narrowing conversions, hence the casts; both sizes were already checked
    // against the 32-bit maximum.
    return quorel_store::FramebufferView{std::move(channel), x, y, static_cast<std::uint32_t>(width),
                                         static_cast<std::uint32_t>(height)};
}

// A window of the size, scale and theme a `surface` line gives; the probe
// reads the presented image back from the surface.
class ProbeWindow final : public gpu::SurfaceWindow {
public:
    ProbeWindow(gpu::PhysicalSize size, double scale, bool dark) : size_(size), scale_(scale), dark_(dark) {}
    gpu::PhysicalSize client_size() const override { return size_; }
    gpu::Theme theme() const override { return dark_ ? gpu::Theme::Dark : gpu::Theme::Light; }
    double scale_factor() const override { return scale_; }
    void present(const gpu::SurfaceImage&) override {}

private:
    // No command changes these after construction, so trying another size, scale or theme takes a
    // new `surface` line.
    gpu::PhysicalSize size_;
    double scale_;
    bool dark_;
};

// The output is a binary PPM: a text header with the size and the maximum value 255, then three
// bytes for each pixel. The header is right only if `pixels` holds exactly four bytes per pixel
// with no padding between rows.
Checked<void> write_ppm(const std::string& path, const gpu::SurfaceImage& image) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P6\n" << image.width << ' ' << image.height << "\n255\n";
    std::string rgb;
    rgb.reserve(image.pixels.size() / 4 * 3);
    // Pixels are stored as B, G, R and a fourth byte, while PPM wants R, G, B. The bytes 10, 20,
    // 30, 255 become 30, 20, 10, and the fourth is dropped.
    for (std::size_t offset = 0; offset < image.pixels.size(); offset += 4) {
        rgb.push_back(static_cast<char>(image.pixels[offset + 2]));
        rgb.push_back(static_cast<char>(image.pixels[offset + 1]));
        rgb.push_back(static_cast<char>(image.pixels[offset]));
    }
    out.write(rgb.data(), static_cast<std::streamsize>(rgb.size()));
    // Closing flushes what is still buffered, so it must come before the check or a full disk
    // could go unnoticed. A failed open is caught there too, as the stream stays in its failed
    // state.
    out.close();
    if (!out) {
        return fail("unable to write " + path);
    }
    return {};
}

// Builds the JSON by hand in the order of the records; no records give `[]`.
std::string metadata_text(std::span<const gpu::FrameMetadata> records) {
    std::string out = "[";
    for (const gpu::FrameMetadata& record : records) {
        // A size above 1 means that a record already follows the opening bracket, so a comma is
        // due.
        if (out.size() > 1) {
            out += ',';
        }
        out += "{\"position\":[";
        quorel_json::write_f32(out, record.position[0]);
        out += ',';
        quorel_json::write_f32(out, record.position[1]);
        out += "],\"size\":[";
        quorel_json::write_f32(out, record.size[0]);
        out += ',';
        quorel_json::write_f32(out, record.size[1]);
        out += "]}";
    }
    out += ']';
    return out;
}

// Holds the state that lasts between lines: one GPU context, shared by all surfaces and pushes,
// and the open surfaces by id. A `surface` line must come before any `views`, `render` or `close`
// that names its id, while `push` goes to the context and needs no surface. Lines are handled one
// at a time, and a failed one leaves the probe ready for the next.
class Probe {
public:
    // Carries out one line; returns what it prints, if anything.
    Checked<std::optional<std::string>> run(std::string_view line) {
        // `parsed` owns the whole document, and `name`, `value` and `arguments` below all refer
        // into it, so it has to outlive the command's call.
        auto parsed = quorel_json::parse_text(line);
        if (!parsed) {
            return fail(parsed.error().to_string());
        }
        const JsonObject* command = parsed->as_object();
        // Requiring exactly one member also makes `front()` below valid, since `{}` is refused
        // here.
        if (command == nullptr || command->size() != 1) {
            return fail("a line must be an object with one member naming the command");
        }
        const auto& [name, value] = command->members().front();
        const JsonObject* arguments = value.as_object();
        if (arguments == nullptr) {
            return fail("the arguments of `" + name.str() + "` must be an object");
        }
        if (name == "surface") {
            return create(*arguments);
        }
        if (name == "views") {
            return views(*arguments);
        }
        if (name == "push") {
            return push(*arguments);
        }
        if (name == "render") {
            return render(*arguments);
        }
        if (name == "close") {
            return close(*arguments);
        }
        return fail("unknown command `" + name.str() + "`");
    }

private:
    Checked<std::optional<std::string>> create(const JsonObject& arguments) {
        constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
        auto width = TRY(unsigned_member(arguments, "width", kU32Max));
        auto height = TRY(unsigned_member(arguments, "height", kU32Max));
        auto scale = TRY(number_member(arguments, "scale"));
        auto dark = TRY(member(arguments, "dark"));
        if (dark->as_bool() == nullptr) {
            return fail("`dark` must be a boolean");
        }
        // The image is held in memory; keep a typo from asking for terabytes.
        if (width * height > (std::uint64_t{1} << 28)) {
            // Both factors fit in 32 bits, so their product cannot wrap around 64 bits and slip
            // under the limit. A surface of 16384 by 16384 is exactly 2^28 pixels and is still
            // accepted.
            return fail("a surface of at most 2^28 pixels");
        }
        const gpu::PhysicalSize size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
        auto surface = gpu::create_surface(context_, std::make_shared<ProbeWindow>(size, scale, *dark->as_bool()));
        // The id has to be read before the move below, which leaves `surface` null.
        const std::uint64_t id = surface->id();
        surfaces_.emplace(id, std::move(surface));
        return "surface " + std::to_string(id);
    }

    // The map keeps ownership. The returned pointer is good until a `close` line erases the entry.
    Checked<gpu::WindowSurface*> find_surface(const JsonObject& arguments) {
        auto id = TRY(unsigned_member(arguments, "surface", std::numeric_limits<std::uint64_t>::max()));
        const auto surface = surfaces_.find(id);
        if (surface == surfaces_.end()) {
            return fail("unknown surface " + std::to_string(id));
        }
        return surface->second.get();
    }

    Checked<std::optional<std::string>> views(const JsonObject& arguments) {
        auto surface = TRY(find_surface(arguments));
        auto list = TRY(member(arguments, "views"));
        if (list->as_array() == nullptr) {
            return fail("`views` must be a list");
        }
        // The list is gathered in full before the surface is touched, so one bad view fails the
        // line and leaves the surface as it was. An empty list is passed on like any other.
        std::vector<quorel_store::FramebufferView> views;
        for (const JsonValue& item : *list->as_array()) {
            auto view = TRY(read_view(item));
            views.push_back(std::move(view));
        }
        surface->update_views(std::move(views));
        return std::nullopt;
    }

    Checked<std::optional<std::string>> push(const JsonObject& arguments) {
        constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
        auto channel = TRY(string_member(arguments, "channel"));
        auto format_name = TRY(string_member(arguments, "format"));
        auto width = TRY(unsigned_member(arguments, "width", kU32Max));
        auto height = TRY(unsigned_member(arguments, "height", kU32Max));
        auto fill_value = TRY(member(arguments, "fill"));
        std::optional<VideoSampleFormat> format;
        // The name must match the library's own spelling of one of these three formats exactly;
        // otherwise `format` stays empty and the line fails.
        for (const VideoSampleFormat candidate : {VideoSampleFormat::BGRA, VideoSampleFormat::RGBA,
                                                  VideoSampleFormat::NV12}) {
            if (format_name == quorel_sample::video_sample_format_name(candidate)) {
                format = candidate;
            }
        }
        if (!format) {
            return fail("`format` must be \"BGRA\", \"RGBA\" or \"NV12\"");
        }
        // NV12 is filled from one Y, one U and one V value, while the other two formats take four
        // bytes per pixel.
        const std::size_t fill_size = *format == VideoSampleFormat::NV12 ? 3 : 4;
        const quorel_json::JsonArray* fill_list = fill_value->as_array();
        if (fill_list == nullptr || fill_list->size() != fill_size) {
            return fail("`fill` must list " + std::to_string(fill_size) + " bytes");
        }
        std::vector<std::uint8_t> fill;
        for (const JsonValue& byte : *fill_list) {
            if (byte.as_u64() == nullptr || *byte.as_u64() > 255) {
                return fail("`fill` must list bytes from 0 to 255");
            }
            // The range check above makes this cast lossless.
            fill.push_back(static_cast<std::uint8_t>(*byte.as_u64()));
        }
        // As for a surface, the product of two 32-bit values cannot overflow, and the check has to
        // come before the sample is built at that size.
        if (width * height > (std::uint64_t{1} << 28)) {
            return fail("a frame of at most 2^28 pixels");
        }
        const auto sample = quorel_window::tool::filled_sample(*format, static_cast<std::uint32_t>(width),
                                                               static_cast<std::uint32_t>(height), fill);
        if (auto pushed = gpu::push_texture(*context_, std::move(channel), sample); !pushed) {
            return fail(pushed.error().message);
        }
        return std::nullopt;
    }

    Checked<std::optional<std::string>> render(const JsonObject& arguments) {
        auto surface = TRY(find_surface(arguments));
        // The path is read before anything is drawn, so a `ppm` that is not a string fails the
        // line without rendering. Without the field, only the metadata is printed.
        std::optional<std::string> ppm;
        if (arguments.find("ppm") != nullptr) {
            auto path = TRY(string_member(arguments, "ppm"));
            ppm = std::move(path);
        }
        if (auto drawn = surface->render(); !drawn) {
            return fail(drawn.error().message);
        }
        if (ppm) {
            // A failed write ends the line with an error in place of the metadata, although the
            // surface has been drawn by then.
            TRY(write_ppm(*ppm, surface->image()));
        }
        // This comes after the drawing so that the records belong to this render and not to an
        // earlier one.
        return "metadata " + metadata_text(surface->drawn_metadata());
    }

    Checked<std::optional<std::string>> close(const JsonObject& arguments) {
        auto surface = TRY(find_surface(arguments));
        // Erasing destroys the surface, so the pointer must not be used after this. A second
        // `close` with the same id gets the unknown surface error.
        surfaces_.erase(surface->id());
        return std::nullopt;
    }

    // Members are destroyed in reverse order, so with the context declared first the surfaces go
    // while the probe still holds it.
    std::shared_ptr<gpu::GpuContext> context_ = gpu::GpuContext::create();
    std::map<std::uint64_t, std::unique_ptr<gpu::WindowSurface>> surfaces_;
};

}  // namespace

int main() {
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    // The logger is installed before the probe exists, so that records from creating the GPU
    // context are not lost. Both of its streams go to standard error, which leaves standard output
    // to the answers alone.
    static_cast<void>(quorel_log::set_logger(std::make_unique<TerminalLogger>(
        quorel_log::LevelFilter::Debug, "quorel-compositor-probe", ColorStream(STDERR_FILENO, false),
        ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(quorel_log::LevelFilter::Debug);

    // One probe serves the whole input, which is what lets a line use surfaces and frames from the
    // lines before it.
    Probe probe;
    std::string line;
    while (std::getline(std::cin, line)) {
        // Counting the carriage return as blank also skips the empty lines of input with CRLF
        // endings.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        auto printed = probe.run(line);
        // There are three outcomes: a failure prints its text, a command with an answer prints
        // that, and a `views`, `push` or `close` that succeeds prints nothing.
        if (!printed) {
            std::cout << "error " << printed.error().message << '\n';
        } else if (*printed) {
            std::cout << **printed << '\n';
        }
        // Log lines on standard error stay in step with the answers.
        std::cout.flush();
    }
    // Failed lines do not change the exit code, so a caller has to look for `error` in the output.
    return 0;
}
