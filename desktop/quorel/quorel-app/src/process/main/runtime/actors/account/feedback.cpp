#include "quorel/process/main/runtime/actors/account/feedback.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "quorel/process/main/runtime/actors/account/actor.hpp"
#include "process/main/runtime/actors/blocking.hpp"
#include "quorel/process/main/runtime/actors/command/feedback_update_handlers.hpp"
#include "quorel_async_archive/archive_writer.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model_web_responses.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/file.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::process::main::runtime::actors::account {
namespace {

namespace api = quorel::api::client;
namespace http = quorel::api::http;
using Outcome = std::expected<void, std::string>;
using quorel_store::FeedbackReportingStatus;

constexpr std::string_view kEndedUnexpectedly = "Feedback reporting ended unexpectedly";

std::string trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// The upload goes wherever the service says; libcurl would write a "file:"
// address to disk.
bool web_address(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return scheme == "http" || scheme == "https";
}

boost::asio::awaitable<Outcome> publish(CommandSender& commands, FeedbackReportingStatus status) {
    quorel_store::GenericCommand command;
    command.kind = quorel_store::CommandKind{quorel_store::CommandKind::FeedbackReportingStatusUpdate{std::move(status)}};
    auto sent = co_await commands.send(std::move(command));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    co_return Outcome();
}

// Statuses are named before the awaited call: GCC 12 destroys the
// temporaries of an awaited call's arguments twice.
boost::asio::awaitable<Outcome> report_progress(CommandSender& commands, double progress) {
    FeedbackReportingStatus status{FeedbackReportingStatus::Pending{progress}};
    co_return co_await publish(commands, std::move(status));
}

// Owns the archive from the moment mkstemp made it: every way out of the
// sending task deletes it, the task's frame being dropped included. The
// descriptor stays open for the upload, so the file uploaded is the one
// written, whatever the name points to by then.
class FeedbackArchive {
public:
    FeedbackArchive(std::filesystem::path path, quorel_sys::Fd file) : path_(std::move(path)), file_(std::move(file)) {}
    FeedbackArchive(const FeedbackArchive&) = delete;
    FeedbackArchive& operator=(const FeedbackArchive&) = delete;
    ~FeedbackArchive() {
        std::error_code error;
        std::filesystem::remove(path_, error);
        if (error) {
            quorel_log::error(kAccountTarget, "Failed to remove feedback report archive: {}", error.message());
        }
    }
    int descriptor() const { return file_.get(); }

private:
    std::filesystem::path path_;
    quorel_sys::Fd file_;
};

// A name of its own in the temporary folder, mode 0600: the archive holds
// copies of the logs.
std::expected<std::unique_ptr<FeedbackArchive>, std::string> make_archive(const std::filesystem::path& temp) {
    std::string name = (temp / kFeedbackArchivePrefix).string() + "XXXXXX.zip";
    quorel_sys::Fd file(::mkostemps(name.data(), 4, O_CLOEXEC));
    if (!file.valid()) {
        return std::unexpected(quorel_sys::errno_text(errno));
    }
    return std::make_unique<FeedbackArchive>(std::filesystem::path(name), std::move(file));
}

// Archives an interrupted run left behind, under the older fixed name too;
// one report runs at a time.
std::expected<void, std::string> remove_stale_archives(const std::filesystem::path& temp) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(temp, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("feedback") && name.ends_with(".zip")) {
            if (std::filesystem::remove(it->path(), error); error) {
                break;
            }
        }
    }
    if (error) {
        return std::unexpected(error.message());
    }
    return {};
}

