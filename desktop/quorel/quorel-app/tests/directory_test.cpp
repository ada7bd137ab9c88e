/*
 * Checks the folder helpers against the real file system: where data folders lie and who may enter
 * them, how resources and the videos folder are found, and how names are cleaned and made unique.
 * The fixture redirects the data home through the process environment, which its tests therefore
 * share and must leave usable for the next one. Helpers that can fail return either a value or an
 * error, and the tests compare error messages word for word. One test starts a copy of this
 * binary, restricted to a driver test, and reads what that prints.
 */
#include "quorel/util/directory.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace dir = quorel::util::directory;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;

// Keeps only the nine permission bits, so results compare directly with values such as 0700. A
// failed stat is recorded as a test failure but does not end the test.
mode_t mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Points the data home at a temporary folder for the test's duration.
class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_DATA_HOME", root_.path().c_str(), 1); }
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }

    // Built here without calling the helpers, so it is an independent expectation; it creates
    // nothing.
    fs::path base() const { return root_.path() / "quorel"; }

    TempDir root_;
};

TEST_F(DirectoryTest, CreatesFoldersOnDemand) {
    EXPECT_EQ(dir::log_dir().value(), base() / "logs");
    EXPECT_TRUE(fs::is_directory(base() / "logs"));
    EXPECT_EQ(dir::ipc_dir().value(), base() / "ipc");
    EXPECT_EQ(dir::temp_dir().value(), base() / "temp");
    EXPECT_EQ(dir::modules_dir().value(), base() / "modules");
    // The cache has no subfolder of its own: both calls give the same folder.
    EXPECT_EQ(dir::cache_dir().value(), dir::runtime_dir().value());
}

// Sockets, locks and logs live in folders that other users cannot enter.
TEST_F(DirectoryTest, FoldersOfSocketsLocksAndLogsAreTheUsersAlone) {
    // The mask is fixed because it shapes the result: with 022 a plainly created folder gets 0777
    // & ~022 = 0755, as temp does below. Under a mask of 077 every folder would come out as 0700
    // and the test could not tell private ones from ordinary ones.
    const mode_t old_mask = umask(022);
    ASSERT_TRUE(dir::ipc_dir() && dir::log_dir() && dir::temp_dir());
    umask(old_mask);
    EXPECT_EQ(mode(base()), 0700u);
    EXPECT_EQ(mode(base() / "ipc"), 0700u);
    EXPECT_EQ(mode(base() / "logs"), 0700u);
    EXPECT_EQ(mode(base() / "temp"), 0755u);
}

