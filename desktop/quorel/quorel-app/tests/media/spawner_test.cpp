// The task-worker spawner: only the registry's kinds, compared exactly,
// start a task-worker process.

#include <gtest/gtest.h>

#include "run_process.hpp"
#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/task/executor/spawner.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/task_payloads.hpp"

namespace {

namespace spawner = quorel::process::main::runtime::actors::task::executor::spawner;

quorel_task::SharedRequest thumbnail_request(std::string kind) {
    auto request = std::make_shared<quorel_task::TaskRequest>();
    request->id = 1;
    request->kind = std::move(kind);
    quorel_store::ComputeThumbnailTaskArgs args;
    args.path = quorel_store::FilePath{"/nowhere.mp4"};
    request->args = quorel_store::make_args(std::move(args));
    request->max_concurrency = 2;
    return request;
}

TEST(ProcessWorkerSpawner, OnlyRegisteredKindsStartAWorker) {
    EXPECT_TRUE(spawner::registered_task_kind("compute_thumbnail"));
    EXPECT_FALSE(spawner::registered_task_kind("COMPUTE_THUMBNAIL"));
    EXPECT_FALSE(spawner::registered_task_kind(""));

    auto runtime = quorel_async::Runtime::multi_thread("spawner-test", 2);
    // A socket of the test's own: the scope's name is taken by any other
    // test of the suite that listens on it at the same moment.
    const quorel::testing::TempDir home;
    const quorel::ipc::IpcName name{quorel::ipc::IpcName::Kind::Path, (home.path() / "main.sock").string()};
    auto ipc = runtime.block_on(quorel::ipc::IpcManager::create(name));
    ASSERT_TRUE(ipc.has_value()) << ipc.error();
    auto [updates, unread] = quorel_async::mpsc::channel<
        quorel::process::main::runtime::actors::task::TaskUpdateItem>(16);
    spawner::ProcessWorkerSpawner workers(
        {*ipc, updates, quorel::testing::quorel_binary().string()});
    for (const std::string kind : {"COMPUTE_THUMBNAIL", "Compute_thumbnail", ""}) {
        SCOPED_TRACE(kind);
        auto refused = runtime.block_on(workers.spawn(thumbnail_request(kind)));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "Task not found for kind: " + kind);
    }
    auto request = thumbnail_request("compute_thumbnail");
    auto worker = runtime.block_on(workers.spawn(request));
    ASSERT_TRUE(worker.has_value()) << worker.error();
    // The worker is a task-worker process that runs the kind.
    auto outcome = runtime.block_on((*worker)->execute(request));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, "Input file does not exist");
}

}  // namespace
