// The module actor against a loopback HTTP server started by the test:
// downloads verified by their SHA-256 digest, files already on disk, and
// the failures that leave no file behind.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "run_process.hpp"
#include "quorel/process/main/runtime/actors/module/actor.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_log_testing/capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace module = quorel::process::main::runtime::actors::module;
using module::Module;
using namespace std::chrono_literals;

// The same name serves as the path on the server, the file in the modules folder and the entry in
// a digest file, so a test that changes one of these has to change all three.
const std::string kTinyName = "whisper-model-ggml-tiny-q5_1.bin";
const std::string kSmallName = "whisper-model-ggml-small-q5_1.bin";
// SHA-256 of "tiny model" and of "small model".
const std::string kTinyDigest = "c767f1f0735e8eb2aa635ac2b0b3f5f570deb6014a932ac34a8a71f64a9dd70c";

// Positional initialization is used throughout the tests, so the order of the fields matters:
// `Page{200, big, false}` turns off the length header, and a fourth value is the pause.
struct Page {
    int status = 200;
    std::string body;
    bool content_length = true;
    // The body's second half follows after this pause.
    std::chrono::milliseconds pause{0};
    // A Location header, for a redirect.
    std::string location;
};

// Serves one page per path on 127.0.0.1, one connection at a time, and
// counts the requests per path.
class LoopbackServer {
public:
    LoopbackServer() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which lets the kernel pick a free one. `getsockname` then reads the
        // chosen port back, in network byte order, so that tests running side by side do not
        // collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(socket_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started in the constructor's body, when the mutex and the maps declared after `thread_`
        // already exist; the thread uses them from its first request on.
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes a blocked `accept` fail, and that failure is the one way out of the loop
    // in `serve`. The thread has to be joined here, because destroying a joinable `std::thread`
    // terminates the process.
    ~LoopbackServer() {
        ::shutdown(socket_, SHUT_RDWR);
        ::close(socket_);
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Replaces the page for later requests. A response already under way keeps the page it copied
    // under the lock.
    void set(const std::string& path, Page page) {
        std::lock_guard lock(mutex_);
        pages_[path] = std::move(page);
    }
    // Zero for a path that was not requested; the lookup inserts that zero, which is why the
    // method is not const. Counts add up over the server's whole life, so tests with several cases
    // compare against an earlier count.
    int hits(const std::string& path) {
        std::lock_guard lock(mutex_);
        return hits_[path];
    }

private:
    void serve() {
        for (;;) {
            const int connection = ::accept(socket_, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            std::string request;
            char buffer[1024];
            // A request may arrive in pieces, so reading goes on to the blank line that ends the
            // headers. A client that closes early, or a read error, ends the loop with whatever
            // has come.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(got));
            }
            // For "GET /a HTTP/1.1" the start is 4 and the next space is at 6, which gives "/a".
            // With an empty request `npos + 1` wraps to 0 and the path is empty, which is answered
            // like any unknown path.
            const std::size_t start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            Page page;
            {
                // The request is counted before anything is written, so a test that has its answer
                // also sees the request in `hits`. The lock covers just the lookup and the copy;
                // the slow writing below runs without it.
                std::lock_guard lock(mutex_);
                ++hits_[path];
                auto found = pages_.find(path);
                page = found == pages_.end() ? Page{404, "no such page"} : found->second;
            }
            std::string head = "HTTP/1.1 " + std::to_string(page.status) + " X\r\nConnection: close\r\n";
            if (!page.location.empty()) {
                head += "Location: " + page.location + "\r\n";
            }
            // Without this header the client learns the end of the body from the connection
            // closing, and cannot know the size in advance.
            if (page.content_length) {
                head += "Content-Length: " + std::to_string(page.body.size()) + "\r\n";
            }
            head += "\r\n";
            // "tiny model" has 10 bytes: "tiny " goes out with the headers, "model" after the
            // pause. The download is therefore visibly running, with 5 bytes received, for as long
            // as the page's pause lasts.
            const std::size_t half = page.body.size() / 2;
            write_all(connection, head + page.body.substr(0, half));
            std::this_thread::sleep_for(page.pause);
            write_all(connection, page.body.substr(half));
            ::close(connection);
        }
    }
    // A write may take just part of the text, so the loop goes on from what was taken. An error
    // ends the writing quietly, as when the client gives up on a body that is too large.
    static void write_all(int fd, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
            if (wrote <= 0) {
                return;
            }
            done += static_cast<std::size_t>(wrote);
        }
    }