// A private folder found open to others is closed again; one of another
// user is refused, as that user could read what it holds.
TEST_F(DirectoryTest, ExistingPrivateFoldersAreRepairedOrRefused) {
    fs::create_directories(base() / "logs");
    fs::create_directories(base() / "temp");
    // Setting permissions explicitly is not subject to the umask, so all three folders really
    // start at 0777.
    for (const fs::path& folder : {base(), base() / "logs", base() / "temp"}) {
        fs::permissions(folder, fs::perms(0777));
    }
    ASSERT_TRUE(dir::log_dir() && dir::temp_dir());
    EXPECT_EQ(mode(base()), 0700u);
    EXPECT_EQ(mode(base() / "logs"), 0700u);
    // Only private folders are tightened; temp keeps the mode it was found with.
    EXPECT_EQ(mode(base() / "temp"), 0777u);

    // Giving a folder away needs privileges, so an ordinary user's run stops here, after the
    // repair has been checked.
    if (chown(base().c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "cannot give a folder to another user";
    }
    // Only the base has changed hands. A database path directly inside it is refused, and so is
    // logs, which still belongs to the caller.
    const auto refused = dir::account_db_path();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Refusing the folder " + dir::debug_path(base()) + ": it belongs to another user (uid 65534)");
    EXPECT_FALSE(dir::log_dir());
}

TEST_F(DirectoryTest, DatabasePathsCreateOnlyTheBase) {
    EXPECT_EQ(dir::activity_db_path().value(), base() / "activity.db");
    EXPECT_EQ(dir::settings_db_path().value(), base() / "settings.db");
    EXPECT_EQ(dir::account_db_path().value(), base() / "account.db");
    EXPECT_TRUE(fs::is_directory(base()));
    // Asking for a path leaves the database file itself to whoever opens it.
    EXPECT_FALSE(fs::exists(base() / "activity.db"));
}

TEST_F(DirectoryTest, ExistingFilesAreAcceptedAsTheyAre) {
    // The stream does not create parent folders, so the base has to exist before the file can be
    // written.
    fs::create_directories(base());
    { std::ofstream(base() / "logs") << "x"; }
    EXPECT_EQ(dir::log_dir().value(), base() / "logs");
    EXPECT_TRUE(fs::is_regular_file(base() / "logs"));
}

TEST_F(DirectoryTest, BaseFolderAsFileFailsSubfoldersOnly) {
    { std::ofstream(base()) << "x"; }
    // Paths that need no new subfolder are still returned when the base is a regular file. Only
    // ipc, which has to be created inside it, fails, and its error carries a cause beside the
    // message.
    EXPECT_EQ(dir::runtime_dir().value(), base());
    const auto ipc = dir::ipc_dir();
    ASSERT_FALSE(ipc);
    EXPECT_EQ(ipc.error().message, "Failed to create IPC directory: " + dir::debug_path(base() / "ipc"));
    EXPECT_TRUE(ipc.error().cause.has_value());
    EXPECT_EQ(dir::settings_db_path().value(), base() / "settings.db");
}

TEST_F(DirectoryTest, NoDataHomeAndNoHomeFails) {
    unsetenv("XDG_DATA_HOME");
    const char* home = getenv("HOME");
    // Copied before the variable is removed, since the pointer from getenv may not outlive the
    // change.
    const std::string saved = home ? home : "";
    unsetenv("HOME");
    const auto result = dir::runtime_dir();
    // HOME is put back before the assertions, because a failing ASSERT leaves the function at
    // once.
    if (!saved.empty()) {
        setenv("HOME", saved.c_str(), 1);
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to obtain the runtime directory for the current user.");
}

// Run by Directory.ResourcePath in a copy of this binary: prints where each
// resource was found or why not.
TEST(DirectoryDriver, ResourcePath) {
    for (const char* name : {"page.html", "no-such-resource"}) {
        const auto found = dir::resource_path(name);
        // The prefixes let the parent test pick these lines out of the test framework's own
        // output.
        std::cout << (found ? "found " + found->string() : "error " + found.error().message) << std::endl;
    }
}

// Resources sit beside the executable, wherever it was copied: a copy in a
// folder of its own sees only that folder's.
TEST(Directory, ResourcePath) {
    TempDir folder;
    const fs::path copy = folder.path() / "copy";
    // The link leads to the running executable, so the copy holds this same test program.
    fs::copy_file("/proc/self/exe", copy);
    const fs::path resources = folder.path() / "resources";
    fs::create_directories(resources);
    { std::ofstream(resources / "page.html") << "<p>"; }
    // A sanitized test binary takes a while to start on a busy machine.
    LiveProcess driver(copy.string(), {"--gtest_filter=DirectoryDriver.ResourcePath"}, {});
    ASSERT_EQ(driver.wait(std::chrono::minutes(3)), 0) << driver.err();
    std::vector<std::string> printed;
    for (const auto& line : quorel::testing::lines_of(driver.out())) {
        if (line.starts_with("found ") || line.starts_with("error ")) {
            printed.push_back(line);
        }
    }
    // The order follows the driver's loop: the existing page first, then the missing name.
    EXPECT_EQ(printed, (std::vector<std::string>{
                           "found " + (resources / "page.html").string(),
                           "error Resource not found: " + dir::debug_path(resources / "no-such-resource")}));
}

TEST(Directory, DebugPathEscapes) {
    EXPECT_EQ(dir::debug_path("/a\\b"), "\"/a\\\\b\"");
    EXPECT_EQ(dir::debug_path("/a\"b\n\x01"), "\"/a\\\"b\\n\\u{1}\"");
    EXPECT_EQ(dir::debug_path("/caf\xc3\xa9"), "\"/caf\xc3\xa9\"");
    EXPECT_EQ(dir::debug_path("/\xff"), "\"/\\xFF\"");
}

TEST(Directory, VideosFolderFromUserDirs) {
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    // Without a user-dirs.dirs file the answer is Videos under HOME, returned although no such
    // folder exists.
    EXPECT_EQ(dir::videos_dir().value(), home.path() / "Videos");
    fs::create_directories(home.path() / "config");
    { std::ofstream(home.path() / "config" / "user-dirs.dirs") << "# c\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n"; }
    // The second call sees the file written since the first, so the answer is not kept between
    // calls. The comment line is skipped and $HOME is expanded.
    EXPECT_EQ(dir::videos_dir().value(), home.path() / "Filme");
    unsetenv("XDG_CONFIG_HOME");
}

TEST(SanitizeFileName, Table) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // Reserved characters and control characters below the space are dropped, spaces become
    // underscores, and dots are trimmed at both ends but kept inside. "My demo: take 1?" thus
    // loses the colon and question mark and becomes "My_demo_take_1". Byte 0x7f and non-ASCII text
    // pass unchanged.
    for (const Case& c :
         {Case{"My demo: take 1?", "My_demo_take_1"}, Case{"a<b>c:d\"e/f\\g|h?i*j", "abcdefghij"},
          Case{"tab\there\nline", "tabhereline"}, Case{"<>:\"/\\|?*", ""}, Case{"...", ""}, Case{"", ""},
          Case{" name ", "_name_"}, Case{"..name..", "name"}, Case{"report.final", "report.final"},
          Case{"del\x7f", "del\x7f"}, Case{"caf\xc3\xa9", "caf\xc3\xa9"}}) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(dir::sanitize_file_name(c.input), c.expected);
    }
}

