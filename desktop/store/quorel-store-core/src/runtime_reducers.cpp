// The reducers of the feedback dialog and of the capture diagnostics.

#include <algorithm>
#include <utility>

#include "quorel_store/patch_builders.hpp"
#include "quorel_store_core/reduce.hpp"

namespace quorel_store_core {
namespace {

using quorel_store::CommandKind;
using quorel_store::FeedbackReportDraft;

// Applied when attachments are added, after duplicates have been left out.
constexpr std::size_t kMaxAttachments = 10;

// Appends the paths that the draft does not have yet, in the order given. The search runs over the
// growing list, so a path repeated within one command is also added once.
void add_attachments(FeedbackReportDraft& draft, const std::vector<std::string>& paths) {
    auto& list = draft.attachment_paths;
    for (const std::string& path : paths) {
        if (std::find(list.begin(), list.end(), path) == list.end()) {
            list.push_back(path);
        }
    }
    // Earlier attachments win over new ones.
    if (list.size() > kMaxAttachments) {
        list.resize(kMaxAttachments);
    }
}

}  // namespace

// Most branches change a copy of the draft and write the whole draft back, so fields the command
// does not mention keep their values. A command from another domain returns before finish and adds
// no patch.
ReduceResult reduce_feedback_reporting(const quorel_store::FeedbackReporting& feedback,
                                       const quorel_store::GenericCommand& command, Patches& patches) {
    const auto& kind = command.kind;
    quorel_store::FeedbackReportingPatchBuilder builder;
    // Draft edits start from the empty draft when there is none.
    FeedbackReportDraft draft = feedback.draft.value_or(FeedbackReportDraft{});
    if (const auto* open = kind.get_if<CommandKind::FeedbackReportingDialogOpen>()) {
        builder.is_dialog_open(true);
        // Opening sets only the kind. Text, email and attachments of a draft left from before are
        // kept.
        draft.kind = open->initial_kind;
        builder.draft(std::move(draft));
    } else if (kind.holds<CommandKind::FeedbackReportingDialogClose>()) {
        // Closing does not touch the draft, so the next opening finds it again.
        builder.is_dialog_open(false);
    } else if (const auto* update = kind.get_if<CommandKind::FeedbackReportingDraftUpdate>()) {
        // Replaces the draft outright, without merging in the current one.
        builder.draft(update->draft);
    } else if (const auto* report_kind = kind.get_if<CommandKind::FeedbackReportingDraftKindUpdate>()) {
        draft.kind = report_kind->report_kind;
        builder.draft(std::move(draft));
    } else if (const auto* description = kind.get_if<CommandKind::FeedbackReportingDraftDescriptionUpdate>()) {
        draft.description = description->description;
        builder.draft(std::move(draft));
    } else if (const auto* email = kind.get_if<CommandKind::FeedbackReportingDraftEmailUpdate>()) {
        draft.email = email->email;
        builder.draft(std::move(draft));
    } else if (const auto* status = kind.get_if<CommandKind::FeedbackReportingStatusUpdate>()) {
        // A report sent drops its draft; a failed one keeps it for another try.
        const bool sent =
            status->status.has_value() && status->status->holds<quorel_store::FeedbackReportingStatus::Success>();
        builder.status(status->status);
        // Uses the stored draft and not the local copy. The copy turns an absent draft into an
        // empty one, and a status change would then create a draft where there was none.
        builder.draft(sent ? std::nullopt : feedback.draft);
    } else if (const auto* added = kind.get_if<CommandKind::FeedbackReportingAttachmentAdd>()) {
        add_attachments(draft, added->paths);
        builder.draft(std::move(draft));
    } else if (const auto* removed = kind.get_if<CommandKind::FeedbackReportingAttachmentRemove>()) {
        for (const std::string& path : removed->paths) {
            // Removes every entry equal to the path. A path that is not in the list changes
            // nothing.
            std::erase(draft.attachment_paths, path);
        }
        builder.draft(std::move(draft));
    } else {
        return {};
    }
    std::move(builder).finish(patches);
    return {};
}

// Keeps one diagnostics record for each source. Error and ready each change one field of a copy
// and write the record back under its source, so the other field survives.
ReduceResult reduce_capture(const quorel_store::Capture& capture, const quorel_store::GenericCommand& command,
                            Patches& patches) {
    const auto& kind = command.kind;
    quorel_store::CapturePatchBuilder builder(capture);
    // Returns a copy, or an empty record for a source not seen before, so the first report on a
    // source needs no separate step.
    auto entry = [&](const std::string& source) {
        auto found = capture.diagnostics.find(source);
        return found == capture.diagnostics.end() ? quorel_store::CaptureDiagnostics{} : found->second;
    };
    if (const auto* clear = kind.get_if<CommandKind::CaptureDiagnosticsClear>()) {
        // All listed sources are removed through one builder, and an empty list removes none.
        for (const std::string& source : clear->sources) {
            builder.diagnostics_mremove(source);
        }
    } else if (const auto* error = kind.get_if<CommandKind::CaptureDiagnosticsError>()) {
        quorel_store::CaptureDiagnostics diagnostics = entry(error->source);
        diagnostics.error = error->error;
        builder.diagnostics_minsert(error->source, std::move(diagnostics));
    } else if (const auto* ready = kind.get_if<CommandKind::CaptureDiagnosticsReady>()) {
        // Readiness keeps a reported error: only clearing removes it.
        quorel_store::CaptureDiagnostics diagnostics = entry(ready->source);
        diagnostics.ready = true;
        builder.diagnostics_minsert(ready->source, std::move(diagnostics));
    } else {
        return {};
    }
    std::move(builder).finish(patches);
    return {};
}

}  // namespace quorel_store_core
