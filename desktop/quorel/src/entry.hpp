#pragma once

#include "cli.hpp"

namespace quorel {

// Runs the main process with its parsed arguments.
using MainRole = void (*)(const Main& args);

// The program's entry for every process kind, the main process run by
// `run_main`; returns the exit status.
int main(int argc, char** argv, MainRole run_main);
// The same with the main process's own runner: the entry of the executable's
// window module and of the tools that stand for the executable.
int main(int argc, char** argv);

// Whether these arguments start the main process, the one role that draws
// windows: so does a command line that names no other role (a project, a deep
// link, help or an error the main process's parser reports).
bool starts_main_process(int argc, char** argv);
// Loads the window module ("quorel-gui.so" beside the executable) and hands it
// the process; ends the process with status 1 when the module cannot load.
int run_window_module(int argc, char** argv);

}  // namespace quorel
