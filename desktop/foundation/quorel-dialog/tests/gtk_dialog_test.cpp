// Real GTK dialogs on an X server of the test's own, answered by the test:
// the driver below runs as a child process on that server, shows
// dialogs from runtime tasks through a dialog host on its GTK loop, and
// clicks, types and presses keys in them from the loop's thread.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "quorel_async/oneshot.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_dialog/dialog_host.hpp"
#include "quorel_dialog/file_dialog.hpp"
#include "quorel_dialog/message_dialog.hpp"
#include "gtk_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using quorel_dialog::dialog_host::DialogHost;
using quorel_dialog::file_dialog::FileDialog;
using quorel_dialog::file_dialog::Paths;
using quorel_dialog::message_dialog::MessageButtons;
using quorel_dialog::message_dialog::MessageDialog;
using quorel_dialog::message_dialog::MessageDialogResult;
using quorel_dialog::message_dialog::MessageLevel;
using namespace std::chrono_literals;

struct ChildRun {
    int status = -1;
    std::string output;
};

ChildRun run_command(const std::string& command) {
    ChildRun run;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        run.output.append(buffer.data(), n);
    }
    run.status = ::pclose(pipe);
    return run;
}

TEST(GtkDialogs, RealDialogsAnswerThroughTheirButtonsAndKeys) {
    ::unsetenv("QUOREL_DIALOG_ANSWERS");
    // The server picks its own free display (no race with other tests'
    // servers) and DISPLAY passes to the driver.
    const std::string server = quorel_gtk_test::ensure_server();
    ASSERT_TRUE(server.empty()) << server;
    // GTK keeps its settings in memory: there is no session bus to reach.
    const std::string command = "GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter='GtkDialogsDriver.*'";
    const ChildRun run = run_command(command);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// Runs `f` on the GTK loop's thread and hands its value back to the task.
template <class F>
awaitable<std::invoke_result_t<F>> on_gtk(F f) {
    using R = std::invoke_result_t<F>;
    auto [reply, answer] = quorel_async::oneshot::channel<R>();
    // GLib hands the call over under a lock of its own, which the thread
    // sanitizer does not see: the call's lock, taken on both sides, is the
    // order it sees (as the host's jobs are handed over).
    struct Call {
        std::mutex handed;
        F f;
        quorel_async::oneshot::Sender<R> reply;
    };
    auto* call = new Call{{}, std::move(f), std::move(reply)};
    { const std::lock_guard lock(call->handed); }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            const std::lock_guard lock(c->handed);
            (void)std::move(c->reply).send(c->f());
            return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
    auto got = co_await answer.recv();
    co_return std::move(got).value();
}

GtkWindow* visible_window(const std::string& title) {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) && g_strcmp0(gtk_window_get_title(window), title.c_str()) == 0) {
            found = window;
        }
    }
    g_list_free(windows);
    return found;
}

// The titles of the windows on screen, for a failure's message.
std::string visible_titles() {
    std::string titles;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window))) {
            const char* title = gtk_window_get_title(window);
            titles += std::string(titles.empty() ? "" : ", ") + "\"" + (title != nullptr ? title : "") + "\"";
        }
    }
    g_list_free(windows);
    return titles;
}

// Dialogs appear once the loop has run their job; a generous bound turns a
// dialog that never comes into a failure instead of a hang.
awaitable<GtkWindow*> wait_for_window(std::string title) {
    for (int round = 0; round < 2000; ++round) {
        // A closure that owns a string is built outside the co_await (g++ 12
        // relocates such temporaries bitwise).
        auto find = [title] { return visible_window(title); };
        if (GtkWindow* window = co_await on_gtk(find)) {
            co_return window;
        }
        co_await quorel_async::sleep(10ms);
    }
    const std::string shown = co_await on_gtk(visible_titles);
    ADD_FAILURE() << "no dialog titled " << title << "; shown: " << shown;
    co_return nullptr;
}

bool click(GtkWindow* dialog, gint response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button == nullptr) {
        return false;
    }
    gtk_button_clicked(GTK_BUTTON(button));
    return true;
}

bool press_escape(GtkWindow* dialog) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(dialog));
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(dialog))));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = GDK_KEY_Escape;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Escape, &keys, &count)) {
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
        g_free(keys);
    }
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
    return true;
}

std::vector<std::string> button_labels(GtkWindow* dialog) {
    std::vector<std::string> labels;
    // The buttons share one box; any of them leads to it.
    GtkWidget* any = nullptr;
    for (gint response : {GTK_RESPONSE_OK, GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_CANCEL}) {
        if (any == nullptr) {
            any = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        }
    }
    if (any == nullptr) {
        return labels;
    }
    GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(any)));
    for (GList* item = buttons; item != nullptr; item = item->next) {
        if (GTK_IS_BUTTON(item->data)) {
            labels.emplace_back(gtk_button_get_label(GTK_BUTTON(item->data)));
        }
    }
    g_list_free(buttons);
    return labels;
}

std::vector<std::string> filter_names(GtkWindow* chooser) {
    std::vector<std::string> names;
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    for (GSList* item = filters; item != nullptr; item = item->next) {
        names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(item->data)));
    }
    g_slist_free(filters);
    return names;
}

