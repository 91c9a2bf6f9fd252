/*
 * Runs blocking jobs on detached threads that start on demand and retire when idle. submit queues
 * a job and either wakes an idle worker or starts a new one; workerMain takes jobs from the front,
 * and runJob runs each and publishes its outcome through finish. The pool object and its workers
 * share State, so a worker can still finish after the pool object is gone. The state's mutex
 * guards the queue, the counts and the shutdown flag, and is released while a job runs.
 */
#include "foundation/ThreadPool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/CancellationError.hpp"

namespace dovra {

struct ThreadPool::State {
    struct Job {
        std::shared_ptr<detail::PoolTaskState> task;
        UniqueFunction run;
    };

    State(std::chrono::milliseconds idle, ThreadPool::ThreadStarter starter)
        : idleTimeout(idle), startThread(std::move(starter)) {}

    const std::chrono::milliseconds idleTimeout;
    const ThreadPool::ThreadStarter startThread;
    std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable threadEnded;
    std::deque<Job> jobs;
    std::size_t liveThreads = 0;
    std::size_t idleThreads = 0;
    bool shuttingDown = false;
    // Requested on shutdown; every running task's stop follows it.
    std::stop_source shutdown;
};

namespace {

thread_local const ThreadPool::State* currentPool = nullptr;

void finish(detail::PoolTaskState& task, std::exception_ptr error) {
    {
        // Both fields change under one lock, so a handle that sees done also sees the final error.
        std::lock_guard lock(task.mutex);
        task.done = true;
        task.error = std::move(error);
    }
    task.finished.notify_all();
}

void runJob(ThreadPool::State& state, ThreadPool::State::Job job) {
    std::exception_ptr error;
    {
        // If shutdown was already requested, constructing this runs the callback at once, so a job
        // still queued starts with stop requested. Its destructor waits for a callback running on
        // another thread, which keeps the raw task pointer valid.
        std::stop_callback followShutdown(state.shutdown.get_token(),
                                          [task = job.task.get()] { task->stop.request_stop(); });
        try {
            job.run();
        } catch (...) {
            error = std::current_exception();
        }
        // The work's captures die here, before anyone waiting on the handle wakes.
        job.run = UniqueFunction();
    }
    finish(*job.task, std::move(error));
}

void workerMain(std::shared_ptr<ThreadPool::State> stateRef) {
    ThreadPool::State& state = *stateRef;
    currentPool = &state;
    std::unique_lock lock(state.mutex);
    for (;;) {
        // The queue is checked before shuttingDown, so jobs already queued still run once shutdown
        // begins.
        if (!state.jobs.empty()) {
            ThreadPool::State::Job job = std::move(state.jobs.front());
            state.jobs.pop_front();
            lock.unlock();
            runJob(state, std::move(job));
            lock.lock();
            continue;
        }
        if (state.shuttingDown) {
            break;
        }
        ++state.idleThreads;
        const bool woken = state.workAvailable.wait_for(
            lock, state.idleTimeout, [&] { return !state.jobs.empty() || state.shuttingDown; });
        --state.idleThreads;
        if (!woken) {
            break;  // idle too long: retire
        }
    }
    // The lock has been held since the queue was last seen empty, so submit cannot count on a
    // worker that is leaving.
    --state.liveThreads;
    lock.unlock();
    state.threadEnded.notify_all();
    currentPool = nullptr;
}

void startDetachedThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace

ThreadPool::ThreadPool(std::chrono::milliseconds idleTimeout, ThreadStarter startThread)
    : state_(std::make_shared<State>(
          idleTimeout, startThread ? std::move(startThread) : ThreadStarter(startDetachedThread))) {
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(state_->mutex);
        state_->shuttingDown = true;
    }
    // Done without the mutex, because request_stop runs stop callbacks on this thread and one that
    // called into the pool would deadlock.
    state_->shutdown.request_stop();
    state_->workAvailable.notify_all();
    if (currentPool == state_.get()) {
        return;  // the threads hold the state; this one cannot wait for itself
    }
    std::unique_lock lock(state_->mutex);
    state_->threadEnded.wait(lock, [this] { return state_->liveThreads == 0; });
}

void ThreadPool::submit(std::shared_ptr<detail::PoolTaskState> task, UniqueFunction run) {
    bool startThread = false;
    const detail::PoolTaskState* const submitted = task.get();
    std::unique_lock lock(state_->mutex);
    if (state_->shuttingDown) {
        lock.unlock();
        finish(*task, std::make_exception_ptr(CancellationError()));
        return;
    }
    state_->jobs.push_back(State::Job{std::move(task), std::move(run)});
    // A woken worker counts as idle until it regains the lock, so the queue length matters. With
    // one idle worker, a first job gives 1 > 1 and wakes it; a second, queued before it runs,
    // gives 2 > 1 and starts a thread.
    if (state_->jobs.size() > state_->idleThreads) {
        // Counted before the thread exists, so the destructor also waits for one that has yet to
        // enter workerMain.
        ++state_->liveThreads;
        startThread = true;
    }
    lock.unlock();
    if (!startThread) {
        state_->workAvailable.notify_one();
        return;
    }
    try {
        state_->startThread([state = state_] { workerMain(state); });
    } catch (...) {
        // The caller learns the job will not run (a flow awaiting it ends with this error), so
        // it must never run: a later thread would otherwise resume a frame already freed.
        std::optional<State::Job> withdrawn;  // its captures die after the lock is released
        {
            std::lock_guard relock(state_->mutex);
            --state_->liveThreads;
            // Other submissions may have queued behind this job, so it is found by its task, not
            // taken from the back.
            auto queued = std::find_if(
                state_->jobs.begin(), state_->jobs.end(),
                [submitted](const State::Job& job) { return job.task.get() == submitted; });
            if (queued != state_->jobs.end()) {
                withdrawn.emplace(std::move(*queued));
                state_->jobs.erase(queued);
            }
        }
        if (withdrawn) {
            throw;
        }
        // A running thread took the job meanwhile: it runs after all.
    }
}

std::size_t ThreadPool::threadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->liveThreads;
}

}  // namespace dovra