// The logs, then each attachment that is a regular file within the size
// limit (the others are logged and skipped).
Outcome write_archive(quorel_sys::Fd file, const std::filesystem::path& logs,
                      const std::vector<std::filesystem::path>& attachments) {
    auto writer = quorel_async_archive::ArchiveWriter::create(std::move(file));
    if (auto added = writer.add_directory(logs, "logs"); !added) {
        return std::unexpected(std::move(added.error().message));
    }
    for (const std::filesystem::path& attachment : attachments) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(attachment, error)) {
            quorel_log::error(kAccountTarget, "Failed to add attachment: {} is not a file",
                              util::directory::debug_path(attachment));
            continue;
        }
        const std::uintmax_t size = std::filesystem::file_size(attachment, error);
        if (error) {
            return std::unexpected(error.message());
        }
        if (size > command::kMaxFeedbackAttachmentSize) {
            quorel_log::error(kAccountTarget, "Failed to add attachment: {} is larger than 200MB",
                              util::directory::debug_path(attachment));
            continue;
        }
        if (auto added = writer.add_file_to_folder(attachment, "attachments"); !added) {
            return std::unexpected(std::move(added.error().message));
        }
    }
    if (auto finished = std::move(writer).finish(); !finished) {
        return std::unexpected(std::move(finished.error().message));
    }
    return {};
}

}  // namespace

std::string environment_line() {
    std::string release;
    std::string machine;
    if (struct utsname system{}; ::uname(&system) == 0) {
        release = system.release;
        machine = system.machine;
    }
    if (machine.empty()) {
        machine = "Unknown";
    }
    return "Quorel: " QUOREL_VERSION ", OS: Linux (" + release + " - " + machine + ")";
}

api::FeedbackReportBody feedback_report_body(const request::SendFeedback& report, std::string_view environment) {
    using quorel_store::FeedbackReportKind;
    api::FeedbackReportBody body;
    if (report.email) {
        if (std::string email = trimmed(*report.email); !email.empty()) {
            body.email = std::move(email);
        }
    }
    body.type = report.kind == FeedbackReportKind::Idea ? "idea" : "bug";
    body.severity = report.kind == FeedbackReportKind::Idea ? 0 : (report.kind == FeedbackReportKind::Bug ? 1 : 2);
    body.context = "app";
    body.description = std::string(environment) + "\n\n" + report.description;
    body.has_attachment = true;
    return body;
}

namespace {

// The report the service creates for the feedback, which names where its
// attachments go.
boost::asio::awaitable<std::expected<quorel_store::FeedbackReportResponse, std::string>> create_feedback_report(
    const request::SendFeedback& report, api::ApiClient client) {
    using Created = api::ApiResult<quorel_store::FeedbackReportResponse>;
    std::move_only_function<std::expected<Created, std::string>()> create =
        [client = std::move(client),
         body = api::to_json(feedback_report_body(report, environment_line()))]() -> std::expected<Created, std::string> {
        auto response = client.send("POST", api::kFeedbackReportPath, body);
        if (!response) {
            return std::unexpected(std::move(response.error()));
        }
        return api::ApiClient::read_response<quorel_store::FeedbackReportResponse>(
            std::move(*response),
            [](std::string_view text) -> std::expected<quorel_store::FeedbackReportResponse, std::string> {
                auto decoded = quorel_store::from_json_text<quorel_store::FeedbackReportResponse>(text);
                if (!decoded) {
                    return std::unexpected(decoded.error().to_string());
                }
                return std::move(*decoded);
            });
    };
    auto created = co_await run_blocking_value<Created>(std::move(create));
    if (!created) {
        co_return std::unexpected(std::move(created.error()));
    }
    if (std::holds_alternative<api::Unauthorized>(*created)) {
        quorel_log::error(kAccountTarget, "Failed to send feedback: unauthorized");
        co_return std::unexpected(std::string("Unauthorized"));
    }
    if (const auto* failure = std::get_if<api::Failure>(&*created)) {
        quorel_log::error(kAccountTarget, "Failed to send feedback: {} (status_code={})", failure->message,
                          failure->status_code);
        co_return std::unexpected(std::string("Failed to send feedback"));
    }
    co_return std::get<quorel_store::FeedbackReportResponse>(std::move(*created));
}

}  // namespace

