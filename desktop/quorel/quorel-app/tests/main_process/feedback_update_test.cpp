// Feedback reports and the update check: the report's body, the result task's
// outcome, and whole reports and release checks through quorel-command-sim
// with the real account and update actors against the test's own server.

#include "quorel/process/main/runtime/actors/account/feedback.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main_process/fake_api.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store/model.hpp"
#include "run_process.hpp"

namespace quorel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace account = quorel::process::main::runtime::actors::account;
using quorel_store::FeedbackReportKind;
using Outcome = std::expected<void, std::string>;

// Compares whole JSON texts, so field names, their order and the escaping of the quotes are pinned
// too. UrgentBug has no type of its own: it goes out as "bug" and differs from Bug only by
// severity 2 against 1.
TEST(FeedbackReport, TheBodyFollowsTheKindAndTheTrimmedEmail) {
    struct Case {
        FeedbackReportKind kind;
        std::optional<std::string> email;
        std::string json;
    };
    const Case cases[] = {
        {FeedbackReportKind::Idea, std::nullopt,
         R"({"email":null,"type":"idea","severity":0,"context":"app","description":"ENV\n\nit \"broke\"","hasAttachment":true})"},
        {FeedbackReportKind::Bug, " \t ",
         R"({"email":null,"type":"bug","severity":1,"context":"app","description":"ENV\n\nit \"broke\"","hasAttachment":true})"},
        {FeedbackReportKind::UrgentBug, " a@b.c ",
         R"({"email":"a@b.c","type":"bug","severity":2,"context":"app","description":"ENV\n\nit \"broke\"","hasAttachment":true})"},
    };
    for (const auto& c : cases) {
        // The attachment list is empty, yet the expected body says hasAttachment true: the flag
        // does not depend on what the user picked.
        const account::request::SendFeedback report{c.kind, "it \"broke\"", c.email, {}};
        EXPECT_EQ(quorel::api::client::to_json(account::feedback_report_body(report, "ENV")), c.json);
    }
    // Kernel release and machine come from uname, so the expected line fits whichever machine runs
    // the test. The version 0.8.2 is written out and has to change together with the app's.
    struct utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    EXPECT_EQ(account::environment_line(), std::string("Quorel: 0.8.2, OS: Linux (") + system.release + " - " +
                                               system.machine + ")");
}

// Hands send_feedback_result a spawned task that succeeds, returns an error or throws, and expects
// one status command from each.
TEST(FeedbackReport, TheResultTaskPublishesEveryEnd) {
    struct Case {
        const char* name;
        // A factory rather than a ready awaitable: the coroutine is created by the call in the
        // loop, once that case's runtime exists.
        std::function<boost::asio::awaitable<Outcome>()> task;
        std::string status;
    };
    const Case cases[] = {
        {"success", []() -> boost::asio::awaitable<Outcome> { co_return Outcome(); }, R"({"kind":"Success"})"},
        {"error", []() -> boost::asio::awaitable<Outcome> { co_return std::unexpected(std::string("Unauthorized")); },
         R"({"error":"Unauthorized","kind":"Failure"})"},
        // A task that throws ends without a result: the status must not stay
        // Pending.
        {"thrown",
         []() -> boost::asio::awaitable<Outcome> {
             throw std::runtime_error("boom");
             // Never reached, but the co_return makes this lambda a coroutine. Without it the
             // exception would leave the call c.task() itself, before anything was spawned,
             // instead of ending the task.
             co_return Outcome();
         },
         R"({"error":"Feedback reporting ended unexpectedly","kind":"Failure"})"},
    };
    for (const auto& c : cases) {
        auto runtime = quorel_async::Runtime::multi_thread("feedback-result", 1);
        auto [sender, receiver] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(4);
        auto sending = runtime.spawn(c.task());
        // block_on returns once the result task is over, so its command is already in the channel
        // and try_recv needs no waiting.
        runtime.block_on(account::send_feedback_result(std::move(sending), sender));
        auto command = receiver.try_recv();
        ASSERT_TRUE(command.has_value()) << c.name;
        const std::string text = quorel_store::to_tree_text(*command);
        // The status object must follow the kind directly, and the error case is written with
        // "error" before "kind", as the serialized text has it.
        EXPECT_NE(text.find(R"("kind":"feedback_reporting.status.update","status":)" + c.status), std::string::npos)
            << c.name << ": " << text;
        // A second command would mean that one report ended twice.
        EXPECT_FALSE(receiver.try_recv().has_value()) << c.name;
    }
}

