// quorel-media mux: combines an audio and a video file (or either alone)
// into one, printing each progress value as it is sent and `done`.

#include <iostream>

#include "options.hpp"
#include "progress_printer.hpp"
#include "quorel_muxer/muxer.hpp"
#include "subcommands.hpp"

namespace quorel_media_tool {

int run_mux(Args args) {
    // A leading "--" means that the output path was left out; otherwise `--audio` itself would
    // become the name of the output.
    if (args.empty() || args.front().starts_with("--")) {
        return kUsageStatus;
    }
    quorel_muxer::MuxOptions options{.output_path = std::string(args.front())};
    // Paths and offsets are collected separately and joined after the loop, so `--audio-offset`
    // may stand before `--audio`. An offset without its path has no effect.
    std::optional<std::string> audio;
    std::optional<std::string> video;
    double audio_offset = 0.0;
    double video_offset = 0.0;
    // Options come in name and value pairs, hence the step of 2. A name at the very end has no
    // value and is refused; a repeated option keeps its last value.
    for (std::size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            return kUsageStatus;
        }
        const std::string_view option = args[i];
        const std::string_view value = args[i + 1];
        if (option == "--audio") {
            audio = std::string(value);
        } else if (option == "--video") {
            video = std::string(value);
        } else if (option == "--audio-offset" || option == "--video-offset") {
            const auto offset = parse_number<double>(value);
            if (!offset) {
                return kUsageStatus;
            }
            (option == "--audio-offset" ? audio_offset : video_offset) = *offset;
        } else {
            return kUsageStatus;
        }
    }
    if (audio) {
        options.audio = quorel_muxer::MuxInput{*audio, audio_offset};
    }
    if (video) {
        options.video = quorel_muxer::MuxInput{*video, video_offset};
    }
    ProgressPrinter printer;
    // Has to be set before `options` is moved into the call below.
    options.progress = printer.sender();
    const auto muxed = quorel_muxer::mux(std::move(options));
    // Joins the printing thread before the outcome is written, so every `progress` line comes
    // ahead of `done` or the error.
    printer.finish();
    if (!muxed) {
        std::cout << "error " << muxed.error().message << std::endl;
        return 1;
    }
    std::cout << "done" << std::endl;
    return 0;
}

}  // namespace quorel_media_tool
