/*
 * Spreads the indexes of a job over worker threads and the thread that asks. `run_spread` queues a
 * pointer to a `Job` on its own stack, wakes the workers and takes indexes through the same
 * `drain` they use. One mutex covers the queue, the stop flag and the job counters, and is
 * released while a body runs.
 */
#include "video/pipeline/worker_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <utility>

#include "quorel_sys/thread.hpp"

namespace quorel_render::video::pipeline {

struct WorkerPool::Job {
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t count = 0;
    std::size_t next = 0;
    std::size_t running = 0;
    std::condition_variable finished;
};

std::shared_ptr<WorkerPool> WorkerPool::shared() {
    static std::mutex mutex;
    static std::weak_ptr<WorkerPool> current;
    const std::lock_guard lock(mutex);
    // Only a weak reference is kept, so the pool ends with its last owner and a later call builds
    // a new one.
    std::shared_ptr<WorkerPool> pool = current.lock();
    if (!pool) {
        // The cores this process may run on, which a CPU set can narrow.
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
        if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
            cores = std::max(1, CPU_COUNT(&allowed));
        }
        pool = std::make_shared<WorkerPool>(cores - 1);
        current = pool;
    }
    return pool;
}

std::size_t WorkerPool::bands() const {
    constexpr std::size_t kBandsAThread = 4;
    // With 8 usable cores, `shared` starts 7 threads, giving 8 x 4 = 32 bands.
    return threads_.empty() ? 1 : concurrency() * kBandsAThread;
}

WorkerPool::WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.push_back(quorel_sys::spawn_thread("render-worker", [this] { work(); }));
    }
}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the lock, so that no worker can miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    // Joins the workers while the mutex and condition they use still exist.
    threads_.clear();
}

namespace {

thread_local bool caller_only = false;

}  // namespace

// An inner `CallerOnly(false)` does not lift an outer one.
WorkerPool::CallerOnly::CallerOnly(bool on) : previous_(caller_only) { caller_only = previous_ || on; }

WorkerPool::CallerOnly::~CallerOnly() { caller_only = previous_; }

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (caller_only) {
        for (std::size_t i = 0; i < count; ++i) {
            job(i);
        }
        return;
    }
    run_spread(count, job);
}

void WorkerPool::run_spread(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0) {
        return;
    }
    if (count == 1 || threads_.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            job(i);
        }
        return;
    }
    Job state{.body = &job, .count = count};
    std::unique_lock lock(mutex_);
    queue_.push_back(&state);
    wake_.notify_all();
    drain(state, lock);
    // Workers may still be running the last indexes, and `state` must outlive them.
    state.finished.wait(lock, [&] { return state.running == 0; });
}

void WorkerPool::drain(Job& job, std::unique_lock<std::mutex>& lock) {
    while (job.next < job.count) {
        const std::size_t index = job.next++;
        // The caller drains its own job, which need not be at the front.
        if (job.next == job.count) {
            // Handed out completely: later workers look at the next job.
            queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
        }
        ++job.running;
        lock.unlock();
        (*job.body)(index);
        lock.lock();
        // `running` can drop to 0 between indexes, so both tests are needed. Notifying under the
        // lock keeps the waiter from destroying the job too early.
        if (--job.running == 0 && job.next == job.count) {
            job.finished.notify_all();
        }
    }
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        drain(*queue_.front(), lock);
    }
}

}  // namespace quorel_render::video::pipeline
