#pragma once

// Shortest round-trip digits laid out in the two forms the system writes: the
// JSON form and the diagnostic form differ only in where the plain notation
// ends at the small end.

#include <cstddef>
#include <string>

namespace quorel_json::detail {

enum class FloatStyle {
    Json,   // plain from 1e-5 up to but not including 1e16
    Debug,  // plain from 1e-4 up to but not including 1e16
};

// The most a formatted float takes: sign, 17 digits, point and the longest
// run of zeros the plain notation pads with.
inline constexpr std::size_t kFloatTextMax = 48;

// `value` must be finite. Writes at `out`, which has room for kFloatTextMax
// bytes, and returns the end of what it wrote.
char* format_float(char* out, double value, FloatStyle style);
char* format_float(char* out, float value, FloatStyle style);

void append_float(std::string& out, double value, FloatStyle style);
void append_float(std::string& out, float value, FloatStyle style);

}  // namespace quorel_json::detail
