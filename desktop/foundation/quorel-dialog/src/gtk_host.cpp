/*
 * Shows message boxes and file dialogs on the GTK loop and carries their answers back to whichever
 * thread asked. A post wraps the options and the answer in a job and attaches it to the loop as a
 * GLib source; when the source runs, the job moves into the registry's map of open dialogs and
 * shows its widget. The response signal sends the answer and removes the job from that map, which
 * destroys job and widget together. `DialogHost` opens and closes the registry for posts, and its
 * destructor drops the jobs still waiting or open, so their answers are dropped unsent.
 */
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "backend.hpp"
#include "quorel_dialog/dialog_host.hpp"
#include "quorel_panic/panic.hpp"

namespace quorel_dialog::backend {
namespace {

using file_dialog::FileDialog;
using file_dialog::FileDialogFilter;
using file_dialog::Paths;
using message_dialog::MessageButtons;
using message_dialog::MessageDialog;
using message_dialog::MessageDialogResult;
using message_dialog::MessageLevel;

// One dialog from the moment it reaches the loop until it is answered or
// closed. Destroying a job closes its dialog; an answer not sent by then is
// dropped, which the awaiting side takes as nothing answered.
class HostJob {
public:
    virtual ~HostJob() = default;
    // On the loop's thread: puts the dialog on screen.
    virtual void show() = 0;
};

struct HostRegistry {
    // Guards `attached`, `context` and `pending`: any thread posts a job, the
    // loop's thread attaches, shows and detaches.
    std::mutex mutex;
    bool attached = false;
    // The context of the host's thread, with one reference held while `attached` is true, null
    // otherwise.
    GMainContext* context = nullptr;
    // Posted jobs not yet shown, one reference held each.
    std::set<GSource*> pending;
    // Dialogs on screen; only the loop's thread touches them.
    std::map<HostJob*, std::unique_ptr<HostJob>> open;
};

HostRegistry& host_registry() {
    static HostRegistry registry;
    return registry;
}

// Ends a job that is on screen, on the loop's thread.
void close_open_job(HostJob* job) {
    auto& open = host_registry().open;
    auto found = open.find(job);
    if (found == open.end()) {
        return;
    }
    // The entry leaves the map before the job is destroyed at the end of this function, so the map
    // never holds a job that is half torn down. Callers must not touch the job afterwards.
    std::unique_ptr<HostJob> closed = std::move(found->second);
    open.erase(found);
}

// Owns a job on behalf of its GLib source, whose callback data is a plain pointer. Running the
// source empties the slot; `drop_pending_slot` frees it either way.
struct PendingSlot {
    std::unique_ptr<HostJob> job;
};

gboolean run_pending_job(gpointer data) {
    auto* slot = static_cast<PendingSlot*>(data);
    HostRegistry& registry = host_registry();
    {
        std::lock_guard lock(registry.mutex);
        GSource* source = g_main_current_source();
        if (registry.pending.erase(source) > 0) {
            g_source_unref(source);
        }
    }
    std::unique_ptr<HostJob> job = std::move(slot->job);
    HostJob* shown = job.get();
    // Registered before it is shown, so a response arriving at any time after finds the job in the
    // map. The mutex is already released, since `show` runs GTK code.
    registry.open.emplace(shown, std::move(job));
    shown->show();
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source lets go of its callback data: after `run_pending_job`, with the
// slot empty, or when the source is destroyed first, and then the job goes with it unshown.
void drop_pending_slot(gpointer data) { delete static_cast<PendingSlot*>(data); }

void post_job(std::unique_ptr<HostJob> job) {
    HostRegistry& registry = host_registry();
    // Held until the source is attached, so the host cannot detach between the check and the
    // attach and leave a source behind on a context it has released.
    std::lock_guard lock(registry.mutex);
    if (!registry.attached) {
        // Returning destroys the job and with it the answer, so the asker gets its unanswered
        // value at once.
        return;
    }
    GSource* source = g_idle_source_new();
    // Idle sources start at a low priority; raised to the default, the dialog does not wait for
    // redraws and other idle work.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_pending_job, new PendingSlot{std::move(job)}, drop_pending_slot);
    // The reference from `g_idle_source_new` now belongs to `pending`; attaching gives the context
    // one of its own.
    registry.pending.insert(source);
    g_source_attach(source, registry.context);
}

MessageDialogResult result_for_response(gint response) {
    switch (response) {
        case GTK_RESPONSE_YES:
            return MessageDialogResult::Yes;
        case GTK_RESPONSE_NO:
            return MessageDialogResult::No;
        case GTK_RESPONSE_OK:
            return MessageDialogResult::Ok;
        default:
            // Cancel, the box closed by Escape or by the window manager.
            return MessageDialogResult::Cancel;
    }
}

GtkMessageType message_type(MessageLevel level) {
    switch (level) {
        case MessageLevel::Info:
            return GTK_MESSAGE_INFO;
        case MessageLevel::Warning:
            return GTK_MESSAGE_WARNING;
        case MessageLevel::Error:
            return GTK_MESSAGE_ERROR;
    }
    return GTK_MESSAGE_INFO;
}

class MessageJob final : public HostJob {
public:
    MessageJob(MessageDialog options, quorel_async::oneshot::Sender<MessageDialogResult> answer)
        : options_(std::move(options)), answer_(std::move(answer)) {}

    ~MessageJob() override {
        // A job dropped before `show` has no widget. The handlers go first, so no response can
        // reach the job while the widget is torn down.
        if (dialog_ != nullptr) {
            g_signal_handlers_disconnect_by_data(dialog_, this);
            gtk_widget_destroy(dialog_);
        }
    }

    void show() override {
        // Plain text, never markup: the description comes from the caller.
        dialog_ = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type(options_.level()), GTK_BUTTONS_NONE,
                                         "%s", options_.description().c_str());
        GtkDialog* dialog = GTK_DIALOG(dialog_);
        gtk_window_set_title(GTK_WINDOW(dialog_), options_.title().c_str());
        // The affirmative button comes last and is the default, so Enter chooses it. The response
        // codes are those `result_for_response` maps; one added here needs a case there or it
        // reads as `Cancel`.
        switch (options_.buttons()) {
            case MessageButtons::Ok:
                gtk_dialog_add_button(dialog, "_OK", GTK_RESPONSE_OK);
                gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);
                break;
            case MessageButtons::OkCancel:
                gtk_dialog_add_button(dialog, "_Cancel", GTK_RESPONSE_CANCEL);
                gtk_dialog_add_button(dialog, "_OK", GTK_RESPONSE_OK);
                gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);
                break;
            case MessageButtons::YesNo:
                gtk_dialog_add_button(dialog, "_No", GTK_RESPONSE_NO);
                gtk_dialog_add_button(dialog, "_Yes", GTK_RESPONSE_YES);
                gtk_dialog_set_default_response(dialog, GTK_RESPONSE_YES);
                break;
            case MessageButtons::YesNoCancel:
                gtk_dialog_add_button(dialog, "_Cancel", GTK_RESPONSE_CANCEL);
                gtk_dialog_add_button(dialog, "_No", GTK_RESPONSE_NO);
                gtk_dialog_add_button(dialog, "_Yes", GTK_RESPONSE_YES);
                gtk_dialog_set_default_response(dialog, GTK_RESPONSE_YES);
                break;
        }
        gtk_window_set_position(GTK_WINDOW(dialog_), GTK_WIN_POS_CENTER);
        if (options_.system_modal()) {
            gtk_window_set_keep_above(GTK_WINDOW(dialog_), TRUE);
        }
        g_signal_connect(dialog_, "response", G_CALLBACK(on_response), this);
        gtk_window_present(GTK_WINDOW(dialog_));
    }

private:
    static void on_response(GtkDialog*, gint response, gpointer data) {
        auto* job = static_cast<MessageJob*>(data);
        if (job->answer_) {
            (void)std::move(*job->answer_).send(result_for_response(response));
            job->answer_.reset();
        }
        // Destroys `job`, so this has to be the last step.
        close_open_job(job);
    }

