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

#include "../run_process.hpp"
#include "process/main/runtime/actors/module/actor.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_log_testing/capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace module = quorel::process::main::runtime::actors::module;
using module::Module;
using namespace std::chrono_literals;

// Each name serves twice: as the path asked of the server and as the file's name in the modules
// folder.
const std::string kTinyName = "whisper-model-ggml-tiny-q5_1.bin";
const std::string kSmallName = "whisper-model-ggml-small-q5_1.bin";
// SHA-256 of "tiny model" and of "small model".
const std::string kTinyDigest = "c767f1f0735e8eb2aa635ac2b0b3f5f570deb6014a932ac34a8a71f64a9dd70c";

// One canned answer of the server. The defaults give a 200 with an empty body, an announced length
// and no pause.
struct Page {
    int status = 200;
    std::string body;
    // When false, the client learns where the body ends only from the connection closing.
    bool content_length = true;
    // The body's second half follows after this pause.
    std::chrono::milliseconds pause{0};
};

// Serves one page per path on 127.0.0.1, one connection at a time, and
// counts the requests per path.
class LoopbackServer {
public:
    // The socket listens before the thread starts, so a client can connect as soon as the
    // constructor returns, even if serve() has not reached accept yet.
    LoopbackServer() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the system picks a free one; getsockname below then reads
        // which one it was.
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(socket_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        ::shutdown(socket_, SHUT_RDWR);
        ::close(socket_);
        // Shutting the socket down makes the blocked accept fail, which ends serve() and lets this
        // join return. A page being sent is finished first, its pause included.
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Replaces the page for later requests. A request already being answered keeps the copy it
    // took.
    void set(const std::string& path, Page page) {
        std::lock_guard lock(mutex_);
        pages_[path] = std::move(page);
    }
    // A path that was never asked for counts 0; looking it up adds that entry, so the method is
    // not const.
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
            // The blank line that ends the headers may arrive split over two reads, so the search
            // covers everything read so far and not just the last piece.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(got));
            }
            // For "GET /x HTTP/1.1" start is 4 and the next space is at 6, which gives "/x". With
            // no space at all, npos + 1 wraps to 0 and the whole text is taken as the path.
            const std::size_t start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            Page page;
            {
                // The page is copied under the lock and sent after it is released, so a pause does
                // not hold up set() or hits() in the test's thread.
                std::lock_guard lock(mutex_);
                ++hits_[path];
                auto found = pages_.find(path);
                page = found == pages_.end() ? Page{404, "no such page"} : found->second;
            }
            std::string head = "HTTP/1.1 " + std::to_string(page.status) + " X\r\nConnection: close\r\n";
            if (page.content_length) {
                head += "Content-Length: " + std::to_string(page.body.size()) + "\r\n";
            }
            head += "\r\n";
            // "tiny model" has 10 bytes, so "tiny " goes out with the headers and "model" follows
            // after the pause. A body of one byte goes out whole in the second write.
            const std::size_t half = page.body.size() / 2;
            write_all(connection, head + page.body.substr(0, half));
            std::this_thread::sleep_for(page.pause);
            write_all(connection, page.body.substr(half));
            ::close(connection);
        }
    }
    // One write may take only part of the text, so it goes on from where the last one stopped.
    // When a write fails the rest is dropped, as when a client hangs up on a body that is too
    // large.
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
    // Guards pages_ and hits_, which the test's thread and the serving thread both use.
    std::mutex mutex_;
    std::map<std::string, Page> pages_;
    std::map<std::string, int> hits_;
};

