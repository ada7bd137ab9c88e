// The application's resource handlers: behind the resource server, driven
// through the developer tool quorel-resource-probe under a temporary data
// folder, and the source-thumbnail handler over a task actor whose worker
// answers in this process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quorel/process/main/runtime/actors/source_thumbnail.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store_core/lookups.hpp"
#include "run_process.hpp"
#include "quorel/tasks/tasks.hpp"

namespace {

namespace fs = std::filesystem;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;

// Each test gets its own fixture and so its own empty home folder. Every `run` starts a new probe
// process, which means that state passes between two runs only through files below that folder.
class ResourceProbe : public ::testing::Test {
protected:
    fs::path logs() const { return home_.path() / "data" / "quorel" / "logs"; }

    // Missing parent folders are created first, because an output stream does not create them.
    // Binary mode keeps the bytes and line ends as given.
    void write(const fs::path& path, const std::string& text) const {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // The probe's output lines for `input`, one per URI.
    std::vector<std::string> run(const std::vector<std::string>& input, const std::vector<std::string>& args = {}) {
        LiveProcess probe(std::string(QUOREL_BIN_DIR) + "/quorel-resource-probe", args,
                          quorel::testing::test_env(home_.path()));
        for (const auto& line : input) {
            probe.write_input(line + "\n");
        }
        // All lines are written and the input is closed before the wait, so the probe can see the
        // end of its input and finish instead of waiting for more.
        probe.close_input();
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns a list. The lines are still collected after a failure, so the caller can
        // show them.
        EXPECT_EQ(probe.wait(std::chrono::seconds(60)), 0) << probe.err();
        err_ = probe.err();
        std::vector<std::string> lines;
        const std::string& out = probe.out();
        for (std::size_t start = 0; start < out.size();) {
            const std::size_t end = out.find('\n', start);
            // Without a final newline `end` is npos and the substring runs to the end of the
            // output, so an unfinished last line is kept. A final newline adds no empty entry:
            // "a\nb\n" gives just "a" and "b".
            lines.push_back(out.substr(start, end - start));
            start = end == std::string::npos ? out.size() : end + 1;
        }
        return lines;
    }

    TempDir home_;
    // Error output of the latest run only; each `run` replaces it. The tests search it for log
    // messages and print it when a check fails.
    std::string err_;
};

// `headers` and `body` are inserted as finished JSON, so a text body must bring its own quotes and
// escapes. The result is compared as text, which makes the member order and the absence of spaces
// part of the expectation.
std::string json_line(int status, const std::string& headers, const std::string& body) {
    return "{\"status\":" + std::to_string(status) + ",\"headers\":[" + headers + "],\"body\":" + body + "}";
}

// The allowed origin is that of the bundled interface. Under `--dev` the same resource answers
// with `*`, so that test spells its headers out.
const std::string kJsonHeaders = R"(["Content-Type","application/json"],["Access-Control-Allow-Origin","quorel://app"])";

// First line of a log file. Its name and pid do not appear in the records that follow, yet the
// merged answer repeats them on each record.
std::string header_line(const std::string& name, int pid) {
    return "{\"name\":\"" + name + "\",\"pid\":" + std::to_string(pid) + "}\n";
}
// `args` is not escaped here, so it must not contain quotes or backslashes.
std::string record_line(int time, int level, const std::string& args) {
    return "{\"time\":" + std::to_string(time) + ",\"level\":" + std::to_string(level) + ",\"args\":\"" + args +
           "\"}\n";
}

TEST_F(ResourceProbe, LogSessionsAreListedAndASessionIsMergedByTime) {
    // The times 1 and 4 here enclose 2 and 3 of the next file. Joining the files one after the
    // other would give 1, 4, 2, 3, so only a real merge by time passes.
    write(logs() / "86430" / "10-0.log", header_line("main", 10) + record_line(1, 3, "a1") + record_line(4, 3, "a4"));
    write(logs() / "86430" / "11-0.log", header_line("player", 11) + record_line(2, 4, "b2") + record_line(3, 1, "b3"));
    // This session has a header but no records, and must give an empty list rather than an error.
    write(logs() / "5" / "12-0.log", header_line("main", 12));
    // This folder must not show up in the listing, which names only the two sessions with numeric
    // names.
    fs::create_directories(logs() / "not-a-session");

    // The requests cover a query string that is ignored, a missing id (400), an empty id after the
    // slash (404), an unknown id, an encoded slash that is looked up literally and not decoded,
    // and a tag that differs only in case.
    auto lines = run({"quorel://resource/list_log_sessions", "quorel://resource/get_logs/86430?x=1",
                      "quorel://resource/get_logs/5", "quorel://resource/get_logs", "quorel://resource/get_logs/",
                      "quorel://resource/get_logs/999", "quorel://resource/get_logs/..%2F5",
                      "quorel://resource/Get_logs/5"});
    const std::string folder = logs().string();
    // The answers are in the order of the requests. Bodies are JSON carried inside a JSON string,
    // hence the escaped quotes in them.
    std::vector<std::string> expected = {
        json_line(200, kJsonHeaders,
                  R"("[{\"id\":\"5\",\"timestamp\":5,\"path\":\")" + folder + R"(/5\"},{\"id\":\"86430\",)" +
                      R"(\"timestamp\":86430,\"path\":\")" + folder + R"(/86430\"}]")"),
        json_line(200, kJsonHeaders,
                  R"("[{\"name\":\"main\",\"pid\":10,\"time\":1,\"level\":3,\"args\":\"a1\"},)"
                  R"({\"name\":\"player\",\"pid\":11,\"time\":2,\"level\":4,\"args\":\"b2\"},)"
                  R"({\"name\":\"player\",\"pid\":11,\"time\":3,\"level\":1,\"args\":\"b3\"},)"
                  R"({\"name\":\"main\",\"pid\":10,\"time\":4,\"level\":3,\"args\":\"a4\"}]")"),
        json_line(200, kJsonHeaders, R"("[]")"),
        json_line(400, "", R"("Missing 'session_id' parameter")"),
        json_line(404, "", R"("Session not found: ")"),
        json_line(404, "", R"("Session not found: 999")"),
        json_line(404, "", R"("Session not found: ..%2F5")"),
        json_line(404, "", R"("no handler found")"),
    };
    EXPECT_EQ(lines, expected) << err_;
    EXPECT_NE(err_.find("resource manager error: BadRequest(\"Missing 'session_id' parameter\")"), std::string::npos)
        << err_;
}

TEST_F(ResourceProbe, EmptyLogsFolderAndUiFiles) {
    TempDir ui;
    // The quotes in the page check that the probe escapes a text body.
    write(ui.path() / "index.html", "<p>\"hi\"</p>");
    // The length is given explicitly and returns as `body_bytes` in the expected answer, since
    // this body is reported by its size and not as text.
    write(ui.path() / "logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
    const std::vector<std::string> input = {"quorel://resource/list_log_sessions", "quorel://app/index.html",
                                            "quorel://app/logo.png", "quorel://app/../index.html", "quorel://other/x"};
    // No log was written in this test, so the listing must cope with having no sessions. The path
    // with `..` must give a 404, although an `index.html` exists in the folder.
    auto bundled = run(input, {"--ui-folder", ui.path().string()});
    EXPECT_EQ(bundled, (std::vector<std::string>{
                           json_line(200, kJsonHeaders, R"("[]")"),
                           json_line(200, R"(["Content-Type","text/html"])", R"("<p>\"hi\"</p>")"),
                           R"({"status":200,"headers":[["Content-Type","image/png"]],"body_bytes":8})",
                           json_line(404, "", R"("invalid protocol request. file not found")"),
                           json_line(400, "", R"("invalid protocol request. invalid mode")"),
                       }))
        << err_;
    // In this mode no interface folder is passed, so the page request fails while the resource
    // requests go on working.
    auto dev = run({"quorel://app/index.html", "quorel://resource/list_log_sessions"}, {"--dev"});
    EXPECT_EQ(dev, (std::vector<std::string>{
                       json_line(404, "", R"("invalid protocol request. missing bundle path")"),
                       json_line(200, R"(["Content-Type","application/json"],["Access-Control-Allow-Origin","*"])",
                                 R"("[]")"),
                   }))
        << err_;
}

// The handler runs its task in a task-worker process of the probe itself,
// where no source has these ids.
TEST_F(ResourceProbe, SourceThumbnailsRunInTaskWorkersOfTheProbe) {
    // The second request has an extra path part and must get the same answer as the third, because
    // only the first part is used as the source id.
    auto lines = run({"quorel://resource/source_thumbnail", "quorel://resource/source_thumbnail/screen:1/extra",
                      "quorel://resource/source_thumbnail/screen:1", "quorel://resource/Source_thumbnail/screen:1"});
    const std::string not_found = json_line(500, "", R"("Source not found")");
    EXPECT_EQ(lines, (std::vector<std::string>{json_line(400, "", R"("Missing 'source_id' parameter")"), not_found,
                                               not_found, json_line(404, "", R"("no handler found")")}))
        << err_;
    // The answers alone would not show where the task ran; this log line proves that a worker
    // process was started.
    EXPECT_NE(err_.find("Spawning process task worker"), std::string::npos) << err_;
}

// The media handler is asked first; its tags need an open project.
TEST_F(ResourceProbe, MediaResourcesNeedTheirParametersAndAnOpenProject) {
    // No project is open in this probe. The second request still reports the missing `scene_id`,
    // so parameters are checked before the project is looked up. The last one has all its parts
    // and reports the take as not found, not the project.
    auto lines = run({"quorel://resource/waveform/p1/m1", "quorel://resource/take_thumbnail/p1",
                      "quorel://resource/thumbnail", "quorel://resource/take_thumbnail/p1/s1/t1"});
    EXPECT_EQ(lines, (std::vector<std::string>{json_line(404, "", R"("Project not found")"),
                                               json_line(400, "", R"("Missing 'scene_id' parameter")"),
                                               json_line(400, "", R"("Missing 'project_id' parameter")"),
                                               json_line(404, "", R"("Take not found")")}))
        << err_;
}

// Waveforms of a project's medias run their task in a task-worker process of
// the probe.
TEST_F(ResourceProbe, WaveformsOfAnOpenProjectAreComputed) {
    TempDir media;
    const fs::path sound = media.path() / "m1.wav";
    // This makes one second of a 440 Hz tone and needs `ffmpeg` on the search path. The single
    // quotes keep the shell from splitting the file path.
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 '" +
                             sound.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    quorel_store::Project project = quorel_store_core::default_project();
    project.id = "p1";
    project.name = "Demo";
    quorel_store::Media m1;
    m1.id = "m1";
    m1.kind = quorel_store::MediaKind::Audio;
    m1.location = sound.string();
    // The map key equals the media's own id, and the URI below asks for the media by that name.
    project.medias.insert_or_assign("m1", m1);
    const std::string create =
        R"({"kind":{"kind":"project.create","project":)" + quorel_store::to_json_text(project) + "}}";
    auto lines = run({create, "quorel://resource/waveform/p1/m1"});
    // Two lines go in but one comes out: the create command prints no answer, only the URI does.
    ASSERT_EQ(lines.size(), 1u) << err_;
    // `rfind` with position 0 can match only at the very start, so this is a prefix check. It
    // verifies the status and leaves the waveform data itself unchecked.
    EXPECT_EQ(lines[0].rfind(R"({"status":200,)", 0), 0u) << lines[0].substr(0, 200) << err_;
}

namespace task_actor = quorel::process::main::runtime::actors::task;
namespace thumbnail = quorel::process::main::runtime::actors::source_thumbnail;
using quorel_window::resource::ResourceRequest;
using quorel_window::resource::ResourceResult;

// Results by request hash, as the cache actor keeps them.
class MemoryTaskCache final : public quorel_task::TaskCache {
public:
    boost::asio::awaitable<quorel_task::SharedResult> get(std::string hash) override {
        // The runtime has two threads, so access is locked. The coroutine does not suspend while
        // it holds the lock, which matters because it could otherwise resume on another thread
        // than the one that locked the mutex.
        std::lock_guard lock(mutex_);
        auto it = results_.find(hash);
        // A null result means that nothing is stored under this hash.
        co_return it == results_.end() ? nullptr : it->second;
    }
    boost::asio::awaitable<void> set(std::string hash, quorel_task::SharedResult result) override {
        std::lock_guard lock(mutex_);
        results_[hash] = std::move(result);
        co_return;
    }
    boost::asio::awaitable<void> remove(std::string hash) override {
        std::lock_guard lock(mutex_);
        results_.erase(hash);
        co_return;
    }

private:
    std::mutex mutex_;
    std::map<std::string, quorel_task::SharedResult> results_;
};

// Answers "screen:<n>" with the bytes of its name and fails every other
// source; keeps the source ids it was asked for.
class ThumbnailWorker final : public quorel_task::Worker {
public:
    explicit ThumbnailWorker(std::shared_ptr<std::vector<std::string>> asked) : asked_(std::move(asked)) {}
    std::string name() const override { return "[Thumbnail]"; }
    // Accepting each request and never being busy or ended lets one worker serve the whole test.
    bool matches(const quorel_task::TaskRequest&) const override { return true; }
    bool is_busy() const override { return false; }
    std::chrono::steady_clock::time_point last_activity() const override { return std::chrono::steady_clock::now(); }
    bool has_ended() const override { return false; }
    boost::asio::awaitable<quorel_task::RunResult> execute(quorel_task::SharedRequest request) override {
        // The cast is unchecked and holds only because this test submits nothing but thumbnail
        // tasks.
        const auto& args = *static_cast<const quorel_store::SourceThumbnailTaskArgs*>(request->args->value());
        // The id is noted before the source is judged, so failed requests appear in the list too.
        asked_->push_back(args.source_id);
        if (!args.source_id.starts_with("screen:")) {
            co_return std::unexpected(
                quorel_task::TaskError{quorel_task::TaskError::Kind::Other, "Source not found: " + args.source_id});
        }
        quorel_store::SourceThumbnailTaskResult result;
        // The id itself serves as the image data, so the answer shows which source the worker was
        // given.
        result.data.assign(args.source_id.begin(), args.source_id.end());
        co_return quorel_task::SharedResult(quorel_store::make_result(std::move(result)));
    }
    boost::asio::awaitable<std::expected<void, std::string>> cancel(quorel_task::TaskId) override {
        co_return std::expected<void, std::string>();
    }

private:
    // Shared with the test and the spawner, so it outlives any single worker. It has no lock of
    // its own: the test asks one question at a time and reads the list after `block_on` has
    // returned.
    std::shared_ptr<std::vector<std::string>> asked_;
};

class ThumbnailSpawner final : public quorel_task::WorkerSpawner {
public:
    explicit ThumbnailSpawner(std::shared_ptr<std::vector<std::string>> asked) : asked_(std::move(asked)) {}
    boost::asio::awaitable<std::expected<std::shared_ptr<quorel_task::Worker>, std::string>> spawn(
        quorel_task::SharedRequest) override {
        // Each worker gets the same list, so the record stays complete however many workers are
        // started.
        co_return std::make_shared<ThumbnailWorker>(asked_);
    }

private:
    std::shared_ptr<std::vector<std::string>> asked_;
};

// "status|mime|body" of a handler's answer, the status as the server gives it.
std::string answer_text(const ResourceResult& result) {
    // A failure has two fields and no mime type, as in `400|Missing 'source_id' parameter`.
    if (!result) {
        return std::to_string(result.error().status()) + "|" + result.error().message;
    }
    // `std::get` throws if the body is not held as bytes, so another kind of body fails the test
    // instead of being misread.
    const auto& bytes = std::get<quorel_window::resource::ResourceBody::Bytes>(result->body.value).bytes;
    return "200|" + result->mime_type + "|" + std::string(bytes.begin(), bytes.end());
}

TEST(SourceThumbnailResourceHandler, RunsTheTaskForTheFirstPartAndAnswersItsPng) {
    auto runtime = quorel_async::Runtime::multi_thread("thumbnail-test", 2);
    auto asked = std::make_shared<std::vector<std::string>>();
    // The actor gets an in-memory cache and a spawner that creates workers in this process, so no
    // task process is involved.
    auto actor = task_actor::spawn(runtime.executor(), std::make_shared<MemoryTaskCache>(),
                                   [asked](task_actor::TaskUpdatesSender) {
                                       return std::make_shared<ThumbnailSpawner>(asked);
                                   });
    const thumbnail::SourceThumbnailResourceHandler handler(actor);
    auto ask = [&](std::string tag, std::vector<std::string> parts) {
        ResourceRequest request{std::move(tag), std::move(parts)};
        // `handle` is called even when `can_handle` says no, so the refusal of a foreign tag is
        // tested as well.
        EXPECT_EQ(handler.can_handle(request), request.tag == "source_thumbnail");
        return answer_text(runtime.block_on(handler.handle(request)));
    };
    EXPECT_EQ(ask("source_thumbnail", {}), "400|Missing 'source_id' parameter");
    // A request without a source id is answered by the handler itself and must not reach a worker.
    EXPECT_TRUE(asked->empty());
    EXPECT_EQ(ask("source_thumbnail", {"screen:1", "ignored"}), "200|image/png|screen:1");
    // The same source again comes from the task-result cache.
    EXPECT_EQ(ask("source_thumbnail", {"screen:1"}), "200|image/png|screen:1");
    EXPECT_EQ(ask("source_thumbnail", {"window:9"}), "500|Source not found: window:9");
    // Three requests named a source but only two reached the worker: the second `screen:1` was
    // answered from the cache.
    EXPECT_EQ(*asked, (std::vector<std::string>{"screen:1", "window:9"}));
    // The tag must match exactly: neither a capital letter nor an added `s` is accepted, and the
    // answer repeats the tag as it was given.
    EXPECT_EQ(ask("Source_thumbnail", {"screen:1"}), "400|Unhandled service request: Source_thumbnail");
    EXPECT_EQ(ask("source_thumbnails", {"screen:1"}), "400|Unhandled service request: source_thumbnails");
}

}  // namespace
