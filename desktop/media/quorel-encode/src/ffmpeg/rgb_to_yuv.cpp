#include "rgb_to_yuv.hpp"

#include <string>

#include "quorel_sys/thread.hpp"

namespace quorel_encode::ffmpeg::video {

namespace {

// Limited-range BT.601 in 8-bit fixed point; the chroma sums are of four
// pixels, so their shift is two more.
constexpr int kYRed = 66, kYGreen = 129, kYBlue = 25, kYOffset = (16 << 8) + 128;
constexpr int kURed = -38, kUGreen = -74, kUBlue = 112;
constexpr int kVRed = 112, kVGreen = -94, kVBlue = -18;
constexpr int kChromaOffset = (128 << 10) + 512;

// The compiler vectorises these loops (this file is built at -O3): no
// branch, one output byte per pixel or pixel square.
template <int Red, int Blue>
void convert(const RgbPicture& in, const YuvPicture& out, std::uint32_t width, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t row = from; row < to; row += 2) {
        const std::uint8_t* __restrict a = in.data + static_cast<std::ptrdiff_t>(row) * in.bytes_per_row;
        const std::uint8_t* __restrict b = a + in.bytes_per_row;
        std::uint8_t* __restrict y0 = out.planes[0] + static_cast<std::ptrdiff_t>(row) * out.bytes_per_row[0];
        std::uint8_t* __restrict y1 = y0 + out.bytes_per_row[0];
        std::uint8_t* __restrict u = out.planes[1] + static_cast<std::ptrdiff_t>(row / 2) * out.bytes_per_row[1];
        std::uint8_t* __restrict v = out.planes[2] + static_cast<std::ptrdiff_t>(row / 2) * out.bytes_per_row[2];
        // Indices as wide as pointers: 32-bit ones, which may wrap, keep the
        // compiler from vectorising.
        const auto pixels = static_cast<std::ptrdiff_t>(width);
        for (std::ptrdiff_t x = 0; x < pixels; ++x) {
            y0[x] = static_cast<std::uint8_t>(
                (kYRed * a[4 * x + Red] + kYGreen * a[4 * x + 1] + kYBlue * a[4 * x + Blue] + kYOffset) >> 8);
            y1[x] = static_cast<std::uint8_t>(
                (kYRed * b[4 * x + Red] + kYGreen * b[4 * x + 1] + kYBlue * b[4 * x + Blue] + kYOffset) >> 8);
        }
        for (std::ptrdiff_t x = 0; x < pixels / 2; ++x) {
            const int red = a[8 * x + Red] + a[8 * x + 4 + Red] + b[8 * x + Red] + b[8 * x + 4 + Red];
            const int green = a[8 * x + 1] + a[8 * x + 5] + b[8 * x + 1] + b[8 * x + 5];
            const int blue = a[8 * x + Blue] + a[8 * x + 4 + Blue] + b[8 * x + Blue] + b[8 * x + 4 + Blue];
            u[x] = static_cast<std::uint8_t>((kURed * red + kUGreen * green + kUBlue * blue + kChromaOffset) >> 10);
            v[x] = static_cast<std::uint8_t>((kVRed * red + kVGreen * green + kVBlue * blue + kChromaOffset) >> 10);
        }
    }
}

}  // namespace

void rgb_to_yuv420p(const RgbPicture& in, const YuvPicture& out, std::uint32_t width, std::uint32_t from,
                    std::uint32_t to) {
    if (in.red == 0) {
        convert<0, 2>(in, out, width, from, to);
    } else {
        convert<2, 0>(in, out, width, from, to);
    }
}

Bands::Bands(int bands) : bands_(bands < 1 ? 1 : bands) {
    threads_.reserve(static_cast<std::size_t>(bands_ - 1));
    for (int band = 1; band < bands_; ++band) {
        threads_.push_back(quorel_sys::spawn_thread("encode-band-" + std::to_string(band), [this, band] { serve(band); }));
    }
}

Bands::~Bands() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    started_.notify_all();
    threads_.clear();
}

void Bands::run(const std::function<void(int)>& job) {
    if (bands_ == 1) {
        job(0);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        job_ = &job;
        running_ = bands_ - 1;
        ++generation_;
    }
    started_.notify_all();
    job(0);
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return running_ == 0; });
    job_ = nullptr;
}

void Bands::serve(int band) {
    std::uint64_t seen = 0;
    for (;;) {
        const std::function<void(int)>* job = nullptr;
        {
            std::unique_lock lock(mutex_);
            started_.wait(lock, [&] { return ending_ || generation_ != seen; });
            if (ending_) {
                return;
            }
            seen = generation_;
            job = job_;
        }
        (*job)(band);
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            last = --running_ == 0;
        }
        if (last) {
            finished_.notify_one();
        }
    }
}

}  // namespace quorel_encode::ffmpeg::video