    int socket_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, Page> pages_;
    std::map<std::string, int> hits_;
};

// A file that cannot be opened reads as the empty string, so a comparison with the expected text
// fails instead of throwing.
std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class ModuleActor : public ::testing::Test {
protected:
    // The captured log is shared by the tests of the process; taking its lines here keeps an
    // earlier test's lines out of this one's.
    ModuleActor() { capture.take(); }

    // Returns a fresh copy that a test may alter before it spawns the actor. The modules folder is
    // named but not created here.
    module::ModuleSettings settings() const {
        module::ModuleSettings settings;
        settings.base_url = server.base_url();
        settings.digests = {{Module::WhisperModelGgmlTinyQ5, tiny_digest},
                            {Module::WhisperModelGgmlSmallQ5, small_digest}};
        settings.modules_folder = dir.path() / "modules";
        return settings;
    }

    using Reply = quorel_async::oneshot::Receiver<module::PathResult>;

    // A request for `which` whose reply the test reads.
    Reply ask(const module::ModuleActorHandle& handle, Module which) {
        auto [sender, receiver] = quorel_async::oneshot::channel<module::PathResult>();
        // Waits until the request is handed over, not until it is answered, so a test can have
        // several requests open at once.
        auto sent = runtime.block_on(handle.get_module_path(which, std::optional<module::PathReply>(std::move(sender))));
        EXPECT_TRUE(sent.has_value());
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(receiver);
    }

    // The answer within `limit`, or nothing.
    static std::optional<module::PathResult> answer(Reply& receiver, std::chrono::milliseconds limit = 20s) {
        // Polls, because the test's thread is not part of the runtime. The result has two layers:
        // the outer optional tells whether an answer came at all, the inner one whether it is a
        // file or an error.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto got = receiver.try_recv();
            if (got) {
                return *got;
            }
            // The sender was dropped unanswered, so nothing can come any more and waiting for the
            // limit would be wasted.
            if (got.error() == quorel_async::TryRecvError::Closed) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // The path of a ready answer within `limit`, or nothing.
    static std::optional<fs::path> reply(Reply& receiver, std::chrono::milliseconds limit = 20s) {
        auto got = answer(receiver, limit);
        if (got && *got) {
            return (*got)->path;
        }
        return std::nullopt;
    }

    // The error the answer carried within 20 s; empty for any other outcome.
    static std::string refused(Reply& receiver) {
        auto got = answer(receiver);
        return got && !*got ? got->error() : std::string();
    }

    // Takes every captured line, drops those of other targets and returns the actor's. Lines are
    // handed out once; their levels stay in `levels`, so `levels_of` knows just the lines that
    // have passed through here.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& line : capture.take()) {
            if (line.target == "quorel::process::main::runtime::actors::module") {
                out.push_back(line.message);
                levels.emplace_back(line.level, line.message);
            }
        }
        return out;
    }
    // The level of every line `messages` took that contains `text`.
    std::vector<quorel_log::Level> levels_of(const std::string& text) const {
        std::vector<quorel_log::Level> out;
        for (const auto& [level, message] : levels) {
            if (message.find(text) != std::string::npos) {
                out.push_back(level);
            }
        }
        return out;
    }
    // Collects the actor's lines until one contains `text`, for at most 20 s.
    std::vector<std::string> messages_until(const std::string& text) {
        // Returns the lines after the match too if they came in the same batch; later ones stay
        // for the next call. On a timeout it returns what it has, so callers check the content
        // themselves.
        std::vector<std::string> all;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto more = messages();
            all.insert(all.end(), more.begin(), more.end());
            if (std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; })) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return all;
    }
    static bool contains(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    fs::path file(const std::string& name) const { return dir.path() / "modules" / name; }
    std::string quoted(const std::string& name) const { return "\"" + file(name).string() + "\""; }

    // The temporary stream is destroyed at the end of the statement, so the text is on disk,
    // replacing the old, before the test goes on.
    void write_digests(const std::string& text) const { std::ofstream(dir.path() / "modules.sha256") << text; }
    fs::path part(const std::string& name) const { return file(name).string() + ".part"; }

    // The order of these members is also the order of teardown, reversed: `runtime` comes last and
    // is destroyed first, while the server and the folder that its tasks use still exist.
    quorel_log::testing::CapturingLogger& capture = quorel_log::testing::captured_log();
    std::vector<std::pair<quorel_log::Level, std::string>> levels;
    quorel::testing::TempDir dir;
    LoopbackServer server;
    std::string tiny_digest = kTinyDigest;
    std::string small_digest = "3f529422f19b87c9de96312c1fba67b9f911bb103fa012a6dc90c07eae399869";
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("module-test", 2);
};

