// The task workers' module (quorel-render.so): the executable loads it when
// the command line starts a task-worker service, the one role that renders
// (the video export), and runs the whole entry here, so the render engine
// and its libraries stay out of every other process.

#include "entry.hpp"
#include "tasks/export_video/run.hpp"
#include "tasks/tasks.hpp"

extern "C" __attribute__((visibility("default"))) int quorel_render_main(int argc, char** argv) {
    quorel::tasks::install_export_video(&quorel::tasks::export_video::run);
    return quorel::main(argc, argv, nullptr);
}
