#pragma once

// A screen's BGRA or RGBA picture into the encoder's YUV420P, the same size:
// limited-range BT.601, each chroma sample the mean of its four pixels. A 4K
// frame costs a third of swscale's general path for the same conversion
// (which a same-size, four-byte source takes), and its rows go out in bands
// to threads of their own.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorel_encode::ffmpeg::video {

struct RgbPicture {
    const std::uint8_t* data = nullptr;
    std::ptrdiff_t bytes_per_row = 0;
    // Where in a pixel's four bytes red and blue are (green is at 1).
    int red = 2;
    int blue = 0;
};

struct YuvPicture {
    std::uint8_t* planes[3] = {};
    std::ptrdiff_t bytes_per_row[3] = {};
};

// Rows `from` to `to` of a `width`-pixel picture; `from`, `to` and `width`
// even.
void rgb_to_yuv420p(const RgbPicture& in, const YuvPicture& out, std::uint32_t width, std::uint32_t from,
                    std::uint32_t to);

// The vector units the conversion was compiled for that this CPU has (Highway
// target bits), for tests to run each in turn.
std::vector<std::int64_t> rgb_to_yuv_targets();

// Runs one job in `bands` parts at once, the caller's thread taking the
// first: its threads ("encode-band-" and the band) wait between jobs and end
// with it. The job and its progress are shared with them under one lock.
class Bands {
public:
    explicit Bands(int bands);
    Bands(const Bands&) = delete;
    Bands& operator=(const Bands&) = delete;
    ~Bands();

    int count() const { return bands_; }
    // `job(band)` for each band, returning once every one returned.
    void run(const std::function<void(int)>& job);

private:
    void serve(int band);

    int bands_;
    // `run` is called by the owner's thread alone; the band threads wait for
    // a job. The job, its generation and the running count are under it.
    std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable finished_;
    const std::function<void(int)>* job_ = nullptr;
    std::uint64_t generation_ = 0;
    int running_ = 0;
    bool ending_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace quorel_encode::ffmpeg::video
