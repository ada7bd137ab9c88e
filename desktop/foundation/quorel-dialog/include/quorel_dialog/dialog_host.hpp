#pragma once

// The GTK main loop that shows every dialog of the process.
//
// GTK runs only on the thread that runs its main loop, so a dialog is a job
// posted to that loop: it is shown there without a nested loop and answers
// through its response signal. The owner of the loop (the window manager,
// or a developer tool) makes a `DialogHost` on that thread once GTK is
// initialised and drops it there when the loop has ended. Without a host no
// dialog can be shown: message boxes answer `Cancel` and file dialogs
// nothing chosen, at once.
//
// Test mode: when the environment variable QUOREL_DIALOG_ANSWERS names a
// file, no dialog is shown, host or not. Each dialog appends one compact JSON
// line describing itself to the file named by QUOREL_DIALOG_LOG (when set)
// and takes the next line of the answers file: `Yes`, `No`, `Ok` or `Cancel`
// for a message box (anything else is `Cancel`); a path for a file dialog,
// paths separated by tabs for the multi-file picker, an empty line for
// nothing chosen. Once the lines are used up, boxes answer `Cancel` and file
// dialogs nothing.

namespace quorel_dialog::dialog_host {

class DialogHost {
public:
    // On the GTK loop's thread, after GTK is initialised. One host at a time.
    DialogHost();
    DialogHost(const DialogHost&) = delete;
    DialogHost& operator=(const DialogHost&) = delete;
    // On the same thread: dialogs asked for from now on are not shown, those
    // still waiting to be shown and those still open are closed unanswered.
    ~DialogHost();
};

// Whether a dialog asked for now reaches someone who answers it: a host is
// attached, or the test mode's answers file is set. Otherwise a box answers
// `Cancel` with no one having seen it.
bool dialogs_are_answered();

}  // namespace quorel_dialog::dialog_host