const std::string kSend = R"({"kind":{"kind":"request.feedback_reporting.send"}})";

// `value` is pasted in as raw JSON, so a string has to bring its own quotes. draft("email",
// "email", R"("x")") gives {"kind":{"kind":"feedback_reporting.draft.email.update","email":"x"}}.
std::string draft(const std::string& field, const std::string& key, const std::string& value) {
    return R"({"kind":{"kind":"feedback_reporting.draft.)" + field + R"(.update",")" + key + R"(":)" + value + "}}";
}

// The statuses the report published, in order.
std::vector<std::string> statuses(const std::string& out) {
    std::vector<std::string> found;
    const std::string marker = R"("kind":"feedback_reporting.status.update","status":)";
    for (const auto& line : lines_of(out)) {
        // Only lines that begin with "command " count; the same text in another kind of output
        // line is passed over.
        if (const auto at = line.find(marker); line.starts_with("command ") && at != std::string::npos) {
            const auto start = at + marker.size();
            // Cuts up to the first closing brace, which is enough because a status is a flat
            // object. For {"kind":"Success"} the brace is at offset 17 and 18 characters are
            // taken. A nested object, or a brace inside an error message, would be cut short.
            found.push_back(line.substr(start, line.find('}', start) - start + 1));
        }
    }
    return found;
}

// Python's json.dumps form of `text` inside a string.
std::string json_escaped(const std::string& text) {
    // Handles quotes and backslashes only. Line breaks in a report body are already the two
    // characters \n there, so they come out as \\n; a raw control character or non-ASCII text
    // would pass through unchanged.
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The report archives in the temporary folder of the data folder `data`.
std::vector<std::string> archives(const fs::path& data) {
    std::vector<std::string> found;
    std::error_code error;
    // With the error_code overload a missing temp folder gives an empty range instead of an
    // exception, so "no folder" and "no archive" both return an empty list.
    for (const auto& entry : fs::directory_iterator(data / "temp", error)) {
        // The short prefix matches both a plain "feedback.zip" and the "feedback-….zip" names that
        // a running report uses.
        if (entry.path().filename().string().starts_with("feedback")) {
            found.push_back(entry.path().filename().string());
        }
    }
    return found;
}

// Returns a single member without the outer braces, so that callers can join further routes to it
// with a comma before wrapping the whole.
std::string report_route(const std::string& answer) { return R"("/feedback/report":[)" + answer + "]"; }
const std::string kCreated =
    R"({"status":200,"body":"{\"reportId\":\"r-1\",\"attachmentUploadUrl\":\"$BASE/upload/r-1\"}"})";

