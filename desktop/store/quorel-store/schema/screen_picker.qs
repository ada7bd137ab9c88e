# The screen picker's records: its result on standard output, the state it
# pushes to its pages and the events they send back. All travel as text
# written directly, members in declaration order. Kept out of model.hpp.
apart

enum ScreenPickerResult keyed
  Success(ScreenPickerSelection)
  Error(string)
  Canceled

# Positions and sizes of a region in logical pixels and, scaled by the
# display's factor, in physical pixels; `absolute` ones in desktop
# coordinates, the others relative to the display.
enum ScreenPickerSelection keyed
  Screen {}
  Window {}
  Region {
    display_id: string,
    logical_x: i32, logical_y: i32, logical_width: u32, logical_height: u32,
    logical_absolute_x: i32, logical_absolute_y: i32,
    physical_x: i32, physical_y: i32, physical_width: u32, physical_height: u32,
    physical_absolute_x: i32, physical_absolute_y: i32 }

record ScreenPickerState
  mode: ScreenPickerMode
  windows: list<ScreenPickerStateWindow>
  current_region: optional<ScreenPickerStateRegion>
  region_aspect_ratio_lock: optional<f32>

enum ScreenPickerMode
  Screen
  Window
  Region

# One picker window per display, in desktop coordinates.
record ScreenPickerStateWindow
  id: i32
  display_id: string
  x: i32
  y: i32
  width: u32
  height: u32

# Drawn on window `window_id`, in desktop coordinates.
record ScreenPickerStateRegion
  window_id: i32
  x: i32
  y: i32
  width: u32
  height: u32

enum ScreenPickerUIEvent
  Cancel
  Confirm
  UpdateRegion { region: ScreenPickerStateRegion }
  UpdateRegionAspectRatioLock { aspect_ratio_lock: optional<f32> }
  Error { error: string }
