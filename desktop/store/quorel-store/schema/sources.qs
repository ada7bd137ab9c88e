# Capture devices as the application knows them, and how a page names them.

record Source
  id: string
  kind: SourceKind
  name: string
  status: SourceStatus
  authorized: bool
  supported_configurations: list<SupportedSourceConfiguration>

# One device as source detection reports it; `name` comes before `kind`,
# unlike in Source.
record SourceUpdate
  id: string
  name: string
  kind: SourceKind
  status: SourceStatus
  authorized: bool
  supported_configurations: list<SupportedSourceConfiguration>

record SourceSpec
  source: string
  configuration: optional<SourceConfiguration>

enum SourceConfiguration
  Camera { width: i32, height: i32, framerate: f64 }
  Screen { region: optional<ScreenRegion> }

enum SupportedSourceConfiguration
  Camera { width: i32, height: i32, framerate: f64 }

record ScreenRegion
  x: i32
  y: i32
  width: i32
  height: i32