// Drives one report from picking a file to the finished upload, then checks what the server
// received and that no archive is left on disk.
TEST(FeedbackReport, TheLogsAndThePickedAttachmentAreUploaded) {
    TempDir home;
    const fs::path data = home.path() / "data" / "quorel";
    fs::create_directories(data / "logs" / "s-1");
    // The stream is a temporary: it is closed, and the text written out, at the end of the
    // statement, before the simulated process starts.
    std::ofstream(data / "logs" / "s-1" / "main.log") << "a log line\n";
    // An archive left by an interrupted run is replaced.
    fs::create_directories(data / "temp");
    std::ofstream(data / "temp" / "feedback.zip") << "stale";
    // The space in the name is deliberate: it has to arrive unchanged in the archive's entry name.
    const fs::path picked = home.path() / "screen shot.png";
    std::ofstream(picked) << "picture";

    FakeApi server("{" + report_route(kCreated) + R"(,"/upload/r-1":[{"status":200}]})");
    {
        CommandSim sim(home.path(), "account", server.base(), picked);
        sim.send(R"({"kind":{"kind":"request.feedback_reporting.attachment.add"}})");
        // The request's own kind begins with "request.", so an echo of it cannot satisfy this
        // wait. Sending before the picked path has come back could file a report without the
        // attachment.
        ASSERT_TRUE(sim.wait_out(R"("kind":"feedback_reporting.attachment.add","paths")")) << sim.err();
        sim.send(draft("kind", "report_kind", R"({"kind":"UrgentBug"})"));
        sim.send(draft("description", "description", R"("It broke")"));
        sim.send(draft("email", "email", R"(" a@b.c ")"));
        sim.send(kSend);
        ASSERT_TRUE(sim.wait_out(R"("status":{"kind":"Success"})")) << sim.err();
        // The whole list is compared, so a repeated, missing or reordered progress step fails as
        // well as a wrong ending.
        EXPECT_EQ(statuses(sim.out()),
                  (std::vector<std::string>{R"({"kind":"Pending","progress":0.1})", R"({"kind":"Pending","progress":0.3})",
                                            R"({"kind":"Pending","progress":0.6})", R"({"kind":"Success"})"}));
        EXPECT_TRUE(sim.wait_log("Feedback report archive uploaded: 200")) << sim.err();
    }
    struct utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    const std::string body = std::string(R"({"email":"a@b.c","type":"bug","severity":2,"context":"app",)") +
                             R"("description":"Quorel: 0.8.2, OS: Linux ()" + system.release + " - " +
                             system.machine + R"()\n\nIt broke","hasAttachment":true})";
    ASSERT_TRUE(server.mark());
    const auto created = server.requests(R"("path": "/feedback/report")");
    ASSERT_EQ(created.size(), 1u);
    // The report body is itself a JSON text inside the recorded request's string, hence the second
    // escaping. The closing quote at the end makes sure nothing follows the expected body.
    EXPECT_NE(created[0].find(R"("body": ")" + json_escaped(body) + "\""), std::string::npos) << created[0];
    // Signed out: no session goes with the report.
    EXPECT_EQ(created[0].find("cookie"), std::string::npos) << created[0];
    const auto uploads = server.requests(R"("method": "PUT")");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].find(R"("path": "/upload/r-1")"), std::string::npos) << uploads[0];
    EXPECT_NE(uploads[0].find(R"("content-type": "application/zip")"), std::string::npos) << uploads[0];
    // Only the header's presence is checked, as the archive's size is not fixed. It shows that the
    // upload announces its length instead of being sent in chunks.
    EXPECT_NE(uploads[0].find(R"("content-length": ")"), std::string::npos) << uploads[0];
    EXPECT_EQ(uploads[0].find("cookie"), std::string::npos) << uploads[0];
    // The closing bracket rules out further entries. Logs keep their session folder below logs/,
    // while an attachment is stored under its file name alone, without the folder it came from.
    EXPECT_NE(uploads[0].find(R"("zip": ["logs/s-1/main.log", "attachments/screen shot.png"])"), std::string::npos)
        << uploads[0];
    // Covers the new archive and the stale feedback.zip from the set-up, since both names begin
    // with "feedback".
    EXPECT_EQ(archives(data), std::vector<std::string>{});
}

// Sets a variable for the test's own process, and takes it back.
class ScopedEnv {
public:
    // Keeps the pointer, not a copy, so `name` must outlive the object; the string literals passed
    // in this file do. A value set earlier is overwritten, and the destructor removes the variable
    // without bringing that value back.
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

// Calls send_feedback in the test's own process, so that the refused attachments can be read from
// the captured log.
TEST(FeedbackReport, OnlyRegularFilesWithinTheLimitAreAttached) {
    TempDir home;
    const fs::path exact = home.path() / "exact.bin";
    const fs::path over = home.path() / "over.bin";
    const fs::path folder = home.path() / "folder";
    const fs::path missing = home.path() / "missing.txt";
    std::ofstream(exact).close();
    // The limit is 200 × 1024 × 1024 = 209,715,200 bytes and is inclusive: this file is attached,
    // the one a single byte larger is refused. resize_file sets the length without the test
    // writing that much data.
    fs::resize_file(exact, 209'715'200);
    std::ofstream(over).close();
    fs::resize_file(over, 209'715'201);
    fs::create_directories(folder);
    FakeApi server("{" + report_route(kCreated) + R"(,"/upload/r-1":[{"status":200}]})");
    // Both variables are declared before the runtime and so are destroyed after it: the
    // environment is not changed back while the runtime's threads may still read it.
    const ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    const ScopedEnv api("QUOREL_API_BASE_URL", server.base());
    // Discards what earlier tests in this process logged; otherwise their errors would appear in
    // the exact comparison below.
    quorel_log::testing::captured_log().take();

    auto runtime = quorel_async::Runtime::multi_thread("feedback-send", 2);
    // Nothing reads the receiver while block_on runs, so the channel needs room for each status
    // the report publishes along the way.
    auto [sender, receiver] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(8);
    // Refused paths stand before and after the good one, which shows that a refusal skips that
    // file alone and does not end the report.
    account::request::SendFeedback report{FeedbackReportKind::Bug, "d", std::nullopt, {folder, over, exact, missing}};
    auto sent = runtime.block_on(account::send_feedback(std::move(report), quorel::api::client::ApiClient(std::nullopt),
                                                        sender));
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ASSERT_TRUE(server.mark());
    // The log folder is empty: the archive holds the one attachment.
    const auto uploads = server.requests(R"("method": "PUT")");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].find(R"("zip": ["attachments/exact.bin"])"), std::string::npos) << uploads[0];
    std::vector<std::string> skipped;
    for (const auto& line : quorel_log::testing::captured_log().take()) {
        // The messages are compared as an exact list in the order of the attachments, so another
        // error logged during the report also fails the test. A folder and a missing path get the
        // same wording.
        if (line.level == quorel_log::Level::Error) {
            skipped.push_back(line.message);
        }
    }
    EXPECT_EQ(skipped, (std::vector<std::string>{
                           "Failed to add attachment: \"" + folder.string() + "\" is not a file",
                           "Failed to add attachment: \"" + over.string() + "\" is larger than 200MB",
                           "Failed to add attachment: \"" + missing.string() + "\" is not a file",
                       }));
    EXPECT_EQ(archives(home.path() / "data" / "quorel"), std::vector<std::string>{});
}

