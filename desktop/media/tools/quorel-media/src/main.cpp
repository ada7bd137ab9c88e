// quorel-media: the media libraries from the command line, one subcommand
// per job. Answers go to standard output, the log to standard error.

#include <unistd.h>

#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "subcommands.hpp"

namespace {

using quorel_media_tool::Subcommand;

constexpr Subcommand kSubcommands[] = {
    {"sample",
     "--pool SCOPE (--video FORMAT WIDTH HEIGHT | --audio LAYOUT RATE FRAMES) [--fill B,B,...] "
     "[--values X,...] [--time V/T] [--retime V/T]... [--owned]",
     quorel_media_tool::run_sample},
    {"unpack", "", quorel_media_tool::run_unpack},
    {"encode", "", quorel_media_tool::run_encode},
    {"decode",
     "FILE [--scale S] [--rate R] [--layout Mono|Stereo] [--formats F,...] [--threads N] [--seek=T] [--pool SCOPE] [--max N]",
     quorel_media_tool::run_decode},
    {"recover", "IN OUT", quorel_media_tool::run_recover},
    {"mux", "OUT [--audio PATH] [--audio-offset S] [--video PATH] [--video-offset S]", quorel_media_tool::run_mux},
    {"waveform", "FILE [BUCKETS_PER_SECOND]", quorel_media_tool::run_waveform},
    {"thumbnail", "FILE TIME MAX_WIDTH MAX_HEIGHT OUT", quorel_media_tool::run_thumbnail},
};

// The separating space is left out for an empty synopsis, so "encode" prints without a trailing
// blank.
void usage(const Subcommand& subcommand) {
    std::cerr << "usage: quorel-media " << subcommand.name << (subcommand.synopsis.empty() ? "" : " ")
              << subcommand.synopsis << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    // Both streams are bound to standard error, because the subcommands' answers on standard
    // output are meant to be read line by line.
    static_cast<void>(quorel_log::set_logger(std::make_unique<TerminalLogger>(
        quorel_log::LevelFilter::Info, "quorel-media", ColorStream(STDERR_FILENO, false),
        ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(quorel_log::LevelFilter::Info);

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    // Starting from the usage status makes a missing or unknown name end in the usage text without
    // a case of its own.
    int status = quorel_media_tool::kUsageStatus;
    const Subcommand* chosen = nullptr;
    for (const Subcommand& subcommand : kSubcommands) {
        // The emptiness test must come first, since `front` on an empty vector is undefined.
        if (!args.empty() && args.front() == subcommand.name) {
            chosen = &subcommand;
            // `subspan(1)` drops the name, so an entry sees its own first argument at index 0. The
            // strings still point into `argv`.
            status = subcommand.run(quorel_media_tool::Args(args).subspan(1));
        }
    }
    // With no subcommand chosen every usage line is printed; when a chosen one refused its
    // arguments, only its own is.
    if (status == quorel_media_tool::kUsageStatus) {
        for (const Subcommand& subcommand : kSubcommands) {
            if (chosen == nullptr || chosen == &subcommand) {
                usage(subcommand);
            }
        }
    }
    // Comes after the run, so that what the subcommand logged is written before the process
    // returns its status.
    quorel_log::flush();
    return status;
}
