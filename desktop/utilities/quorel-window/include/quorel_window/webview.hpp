#pragma once

// The host side of a page in a WebKit view, for every window that shows one:
// the page posts text through `window.ipc.postMessage`, a script of the
// host's runs at the start of every document before the page's own, and the
// host's scripts wait until the page has loaded. Only the sources that make
// views include WebKit; this header names the view only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace quorel_window::webview {

class PageHost {
public:
    // Called with the text of each `window.ipc.postMessage`.
    using MessageHandler = std::function<void(std::string message)>;

    // A new view (a floating widget, for the caller to put in a container)
    // whose documents run `user_script` first. `log_target` names the
    // caller's module in the records of failed scripts.
    PageHost(std::string_view user_script, MessageHandler on_message, std::string log_target);
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;
    // Stops delivering messages; the view lives on as long as its container
    // holds it.
    ~PageHost();

    WebKitWebView* view() const;

    // Runs `script` in the page, at once or once the page being loaded has
    // loaded. A failure is logged as `failure_prefix` and the error's text.
    void evaluate(std::string script, std::string failure_prefix);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorel_window::webview
