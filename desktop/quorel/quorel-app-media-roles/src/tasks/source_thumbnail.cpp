/*
 * Turns a source id into the PNG bytes of a picture of that source. The id is looked up in a fresh
 * list of sources, the match alone is captured, and the picture is repacked as RGB and encoded in
 * memory through libpng. Listing and capturing go through the two functions of a Capture, so
 * thumbnail works with whichever pair it is given; the task uses the system pair. Failures travel
 * as strings until the task body wraps them, while an unsupported pixel format panics.
 */
#include "quorel/tasks/source_thumbnail.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <utility>

#include "quorel_capture/source_manager.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/tasks/body.hpp"
#include "quorel/tasks/tasks.hpp"

namespace quorel::tasks::source_thumbnail {
namespace {

using quorel_capture::linux::SharedSource;
namespace screenshot = quorel_capture::linux::screenshot;

// What libpng's callbacks reach through its pointers.
struct PngOutput {
    std::vector<std::uint8_t> bytes;
    // Set by the error callback before it jumps, and read by encode_png once write_png has
    // returned false.
    std::string error;
};

void on_png_error(png_structp png, png_const_charp message) {
    static_cast<PngOutput*>(png_get_error_ptr(png))->error = message;
    // libpng requires that its error callback not return. While a picture is being written, the
    // jump lands at the setjmp in write_png with the value 1, which makes that function return
    // false.
    png_longjmp(png, 1);
}

// Warnings come before the errors they lead to, which carry the text.
void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, std::size_t length) {
    auto& bytes = static_cast<PngOutput*>(png_get_io_ptr(png))->bytes;
    bytes.insert(bytes.end(), data, data + length);
}

// The output lives in memory, so there is nothing to flush. With a null callback libpng would use
// its own flush, which takes the io pointer for a FILE.
void on_png_flush(png_structp) {}

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Runs on each return path of encode_png. libpng accepts null structs here, so a writer that
    // was only partly created needs no special case.
    ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

// libpng leaves this frame by longjmp on an error: nothing here has a
// destructor to skip.
bool write_png(png_structp png, png_infop info, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Trades a larger file for a quicker encode.
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png, info);
    for (std::uint32_t row = 0; row < height; ++row) {
        // The row is widened before the multiplication, so the offset is computed in size_t. At a
        // width of 320, row 2 starts at byte 1920.
        png_write_row(png, rgb + std::size_t{row} * width * 3);
    }
    png_write_end(png, nullptr);
    return true;
}

// Packed RGB rows of a BGRA or RGBA picture, whose rows may be padded.
std::vector<std::uint8_t> to_rgb(const quorel_sample::VideoSample& image) {
    const auto data = image.data();
    const auto view = data->view();
    const auto format = view->format();
    // Offsets of the colours within a four-byte pixel: red 0 and blue 2 for RGBA, swapped for
    // BGRA. Green is at 1 in both, and the fourth byte is dropped.
    std::size_t red = 0;
    std::size_t blue = 2;
    if (format == quorel_sample::VideoSampleFormat::BGRA) {
        std::swap(red, blue);
    } else if (format != quorel_sample::VideoSampleFormat::RGBA) {
        quorel_panic::panic("Unsupported format: {}", quorel_sample::video_sample_format_name(format));
    }
    const auto planes = view->planes();
    const auto& plane = planes.front();
    const std::uint32_t width = image.width();
    const std::uint32_t height = image.height();
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    std::uint8_t* out = rgb.data();
    for (std::uint32_t row = 0; row < height; ++row) {
        // Each row starts at a multiple of bytes_per_row, which steps over padding. With a width
        // of 10 and 64 bytes per row, row 2 starts at byte 128, not at 80.
        const std::uint8_t* pixel = plane.data.data() + std::size_t{row} * plane.bytes_per_row;
        for (std::uint32_t column = 0; column < width; ++column, pixel += 4) {
            *out++ = pixel[red];
            *out++ = pixel[1];
            *out++ = pixel[blue];
        }
    }
    return rgb;
}

boost::asio::awaitable<BodyResult<SourceThumbnailTask>> compute(const quorel_store::SourceThumbnailTaskArgs& args,
                                                                std::shared_ptr<quorel_task::TaskContext>) {
    auto png = thumbnail(args.source_id, Capture::system());
    if (!png) {
        co_return std::unexpected(other_error(std::move(png.error())));
    }
    co_return quorel_store::SourceThumbnailTaskResult{std::move(*png)};
}

}  // namespace

Capture Capture::system() {
    Capture capture;
    capture.sources = []() -> std::expected<std::vector<SharedSource>, std::string> {
        auto manager = quorel_capture::linux::source::SourceManager::create();
        if (!manager) {
            return std::unexpected(std::move(manager.error().message));
        }
        std::vector<SharedSource> sources;
        for (auto& entry : manager->sources()) {
            sources.push_back(std::move(entry.source));
        }
        return sources;
    };
    capture.take = [](const std::vector<SharedSource>& sources,
                      float scale) -> std::expected<screenshot::Screenshots, std::string> {
        auto images = screenshot::take(sources, scale);
        if (!images) {
            return std::unexpected(std::move(images.error().message));
        }
        return std::move(*images);
    };
    return capture;
}

std::expected<std::vector<std::uint8_t>, std::string> thumbnail(const std::string& source_id, const Capture& capture) {
    auto sources = TRY(capture.sources());
    SharedSource source;
    for (auto& listed : sources) {
        if (listed->id() == source_id) {
            source = std::move(listed);
            break;
        }
    }
    if (!source) {
        return std::unexpected(std::string("Source not found"));
    }
    screenshot::set_dpi_awareness();
    auto images = TRY(capture.take({source}, kScreenshotScale));
    const auto image = images.find(source->id());
    // The pictures are keyed by source id, and a capture that succeeds may still hold none for
    // this source.
    if (image == images.end()) {
        return std::unexpected("Unable to generate thumbnail for source " + source->id());
    }
    return encode_png(*image->second);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const quorel_sample::VideoSample& image) {
    const std::vector<std::uint8_t> rgb = to_rgb(image);
    // Declared before the writer, so it is destroyed after it: libpng holds pointers to it for as
    // long as its structs exist.
    PngOutput output;
    PngWriter writer;
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &output, on_png_error, on_png_warning);
    if (writer.png != nullptr) {
        writer.info = png_create_info_struct(writer.png);
    }
    // The info struct stays null when the write struct could not be created, so this one check
    // covers both.
    if (writer.info == nullptr) {
        return std::unexpected(std::string("Unable to create the PNG encoder"));
    }
    png_set_write_fn(writer.png, &output, on_png_write, on_png_flush);
    if (!write_png(writer.png, writer.info, rgb.data(), image.width(), image.height())) {
        return std::unexpected(std::move(output.error));
    }
    // A member is not moved by a plain return, so the move is spelled out to avoid copying the
    // picture.
    return std::move(output.bytes);
}

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request) {
    return run_body<SourceThumbnailTask, &compute>(std::move(context), std::move(request));
}

}  // namespace quorel::tasks::source_thumbnail