// Follows one model through its life: downloaded to a ".part" file, verified there, and then found
// under its final name. A second request and a second actor must both do without another download.
TEST_F(ModuleActor, AServedModelIsDownloadedVerifiedAndThenKept) {
    server.set("/" + kTinyName, Page{200, "tiny model"});
    auto handle = module::spawn(runtime.executor(), settings());
    auto first = ask(handle, Module::WhisperModelGgmlTinyQ5);
    EXPECT_EQ(reply(first), file(kTinyName));
    EXPECT_EQ(read_text(file(kTinyName)), "tiny model");
    auto logged = messages_until("module ready");
    // The whole list is compared, so an extra line or another order fails too. The verification
    // names the ".part" file, which shows that the final name appears after the check.
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "initializing module: WhisperModelGgmlTinyQ5",
                          "downloading module: WhisperModelGgmlTinyQ5 to " + quoted(kTinyName),
                          "Verifying module WhisperModelGgmlTinyQ5 in path: " + quoted(kTinyName + ".part"),
                          "module ready: WhisperModelGgmlTinyQ5 -> " + quoted(kTinyName)}));
    EXPECT_FALSE(fs::exists(part(kTinyName)));
    // Ready: answered at once, nothing verified or logged again; the digest
    // goes with the path to whoever loads the file.
    auto second = ask(handle, Module::WhisperModelGgmlTinyQ5);
    // Compares the complete result, path and digest, where `reply` would look at the path alone.
    EXPECT_EQ(answer(second), module::PathResult(module::ModuleFile{file(kTinyName), kTinyDigest}));
    // Served after the second, so whatever the second logged is in by now.
    auto none = runtime.block_on(handle.get_module_path(Module::WhisperModelGgmlTinyQ5, std::nullopt));
    EXPECT_TRUE(none.has_value());
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(server.hits("/" + kTinyName), 1);

    // A later run finds the valid file and downloads nothing.
    auto again = module::spawn(runtime.executor(), settings());
    auto third = ask(again, Module::WhisperModelGgmlTinyQ5);
    EXPECT_EQ(reply(third), file(kTinyName));
    // `messages_until` returns all lines up to the ready line, so a download by the second actor
    // would show in them.
    EXPECT_FALSE(contains(messages_until("module ready"), "downloading"));
    EXPECT_EQ(server.hits("/" + kTinyName), 1);
}

// The module of value 1 is named by its variant in every line.
TEST_F(ModuleActor, TheSmallModelIsNamedInItsLines) {
    server.set("/" + kSmallName, Page{200, "small model"});
    auto handle = module::spawn(runtime.executor(), settings());
    auto small = ask(handle, Module::WhisperModelGgmlSmallQ5);
    EXPECT_EQ(reply(small), file(kSmallName));
    EXPECT_EQ(messages_until("module ready"),
              (std::vector<std::string>{
                  "initializing module: WhisperModelGgmlSmallQ5",
                  "downloading module: WhisperModelGgmlSmallQ5 to " + quoted(kSmallName),
                  "Verifying module WhisperModelGgmlSmallQ5 in path: " + quoted(kSmallName + ".part"),
                  "module ready: WhisperModelGgmlSmallQ5 -> " + quoted(kSmallName)}));
}

