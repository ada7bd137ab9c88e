// Compiled once for every vector unit Highway targets; the first call picks
// the best one the CPU has. Explicit vectors rather than loops left to the
// compiler: under a sanitizer GCC vectorises nothing and checks every byte,
// a tenth of the sanitized suites' time. AVX-512 is left out: no machine
// that runs the tests has it, and code no test runs does not ship.

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes this path again for each further target, so it must name
// this very file as the include directories see it; the scalar block below has its own guard
// because it is met on each of those passes.
#define HWY_TARGET_INCLUDE "ffmpeg/rgb_to_yuv.cpp"
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_AVX3 | HWY_AVX3_DL)
#endif
#include "rgb_to_yuv.hpp"

#include <string>

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "quorel_sys/thread.hpp"

#ifndef QUOREL_ENCODE_RGB_TO_YUV_SCALAR
#define QUOREL_ENCODE_RGB_TO_YUV_SCALAR
namespace quorel_encode::ffmpeg::video::scalar {

// Limited-range BT.601 in 8-bit fixed point; the chroma sums are of four
// pixels, so their shift is two more. Every sum stays positive and below
// 2^18: luma's even below 2^16.
constexpr int kYRed = 66, kYGreen = 129, kYBlue = 25, kYOffset = (16 << 8) + 128;
// Each chroma row of weights sums to zero, so a grey pixel leaves the offset alone: 131584 >> 10
// is 128.
constexpr int kURed = -38, kUGreen = -74, kUBlue = 112;
constexpr int kVRed = 112, kVGreen = -94, kVBlue = -18;
// 128 moved up by the shift, plus half a step so that the shift rounds. The extremes are 112 *
// 1020 either side of it, which come out as 16 and 240, so no clamp is needed.
constexpr int kChromaOffset = (128 << 10) + 512;

// The pixels the vectors leave over, from `x` on.
template <int Red, int Blue>
void convert_tail(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* y0, std::uint8_t* y1,
                  std::uint8_t* u, std::uint8_t* v, std::size_t x, std::size_t width) {
    for (std::size_t i = x; i < width; ++i) {
        y0[i] = static_cast<std::uint8_t>(
            (kYRed * a[4 * i + Red] + kYGreen * a[4 * i + 1] + kYBlue * a[4 * i + Blue] + kYOffset) >> 8);
        y1[i] = static_cast<std::uint8_t>(
            (kYRed * b[4 * i + Red] + kYGreen * b[4 * i + 1] + kYBlue * b[4 * i + Blue] + kYOffset) >> 8);
    }
    // `x` must be even here, or a chroma sample would be skipped or misplaced. Sample `i` covers
    // pixels 2i and 2i + 1 of both rows: for i = 3 these are pixels 6 and 7, bytes 24 to 31.
    for (std::size_t i = x / 2; i < width / 2; ++i) {
        const int red = a[8 * i + Red] + a[8 * i + 4 + Red] + b[8 * i + Red] + b[8 * i + 4 + Red];
        const int green = a[8 * i + 1] + a[8 * i + 5] + b[8 * i + 1] + b[8 * i + 5];
        const int blue = a[8 * i + Blue] + a[8 * i + 4 + Blue] + b[8 * i + Blue] + b[8 * i + 4 + Blue];
        u[i] = static_cast<std::uint8_t>((kURed * red + kUGreen * green + kUBlue * blue + kChromaOffset) >> 10);
        v[i] = static_cast<std::uint8_t>((kVRed * red + kVGreen * green + kVBlue * blue + kChromaOffset) >> 10);
    }
}

}  // namespace quorel_encode::ffmpeg::video::scalar
#endif

