#pragma once

// Whole-pixel rectangles of the CPU canvas and the parts of a band of rows
// inside and outside a layer's interior.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace quorel_render::video::pipeline::cpu {

struct PixelRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

inline PixelRect intersection(const PixelRect& a, const PixelRect& b) {
    const std::int32_t left = std::max(a.x, b.x);
    const std::int32_t top = std::max(a.y, b.y);
    const std::int32_t right = std::min(a.x + a.width, b.x + b.width);
    const std::int32_t bottom = std::min(a.y + a.height, b.y + b.height);
    return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

// Where a layer's drawing replaces whatever lies below it: an opaque picture
// under its mask's full coverage, OVER with both at 255, gives the picture's
// pixel. That is its rectangle less the corners' squares (one rectangle of
// the rows between them, one of the columns) and less the edge pixels whose
// samples may reach past the picture. What is drawn there before the layer
// cannot show.
struct Interior {
    PixelRect wide;
    PixelRect tall;

    // Columns [first, second) of row `y`; an empty pair outside.
    std::pair<std::int32_t, std::int32_t> span(std::int32_t y) const {
        // The wide part's rows lie within the tall one's and its columns
        // take in the tall one's.
        for (const PixelRect* part : {&wide, &tall}) {
            if (part->width > 0 && y >= part->y && y < part->y + part->height) {
                return {part->x, part->x + part->width};
            }
        }
        return {0, 0};
    }
};

// Calls `run(y, rows, low, high)` for the runs of rows of
// [first_row, first_row + rows) whose span in `interior` is the same: the
// span's columns within [first_x, end_x), an empty pair where it has none.
template <typename Run>
void interior_runs(const Interior& interior, std::int32_t first_x, std::int32_t end_x, std::int32_t first_row,
                   std::int32_t rows, Run&& run) {
    const std::int32_t end = first_row + rows;
    for (std::int32_t y = first_row; y < end;) {
        const auto span = interior.span(y);
        std::int32_t next = y + 1;
        while (next < end && interior.span(next) == span) {
            ++next;
        }
        run(y, next - y, std::clamp(span.first, first_x, end_x), std::clamp(span.second, first_x, end_x));
        y = next;
    }
}

// Calls `piece(x, y, width, height)` for the parts of rows
// [first_row, first_row + rows) x columns [first_x, end_x) outside
// `interior`, a run of rows with the same span at a time.
template <typename Piece>
void outside(const Interior& interior, std::int32_t first_x, std::int32_t end_x, std::int32_t first_row,
             std::int32_t rows, Piece&& piece) {
    interior_runs(interior, first_x, end_x, first_row, rows,
                  [&](std::int32_t y, std::int32_t height, std::int32_t low, std::int32_t high) {
                      if (low >= high) {
                          piece(first_x, y, end_x - first_x, height);
                          return;
                      }
                      if (low > first_x) {
                          piece(first_x, y, low - first_x, height);
                      }
                      if (end_x > high) {
                          piece(high, y, end_x - high, height);
                      }
                  });
}

// The same for the parts inside `interior`.
template <typename Piece>
void inside(const Interior& interior, std::int32_t first_x, std::int32_t end_x, std::int32_t first_row,
            std::int32_t rows, Piece&& piece) {
    interior_runs(interior, first_x, end_x, first_row, rows,
                  [&](std::int32_t y, std::int32_t height, std::int32_t low, std::int32_t high) {
                      if (low < high) {
                          piece(low, y, high - low, height);
                      }
                  });
}

// The first `count` entries are kept, the most recently used first.
template <typename Key, typename Value>
class RecentCache {
public:
    explicit RecentCache(std::size_t count) : count_(count) {}

    template <typename Make>
    const Value& get(const Key& key, Make&& make) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].first == key) {
                std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                            entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                return entries_.front().second;
            }
        }
        if (entries_.size() == count_) {
            entries_.pop_back();
        }
        entries_.insert(entries_.begin(), {key, make()});
        return entries_.front().second;
    }

private:
    std::size_t count_;
    std::vector<std::pair<Key, Value>> entries_;
};

}  // namespace quorel_render::video::pipeline::cpu