// Each case breaks the report at another point and expects the same clean-up: a final Failure
// status, the same message in the log, and no archive left.
TEST(FeedbackReport, FailuresEndTheReportWithTheirMessage) {
    struct Case {
        std::string name;
        std::string routes;
        std::string error;
        // Whether a PUT reaches the server at all. The 403 case counts as uploaded, because the
        // server records the request even though it refuses it.
        bool uploaded;
    };
    const fs::path written = fs::temp_directory_path() / ("quorel-feedback-upload-" + std::to_string(::getpid()));
    const Case cases[] = {
        {"creation answered 401", report_route(R"({"status":401,"body":"no"})"), "Unauthorized", false},
        {"creation answered 500", report_route(R"({"status":500,"body":"down"})"), "Failed to send feedback", false},
        {"no upload address", report_route(R"({"status":200,"body":"{\"reportId\":\"r-2\"}"})"),
         "No attachment upload URL received", false},
        {"upload answered 403", report_route(kCreated) + R"(,"/upload/r-1":[{"status":403}])",
         "Failed to upload feedback report archive: 403", true},
        {"file address", report_route(R"({"status":200,"body":"{\"reportId\":\"r-3\",\"attachmentUploadUrl\":\"file://)" +
                                      written.string() + R"(\"}"})"),
         "Invalid attachment upload URL", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home and server for each case, so the request counts start at zero and no draft
        // carries over.
        TempDir home;
        FakeApi server("{" + c.routes + "}");
        {
            CommandSim sim(home.path(), "account", server.base());
            sim.send(draft("description", "description", R"("It broke")"));
            sim.send(kSend);
            ASSERT_TRUE(sim.wait_out(R"("kind":"Failure")")) << sim.err();
            const auto published = statuses(sim.out());
            // Stops here on an empty list, since back() on an empty vector is undefined.
            ASSERT_FALSE(published.empty());
            EXPECT_EQ(published.back(), R"({"error":")" + c.error + R"(","kind":"Failure"})");
            EXPECT_TRUE(sim.wait_log("Failed to send feedback: " + c.error)) << sim.err();
        }
        ASSERT_TRUE(server.mark());
        // Exactly one PUT in the 403 case also means that a refused upload is not tried again.
        EXPECT_EQ(server.requests(R"("method": "PUT")").size(), c.uploaded ? 1u : 0u);
        EXPECT_EQ(archives(home.path() / "data" / "quorel"), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(written));
    }
}

// A double "Send" files one report: the second is refused while the first
// is under way, and a send after its end files the next. The archive is the
// user's alone while it waits for its upload.
TEST(FeedbackReport, OneReportAtATime) {
    TempDir home;
    const fs::path data = home.path() / "data" / "quorel";
    const fs::path release = home.path() / "release-upload";
    // The "hold" names a file that the test creates only later. Until then the upload stays
    // unanswered, which keeps the first report under way for the checks in between.
    FakeApi server("{" + report_route(kCreated) + R"(,"/upload/r-1":[{"status":200,"hold":")" + release.string() +
                   R"("}]})");
    CommandSim sim(home.path(), "account", server.base());
    sim.send(draft("description", "description", R"("It broke")"));
    sim.send(kSend);
    // Sent straight after the first, this one meets the report at an early stage; the third send
    // below comes once the upload has begun. Both must be refused, hence the count of 2 in the
    // wait.
    sim.send(kSend);
    ASSERT_TRUE(server.wait_requests(R"("method": "PUT")")) << sim.err();
    sim.send(kSend);
    ASSERT_TRUE(sim.wait_log("Feedback reporting is already in progress, skipping", 2)) << sim.err();
    const auto held = archives(data);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0].starts_with("feedback-") && held[0].ends_with(".zip")) << held[0];
    struct stat info {};
    ASSERT_EQ(::stat((data / "temp" / held[0]).c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: a regular file's mode 0100600
    // becomes 0600, read and write for the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::ofstream(release).close();
    ASSERT_TRUE(sim.wait_log("Feedback sent successfully")) << sim.err();
    ASSERT_TRUE(server.mark());
    // Three sends so far, one report: the refused ones were dropped, not queued for later.
    EXPECT_EQ(server.requests(R"("path": "/feedback/report")").size(), 1u);
    EXPECT_EQ(server.requests(R"("method": "PUT")").size(), 1u);
    // The release file still exists, so this upload is not held up. The log and request counts add
    // up over the whole test, which is why two are expected from here on.
    sim.send(kSend);
    ASSERT_TRUE(sim.wait_log("Feedback sent successfully", 2)) << sim.err();
    ASSERT_TRUE(server.mark());
    EXPECT_EQ(server.requests(R"("path": "/feedback/report")").size(), 2u);
    EXPECT_EQ(archives(data), std::vector<std::string>{});
}

const std::string kCheck = R"({"kind":{"kind":"request.check_for_updates"}})";

// The answers serve successive checks in the order given, so a test has to list them in the order
// of its checks. With a single answer, later checks get that one again.
std::string release_route(const std::vector<std::string>& bodies) {
    std::string route = R"("/current-release":[)";
    for (const auto& body : bodies) {
        // Only the first body finds the opening bracket at the end of the route; each later one
        // gets a comma in front.
        route += (route.back() == '[' ? "" : ",") + body;
    }
    return route + "]";
}
std::string stable(const std::string& version) {
    // Alpha and beta are far ahead of the current 0.8.2, so an actor that looked at either of them
    // would announce an update where these tests expect none.
    return R"({"status":200,"body":"{\"alpha\":\"9.0.0\",\"beta\":\"9.0.0\",\"stable\":\")" + version + R"(\"}"})";
}