std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class ModuleActor : public ::testing::Test {
protected:
    // Drops the lines left by earlier tests, since the logger is shared and some tests compare the
    // whole list of messages.
    ModuleActor() { capture.take(); }

    // Builds a new value on every call, so a test can change its copy before spawning an actor
    // without touching the next one.
    module::ModuleSettings settings() const {
        module::ModuleSettings settings;
        settings.base_url = server.base_url();
        settings.digests = {{Module::WhisperModelGgmlTinyQ5, tiny_digest},
                            {Module::WhisperModelGgmlSmallQ5, small_digest}};
        settings.modules_folder = dir.path() / "modules";
        return settings;
    }

    // A request for `which` whose reply the test reads.
    quorel_async::oneshot::Receiver<fs::path> ask(const module::ModuleActorHandle& handle, Module which) {
        auto [sender, receiver] = quorel_async::oneshot::channel<fs::path>();
        // Waits only until the request is handed over. The answer comes later through the
        // receiver, so a test can have several requests waiting at once.
        auto sent = runtime.block_on(handle.get_module_path(which, std::optional<module::PathReply>(std::move(sender))));
        EXPECT_TRUE(sent.has_value());
        // The move is needed: a name from a structured binding is not moved implicitly on return.
        return std::move(receiver);
    }

    // The reply within `limit`, or nothing.
    std::optional<fs::path> reply(quorel_async::oneshot::Receiver<fs::path>& receiver,
                                  std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // An empty channel and a closed one are treated alike here, so a dropped reply uses up
            // the whole limit before nothing is returned. refused() is the one that tells them
            // apart.
            auto got = receiver.try_recv();
            if (got) {
                return *got;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // True once the reply was dropped unanswered, within 20 s.
    static bool refused(quorel_async::oneshot::Receiver<fs::path>& receiver) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto got = receiver.try_recv();
            // Closed means the sender went away without a value. Any other error means no answer
            // yet, and the loop polls on.
            if (!got && got.error() == quorel_async::TryRecvError::Closed) {
                return true;
            }
            if (got) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Takes everything captured so far and keeps the module actor's lines. Lines of other targets
    // are lost with the same call, and no line is returned twice.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& line : capture.take()) {
            if (line.target == "quorel::process::main::runtime::actors::module") {
                out.push_back(line.message);
            }
        }
        return out;
    }
    // Collects the actor's lines until one contains `text`, for at most 20 s.
    std::vector<std::string> messages_until(const std::string& text) {
        // Each call of messages() empties the capture, so the lines are gathered here across
        // polls. When the time runs out the lines so far are returned, and the caller's check
        // fails with them at hand.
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
    // The actor's messages show paths in double quotes.
    std::string quoted(const std::string& name) const { return "\"" + file(name).string() + "\""; }

    quorel_log::testing::CapturingLogger& capture = quorel_log::testing::captured_log();
    quorel::testing::TempDir dir;
    LoopbackServer server;
    std::string tiny_digest = kTinyDigest;
    std::string small_digest = "3f529422f19b87c9de96312c1fba67b9f911bb103fa012a6dc90c07eae399869";
    // Declared last and so destroyed first, before the server and the folder that the actors
    // running on it use.
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("module-test", 2);
};

TEST_F(ModuleActor, AServedModelIsDownloadedVerifiedAndThenKept) {
    server.set("/" + kTinyName, Page{200, "tiny model"});
    auto handle = module::spawn(runtime.executor(), settings());
    auto first = ask(handle, Module::WhisperModelGgmlTinyQ5);
    EXPECT_EQ(reply(first), file(kTinyName));
    EXPECT_EQ(read_text(file(kTinyName)), "tiny model");
    auto logged = messages_until("module ready");
    // Compared as a whole list, so a missing, extra or reordered step fails: the file is verified
    // after the download and before the module is called ready.
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "initializing module: WhisperModelGgmlTinyQ5",
                          "downloading module: WhisperModelGgmlTinyQ5 to " + quoted(kTinyName),
                          "Verifying module WhisperModelGgmlTinyQ5 in path: " + quoted(kTinyName),
                          "module ready: WhisperModelGgmlTinyQ5 -> " + quoted(kTinyName)}));
    // Ready: answered at once, nothing verified or logged again.
    auto second = ask(handle, Module::WhisperModelGgmlTinyQ5);
    EXPECT_EQ(reply(second), file(kTinyName));
    // Served after the second, so whatever the second logged is in by now.
    auto none = runtime.block_on(handle.get_module_path(Module::WhisperModelGgmlTinyQ5, std::nullopt));
    EXPECT_TRUE(none.has_value());
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(server.hits("/" + kTinyName), 1);

    // A later run finds the valid file and downloads nothing.
    auto again = module::spawn(runtime.executor(), settings());
    // The new actor shares only the folder with the first one, so its answer has to come from the
    // file on disk. The hit count staying at 1 confirms it.
    auto third = ask(again, Module::WhisperModelGgmlTinyQ5);
    EXPECT_EQ(reply(third), file(kTinyName));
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
                  "Verifying module WhisperModelGgmlSmallQ5 in path: " + quoted(kSmallName),
                  "module ready: WhisperModelGgmlSmallQ5 -> " + quoted(kSmallName)}));
}