    MessageDialog options_;
    std::optional<quorel_async::oneshot::Sender<MessageDialogResult>> answer_;
    GtkWidget* dialog_ = nullptr;
};

// "*.mp4" matching MP4 and Mp4 too: extensions name a type, whatever their case.
std::string extension_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        // A letter becomes a set of both cases, so "mp4" gives "*.[mM][pP]4". The ASCII functions
        // leave other bytes alone, so UTF-8 text is copied unchanged.
        const char lower = g_ascii_tolower(c);
        const char upper = g_ascii_toupper(c);
        if (lower != upper) {
            pattern += '[';
            pattern += lower;
            pattern += upper;
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += '\\';
            pattern += c;
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileDialogFilter>& filters) {
    for (const FileDialogFilter& filter : filters) {
        GtkFileFilter* native = gtk_file_filter_new();
        gtk_file_filter_set_name(native, filter.name.c_str());
        for (const std::string& extension : filter.extensions) {
            gtk_file_filter_add_pattern(native, extension_pattern(extension).c_str());
        }
        if (filter.extensions.empty()) {
            // A type entry without extensions ("All") lists every file; a GTK
            // filter without rules would list none.
            gtk_file_filter_add_pattern(native, "*");
        }
        // The chooser takes over the new filter's floating reference, so there is nothing to
        // release here.
        gtk_file_chooser_add_filter(chooser, native);
    }
}