TEST(FindUniqueDir, CandidatesInOrderEachMade) {
    TempDir parent;
    EXPECT_EQ(dir::find_unique_dir(parent.path(), "My demo: take 1?"), parent.path() / "My_demo_take_1");
    EXPECT_TRUE(fs::is_directory(parent.path() / "My_demo_take_1"));
    // A missing parent is created along with the folder.
    EXPECT_EQ(dir::find_unique_dir(parent.path() / "missing", "x"), parent.path() / "missing" / "x");

    // Taken by the first call.
    const auto stamped = dir::find_unique_dir(parent.path(), "My demo: take 1?");
    ASSERT_TRUE(stamped.has_value());
    // My_demo_take_1_YYYY-MM-DD_HH-MM-SS
    const std::string name = stamped->filename().string();
    // The stamp has 19 characters: 10 for the date, 1 underscore and 8 for the time.
    ASSERT_EQ(name.size(), std::string("My_demo_take_1_").size() + 19) << name;
    EXPECT_TRUE(name.starts_with("My_demo_take_1_20"));
    EXPECT_TRUE(fs::is_directory(*stamped));

    // A file takes a name as a folder does, and stays.
    std::ofstream(parent.path() / "f") << "x";
    const auto beside = dir::find_unique_dir(parent.path(), "f");
    ASSERT_TRUE(beside.has_value());
    EXPECT_NE(*beside, parent.path() / "f");
    EXPECT_EQ(fs::file_size(parent.path() / "f"), 1u);

    // An empty name: the parent itself is taken, so the time stamp follows.
    const auto empty = dir::find_unique_dir(parent.path(), "..");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->filename().string().starts_with("_20"));

    // A parent that cannot be a folder: the system's reason.
    EXPECT_EQ(dir::find_unique_dir(parent.path() / "f" / "sub", "x").error(), std::errc::not_a_directory);
}

// Asked for one name at the same moment, every caller gets a folder of its own.
TEST(FindUniqueDir, CallersAtOnceNeverShareAFolder) {
    TempDir parent;
    constexpr int kCallers = 8;
    // Sized in advance so that each thread writes only its own element and no lock is needed.
    std::vector<fs::path> made(kCallers);
    {
        std::vector<std::jthread> callers;
        std::atomic<bool> go = false;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                // Threads wait here until all have been created, so that their calls overlap as
                // much as possible.
                while (!go.load()) {
                    std::this_thread::yield();
                }
                made[i] = dir::find_unique_dir(parent.path(), "Demo").value_or(fs::path());
            });
        }
        go = true;
    }
    // The jthreads were joined at the end of the block, so every slot is final. A failed call left
    // an empty path, which the second check rules out. Exactly one caller gets the plain "Demo";
    // callers within the same second would also share a time stamp, so the stamp alone could not
    // keep eight apart.
    const std::set<fs::path> distinct(made.begin(), made.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kCallers));
    EXPECT_FALSE(distinct.contains(fs::path()));
    EXPECT_TRUE(distinct.contains(parent.path() / "Demo"));
}

}  // namespace
