/*
 * Hosts a WebKit view and carries messages both ways between page and program. A script injected
 * at document start gives the page `window.ipc`, whose messages arrive in on_script_message and go
 * on to the host's callback. In the other direction evaluate runs scripts, holding them back while
 * a page loads until on_load_changed sees the load finish. The signal handlers work on a raw
 * pointer to the Impl, so the destructor disconnects them before that object goes.
 */
#include "quorel_window/webview.hpp"

#include <webkit2/webkit2.h>

#include <utility>
#include <vector>

#include "quorel_log/log.hpp"

namespace quorel_window::webview {
namespace {

// Makes a page's `window.ipc.postMessage` reach the script message handler.
constexpr std::string_view kIpcShim =
    "Object.defineProperty(window, 'ipc', {value: Object.freeze({postMessage: function (message) {"
    " window.webkit.messageHandlers.ipc.postMessage(String(message)); }})});\n";

// Copies of what the log line needs. The callback may run after the host is gone, so it must not
// reach into the Impl.
struct FailedScript {
    std::string target;
    std::string prefix;
};

void log_failed_script(GObject* view, GAsyncResult* result, gpointer data) {
    // Takes over the object allocated in PageHost::Impl::run, which is freed here on each path.
    std::unique_ptr<FailedScript> failed(static_cast<FailedScript*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value != nullptr) {
        g_object_unref(value);
    }
    if (error != nullptr) {
        // A script still running when its host went is no failure of the page.
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            quorel_log::error(failed->target, "{}{}", failed->prefix, error->message);
        }
        g_error_free(error);
    }
}

}  // namespace

struct PageHost::Impl {
    MessageHandler on_message;
    std::string log_target;
    WebKitUserContentManager* content = nullptr;
    WebKitWebView* view = nullptr;
    // Shared by the scripts of this host, so a single cancel in the destructor reaches those still
    // running.
    GCancellable* cancellable = g_cancellable_new();
    // Starts as true so that scripts passed in before the first load wait for a page.
    bool loading = true;
    std::vector<std::pair<std::string, std::string>> held_scripts;  // script, failure prefix

    void run(const std::string& script, std::string failure_prefix) {
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            cancellable, log_failed_script,
                                            new FailedScript{log_target, std::move(failure_prefix)});
    }
};

namespace {

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<PageHost::Impl*>(data);
    // The returned string is owned by this function and freed below, after the copy; a null one
    // becomes an empty message.
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::string message = text != nullptr ? text : "";
    g_free(text);
    impl->on_message(std::move(message));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<PageHost::Impl*>(data);
    // Each new load, not just the first, makes evaluate hold scripts again.
    if (event == WEBKIT_LOAD_STARTED) {
        impl->loading = true;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        impl->loading = false;
        // Empties the member before running anything, so a script runs once and a later load
        // starts with an empty list. The scripts run in the order in which they were handed in.
        auto held = std::exchange(impl->held_scripts, {});
        for (auto& [script, prefix] : held) {
            impl->run(script, std::move(prefix));
        }
    }
}

}  // namespace

PageHost::PageHost(std::string_view user_script, MessageHandler on_message, std::string log_target)
    : impl_(std::make_unique<Impl>()) {
    Impl& p = *impl_;
    p.on_message = std::move(on_message);
    p.log_target = std::move(log_target);
    p.content = webkit_user_content_manager_new();
    // The shim comes first, so the user script can already use `window.ipc`. Both run in the top
    // frame before the page's own scripts.
    const std::string script = std::string(kIpcShim) + std::string(user_script);
    WebKitUserScript* injected = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(p.content, injected);
    webkit_user_script_unref(injected);
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver.
    g_signal_connect(p.content, "script-message-received::ipc", G_CALLBACK(on_script_message), impl_.get());
    webkit_user_content_manager_register_script_message_handler(p.content, "ipc");
    p.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(p.content));
    // The host owns the view; a container adds a reference of its own.
    g_object_ref_sink(p.view);
    g_signal_connect(p.view, "load-changed", G_CALLBACK(on_load_changed), impl_.get());
}

PageHost::~PageHost() {
    Impl& p = *impl_;
    // Running scripts end with the cancelled error, which log_failed_script passes over in
    // silence.
    g_cancellable_cancel(p.cancellable);
    g_object_unref(p.cancellable);
    g_signal_handlers_disconnect_by_data(p.content, impl_.get());
    // Needed even though the view is released below: a container may still hold a reference, and a
    // later load signal would then use a freed Impl.
    g_signal_handlers_disconnect_by_data(p.view, impl_.get());
    webkit_user_content_manager_unregister_script_message_handler(p.content, "ipc");
    g_object_unref(p.view);
    g_object_unref(p.content);
}

WebKitWebView* PageHost::view() const { return impl_->view; }

// Does not wait for the script. A failure is logged with `failure_prefix` in front; the result
// value is dropped.
void PageHost::evaluate(std::string script, std::string failure_prefix) {
    if (impl_->loading) {
        impl_->held_scripts.emplace_back(std::move(script), std::move(failure_prefix));
        return;
    }
    impl_->run(script, std::move(failure_prefix));
}

}  // namespace quorel_window::webview