boost::asio::awaitable<Outcome> send_feedback(request::SendFeedback report, api::ApiClient client,
                                              CommandSender commands) {
    quorel_log::info(kAccountTarget, "Sending feedback...");
    CO_TRY(co_await report_progress(commands, 0.1));
    auto created = co_await create_feedback_report(report, std::move(client));
    if (!created) {
        co_return std::unexpected(std::move(created.error()));
    }
    auto& response = *created;
    quorel_log::info(kAccountTarget, "Received feedback report ID: {}", response.report_id);
    CO_TRY(co_await report_progress(commands, 0.3));
    if (!response.attachment_upload_url) {
        quorel_log::error(kAccountTarget, "No attachment upload URL received");
        co_return std::unexpected(std::string("No attachment upload URL received"));
    }
    if (!web_address(*response.attachment_upload_url)) {
        co_return std::unexpected(std::string("Invalid attachment upload URL"));
    }
    std::string upload_url = std::move(*response.attachment_upload_url);

    quorel_log::info(kAccountTarget, "Preparing feedback attachments...");
    auto logs = util::directory::log_dir();
    if (!logs) {
        co_return std::unexpected(logs.error().to_string());
    }
    auto temp = util::directory::temp_dir();
    if (!temp) {
        co_return std::unexpected(temp.error().to_string());
    }
    CO_TRY(remove_stale_archives(*temp));
    auto archive = make_archive(*temp);
    if (!archive) {
        co_return std::unexpected(std::move(archive.error()));
    }
    // The writer closes its own descriptor; the guard's stays for the upload.
    quorel_sys::Fd written_into(::fcntl((*archive)->descriptor(), F_DUPFD_CLOEXEC, 0));
    if (!written_into.valid()) {
        co_return std::unexpected(quorel_sys::errno_text(errno));
    }
    std::move_only_function<Outcome()> write = [file = std::move(written_into), logs = std::move(*logs),
                                                attachments = std::move(report.attachments)]() mutable {
        return write_archive(std::move(file), logs, attachments);
    };
    CO_TRY(co_await run_blocking(std::move(write)));
    CO_TRY(co_await report_progress(commands, 0.6));

    quorel_log::info(kAccountTarget, "Uploading feedback report attachment...");
    // No cookie and no base address: the archive goes to the address as it
    // was received.
    http::Request request;
    request.method = "PUT";
    request.url = std::move(upload_url);
    request.headers.emplace_back("Content-Type: application/zip");
    request.upload = (*archive)->descriptor();
    std::move_only_function<std::expected<http::Response, std::string>()> upload =
        [request = std::move(request)]() { return http::perform(request); };
    auto uploaded = co_await run_blocking_value<http::Response>(std::move(upload));
    if (!uploaded) {
        co_return std::unexpected(std::move(uploaded.error()));
    }
    quorel_log::info(kAccountTarget, "Feedback report archive uploaded: {}", uploaded->status);
    if (uploaded->status < 200 || uploaded->status > 299) {
        co_return std::unexpected("Failed to upload feedback report archive: " + std::to_string(uploaded->status));
    }
    co_return Outcome();
}

boost::asio::awaitable<void> send_feedback_result(quorel_async::JoinHandle<Outcome> sending, CommandSender commands,
                                                  std::function<void()> finished) {
    auto ended = co_await sending.join();
    if (finished) {
        finished();
    }
    std::optional<std::string> error;
    if (!ended) {
        error = std::string(kEndedUnexpectedly);
    } else if (!*ended) {
        error = std::move(ended->error());
    }
    if (!error) {
        quorel_log::info(kAccountTarget, "Feedback sent successfully");
        FeedbackReportingStatus success{FeedbackReportingStatus::Success{}};
        (void)co_await publish(commands, std::move(success));
        co_return;
    }
    quorel_log::error(kAccountTarget, "Failed to send feedback: {}", *error);
    FeedbackReportingStatus failure{FeedbackReportingStatus::Failure{std::move(*error)}};
    (void)co_await publish(commands, std::move(failure));
}

void start_feedback(const quorel_async::Executor& executor, request::SendFeedback report, api::ApiClient client,
                    CommandSender commands, std::function<void()> finished) {
    auto sending = quorel_async::spawn(executor, send_feedback(std::move(report), std::move(client), commands));
    quorel_async::spawn(executor, send_feedback_result(std::move(sending), std::move(commands), std::move(finished)));
}

}  // namespace quorel::process::main::runtime::actors::account
