#pragma once

#include "quorel/cli.hpp"

namespace quorel {

// Runs a role that draws windows, the main process (`Main`) or the screen
// picker (`ScreenPicker`), with its parsed arguments.
using WindowRole = void (*)(const Subcommand& command);

// The program's entry for every process kind, the roles that draw windows
// run by `run_window_role`; returns the exit status.
int main(int argc, char** argv, WindowRole run_window_role);
// The same with the window roles' own runner: the entry of the executable's
// window module and of the tools that stand for the executable.
int main(int argc, char** argv);

// The main process takes SIGTERM and SIGINT on a thread of its own
// (process/main/signals.cpp), and a signal that any other thread may take
// ends the process at once: when these arguments start the main process,
// blocks both in the calling thread. Called first of all, before a library
// loads (those of the window module start threads as they load), so that every
// thread of the process inherits the mask. Other roles keep the signals'
// default: they end at once.
void block_exit_signals_of_main_process(int argc, char** argv);

// Whether these arguments start a role that draws windows, the main process
// or the screen picker: so does a command line that names no other role but
// reads with `main` in front (a project, a deep link). Help and command lines
// that do not read are answered without the window module.
bool starts_window_role(int argc, char** argv);
// Loads the window module ("quorel-gui.so" beside the executable) and hands it
// the process; ends the process with status 1 when the module cannot load.
int run_window_module(int argc, char** argv);

// Whether these arguments start a role that needs the media libraries: a
// media service (local_capture, player, playback, source_detect), or a task
// worker whose kind, named by the variable the main process sets
// (`tasks::kWorkerKindVariable`), is a media kind or unknown. Those run from
// the media module, so that no other process maps FFmpeg or the render engine.
bool starts_media_role(int argc, char** argv);
// Loads the media module ("quorel-media.so" beside the executable), which
// installs the media services' starts and the media task bodies, and hands it
// the process; ends the process with status 1 when the module cannot load.
int run_media_module(int argc, char** argv);

}  // namespace quorel
