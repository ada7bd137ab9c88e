#pragma once

// Whether a server a listing depends on (the X display, the PulseAudio
// server) answered the last time. A listing finds nothing while its server
// is away, which is not an error; the watch says so once, when it changes,
// instead of on every refresh.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorel_capture::linux {

// Shared by every listing of its server's sources, from whichever thread
// lists them: each call is one step under the lock, so a change is logged
// once, by the thread that sees it first.
class ServerWatch {
public:
    // `target`: the log target; `away`: what is not listed while the
    // server is away ("No X display reachable, no displays and windows are
    // listed"); `back`: the text when it answers again.
    ServerWatch(std::string target, std::string away, std::string back)
        : target_(std::move(target)), away_(std::move(away)), back_(std::move(back)) {}

    // Logs at warn level, with the reason, when the server was reachable or
    // not yet asked.
    void unreachable(std::string_view reason);
    // Logs at info level when the server was away.
    void reachable();

private:
    std::mutex mutex_;
    std::optional<bool> reachable_;
    std::string target_;
    std::string away_;
    std::string back_;
};

}  // namespace quorel_capture::linux
