#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_panic/panic.hpp"
#include "quorel_sys/file.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/utf8.hpp"

namespace {

TEST(Thread, PanicEndsOnlyThatThreadAndTheNameIsKept) {
    std::vector<std::string> seen;
    quorel_panic::add_hook([&](std::string_view message) { seen.emplace_back(message); });
    bool after_panic = false;
    std::string name;
    {
        auto thread = quorel_sys::spawn_thread("a-rather-long-thread-name", [&] {
            name = quorel_sys::current_thread_name();
            quorel_panic::panic("broken invariant: {}", 7);
            after_panic = true;
        });
    }
    quorel_panic::clear_hooks();
    EXPECT_FALSE(after_panic);
    EXPECT_EQ(name, "a-rather-long-t");
    EXPECT_EQ(seen, std::vector<std::string>{"broken invariant: 7"});
}

TEST(Thread, EscapingExceptionIsReportedAsPanic) {
    std::vector<std::string> seen;
    quorel_panic::add_hook([&](std::string_view message) { seen.emplace_back(message); });
    quorel_sys::spawn_thread("worker", [] { throw std::runtime_error("boom"); }).join();
    quorel_panic::clear_hooks();
    EXPECT_EQ(seen, std::vector<std::string>{"boom"});
}

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
    struct Case {
        std::string_view text;
        bool valid;
        std::string_view lossy;
    };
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
         }) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(quorel_sys::is_valid_utf8(c.text), c.valid);
        EXPECT_EQ(quorel_sys::to_utf8_lossy(c.text), c.lossy);
    }
}

class TempFolder {
public:
    TempFolder() {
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
    const mode_t old_mask = umask(022);
    const auto folder = dir.path() / "made" / "ipc";
    EXPECT_FALSE(quorel_sys::create_private_directories(folder));
    umask(old_mask);
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Again: nothing to do. A file in the way is an error.
    EXPECT_FALSE(quorel_sys::create_private_directories(folder));
    const quorel_sys::Fd file(open((dir.path() / "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(quorel_sys::create_private_directories(dir.path() / "file"));
}

TEST(File, OwnerClosesOnceAndWritesGoOutWhole) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    quorel_sys::Fd read_end(fds[0]);
    quorel_sys::Fd write_end(fds[1]);
    quorel_sys::Fd moved = std::move(write_end);
    EXPECT_FALSE(write_end.valid());
    EXPECT_FALSE(quorel_sys::write_all(moved.get(), "whole"));
    EXPECT_FALSE(moved.close());
    EXPECT_FALSE(moved.valid());
    char buffer[16] = {};
    EXPECT_EQ(read(read_end.get(), buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "whole");
    EXPECT_EQ(quorel_sys::write_all(-1, "x"), std::error_code(EBADF, std::system_category()));
}

}  // namespace
