// ThreadSanitizer checks our code on the threads of the libraries that call
// it back: a race in a callback that libpulse's loop thread, a GLib main
// loop's thread or FFmpeg's last unref runs is reported with the run's own
// options and suppressions, as races of our own code elsewhere are.

#include <glib.h>
#include <pulse/thread-mainloop.h>

extern "C" {
#include <libavutil/buffer.h>
}

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace {

// A counter that a library's thread writes in a callback and the test's
// thread writes after it. The flag the test waits on orders the two writes
// only when `ordered`: a relaxed flag orders nothing, and the writes race.
class Writes {
public:
    explicit Writes(bool ordered) : ordered_(ordered) {}

    void in_callback() {
        counter_ += 1;
        written_.store(true, ordered_ ? std::memory_order_release : std::memory_order_relaxed);
    }

    int after_callback() {
        while (!written_.load(ordered_ ? std::memory_order_acquire : std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
        counter_ += 1;
        return counter_;
    }

private:
    bool ordered_;
    int counter_ = 0;
    std::atomic<bool> written_{false};
};

// A deferred event of libpulse's threaded main loop, which its own thread
// dispatches.
int write_on_pulse_loop(bool ordered) {
    Writes writes(ordered);
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    pa_defer_event* event = api->defer_new(
        api,
        [](pa_mainloop_api* events, pa_defer_event* self, void* data) {
            events->defer_enable(self, 0);
            static_cast<Writes*>(data)->in_callback();
        },
        &writes);
    EXPECT_EQ(pa_threaded_mainloop_start(loop), 0);
    const int counted = writes.after_callback();
    pa_threaded_mainloop_lock(loop);
    api->defer_free(event);
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    return counted;
}

// An idle source of a GLib main loop that a thread of ours runs.
int write_on_glib_loop(bool ordered) {
    Writes writes(ordered);
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
            static_cast<Writes*>(data)->in_callback();
            return G_SOURCE_REMOVE;
        },
        &writes, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
    std::thread runner([context, loop] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    // The callback ran, so the loop runs and takes the quit.
    const int counted = writes.after_callback();
    g_main_loop_quit(loop);
    runner.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    return counted;
}

// A buffer's free callback, which FFmpeg calls on the thread that gives up
// the last reference.
int write_in_buffer_free(bool ordered) {
    Writes writes(ordered);
    static std::uint8_t bytes[16];
    AVBufferRef* buffer = av_buffer_create(
        bytes, sizeof bytes, [](void* data, std::uint8_t*) { static_cast<Writes*>(data)->in_callback(); }, &writes, 0);
    EXPECT_NE(buffer, nullptr);
    std::thread last([&buffer] { av_buffer_unref(&buffer); });
    const int counted = writes.after_callback();
    last.join();
    return counted;
}

struct Library {
    const char* name;
    int (*write_twice)(bool ordered);
};

constexpr Library kLibraries[] = {
    {"libpulse's threaded main loop", write_on_pulse_loop},
    {"a GLib main loop on its own thread", write_on_glib_loop},
    {"FFmpeg's buffer free callback", write_in_buffer_free},
};

#ifdef QUOREL_CANARY_THREAD
// In a child process each (GoogleTest's threadsafe style runs the test's
// binary again for it); the report names the callback's write. A run whose
// options do not halt on a report still reports it: the child then ends
// here.
TEST(SanitizerCanaryDeathTest, ARaceInACallbackOfALibrarysThreadIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Library& library : kLibraries) {
        SCOPED_TRACE(library.name);
        EXPECT_DEATH(
            {
                library.write_twice(false);
                std::_Exit(1);
            },
            "ThreadSanitizer: data race(.|\n)*in_callback");
    }
}
#endif

// The same writes in order run clean under every sanitizer.
TEST(SanitizerCanary, CallbacksOfALibrarysThreadOrderedByTheirFlagRunClean) {
    for (const Library& library : kLibraries) {
        SCOPED_TRACE(library.name);
        EXPECT_EQ(library.write_twice(true), 2);
    }
}

}  // namespace
