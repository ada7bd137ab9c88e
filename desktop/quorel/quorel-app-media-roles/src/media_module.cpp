// The media roles' module (quorel-media.so): the executable loads it when the
// command line starts a media service (local_capture, player, playback,
// source_detect) or a task worker for a media kind, and runs the whole entry
// here with their starts in place, so that FFmpeg, the render engine and the
// other media libraries stay out of every other process.

#include "quorel/entry.hpp"
#include "quorel/media_roles.hpp"

extern "C" __attribute__((visibility("default"))) int quorel_media_main(int argc, char** argv) {
    quorel::install_media_roles();
    return quorel::main(argc, argv, nullptr);
}
