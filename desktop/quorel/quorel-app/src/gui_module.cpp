// The main process's module (quorel-gui.so): the executable loads it when the
// command line starts the main process, the one role that needs GTK and
// WebKit, and runs the whole entry here.

#include "quorel/entry.hpp"

extern "C" __attribute__((visibility("default"))) int quorel_gui_main(int argc, char** argv) {
    return quorel::main(argc, argv);
}
