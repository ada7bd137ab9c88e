// The developer tool `quorel-playback-sim`, run as a process that the tests
// talk to line by line: a real session on a real timer over fake sources.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "quorel_sys/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the simulator as a child process, feeds it one JSON command per line and checks the lines
// it prints. A reader thread splits the output and stamps each line with its arrival time, while
// the tests wait for a given line and then compare what came before or after it. The list of lines
// only grows, so an index found by a wait stays valid in later copies. Standard error goes to a
// temporary file, which is complete once the process has finished. Several tests send a command
// with a predictable answer as a marker, to prove that nothing unwanted came earlier.
struct Line {
    std::string text;
    Clock::time_point at;
};

// Owns the child, its input pipe, the reader thread and the error file. The reader shares only
// `lines_` and `ended_` with the test thread, both under `mutex_`; the input and the exit status
// belong to the test thread. The reader holds `this`, so the object must stay where it is.
class SimProcess {
public:
    SimProcess() {
        // A write to a tool that has already exited then returns an error, which `send` reports,
        // instead of killing the whole test process.
        signal(SIGPIPE, SIG_IGN);
        char pattern[] = "/tmp/quorel-playback-sim-XXXXXX";
        const int error = mkstemp(pattern);
        // Copied only now because `mkstemp` writes the real name into the array.
        errors_path_ = pattern;
        int input[2];
        int output[2];
        // Close-on-exec keeps the original pipe ends out of the tool. If it inherited the write
        // end of its own input, closing ours in `finish` would not give it an end of input.
        EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
        auto pid = quorel_sys::spawn(std::string(QUOREL_BIN_DIR) + "/quorel-playback-sim", {"quorel-playback-sim"},
                                     {.input = input[0], .output = output[1], .error = error});
        EXPECT_TRUE(pid.has_value());
        pid_ = pid.value_or(-1);
        // The parent must let go of the child's ends. With `output[1]` still open here, the reader
        // would not see the end of the output and joining it would hang.
        close(input[0]);
        close(output[1]);
        close(error);
        input_ = input[1];
        // Started in the constructor body, when the mutex, the condition and the list already
        // exist. They are declared after `reader_`, so starting the thread in a member initializer
        // would let it run before them.
        reader_ = std::thread([this, fd = output[0]] { read_lines(fd); });
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() {
        // Also covers tests that return early from a failed ASSERT: destroying a thread that is
        // still joinable would terminate the process.
        finish();
        std::filesystem::remove(errors_path_);
    }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The index of the first line from `from` on that satisfies `matches`,
    // waiting for it up to 30 s.
    std::optional<std::size_t> wait_for(const std::function<bool(const std::string&)>& matches, std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::optional<std::size_t> found;
        // Each wake-up scans again from `from`, and existing lines are tried before `ended_`, so a
        // match in the tool's last output is still found. A timeout and an early exit both leave
        // the result empty. `matches` runs with the mutex held and must not call back into this
        // object's locking methods.
        arrived_.wait_for(lock, 30s, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                if (matches(lines_[i].text)) {
                    found = i;
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }
    std::optional<std::size_t> wait_for_line(const std::string& text, std::size_t from = 0) {
        return wait_for([&](const std::string& line) { return line == text; }, from);
    }

    std::vector<Line> lines() {
        // Returns a copy, so callers can index it while the reader goes on appending.
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Ends the input and waits for the tool's exit: its exit status.
    int finish() {
        // A negative `input_` marks that this has been done; later calls, the destructor's
        // included, just return the stored status.
        if (input_ >= 0) {
            // The order matters: closing the input lets the tool exit, its exit ends the output,
            // and that ends the reader. Joining before the wait keeps the output pipe drained, so
            // the tool can't block on a full pipe, and means `lines_` is complete on return.
            close(input_);
            input_ = -1;
            reader_.join();
            status_ = quorel_sys::wait_child(pid_).value_or(-1);
        }
        return status_;
    }

    std::string errors() const {
        std::ifstream in(errors_path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void read_lines(int fd) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            // A read can stop in the middle of a line, so the rest waits here for the next one:
            // "event Pl" followed by "aying\n" gives a single line, stamped when its newline
            // arrived.
            pending.append(buffer, static_cast<std::size_t>(n));
            // Taken after the read, so the test thread is not locked out while the reader waits
            // for output.
            std::lock_guard lock(mutex_);
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                lines_.push_back({pending.substr(0, end), Clock::now()});
            }
            arrived_.notify_all();
        }
        close(fd);
        // Setting the flag under the mutex keeps a waiter from missing it between checking its
        // condition and going to sleep.
        std::lock_guard lock(mutex_);
        ended_ = true;
        arrived_.notify_all();
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = -1;
    std::filesystem::path errors_path_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Line> lines_;
    bool ended_ = false;
};

bool starts_with(const std::string& line, std::string_view prefix) { return line.starts_with(prefix); }

// The time at the end of an event line ("event VideoFrame v 0.5").
double event_time(const std::string& line) { return std::stod(line.substr(line.rfind(' ') + 1)); }

std::string source_line(std::string_view lane, std::string_view id, double duration, std::string_view producer) {
    // Doubled braces are literal ones for fmt, so the four at the end close two JSON objects.
    return fmt::format(R"({{"source":{{"lane":"{}","id":"{}","fps":30,"duration":{},"producer":"{}"}}}})", lane, id,
                       duration, producer);
}

TEST(PlaybackSim, PlayWithoutSourcesSendsPlayingAndNoTime) {
    SimProcess sim;
    sim.send(R"({"start":{"fps":30}})");
    sim.send(R"({"play":{}})");
    // At 30 ticks a second this leaves room for about nine, so a clock running without sources
    // would show up as TimeUpdates before the marker.
    sim.send(R"({"sleep":{"ms":300}})");
    // Its TimeUpdate is the marker: whatever the earlier commands printed stands before it.
    sim.send(R"({"seek":{"time":1}})");
    const auto marker = sim.wait_for_line("event TimeUpdate 1");
    ASSERT_TRUE(marker);
    const auto lines = sim.lines();
    std::vector<std::string> before;
    for (std::size_t i = 0; i < *marker; ++i) {
        before.push_back(lines[i].text);
    }
    EXPECT_EQ(before, (std::vector<std::string>{"started", "event Playing"}));
    EXPECT_EQ(sim.finish(), 0);
}

TEST(PlaybackSim, PlaysThroughToTheEndAndSeeksBackWhilePaused) {
    // The same expectations hold whether the fake source produces from a task or from a thread.
    for (const char* producer : {"task", "thread"}) {
        SCOPED_TRACE(producer);
        SimProcess sim;
        sim.send(source_line("video", "v", 1, producer));
        sim.send(source_line("audio", "a", 1, producer));
        sim.send(R"({"start":{"fps":30}})");
        sim.send(R"({"play":{}})");
        const auto end = sim.wait_for_line("event End");
        ASSERT_TRUE(end);
        // Copied after End was seen, so it holds every line up to `*end`.
        auto lines = sim.lines();
        const auto playing = sim.wait_for_line("event Playing");
        ASSERT_TRUE(playing);
        // Starting below zero lets a first frame or block at time 0 count as progress.
        double last_frame = -1;
        double last_block = -1;
        std::size_t last_frame_line = 0;
        std::size_t last_block_line = 0;
        std::size_t frames = 0;
        for (std::size_t i = *playing + 1; i < *end; ++i) {
            const std::string& line = lines[i].text;
            if (starts_with(line, "event VideoFrame v ")) {
                // After the first frame, shown again when it falls due.
                EXPECT_TRUE(event_time(line) > last_frame || (frames == 1 && event_time(line) == last_frame)) << line;
                last_frame = event_time(line);
                last_frame_line = i;
                ++frames;
            } else if (starts_with(line, "event AudioSample a ")) {
                EXPECT_GT(event_time(line), last_block) << line;
                last_block = event_time(line);
                last_block_line = i;
            } else {
                EXPECT_TRUE(starts_with(line, "event TimeUpdate ")) << line;
            }
        }
        // One second at 30 fps has 30 frames; the low bound leaves room for frames dropped on a
        // slow machine.
        EXPECT_GE(frames, 10u);
        // The media's last frame and block come unless the clock passed them
        // while the loop was held up (a loaded machine): a frame is dropped
        // once its time is behind a tick, a block once it is more than 0.1 s
        // behind; the ticks' times are the TimeUpdates after the last shown.
        const auto ticks_after = [&](std::size_t from) {
            std::vector<double> times;
            for (std::size_t i = from + 1; i < *end; ++i) {
                if (starts_with(lines[i].text, "event TimeUpdate ")) {
                    times.push_back(event_time(lines[i].text));
                }
            }
            return times;
        };
        // Thirty frames are numbered 0 to 29, so the last one starts at 29/30, about 0.967 s.
        constexpr double kLastFrame = 29.0 / 30;
        // One second at 48000 samples is 46.875 blocks of 1024, so the last, partial block is
        // number 46 and starts at about 0.981 s.
        constexpr double kLastBlock = 46.0 * 1024 / 48000;
        // Only a missing last frame needs explaining; the small tolerance absorbs rounding between
        // the printed time and the computed one.
        if (std::abs(last_frame - kLastFrame) > 1e-9) {
            EXPECT_LT(last_frame, kLastFrame);
            for (const double now : ticks_after(last_frame_line)) {
                // With 28/30 shown last, a tick at 0.95 fails the test because the final frame was
                // still ahead of the clock, while a jump straight to 0.98 excuses the loss.
                EXPECT_FALSE(now > last_frame && now <= kLastFrame) << "a tick at " << now << " skipped the last frame";
            }
        }
        if (std::abs(last_block - kLastBlock) > 1e-9) {
            EXPECT_LT(last_block, kLastBlock);
            const auto ticks = ticks_after(last_block_line);
            // One tick beyond about 1.081 s is enough to justify the missing block.
            EXPECT_TRUE(std::any_of(ticks.begin(), ticks.end(), [&](double now) { return now > kLastBlock + 0.1; }))
                << "the last block was dropped though no tick came 0.1 s after it";
        }

        // After the end the clock is announced again, then the time; while
        // paused, the first frame at the new position follows.
        sim.send(R"({"seek":{"time":0.5}})");
        // The search starts after End so that frames from the playback itself can't match.
        const auto frame =
            sim.wait_for([](const std::string& line) { return line.starts_with("event VideoFrame"); }, *end + 1);
        ASSERT_TRUE(frame);
        // The earlier copy predates the seek and has to be refreshed; `*end` still points at the
        // same line.
        lines = sim.lines();
        std::vector<std::string> after_end;
        for (std::size_t i = *end + 1; i <= *frame; ++i) {
            after_end.push_back(lines[i].text);
        }
        EXPECT_EQ(after_end,
                  (std::vector<std::string>{"event Paused", "event TimeUpdate 0.5", "event VideoFrame v 0.5"}));
        EXPECT_EQ(sim.finish(), 0);
    }
}

TEST(PlaybackSim, FiveSeeksAtOnceLoseTheFifth) {
    SimProcess sim;
    sim.send(R"({"start":{"fps":30}})");
    sim.send(R"({"seek_burst":{"count":5,"time":2}})");
    // Sent after the burst as a marker: once its update arrives, the updates of the burst that got
    // through are already in the list.
    sim.send(R"({"seek":{"time":3}})");
    ASSERT_TRUE(sim.wait_for_line("event TimeUpdate 3"));
    // Finishing first makes the error file complete before it is read.
    EXPECT_EQ(sim.finish(), 0);
    std::size_t updates = 0;
    for (const Line& line : sim.lines()) {
        updates += line.text == "event TimeUpdate 2" ? 1 : 0;
    }
    // Four of the five seeks get through; the other is reported on standard error instead.
    EXPECT_EQ(updates, 4u);
    const std::string errors = sim.errors();
    const std::string message = "Playback session channel is full, cannot seek";
    const auto first = errors.find(message);
    ASSERT_NE(first, std::string::npos) << errors;
    // A second search from just past the first hit shows that the message was written exactly
    // once.
    EXPECT_EQ(errors.find(message, first + 1), std::string::npos) << errors;
}

TEST(PlaybackSim, AnHdSourceGivesOneFrameForThePausedPosition) {
    SimProcess sim;
    sim.send(source_line("video", "v", 2, "task"));
    sim.send(R"({"source":{"lane":"hd","id":"h","duration":2}})");
    sim.send(R"({"start":{"fps":30}})");
    sim.send(R"({"seek":{"time":0.4}})");
    const auto seek = sim.wait_for_line("event TimeUpdate 0.4");
    ASSERT_TRUE(seek);
    const auto hd =
        sim.wait_for([](const std::string& line) { return line.starts_with("event HdVideoFrame h "); }, *seek);
    ASSERT_TRUE(hd);
    // The HD frame need only lie near the position: anything between 0.35 and 0.45 passes.
    EXPECT_LT(std::abs(event_time(sim.lines()[*hd].text) - 0.4), 0.05);
    // Nothing more for the same position: the marker comes first.
    sim.send(R"({"sleep":{"ms":300}})");
    // The refusal is a predictable answer that ends the stretch to check, after 300 ms in which a
    // second HD frame could have appeared.
    sim.send(R"({"take_events":{}})");
    const auto marker = sim.wait_for_line("error events already taken", *hd);
    ASSERT_TRUE(marker);
    const auto lines = sim.lines();
    for (std::size_t i = *hd + 1; i < *marker; ++i) {
        EXPECT_FALSE(lines[i].text.starts_with("event HdVideoFrame")) << lines[i].text;
    }
    EXPECT_EQ(sim.finish(), 0);
}

TEST(PlaybackSim, TicksAtOneFpsComeASecondApart) {
    SimProcess sim;
    sim.send(source_line("video", "v", 30, "task"));
    // This rate sets the session's ticks; the source itself still has 30 frames a second.
    sim.send(R"({"start":{"fps":1}})");
    sim.send(R"({"play":{}})");
    std::vector<Clock::time_point> ticks;
    std::size_t from = 0;
    while (ticks.size() < 4) {
        const auto update =
            sim.wait_for([](const std::string& line) { return line.starts_with("event TimeUpdate"); }, from);
        ASSERT_TRUE(update);
        ticks.push_back(sim.lines()[*update].at);
        // Moving past the match keeps the same update from being counted twice.
        from = *update + 1;
    }
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        // These are arrival times in the reader, so they include scheduling delays of both
        // processes; hence the wide bounds around one second.
        const double apart = std::chrono::duration<double>(ticks[i] - ticks[i - 1]).count();
        EXPECT_GT(apart, 0.6);
        EXPECT_LT(apart, 1.6);
    }
}

TEST(PlaybackSim, AFailingRegistrationFailsTheStart) {
    SimProcess sim;
    sim.send(source_line("video", "v", 1, "task"));
    sim.send(R"({"source":{"lane":"audio","id":"broken","duration":1,"fail_register":true}})");
    sim.send(R"({"start":{"fps":30}})");
    sim.send(R"({"play":{}})");
    // Closes the input and collects all the output, so the exact line count below can't miss a
    // late line.
    sim.finish();
    const auto lines = sim.lines();
    // Exactly two lines also means that "started" was not printed: one failing source stops the
    // start even though the other is fine, and `play` then finds no session.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "error Failed to register source broken");
    EXPECT_EQ(lines[1].text, "error no session: `start` first");
}

TEST(PlaybackSim, ASourceDroppedWithoutEndGivesOneErrorAndThenTheEnd) {
    for (const char* producer : {"task", "thread"}) {
        SCOPED_TRACE(producer);
        SimProcess sim;
        sim.send(source_line("video", "v", 30, producer));
        sim.send(R"({"start":{"fps":30}})");
        sim.send(R"({"play":{}})");
        // Waiting for a frame makes sure that the source is dropped while it is playing, not
        // before it has delivered anything.
        ASSERT_TRUE(sim.wait_for([](const std::string& line) { return line.starts_with("event VideoFrame"); }));
        sim.send(R"({"drop_source":{"id":"v"}})");
        // The source is 30 s long, so an End soon after the drop comes from the drop and not from
        // the media running out.
        const auto end = sim.wait_for_line("event End");
        ASSERT_TRUE(end);
        // Leaves time for a repeated error to appear before the marker, so that the comparison
        // below would catch it.
        sim.send(R"({"sleep":{"ms":300}})");
        sim.send(R"({"take_events":{}})");
        ASSERT_TRUE(sim.wait_for_line("error events already taken"));
        std::vector<std::string> errors;
        for (const Line& line : sim.lines()) {
            if (line.text.starts_with("event Error")) {
                errors.push_back(line.text);
            }
        }
        EXPECT_EQ(errors,
                  (std::vector<std::string>{"event Error Source v stopped without an end: channel disconnected"}));
        EXPECT_EQ(sim.finish(), 0);
    }
}

}  // namespace
