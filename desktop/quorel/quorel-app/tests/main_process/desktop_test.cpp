// Desktop integration: the freedesktop files every main process writes, a
// project handed over as a file address, and the open and account requests
// through quorel-command-sim with a recording `xdg-open`.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_process.hpp"

// Named: the tests of this binary share units.
namespace desktop_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;

// start_and_stop sends SIGTERM after this text has appeared, so a start that never gets to
// listening fails there. What the program prints after the colon is not compared.
constexpr const char* kListening = "Service IPC listener started on: ";
// Applies to each wait on its own: a start and stop may take it twice, once to listen and once to
// exit.
constexpr auto kLimit = 60s;

std::string read_text(const fs::path& path) {
    // Binary, so that the bytes of a PNG compare unchanged. A file that is missing reads as an
    // empty text rather than as an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using quorel::testing::lines_of;

class DesktopTest : public ::testing::Test {
protected:
    // The scope is handed on as it is; the tests use none or "dev". Each process gets the same
    // home, so a later start in a test meets the files of the earlier one.
    std::map<std::string, std::string> env(const std::string& scope = "") const {
        return quorel::testing::headless_main_env(home_.path(), scope);
    }

    // Starts a main process, waits until it listens and ends it: its output.
    std::string start_and_stop(const std::vector<std::string>& args = {}, const std::string& scope = "",
                               const fs::path& binary = quorel::testing::quorel_binary()) const {
        std::vector<std::string> all{"main"};
        all.insert(all.end(), args.begin(), args.end());
        LiveProcess main(binary.string(), all, env(scope));
        // EXPECT, not ASSERT: the function returns a value, and after a timeout the process must
        // still be signalled and waited for.
        EXPECT_TRUE(main.wait_for_output(kListening, kLimit)) << main.out() << main.err();
        ::kill(main.pid(), SIGTERM);
        EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
        // The log follows the whole output, so a position in this text says nothing about which
        // stream came first in time.
        return main.out() + main.err();
    }

    fs::path data() const { return home_.path() / "data"; }

    TempDir home_;
};

// `exec` goes in as it stands: the caller brings the quotes, the escapes and the " %u". With
// `"/a/quorel" %u` and "quorel" the lines read `Exec="/a/quorel" %u` and
// `MimeType=x-scheme-handler/quorel;application/x-quorel-project;`.
std::string entry(const std::string& exec, const std::string& scheme) {
    // Every executable these tests start has the build's icon beside it.
    return "[Desktop Entry]\nType=Application\nName=Quorel\nIcon=application-x-quorel-project\nNoDisplay=true\nExec=" +
           exec + "\nMimeType=x-scheme-handler/" + scheme + ";application/x-quorel-project;\n";
}

// Every file the registration writes, with its change time and inode.
std::map<std::string, std::pair<fs::file_time_type, ino_t>> stamps(const fs::path& data) {
    std::map<std::string, std::pair<fs::file_time_type, ino_t>> out;
    for (const auto& item : fs::recursive_directory_iterator(data)) {
        // Leaves out what lies inside a folder named quorel. The slashes on both sides matter:
        // applications/quorel.desktop and mime/packages/quorel.xml are still taken.
        if (item.is_regular_file() && item.path().string().find("/quorel/") == std::string::npos) {
            struct stat info {};
            ::stat(item.path().c_str(), &info);
            // Two signs of a write: writing in place moves the change time, and replacing the file
            // by a rename gives another inode even if the times are equal.
            out[item.path().string()] = {item.last_write_time(), info.st_ino};
        }
    }
    return out;
}

// Three starts over one home: the first registers, the second must write nothing, and the third,
// in the dev scope, adds to what the first left.
TEST_F(DesktopTest, EveryStartRegistersTheSchemeAndTheProjectTypeForTheUserOnly) {
    // The user's own defaults and sections stay.
    fs::create_directories(data() / "applications");
    // The stream is a temporary, so the file is complete and closed at the end of this statement,
    // before the process starts. Its last line gives the scheme to another application, which the
    // start must change.
    std::ofstream(data() / "applications" / "mimeapps.list")
        << "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\ntext/plain=editor.desktop\n"
           "x-scheme-handler/quorel=other.desktop\n";
    start_and_stop();

    const std::string exe = quorel::testing::quorel_binary().string();
    EXPECT_EQ(read_text(data() / "applications" / "quorel.desktop"), entry("\"" + exe + "\" %u", "quorel"));
    const std::string package = read_text(data() / "mime" / "packages" / "quorel.xml");
    EXPECT_NE(package.find("<mime-type type=\"application/x-quorel-project\">"), std::string::npos) << package;
    EXPECT_NE(package.find("<comment>Quorel Project</comment>"), std::string::npos) << package;
    EXPECT_NE(package.find("<glob pattern=\"*.qxproj\"/>"), std::string::npos) << package;
    // The MIME database of the user's data folder knows the type.
    EXPECT_TRUE(fs::exists(data() / "mime" / "application" / "x-quorel-project.xml"));
    // The whole text is compared, so the order counts: the line of the scheme changes in place
    // from other.desktop to quorel.desktop, and the project type, which had no line, is added at
    // the end of the section.
    EXPECT_EQ(read_text(data() / "applications" / "mimeapps.list"),
              "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\ntext/plain=editor.desktop\n"
              "x-scheme-handler/quorel=quorel.desktop\napplication/x-quorel-project=quorel.desktop\n");
    // The build places its icon, a 256 by 256 PNG, beside the executable: the type gets it.
    const std::string icon =
        read_text(data() / "icons" / "hicolor" / "256x256" / "mimetypes" / "application-x-quorel-project.png");
    EXPECT_EQ(icon, read_text(quorel::testing::quorel_binary().parent_path() / "resources" / "file-icon.png"));
    // Must stop the test here: substr(16, 8) needs 24 bytes. It also keeps two missing icons, both
    // read as empty, from passing as equal.
    ASSERT_GE(icon.size(), 24u);
    // The length is given because the text holds null bytes. 8 bytes of signature, 4 of chunk
    // length (0x0d, 13) and the 4 letters IHDR make 16.
    EXPECT_EQ(icon.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
    // Width and height, each four bytes with the highest first: 00 00 01 00 is 256.
    EXPECT_EQ(icon.substr(16, 8), std::string("\0\0\x01\0\0\0\x01\0", 8));

    const auto first = stamps(data());
    start_and_stop();
    // Equal maps mean the same paths, times and inodes: the second start neither rewrote, added
    // nor removed a file.
    EXPECT_EQ(stamps(data()), first);

    // The dev scope adds its own scheme and takes the project type over.
    start_and_stop({}, "dev");
    EXPECT_EQ(read_text(data() / "applications" / "quorel-dev.desktop"), entry("\"" + exe + "\" %u", "quorel-dev"));
    // The project type's line now names quorel-dev.desktop at its old place, the dev scheme is
    // added at the end, and the plain scheme keeps quorel.desktop.
    EXPECT_EQ(read_text(data() / "applications" / "mimeapps.list"),
              "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\ntext/plain=editor.desktop\n"
              "x-scheme-handler/quorel=quorel.desktop\napplication/x-quorel-project=quorel-dev.desktop\n"
              "x-scheme-handler/quorel-dev=quorel-dev.desktop\n");
    // The plain scheme still points at this entry, so the dev start must leave it there.
    EXPECT_TRUE(fs::exists(data() / "applications" / "quorel.desktop"));
    // The usual places for these files when no other folders are set in the environment. Anything
    // here would mean that a write went past the data folder the test gave.
    EXPECT_FALSE(fs::exists(home_.path() / ".config" / "mimeapps.list"));
    EXPECT_FALSE(fs::exists(home_.path() / ".local"));
}

// A defaults file the user links from elsewhere stays a link; the file it
// names gets the change.
TEST_F(DesktopTest, ALinkedDefaultsFileIsWrittenThrough) {
    fs::create_directories(data() / "applications");
    fs::create_directories(home_.path() / "dotfiles");
    std::ofstream(home_.path() / "dotfiles" / "mimeapps.list") << "[Default Applications]\ntext/plain=editor.desktop\n";
    fs::create_symlink(home_.path() / "dotfiles" / "mimeapps.list", data() / "applications" / "mimeapps.list");
    start_and_stop();
    // Both checks are needed: a rename over the link would put a plain file in its place and leave
    // the user's own file as it was.
    EXPECT_TRUE(fs::is_symlink(data() / "applications" / "mimeapps.list"));
    EXPECT_EQ(read_text(home_.path() / "dotfiles" / "mimeapps.list"),
              "[Default Applications]\ntext/plain=editor.desktop\nx-scheme-handler/quorel=quorel.desktop\n"
              "application/x-quorel-project=quorel.desktop\n");
}

TEST_F(DesktopTest, AnExecutableInAFolderWithASpaceIsQuotedAndItsIconInstalled) {
    // The space needs the quotes in the Exec line; the dollar sign needs an escape inside them as
    // well.
    const fs::path folder = home_.path() / "my apps $x";
    fs::create_directories(folder / "resources");
    quorel::testing::install_quorel_into(folder);
    // Not a real PNG: the bytes differ from the build's icon, so finding them installed shows that
    // the icon came from beside the executable that ran.
    std::ofstream(folder / "resources" / "file-icon.png") << "png bytes";
    start_and_stop({}, "", folder / "quorel");
    // The file holds two backslashes before the dollar sign. Reading the entry's value turns `\\$`
    // into `\$`, and reading the quoted argument turns that into `$`.
    EXPECT_EQ(read_text(data() / "applications" / "quorel.desktop"),
              entry("\"" + home_.path().string() + "/my apps \\\\$x/quorel\" %u", "quorel"));
    EXPECT_EQ(read_text(data() / "icons" / "hicolor" / "256x256" / "mimetypes" / "application-x-quorel-project.png"),
              "png bytes");
}

TEST_F(DesktopTest, AFailedRegistrationIsLoggedAndTheMainProcessStillListens) {
    fs::create_directories(data());
    // A plain file where the folder should be makes every write below it fail, whatever the user's
    // rights. start_and_stop itself checks that the process listens and exits with 0.
    std::ofstream(data() / "applications") << "a file";
    const std::string out = start_and_stop();
    EXPECT_NE(out.find("Failed to register file and protocol: "), std::string::npos) << out;
    EXPECT_EQ(read_text(data() / "applications"), "a file");
}

TEST_F(DesktopTest, AFileAddressOpensTheProjectAtItsLocalPath) {
    const std::string path = (home_.path() / "A B.qxprojbundle").string();
    std::string address = "file://";
    for (const char c : path) {
        address += c == ' ' ? std::string("%20") : std::string(1, c);
    }
    LiveProcess main(quorel::testing::quorel_binary().string(), {"main", address}, env());
    // The bundle is not created: the test needs the request, not an opened project. The path is
    // looked for after the exit, when the rest of the output has arrived too.
    ASSERT_TRUE(main.wait_for_output("\"request.project.open\"", kLimit)) << main.out() << main.err();
    ::kill(main.pid(), SIGTERM);
    EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
    EXPECT_NE(main.out().find("\"project_path\":\"" + path + "\""), std::string::npos) << main.out();
}

// A command simulator whose `xdg-open` writes each argument on a line of
// its own, into a file of its own per call: calls running at once cannot
// mix their lines.
class OpenHandlers : public ::testing::Test {
protected:
    OpenHandlers() {
        fs::create_directories(home_.path() / "bin");
        std::ofstream script(home_.path() / "bin" / "xdg-open");
        script << "#!/bin/sh\nmkdir -p '" << log().string() << "' || exit 1\ncall=$(mktemp '" << log().string()
               << "/call.XXXXXX') || exit 1\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$call\"; done\nexit 0\n";
        // Closed before any run, so that the script is written out in full when it is started.
        script.close();
        fs::permissions(home_.path() / "bin" / "xdg-open", fs::perms::owner_all);
    }

    // The script makes this folder on its first call, so a missing folder means that nothing was
    // opened.
    fs::path log() const { return home_.path() / "xdg-open-calls"; }

    // Runs the simulator over `input`: its output lines.
    std::vector<std::string> run(const std::string& input, const std::map<std::string, std::string>& extra = {}) {
        auto environment = quorel::testing::test_env(home_.path());
        // The recording script has to come first to be found. The rest of PATH stays because the
        // script itself needs mkdir and mktemp, so PATH must be set for the tests.
        environment["PATH"] = (home_.path() / "bin").string() + ":" + std::getenv("PATH");
        for (const auto& [name, value] : extra) {
            environment[name] = value;
        }
        LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-command-sim", {}, environment);
        // "wait" holds the simulator until the commands before it are handled; closing the input
        // then lets it end.
        sim.write_input(input + "\nwait\n");
        sim.close_input();
        EXPECT_EQ(sim.wait(60s), 0) << sim.err();
        // Kept for the test to search after the run; the next run replaces it.
        err_ = sim.err();
        return lines_of(sim.out());
    }

    // The calls' arguments, one text per call, sorted.
    std::vector<std::string> opened() const {
        std::vector<std::string> calls;
        if (fs::exists(log())) {
            for (const auto& call : fs::directory_iterator(log())) {
                calls.push_back(read_text(call.path()));
            }
        }
        // The names from mktemp are random and a folder is listed in no fixed order. A call with
        // one argument reads "a\n", one with two "a\nb\n".
        std::sort(calls.begin(), calls.end());
        return calls;
    }

    TempDir home_;
    std::string err_;
};

std::string open_url(const std::string& url) {
    // The address goes into the JSON unescaped, so it must hold no quote or backslash.
    return R"({"kind":{"kind":"request.open_url","url":")" + url + R"("}})";
}

TEST_F(OpenHandlers, OnlyWebAddressesOpenAndEachAsOneUnchangedArgument) {
    // A shell given this address unquoted would split it at the `&` and run the command in the
    // brackets.
    const std::string page = "https://example.org/a?b=1&c=$(touch x)";
    run(open_url(page) + "\n" + open_url("file:///etc/passwd") + "\n" + open_url("-x") + "\n" +
        open_url("HTTP://example.org/") + "\n" + open_url("javascript:alert(1)"));
    // Commands are handled concurrently, so the two calls may come in either order.
    EXPECT_THAT(opened(), ::testing::UnorderedElementsAre(page + "\n", "HTTP://example.org/\n"));
    EXPECT_FALSE(fs::exists(home_.path() / "x"));
    EXPECT_NE(err_.find("Failed to dispatch command: Refusing to open URL with scheme: file"), std::string::npos)
        << err_;
    // "-x" has no scheme, so the message ends after the colon. The line break is part of the
    // search; without it the refusal of "file" would match as well.
    EXPECT_NE(err_.find("Failed to dispatch command: Refusing to open URL with scheme: \n"), std::string::npos)
        << err_;
    EXPECT_NE(err_.find("Refusing to open URL with scheme: javascript"), std::string::npos) << err_;
}

TEST_F(OpenHandlers, FoldersAndFilesOpenOnlyWhenTheyExist) {
    const fs::path folder = home_.path() / "my folder";
    fs::create_directories(folder);
    const auto open = [](const std::string& kind, const fs::path& path) {
        return R"({"kind":{"kind":")" + kind + R"(","path":")" + path.string() + R"("}})" + "\n";
    };
    run(open("request.open_folder", home_.path() / "missing") +
        open("request.open_file_in_folder", home_.path() / "missing.mp4") + open("request.open_folder", folder));
    // One call with one line: the space did not split the path, and neither missing path reached
    // `xdg-open`.
    EXPECT_EQ(opened(), std::vector<std::string>{folder.string() + "\n"});
    EXPECT_NE(err_.find("Failed to dispatch command: Failed to open folder"), std::string::npos) << err_;
    EXPECT_NE(err_.find("Failed to dispatch command: Failed to open file in folder"), std::string::npos) << err_;
}

TEST_F(OpenHandlers, SignInExpectsTheLinkThenOpensThePageOfTheScope) {
    // No server is needed at this address: the test reads the page's address from the recorded
    // call and loads nothing.
    const std::map<std::string, std::string> base{{"QUOREL_ACCOUNTS_BASE_URL", "http://127.0.0.1:9/acc"}};
    const std::string login = R"({"kind":{"kind":"request.account.open_login_url"}})";
    auto dev = base;
    dev["QUOREL_EXECUTION_SCOPE"] = "dev";
    const auto lines = run(login, dev);
    // The return address is encoded as a whole, its own `?` and `=` included (%3F, %3D), so
    // `env=dev` stays part of it and does not become a parameter of the sign-in page.
    EXPECT_EQ(opened(), std::vector<std::string>{"http://127.0.0.1:9/acc/sign-in?redirectUrl="
                                                 "http%3A%2F%2F127.0.0.1%3A9%2Facc%2Fauthorize-desktop%3Fenv%3Ddev\n"});
    EXPECT_NE(std::find(lines.begin(), lines.end(), "request deep_link expect_sign_in"), lines.end()) << err_;

    // Clears the first run's call, so that opened() holds the second one alone. Without a scope
    // the return address has no `env`.
    fs::remove_all(log());
    run(login, base);
    EXPECT_EQ(opened(), std::vector<std::string>{
                            "http://127.0.0.1:9/acc/sign-in?redirectUrl=http%3A%2F%2F127.0.0.1%3A9%2Facc%2Fauthorize-desktop\n"});
}

TEST_F(OpenHandlers, AccountRequestsAndDeveloperToolsReachTheirActorsOncePerCommand) {
    const auto lines = run(R"({"kind":{"kind":"request.account.authorize","token":"tok"}})"
                           "\n"
                           R"({"kind":{"kind":"request.account.refresh_data"}})"
                           "\n"
                           R"({"kind":{"kind":"request.account.logout"}})"
                           "\n"
                           R"({"kind":{"kind":"request.open_devtools"}})"
                           "\n"
                           R"({"kind":{"kind":"request.open_devtools"}})");
    std::vector<std::string> requests;
    for (const auto& line : lines) {
        if (line.starts_with("request account ") || line.starts_with("request window ")) {
            requests.push_back(line);
        }
    }
    // The requests go to different actors, so the order of their lines is not fixed.
    std::sort(requests.begin(), requests.end());
    // The token is printed redacted, and two equal devtools commands give two lines: repeated
    // requests are not merged into one.
    EXPECT_EQ(requests, (std::vector<std::string>{R"(request account authorize {"token":"<redacted>"})",
                                                  "request account logout", "request account refresh_data",
                                                  "request window open_devtools", "request window open_devtools"}))
        << err_;
    EXPECT_TRUE(opened().empty());
}

}  // namespace
}  // namespace desktop_test
