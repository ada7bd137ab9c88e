// The picker page's components. The page holds no authoritative state: it
// posts every change to the host and redraws from the state pushed back.

const { h, render, Component } = preact;
const { useState, useEffect, useLayoutEffect, useRef } = preactHooks;

const ANCHOR_CURSORS = {
  "top-left": "nwse-resize",
  "bottom-right": "nwse-resize",
  "top-right": "nesw-resize",
  "bottom-left": "nesw-resize",
  top: "ns-resize",
  bottom: "ns-resize",
  left: "ew-resize",
  right: "ew-resize",
};

function sendRegion(region, entry) {
  window.sendEvent(regionEvent(region, entry));
}

function viewport() {
  return { W: window.innerWidth, H: window.innerHeight };
}

function displayValue(value) {
  return Math.round(toDisplayUnits(value, window.UNIT_MODE, window.devicePixelRatio));
}

function box(x, y, width, height, extra) {
  return Object.assign({ position: "absolute", left: `${x}px`, top: `${y}px`, width: `${width}px`,
                         height: `${height}px` }, extra || {});
}

class PickerErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { failed: false };
  }

  componentDidCatch(error) {
    this.setState({ failed: true });
    window.sendEvent({ kind: "Error", error: String(error) });
  }

  render() {
    return this.state.failed ? null : this.props.children;
  }
}