HWY_BEFORE_NAMESPACE();
namespace quorel_encode::ffmpeg::video::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// One row pair: `width` pixels of rows `a` and `b`.
template <int Red, int Blue>
void ConvertRows(const std::uint8_t* HWY_RESTRICT a, const std::uint8_t* HWY_RESTRICT b, std::uint8_t* HWY_RESTRICT y0,
                 std::uint8_t* HWY_RESTRICT y1, std::uint8_t* HWY_RESTRICT u, std::uint8_t* HWY_RESTRICT v,
                 std::size_t width) {
    using namespace scalar;
    // Stays 0 on the scalar target, where the tail converts the whole row.
    std::size_t x = 0;
#if HWY_TARGET != HWY_SCALAR
    // A pixel's channels widened to 16 bits; a pair of them is one 32-bit
    // lane for the chroma.
    const hn::ScalableTag<std::uint16_t> d16;
    const hn::Rebind<std::uint8_t, decltype(d16)> d8;
    const hn::Repartition<std::uint32_t, decltype(d16)> d32;
    const hn::RebindToSigned<decltype(d32)> di32;
    // Half as many lanes as `d8`: one chroma byte for every two pixels.
    const hn::Rebind<std::uint8_t, decltype(d32)> d8_half;
    const std::size_t lanes = hn::Lanes(d16);
    struct Channels {
        hn::Vec<decltype(d16)> red, green, blue;
    };
    const auto load = [&](const std::uint8_t* row) {
        hn::Vec<decltype(d8)> c0, c1, c2, c3;
        // Reads four bytes for each lane and splits them by channel; the fourth, `c3`, is dropped.
        hn::LoadInterleaved4(d8, row, c0, c1, c2, c3);
        return Channels{hn::PromoteTo(d16, Red == 0 ? c0 : c2), hn::PromoteTo(d16, c1),
                        hn::PromoteTo(d16, Blue == 0 ? c0 : c2)};
    };
    const auto luma = [&](const Channels& c) {
        // Unsigned 16-bit lanes are just wide enough: white gives 220 * 255 + 4224 = 60324, which
        // shifts down to 235.
        const auto sum = hn::Add(hn::Add(hn::Mul(c.red, hn::Set(d16, kYRed)), hn::Mul(c.green, hn::Set(d16, kYGreen))),
                                 hn::Add(hn::Mul(c.blue, hn::Set(d16, kYBlue)), hn::Set(d16, kYOffset)));
        return hn::TruncateTo(d8, hn::ShiftRight<8>(sum));
    };
    // Each channel over the two rows, then over each pair of columns.
    const auto square = [&](hn::Vec<decltype(d16)> top, hn::Vec<decltype(d16)> bottom) {
        // Two bytes add to 510 at most, so no carry crosses into the neighbouring column. Column
        // sums of 300 and 500 share one 32-bit lane, and adding its halves gives 800.
        const auto pairs = hn::BitCast(d32, hn::Add(top, bottom));
        return hn::BitCast(di32, hn::Add(hn::And(pairs, hn::Set(d32, 0xFFFFU)), hn::ShiftRight<16>(pairs)));
    };
    // Signed lanes, since some weights are negative; the offset makes the sum positive again
    // before the shift, so the cast back to unsigned keeps its value.
    const auto chroma = [&](auto red, auto green, auto blue, int to_red, int to_green, int to_blue) {
        const auto sum = hn::Add(hn::Add(hn::Mul(red, hn::Set(di32, to_red)), hn::Mul(green, hn::Set(di32, to_green))),
                                 hn::Add(hn::Mul(blue, hn::Set(di32, to_blue)), hn::Set(di32, kChromaOffset)));
        return hn::TruncateTo(d8_half, hn::BitCast(d32, hn::ShiftRight<10>(sum)));
    };
    // Takes whole vectors only, so nothing is read or written past the row. With 16 lanes and a
    // width of 1926, the loop stops at 1920 and the tail does 6 pixels.
    for (; x + lanes <= width; x += lanes) {
        const Channels top = load(a + 4 * x);
        const Channels bottom = load(b + 4 * x);
        hn::StoreU(luma(top), d8, y0 + x);
        hn::StoreU(luma(bottom), d8, y1 + x);
        const auto red = square(top.red, bottom.red);
        const auto green = square(top.green, bottom.green);
        const auto blue = square(top.blue, bottom.blue);
        hn::StoreU(chroma(red, green, blue, kURed, kUGreen, kUBlue), d8_half, u + x / 2);
        hn::StoreU(chroma(red, green, blue, kVRed, kVGreen, kVBlue), d8_half, v + x / 2);
    }
#endif
    convert_tail<Red, Blue>(a, b, y0, y1, u, v, x, width);
}

