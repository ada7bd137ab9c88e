/*
 * Tests the helpers against the real system: threads, pipes, temporary folders and child processes
 * run by `sh`. Small functions at the top give TRY something to forward, and `shell_output` lets
 * the process and signal tests see a child from the inside. Some tests change state of the whole
 * process, such as panic hooks, the umask or environment variables, and put it back or clear it
 * before they end.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <expected>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_panic/panic.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/file.hpp"
#include "quorel_sys/process.hpp"
#include "quorel_sys/system_info.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"

namespace {

std::expected<int, std::string> parse_digit(char c) {
    if (c < '0' || c > '9') {
        return std::unexpected(std::string("not a digit: ") + c);
    }
    return c - '0';
}

// `steps` counts the digits added before a failure, which shows where TRY left the loop.
std::expected<int, std::string> sum_of_digits(std::string_view text, int& steps) {
    int sum = 0;
    for (char c : text) {
        sum += TRY(parse_digit(c));
        ++steps;
    }
    return sum;
}

std::expected<void, std::string> check_even(int value) {
    if (value % 2 != 0) {
        return std::unexpected("odd: " + std::to_string(value));
    }
    return {};
}

// An error type the caller's result can be built from, but not the same one.
struct Wrapped {
    Wrapped(std::string text) : text("wrapped " + std::move(text)) {}
    std::string text;
};

// TRY hands on a `std::string` error, and `Wrapped`'s constructor turns it into this function's
// error type.
std::expected<int, Wrapped> halve_even(int value) {
    TRY(check_even(value));
    return value / 2;
}

std::expected<std::unique_ptr<int>, std::string> boxed(int value) { return std::make_unique<int>(value); }

std::expected<int, std::string> unbox(int value) {
    // A `unique_ptr` can't be copied, so this compiles only because TRY moves the value out of the
    // temporary.
    std::unique_ptr<int> box = TRY(boxed(value));
    return *box;
}

// Uses the same result twice: had the first TRY moved from it, the second would not find the text
// again.
std::expected<std::string, std::string> first_twice(const std::expected<std::string, std::string>& named) {
    std::string first = TRY(named);
    std::string second = TRY(named);
    return first + second;
}

TEST(Try, GivesTheValueOrEndsTheFunctionWithTheError) {
    int steps = 0;
    EXPECT_EQ(sum_of_digits("123", steps), 6);
    EXPECT_EQ(steps, 3);
    steps = 0;
    // '1' is counted; 'x' returns before `++steps`, so the count stays at 1 and '3' is never
    // looked at.
    EXPECT_EQ(sum_of_digits("1x3", steps).error(), "not a digit: x");
    EXPECT_EQ(steps, 1) << "nothing after the failing step runs";
}

TEST(Try, ForwardsAVoidResultsErrorIntoAnotherErrorType) {
    EXPECT_EQ(halve_even(8), 4);
    EXPECT_EQ(halve_even(7).error().text, "wrapped odd: 7");
}

TEST(Try, MovesFromATemporaryAndCopiesFromANamedResult) {
    EXPECT_EQ(unbox(5), 5);
    const std::expected<std::string, std::string> named = std::string("ab");
    EXPECT_EQ(first_twice(named), "abab");
    EXPECT_EQ(named, "ab");
    EXPECT_EQ(first_twice(std::unexpected("gone")).error(), "gone");
}

TEST(ErrorText, WordsAnErrnoValueWithAndWithoutItsNumber) {
    EXPECT_EQ(quorel_sys::errno_text(ENOENT), "No such file or directory");
    EXPECT_EQ(quorel_sys::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(quorel_sys::os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Thread, PanicEndsOnlyThatThreadAndTheNameIsKept) {
    std::vector<std::string> seen;
    // The hook holds a reference to `seen`, so the hooks are cleared before the vector goes away.
    quorel_panic::add_hook([&](std::string_view message) { seen.emplace_back(message); });
    bool after_panic = false;
    std::string name;
    std::array<char, 16> kernel_name{};
    {
        // The `jthread` joins at the end of this block, so everything the thread wrote can be read
        // afterwards without a lock.
        auto thread = quorel_sys::spawn_thread("a-rather-long-thread-name", [&] {
            name = quorel_sys::current_thread_name();
            pthread_getname_np(pthread_self(), kernel_name.data(), kernel_name.size());
            // Leaves the body by throwing, so the next line must not run; `run_thread_body`
            // catches it and the process lives on.
            quorel_panic::panic("broken invariant: {}", 7);
            after_panic = true;
        });
    }
    quorel_panic::clear_hooks();
    EXPECT_FALSE(after_panic);
    EXPECT_EQ(name, "a-rather-long-thread-name");
    // The kernel's copy is cut to 15 bytes, while `current_thread_name` gives the whole name.
    EXPECT_EQ(std::string(kernel_name.data()), "a-rather-long-t");
    EXPECT_EQ(seen, std::vector<std::string>{"broken invariant: 7"});
}

TEST(Thread, EscapingExceptionIsReportedAsPanic) {
    std::vector<std::string> seen;
    quorel_panic::add_hook([&](std::string_view message) { seen.emplace_back(message); });
    // `run_thread_body` passes `what()` to the panic report, which reaches the hook; `join` makes
    // sure that has happened before `seen` is checked.
    quorel_sys::spawn_thread("worker", [] { throw std::runtime_error("boom"); }).join();
    quorel_panic::clear_hooks();
    EXPECT_EQ(seen, std::vector<std::string>{"boom"});
}

// Runs `sh -c script` and returns what it printed, marked when it could not
// start or did not end with status 0.
std::string shell_output(const std::string& script, quorel_sys::SpawnOptions options = {}) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return "(no pipe)";
    }
    quorel_sys::Fd read_end(fds[0]);
    quorel_sys::Fd write_end(fds[1]);
    options.search_path = true;
    options.output = write_end.get();
    auto pid = quorel_sys::spawn("sh", {"sh", "-c", script}, options);
    // This process's copy of the write end must go before the reading starts: while it is open,
    // `read` would wait for more instead of seeing the end.
    write_end.reset();
    if (!pid) {
        return "(not started: " + pid.error().message() + ")";
    }
    std::string output;
    char buffer[256];
    // Ends at 0, when the last write end has closed, or on a read error.
    for (ssize_t got = 0; (got = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    // Waits only once the pipe is drained: a child that prints more than the pipe holds would
    // block on writing and never exit.
    auto status = quorel_sys::wait_child(*pid);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        output += "(failed)";
    }
    return output;
}

// With a null set `pthread_sigmask` changes nothing and only reports the calling thread's mask.
bool blocked(int signal) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

// Only a thread that takes them gets the exit signals; a child that any
// thread starts begins with no signal blocked.
TEST(Thread, ExitSignalsGoOnlyToTheThreadThatTakesThem) {
    // Each flag starts at the value that fails the test, so a thread that never ran can't pass it.
    bool helper_term = false, helper_int = false, nested = false, taken = true;
    std::string child_mask;
    quorel_sys::spawn_thread("helper", [&] {
        helper_term = blocked(SIGTERM);
        helper_int = blocked(SIGINT);
        // A thread started the plain way, as a library does, inherits it.
        std::thread([&] { nested = blocked(SIGTERM); }).join();
        // Started from a thread that blocks the exit signals, so an empty mask shows that `spawn`
        // reset it rather than passed it on. `grep` reads its own status, with the mask inherited
        // from the shell.
        child_mask = shell_output("grep '^SigBlk' /proc/self/status");
    }).join();
    // The new thread starts with both signals blocked, as the helper did, and unblocks them
    // itself.
    quorel_sys::spawn_thread("waiter", [&] {
        quorel_sys::take_exit_signals();
        taken = blocked(SIGTERM) || blocked(SIGINT);
    }).join();
    EXPECT_TRUE(helper_term);
    EXPECT_TRUE(helper_int);
    EXPECT_TRUE(nested);
    EXPECT_FALSE(taken);
    EXPECT_FALSE(blocked(SIGTERM)) << "the starting thread's own mask is left as it was";
    EXPECT_EQ(child_mask, "SigBlk:\t0000000000000000\n");
}

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
    struct Case {
        std::string_view text;
        bool valid;
        std::string_view lossy;
    };
    // Where text follows `\xff` the literal is split in two, since a hex escape would swallow the
    // "af" of "after" as more digits.
    for (const Case& c : {
             Case{"", true, ""},
             Case{"plain", true, "plain"},
             Case{"caf\xc3\xa9", true, "caf\xc3\xa9"},
             Case{"\xf0\x9f\x8e\xa5", true, "\xf0\x9f\x8e\xa5"},
             Case{"\xff", false, "\xef\xbf\xbd"},
             Case{"a\xc3", false, "a\xef\xbf\xbd"},
             Case{"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"} /* overlong */,
             Case{"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"} /* surrogate */,
             Case{"\xf4\x90\x80\x80x", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"} /* above U+10FFFF */,
             // Past runs of plain bytes read eight at a time.
             Case{"sixteen plain by\xc3\xa9", true, "sixteen plain by\xc3\xa9"},
             Case{"eight by\xff" "after nine", false, "eight by\xef\xbf\xbd" "after nine"},
             Case{"plain \xc3\xa9 then plain again", true, "plain \xc3\xa9 then plain again"},
             // A short rest after them, plain or not.
             Case{"eight by\xc3\xa9", true, "eight by\xc3\xa9"},
             Case{"eight bytes", true, "eight bytes"},
             Case{"eight by\xff", false, "eight by\xef\xbf\xbd"},
         }) {
        // Names the failing text in the output, as all cases share the checks below.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(quorel_sys::is_valid_utf8(c.text), c.valid);
        EXPECT_EQ(quorel_sys::to_utf8_lossy(c.text), c.lossy);
    }
}

