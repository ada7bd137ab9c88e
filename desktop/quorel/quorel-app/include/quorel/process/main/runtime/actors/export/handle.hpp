#pragma once

// The export actor: a shared object whose operations run in the caller's
// task; it has no request channel.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::exporting {

using ExportResult = std::expected<void, std::string>;

class ExportActor {
public:
    virtual ~ExportActor() = default;
    virtual boost::asio::awaitable<ExportResult> export_video(std::string project_id,
                                                              std::filesystem::path output_path) = 0;
    virtual boost::asio::awaitable<ExportResult> cancel_export_video(std::uint64_t task_id) = 0;
    virtual boost::asio::awaitable<ExportResult> export_timeline(std::string project_id,
                                                                 std::filesystem::path output_dir,
                                                                 quorel_store::ExportTimelineOptions options) = 0;
    virtual boost::asio::awaitable<ExportResult> cancel_export_timeline(std::uint64_t task_id) = 0;
    virtual boost::asio::awaitable<ExportResult> export_recordings(std::string project_id,
                                                                   std::filesystem::path output_dir,
                                                                   quorel_store::ExportRecordingsOptions options) = 0;
    virtual boost::asio::awaitable<ExportResult> cancel_export_recordings(std::uint64_t task_id) = 0;
    // At the program's end: cancels every export still running, so that
    // each removes what it staged, and waits for them, at most `limit`.
    virtual boost::asio::awaitable<void> end_running(std::chrono::milliseconds /*limit*/) { co_return; }
};

// What the export handlers hold.
using ExportHandlerDeps = std::shared_ptr<ExportActor>;

}  // namespace quorel::process::main::runtime::actors::exporting
