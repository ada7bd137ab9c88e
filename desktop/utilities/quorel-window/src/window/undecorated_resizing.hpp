#pragma once

#include <gtk/gtk.h>

namespace quorel_window::undecorated_resizing {

// Gives a window without a frame resize edges: a ring of input-only strips
// along the edges of its overlay, above the page, that start the window
// manager's own resize from the edge or corner under the pointer. Installing
// twice changes nothing; the ring goes while the window is maximised.
void install(GtkWindow* window, GtkOverlay* overlay);

}  // namespace quorel_window::undecorated_resizing
