# The bodies of the web services' answers that the program reads. The
# feedback service alone names its members in camel case. Kept out of
# model.hpp.
apart

record UserMeResponse
  id: string
  email: string
  picture_url: optional<string>

record FeedbackReportResponse
  report_id: string [json=reportId]
  attachment_upload_url: optional<string> [json=attachmentUploadUrl]

# The current version of each release channel.
record VersionInfo
  alpha: string
  beta: string
  stable: string