// The first address the recording `xdg-open` under `home` was given, with its
// line end, once it is written (within 60 s).
std::string opened_page(const fs::path& home) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Waits for the line end, not just for the file, so a half-written address is not returned.
    // Each round reads the file afresh, and a missing file reads as empty. After the deadline the
    // text comes back as it is, and the caller's comparison fails.
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        std::ifstream file(home / "opened");
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return text;
}

TEST(UpdateActor, ANewerStableReleaseIsAnnouncedAtStartAndOnEachCheck) {
    TempDir home;
    FakeApi server("{" + release_route({stable("0.8.3")}) + "}");
    // Taken before the process starts, so its start-up time counts towards the 4 s. The check is a
    // lower bound only: a slow machine cannot fail it.
    const auto started = std::chrono::steady_clock::now();
    CommandSim sim(home.path(), "update", server.base());
    ASSERT_TRUE(server.wait_requests(R"("path": "/current-release")"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
    ASSERT_TRUE(sim.wait_log("Update available. Current: 0.8.2, Remote: 0.8.3")) << sim.err();
    sim.send(kCheck);
    // The same release is announced again on request: a check does not remember what it has
    // already told.
    ASSERT_TRUE(sim.wait_log("Update available. Current: 0.8.2, Remote: 0.8.3", 2)) << sim.err();
    ASSERT_TRUE(sim.settle());
    std::vector<std::string> created;
    for (const auto& line : lines_of(sim.out())) {
        if (line.starts_with("command ") && line.find(R"("kind":"notification.create")") != std::string::npos) {
            created.push_back(line);
        }
    }
    // One notification from the check at start and one from the request.
    ASSERT_EQ(created.size(), 2u) << sim.out();
    // Matches three stretches of the command instead of the whole line, leaving the fields between
    // them open. The "Update" action carries the request.update command that is sent by hand
    // below.
    for (const char* field :
         {R"("actions":[{"close":null,"command":{"interaction":null,"kind":{"kind":"request.update"},"scope":null,"source_window":null,"transaction":null},"delete":true,"label":"Update"}],"closeable":true,"closed":false)",
          R"("description":"Update to get access to the latest features and improvements.","foreground":true)",
          R"("kind":{"kind":"Info"},"progress":null,"title":"Update Available")"}) {
        EXPECT_NE(created[0].find(field), std::string::npos) << created[0];
    }

    // The notification's action opens the update page.
    sim.send(R"({"kind":{"kind":"request.update"}})");
    EXPECT_EQ(opened_page(home.path()), server.base() + "/update?from=0.8.2\n");
}

TEST(UpdateActor, NoNotificationWithoutANewerReadableRelease) {
    TempDir home;
    FakeApi server("{" +
                   release_route({stable("0.8.2"), stable("v0.8.3"),
                                  R"({"status":404,"body":"<html><body>Not Found</body></html>"})",
                                  stable("0.8.2+build.5"), stable("0.8.2-rc.1"),
                                  R"({"status":200,"body":"{\"alpha\":\"0.9.0\",\"beta\":\"0.9.0\",\"stable\":\"0.8.1\"}"})"}) +
                   "}");
    // The first check at once: the test before shows its 4 s.
    CommandSim sim(home.path(), "update", server.base(), {}, "update_check_delay=0ms");
    // Each check uses up one answer of the route, so every wait has to finish before the next
    // check is sent; otherwise answers and expected messages could no longer be paired.
    ASSERT_TRUE(sim.wait_log("Current version is up to date. Current: 0.8.2, Remote: 0.8.2")) << sim.err();
    sim.send(kCheck);
    // "v0.8.3" would be newer, but its leading "v" keeps it from being read as a version. The 404
    // page that follows fails too, which makes the second message.
    ASSERT_TRUE(sim.wait_log("Failed to handle update request: ")) << sim.err();
    sim.send(kCheck);
    ASSERT_TRUE(sim.wait_log("Failed to handle update request: ", 2)) << sim.err();
    // None of these is newer than 0.8.2: build metadata does not count in the ordering, a release
    // candidate comes before its release, and 0.8.1 is older. The texts differ, so the waits need
    // no counts.
    for (const char* remote : {"0.8.2+build.5", "0.8.2-rc.1", "0.8.1"}) {
        sim.send(kCheck);
        ASSERT_TRUE(sim.wait_log(std::string("Current version is up to date. Current: 0.8.2, Remote: ") + remote))
            << sim.err();
    }
    ASSERT_TRUE(sim.settle());
    EXPECT_EQ(sim.out().find("notification.create"), std::string::npos) << sim.out();
    EXPECT_EQ(CommandSim::occurrences(sim.err(), "Failed to handle update request: "), 2u) << sim.err();
}

// Offline (the server's name does not resolve), the check at start and each
// one after it fail; the user's machine is not at fault: one warning.
TEST(UpdateActor, OfflineIsWarnedOnce) {
    TempDir home;
    // The .invalid top-level domain is reserved and never resolves, so the lookup fails on a
    // machine with a working network as well.
    CommandSim sim(home.path(), "update", "http://quorel-offline.invalid", {}, "update_check_delay=0ms");
    ASSERT_TRUE(sim.wait_log("Failed to handle update request: ")) << sim.err();
    sim.send(kCheck);
    sim.send(kCheck);
    // The actor takes its requests in order: once the page is opened, the
    // checks before it are over.
    sim.send(R"({"kind":{"kind":"request.update"}})");
    // The page's address is put together from the base address and the current version, so it is
    // opened even though no check has succeeded.
    ASSERT_EQ(opened_page(home.path()), "http://quorel-offline.invalid/update?from=0.8.2\n");
    std::vector<std::string> told;
    for (const auto& line : lines_of(sim.err())) {
        if (line.find("Failed to handle update request: ") != std::string::npos) {
            told.push_back(line);
        }
    }
    // Three checks have failed by now, the one at start and two requested, but only the first may
    // leave a line.
    ASSERT_EQ(told.size(), 1u) << sim.err();
    EXPECT_TRUE(told[0].starts_with("WARN ")) << told[0];
    // Ties the warning to the failed name lookup, so that some other error logged once would not
    // pass for being offline.
    EXPECT_NE(told[0].find("Could not resolve host"), std::string::npos) << told[0];
}

}  // namespace
}  // namespace quorel::testing