// Each case gives a new actor a download that must fail while two clients wait, and expects both
// to be dropped, the error logged and no file left. The same actor then gets a good page and must
// succeed, which shows that a failure is not remembered.
TEST_F(ModuleActor, BadDownloadsEndTheWaitingClientsAndLeaveNoFile) {
    struct Case {
        std::string name;
        Page page;
        // Matched as a part of the message, so it may stop before text that is not fixed here,
        // such as the digest that was computed.
        std::string expected_error;
    };
    const std::string url = server.base_url() + "/" + kTinyName;
    const std::string oversized = "unable to download " + url + ": module is larger than 16 bytes";
    // Against the limit of 16 set below, even the first half of 32 bytes is too much. The right
    // and the wrong model text have 10 bytes each, so they pass the limit and only the digest
    // tells them apart.
    const std::string big(64, 'x');
    for (const Case& c :
         {Case{"wrong digest", Page{200, "tiny modem"}, "invalid module checksum. expected " + kTinyDigest + ", got "},
          Case{"error page", Page{500, "server error"}, "unable to download " + url + ": The requested URL returned error: 500"},
          Case{"missing", Page{404, "not found"}, "unable to download " + url + ": The requested URL returned error: 404"},
          Case{"too large, announced", Page{200, big}, oversized},
          Case{"too large, unannounced", Page{200, big, false}, oversized},
          Case{"no server", Page{}, "unable to download http://127.0.0.1:1/"}}) {
        SCOPED_TRACE(c.name);
        // The qualifier is needed because the new variable hides the method of the same name from
        // here on.
        auto settings = this->settings();
        settings.max_download_bytes = 16;
        if (c.name == "no server") {
            settings.base_url = "http://127.0.0.1:1";
        }
        server.set("/" + kTinyName, c.page);
        auto handle = module::spawn(runtime.executor(), settings);
        auto waiting = ask(handle, Module::WhisperModelGgmlTinyQ5);
        // A second client of the same module, to show that a failure ends everyone who waits and
        // not just the one who asked first.
        auto other = ask(handle, Module::WhisperModelGgmlTinyQ5);
        EXPECT_TRUE(refused(waiting));
        EXPECT_TRUE(refused(other));
        auto logged = messages_until("unable to download module: ");
        EXPECT_TRUE(contains(logged, "unable to download module: " + c.expected_error)) << testing::PrintToString(logged);
        EXPECT_FALSE(fs::exists(file(kTinyName)));
        // The next request tries again.
        server.set("/" + kTinyName, Page{200, "tiny model"});
        // This actor keeps the address it was spawned with, so the good page set on the test's
        // server cannot reach it and a retry would fail again.
        if (c.name == "no server") {
            continue;
        }
        auto later = ask(handle, Module::WhisperModelGgmlTinyQ5);
        EXPECT_EQ(reply(later), file(kTinyName));
        // With a valid file left in place, the next case's actor would accept it and never
        // download.
        fs::remove(file(kTinyName));
        // Throws away the retry's lines, so that the next case collects only its own.
        messages();
    }
}

TEST_F(ModuleActor, AnInvalidFileOnDiskIsReplacedAndSlowDownloadsReportProgress) {
    // The folder is normally the actor's to make, but the stale file has to be there before the
    // actor starts.
    fs::create_directories(dir.path() / "modules");
    std::ofstream(file(kTinyName)) << "stale";
    // Without Content-Length, and slow enough for a progress line.
    server.set("/" + kTinyName, Page{200, "tiny model", false, 1500ms});
    auto handle = module::spawn(runtime.executor(), settings());
    auto first = ask(handle, Module::WhisperModelGgmlTinyQ5);
    // Once this line is seen the first initialization is past the stale file and has a download of
    // at least 1.5 s ahead, so the next request arrives in the middle of it.
    auto logged = messages_until("downloading module");
    // A second request while the first initialization runs.
    auto second = ask(handle, Module::WhisperModelGgmlTinyQ5);
    EXPECT_EQ(reply(first), file(kTinyName));
    EXPECT_EQ(reply(second), file(kTinyName));
    auto rest = messages_until("module ready");
    // The lines taken while waiting for the download are not returned again, so both lists are
    // joined before they are searched.
    logged.insert(logged.end(), rest.begin(), rest.end());
    EXPECT_TRUE(contains(logged, "unable to verify existing module: invalid module checksum. expected " + kTinyDigest +
                                     ", got ")) << testing::PrintToString(logged);
    EXPECT_TRUE(contains(logged, ", removing it"));
    EXPECT_TRUE(contains(logged, "module initialization already in progress: WhisperModelGgmlTinyQ5, skipping"));
    // No length was announced, so there is no total to measure against, and the 5 bytes received
    // before the pause round to 0.00 MB.
    EXPECT_TRUE(contains(logged, "Downloading module WhisperModelGgmlTinyQ5 - progress: 0% (0.00 MB / 0.00 MB)"))
        << testing::PrintToString(logged);
    EXPECT_EQ(read_text(file(kTinyName)), "tiny model");
    // Both clients were served by a single download.
    EXPECT_EQ(server.hits("/" + kTinyName), 1);
}

