// The script every page runs before its own: the page's whole contract with
// the program. Kept as one text; `init_script` fills its placeholders.

#include "window/window.hpp"

namespace quorel_window::window {
namespace {

constexpr std::string_view kBridgeScript = R"js((function () {
  "use strict";

  const QUOREL_PLATFORM = "###PLATFORM###";
  const QUOREL_EXECUTION_SCOPE = "###EXECUTION_SCOPE###";
  const QUOREL_ROOT = "###ROOT###";
  const QUOREL_VERSION = "###VERSION###";
  const QUOREL_INITIAL_THEME = "###INITIAL_THEME###";
  const LOW_REFRESH_INTERVAL = 50;
  const HIGH_REFRESH_INTERVAL = 8;

  function post(type, message) {
    window.ipc.postMessage(JSON.stringify({ type: type, message: message }));
  }

  class QuorelIPCManager {
    constructor() {
      this.listeners = [];
      this.queuedIncomingMessages = [];
    }
    send(message) {
      post("ipc", message);
    }
    forward(message) {
      if (this.listeners.length === 0) {
        this.queuedIncomingMessages.push(message);
        return;
      }
      for (const listener of this.listeners.slice()) {
        listener(message);
      }
    }
    addMessageListener(callback) {
      if (this.queuedIncomingMessages.length > 0) {
        console.log("Quorel IPC RPC: sending queued incoming messages to listeners");
        const queued = this.queuedIncomingMessages;
        this.queuedIncomingMessages = [];
        for (const message of queued) {
          callback(message);
        }
      }
      this.listeners.push(callback);
    }
    removeMessageListener(callback) {
      this.listeners = this.listeners.filter((listener) => listener !== callback);
    }
  }

  class QuorelControlManager {
    send(message) {
      post("control", message);
    }
  }

  class QuorelViewManager {
    constructor(control) {
      this.control = control;
      this.views = {};
      this.lastViewPositions = {};
      this.lastScreenSize = {};
      this.viewUpdateInterval = null;
      this.viewUpdatePeriod = 0;
      this.lastChangeTime = 0;
      this.resizeListener = () => {
        this.onViewsUpdate();
      };
    }
    register(channel, element) {
      if (Object.keys(this.views).length === 0) {
        this.$startViewUpdateInterval(LOW_REFRESH_INTERVAL);
      }
      this.views[channel] = element;
    }
    unregister(channel) {
      delete this.views[channel];
    }
    $startViewUpdateInterval(period) {
      if (this.viewUpdateInterval !== null) {
        this.$stopViewUpdateInterval();
      }
      window.addEventListener("resize", this.resizeListener);
      this.viewUpdatePeriod = period;
      this.viewUpdateInterval = setInterval(() => this.$tick(), period);
    }
    $stopViewUpdateInterval() {
      window.removeEventListener("resize", this.resizeListener);
      clearInterval(this.viewUpdateInterval);
      this.viewUpdateInterval = null;
    }
    $tick() {
      if (this.onViewsUpdate()) {
        this.lastChangeTime = Date.now();
      }
      if (Object.keys(this.views).length === 0) {
        this.$stopViewUpdateInterval();
        return;
      }
      const fast = Date.now() - this.lastChangeTime < 100;
      if (fast && this.viewUpdatePeriod === LOW_REFRESH_INTERVAL) {
        this.$startViewUpdateInterval(HIGH_REFRESH_INTERVAL);
      } else if (!fast && this.viewUpdatePeriod === HIGH_REFRESH_INTERVAL) {
        this.$startViewUpdateInterval(LOW_REFRESH_INTERVAL);
      }
    }
    $calculateViewPositions() {
      const positions = {};
      for (const channel of Object.keys(this.views)) {
        const rect = this.views[channel].getBoundingClientRect();
        positions[channel] = { x: rect.x, y: rect.y, width: rect.width, height: rect.height };
      }
      return positions;
    }
    $calculateScreenSize() {
      return { width: window.innerWidth, height: window.innerHeight };
    }
    $didViewsChange(positions) {
      const channels = Object.keys(positions);
      if (channels.length !== Object.keys(this.lastViewPositions).length) {
        return true;
      }
      for (const channel of channels) {
        const last = this.lastViewPositions[channel];
        const now = positions[channel];
        if (last === undefined || last.x !== now.x || last.y !== now.y || last.width !== now.width ||
            last.height !== now.height) {
          return true;
        }
      }
      return false;
    }
    $didScreenSizeChange(size) {
      return size.width !== this.lastScreenSize.width || size.height !== this.lastScreenSize.height;
    }
    onViewsUpdate() {
      const positions = this.$calculateViewPositions();
      const size = this.$calculateScreenSize();
      if (!this.$didViewsChange(positions) && !this.$didScreenSizeChange(size)) {
        return false;
      }
      const updates = Object.keys(positions).map((channel) => ({
        channel: channel,
        x: Math.floor(positions[channel].x),
        y: Math.floor(positions[channel].y),
        width: Math.floor(positions[channel].width),
        height: Math.floor(positions[channel].height),
      }));
      this.control.send({ type: "update-framebuffer-views", updates: updates });
      this.lastViewPositions = positions;
      this.lastScreenSize = size;
      return true;
    }
  }

