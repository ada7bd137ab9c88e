/*
 * Checks how resource URIs are parsed, turned into responses and served, mostly by asking a
 * running server and comparing the response as one flat string. A submitted request waits in a
 * bounded queue until the server thread takes it, finds a UI file or the handler registered for
 * its tag, and calls the responder, which files the answer under the request's number and wakes
 * the waiting test. Requests that cannot be queued are answered at once by the submitting call.
 * The log capture is emptied before a step whose lines are checked, because it keeps collecting
 * across tests.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorel_async/mpsc.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_window/resource.hpp"
#include "quorel_window/resource_handler.hpp"
#include "resource/server.hpp"

namespace quorel_window::resource {
namespace {

namespace fs = std::filesystem;
using quorel_log::testing::captured_log;

// Built from a begin and end pair, so zero bytes inside a binary body are kept.
std::string body_text(const HttpResponse& response) {
    auto bytes = response.body_bytes();
    return std::string(bytes.begin(), bytes.end());
}

// "status|header: value|...|body"
std::string describe(const HttpResponse& response) {
    // Headers are joined in the order the response yields them, so the expected strings pin that
    // order too. A response without headers is just status and body, as in "400|bad".
    std::string out = std::to_string(response.status);
    for (const auto& [name, value] : response.headers) {
        out += "|" + name + ": " + value;
    }
    return out + "|" + body_text(response);
}

// Collects the answers of numbered requests, from whichever thread gives them.
class Answers {
public:
    // The callback keeps a plain pointer to this object, so the object must outlive each request
    // it was given to.
    Responder responder(int id) {
        return [this, id](HttpResponse response) {
            std::lock_guard lock(mutex_);
            order_.push_back(id);
            // emplace keeps the first answer for an id, while order_ grows with every call. A
            // request answered twice therefore shows up in order() but not in size().
            answers_.emplace(id, std::move(response));
            changed_.notify_all();
        };
    }
    // Counts all answers since construction, not new ones. The 30 s limit turns a lost answer into
    // a failed check instead of a hanging test.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return answers_.size() >= count; });
    }
    // Does not wait: an unanswered id gives "(none)". Callers either wait first or rely on a
    // refusal that is given before submit returns.
    std::string get(int id) {
        std::lock_guard lock(mutex_);
        auto it = answers_.find(id);
        return it == answers_.end() ? "(none)" : describe(it->second);
    }
    std::vector<int> order() {
        std::lock_guard lock(mutex_);
        return order_;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, HttpResponse> answers_;
    std::vector<int> order_;
};

// Answers its tags with a fixed response, keeps what it was asked, and can
// hold each request until the test lets it go.
class TestHandler final : public ResourceHandler {
public:
    // The channel serves as a gate: release puts a token in and a held request takes one out.
    // Keeping the receiver behind a shared pointer lets the const handle method receive from it.
    TestHandler(std::vector<std::string> tags, ResourceResult answer) : tags_(std::move(tags)), answer_(std::move(answer)) {
        auto [sender, receiver] = quorel_async::mpsc::channel<int>(16);
        release_ = std::move(sender);
        gate_ = std::make_shared<quorel_async::mpsc::Receiver<int>>(std::move(receiver));
    }

    // Tags are compared exactly, so "Waveform" is not taken by a handler for "waveform".
    bool can_handle(const ResourceRequest& request) const override {
        return std::find(tags_.begin(), tags_.end(), request.tag) != tags_.end();
    }
    boost::asio::awaitable<ResourceResult> handle(const ResourceRequest& request) const override {
        {
            // The lock ends with this block, before the coroutine can suspend. Held across
            // co_await, it would block seen and wait_started for as long as the request is kept
            // waiting.
            std::lock_guard lock(mutex_);
            std::string seen = request.tag;
            for (const auto& part : request.parts) {
                seen += "|" + part;
            }
            // Recorded before the gate, so a test can see that a request has started while it is
            // still being held.
            seen_.push_back(seen);
            started_.notify_all();
        }
        if (hold) {
            (void)co_await gate_->recv();
        }
        // Returns a copy, so one handler can give the same answer to any number of requests.
        co_return answer_;
    }

    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool wait_started(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return started_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= count; });
    }
    // The token stays in the channel until it is received, so a release that comes before the wait
    // is not lost. One token frees one held request.
    void release() const { (void)release_->try_send(1); }

    // Set it before registering the handler: handle reads it without taking the mutex.
    bool hold = false;

private:
    std::vector<std::string> tags_;
    ResourceResult answer_;
    mutable std::mutex mutex_;
    mutable std::condition_variable started_;
    mutable std::vector<std::string> seen_;
    std::optional<quorel_async::mpsc::Sender<int>> release_;
    std::shared_ptr<quorel_async::mpsc::Receiver<int>> gate_;
};

ResourceResult text_answer(std::string mime, std::string text) {
    return ResourceResponse{std::move(mime), ResourceBody{ResourceBody::Text{std::move(text)}}};
}

// Blocks on a short-lived runtime until the registration has its result. A failing ASSERT leaves
// only this helper, so the calling test goes on and records its own failures as well.
void register_now(const ResourceManagerHandle& manager, std::shared_ptr<const ResourceHandler> handler) {
    auto runtime = quorel_async::Runtime::current_thread("register");
    auto registered = runtime.block_on(register_handler(manager, std::move(handler)));
    ASSERT_TRUE(registered.has_value()) << registered.error();
}

// Owns a folder with a unique name and deletes it with its contents at the end. Symbolic links
// inside are removed as links, without touching their targets.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X in place, so it needs a writable string rather than a
        // literal.
        std::string pattern = (fs::temp_directory_path() / "quorel-resource-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    void write(const fs::path& relative, std::string_view content) const {
        // Opening a file does not create its folders, so "ui/sub/inner.css" needs "ui/sub" made
        // first. The temporary stream is closed at the end of its statement, so the content is on
        // disk before a request can ask for it.
        fs::create_directories((path_ / relative).parent_path());
        std::ofstream(path_ / relative, std::ios::binary) << content;
    }

private:
    fs::path path_;
};

// A started server and a way to ask it one request at a time.
struct Server {
    // The null in the middle leaves the callback for critical failures unset; only the development
    // flag and the replacement page vary between tests.
    explicit Server(bool dev_ui = false, std::shared_ptr<const std::string> missing_ui_page = nullptr) {
        auto started = ResourceManager::start({dev_ui, nullptr, std::move(missing_ui_page)});
        EXPECT_TRUE(started.has_value());
        manager.emplace(std::move(*started));
    }
    // Responders point into answers, which is declared after manager and so destroyed before it.
    // Joining here makes sure the server thread is done with answers by then.
    ~Server() { manager->shut_down_and_join(); }

    // After the increment next_id equals the number of questions asked so far: the first ask uses
    // id 0 and waits for 1 answer, the second id 1 and waits for 2. This holds only while ids come
    // from here alone, so a test that picks its own ids should not mix them with ask.
    std::string ask(std::string uri, std::shared_ptr<const fs::path> bundle = nullptr) {
        const int id = next_id++;
        HttpRequest request;
        request.uri = std::move(uri);
        manager->submit(std::move(bundle), std::move(request), answers.responder(id));
        EXPECT_TRUE(answers.wait_for(static_cast<std::size_t>(next_id)));
        return answers.get(id);
    }

    std::optional<ResourceManager> manager;
    Answers answers;
    int next_id = 0;
};

TEST(ResourceProtocol, ParsesModeAndPathWithoutDecoding) {
    struct Case {
        std::string_view uri;
        std::string_view expected;  // "mode|path" or the error's debug form
    };
    for (const Case& c : {
             Case{"quorel://app/index.html", "app|index.html"},
             Case{"quorel://resource/waveform/p%201/m1?a=1&b=2", "resource|waveform/p%201/m1?a=1&b=2"},
             Case{"quorel:///index.html", "|index.html"},
             Case{"quorel://app/", "app|"},
             Case{"quorel://app/a/../b/./c", "app|a/../b/./c"},
             Case{"quorel://app/x?quorel://app/y", "app|x?quorel://app/y"},
             Case{"quorel://app", "BadRequest(\"invalid protocol request. missing path\")"},
             Case{"quorel://", "BadRequest(\"invalid protocol request. missing path\")"},
             Case{"Quorel://app/index.html", "BadRequest(\"invalid protocol request. bad protocol\")"},
             Case{"https://example.com/index.html", "BadRequest(\"invalid protocol request. bad protocol\")"},
             Case{"quorel:/", "BadRequest(\"invalid protocol request. bad protocol\")"},
         }) {
        SCOPED_TRACE(c.uri);
        auto parsed = parse_protocol_request(c.uri);
        EXPECT_EQ(parsed ? parsed->mode + "|" + parsed->path : parsed.error().debug(), c.expected);
    }
}

TEST(ResourceProtocol, ErrorResponsesAndMediaTypes) {
    EXPECT_EQ(describe(build_response(ResourceError::bad_request("bad"))), "400|bad");
    EXPECT_EQ(describe(build_response(ResourceError::not_found("Session not found: 7"))), "404|Session not found: 7");
    // The cause is kept for the debug text only; the page sees "failed to read file" but not
    // "Permission denied".
    const ResourceError other = ResourceError::other("failed to read file", {"Permission denied"});
    EXPECT_EQ(describe(build_response(other)), "500|failed to read file");
    EXPECT_EQ(other.debug(), "Other(failed to read file: Permission denied)");
    // Quotes and line breaks are escaped in the debug form, so a message containing them still
    // fits on one log line.
    EXPECT_EQ(ResourceError::not_found("a\"b\n").debug(), "NotFound(\"a\\\"b\\n\")");

    EXPECT_EQ(normalize_mime_type("application/javascript"), "application/javascript; charset=utf-8");
    EXPECT_EQ(normalize_mime_type("text/javascript"), "text/javascript; charset=utf-8");
    // A charset is added to the two JavaScript types above, but text/css passes through unchanged.
    EXPECT_EQ(normalize_mime_type("text/css"), "text/css");

    struct Row {
        std::string_view name;
        std::string_view type;
    };
    // The last extension decides, whatever its case: "a.js.map" counts as map, not js, and
    // "Logo.PNG" as png. Unknown extensions, names without one, names that only start with a dot
    // and names ending in a dot give an empty type, which the server sends as
    // application/octet-stream.
    for (const Row& row : {
             Row{"index.html", "text/html"}, Row{"a.htm", "text/html"}, Row{"app.js", "application/javascript"},
             Row{"m.mjs", "application/javascript"}, Row{"m.jsm", "application/javascript"},
             Row{"s.css", "text/css"}, Row{"d.json", "application/json"}, Row{"a.js.map", "text/plain"},
             Row{"r.txt", "text/plain"}, Row{"i.svg", "image/svg+xml"}, Row{"i.svgz", "image/svg+xml"},
             Row{"Logo.PNG", "image/png"}, Row{"p.jpg", "image/jpeg"}, Row{"p.jpeg", "image/jpeg"},
             Row{"g.gif", "image/gif"}, Row{"w.webp", "image/webp"}, Row{"a.avif", "image/avif"},
             Row{"favicon.ico", "image/x-icon"}, Row{"b.bmp", "image/bmp"}, Row{"f.woff", "application/font-woff"},
             Row{"f.woff2", "font/woff2"}, Row{"f.ttf", "font/ttf"}, Row{"f.otf", "application/font-sfnt"},
             Row{"f.eot", "application/vnd.ms-fontobject"}, Row{"m.wasm", "application/wasm"},
             Row{"x.xml", "text/xml"}, Row{"site.webmanifest", "application/manifest+json"},
             Row{"s.mp3", "audio/mpeg"}, Row{"s.wav", "audio/wav"}, Row{"s.ogg", "audio/ogg"},
             Row{"v.mp4", "video/mp4"}, Row{"v.webm", "video/webm"}, Row{"v.mov", "video/quicktime"},
             Row{"d.pdf", "application/pdf"}, Row{"t.ts", "video/vnd.dlna.mpeg-tts"}, Row{"c.jsx", "text/jscript"},
             Row{"module.cjs", ""}, Row{"README", ""}, Row{".htaccess", ""}, Row{"trailing.", ""},
         }) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(guess_mime_type(row.name), row.type);
    }
}

TEST(ResourceServer, ServesUiFilesInsideTheFolderOnly) {
    TempFolder root;
    root.write("ui/index.html", "<html>");
    root.write("ui/app.js", "let a;");
    root.write("ui/Logo.PNG", "png");
    root.write("ui/data.bin", "bin");
    root.write("ui/module.cjs", "cjs");
    root.write("ui/my page.html", "spaced");
    // One character longer than the "index.html?v=2" requested below, which must still be not
    // found.
    root.write("ui/index.html?v=2x", "");
    root.write("ui/sub/inner.css", "a{}");
    root.write("secret.txt", "secret");
    fs::create_directory_symlink(root.path() / "ui", root.path() / "ui-link");
    // Two links inside the folder: this one leads out and is refused, the next stays inside and is
    // served. What counts is where the link ends, not that it is a link.
    fs::create_symlink(root.path() / "secret.txt", root.path() / "ui/leak.txt");
    fs::create_symlink(root.path() / "ui/sub/inner.css", root.path() / "ui/inner-link.css");
    auto bundle = std::make_shared<const fs::path>(root.path() / "ui");
    const std::string not_found = "404|invalid protocol request. file not found";

    Server server;
    EXPECT_EQ(server.ask("quorel://app/index.html", bundle), "200|Content-Type: text/html|<html>");
    EXPECT_EQ(server.ask("quorel://app/app.js", bundle),
              "200|Content-Type: application/javascript; charset=utf-8|let a;");
    EXPECT_EQ(server.ask("quorel://app/Logo.PNG", bundle), "200|Content-Type: image/png|png");
    EXPECT_EQ(server.ask("quorel://app/data.bin", bundle), "200|Content-Type: application/octet-stream|bin");
    EXPECT_EQ(server.ask("quorel://app/module.cjs", bundle), "200|Content-Type: application/octet-stream|cjs");
    EXPECT_EQ(server.ask("quorel://app/sub/inner.css", bundle), "200|Content-Type: text/css|a{}");
    EXPECT_EQ(server.ask("quorel://app/inner-link.css", bundle), "200|Content-Type: text/css|a{}");
    // The folder itself may be a link.
    EXPECT_EQ(server.ask("quorel://app/index.html", std::make_shared<const fs::path>(root.path() / "ui-link")),
              "200|Content-Type: text/html|<html>");
    // Paths are taken literally: the query is not cut off and %20 is not decoded, so the first two
    // name no file although "index.html" and "my page.html" exist. Folders, the empty path and
    // anything that leads outside the bundle get the same answer as a missing file, so a page
    // cannot tell these cases apart.
    for (std::string_view path : {"index.html?v=2", "my%20page.html", "", "sub", "sub/", "missing.html",
                                  "../secret.txt", "sub/../../secret.txt", "leak.txt", "/etc/hostname",
                                  "//etc/hostname"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(server.ask("quorel://app/" + std::string(path), bundle), not_found);
    }
    // Having no bundle path and having one that is not a folder are told apart by their messages;
    // a plain file and an absent path share the second.
    EXPECT_EQ(server.ask("quorel://app/index.html"), "404|invalid protocol request. missing bundle path");
    EXPECT_EQ(server.ask("quorel://app/index.html", std::make_shared<const fs::path>(root.path() / "secret.txt")),
              "404|invalid protocol request. bundle path is not a directory");
    EXPECT_EQ(server.ask("quorel://app/index.html", std::make_shared<const fs::path>(root.path() / "absent")),
              "404|invalid protocol request. bundle path is not a directory");
    // Modes are case-sensitive like the scheme. These are faults of the request itself, hence 400
    // even though a good bundle is given.
    EXPECT_EQ(server.ask("quorel://App/index.html", bundle), "400|invalid protocol request. invalid mode");
    EXPECT_EQ(server.ask("quorel://RESOURCE/x", bundle), "400|invalid protocol request. invalid mode");
    EXPECT_EQ(server.ask("quorel://app", bundle), "400|invalid protocol request. missing path");
    EXPECT_EQ(server.ask("http://app/index.html", bundle), "400|invalid protocol request. bad protocol");

    // The requests above have logged errors of their own; without emptying the capture the count
    // of 1 below would not hold.
    captured_log().take();
    server.ask("quorel://app/missing.html", bundle);
    auto lines = captured_log().take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, quorel_log::Level::Error);
    EXPECT_EQ(lines[0].target, "quorel_window::resource");
    EXPECT_EQ(lines[0].message, "resource manager error: NotFound(\"invalid protocol request. file not found\")");

    // The development flag adds an open Access-Control-Allow-Origin to UI files; the server above
    // sends them with their type only.
    Server dev(true);
    EXPECT_EQ(dev.ask("quorel://app/index.html", bundle),
              "200|Content-Type: text/html|Access-Control-Allow-Origin: *|<html>");
}

// A program that found no UI at start answers the first page from memory,
// whatever the folder holds; every other file of the folder still fails.
TEST(ResourceServer, MissingUiPageStandsInForTheFirstPageOnly) {
    TempFolder root;
    root.write("ui/index.html", "<html>");
    // The page is given at start and is independent of any bundle, so the same server can be asked
    // with an absent and with a real folder.
    Server server(false, std::make_shared<const std::string>("<p>No UI</p>"));
    const auto folder = std::make_shared<const fs::path>(root.path() / "ui");
    const auto absent = std::make_shared<const fs::path>(root.path() / "absent");
    EXPECT_EQ(server.ask("quorel://app/index.html", absent), "200|Content-Type: text/html|<p>No UI</p>");
    // The page in memory wins even though this folder has an index.html of its own.
    EXPECT_EQ(server.ask("quorel://app/index.html", folder), "200|Content-Type: text/html|<p>No UI</p>");
    EXPECT_EQ(server.ask("quorel://app/app.js", absent),
              "404|invalid protocol request. bundle path is not a directory");
    // A request without any bundle path still fails: the replacement page does not lift that
    // requirement.
    EXPECT_EQ(server.ask("quorel://app/index.html"), "404|invalid protocol request. missing bundle path");
}

// The first registered handler that accepts the tag gets the request. media and shadowed both
// accept "waveform", so shadowed is never asked for it and answers only "other".
TEST(ResourceServer, HandlersByTagInRegistrationOrder) {
    TempFolder root;
    root.write("payload.json", "[1]");
    Server server;
    EXPECT_EQ(server.ask("quorel://resource/waveform/p/m"), "404|no handler found");

    auto media = std::make_shared<TestHandler>(std::vector<std::string>{"waveform", "thumbnail"},
                                               text_answer("application/json", "{\"a\":1}"));
    auto shadowed = std::make_shared<TestHandler>(std::vector<std::string>{"waveform", "other"},
                                                  text_answer("text/plain", "second"));
    auto file = std::make_shared<TestHandler>(
        std::vector<std::string>{"file"},
        ResourceResponse{"application/json", ResourceBody{ResourceBody::File{root.path() / "payload.json"}}});
    auto missing = std::make_shared<TestHandler>(
        std::vector<std::string>{"missing"},
        ResourceResponse{"image/png", ResourceBody{ResourceBody::File{root.path() / "absent.png"}}});
    auto bytes = std::make_shared<TestHandler>(
        std::vector<std::string>{"bytes"},
        ResourceResponse{"image/png", ResourceBody{ResourceBody::Bytes{{0x89, 'P', 0}}}});
    // The type contains a line break, which a header value may not hold, so the response cannot be
    // built and the request ends as a 500 instead of gaining a second header.
    auto bad_type = std::make_shared<TestHandler>(std::vector<std::string>{"bad_type"},
                                                  text_answer("text/plain\r\nX-Injected: 1", "x"));
    auto failing = std::make_shared<TestHandler>(std::vector<std::string>{"fail"},
                                                 std::unexpected(ResourceError::bad_request("Missing 'id' parameter")));
    for (const auto& handler : {media, shadowed, file, missing, bytes, bad_type, failing}) {
        register_now(server.manager->handle(), handler);
    }

    const std::string ok_json = "200|Content-Type: application/json|Access-Control-Allow-Origin: quorel://app|";
    EXPECT_EQ(server.ask("quorel://resource/waveform/p1/m1"), ok_json + "{\"a\":1}");
    EXPECT_EQ(server.ask("quorel://resource/waveform/p1/m1?x=1/y"), ok_json + "{\"a\":1}");
    EXPECT_EQ(server.ask("quorel://resource/thumbnail/a%2Fb//"), ok_json + "{\"a\":1}");
    EXPECT_EQ(server.ask("quorel://resource/waveform"), ok_json + "{\"a\":1}");
    // The path is split at slashes after the query is removed, so "?x=1/y" adds no part. Parts are
    // not decoded and empty ones are kept: "thumbnail/a%2Fb//" gives "a%2Fb" and two empty parts.
    EXPECT_EQ(media->seen(), (std::vector<std::string>{"waveform|p1|m1", "waveform|p1|m1", "thumbnail|a%2Fb||",
                                                       "waveform"}));
    EXPECT_TRUE(shadowed->seen().empty());
    EXPECT_EQ(server.ask("quorel://resource/other"), "200|Content-Type: text/plain|Access-Control-Allow-Origin: "
                                                     "quorel://app|second");
    EXPECT_EQ(server.ask("quorel://resource/Waveform/p/m"), "404|no handler found");
    // The empty path yields a tag that no handler here accepts, so it ends like an unknown one.
    EXPECT_EQ(server.ask("quorel://resource/"), "404|no handler found");
    EXPECT_EQ(server.ask("quorel://resource/file"), ok_json + "[1]");
    // The length 3 is spelled out because the body ends in a zero byte, which a string built from
    // the bare literal would lose.
    EXPECT_EQ(server.ask("quorel://resource/bytes"),
              "200|Content-Type: image/png|Access-Control-Allow-Origin: quorel://app|" + std::string("\x89P\0", 3));
    EXPECT_EQ(server.ask("quorel://resource/fail"), "400|Missing 'id' parameter");
    EXPECT_EQ(server.ask("quorel://resource/bad_type"), "500|failed to build response: failed to parse header value");

    captured_log().take();
    // The handler itself succeeded; the file it named is opened only while the response is built,
    // so the failure is the server's and gives 500, not 404.
    EXPECT_EQ(server.ask("quorel://resource/missing"), "500|failed to read file");
    auto lines = captured_log().take();
    // One line carries the system's reason and the next the error that was answered. The reason
    // appears only in the log, not in the body.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "failed to read file: No such file or directory");
    EXPECT_EQ(lines[1].message, "resource manager error: Other(failed to read file)");

    // The same handler object now serves a second server, so what it has seen covers both.
    Server dev(true);
    register_now(dev.manager->handle(), media);
    EXPECT_EQ(dev.ask("quorel://resource/waveform/p/m"),
              "200|Content-Type: application/json|Access-Control-Allow-Origin: *|{\"a\":1}");
}

// One request at a time: while a handler works, a later request for a UI file
// waits for it.
TEST(ResourceServer, ServesStrictlyOneRequestAtATime) {
    TempFolder root;
    root.write("index.html", "<html>");
    auto bundle = std::make_shared<const fs::path>(root.path());
    auto slow = std::make_shared<TestHandler>(std::vector<std::string>{"slow"}, text_answer("text/plain", "slow"));
    // Set before registration, so the first request is sure to be held.
    slow->hold = true;
    Server server;
    register_now(server.manager->handle(), slow);

    HttpRequest first;
    first.uri = "quorel://resource/slow";
    server.manager->submit(nullptr, std::move(first), server.answers.responder(1));
    // Without this wait the second request could be submitted before the first is in progress, and
    // the test would no longer show that a busy server makes it wait.
    ASSERT_TRUE(slow->wait_started(1));
    HttpRequest second;
    second.uri = "quorel://app/index.html";
    server.manager->submit(bundle, std::move(second), server.answers.responder(2));
    // Gives a server that worked in parallel time to answer the second request. The delay cannot
    // cause a false failure, since the held request keeps a one-at-a-time server silent however
    // long it lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.answers.size(), 0u);

    slow->release();
    ASSERT_TRUE(server.answers.wait_for(2));
    // The UI file needs no handler, yet it comes second because it was submitted second.
    EXPECT_EQ(server.answers.order(), (std::vector<int>{1, 2}));
    EXPECT_EQ(server.answers.get(2), "200|Content-Type: text/html|<html>");
}

// Requests wait on the queue until the runtime is up; the 10001st waiting one
// is refused at once, and taking one makes room again.
TEST(ResourceServer, FullQueueAnswers429AndWaitingRequestsAreServedInOrder) {
    // Keeps the server from taking requests until the queue has been filled to an exact count. It
    // is declared before the manager, so it outlives the thread that waits on it.
    std::latch runtime_may_start(1);
    // The factory blocks on the latch, so this call can return only because the factory runs on
    // the server's own thread.
    auto started = start_with_runtime({false, nullptr}, [&runtime_may_start] {
        runtime_may_start.wait();
        return quorel_async::Runtime::current_thread("resource-manager");
    });
    ASSERT_TRUE(started.has_value());
    ResourceManager manager = std::move(*started);
    Answers answers;
    auto submit = [&](int id) {
        HttpRequest request;
        request.uri = "quorel://app/" + std::to_string(id);
        manager.submit(nullptr, std::move(request), answers.responder(id));
    };
    for (int id = 0; id < static_cast<int>(kQueueCapacity); ++id) {
        submit(id);
    }
    captured_log().take();
    // The refusal is given inside submit, on this thread, so the answer can be read on the next
    // line without waiting.
    submit(-1);
    EXPECT_EQ(answers.get(-1), "429|resource manager is at capacity");
    auto refused = captured_log().take();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].message, "unable to handle resource manager request: channel is full");

    runtime_may_start.count_down();
    // Two answers are the refusal and request 0. The second one proves that a request has left the
    // queue, so there is room for the next submit.
    ASSERT_TRUE(answers.wait_for(2));
    submit(static_cast<int>(kQueueCapacity));
    // The total is the filled queue, the refused request and the late one: 10000 + 1 + 1 = 10002.
    ASSERT_TRUE(answers.wait_for(kQueueCapacity + 2));
    // The refusal comes first because it was answered before the runtime existed; after it the ids
    // run from 0 to 10000 in the order they were submitted.
    std::vector<int> expected{-1};
    for (int id = 0; id <= static_cast<int>(kQueueCapacity); ++id) {
        expected.push_back(id);
    }
    EXPECT_EQ(answers.order(), expected);
    EXPECT_EQ(answers.get(10000), "404|invalid protocol request. missing bundle path");
    manager.shut_down_and_join();
    // Each served request ended in a 404 that logs an error. Emptying the capture after the join
    // keeps those lines out of later tests.
    captured_log().take();
}

TEST(ResourceServer, RuntimeFailureIsCriticalAndLaterRequestsAre503) {
    std::vector<std::string> critical;
    // Cleared before the start: the thread may log its failure before this test reads on.
    captured_log().take();
    // The callback gets a fixed message, while the exception's text, "out of threads", goes only
    // to the log. Starting still succeeds, because the runtime is created later on the server
    // thread.
    auto started = start_with_runtime({false, [&critical](std::string message) { critical.push_back(message); }},
                                      []() -> quorel_async::Runtime { throw std::runtime_error("out of threads"); });
    ASSERT_TRUE(started.has_value());
    ResourceManager manager = std::move(*started);
    // Taken before the shutdown to show that a handle can outlive the server and still gives each
    // request an answer.
    ResourceManagerHandle handle = manager.handle();
    // The callback fills the vector from the server thread; joining first means the check below
    // reads it after the last write.
    manager.shut_down_and_join();
    EXPECT_EQ(critical, std::vector<std::string>{"unable to create resource runtime"});

    Answers answers;
    for (int id = 0; id < 2; ++id) {
        HttpRequest request;
        request.uri = "quorel://app/index.html";
        handle.submit(nullptr, std::move(request), answers.responder(id));
        // Like the 429 for a full queue, the 503 is given before submit returns, so no wait is
        // needed.
        EXPECT_EQ(answers.get(id), "503|resource manager is not running");
    }
    std::vector<std::string> logged;
    for (const auto& line : captured_log().take()) {
        logged.push_back(line.message);
    }
    // One line for the failed start and one for each of the two refused requests.
    EXPECT_EQ(logged, (std::vector<std::string>{"unable to create resource runtime: out of threads",
                                                "unable to handle resource manager request: channel is closed",
                                                "unable to handle resource manager request: channel is closed"}));
    auto runtime = quorel_async::Runtime::current_thread("register");
    // A null handler is enough here: the registration already fails at being sent, so the result
    // is this error and not a complaint about the handler.
    auto registered = runtime.block_on(register_handler(handle, nullptr));
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error(), "failed to send resource manager request");
}

}  // namespace
}  // namespace quorel_window::resource
