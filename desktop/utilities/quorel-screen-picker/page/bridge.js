// Injected by the picker host before the page's own scripts; the host
// replaces the window id and unit mode placeholders.
window.WINDOW_ID = parseInt("###WINDOW_ID###", 10);
window.UNIT_MODE = "###UNIT_MODE###";

class ScreenPickerStateManager {
  constructor() {
    this.listeners = [];
    // States pushed before the page listens: the host pushes right after
    // creating the page, possibly before its scripts ran.
    this.queued = [];
  }

  addStateListener(listener) {
    this.listeners.push(listener);
    if (this.queued.length > 0) {
      const queued = this.queued;
      this.queued = [];
      for (const state of queued) {
        listener(state);
      }
    }
  }

  removeStateListener(listener) {
    this.listeners = this.listeners.filter((registered) => registered !== listener);
  }

  updateState(state) {
    const parsed = JSON.parse(state);
    if (this.listeners.length === 0) {
      this.queued.push(parsed);
      return;
    }
    for (const listener of this.listeners.slice()) {
      listener(parsed);
    }
  }
}

window.ScreenPickerStateManager = ScreenPickerStateManager;
window.stateManager = new ScreenPickerStateManager();
window.sendEvent = (event) => window.ipc.postMessage(JSON.stringify(event));