// Each case runs a new actor with a limit of 16 bytes against one bad page, with two clients
// waiting. Both must get the same error, no file may remain, and a further request shows whether
// the actor tries again.
TEST_F(ModuleActor, BadDownloadsEndTheWaitingClientsAndLeaveNoFile) {
    struct Case {
        std::string name;
        Page page;
        std::string expected_error;
    };
    const std::string url = server.base_url() + "/" + kTinyName;
    // The 64 bytes of `big` exceed the limit of 16 whether or not the length is announced, and
    // both ways give this text. "tiny modem" has 10 bytes, as the real model has, so just the
    // digest can tell it apart.
    const std::string oversized = "unable to download " + url + ": module is larger than 16 bytes";
    const std::string big(64, 'x');
    for (const Case& c :
         {Case{"wrong digest", Page{200, "tiny modem"}, "invalid module checksum. expected " + kTinyDigest + ", got "},
          Case{"error page", Page{500, "server error"}, "unable to download " + url + ": The requested URL returned error: 500"},
          Case{"missing", Page{404, "not found"}, "unable to download " + url + ": The requested URL returned error: 404"},
          Case{"too large, announced", Page{200, big}, oversized},
          Case{"too large, unannounced", Page{200, big, false}, oversized},
          Case{"no server", Page{}, "unable to download http://127.0.0.1:1/"}}) {
        SCOPED_TRACE(c.name);
        auto settings = this->settings();
        settings.max_download_bytes = 16;
        if (c.name == "no server") {
            settings.base_url = "http://127.0.0.1:1";
        }
        server.set("/" + kTinyName, c.page);
        auto handle = module::spawn(runtime.executor(), settings);
        // Drops the levels of the previous case, so that the check for errors further down sees
        // this case's lines alone.
        levels.clear();
        auto waiting = ask(handle, Module::WhisperModelGgmlTinyQ5);
        auto other = ask(handle, Module::WhisperModelGgmlTinyQ5);
        const std::string error = refused(waiting);
        // Compared by its beginning, since the rest varies: the digest that was found, or the
        // reason a connection failed.
        EXPECT_TRUE(error.starts_with(c.expected_error)) << error;
        EXPECT_EQ(refused(other), error);
        auto logged = messages_until("unable to download module: ");
        EXPECT_TRUE(contains(logged, "unable to download module: " + c.expected_error)) << testing::PrintToString(logged);
        // The second request may come after the first attempt failed, and try again.
        const auto told = levels_of("unable to download module: ");
        EXPECT_FALSE(told.empty());
        // As many lines at `Error` as lines in all: none of the failures was logged at another
        // level.
        EXPECT_EQ(std::count(told.begin(), told.end(), quorel_log::Level::Error), std::ssize(told));
        EXPECT_FALSE(fs::exists(file(kTinyName)));
        EXPECT_FALSE(fs::exists(part(kTinyName)));
        server.set("/" + kTinyName, Page{200, "tiny model"});
        // This actor's address stays unreachable whatever page is set, so a retry could not
        // succeed.
        if (c.name == "no server") {
            continue;
        }
        const int served = server.hits("/" + kTinyName);
        if (c.name == "wrong digest") {
            // The same digest would fail the same way: the same answer at
            // once, with no download.
            auto later = ask(handle, Module::WhisperModelGgmlTinyQ5);
            EXPECT_EQ(refused(later), error);
            EXPECT_EQ(server.hits("/" + kTinyName), served);
            messages();
            continue;
        }
        // The next request tries again.
        auto later = ask(handle, Module::WhisperModelGgmlTinyQ5);
        EXPECT_EQ(reply(later), file(kTinyName));
        // The next case's actor would find this valid file and download nothing, so it has to go.
        fs::remove(file(kTinyName));
        messages();
    }
}

