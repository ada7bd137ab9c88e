// Checks the bridge script in a real page, then reports through it: one
// "request.open_url" command whose url is "checks:ok" or the failures.
"use strict";

const q = window.quorel;
const failures = [];
const sent = [];
const realSend = q.control.send.bind(q.control);
q.control.send = (message) => sent.push(message);

function expect(name, actual, expected) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) {
    failures.push(name + ": " + a + " != " + e);
  }
}

function take() {
  return sent.splice(0, sent.length);
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until something was sent, for ten seconds at most: a loaded machine
// can delay the page's timers and rendering, and with them its observers,
// past any fixed wait.
async function sentSomething() {
  for (const end = Date.now() + 10000; sent.length === 0 && Date.now() < end;) {
    await wait(10);
  }
}

function report(url) {
  q.ipc.send({ kind: { kind: "request.open_url", url: url } });
}

async function run() {
  expect("platform", q.platform, "windows");
  expect("root", q.root, "main");
  expect("scope", ["prod", "dev", "velsarin"].includes(q.executionScope), true);
  expect("theme", ["dark", "light"].includes(q.initialTheme), true);
  expect("version", q.version.length > 0 && !q.version.includes("###"), true);

  expect("url", q.resource.getUrl("thumbnail", ["a b", "c/d"], { t: "1", u: "x y" }),
         "quorel://resource/thumbnail/a%20b/c%2Fd?t=1&u=x+y");
  expect("url without params", q.resource.getUrl("get_logs", "s"), "quorel://resource/get_logs/s?");
  let thrown = "";
  try {
    q.resource.getUrl("", ["x"]);
  } catch (error) {
    thrown = error.message;
  }
  expect("url without tag", thrown, "Tag is required");

  const got = [];
  const first = (m) => got.push("a" + m);
  const second = (m) => got.push("b" + m);
  q.ipc.forward(1);
  q.ipc.forward(2);
  q.ipc.addMessageListener(first);
  q.ipc.addMessageListener(second);
  q.ipc.forward(3);
  q.ipc.removeMessageListener(first);
  q.ipc.removeMessageListener(second);
  q.ipc.forward(4);
  q.ipc.addMessageListener(second);
  q.ipc.removeMessageListener(second);
  expect("forward queue", got, ["a1", "a2", "a3", "b3", "b4"]);

  const drag = document.getElementById("drag");
  q.drag.register(drag);
  for (const [button, detail] of [[0, 1], [0, 2], [0, 3], [2, 1]]) {
    drag.dispatchEvent(new MouseEvent("mousedown", { button: button, detail: detail, bubbles: true }));
  }
  q.drag.unregister(drag);
  drag.dispatchEvent(new MouseEvent("mousedown", { button: 0, detail: 1, bubbles: true }));
  expect("drag", take(), [{ type: "start-dragging" }, { type: "toggle-maximize" }]);

  q.shortcut.register();
  window.dispatchEvent(new KeyboardEvent("keyup", { code: "KeyS", shiftKey: true }));
  window.dispatchEvent(new KeyboardEvent("keyup", { code: "KeyA" }));
  expect("shortcut", take(), [{ type: "shortcut", ctrl: false, shift: true, meta: false, alt: false, code: "KeyS" }]);

  q.window.setSize(300.5, 200.4);
  q.window.setMinSize(10.49, 10.5);
  expect("sizes", take(), [{ type: "set-size", width: 301, height: 200 },
                           { type: "set-min-size", width: 10, height: 11 }]);

  const view = document.getElementById("view");
  q.view.register("cam", view);
  await sentSomething();
  expect("views", take(), [{ type: "update-framebuffer-views",
                             updates: [{ channel: "cam", x: 10, y: 20, width: 30, height: 40 }] }]);
  q.view.unregister("cam");
  await sentSomething();
  expect("views after unregister", take(), [{ type: "update-framebuffer-views", updates: [] }]);
  await wait(120);
  expect("polling stopped", take(), []);

  q.window.registerFitContainer(document.getElementById("fit"));
  await sentSomething();
  expect("fit container", take(), [{ type: "set-size", width: 500, height: 800 }]);
  q.window.unregisterFitContainer(document.getElementById("fit"));

  // Reaches the resource server, which has no handler for the tag; the page
  // sees a failure either way.
  await fetch(q.resource.getUrl("no_such_tag", ["x"])).catch(() => null);

  q.control.send = realSend;
  report("checks:" + (failures.length === 0 ? "ok" : failures.join(" | ")));
  q.ipc.addMessageListener((message) => report("echo:" + JSON.stringify(message)));
  q.window.setSize(400, 300);
  await wait(200);
  // Leaving the window's own page is refused.
  window.location.href = "https://example.invalid/";
}

run().catch((error) => report("checks:threw " + error));