function ScreenPickerApp() {
  const [state, setState] = useState(null);
  useEffect(() => {
    const listener = (next) => setState(next);
    window.stateManager.addStateListener(listener);
    const onKey = (event) => {
      if (event.key === "Escape") {
        window.sendEvent({ kind: "Cancel" });
      } else if (event.key === "Enter") {
        window.sendEvent({ kind: "Confirm" });
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.stateManager.removeStateListener(listener);
      window.removeEventListener("keydown", onKey);
    };
  }, []);
  const entry = state ? windowEntry(state, window.WINDOW_ID) : null;
  if (state && state.mode && state.mode.kind === "Region" && entry) {
    return h(RegionPicker, { state, entry });
  }
  return h("div", { class: "dark-background loading" }, "Loading...");
}

function RegionPicker({ state, entry }) {
  const [interaction, setInteractionState] = useState(null);
  // The window's pointer listeners read the interaction before the next render.
  const interactionRef = useRef(null);
  const setInteraction = (next) => {
    interactionRef.current = next;
    setInteractionState(next);
  };
  const stored = regionForWindow(state, window.WINDOW_ID);
  const lock = state.region_aspect_ratio_lock === undefined ? null : state.region_aspect_ratio_lock;
  const lockRef = useRef(lock);
  lockRef.current = lock;
  const storedKey = stored ? `${stored.x},${stored.y},${stored.width},${stored.height}` : "none";

  // A region pushed by the host replaces whatever the pointer is doing.
  useEffect(() => setInteraction(null), [storedKey]);

  useEffect(() => {
    const onMove = (event) => {
      if (interactionRef.current) {
        setInteraction(Object.assign({}, interactionRef.current,
                                     { current: { mouseX: event.clientX, mouseY: event.clientY } }));
      }
    };
    const onUp = (event) => {
      const active = interactionRef.current;
      if (!active) {
        return;
      }
      const ended = Object.assign({}, active, { current: { mouseX: event.clientX, mouseY: event.clientY } });
      const { W, H } = viewport();
      sendRegion(computeRegion(ended, lockRef.current, true, W, H), entry);
      setInteraction(null);
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
    return () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
    };
  }, [entry]);

  const { W, H } = viewport();
  const region = interaction ? computeRegion(interaction, lock, false, W, H) : stored;
  const start = (kind, event, anchor) => {
    event.stopPropagation();
    event.preventDefault();
    const pointer = { mouseX: event.clientX, mouseY: event.clientY };
    const origin = kind === "CreateRegion" ? pointer : Object.assign({}, pointer, region);
    setInteraction({ kind, origin, current: pointer, anchor });
  };
  const creating = interaction && interaction.kind === "CreateRegion";

  return h("div", null,
    h("div", {
      style: box(0, 0, 0, 0, {
        width: "100%", height: "100%", cursor: "crosshair", zIndex: creating ? 10 : 1,
        display: "flex", alignItems: "center", justifyContent: "center" }),
      onMouseDown: (event) => start("CreateRegion", event),
    }, region ? null : h(DragGuide)),
    h(DimmingOverlay, { region, entry }),
    region ? h(RegionFrame, { region, start }) : null,
    region ? h(RegionToolbar, { region, entry, lock }) : null);
}

function DimmingOverlay({ region, entry }) {
  // Below everything else, the background layer included.
  const layer = { pointerEvents: "none", zIndex: 0 };
  if (!region) {
    return h("div", { class: "dark-background", style: box(0, 0, 0, 0, Object.assign({ width: "100%", height: "100%" }, layer)) });
  }
  const right = region.x + region.width;
  const bottom = region.y + region.height;
  return h("div", { style: box(0, 0, 0, 0, Object.assign({ width: "100%", height: "100%", overflow: "hidden" }, layer)) },
    h("div", { class: "dark-background", style: box(0, 0, region.x, entry.height) }),
    h("div", { class: "dark-background", style: box(right, 0, entry.width - right, entry.height) }),
    h("div", { class: "dark-background", style: box(region.x, 0, region.width, region.y) }),
    h("div", { class: "dark-background", style: box(region.x, bottom, region.width, entry.height - bottom) }));
}

function knob(x, y) {
  return box(x, y, HANDLE_SIZE, HANDLE_SIZE, {
    boxSizing: "border-box", borderRadius: "50%", border: "2px solid var(--accent-color)", background: "white",
    pointerEvents: "none" });
}

function CornerHandle({ anchor, region, start }) {
  const outside = HANDLE_SIZE / 2 + 1;
  const x = anchor.endsWith("left") ? -outside : region.width - HANDLE_SIZE + outside;
  const y = anchor.startsWith("top") ? -outside : region.height - HANDLE_SIZE + outside;
  return h("div", {
    style: Object.assign(knob(x, y), { pointerEvents: "auto", cursor: ANCHOR_CURSORS[anchor] }),
    onMouseDown: (event) => start("ResizeRegion", event, anchor),
  });
}

function EdgeHandle({ anchor, region, start }) {
  const half = HANDLE_SIZE / 2;
  const horizontal = anchor === "top" || anchor === "bottom";
  const strip = horizontal
    ? box(half, anchor === "top" ? -half : region.height - half, region.width - HANDLE_SIZE, HANDLE_SIZE)
    : box(anchor === "left" ? -half : region.width - half, half, HANDLE_SIZE, region.height - HANDLE_SIZE);
  const length = horizontal ? region.width - HANDLE_SIZE : region.height - HANDLE_SIZE;
  const centre = length / 2 - half;
  return h("div", {
    style: Object.assign(strip, { cursor: ANCHOR_CURSORS[anchor] }),
    onMouseDown: (event) => start("ResizeRegion", event, anchor),
  }, h("div", { style: horizontal ? knob(centre, 0) : knob(0, centre) }));
}

function RegionFrame({ region, start }) {
  const guide = { background: "white", opacity: 0.2, pointerEvents: "none" };
  return h("div", {
    class: "region-frame",
    style: box(region.x, region.y, region.width, region.height, { cursor: "grab", zIndex: 2, boxSizing: "border-box" }),
    onMouseDown: (event) => start("MoveRegion", event),
  },
    h("div", { style: box(0, region.height / 2, region.width, 1, guide) }),
    h("div", { style: box(region.width / 2, 0, 1, region.height, guide) }),
    ["top-left", "top-right", "bottom-left", "bottom-right"].map(
      (anchor) => h(CornerHandle, { key: anchor, anchor, region, start })),
    ["top", "bottom", "left", "right"].map((anchor) => h(EdgeHandle, { key: anchor, anchor, region, start })));
}

function RegionToolbar({ region, entry, lock }) {
  const widthField = useRef(null);
  const heightField = useRef(null);
  const shown = useRef({ width: 0, height: 0 });
  useLayoutEffect(() => {
    shown.current = { width: displayValue(region.width), height: displayValue(region.height) };
    widthField.current.value = String(shown.current.width);
    heightField.current.value = String(shown.current.height);
  }, [region.width, region.height]);
  const apply = () => {
    const typed = { width: parseInt(widthField.current.value, 10), height: parseInt(heightField.current.value, 10) };
    const { W, H } = viewport();
    const next = regionForTypedSize(region, typed, shown.current, W, H, window.UNIT_MODE, window.devicePixelRatio);
    if (next) {
      sendRegion(next, entry);
    }
  };
  const field = (ref) => h("input", {
    ref,
    class: "toolbar-input",
    type: "text",
    onClick: (event) => event.currentTarget.select(),
    onBlur: apply,
    onKeyDown: (event) => {
      if (event.key === "Enter") {
        event.stopPropagation();
        event.preventDefault();
        apply();
      }
    },
  });
  const { W, H } = viewport();
  const at = placeToolbar(region, W, H);
  return h("div", {
    class: "toolbar",
    style: box(at.x, at.y, TOOLBAR_WIDTH, TOOLBAR_HEIGHT, {
      boxSizing: "border-box", zIndex: 3, borderRadius: "12px", background: "rgba(0, 0, 0, 0.9)",
      border: "1px solid rgb(255, 255, 255, 0.2)", display: "flex", alignItems: "center",
      justifyContent: "space-between" }),
    onMouseDown: (event) => event.stopPropagation(),
  },
    h("div", { style: { display: "flex", alignItems: "center", gap: "4px", color: "white" } },
      field(widthField), h("span", { style: { opacity: 0.5, fontSize: "12px" } }, "\u00d7"), field(heightField)),
    h(AspectRatioPresetSelect, { region, entry, lock }),
    h("div", { style: { display: "flex", gap: "12px" } },
      h("button", { class: "toolbar-button", onClick: () => window.sendEvent({ kind: "Cancel" }) }, "Cancel"),
      h("button", { class: "toolbar-button toolbar-button-primary",
                    onClick: () => window.sendEvent({ kind: "Confirm" }) }, "OK")));
}

function AspectRatioPresetSelect({ region, entry, lock }) {
  const current = presetForLock(lock);
  const choose = (event) => {
    const value = event.currentTarget.value;
    const preset = ASPECT_RATIO_PRESETS.find((candidate) => candidate.id === value);
    const { W, H } = viewport();
    for (const message of presetEvents(region, preset ? preset.aspectRatioLock : null, W, H, entry)) {
      window.sendEvent(message);
    }
  };
  return h("select", { class: "toolbar-select", value: current ? current.id : "", onChange: choose },
    h("option", { value: "", disabled: true }, "Presets"),
    current ? h("option", { value: "custom" }, "Custom") : null,
    ASPECT_RATIO_PRESETS.map((preset) => h("option", { key: preset.id, value: preset.id }, preset.label)));
}

function DragGuide() {
  return h("div", { class: "drag-guide-outer-container" },
    h("div", { class: "drag-guide-title" }, "Drag the region you want to record"),
    h("div", { class: "drag-guide-subtitle" }, "Or press Escape to cancel."),
    h("div", { class: "drag-guide-container" },
      h("div", { class: "selection-area" }),
      h("div", { class: "click-effect" }),
      h("svg", { class: "cursor", viewBox: "0 0 16 20", width: 16, height: 20 },
        h("path", { d: "M1 1 L1 16 L5 12 L8 19 L10 18 L7 11 L13 11 Z", fill: "white", stroke: "black" }))));
}

render(h(PickerErrorBoundary, null, h(ScreenPickerApp)), document.getElementById("root"));
