/*
 * Carries out the feedback, update and deep link commands. The two feedback handlers share a
 * process-wide set of picked paths: adding attachments records what the user chose and sends it
 * towards the draft, and sending the report attaches only draft paths found in that set. Size is
 * checked at both points. The update and deep link handlers just forward to their actors and turn
 * a failed send into the handler's error.
 */
#include "quorel/process/main/runtime/actors/command/feedback_update_handlers.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "quorel/process/main/runtime/actors/dialog.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel::process::main::runtime::actors::command {
namespace {

constexpr std::string_view kFeedbackTarget = "quorel::process::main::runtime::actors::command";

constexpr std::string_view kTooLargeTitle = "File too large";
// The limit is written out as text here and in `warn_too_large`, while the checks compare with
// `kMaxFeedbackAttachmentSize`. A change of the limit has to reach all three.
constexpr std::string_view kTooLargeText =
    "Some of the files you selected are too large to be attached to the feedback report (maximum size is "
    "200MB). These files will not be attached.";

// The attachment paths the picker of this process has accepted, as the text
// it put into the draft. Kept for the life of the process: a draft outlives
// the handler run that added to it. Handler runs add and check from any
// runtime thread; `mutex_` guards the set.
class PickedAttachments {
public:
    void add(const std::vector<std::string>& paths) {
        std::lock_guard lock(mutex_);
        // Picking the same file twice leaves one entry, since this is a set.
        paths_.insert(paths.begin(), paths.end());
    }
    bool contains(const std::string& path) const {
        std::lock_guard lock(mutex_);
        // Compares the exact text, without normalising the path: another spelling of the same file
        // does not match.
        return paths_.contains(path);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> paths_;
};

// One set for the whole process, built on first use; C++ guarantees that a local static is
// initialised once even when threads arrive together.
PickedAttachments& picked_attachments() {
    static PickedAttachments picked;
    return picked;
}

HandlerResult forwarded_or_error(const SendResult& sent) {
    if (!sent) {
        return std::unexpected(sent.error());
    }
    return {};
}

void warn_too_large(const std::string& path) {
    quorel_log::warn(kFeedbackTarget, "File {} is larger than 200MB, skipping attachment in feedback reporting", path);
}

}  // namespace

// Sends the report from a copy of the stored draft. An attachment that fails a check is logged and
// left out, and the report still goes, with the remaining files.
boost::asio::awaitable<HandlerResult> handle_request_feedback_reporting_send(
    account::AccountActorHandle account, std::shared_ptr<quorel_store_core::StoreManager> store) {
    std::optional<quorel_store::FeedbackReportingStatus> status;
    quorel_store::FeedbackReportDraft draft;
    {
        // Status and draft are copied under one view, so they belong to the same state of the
        // store, and the view is released before the file checks and the send. Without a stored
        // draft the default one is used.
        auto view = co_await store->view()->read();
        const quorel_store::FeedbackReporting& reporting = view->root.feedback_reporting;
        status = reporting.status;
        if (reporting.draft) {
            draft = *reporting.draft;
        }
    }
    // A report already under way makes this a success that does nothing, so a repeated click is
    // not reported as a failure.
    if (status && status->holds<quorel_store::FeedbackReportingStatus::Pending>()) {
        quorel_log::warn(kFeedbackTarget, "Feedback reporting is already in progress, skipping");
        co_return HandlerResult();
    }
    std::vector<std::filesystem::path> attachments;
    for (std::string& path : draft.attachment_paths) {
        std::error_code error;
        // The size is read again although the picker checked it, because a file can grow or vanish
        // while the draft waits. The error is tested first, as the size means nothing when the
        // call failed.
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        if (error) {
            quorel_log::warn(kFeedbackTarget, "Attachment path does not exist, skipping it for feedback reporting: {}",
                             path);
        } else if (!picked_attachments().contains(path)) {
            quorel_log::warn(kFeedbackTarget, "Attachment path was not picked, skipping it for feedback reporting: {}",
                             path);
        } else if (size > kMaxFeedbackAttachmentSize) {
            warn_too_large(path);
        } else {
            // The move comes last: the warnings in the branches above still need the text.
            attachments.emplace_back(std::move(path));
        }
    }
    // A draft without a kind is sent as a bug, and one without a description with an empty text.
    auto sent = co_await account.send_feedback(draft.kind.value_or(quorel_store::FeedbackReportKind::Bug),
                                               draft.description.value_or(std::string()), std::move(draft.email),
                                               std::move(attachments));
    co_return forwarded_or_error(sent);
}

boost::asio::awaitable<HandlerResult> handle_request_feedback_reporting_attachment_add(CommandSender commands) {
    auto picked = co_await dialog::pick_files({}, std::nullopt, std::string("Select attachments"));
    // A picker that failed and one that was cancelled end alike: no command is sent and the draft
    // stays as it was.
    if (!picked || !*picked) {
        co_return HandlerResult();
    }
    std::vector<std::string> paths;
    bool refused = false;
    for (const std::filesystem::path& file : **picked) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(file, error);
        // A file whose size cannot be read is dropped without setting `refused`, so the message
        // about large files is not shown for it.
        if (error) {
            continue;
        }
        // This text is what goes both into the picked set and into the command. The two must stay
        // identical, or the check at sending would not find the path.
        std::string text = quorel_sys::to_utf8_lossy(file.native());
        if (size > kMaxFeedbackAttachmentSize) {
            warn_too_large(text);
            refused = true;
            continue;
        }
        paths.push_back(std::move(text));
    }
    // Known before the command can reach the draft, so a send that follows
    // at once finds them.
    picked_attachments().add(paths);
    quorel_store::GenericCommand command;
    // Moves the paths away, so recording them in the picked set has to happen before this.
    command.kind =
        quorel_store::CommandKind{quorel_store::CommandKind::FeedbackReportingAttachmentAdd{std::move(paths)}};
    auto sent = co_await commands.send(std::move(command));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    // Shown after the command is sent, so the accepted files do not wait for the user to close the
    // message. One message covers any number of refused files.
    if (refused) {
        (void)co_await dialog::show_message_dialog(std::string(kTooLargeTitle), std::string(kTooLargeText), false,
                                                   dialog::MessageLevel::Warning, dialog::MessageButtons::Ok);
    }
    co_return HandlerResult();
}

boost::asio::awaitable<HandlerResult> handle_request_check_for_updates(update::UpdateActorHandle update) {
    co_return forwarded_or_error(co_await update.check_for_updates());
}

boost::asio::awaitable<HandlerResult> handle_request_update(update::UpdateActorHandle update) {
    co_return forwarded_or_error(co_await update.update());
}

// Hands the address on unchanged; no part of it is examined here.
boost::asio::awaitable<HandlerResult> handle_request_deep_link_open(deep_link::DeepLinkActorHandle deep_link,
                                                                    std::string url) {
    co_return forwarded_or_error(co_await deep_link.open(std::move(url)));
}

}  // namespace quorel::process::main::runtime::actors::command
