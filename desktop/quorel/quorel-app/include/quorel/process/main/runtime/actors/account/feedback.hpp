#pragma once

// Feedback reports: the report is created at the API service, the logs and
// the attachments are zipped to an archive of the report's own in the
// temporary folder (made 0600) and uploaded from its open descriptor to the
// address the service returned. Progress and outcome reach
// the store only as "feedback_reporting.status.update" commands: Pending
// 0.1, 0.3 and 0.6, then Success or Failure with the error's text.
//
// A report runs as two detached tasks, the sending task and the result task
// that publishes its end, so the account actor goes on at once. The account
// actor refuses a report while one is under way, the send handler one while
// the status is pending.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorel/api/client.hpp"
#include "quorel/process/main/runtime/actors/account/handle.hpp"
#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::account {

// The archive is "feedback-XXXXXX.zip" in the temporary folder, a name of
// its own per report.
inline constexpr std::string_view kFeedbackArchivePrefix = "feedback-";

// "Quorel: <version>, OS: Linux (<kernel release> - <machine>)", "Unknown"
// for a machine without a name.
std::string environment_line();

// The creation's body: the e-mail trimmed (none when nothing is left), the
// environment line and a blank line before the description.
quorel::api::client::FeedbackReportBody feedback_report_body(const request::SendFeedback& report,
                                                             std::string_view environment);

// The sending task: nothing on success, else the failure's message.
boost::asio::awaitable<std::expected<void, std::string>> send_feedback(request::SendFeedback report,
                                                                      quorel::api::client::ApiClient client,
                                                                      CommandSender commands);

// Waits for the sending task and publishes Success or Failure. A task that
// ended without a result (it threw, or was dropped) is a Failure too, so the
// status never stays Pending; a closed channel ends it quietly.
// `finished`, when given, runs once the sending task has ended, before the
// outcome is published: a report the user sends on seeing it is taken.
boost::asio::awaitable<void> send_feedback_result(quorel_async::JoinHandle<std::expected<void, std::string>> sending,
                                                  CommandSender commands, std::function<void()> finished = {});

// Starts both tasks for one report and returns at once.
void start_feedback(const quorel_async::Executor& executor, request::SendFeedback report,
                    quorel::api::client::ApiClient client, CommandSender commands, std::function<void()> finished);

}  // namespace quorel::process::main::runtime::actors::account