// Ten medias ask for a model whose download never matches its digest: one
// download, and every request gets its error. A new digest in the file is
// tried; the file's upper-case digest is the same digest.
TEST_F(ModuleActor, AChecksumFailureIsRememberedUntilTheDigestFileChanges) {
    auto settings = this->settings();
    // With no digests in the settings, the file is the source of the expected value.
    settings.digests.clear();
    settings.digests_file = dir.path() / "modules.sha256";
    write_digests(std::string(64, '0') + "  " + kTinyName + "\n");
    // Slow, so that requests wait on the running download too.
    server.set("/" + kTinyName, Page{200, "tiny model", true, 300ms});
    auto handle = module::spawn(runtime.executor(), settings);
    std::vector<Reply> waiting;
    for (int i = 0; i < 10; ++i) {
        waiting.push_back(ask(handle, Module::WhisperModelGgmlTinyQ5));
    }
    const std::string error = "invalid module checksum. expected " + std::string(64, '0') + ", got " + kTinyDigest;
    for (auto& reply : waiting) {
        // The error names both digests, the one from the file and the one computed from the page.
        EXPECT_EQ(refused(reply), error);
    }
    for (int i = 0; i < 10; ++i) {
        auto later = ask(handle, Module::WhisperModelGgmlTinyQ5);
        EXPECT_EQ(refused(later), error);
    }
    // Twenty requests, ten during the download and ten after it, cost a single one.
    EXPECT_EQ(server.hits("/" + kTinyName), 1);
    EXPECT_FALSE(fs::exists(file(kTinyName)));
    EXPECT_FALSE(fs::exists(part(kTinyName)));

    std::string upper = kTinyDigest;
    // The parameter is `unsigned char` because `std::toupper` is undefined for negative values,
    // which a plain `char` may have.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    write_digests(upper + "  " + kTinyName + "\n");
    auto fixed = ask(handle, Module::WhisperModelGgmlTinyQ5);
    // The result carries the lower-case digest although the file has it in upper case.
    EXPECT_EQ(answer(fixed), module::PathResult(module::ModuleFile{file(kTinyName), kTinyDigest}));
    EXPECT_EQ(server.hits("/" + kTinyName), 2);
}

// A digest file with a bad line vouches for nothing; the error names it.
TEST_F(ModuleActor, ABadDigestFileIsTheAnswer) {
    auto settings = this->settings();
    settings.digests_file = dir.path() / "modules.sha256";
    write_digests(kTinyDigest + "  " + kTinyName + "\nnot a digest\n");
    server.set("/" + kTinyName, Page{200, "tiny model"});
    auto handle = module::spawn(runtime.executor(), settings);
    auto waiting = ask(handle, Module::WhisperModelGgmlTinyQ5);
    const std::string path = "\"" + (dir.path() / "modules.sha256").string() + "\"";
    EXPECT_EQ(refused(waiting), "invalid module digests: " + path + ": line 2: not in the form \"<sha256>  <file name>\"");
    // The digest file is read before any request goes out, so nothing was downloaded.
    EXPECT_EQ(server.hits("/" + kTinyName), 0);
}