std::string current_folder(GtkWindow* chooser) {
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    std::string text = folder != nullptr ? folder : "";
    g_free(folder);
    return text;
}

awaitable<MessageDialogResult> ask(std::string title, MessageButtons buttons) {
    co_return co_await MessageDialog().set_title(std::move(title)).set_buttons(buttons).show().wait();
}

awaitable<void> message_boxes(const quorel_async::Executor& executor) {
    // YesNo answered No, with the level's icon and the buttons of the set.
    auto no = quorel_async::spawn(executor, []() -> awaitable<MessageDialogResult> {
        co_return co_await MessageDialog()
            .set_title("Delete take?")
            .set_description("The take is removed.")
            .set_level(MessageLevel::Warning)
            .set_buttons(MessageButtons::YesNo)
            .show()
            .wait();
    }());
    GtkWindow* box = co_await wait_for_window("Delete take?");
    // g++ 12 cannot keep an initializer list alive across a co_await.
    const std::vector<std::string> yes_no = {"_No", "_Yes"};
    EXPECT_EQ(co_await on_gtk([box] { return button_labels(box); }), yes_no);
    EXPECT_EQ(co_await on_gtk([box] {
                  GtkMessageType type = GTK_MESSAGE_OTHER;
                  g_object_get(box, "message-type", &type, nullptr);
                  return type;
              }),
              GTK_MESSAGE_WARNING);
    EXPECT_TRUE(co_await on_gtk([box] { return click(box, GTK_RESPONSE_NO); }));
    EXPECT_EQ((co_await no.join()).value(), MessageDialogResult::No);

    // Escape closes the box: Cancel.
    auto escaped = quorel_async::spawn(executor, ask("Escape me", MessageButtons::OkCancel));
    box = co_await wait_for_window("Escape me");
    EXPECT_TRUE(co_await on_gtk([box] { return press_escape(box); }));
    EXPECT_EQ((co_await escaped.join()).value(), MessageDialogResult::Cancel);

    // Two boxes from two tasks, both on screen, answered in the other order.
    auto first = quorel_async::spawn(executor, ask("First", MessageButtons::YesNoCancel));
    auto second = quorel_async::spawn(executor, ask("Second", MessageButtons::Ok));
    GtkWindow* first_box = co_await wait_for_window("First");
    GtkWindow* second_box = co_await wait_for_window("Second");
    const std::vector<std::string> yes_no_cancel = {"_Cancel", "_No", "_Yes"};
    EXPECT_EQ(co_await on_gtk([first_box] { return button_labels(first_box); }), yes_no_cancel);
    EXPECT_TRUE(co_await on_gtk([second_box] { return click(second_box, GTK_RESPONSE_OK); }));
    EXPECT_EQ((co_await second.join()).value(), MessageDialogResult::Ok);
    EXPECT_FALSE(first.is_finished());
    EXPECT_TRUE(co_await on_gtk([first_box] { return click(first_box, GTK_RESPONSE_YES); }));
    EXPECT_EQ((co_await first.join()).value(), MessageDialogResult::Yes);

    // The awaiting task dropped with its runtime: the box stays until answered.
    {
        auto other = quorel_async::Runtime::multi_thread("dialog-dropped", 1);
        other.spawn(ask("Dropped", MessageButtons::OkCancel));
        co_await wait_for_window("Dropped");
    }
    box = co_await wait_for_window("Dropped");
    EXPECT_TRUE(co_await on_gtk([box] { return click(box, GTK_RESPONSE_OK); }));
    for (int round = 0; round < 200 && co_await on_gtk([] { return visible_window("Dropped") != nullptr; }); ++round) {
        co_await quorel_async::sleep(10ms);
    }
    EXPECT_FALSE(co_await on_gtk([] { return visible_window("Dropped") != nullptr; }));
}

