// The picker page's geometry and messages, free of the UI library so that
// node can load them: the page's viewport and window entry are arguments.

const MIN_REGION_SIZE = 100;
const HANDLE_SIZE = 10;
const TOOLBAR_WIDTH = 440;
const TOOLBAR_HEIGHT = 56;
const TOOLBAR_GAP = 12;

const ASPECT_RATIO_PRESETS = [
  { id: "16:9", label: "16:9 (Landscape)", aspectRatioLock: 16 / 9 },
  { id: "9:16", label: "9:16 (Portrait)", aspectRatioLock: 9 / 16 },
  { id: "1:1", label: "1:1 (Square)", aspectRatioLock: 1 },
  { id: "4:3", label: "4:3", aspectRatioLock: 4 / 3 },
  { id: "3:4", label: "3:4", aspectRatioLock: 3 / 4 },
];

// The host stores the lock as a 32-bit float.
function presetForLock(lock) {
  if (lock === null || lock === undefined) {
    return null;
  }
  return ASPECT_RATIO_PRESETS.find((preset) => Math.abs(preset.aspectRatioLock - lock) < 0.00001) || null;
}

function windowEntry(state, windowId) {
  return (state.windows || []).find((entry) => entry.id === windowId) || null;
}

// The state's region in this page's coordinates, or null when it lies on another display.
function regionForWindow(state, windowId) {
  const region = state.current_region;
  const entry = windowEntry(state, windowId);
  if (!region || region.window_id !== windowId || !entry) {
    return null;
  }
  return { x: region.x - entry.x, y: region.y - entry.y, width: region.width, height: region.height };
}

function clamp(value, low, high) {
  return Math.max(low, Math.min(value, high));
}

function fitToLock(region, lock) {
  if (lock === null || lock === undefined) {
    return region;
  }
  if (region.width / region.height > lock) {
    region.width = region.height * lock;
  } else if (region.width / region.height < lock) {
    region.height = region.width / lock;
  }
  return region;
}

function createRegion(interaction, lock, final, W, H) {
  const { origin, current } = interaction;
  const dx = current.mouseX - origin.mouseX;
  const dy = current.mouseY - origin.mouseY;
  let x = Math.min(origin.mouseX, current.mouseX);
  let y = Math.min(origin.mouseY, current.mouseY);
  let w = Math.abs(dx);
  let h = Math.abs(dy);
  if (lock !== null && lock !== undefined) {
    // The sides through the starting point stay where they are.
    if (w / h > lock) {
      w = h * lock;
      if (current.mouseX < origin.mouseX) {
        x = origin.mouseX - w;
      }
    } else {
      h = w / lock;
      if (current.mouseY < origin.mouseY) {
        y = origin.mouseY - h;
      }
    }
  }
  x = clamp(x, 0, W);
  y = clamp(y, 0, H);
  w = Math.min(w, W - x);
  h = Math.min(h, H - y);
  const region = { x, y, width: w, height: h };
  if (final) {
    // A click without moving still makes a region; it may reach past the page edge.
    region.width = Math.max(MIN_REGION_SIZE, region.width);
    region.height = Math.max(MIN_REGION_SIZE, region.height);
    fitToLock(region, lock);
  }
  return region;
}

function moveRegion(interaction, W, H) {
  const { origin, current } = interaction;
  const x = Math.min(W - origin.width, Math.max(0, origin.x + current.mouseX - origin.mouseX));
  const y = Math.min(H - origin.height, Math.max(0, origin.y + current.mouseY - origin.mouseY));
  return {
    x,
    y,
    width: Math.max(MIN_REGION_SIZE, Math.min(origin.width, W - x)),
    height: Math.max(MIN_REGION_SIZE, Math.min(origin.height, H - y)),
  };
}

function resizeRegion(interaction, lock, W, H) {
  const { origin, current, anchor } = interaction;
  const dx = current.mouseX - origin.mouseX;
  const dy = current.mouseY - origin.mouseY;
  const left = anchor === "left" || anchor === "top-left" || anchor === "bottom-left";
  const right = anchor === "right" || anchor === "top-right" || anchor === "bottom-right";
  const top = anchor === "top" || anchor === "top-left" || anchor === "top-right";
  const bottom = anchor === "bottom" || anchor === "bottom-left" || anchor === "bottom-right";
  let { x, y, width, height } = origin;
  if (left) {
    width = Math.max(0, origin.width - dx);
    x = Math.min(origin.x + origin.width, origin.x + dx);
  }
  if (right) {
    width = Math.max(0, origin.width + dx);
  }
  if (top) {
    height = Math.max(0, origin.height - dy);
    y = Math.min(origin.y + origin.height, origin.y + dy);
  }
  if (bottom) {
    height = Math.max(0, origin.height + dy);
  }
  if (lock !== null && lock !== undefined) {
    if (left || right) {
      height = width / lock;
      if (top) {
        y = origin.y + origin.height - height;
      }
    } else {
      width = height * lock;
    }
  }
  x = clamp(x, 0, W);
  y = clamp(y, 0, H);
  width = Math.max(MIN_REGION_SIZE, Math.min(width, W - x));
  height = Math.max(MIN_REGION_SIZE, Math.min(height, H - y));
  return fitToLock({ x, y, width, height }, lock);
}