TEST_F(ModuleActor, RedirectsToTheWebAreFollowed) {
    struct Case {
        std::string name;
        std::string location;
        std::string error;  // empty: the model is downloaded
    };
    server.set("/mirror/tiny", Page{200, "tiny model"});
    const std::string url = server.base_url() + "/" + kTinyName;
    // A relative location, an absolute one on the same server, and one with the `file` scheme,
    // which must be refused.
    for (const Case& c : {
             Case{"same server", "/mirror/tiny", ""},
             Case{"absolute", server.base_url() + "/mirror/tiny", ""},
             Case{"a local file", "file://" + (dir.path() / "elsewhere").string(), "unable to download " + url + ": "},
         }) {
        SCOPED_TRACE(c.name);
        // This file holds the bytes that match the digest, so the refusal of the `file` case
        // cannot come from a wrong checksum or an absent file.
        std::ofstream(dir.path() / "elsewhere") << "tiny model";
        server.set("/" + kTinyName, Page{302, "moved", true, 0ms, c.location});
        auto handle = module::spawn(runtime.executor(), settings());
        auto waiting = ask(handle, Module::WhisperModelGgmlTinyQ5);
        if (c.error.empty()) {
            EXPECT_EQ(reply(waiting), file(kTinyName));
            EXPECT_EQ(read_text(file(kTinyName)), "tiny model");
        } else {
            EXPECT_TRUE(refused(waiting).starts_with(c.error));
            EXPECT_FALSE(fs::exists(file(kTinyName)));
        }
        EXPECT_FALSE(fs::exists(part(kTinyName)));
        // Removing a file that does not exist is no error, so this also works after the refused
        // case.
        fs::remove(file(kTinyName));
        messages();
    }
}

TEST_F(ModuleActor, AnInvalidFileOnDiskIsReplacedAndSlowDownloadsReportProgress) {
    // An output stream does not create folders, so the folder has to exist before the stale file
    // is written.
    fs::create_directories(dir.path() / "modules");
    std::ofstream(file(kTinyName)) << "stale";
    // Without Content-Length, and slow enough for a progress line.
    server.set("/" + kTinyName, Page{200, "tiny model", false, 1500ms});
    auto handle = module::spawn(runtime.executor(), settings());
    auto first = ask(handle, Module::WhisperModelGgmlTinyQ5);
    // The line marks the start of the download, whose body then pauses for 1.5 s; the second
    // request below falls into that time.
    auto logged = messages_until("downloading module");
    // A second request while the first initialization runs.
    auto second = ask(handle, Module::WhisperModelGgmlTinyQ5);
    EXPECT_EQ(reply(first), file(kTinyName));
    EXPECT_EQ(reply(second), file(kTinyName));
    auto rest = messages_until("module ready");
    // The first call has already taken the early lines from the log, so both parts are joined for
    // the checks.
    logged.insert(logged.end(), rest.begin(), rest.end());
    EXPECT_TRUE(contains(logged, "unable to verify existing module: invalid module checksum. expected " + kTinyDigest +
                                     ", got ")) << testing::PrintToString(logged);
    EXPECT_TRUE(contains(logged, ", removing it"));
    EXPECT_TRUE(contains(logged, "module initialization already in progress: WhisperModelGgmlTinyQ5, skipping"));
    // The server announced no size, so the total is shown as 0.00 MB and the progress as 0%; the 5
    // bytes received round to 0.00 MB as well.
    EXPECT_TRUE(contains(logged, "Downloading module WhisperModelGgmlTinyQ5 - progress: 0% (0.00 MB / 0.00 MB)"))
        << testing::PrintToString(logged);
    EXPECT_EQ(read_text(file(kTinyName)), "tiny model");
    EXPECT_EQ(server.hits("/" + kTinyName), 1);
}

TEST_F(ModuleActor, AModelWithoutDigestIsNeverHandedOut) {
    std::ofstream(dir.path() / "present") << "x";
    auto settings = this->settings();
    settings.digests.erase(Module::WhisperModelGgmlSmallQ5);
    server.set("/" + kSmallName, Page{200, "small model"});
    auto handle = module::spawn(runtime.executor(), settings);
    auto small = ask(handle, Module::WhisperModelGgmlSmallQ5);
    EXPECT_EQ(refused(small), "no digest configured for module: WhisperModelGgmlSmallQ5");
    // A state of the installation: every request is told, the log once, as
    // a warning.
    auto again = ask(handle, Module::WhisperModelGgmlSmallQ5);
    EXPECT_EQ(refused(again), "no digest configured for module: WhisperModelGgmlSmallQ5");
    // Called for its side effect: it brings the levels of the logged lines into `levels`.
    messages();
    // Two requests were refused, and the list must hold exactly one entry.
    EXPECT_EQ(levels_of("unable to initialize module: no digest configured for module: WhisperModelGgmlSmallQ5"),
              std::vector<quorel_log::Level>{quorel_log::Level::Warn});
    EXPECT_EQ(server.hits("/" + kSmallName), 0);
    // A ready small model does not answer the tiny model's clients.
    server.set("/" + kTinyName, Page{200, "tiny model"});
    auto tiny = ask(handle, Module::WhisperModelGgmlTinyQ5);
    // The same actor goes on serving the other module after refusing this one.
    EXPECT_EQ(reply(tiny), file(kTinyName));
}

