#pragma once

#include <atomic>
#include <cassert>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/CancellationError.hpp"
#include "foundation/Clock.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/ThreadPool.hpp"

// Main-thread coroutines. A flow is started with spawnMain and always resumes on its
// MainQueue, so code between two co_awaits runs on the main thread with nothing else
// interleaved. Cancellation is a plain call (MainTaskHandle::cancel) that takes effect at the
// flow's next suspension:
//   - co_await background(...) and co_await sleepFor(..., OnCancel::Throw) throw
//     CancellationError when the flow was cancelled before them; while suspended, background
//     work sees stop on its token and a sleep wakes as its OnCancel says;
//   - awaiting another Task is a plain call: it checks nothing itself, its own awaits do.
// A member flow of an object owned by shared_ptr (one that derives from
// std::enable_shared_from_this) keeps that object alive from the call that makes the Task
// until the frame is destroyed: the promise takes shared_from_this() when the frame is
// created, so the caller may let go of the object in the turn that spawned the flow. Such a
// member flow never takes `shared_from_this()` itself; called on an object no shared_ptr owns,
// it throws std::bad_weak_ptr at the call.
// Rules (GCC 12): never write braces or a capturing lambda inside a co_await expression (name
// the object first and move it in); no co_await inside a catch handler; coroutine parameters
// by value; a lambda that is a coroutine has no captures.

namespace dovra {

// What a sleep does when its flow is cancelled while it waits (or before it starts).
enum class OnCancel {
    Throw,     // ends at once with CancellationError
    EndEarly,  // ends at once; co_await answers false
    Ignore,    // sleeps the whole time; the cancellation takes effect at a later suspension
};

template <typename T = void>
class Task;

namespace detail {

// One flow started by spawnMain: its root task and every task it awaits share it.
class FlowControl {
public:
    explicit FlowControl(MainQueue& q) : queue(q) {}
    virtual ~FlowControl() = default;
    FlowControl(const FlowControl&) = delete;
    FlowControl& operator=(const FlowControl&) = delete;

    // Resumes `h` on the main thread later.
    void resumeLater(std::coroutine_handle<> h) {
        queue.post([h] { h.resume(); });
    }
    // Main thread: records the outcome and posts the done actions.
    void finish(std::exception_ptr outcome);
    // Main thread.
    void whenDone(std::function<void()> action);

    MainQueue& queue;
    std::stop_source stop;
    std::atomic<bool> done{false};
    std::exception_ptr error;  // written on main before `done`

private:
    std::vector<std::function<void()>> doneActions_;  // main only
};

template <typename T>
class FlowState final : public FlowControl {
public:
    using FlowControl::FlowControl;
    std::optional<T> value;
};
template <>
class FlowState<void> final : public FlowControl {
public:
    using FlowControl::FlowControl;
};

// An object owned by shared_ptr that can hand out another owner of itself.
template <typename T>
concept SharedOwned = requires(T& object) {
    object.shared_from_this();
};

class PromiseBase {
public:
    PromiseBase() = default;
    // Chosen for a member coroutine of a SharedOwned class, which the compiler passes first,
    // ahead of the call's arguments (a free coroutine whose first parameter is one gets the
    // same). The frame and its promise are made inside the call, so the object is held from
    // before the caller can release it.
    template <SharedOwned Owner, typename... Arguments>
    explicit PromiseBase(Owner& owner, const Arguments&...) : owner_(owner.shared_from_this()) {}

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
            std::coroutine_handle<> next = self.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };

    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }

    FlowControl* flow = nullptr;
    std::coroutine_handle<> continuation;

private:
    std::shared_ptr<const void> owner_;  // the object of a member flow, released with the frame
};

template <typename P>
FlowControl& flowOf(std::coroutine_handle<P> handle) {
    static_assert(std::is_base_of_v<PromiseBase, P>,
                  "this awaitable works only inside a dovra::Task");
    assert(handle.promise().flow != nullptr);
    return *handle.promise().flow;
}

template <typename T>
class TaskPromise : public PromiseBase {
public:
    using PromiseBase::PromiseBase;
    Task<T> get_return_object() noexcept;
    void unhandled_exception() noexcept { error_ = std::current_exception(); }
    void return_value(T value) { value_.emplace(std::move(value)); }
    T takeResult() {
        if (error_) {
            std::rethrow_exception(error_);
        }
        return std::move(*value_);
    }

private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

template <>
class TaskPromise<void> : public PromiseBase {
public:
    using PromiseBase::PromiseBase;
    Task<void> get_return_object() noexcept;
    void unhandled_exception() noexcept { error_ = std::current_exception(); }
    void return_void() noexcept {}
    void takeResult() {
        if (error_) {
            std::rethrow_exception(error_);
        }
    }

private:
    std::exception_ptr error_;
};

}  // namespace detail

