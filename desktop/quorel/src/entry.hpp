#pragma once

#include "cli.hpp"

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

// Whether these arguments start a role that draws windows, the main process
// or the screen picker: so does a command line that names no other role (a
// project, a deep link, help or an error the main process's parser reports).
bool starts_window_role(int argc, char** argv);
// Loads the window module ("quorel-gui.so" beside the executable) and hands it
// the process; ends the process with status 1 when the module cannot load.
int run_window_module(int argc, char** argv);

// Whether these arguments start a role that renders: the playback service, or
// a task worker (the video export). Those run from the render module, so that
// no other process maps the render engine.
bool starts_rendering_role(int argc, char** argv);
// Loads the render module ("quorel-render.so" beside the executable), which
// installs the playback service's start and the rendering task bodies, and
// hands it the process; ends the process with status 1 when the module cannot
// load.
int run_render_module(int argc, char** argv);

}  // namespace quorel
