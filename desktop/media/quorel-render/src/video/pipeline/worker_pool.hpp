#pragma once

// Threads that split one frame's heavy per-row work (zoom blur, shadow blur,
// read-back) with the renderer thread that asks for it. One pool serves every
// canvas of the process, so two renderer threads do not start a thread per
// core each; it ends with the last canvas.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorel_render::video::pipeline {

class WorkerPool {
public:
    // The process's pool, started on first use with one thread less than the
    // machine has cores (the caller works too).
    static std::shared_ptr<WorkerPool> shared();

    explicit WorkerPool(std::size_t threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // Threads that can work on one job at once, the caller's included.
    std::size_t concurrency() const { return threads_.size() + 1; }
    // The parts a job of rows costing alike is best split into: a few for
    // every thread, so that a thread whose core is taken for a while (other
    // processes' threads, on a busy machine) holds up only a small share of
    // the job while the others take the rest.
    std::size_t bands() const;

    // Calls `job` with every index of [0, count), on the pool and the calling
    // thread, and returns when all calls have returned; on the calling thread
    // alone while it holds a `CallerOnly`.
    void run(std::size_t count, const std::function<void(std::size_t)>& job);
    // The same on the pool in any case: work that takes far longer than a
    // worker needs to start.
    void run_spread(std::size_t count, const std::function<void(std::size_t)>& job);

    // A thread whose cores are taken by others (an export's renderer, while
    // the encoder keeps every core busy) splits nothing it asks for with `run`
    // while it holds one: a worker woken for a band waited for a core, and the
    // band's caller for it, far longer than the whole job takes on one thread.
    class CallerOnly {
    public:
        explicit CallerOnly(bool on);
        ~CallerOnly();
        CallerOnly(const CallerOnly&) = delete;
        CallerOnly& operator=(const CallerOnly&) = delete;

    private:
        bool previous_;
    };

private:
    struct Job;

    void work();
    // Runs indexes of `job` until none is left; with the lock held on entry
    // and on return.
    void drain(Job& job, std::unique_lock<std::mutex>& lock);

    // Guards the queue and every job's counters: a job's indexes are handed
    // out and counted back under it.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace quorel_render::video::pipeline
