// quorel-media thumbnail: the JPEG thumbnail of one media file at a time.

#include "quorel_thumbnail/thumbnail.hpp"

#include <fstream>
#include <iostream>

#include "options.hpp"
#include "subcommands.hpp"

namespace quorel_media_tool {

// Turns five arguments (media path, time, maximum width, maximum height, output path) into one
// thumbnail file and one result line. Malformed arguments give the usage status before any media
// is touched. Later failures print an "error" line on standard output and return 1.
int run_thumbnail(Args args) {
    if (args.size() != 5) {
        return kUsageStatus;
    }
    const auto time = parse_number<double>(args[1]);
    const auto max_width = parse_number<std::uint32_t>(args[2]);
    const auto max_height = parse_number<std::uint32_t>(args[3]);
    if (!time || !max_width || !max_height) {
        return kUsageStatus;
    }
    const auto thumbnail = quorel_thumbnail::from_media(
        {.path = std::string(args[0]), .time = *time, .max_width = *max_width, .max_height = *max_height});
    if (!thumbnail) {
        std::cout << "error " << thumbnail.error().message << std::endl;
        return 1;
    }
    // Opened only once the thumbnail exists, so a failed extraction leaves an earlier output file
    // as it was.
    std::ofstream out(std::string(args[4]), std::ios::binary);
    out.write(reinterpret_cast<const char*>(thumbnail->bytes.data()),
              static_cast<std::streamsize>(thumbnail->bytes.size()));
    // A failed open or write leaves the stream in a failed state, so this one check covers both.
    if (!out.flush()) {
        std::cout << "error Could not write " << args[4] << std::endl;
        return 1;
    }
    std::cout << "thumbnail " << thumbnail->width << ' ' << thumbnail->height << ' ' << thumbnail->bytes.size()
              << std::endl;
    return 0;
}

}  // namespace quorel_media_tool
