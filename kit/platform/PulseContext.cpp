/*
 * Keeps one client connection alive on a threaded main loop: the constructor starts the loop,
 * connect() makes or reuses the context, and drop() ends it. Callers take a Lock first and hold it
 * across connect(), subscribe() and waitFor(). Waiting releases that lock, so the loop's callbacks
 * can run and signal(), and other callers can change context_ meanwhile.
 */
#include "platform/PulseContext.hpp"

#include <pulse/pulseaudio.h>

#include <utility>

namespace dovra {

PulseContext::Lock::Lock(PulseContext& pulse) : loop_(pulse.loop_) {
    pa_threaded_mainloop_lock(loop_);
}

PulseContext::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

PulseContext::PulseContext(std::string server) : server_(std::move(server)) {
    loop_ = pa_threaded_mainloop_new();
    // A loop that cannot start is freed at once, so a non-null loop_ means a running one.
    if (loop_ != nullptr && pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

PulseContext::~PulseContext() {
    if (loop_ == nullptr) {
        return;
    }
    {
        // The lock must be released before the stop below, which joins the loop's thread; that
        // thread needs the lock to finish.
        Lock lock(*this);
        drop();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

void PulseContext::signal() { pa_threaded_mainloop_signal(loop_, 0); }

void PulseContext::wait() { pa_threaded_mainloop_wait(loop_); }

bool PulseContext::waitFor(const std::function<bool()>& done, std::chrono::microseconds limit) {
    if (done()) {
        return true;
    }
    // Lives on this stack frame, so the timer pointing at it is freed before returning, with the
    // lock held.
    struct Expiry {
        PulseContext* pulse;
        bool expired = false;
    } expiry{this};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(limit.count()));
    pa_time_event* timer = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            auto* self = static_cast<Expiry*>(userdata);
            self->expired = true;
            self->pulse->signal();
        },
        &expiry);
    // A signal may be meant for another waiter, so the condition is tested again after each wake.
    while (!done() && !expiry.expired) {
        wait();
    }
    api->time_free(timer);
    return done();
}

const char* PulseContext::connect(pa_context_notify_cb_t onState, void* userdata) {
    if (context_ != nullptr) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) {
            return nullptr;
        }
        // Failed or terminated contexts are replaced; one still connecting is kept, and this
        // caller waits for it too.
        if (!PA_CONTEXT_IS_GOOD(state)) {
            drop();
        }
    }
    if (context_ == nullptr) {
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Dovra Voice");
        if (context_ == nullptr) {
            return "cannot make a context";
        }
        if (onState == nullptr) {
            onState = [](pa_context*, void* self) { static_cast<PulseContext*>(self)->signal(); };
            userdata = this;
        }
        pa_context_set_state_callback(context_, onState, userdata);
        if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            drop();
            return "cannot reach the server";
        }
    }
    // The lock is let go while waiting: another caller may have replaced a context that
    // failed meanwhile; the reference keeps ours readable until we have looked.
    pa_context* connecting = pa_context_ref(context_);
    waitFor([connecting] {
        const pa_context_state_t state = pa_context_get_state(connecting);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    // The extra reference also keeps the address from being reused, so equal pointers mean the
    // same context.
    const bool ready =
        context_ == connecting && pa_context_get_state(connecting) == PA_CONTEXT_READY;
    if (!ready && context_ == connecting) {
        drop();
    }
    pa_context_unref(connecting);
    return ready ? nullptr : "the server did not answer";
}

void PulseContext::subscribe(pa_subscription_mask_t mask, pa_context_subscribe_cb_t onEvent,
                             void* userdata) {
    if (subscribed_) {
        return;
    }
    // Reset by drop(), so a new context can be subscribed again.
    subscribed_ = true;
    pa_context_set_subscribe_callback(context_, onEvent, userdata);
    pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr);
    if (op != nullptr) {
        pa_operation_unref(op);
    }
}

void PulseContext::drop() {
    if (context_ == nullptr) {
        return;
    }
    // Callbacks are cleared first because disconnecting changes the state and would otherwise call
    // onState.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    subscribed_ = false;
}

}  // namespace dovra
