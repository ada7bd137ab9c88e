// A page of the window actor's tests: it reports every message the host
// forwards as a "request.open_url" command whose url is
// "<root>:<message kind>[:<details>]". An audio level of the source "stale"
// makes it report a stale copy of the store, as a page that found a gap does.
"use strict";

const q = window.quorel;

function report(text) {
  q.ipc.send({ kind: { kind: "request.open_url", url: q.root + ":" + text } });
}

q.ipc.addMessageListener((message) => {
  switch (message.kind) {
    case "StoreSnapshot":
      report("StoreSnapshot:" + message.snapshot.patch_sequence);
      break;
    case "StorePatch":
      report("StorePatch:" + message.records.map((record) => record.sequence).join(","));
      break;
    case "HistoryUpdate":
      report("HistoryUpdate:" + message.undo + "," + message.redo);
      break;
    case "AudioStatsUpdate":
      report("AudioStatsUpdate:" + message.source_id + "," + message.peak);
      if (message.source_id === "stale") {
        q.control.send({ type: "stale-snapshot" });
      }
      break;
    default:
      report("other:" + JSON.stringify(message));
  }
});