std::filesystem::path with_default_extension(std::filesystem::path path,
                                             const std::optional<std::string>& extension) {
    // With extension mp4, "clip" becomes "clip.mp4" while "clip.mov" stays as it is.
    if (extension && !path.has_extension()) {
        path += ".";
        path += *extension;
    }
    return path;
}

class FileJob final : public HostJob {
public:
    FileJob(FileDialogKind kind, FileDialog options, FileAnswer answer)
        : kind_(kind), options_(std::move(options)), answer_(std::move(answer)) {}

    ~FileJob() override {
        if (confirm_ != nullptr) {
            g_signal_handlers_disconnect_by_data(confirm_, this);
            gtk_widget_destroy(confirm_);
        }
        if (native_ != nullptr) {
            g_signal_handlers_disconnect_by_data(native_, this);
            // Destroying the native dialog does not release the reference from its creation, so
            // that is dropped separately.
            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native_));
            g_object_unref(native_);
        }
    }

    void show() override {
        GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
        if (kind_ == FileDialogKind::SaveFile) {
            action = GTK_FILE_CHOOSER_ACTION_SAVE;
        } else if (kind_ == FileDialogKind::PickFolder) {
            action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        }
        const char* title = options_.title() ? options_.title()->c_str() : nullptr;
        native_ = gtk_file_chooser_native_new(title, nullptr, action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native_);
        if (kind_ == FileDialogKind::PickFiles) {
            gtk_file_chooser_set_select_multiple(chooser, TRUE);
        }
        if (kind_ == FileDialogKind::SaveFile) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        }
        if (kind_ != FileDialogKind::PickFolder) {
            add_filters(chooser, options_.filters());
        }
        if (const auto& directory = options_.starting_directory()) {
            // A folder that does not exist is ignored: the dialog opens where
            // it usually does.
            std::error_code error;
            // The overload with `error` returns false for a path it cannot look up, instead of
            // throwing through GLib's C frames.
            if (std::filesystem::is_directory(*directory, error)) {
                gtk_file_chooser_set_current_folder(chooser, directory->c_str());
            }
        }
        if (kind_ == FileDialogKind::SaveFile && options_.file_name()) {
            gtk_file_chooser_set_current_name(chooser, options_.file_name()->c_str());
        }
        g_signal_connect(native_, "response", G_CALLBACK(on_response), this);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native_));
    }