// A lazily started main-thread coroutine. It runs when awaited by another Task or when handed
// to spawnMain; the Task object owns the coroutine frame.
template <typename T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

    struct Awaiter {
        Handle child;
        bool await_ready() const noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            assert(child && !child.done());
            child.promise().flow = &detail::flowOf(parent);
            child.promise().continuation = parent;
            return child;
        }
        T await_resume() { return child.promise().takeResult(); }
    };
    Awaiter operator co_await() & noexcept { return Awaiter{handle_}; }
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

private:
    void reset() noexcept {
        if (handle_) {
            handle_.destroy();
            handle_ = {};
        }
    }

    Handle handle_;
};

namespace detail {

template <typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// The frame spawnMain starts: it awaits the user's task, records the outcome and frees
// itself when it ends.
class RootCoroutine {
public:
    struct promise_type : PromiseBase {
        RootCoroutine get_return_object() noexcept {
            return RootCoroutine{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

// Starts a root frame when its posted start runs; frees it when that start is dropped unrun.
class RootStarter {
public:
    explicit RootStarter(std::coroutine_handle<> root) : root_(root) {}
    ~RootStarter() {
        if (!started_) {
            root_.destroy();
        }
    }
    RootStarter(const RootStarter&) = delete;
    RootStarter& operator=(const RootStarter&) = delete;
    void start() {
        started_ = true;
        root_.resume();
    }

private:
    std::coroutine_handle<> root_;
    bool started_ = false;
};

template <typename T>
RootCoroutine runRoot(std::shared_ptr<FlowState<T>> flow, Task<T> task) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            T value = co_await std::move(task);
            flow->value.emplace(std::move(value));
        }
    } catch (...) {
        error = std::current_exception();
    }
    flow->finish(std::move(error));
}

}  // namespace detail

// A flow started by spawnMain. Copies share the flow; dropping every handle neither cancels
// it nor keeps it from running to its end.
class MainTaskHandle {
public:
    MainTaskHandle() = default;
    explicit MainTaskHandle(std::shared_ptr<detail::FlowControl> flow) : flow_(std::move(flow)) {}

    explicit operator bool() const { return flow_ != nullptr; }

    // Asks the flow to stop; it takes effect at the flow's next suspension (see above). Safe
    // from any thread and any number of times.
    void cancel() const;
    bool isCancelled() const;
    // Safe from any thread.
    bool isDone() const;
    // Main thread: posts `action` once the flow has ended (at once when it has).
    void onDone(std::function<void()> action) const;
    // Main thread, once done: the exception the flow ended with (CancellationError
    // included), or null.
    std::exception_ptr error() const;

protected:
    std::shared_ptr<detail::FlowControl> flow_;
};

namespace detail {
template <typename T>
struct ResultReference {
    using type = const T&;
};
template <>
struct ResultReference<void> {
    using type = void;
};
}  // namespace detail

template <typename T>
class SpawnedTask : public MainTaskHandle {
public:
    SpawnedTask() = default;
    explicit SpawnedTask(std::shared_ptr<detail::FlowState<T>> flow)
        : MainTaskHandle(std::move(flow)) {}

    // Main thread, once done: the flow's value, or its exception rethrown.
    typename detail::ResultReference<T>::type result() const {
        assert(isDone());
        if (std::exception_ptr failure = error()) {
            std::rethrow_exception(failure);
        }
        if constexpr (!std::is_void_v<T>) {
            return *static_cast<const detail::FlowState<T>&>(*flow_).value;
        }
    }
};

// Starts `task` as a new flow on `queue`: it begins when the queue runs the posted start.
// The queue must outlive the flow.
template <typename T>
SpawnedTask<T> spawnMain(MainQueue& queue, Task<T> task) {
    auto flow = std::make_shared<detail::FlowState<T>>(queue);
    detail::RootCoroutine root = detail::runRoot<T>(flow, std::move(task));
    root.handle.promise().flow = flow.get();
    auto starter = std::make_shared<detail::RootStarter>(root.handle);
    queue.post([starter] { starter->start(); });
    return SpawnedTask<T>(std::move(flow));
}

namespace detail {

template <typename F>
class BackgroundAwaiter {
public:
    using Result = std::invoke_result_t<F&, std::stop_token>;