// The region an interaction gives on a W × H page; `final` at mouse-up.
function computeRegion(interaction, lock, final, W, H) {
  switch (interaction.kind) {
    case "CreateRegion":
      return createRegion(interaction, lock, final, W, H);
    case "MoveRegion":
      return moveRegion(interaction, W, H);
    default:
      return resizeRegion(interaction, lock, W, H);
  }
}

// Below the region, else above, right, left, else over it; always on the page.
function placeToolbar(region, W, H) {
  let x = region.x + (region.width - TOOLBAR_WIDTH) / 2;
  let y = region.y + region.height + TOOLBAR_GAP;
  if (y + TOOLBAR_HEIGHT > H) {
    const above = region.y - TOOLBAR_HEIGHT - TOOLBAR_GAP;
    const sideY = region.y + (region.height - TOOLBAR_HEIGHT) / 2;
    const rightX = region.x + region.width + TOOLBAR_GAP;
    const leftX = region.x - TOOLBAR_WIDTH - TOOLBAR_GAP;
    if (above >= 0) {
      y = above;
    } else if (rightX + TOOLBAR_WIDTH <= W) {
      x = rightX;
      y = sideY;
    } else if (leftX >= 0) {
      x = leftX;
      y = sideY;
    } else {
      y = sideY;
    }
  }
  return {
    x: Math.max(0, Math.min(x, W - TOOLBAR_WIDTH)),
    y: Math.max(0, Math.min(y, H - TOOLBAR_HEIGHT)),
  };
}

// The region after choosing ratio `lock` for it, or null when nothing is to be sent.
function regionForPreset(region, lock, W, H) {
  if (lock === null || !region) {
    return null;
  }
  let w = region.width;
  let h = region.height;
  if (w >= h) {
    h = w / lock;
  } else {
    w = h * lock;
  }
  if (w < MIN_REGION_SIZE) {
    w = MIN_REGION_SIZE;
    h = MIN_REGION_SIZE / lock;
  }
  if (h < MIN_REGION_SIZE) {
    h = MIN_REGION_SIZE;
    w = MIN_REGION_SIZE * lock;
  }
  if (w > W - region.x) {
    w = W - region.x;
    h = w / lock;
  }
  if (h > H - region.y) {
    h = H - region.y;
    w = h * lock;
  }
  let x = region.x;
  let y = region.y;
  let moved = false;
  if (x + w > W) {
    x = W - w;
    moved = true;
  }
  if (y + h > H) {
    y = H - h;
    moved = true;
  }
  if (moved) {
    x = Math.max(0, x);
    y = Math.max(0, y);
  }
  return { x, y, width: w, height: h };
}

// The events of choosing a preset's ratio, or null for "Custom".
function presetEvents(region, lock, W, H, entry) {
  const events = [];
  const resized = regionForPreset(region, lock, W, H);
  if (resized) {
    events.push(regionEvent(resized, entry));
  }
  events.push({ kind: "UpdateRegionAspectRatioLock", aspect_ratio_lock: lock });
  return events;
}

// The UpdateRegion event for a region of this page; values to the nearest integer, halves upward.
function regionEvent(region, entry) {
  return {
    kind: "UpdateRegion",
    region: {
      window_id: entry.id,
      x: Math.round(region.x + entry.x),
      y: Math.round(region.y + entry.y),
      width: Math.round(region.width),
      height: Math.round(region.height),
    },
  };
}

function unitRatio(unitMode, devicePixelRatio) {
  return unitMode === "logical" ? 1 : devicePixelRatio || 1;
}

function toDisplayUnits(value, unitMode, devicePixelRatio) {
  return value * unitRatio(unitMode, devicePixelRatio);
}

function fromDisplayUnits(value, unitMode, devicePixelRatio) {
  return value / unitRatio(unitMode, devicePixelRatio);
}

// The region for sizes typed in the toolbar, or null when they are the ones shown.
function regionForTypedSize(region, typed, shown, W, H, unitMode, devicePixelRatio) {
  if (typed.width === shown.width && typed.height === shown.height) {
    return null;
  }
  const w = clamp(fromDisplayUnits(typed.width, unitMode, devicePixelRatio), MIN_REGION_SIZE, W);
  const h = clamp(fromDisplayUnits(typed.height, unitMode, devicePixelRatio), MIN_REGION_SIZE, H);
  return {
    x: Math.max(0, Math.min(region.x, W - w)),
    y: Math.max(0, Math.min(region.y, H - h)),
    width: w,
    height: h,
  };
}

if (typeof module !== "undefined") {
  module.exports = {
    MIN_REGION_SIZE, HANDLE_SIZE, TOOLBAR_WIDTH, TOOLBAR_HEIGHT, TOOLBAR_GAP, ASPECT_RATIO_PRESETS,
    presetForLock, windowEntry, regionForWindow, computeRegion, placeToolbar, regionForPreset, presetEvents,
    regionEvent, toDisplayUnits, fromDisplayUnits, regionForTypedSize,
  };
}
