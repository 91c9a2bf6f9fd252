#include "foundation/ThreadPool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/CancellationError.hpp"

namespace dovra {

struct ThreadPool::State {
    struct Job {
        std::shared_ptr<detail::PoolTaskState> task;
        UniqueFunction run;
    };

    explicit State(std::chrono::milliseconds idle) : idleTimeout(idle) {}

    const std::chrono::milliseconds idleTimeout;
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
        std::lock_guard lock(task.mutex);
        task.done = true;
        task.error = std::move(error);
    }
    task.finished.notify_all();
}

void runJob(ThreadPool::State& state, ThreadPool::State::Job job) {
    std::exception_ptr error;
    {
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
    --state.liveThreads;
    lock.unlock();
    state.threadEnded.notify_all();
    currentPool = nullptr;
}

}  // namespace

ThreadPool::ThreadPool(std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>(idleTimeout)) {}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(state_->mutex);
        state_->shuttingDown = true;
    }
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
    std::unique_lock lock(state_->mutex);
    if (state_->shuttingDown) {
        lock.unlock();
        finish(*task, std::make_exception_ptr(CancellationError()));
        return;
    }
    state_->jobs.push_back(State::Job{std::move(task), std::move(run)});
    if (state_->jobs.size() > state_->idleThreads) {
        ++state_->liveThreads;
        startThread = true;
    }
    lock.unlock();
    if (startThread) {
        try {
            std::thread(workerMain, state_).detach();
        } catch (...) {
            std::lock_guard relock(state_->mutex);
            --state_->liveThreads;
            throw;
        }
    } else {
        state_->workAvailable.notify_one();
    }
}

std::size_t ThreadPool::threadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->liveThreads;
}

}  // namespace dovra