// A fresh folder for one test, removed with its content at the end. The removal takes an error
// code so that the destructor doesn't throw.
class TempFolder {
public:
    TempFolder() {
        // `mkdtemp` writes the final name over the X's, so it needs a buffer it can change.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorel-sys-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(File, PrivateFoldersAreForTheUserAlone) {
    TempFolder dir;
    // A known umask makes the expected mode independent of who runs the test. It belongs to the
    // whole process and is put back right after the call.
    const mode_t old_mask = umask(022);
    const auto folder = dir.path() / "made" / "ipc";
    // An error code is true when it holds an error, so EXPECT_FALSE stands for success here and
    // below.
    EXPECT_FALSE(quorel_sys::create_private_directories(folder));
    umask(old_mask);
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    // Drops the file type bits that `st_mode` also carries.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Again: nothing to do. A file in the way is an error.
    EXPECT_FALSE(quorel_sys::create_private_directories(folder));
    const quorel_sys::Fd file(open((dir.path() / "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // `mkdir` says EEXIST, which passes, and the folder check after it turns the file into an
    // error.
    EXPECT_TRUE(quorel_sys::create_private_directories(dir.path() / "file"));
}

TEST(File, OwnerClosesOnceAndWritesGoOutWhole) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    quorel_sys::Fd read_end(fds[0]);
    quorel_sys::Fd write_end(fds[1]);
    quorel_sys::Fd moved = std::move(write_end);
    // Looks at the moved-from owner on purpose: it must have given the descriptor up, or both
    // would close it.
    EXPECT_FALSE(write_end.valid());
    EXPECT_FALSE(quorel_sys::write_all(moved.get(), "whole"));
    EXPECT_FALSE(moved.close());
    EXPECT_FALSE(moved.valid());
    char buffer[16] = {};
    // The five bytes are already in the pipe, so one read gets them all.
    EXPECT_EQ(read(read_end.get(), buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "whole");
    // Descriptor -1 is never open, so `write` fails with EBADF, which must come back unchanged.
    EXPECT_EQ(quorel_sys::write_all(-1, "x"), std::error_code(EBADF, std::system_category()));
}

TEST(Process, ChildHoldsOnlyItsStandardStreamsAndReadsNothing) {
    // A descriptor without close-on-exec, as a library might leave one.
    quorel_sys::Fd leaked(::open("/dev/zero", O_RDONLY));
    ASSERT_TRUE(leaked.valid());
    // No pipeline: the shell holds a pipeline's pipe until its commands run,
    // and `ls` could list it.
    EXPECT_EQ(shell_output("ls /proc/$$/fd; readlink /proc/$$/fd/0"), "0\n1\n2\n/dev/null\n");
}

TEST(Process, ChildGetsTheGivenVariablesOverTheEnvironment) {
    // Set in this process: one variable must reach the child untouched, the other must give way to
    // the value passed in the options.
    setenv("QUOREL_SYS_TEST_KEPT", "kept", 1);
    setenv("QUOREL_SYS_TEST_REPLACED", "old", 1);
    // A value holding '=' and an empty one pass as they are.
    const std::string output =
        shell_output("env | grep '^QUOREL_SYS_TEST_' | sort",
                     {.environment = {{"QUOREL_SYS_TEST_REPLACED", "new=1"}, {"QUOREL_SYS_TEST_ADDED", ""}}});
    // Removed before the check, so that later tests don't inherit them whatever the result.
    unsetenv("QUOREL_SYS_TEST_KEPT");
    unsetenv("QUOREL_SYS_TEST_REPLACED");
    EXPECT_EQ(output, "QUOREL_SYS_TEST_ADDED=\nQUOREL_SYS_TEST_KEPT=kept\nQUOREL_SYS_TEST_REPLACED=new=1\n");
}

// The failure must come from `spawn` itself, not as the exit status of a child that did start.
TEST(Process, MissingProgramIsAnError) {
    auto pid = quorel_sys::spawn("/nonexistent/quorel-program", {"quorel-program"});
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().value(), ENOENT);
}

TEST(SystemInfo, TimeZoneFromTheEnvironmentFirst) {
    setenv("TZ", ":America/New_York", 1);
    EXPECT_EQ(quorel_sys::system_time_zone(), "America/New_York");
    setenv("TZ", "Europe/Paris", 1);
    EXPECT_EQ(quorel_sys::system_time_zone(), "Europe/Paris");
    unsetenv("TZ");
    // The answer now depends on the machine, so the test asks only for some text, be it a zone or
    // "Unknown".
    EXPECT_FALSE(quorel_sys::system_time_zone().empty());
}

TEST(SystemInfo, OsIsTheKernelReleaseAndMachine) {
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    const quorel_sys::OsInfo os = quorel_sys::os_info();
    EXPECT_EQ(os.version, name.release);
    EXPECT_EQ(os.arch, name.machine);
}

}  // namespace
