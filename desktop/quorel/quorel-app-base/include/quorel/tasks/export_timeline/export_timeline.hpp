#pragma once

// The body of the "export_timeline" task kind: a new folder inside the
// chosen one, a copy of every media the scene timelines use in its `medias`
// folder, named after the scenes and the source ("S1-3_Screen_1.mp4"), and
// "project.xml", the timeline as Final Cut Pro 7 XML pointing at the copies.
// It works on the project copy of its arguments and never on the store.
// All of it is written into a hidden folder beside the export's, renamed to
// it once "project.xml" is complete and removed on a failure or a cancel.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quorel_task/context.hpp"

namespace quorel::tasks::export_timeline {

// Updates: `Progress` from 0 to 0.5 over the copies, then 0.8 once the
// timeline is converted. Honours cancellation before each copy and before
// writing.
boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request);

}  // namespace quorel::tasks::export_timeline
