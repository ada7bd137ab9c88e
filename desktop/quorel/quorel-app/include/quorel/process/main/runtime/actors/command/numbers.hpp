#pragma once

// The numbers a command carries, checked where it enters the main process:
// a time, a frame rate, a size or a volume the program cannot act on is
// refused with the field named, before an effect handler, the store or a
// service sees it. A service fed such a number would fail on it (a float
// that its arguments cannot hold) or overflow its own arithmetic, and be
// started again with it.

#include <optional>
#include <string>

#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::command {

// A volume is a gain of 10^(volume / 10), which the audio filter multiplies
// by as a 32-bit float: from about 385 it is infinite; this keeps a margin
// for the samples it scales.
inline constexpr double kMaxVolume = 300.0;
// The teleprompter's text size, in points.
inline constexpr double kMaxFontSize = 1000.0;

// Why the command cannot be honoured, naming the first field whose number is
// out of its range ("time is out of range: -1e+300"); none when every number
// is one the program can act on.
std::optional<std::string> refused_number(const quorel_store::GenericCommand& command);

}  // namespace quorel::process::main::runtime::actors::command