  class QuorelDragManager {
    constructor(control) {
      this.control = control;
      this.initialX = 0;
      this.initialY = 0;
      this.onMouseDown = (event) => {
        if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) {
          return;
        }
        event.preventDefault();
        event.stopImmediatePropagation();
        this.control.send({ type: event.detail === 1 ? "start-dragging" : "toggle-maximize" });
      };
      this.onMouseUp = () => {};
    }
    register(element) {
      element.addEventListener("mousedown", this.onMouseDown);
      element.addEventListener("mouseup", this.onMouseUp);
    }
    unregister(element) {
      element.removeEventListener("mousedown", this.onMouseDown);
      element.removeEventListener("mouseup", this.onMouseUp);
    }
  }

  class QuorelResourceManager {
    getUrl(tag, parts, params) {
      if (!tag) {
        throw new Error("Tag is required");
      }
      const list = Array.isArray(parts) ? parts : [parts];
      const path = list.map((part) => encodeURIComponent(part)).join("/");
      const query = params ? new URLSearchParams(params).toString() : "";
      return "quorel://resource/" + tag + "/" + path + "?" + query;
    }
  }

  class QuorelShortcutManager {
    constructor(control) {
      this.control = control;
      this.onKeyUp = (event) => {
        if (!event.ctrlKey && !event.shiftKey && !event.metaKey && !event.altKey) {
          return;
        }
        this.control.send({
          type: "shortcut",
          ctrl: event.ctrlKey,
          shift: event.shiftKey,
          meta: event.metaKey,
          alt: event.altKey,
          code: event.code,
        });
        event.preventDefault();
        event.stopPropagation();
      };
    }
    register() {
      window.addEventListener("keyup", this.onKeyUp);
    }
  }

  class QuorelWindowManager {
    constructor(control) {
      this.control = control;
      this.fitContainer = null;
      this.options = null;
      this.resizeObserver = new ResizeObserver((entries) => {
        if (entries.length === 0) {
          return;
        }
        const box = entries[0].contentRect;
        const maxWidth = (this.options && this.options.maxWidth) || 500;
        const maxHeight = (this.options && this.options.maxHeight) || 800;
        const width = Math.min(box.width, maxWidth);
        const height = Math.min(box.height, maxHeight);
        console.log("QuorelWindowManager: fit container resized", box.width, box.height);
        if (width > 20 && height > 20) {
          this.setSize(width, height);
        }
      });
    }
    registerFitContainer(element, options) {
      if (this.fitContainer) {
        this.resizeObserver.unobserve(this.fitContainer);
      }
      this.fitContainer = element;
      this.options = options;
      this.resizeObserver.observe(element);
    }
    unregisterFitContainer(element) {
      this.resizeObserver.unobserve(element);
      this.fitContainer = null;
    }
    setMinSize(width, height) {
      this.control.send({ type: "set-min-size", width: Math.round(width), height: Math.round(height) });
    }
    setSize(width, height) {
      this.control.send({ type: "set-size", width: Math.round(width), height: Math.round(height) });
    }
  }

  class Quorel {
    constructor() {
      this.ipc = new QuorelIPCManager();
      this.control = new QuorelControlManager();
      this.view = new QuorelViewManager(this.control);
      this.drag = new QuorelDragManager(this.control);
      this.resource = new QuorelResourceManager();
      this.shortcut = new QuorelShortcutManager(this.control);
      this.window = new QuorelWindowManager(this.control);
      this.platform = QUOREL_PLATFORM;
      this.root = QUOREL_ROOT;
      this.executionScope = QUOREL_EXECUTION_SCOPE;
      this.version = QUOREL_VERSION;
      this.initialTheme = QUOREL_INITIAL_THEME;
    }
  }

  window.quorel = new Quorel();
})();
)js";

}  // namespace

std::string_view bridge_script_template() { return kBridgeScript; }

}  // namespace quorel_window::window
