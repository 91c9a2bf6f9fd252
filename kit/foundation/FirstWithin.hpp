#pragma once

#include <coroutine>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/Clock.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/OnceFlag.hpp"
#include "foundation/Task.hpp"

namespace dovra {

namespace detail {

// The waiting caller of one firstWithin call, resumed exactly once (the OnceFlag decides by
// whom). Main thread only.
template <typename T>
class FirstWithinWait {
public:
    explicit FirstWithinWait(MainQueue& queue) : queue_(queue) {}

    void resume(std::optional<T> value) {
        value_.emplace(std::move(value));
        if (waiter_) {
            queue_.post([h = waiter_] { h.resume(); });
        }
    }

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<FirstWithinWait> wait) : wait_(std::move(wait)) {}
        bool await_ready() const noexcept { return wait_->value_.has_value(); }
        // The caller's cancellation is not watched: only the two racers end this wait.
        void await_suspend(std::coroutine_handle<> handle) noexcept { wait_->waiter_ = handle; }
        std::optional<T> await_resume() { return std::move(*wait_->value_); }

    private:
        std::shared_ptr<FirstWithinWait> wait_;
    };

private:
    MainQueue& queue_;
    std::coroutine_handle<> waiter_;
    std::optional<std::optional<T>> value_;
};

template <typename T>
typename FirstWithinWait<T>::Awaiter awaitFirst(std::shared_ptr<FirstWithinWait<T>> wait) {
    return typename FirstWithinWait<T>::Awaiter(std::move(wait));
}

// The operation's side of the race: it runs to its end even after losing, and hands a result
// that came too late to `discard`. An operation that throws counts as having given nothing.
template <typename T, typename Op, typename Discard>
Task<void> firstWithinOperation(std::shared_ptr<OnceFlag> flag,
                                std::shared_ptr<FirstWithinWait<T>> wait, Op operation,
                                Discard discard) {
    std::optional<T> result;
    try {
        result = co_await operation();
    } catch (...) {
        result.reset();
    }
    if (flag->take()) {
        wait->resume(std::move(result));
    } else if (result) {
        discard(std::move(*result));
    }
}

// The timer's side: it sleeps its whole time even after losing (nothing cancels this flow; a
// cancelled sleep would count as elapsed) and then finds the flag taken.
template <typename T>
Task<void> firstWithinTimer(std::shared_ptr<OnceFlag> flag,
                            std::shared_ptr<FirstWithinWait<T>> wait,
                            std::shared_ptr<const Clock> clock, std::uint64_t nanoseconds) {
    constexpr auto kMaxNanoseconds =
        static_cast<std::uint64_t>(std::numeric_limits<Clock::Duration::rep>::max());
    const auto limit = std::chrono::duration_cast<Clock::Duration>(std::chrono::nanoseconds(
        static_cast<std::int64_t>(nanoseconds < kMaxNanoseconds ? nanoseconds : kMaxNanoseconds)));
    co_await sleepFor(*clock, limit, OnCancel::EndEarly);
    if (flag->take()) {
        wait->resume(std::nullopt);
    }
}

// seconds × 1e9, truncated to an unsigned 64-bit count; the limit must be finite and not
// negative (anything else gives 0 here rather than undefined behaviour).
inline std::uint64_t limitNanoseconds(double seconds) {
    const double nanos = seconds * 1'000'000'000.0;
    if (!(nanos >= 0)) {
        return 0;
    }
    if (nanos >= 18446744073709551615.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(nanos);
}

}  // namespace detail

// Races `operation()` (a Task<std::optional<T>>) against a timer of `seconds` on `clock`, on
// the main thread, and answers whichever comes first: the operation's result (a value or
// nothing) or nothing when the time ran out. Each call has its own OnceFlag and two flows of
// its own; the winner resumes the caller exactly once and does not cancel the loser. An
// operation that lost runs to its end and gives a value it made to `discard` (on main); a
// timer that lost sleeps on and then does nothing. The caller's cancellation is ignored: the
// wait ends only when one side takes the flag. A limit of 0 still races.
template <typename Op, typename Discard>
std::invoke_result_t<Op&> firstWithin(std::shared_ptr<const Clock> clock, double seconds,
                                      Op operation, Discard discard) {
    using Result = typename std::invoke_result_t<Op&>::Awaiter;
    using Optional = decltype(std::declval<Result&>().await_resume());
    using T = typename Optional::value_type;

    MainQueue* queue = co_await currentMainQueue();
    auto flag = std::make_shared<OnceFlag>();
    auto wait = std::make_shared<detail::FirstWithinWait<T>>(*queue);
    spawnMain(*queue, detail::firstWithinOperation<T>(flag, wait, std::move(operation),
                                                      std::move(discard)));
    spawnMain(*queue, detail::firstWithinTimer<T>(flag, wait, std::move(clock),
                                                  detail::limitNanoseconds(seconds)));
    auto first = detail::awaitFirst<T>(std::move(wait));
    std::optional<T> result = co_await first;
    co_return result;
}

}  // namespace dovra