private:
    std::optional<Paths> chosen(gint response) {
        if (response != GTK_RESPONSE_ACCEPT) {
            return std::nullopt;
        }
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native_);
        Paths paths;
        // The list and its strings belong to the caller, so both are freed once copied into
        // `paths`. Files without a local path are left out by GTK, so the list can be empty even
        // after an accept.
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* item = names; item != nullptr; item = item->next) {
            paths.emplace_back(static_cast<const char*>(item->data));
        }
        g_slist_free_full(names, g_free);
        if (paths.empty()) {
            return std::nullopt;
        }
        // The save dialog may come round again after the replace question is declined, so a name
        // from the last round is cleared first.
        extended_.reset();
        if (kind_ == FileDialogKind::SaveFile) {
            std::filesystem::path extended = with_default_extension(paths.front(), options_.default_extension());
            if (extended != paths.front()) {
                extended_ = extended;
                paths.front() = std::move(extended);
            }
        }
        return paths;
    }

    void answer(std::optional<Paths> chosen) {
        if (answer_) {
            (*answer_)(std::move(chosen));
            answer_.reset();
        }
        // Destroys this job; no member may be used after it.
        close_open_job(this);
    }

    static void on_response(GtkNativeDialog*, gint response, gpointer data) {
        auto* job = static_cast<FileJob*>(data);
        std::optional<Paths> chosen = job->chosen(response);
        // GTK asked about the typed name only: with "clip" typed and mp4 added, an existing
        // "clip.mp4" has not been mentioned yet.
        if (chosen && job->kind_ == FileDialogKind::SaveFile && job->extended_ && *job->extended_ == chosen->front()) {
            std::error_code error;
            if (std::filesystem::exists(chosen->front(), error)) {
                job->confirm_replace(chosen->front());
                return;
            }
        }
        job->answer(std::move(chosen));
    }

    // The dialog confirmed overwriting the name as typed; the name with the
    // default extension added is another file, which must not be replaced
    // without asking either.
    void confirm_replace(const std::filesystem::path& path) {
        const std::string name = path.filename().string();
        confirm_ = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                          "%s already exists.\nDo you want to replace it?", name.c_str());
        gtk_window_set_title(GTK_WINDOW(confirm_), "Confirm Save As");
        gtk_dialog_add_button(GTK_DIALOG(confirm_), "_Cancel", GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(confirm_), "_Replace", GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_default_response(GTK_DIALOG(confirm_), GTK_RESPONSE_CANCEL);
        gtk_window_set_position(GTK_WINDOW(confirm_), GTK_WIN_POS_CENTER);
        g_object_set_data_full(G_OBJECT(confirm_), "quorel-path", g_strdup(path.c_str()), g_free);
        g_signal_connect(confirm_, "response", G_CALLBACK(on_confirm_response), this);
        gtk_window_present(GTK_WINDOW(confirm_));
    }

    static void on_confirm_response(GtkDialog* box, gint response, gpointer data) {
        auto* job = static_cast<FileJob*>(data);
        // Copied before the box, and the string it owns, is destroyed.
        const std::filesystem::path path(static_cast<const char*>(g_object_get_data(G_OBJECT(box), "quorel-path")));
        g_signal_handlers_disconnect_by_data(job->confirm_, job);
        // `confirm_` is cleared, so the job's destructor does not destroy the box a second time
        // and a later round can open a new one.
        gtk_widget_destroy(std::exchange(job->confirm_, nullptr));
        if (response == GTK_RESPONSE_ACCEPT) {
            job->answer(Paths{path});
            return;
        }
        // Back to the save dialog, with the full name to change.
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(job->native_);
        // Folder and name are set apart: "/tmp/clip.mp4" gives "/tmp" and "clip.mp4". As the name
        // now has its extension, saving it again unchanged adds nothing, and the chooser's own
        // overwrite question covers it.
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        // GTK hid the chooser when it responded, so it has to be shown again.
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(job->native_));
    }

    FileDialogKind kind_;
    FileDialog options_;
    std::optional<FileAnswer> answer_;
    GtkFileChooserNative* native_ = nullptr;
    // The saved name with the default extension added, when one was.
    std::optional<std::filesystem::path> extended_;
    // Asks before replacing the file the extended name names.
    GtkWidget* confirm_ = nullptr;
};

}  // namespace

void post_message_dialog(MessageDialog dialog, quorel_async::oneshot::Sender<MessageDialogResult> answer) {
    post_job(std::make_unique<MessageJob>(std::move(dialog), std::move(answer)));
}

void post_file_dialog(FileDialogKind kind, FileDialog dialog, FileAnswer answer) {
    post_job(std::make_unique<FileJob>(kind, std::move(dialog), std::move(answer)));
}

}  // namespace quorel_dialog::backend

namespace quorel_dialog::dialog_host {

DialogHost::DialogHost() {
    auto& registry = backend::host_registry();
    std::lock_guard lock(registry.mutex);
    if (registry.attached) {
        quorel_panic::panic("A dialog host is already attached to a GTK loop");
    }
    registry.attached = true;
    // The constructing thread's default context, or the global one if it has none, which is why
    // the host is made on the loop's thread. The reference is released in the destructor.
    registry.context = g_main_context_ref_thread_default();
}

DialogHost::~DialogHost() {
    auto& registry = backend::host_registry();
    std::set<GSource*> pending;
    GMainContext* context = nullptr;
    {
        // Detaches under the lock, so a post either is in `pending` by now or finds no host. The
        // jobs are destroyed after it is released, because the mutex is not recursive and dropping
        // an answer could lead to another post.
        std::lock_guard lock(registry.mutex);
        registry.attached = false;
        pending.swap(registry.pending);
        context = std::exchange(registry.context, nullptr);
    }
    // Destroying a source drops its job unshown, and so its answer.
    for (GSource* source : pending) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    // Jobs are destroyed from a local map, so `registry.open` is already empty while their
    // destructors run. The clear makes sure of that, as a moved-from map has no promised content.
    auto open = std::move(registry.open);
    registry.open.clear();
    open.clear();
    g_main_context_unref(context);
}

bool dialogs_are_answered() {
    if (backend::test_answers_set()) {
        return true;
    }
    auto& registry = backend::host_registry();
    // The answer holds for this moment only; the host may detach as soon as the lock is released.
    std::lock_guard lock(registry.mutex);
    return registry.attached;
}

}  // namespace quorel_dialog::dialog_host
