#pragma once

// The subcommands of `quorel-media`. Each lives in a file of its own and is
// listed once in main.cpp's table; its entry takes the arguments after its
// name and returns the exit status.

#include <span>
#include <string_view>

namespace quorel_media_tool {

using Args = std::span<const std::string_view>;

// What an entry returns for arguments it cannot take; its usage is printed.
inline constexpr int kUsageStatus = 2;

struct Subcommand {
    std::string_view name;
    // The arguments after the name, for the usage text.
    std::string_view synopsis;
    int (*run)(Args args);
};

int run_decode(Args args);
int run_encode(Args args);
int run_mux(Args args);
int run_recover(Args args);
int run_sample(Args args);
int run_thumbnail(Args args);
int run_unpack(Args args);
int run_waveform(Args args);

}  // namespace quorel_media_tool
