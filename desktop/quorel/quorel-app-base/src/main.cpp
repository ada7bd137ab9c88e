#include "quorel/entry.hpp"

int main(int argc, char** argv) {
    quorel::block_exit_signals_of_main_process(argc, argv);
    if (quorel::starts_window_role(argc, argv)) {
        return quorel::run_window_module(argc, argv);
    }
    if (quorel::starts_media_role(argc, argv)) {
        return quorel::run_media_module(argc, argv);
    }
    return quorel::main(argc, argv, nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// GTK's libraries keep caches for the life of the process (fonts, the session
// bus, type data), and so does the JavaScript engine once a page has run,
// which the leak checker of sanitised builds would report when a main process
// with windows exits. The window module brings so many libraries with
// thread-local storage that the loader grows each thread's table of them,
// which the leak checker of GCC 12 crashes on while it scans thread-local
// storage; it leaves that storage out, and the loader's own tables it then
// finds unreferenced live as long as the process. So are glibc's per-thread
// records, held only from that storage: the list of thread-local destructors
// and the state behind dlerror (its message included), and OpenSSL's state of
// the analytics thread, which runs until the process ends. FFmpeg's SRT library,
// loaded with the encoders, keeps an object of its start-up only from there.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\nleak:libjavascriptcoregtk-4.1.so\n"
           "leak:ld-linux-x86-64.so.2\nleak:__cxa_thread_atexit_impl\nleak:_dlerror_run\nleak:__vasprintf_internal\n"
           "leak:libcrypto.so\nleak:libsrt-gnutls.so\n";
}
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
#endif