void RgbToYuv420pLanes(const RgbPicture& in, const YuvPicture& out, std::uint32_t width, std::uint32_t from,
                       std::uint32_t to) {
    // Reads and writes `row + 1` too, hence the even bounds. Ranges that meet at an even row share
    // no luma or chroma row, so they can be converted at the same time.
    for (std::uint32_t row = from; row < to; row += 2) {
        const std::uint8_t* a = in.data + static_cast<std::ptrdiff_t>(row) * in.bytes_per_row;
        const std::uint8_t* b = a + in.bytes_per_row;
        std::uint8_t* y0 = out.planes[0] + static_cast<std::ptrdiff_t>(row) * out.bytes_per_row[0];
        std::uint8_t* y1 = y0 + out.bytes_per_row[0];
        std::uint8_t* u = out.planes[1] + static_cast<std::ptrdiff_t>(row / 2) * out.bytes_per_row[1];
        std::uint8_t* v = out.planes[2] + static_cast<std::ptrdiff_t>(row / 2) * out.bytes_per_row[2];
        // Only `in.red` is looked at; blue is taken to be at the opposite end. Choosing here keeps
        // the byte order a compile-time constant inside the loops.
        if (in.red == 0) {
            ConvertRows<0, 2>(a, b, y0, y1, u, v, width);
        } else {
            ConvertRows<2, 0>(a, b, y0, y1, u, v, width);
        }
    }
}

}  // namespace quorel_encode::ffmpeg::video::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorel_encode::ffmpeg::video {

// Builds the table of per-target functions that the dispatch below picks from, so it belongs to
// the single HWY_ONCE pass.
HWY_EXPORT(RgbToYuv420pLanes);

void rgb_to_yuv420p(const RgbPicture& in, const YuvPicture& out, std::uint32_t width, std::uint32_t from,
                    std::uint32_t to) {
    HWY_DYNAMIC_DISPATCH(RgbToYuv420pLanes)(in, out, width, from, to);
}

std::vector<std::int64_t> rgb_to_yuv_targets() {
    return hwy::SupportedAndGeneratedTargets();
}

// A count below 1 becomes 1, which starts no threads: band 0 belongs to the caller of `run`.
Bands::Bands(int bands) : bands_(bands < 1 ? 1 : bands) {
    threads_.reserve(static_cast<std::size_t>(bands_ - 1));
    for (int band = 1; band < bands_; ++band) {
        threads_.push_back(quorel_sys::spawn_thread("encode-band-" + std::to_string(band), [this, band] { serve(band); }));
    }
}

Bands::~Bands() {
    {
        // Set under the lock, so a thread that has just checked its condition cannot miss the
        // wake-up.
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    started_.notify_all();
    // Destroying a jthread joins it, and this happens while the mutex and the conditions still
    // exist.
    threads_.clear();
}

void Bands::run(const std::function<void(int)>& job) {
    if (bands_ == 1) {
        job(0);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Only the address is kept, so the caller's function has to outlive the wait below.
        job_ = &job;
        running_ = bands_ - 1;
        // Tells a new job from the one a thread has just done, even when both have the same
        // address. A thread that first takes the lock after this still sees 1 against its own 0
        // and does not sleep through the job.
        ++generation_;
    }
    started_.notify_all();
    job(0);
    std::unique_lock lock(mutex_);
    // No thread can miss a generation, because the next one starts only after this count has
    // reached zero.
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
            // With four bands the count goes 3, 2, 1, 0, and just the thread that reaches 0 wakes
            // the caller.
            std::lock_guard lock(mutex_);
            last = --running_ == 0;
        }
        if (last) {
            // One wake-up is enough, as `run` is the sole waiter. It comes after the unlock, yet
            // the condition cannot vanish first: the destructor joins this thread.
            finished_.notify_one();
        }
    }
}

}  // namespace quorel_encode::ffmpeg::video
#endif
