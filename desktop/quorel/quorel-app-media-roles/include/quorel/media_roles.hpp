#pragma once

namespace quorel {

// Installs the starts of the media services (local_capture, player, playback,
// source_detect) and the bodies of the media task kinds, which need the media
// libraries (FFmpeg, the render engine, PulseAudio output, transcription):
// the media module's entry and the application's call it before any service
// or task runs.
void install_media_roles();

}  // namespace quorel
