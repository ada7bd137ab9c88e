#pragma once

// For tests of sound: a PulseAudio server of the test's own (CI has no sound
// card and no server), with a null sink "quorel_test" (its monitor records
// what is played) and a sine source "quorel_sine" (a microphone that hears a
// 440 Hz tone). It runs in a runtime folder of its own, so that it meets no
// other server of the machine, and ends with the object.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quorel_sound_test {

class SoundServer {
public:
    // `High`: the server's threads come before the machine's other work
    // (its sink's thread at real-time priority), where the test may, so
    // that a busy machine does not hold the sink's clock up; for tests that
    // time sound. Refused without the privilege: the server runs as usual.
    enum class Priority { Normal, High };

    // Starts the server and waits until it accepts clients; `error()` says
    // why when it did not.
    explicit SoundServer(Priority priority = Priority::Normal);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Empty once the server accepts clients.
    const std::string& error() const { return error_; }
    // The PULSE_SERVER value that reaches it: "unix:<socket>".
    std::string address() const;
    // Runs `pactl` with `args` against the server; its exit status (-1 when
    // it could not run).
    int pactl(const std::vector<std::string>& args) const;
    // Ends the server, as when the user's sound server goes away; its
    // clients lose their connection. `restart` starts it again at the same
    // address and waits until it accepts clients (`error()` says why not).
    void stop();
    bool restart();

private:
    void launch();

    Priority priority_;
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace quorel_sound_test
