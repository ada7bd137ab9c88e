#include "entry.hpp"

int main(int argc, char** argv) { return quorel::main(argc, argv); }

#if defined(__SANITIZE_ADDRESS__)
// GTK's libraries keep caches for the life of the process (fonts, the session
// bus, type data), and so does the JavaScript engine once a page has run,
// which the leak checker of sanitised builds would report when a main process
// with windows exits.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
#endif
