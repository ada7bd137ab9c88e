// The picker page's geometry and messages, against the page's own rules.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const page = require(path.join(__dirname, "..", "page", "functions.js"));

const W = 1280;
const H = 720;
const L169 = 16 / 9;

function create(from, to, lock = null, final = true) {
  const interaction = { kind: "CreateRegion", origin: { mouseX: from[0], mouseY: from[1] },
                        current: { mouseX: to[0], mouseY: to[1] } };
  return page.computeRegion(interaction, lock, final, W, H);
}

function drag(kind, region, from, to, anchor, lock = null) {
  const interaction = { kind, anchor, origin: Object.assign({ mouseX: from[0], mouseY: from[1] }, region),
                        current: { mouseX: to[0], mouseY: to[1] } };
  return page.computeRegion(interaction, lock, false, W, H);
}

function near(actual, expected) {
  for (const key of Object.keys(expected)) {
    assert.ok(Math.abs(actual[key] - expected[key]) < 1e-9, `${key}: ${actual[key]} != ${expected[key]}`);
  }
}

test("a click makes a 100 x 100 region at the point, past the edge near a border", () => {
  assert.deepEqual(create([300, 200], [300, 200]), { x: 300, y: 200, width: 100, height: 100 });
  assert.deepEqual(create([1250, 700], [1250, 700]), { x: 1250, y: 700, width: 100, height: 100 });
  // While the pointer moves the minimum does not apply.
  assert.deepEqual(create([300, 200], [300, 200], null, false), { x: 300, y: 200, width: 0, height: 0 });
});

test("a click with a 16:9 lock gives about 100 x 56.25, sent as 100 x 56", () => {
  const region = create([300, 200], [300, 200], L169);
  near(region, { x: 300, y: 200, width: 100, height: 56.25 });
  const event = page.regionEvent(region, { id: 2, x: -1920, y: 0 });
  assert.deepEqual(event, { kind: "UpdateRegion", region: { window_id: 2, x: -1620, y: 200, width: 100, height: 56 } });
});

test("a drag spans its start and end points in every direction", () => {
  const cases = [
    [[100, 100], [500, 300], null, { x: 100, y: 100, width: 400, height: 200 }],
    [[500, 300], [100, 100], null, { x: 100, y: 100, width: 400, height: 200 }],
    [[500, 100], [100, 300], null, { x: 100, y: 100, width: 400, height: 200 }],
    [[100, 300], [500, 100], null, { x: 100, y: 100, width: 400, height: 200 }],
    // With a lock the sides through the starting point stay.
    [[100, 100], [500, 400], L169, { x: 100, y: 100, width: 400, height: 225 }],
    [[500, 400], [100, 100], L169, { x: 100, y: 175, width: 400, height: 225 }],
    [[500, 100], [100, 200], L169, { x: 500 - 100 * L169, y: 100, width: 100 * L169, height: 100 }],
    [[100, 400], [500, 0], 1, { x: 100, y: 0, width: 400, height: 400 }],
  ];
  for (const [from, to, lock, expected] of cases) {
    near(create(from, to, lock), expected);
  }
  // Past the page's edge the region stops at it.
  assert.deepEqual(create([1200, 600], [1500, 900]), { x: 1200, y: 600, width: 100, height: 120 });
  assert.deepEqual(create([100, 100], [-50, -20]), { x: 0, y: 0, width: 150, height: 120 });
});

test("a move stops at the page edge without shrinking the region", () => {
  const region = { x: 100, y: 100, width: 300, height: 200 };
  assert.deepEqual(drag("MoveRegion", region, [200, 200], [2200, 2200]), { x: 980, y: 520, width: 300, height: 200 });
  assert.deepEqual(drag("MoveRegion", region, [200, 200], [-800, 150]), { x: 0, y: 50, width: 300, height: 200 });
});

test("resizing moves the named sides and keeps the minimum while the pointer moves", () => {
  const region = { x: 400, y: 300, width: 200, height: 150 };
  const cases = [
    ["right", [600, 350], [650, 500], { x: 400, y: 300, width: 250, height: 150 }],
    ["bottom", [500, 450], [0, 500], { x: 400, y: 300, width: 200, height: 200 }],
    ["top-left", [400, 300], [350, 250], { x: 350, y: 250, width: 250, height: 200 }],
    ["bottom-right", [600, 450], [550, 420], { x: 400, y: 300, width: 150, height: 120 }],
    // The left edge dragged past the right: width 0, then the minimum from where the right side was.
    ["left", [400, 350], [900, 350], { x: 600, y: 300, width: 100, height: 150 }],
    ["top", [500, 300], [500, 800], { x: 400, y: 450, width: 200, height: 100 }],
  ];
  for (const [anchor, from, to, expected] of cases) {
    assert.deepEqual(drag("ResizeRegion", region, from, to, anchor), expected, anchor);
  }
});

test("resizing with a lock keeps the ratio", () => {
  const region = { x: 400, y: 300, width: 320, height: 180 };
  near(drag("ResizeRegion", region, [720, 480], [880, 0], "bottom-right", L169),
       { x: 400, y: 300, width: 480, height: 270 });
  near(drag("ResizeRegion", region, [400, 300], [240, 0], "top-left", L169),
       { x: 240, y: 210, width: 480, height: 270 });
  near(drag("ResizeRegion", region, [560, 480], [0, 570], "bottom", L169),
       { x: 400, y: 300, width: 480, height: 270 });
  // Past the page's bottom the height is cut and the width refitted.
  near(drag("ResizeRegion", region, [720, 480], [1900, 0], "right", L169),
       { x: 400, y: 300, width: 420 * L169, height: 420 });
});

