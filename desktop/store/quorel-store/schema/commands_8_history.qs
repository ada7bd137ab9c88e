# Undo and redo, the account, the end of the application, feedback reports
# and the developer tools. The integer tags 176, 178 and 179 belong to no
# command. The sign-in token never reaches a log line.

extend CommandKind
  request.undo [needs=project "No project scope in undo command"]
  request.redo [needs=project "No project scope in redo command"]
  request.account.authorize { token: string [secret] }
  request.account.refresh_data
  request.account.logout
  account.update { account: Account }
  unused 176
  request.account.open_login_url
  unused 178 179
  exit
  request.exit
  feedback_reporting.dialog.open { initial_kind: optional<FeedbackReportKind> }
  feedback_reporting.dialog.close
  feedback_reporting.draft.update { draft: optional<FeedbackReportDraft> }
  feedback_reporting.draft.kind.update { report_kind: FeedbackReportKind }
  feedback_reporting.draft.description.update { description: string }
  feedback_reporting.draft.email.update { email: string }
  feedback_reporting.status.update { status: optional<FeedbackReportingStatus> }
  request.feedback_reporting.send
  request.feedback_reporting.attachment.add
  feedback_reporting.attachment.add { paths: list<string> }
  feedback_reporting.attachment.remove { paths: list<string> }
  request.open_devtools
