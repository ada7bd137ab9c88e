// The rendering roles' module (quorel-render.so): the executable loads it when
// the command line starts the playback service or a task worker (the video
// export), and runs the whole entry here with their starts in place, so the
// render engine and its libraries stay out of every other process.

#include "entry.hpp"
#include "process/service/service.hpp"
#include "service/services/playback/playback.hpp"
#include "tasks/export_video/run.hpp"
#include "tasks/tasks.hpp"

extern "C" __attribute__((visibility("default"))) int quorel_render_main(int argc, char** argv) {
    quorel::process::service::set_playback_start(&quorel::service::services::playback::start);
    quorel::tasks::install_export_video(&quorel::tasks::export_video::run);
    return quorel::main(argc, argv, nullptr);
}