test("the toolbar goes below, above, right, left or over the region, always on the page", () => {
  const cases = [
    [{ x: 400, y: 200, width: 480, height: 200 }, { x: 420, y: 412 }],
    [{ x: 400, y: 400, width: 480, height: 300 }, { x: 420, y: 332 }],
    [{ x: 100, y: 20, width: 300, height: 680 }, { x: 412, y: 332 }],
    [{ x: 700, y: 20, width: 300, height: 680 }, { x: 248, y: 332 }],
    [{ x: 0, y: 0, width: 1280, height: 720 }, { x: 420, y: 332 }],
    [{ x: 0, y: 100, width: 100, height: 100 }, { x: 0, y: 212 }],
    [{ x: 1200, y: 100, width: 100, height: 100 }, { x: 840, y: 212 }],
  ];
  for (const [region, expected] of cases) {
    assert.deepEqual(page.placeToolbar(region, W, H), expected, JSON.stringify(region));
  }
  // On a page smaller than the toolbar the lower bound wins.
  assert.deepEqual(page.placeToolbar({ x: 0, y: 0, width: 100, height: 100 }, 300, 40), { x: 0, y: 0 });
});

test("sizes show and are typed in physical pixels at scale 1.5", () => {
  assert.equal(page.toDisplayUnits(200, "physical", 1.5), 300);
  assert.equal(page.toDisplayUnits(100, "physical", 1.5), 150);
  assert.equal(page.toDisplayUnits(200, "logical", 1.5), 200);
  assert.equal(page.toDisplayUnits(200, "physical", undefined), 200);
  assert.equal(page.fromDisplayUnits(600, "physical", 1.5), 400);
  const region = { x: 100, y: 100, width: 200, height: 100 };
  const shown = { width: 300, height: 150 };
  assert.equal(page.regionForTypedSize(region, shown, shown, W, H, "physical", 1.5), null);
  assert.deepEqual(page.regionForTypedSize(region, { width: 600, height: 150 }, shown, W, H, "physical", 1.5),
                   { x: 100, y: 100, width: 400, height: 100 });
  // Sizes are clamped to the minimum and the page, and the region moved to fit.
  assert.deepEqual(page.regionForTypedSize({ x: 1000, y: 600, width: 200, height: 100 }, { width: 5000, height: 9 },
                                           shown, W, H, "logical", 1),
                   { x: 0, y: 600, width: 1280, height: 100 });
  // What is not an integer is posted as null, which the host rejects.
  const typed = page.regionForTypedSize(region, { width: NaN, height: 150 }, shown, W, H, "physical", 1.5);
  assert.equal(JSON.parse(JSON.stringify(page.regionEvent(typed, { id: 0, x: 0, y: 0 }))).region.width, null);
});

test("choosing a preset resizes the region, then locks; Custom only clears the lock", () => {
  const entry = { id: 0, x: 0, y: 0 };
  const region = { x: 100, y: 100, width: 400, height: 400 };
  assert.deepEqual(page.presetEvents(region, L169, W, H, entry), [
    { kind: "UpdateRegion", region: { window_id: 0, x: 100, y: 100, width: 400, height: 225 } },
    { kind: "UpdateRegionAspectRatioLock", aspect_ratio_lock: L169 },
  ]);
  assert.deepEqual(page.presetEvents(region, null, W, H, entry),
                   [{ kind: "UpdateRegionAspectRatioLock", aspect_ratio_lock: null }]);
  assert.deepEqual(page.presetEvents(null, 1, W, H, entry),
                   [{ kind: "UpdateRegionAspectRatioLock", aspect_ratio_lock: 1 }]);
  // Too small: grown to the minimum; too large for the space: cut, even below the minimum.
  near(page.regionForPreset({ x: 10, y: 10, width: 100, height: 100 }, L169, W, H),
       { x: 10, y: 10, width: 100 * L169, height: 100 });
  near(page.regionForPreset({ x: 1000, y: 500, width: 200, height: 200 }, 9 / 16, W, H),
       { x: 1000, y: 500, width: 220 * 9 / 16, height: 220 });
  near(page.regionForPreset({ x: 1100, y: 600, width: 150, height: 100 }, 3 / 4, W, H),
       { x: 1100, y: 600, width: 90, height: 120 });
});

test("the preset shown allows for the host's 32-bit lock", () => {
  assert.equal(page.presetForLock(Math.fround(16 / 9)).id, "16:9");
  assert.equal(page.presetForLock(1).id, "1:1");
  assert.equal(page.presetForLock(1.5), null);
  assert.equal(page.presetForLock(null), null);
});

test("the region is this window's only when the state's region names it", () => {
  const state = { windows: [{ id: 0, x: -1920, y: 0 }, { id: 1, x: 0, y: 0 }],
                  current_region: { window_id: 0, x: -1820, y: 50, width: 200, height: 100 } };
  assert.deepEqual(page.regionForWindow(state, 0), { x: 100, y: 50, width: 200, height: 100 });
  assert.equal(page.regionForWindow(state, 1), null);
  assert.equal(page.regionForWindow({ windows: state.windows, current_region: null }, 0), null);
});
