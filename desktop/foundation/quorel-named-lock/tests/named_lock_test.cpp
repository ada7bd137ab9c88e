/*
 * Checks the lock through its public interface, with the lock folder redirected by environment
 * variables into a temporary folder of each run. Exclusion is tried between handles of one
 * process, across threads, and against a forked child that holds the lock until it is killed. The
 * remaining tests cover name checks, error texts and the permissions and place of the folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "quorel_named_lock/named_lock.hpp"

namespace {

using quorel_named_lock::NamedLock;
using Kind = quorel_named_lock::NamedLockError::Kind;

class NamedLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test binaries running at the same time out of each other's folders.
        root_ = std::filesystem::temp_directory_path() / ("named-lock-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_);
        ::chmod(root_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("XDG_DATA_HOME");
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
};

// A child process that takes the lock, reports through a pipe and then waits
// to be killed.
pid_t hold_in_child(const std::string& name) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto lock = NamedLock::create(name, false);
        // The guard stays alive through the `pause` below, so the lock is held until the child is
        // killed.
        auto guard = lock ? lock->try_lock() : std::unexpected(lock.error());
        char answer = guard ? 'y' : 'n';
        (void)!::write(fds[1], &answer, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    char answer = 0;
    // Blocks until the child has tried the lock, so the caller starts with the lock already held.
    // The write end was closed above, so a child that dies early makes this read return 0 instead
    // of hanging.
    EXPECT_EQ(::read(fds[0], &answer, 1), 1);
    ::close(fds[0]);
    EXPECT_EQ(answer, 'y');
    return pid;
}

TEST_F(NamedLockTest, NamesAreChecked) {
    EXPECT_EQ(NamedLock::create("", false).error(), Kind::EmptyName);
    // The explicit length 3 keeps the NUL and the "b" after it; without it the string would be
    // just "a", a valid name.
    for (const std::string& name : {std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
        EXPECT_EQ(NamedLock::create(name, false).error(), Kind::InvalidCharacter) << name;
    }
    EXPECT_TRUE(NamedLock::create("with: colon and spaces", false).has_value());
}

TEST_F(NamedLockTest, ErrorTexts) {
    using quorel_named_lock::NamedLockError;
    EXPECT_EQ(NamedLockError(Kind::WouldBlock).message(), "Named lock would block");
    EXPECT_EQ(NamedLockError(Kind::MarshallingNotFound).message(), "Marshelled lock not found");
    EXPECT_EQ(NamedLockError(Kind::WouldBlock).debug(), "WouldBlock");
}

TEST_F(NamedLockTest, SameNameInOneProcessIsOneLock) {
    auto first = NamedLock::create("same", false);
    auto second = NamedLock::create("same", true);
    ASSERT_TRUE(first && second);
    // `second` asked for true but got the living lock, which keeps the false it was made with.
    EXPECT_FALSE(second->multithreaded());
    {
        auto guard = first->try_lock();
        ASSERT_TRUE(guard);
        EXPECT_EQ(second->try_lock().error(), Kind::WouldBlock);
        EXPECT_EQ(first->try_lock().error(), Kind::WouldBlock);
    }
    // The guard went with its scope, so either handle can acquire again.
    EXPECT_TRUE(second->try_lock().has_value());
}

TEST_F(NamedLockTest, ANewLockAfterTheLastHandleTakesTheNewMode) {
    { ASSERT_TRUE(NamedLock::create("mode", false)); }
    // The only handle died at the end of the statement above, so the registry entry has expired
    // and a new lock is built with the new mode.
    auto again = NamedLock::create("mode", true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->multithreaded());
}

TEST_F(NamedLockTest, GuardReleasedOnAnotherThread) {
    auto lock = NamedLock::create("threads", true);
    ASSERT_TRUE(lock);
    auto guard = lock->try_lock();
    ASSERT_TRUE(guard);
    // Moving the guard into `dropped` makes it release inside the thread; the join makes sure that
    // has happened before the next try.
    std::thread([g = std::move(*guard)]() mutable { auto dropped = std::move(g); }).join();
    EXPECT_TRUE(lock->try_lock().has_value());
}

TEST_F(NamedLockTest, HeldByAnotherProcessUntilItDies) {
    // The child is forked before this process creates the lock. Forked afterwards, it would
    // inherit the same open file, and `flock` would see no conflict between the two.
    pid_t holder = hold_in_child("instance");
    auto lock = NamedLock::create("instance", false);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->try_lock().error(), Kind::WouldBlock);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The kernel closed the child's files when it died, which freed the lock; waiting for the
    // child first makes sure that is done.
    EXPECT_TRUE(lock->try_lock().has_value());
}

TEST_F(NamedLockTest, AFolderOpenToOthersIsRefused) {
    ::chmod(root_.c_str(), 0700);
    // Made beforehand and opened up with `chmod`, which the umask does not limit, so creating the
    // lock meets an existing folder with mode 0777.
    std::filesystem::create_directories(root_ / "quorel-locks");
    ::chmod((root_ / "quorel-locks").c_str(), 0777);
    auto lock = NamedLock::create("open-folder", false);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), Kind::CreateFailed);
}

// Without a runtime folder the locks live in the user's data folder, where no
// other user can make the folder first.
TEST_F(NamedLockTest, WithoutARuntimeFolderLocksLiveInTheDataFolder) {
    unsetenv("XDG_RUNTIME_DIR");
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    auto lock = NamedLock::create("fallback", false);
    auto folder = quorel_named_lock::lock_folder();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->try_lock());
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, (root_ / "data" / "quorel" / "locks").string());
    EXPECT_TRUE(std::filesystem::exists(root_ / "data" / "quorel" / "locks" / "fallback.lock"));
    struct stat info {};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    // The folder was made by the lock code itself, so this checks the mode it gives to new
    // folders.
    EXPECT_EQ(info.st_mode & 0777, 0700U);
}

}  // namespace
