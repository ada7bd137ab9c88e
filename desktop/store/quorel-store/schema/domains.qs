# The state domains, in the order of the Scope union. A domain's scope names it
# by the ids of the map entries on its way from the root. `saves` lists the
# fields that belong to the saved project (`all`, `all but ...`, or the
# fields); a patch that changes one marks the project as needing a save.

domain Root
domain App in Root.app
domain Settings in Root.settings
domain Windows in Root.windows
domain Activity in App.activity
domain Permissions in App.permissions
domain Notification in App.notifications[notification_id]
domain Recorder in Root.recorder
domain Teleprompter in Root.teleprompter
domain Capture in Root.capture
domain Player in Root.player
domain FeedbackReporting in Root.feedback_reporting
domain ProjectLoadingSession in Root.project_loading_sessions[project_loading_session_id]
domain Project in Root.projects[project_id] saves id name scenes sources medias
domain Scene in Project.scenes[scene_id] saves all but last_script_update
domain Take in Scene.takes[take_id] saves all
domain Clip in Take.clips[clip_id] saves all
domain Media in Project.medias[media_id] saves all but location
domain SceneTimeline in Scene.timeline saves all
domain SceneTimelineSegment in SceneTimeline.segments[scene_timeline_segment_id] saves all
domain Source in App.sources[source_id]
domain ProjectSource in Project.sources[project_source_id] saves all but binded_source
domain Playback in Project.playback
domain RenderTarget in Project.render_target
domain Account in Root.account