awaitable<void> file_dialogs(const quorel_async::Executor& executor, fs::path folder) {
    // Save: filters in call order, the starting folder, the proposed name; a
    // name without an extension gets the first filter's first extension.
    FileDialog save;
    save.add_filter("Video", {"mp4", "mov"}).add_filter("All", {}).set_file_name("clip").set_title("Save video");
    save.set_directory(folder);
    auto saved = quorel_async::spawn(executor, std::move(save).save_file().wait());
    GtkWindow* chooser = co_await wait_for_window("Save video");
    const std::vector<std::string> types = {"Video", "All"};
    EXPECT_EQ(co_await on_gtk([chooser] { return filter_names(chooser); }), types);
    EXPECT_EQ(co_await on_gtk([chooser] { return current_folder(chooser); }), folder.string());
    EXPECT_TRUE(co_await on_gtk([chooser] { return click(chooser, GTK_RESPONSE_ACCEPT); }));
    EXPECT_EQ((co_await saved.join()).value(), folder / "clip.mp4");

    // The name with the default extension added names a file that exists:
    // asked before it is replaced; declining returns to the save dialog.
    std::ofstream(folder / "take.mp4") << "x";
    // GTK completes the focused name entry with the longest prefix the
    // folder's files share once the folder has loaded, which may come before
    // or after the click: with "takes.mp4" beside it, "take" completes to
    // itself, whatever the timing.
    std::ofstream(folder / "takes.mp4") << "x";
    const std::array<bool, 2> replacing = {true, false};
    for (const bool replace : replacing) {
        FileDialog again;
        again.add_filter("Video", {"mp4"}).set_file_name("take").set_title("Save take");
        again.set_directory(folder);
        auto replaced = quorel_async::spawn(executor, std::move(again).save_file().wait());
        chooser = co_await wait_for_window("Save take");
        EXPECT_TRUE(co_await on_gtk([chooser] { return click(chooser, GTK_RESPONSE_ACCEPT); }));
        GtkWindow* confirm = co_await wait_for_window("Confirm Save As");
        const gint response = replace ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL;
        EXPECT_TRUE(co_await on_gtk([confirm, response] { return confirm != nullptr && click(confirm, response); }))
            << (replace ? "replacing" : "declining");
        if (!replace) {
            chooser = co_await wait_for_window("Save take");
            EXPECT_EQ(co_await on_gtk([chooser] {
                          gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
                          std::string text = name != nullptr ? name : "";
                          g_free(name);
                          return text;
                      }),
                      "take.mp4");
            EXPECT_TRUE(co_await on_gtk([chooser] { return click(chooser, GTK_RESPONSE_CANCEL); }));
        }
        const auto expected = replace ? std::optional<fs::path>(folder / "take.mp4") : std::nullopt;
        EXPECT_EQ((co_await replaced.join()).value(), expected);
    }

    // Three files picked: their three paths.
    const std::array<const char*, 3> names = {"a.wav", "b.wav", "c.wav"};
    for (const char* name : names) {
        std::ofstream(folder / name) << "x";
    }
    FileDialog open;
    open.add_filter("Audio", {"wav"}).set_title("Attach").set_directory(folder);
    auto picked = quorel_async::spawn(executor, std::move(open).pick_files().wait());
    chooser = co_await wait_for_window("Attach");
    const Paths wanted = {folder / "a.wav", folder / "b.wav", folder / "c.wav"};
    // The folder loads asynchronously, and selecting a file by name replaces
    // the selection: select everything the filter lists (the three files)
    // until all three hold.
    auto select = [chooser] {
        gtk_file_chooser_select_all(GTK_FILE_CHOOSER(chooser));
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
        const guint count = g_slist_length(names);
        g_slist_free_full(names, g_free);
        return count;
    };
    for (int round = 0; round < 2000 && co_await on_gtk(select) != wanted.size(); ++round) {
        co_await quorel_async::sleep(10ms);
    }
    EXPECT_TRUE(co_await on_gtk([chooser] { return click(chooser, GTK_RESPONSE_ACCEPT); }));
    auto files = (co_await picked.join()).value();
    EXPECT_TRUE(files.has_value()) << "no files chosen";
    if (files) {
        std::sort(files->begin(), files->end());
        EXPECT_EQ(*files, wanted);
    }

    // A starting folder that does not exist is ignored; cancelling chooses nothing.
    FileDialog missing;
    missing.set_title("Pick folder").set_directory(folder / "missing");
    auto none = quorel_async::spawn(executor, std::move(missing).pick_folder().wait());
    chooser = co_await wait_for_window("Pick folder");
    EXPECT_NE(co_await on_gtk([chooser] { return current_folder(chooser); }), (folder / "missing").string());
    EXPECT_TRUE(co_await on_gtk([chooser] { return click(chooser, GTK_RESPONSE_CANCEL); }));
    EXPECT_EQ((co_await none.join()).value(), std::nullopt);
}

TEST(GtkDialogsDriver, Scenario) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the driver runs on the test's X server";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
    const fs::path folder = fs::temp_directory_path() / ("quorel-gtk-dialog-" + std::to_string(::getpid()));
    fs::create_directories(folder);

    auto runtime = quorel_async::Runtime::multi_thread("dialog-driver", 2);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::optional<DialogHost> host;
    host.emplace();
    auto scenario = runtime.spawn([](quorel_async::Executor executor, fs::path folder,
                                     GMainLoop* loop) -> awaitable<void> {
        co_await message_boxes(executor);
        co_await file_dialogs(executor, folder);
        co_await wait_for_window("Left open");
        g_main_loop_quit(loop);
    }(runtime.executor(), folder, loop));
    // A box still open when the loop ends is closed unanswered.
    auto left_open = runtime.spawn(ask("Left open", MessageButtons::YesNo));
    g_main_loop_run(loop);
    ASSERT_TRUE(scenario.blocking_join().has_value());
    host.reset();
    EXPECT_EQ(left_open.blocking_join().value(), MessageDialogResult::Cancel);
    // Asked for once the loop has ended: nothing can be shown.
    EXPECT_EQ(runtime.spawn(ask("Too late", MessageButtons::YesNo)).blocking_join().value(),
              MessageDialogResult::Cancel);
    g_main_loop_unref(loop);
    fs::remove_all(folder);
}

}  // namespace