TEST_F(ModuleActor, AModulesFolderThatCannotBeMadeStopsTheActor) {
    // A regular file stands where the parent folder should be, so creating the folder fails
    // whatever the user's permissions.
    std::ofstream(dir.path() / "file") << "x";
    auto settings = this->settings();
    settings.modules_folder = dir.path() / "file" / "modules";
    auto handle = module::spawn(runtime.executor(), settings);
    auto waiting = ask(handle, Module::WhisperModelGgmlTinyQ5);
    EXPECT_TRUE(contains(messages_until("unable to initialize module actor: "),
                         "unable to initialize module actor: Failed to create modules directory: "));
    // The waiting client gets no error text: its channel closes with the actor, and the next line
    // shows that new requests are not accepted either.
    EXPECT_FALSE(runtime.block_on(waiting.recv()).has_value());
    EXPECT_FALSE(runtime.block_on(handle.get_module_path(Module::WhisperModelGgmlTinyQ5, std::nullopt)).has_value());
}

TEST(ModuleDigests, ReadInSha256sumFormAndLowerCased) {
    const std::string tiny(64, 'a');
    const std::string small = "0123456789abcdef" + std::string(48, 'b');
    std::string upper = small;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // Covers a line ending in CR LF, an empty line, the "*" that sha256sum writes for binary mode,
    // and a file that belongs to no module. The first three are accepted and the last is left out
    // of the result.
    auto digests = module::parse_digests(tiny + "  " + kTinyName + "\r\n\n" + upper + " *" + kSmallName + "\n" +
                                         std::string(64, 'c') + "  other.bin\n");
    ASSERT_TRUE(digests.has_value()) << digests.error();
    EXPECT_EQ(*digests, (std::map<Module, std::string>{{Module::WhisperModelGgmlTinyQ5, tiny},
                                                        {Module::WhisperModelGgmlSmallQ5, small}}));
    EXPECT_EQ(module::module_by_name("WhisperModelGgmlSmallQ5"), Module::WhisperModelGgmlSmallQ5);
    // Names are matched with their case.
    EXPECT_FALSE(module::module_by_name("whispermodelggmlsmallq5").has_value());
}

TEST(ModuleDigests, ABadLineIsAnErrorNamingIt) {
    const std::string good = std::string(64, 'a') + "  " + kTinyName + "\n";
    const std::string form = "not in the form \"<sha256>  <file name>\"";
    const std::string digits = "the digest is not 64 hexadecimal digits";
    struct Case {
        std::string text;
        std::string error;
    };
    for (const Case& c : {
             Case{good + "short  " + kSmallName + "\n", "line 2: " + form},
             Case{good + "\n" + std::string(63, 'a') + "g  " + kSmallName, "line 3: " + digits},
             Case{std::string(64, 'a') + " " + kTinyName, "line 1: " + form},
             Case{std::string(64, 'a') + "\t" + kTinyName, "line 1: " + form},
             Case{std::string(64, 'a') + "  ", "line 1: " + form},
             Case{std::string(65, 'a') + "  " + kTinyName, "line 1: " + form},
         }) {
        SCOPED_TRACE(c.text);
        auto digests = module::parse_digests(c.text);
        ASSERT_FALSE(digests.has_value());
        EXPECT_EQ(digests.error(), c.error);
    }
}

}  // namespace
