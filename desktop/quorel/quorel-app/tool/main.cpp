// A developer tool's executable: the entry function of the tool named by
// QUOREL_TOOL_RUN (quorel::tool::<tool>::run), compiled once per tool.

#include "tools.hpp"

#ifdef QUOREL_TOOL_GTK_LEAKS
// GTK's libraries keep caches for the life of the process, which the leak
// checker of sanitised builds would report at exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\n";
}
#endif

int main(int argc, char** argv) { return QUOREL_TOOL_RUN(argc, argv); }
