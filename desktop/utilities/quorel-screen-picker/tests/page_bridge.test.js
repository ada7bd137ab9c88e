// The bridge script and the embedded page, as quorel-picker prints them.
const test = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const vm = require("node:vm");

const tool = process.env.QUOREL_PICKER;

function pageWithBridge(windowId, unitMode) {
  const posted = [];
  const context = vm.createContext({ ipc: { postMessage: (text) => posted.push(text) } });
  context.window = context;
  vm.runInContext(execFileSync(tool, ["bridge", String(windowId), unitMode], { encoding: "utf8" }), context);
  return { window: context, posted };
}

test("the bridge defines the window id, the unit mode and the event sender", () => {
  const { window, posted } = pageWithBridge(-3, "physical");
  assert.equal(window.WINDOW_ID, -3);
  assert.equal(window.UNIT_MODE, "physical");
  assert.ok(window.stateManager instanceof window.ScreenPickerStateManager);
  window.sendEvent({ kind: "UpdateRegion", region: { window_id: 0, x: 1, y: 2, width: 3, height: 4 } });
  window.sendEvent({ kind: "Cancel" });
  assert.deepEqual(posted, ['{"kind":"UpdateRegion","region":{"window_id":0,"x":1,"y":2,"width":3,"height":4}}',
                            '{"kind":"Cancel"}']);
});

test("states before the first listener are queued for it alone", () => {
  const { window } = pageWithBridge(0, "logical");
  const manager = window.stateManager;
  manager.updateState('{"n":1}');
  manager.updateState('{"n":2}');
  const first = [];
  const second = [];
  const listenFirst = (state) => first.push(state.n);
  manager.addStateListener(listenFirst);
  const listenSecond = (state) => second.push(state.n);
  manager.addStateListener(listenSecond);
  manager.updateState('{"n":3}');
  assert.deepEqual(first, [1, 2, 3]);
  assert.deepEqual(second, [3]);
  manager.addStateListener(listenFirst);
  manager.removeStateListener(listenFirst);
  manager.updateState('{"n":4}');
  assert.deepEqual(first, [1, 2, 3]);
  assert.deepEqual(second, [3, 4]);
  assert.equal(manager.queued.length, 0);
});

test("the page is one self-contained document", () => {
  const page = execFileSync(tool, ["page"], { encoding: "utf8" });
  for (const text of ["<title>Quorel Screen Picker UI</title>", '<div id="root"></div>', "Loading...",
                      "Drag the region you want to record", "Or press Escape to cancel.", '<html lang="en">',
                      '<meta charset="UTF-8">', '<script type="module">']) {
    assert.ok(page.includes(text), text);
  }
  assert.doesNotMatch(page, /<script[^>]*\ssrc=|<link\b|sourceMappingURL|@import|url\((?!"data:)/);
  assert.equal(page.match(/<script/g).length, 1);
  assert.equal(page.match(/<\/script>/g).length, 1);
});