TEST_F(ModuleActor, AModelWithoutDigestIsNeverHandedOut) {
    std::ofstream(dir.path() / "present") << "x";
    auto settings = this->settings();
    settings.digests.erase(Module::WhisperModelGgmlSmallQ5);
    server.set("/" + kSmallName, Page{200, "small model"});
    auto handle = module::spawn(runtime.executor(), settings);
    auto small = ask(handle, Module::WhisperModelGgmlSmallQ5);
    auto logged = messages_until("no digest");
    EXPECT_TRUE(contains(logged, "unable to initialize module: no digest configured for module: WhisperModelGgmlSmallQ5"));
    EXPECT_TRUE(refused(small));
    // The missing digest is noticed before anything is fetched: the server has the page but was
    // never asked for it.
    EXPECT_EQ(server.hits("/" + kSmallName), 0);
    // A ready small model does not answer the tiny model's clients.
    server.set("/" + kTinyName, Page{200, "tiny model"});
    auto tiny = ask(handle, Module::WhisperModelGgmlTinyQ5);
    // The refusal concerns one module only; the same actor goes on to serve the other.
    EXPECT_EQ(reply(tiny), file(kTinyName));
}

TEST_F(ModuleActor, AModulesFolderThatCannotBeMadeStopsTheActor) {
    // A regular file stands where a parent folder is needed, so creating the modules folder below
    // it must fail.
    std::ofstream(dir.path() / "file") << "x";
    auto settings = this->settings();
    settings.modules_folder = dir.path() / "file" / "modules";
    auto handle = module::spawn(runtime.executor(), settings);
    auto waiting = ask(handle, Module::WhisperModelGgmlTinyQ5);
    EXPECT_TRUE(contains(messages_until("unable to initialize module actor: "),
                         "unable to initialize module actor: Failed to create modules directory: "));
    // The stopped actor drops the waiting reply, which ends this recv without a value. The line
    // below shows that a later request fails already when it is sent.
    EXPECT_FALSE(runtime.block_on(waiting.recv()).has_value());
    EXPECT_FALSE(runtime.block_on(handle.get_module_path(Module::WhisperModelGgmlTinyQ5, std::nullopt)).has_value());
}

TEST(ModuleDigests, ReadInSha256sumForm) {
    const std::string tiny(64, 'a');
    const std::string small(64, 'b');
    // "short" does not have the 64 characters of a digest, so that line is skipped and the later
    // line for the small model counts. Both separators, two spaces and a space with an asterisk,
    // are accepted, as is a "\r\n" line end, and the unknown other.bin is left out.
    auto digests = module::parse_digests(tiny + "  " + kTinyName + "\r\n" + "short  " + kSmallName + "\n" + small +
                                         " *" + kSmallName + "\n" + std::string(64, 'c') + "  other.bin\n");
    EXPECT_EQ(digests, (std::map<Module, std::string>{{Module::WhisperModelGgmlTinyQ5, tiny},
                                                       {Module::WhisperModelGgmlSmallQ5, small}}));
    EXPECT_EQ(module::module_by_name("WhisperModelGgmlSmallQ5"), Module::WhisperModelGgmlSmallQ5);
    // Names are matched with their exact case.
    EXPECT_FALSE(module::module_by_name("whispermodelggmlsmallq5").has_value());
}

}  // namespace