    BackgroundAwaiter(ThreadPool& pool, F fn) : pool_(pool), fn_(std::move(fn)) {}

    bool await_ready() const noexcept { return false; }

    template <typename P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        FlowControl& flow = flowOf(handle);
        if (flow.stop.stop_requested()) {
            cancelled_ = true;
            return false;
        }
        auto outcome = std::make_shared<Outcome>();
        outcome_ = outcome;
        pool_.spawn([outcome, queue = &flow.queue, flowStop = flow.stop.get_token(),
                     resume = std::coroutine_handle<>(handle),
                     work = std::optional<F>(std::move(fn_))](std::stop_token poolStop) mutable {
            {
                std::stop_source linked;
                std::stop_callback followPool(poolStop, [&linked] { linked.request_stop(); });
                std::stop_callback followFlow(flowStop, [&linked] { linked.request_stop(); });
                try {
                    if constexpr (std::is_void_v<Result>) {
                        (*work)(linked.get_token());
                        outcome->value.emplace();
                    } else {
                        outcome->value.emplace((*work)(linked.get_token()));
                    }
                } catch (...) {
                    outcome->error = std::current_exception();
                }
                // What the work captured dies here, off the main thread and before it resumes.
                work.reset();
            }
            queue->post([resume] { resume.resume(); });
        });
        return true;
    }

    Result await_resume() {
        if (cancelled_) {
            throw CancellationError();
        }
        if (outcome_->error) {
            std::rethrow_exception(outcome_->error);
        }
        if constexpr (!std::is_void_v<Result>) {
            return std::move(*outcome_->value);
        }
    }

private:
    using Slot = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
    struct Outcome {
        std::optional<Slot> value;
        std::exception_ptr error;
    };

    ThreadPool& pool_;
    F fn_;
    bool cancelled_ = false;
    std::shared_ptr<Outcome> outcome_;
};

class SleepAwaiter {
public:
    SleepAwaiter(const Clock& clock, Clock::Duration duration, OnCancel mode)
        : clock_(clock), duration_(duration), mode_(mode) {}
    SleepAwaiter(const SleepAwaiter&) = delete;
    SleepAwaiter& operator=(const SleepAwaiter&) = delete;

    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        return suspend(flowOf(handle), handle);
    }
    bool await_resume();

private:
    struct Wake;
    bool suspend(FlowControl& flow, std::coroutine_handle<> handle);

    const Clock& clock_;
    Clock::Duration duration_;
    OnCancel mode_;
    bool cancelledBeforeStart_ = false;
    std::shared_ptr<Wake> wake_;
    TimerHandle timer_;
    std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

template <typename Value, typename Read>
class FlowQuery {
public:
    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        value_.emplace(Read{}(flowOf(handle)));
        return false;
    }
    Value await_resume() { return std::move(*value_); }

private:
    std::optional<Value> value_;
};

struct ReadStopToken {
    std::stop_token operator()(FlowControl& flow) const { return flow.stop.get_token(); }
};
struct ReadQueue {
    MainQueue* operator()(FlowControl& flow) const { return &flow.queue; }
};

}  // namespace detail

// co_await background(pool, fn): runs fn(stop) on `pool` and resumes on main with its value
// or exception. Stop is requested on fn's token when the flow is cancelled (or the pool shuts
// down). Throws CancellationError without running fn when the flow was already cancelled.
// fn takes everything by value: it may outlive the awaiting statement's locals only if the
// flow is destroyed, which never happens while it is suspended here.
template <typename F>
detail::BackgroundAwaiter<std::decay_t<F>> background(ThreadPool& pool, F&& fn) {
    return detail::BackgroundAwaiter<std::decay_t<F>>(pool, std::forward<F>(fn));
}

// co_await sleepFor(clock, d, mode): waits `d` on `clock`, resuming on main. Answers true when
// the time passed, false when cancellation ended it early (EndEarly); see OnCancel.
inline detail::SleepAwaiter sleepFor(const Clock& clock, Clock::Duration duration,
                                     OnCancel mode = OnCancel::Throw) {
    return detail::SleepAwaiter(clock, duration, mode);
}

// co_await currentStopToken(): the flow's cancellation as a token, without suspending; for
// checkCancelled() and for handing to blocking calls made on main.
inline detail::FlowQuery<std::stop_token, detail::ReadStopToken> currentStopToken() { return {}; }

// co_await currentMainQueue(): the queue the flow runs on, without suspending.
inline detail::FlowQuery<MainQueue*, detail::ReadQueue> currentMainQueue() { return {}; }

}  // namespace dovra
