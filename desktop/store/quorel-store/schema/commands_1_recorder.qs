# The media player of the pages, the teleprompter, the logs dialog, the
# recorder and its reports, and capture. Times are seconds.

extend CommandKind
  request.player.register { session_id: string, medias: list<PlayerMedia>, autoplay: optional<bool> } [needs=project_scope "No scope for player register command" "Invalid scope for player register command, expected Project scope"]
  request.player.unregister { session_id: string }
  request.player.play { session_id: string }
  request.player.pause { session_id: string }
  request.player.seek { session_id: string, time: f64 }
  player.update { time: f64, duration: f64, status: PlayerStatus }
  teleprompter.font_size.update { font_size: f64 }
  logs_dialog.open { session_id: optional<string> }
  logs_dialog.close
  request.recorder.open { start_countdown: optional<bool>, target: RecorderTarget }
  request.recorder.countdown.start
  request.recorder.countdown.skip
  request.recorder.countdown.cancel
  request.recorder.kind.update { recorder_kind: RecorderKind } [store]
  recorder.countdown.update { countdown: optional<i32> }
  request.recorder.start_recording
  request.recorder.stop_recording { close_recorder: optional<bool>, show_preview: optional<bool> }
  request.recorder.pause_recording
  request.recorder.resume_recording
  request.recorder.close { focus_window: optional<bool> }
  recorder.main_preview_source.update { source: optional<string> }
  request.teleprompter_window.open
  request.teleprompter_window.close
  recorder.active_target.update { target: RecorderTarget }
  recorder.active_take.update { take: optional<string> }
  recorder.status.update { status: RecorderStatus }
  capture.diagnostics.clear { sources: list<string> }
  capture.diagnostics.error { source: string, error: string }
  capture.diagnostics.ready { source: string }
  request.capture.restart
