#pragma once

#include <pulse/subscribe.h>

#include <chrono>
#include <functional>
#include <string>

struct pa_threaded_mainloop;

namespace dovra {

// One connection to the PulseAudio server (or PipeWire serving its API) on a threaded main
// loop of its own. Every call into the client library happens under the loop's lock (except
// from its own callbacks, which run with it held). Going away, it drops the connection and
// stops the loop, so no callback runs afterwards.
class PulseContext {
public:
    // How long the server may take to connect or to answer one request.
    static constexpr std::chrono::seconds kServerLimit{10};

    // The loop's lock, held for a scope.
    class Lock {
    public:
        explicit Lock(PulseContext& pulse);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // Starts the loop; hasLoop() tells whether that worked. `server`: a server address
    // ("unix:/run/user/1000/pulse/native"); empty for the server the environment names.
    explicit PulseContext(std::string server);
    ~PulseContext();
    PulseContext(const PulseContext&) = delete;
    PulseContext& operator=(const PulseContext&) = delete;

    bool hasLoop() const { return loop_ != nullptr; }

    // Wakes the thread waiting under the lock; from a callback or with the lock held.
    void signal();
    // Lock held: waits for a signal.
    void wait();
    // Lock held: waits until `done` holds or `limit` passes; answers done().
    bool waitFor(const std::function<bool()>& done, std::chrono::microseconds limit = kServerLimit);

    // Lock held: connects (again) when there is no context or the last one failed, and waits
    // until it is ready. Answers nullptr when it is, else why not, for the caller's error.
    // `onState` (with `userdata`) hears each change of the context's state and must signal();
    // none only signals.
    const char* connect(pa_context_notify_cb_t onState = nullptr, void* userdata = nullptr);
    // Lock held: the context, ready once connect() answered nullptr; null after drop().
    pa_context* context() const { return context_; }
    // Lock held, context ready: the server's events in `mask` go to `onEvent`; once per
    // context.
    void subscribe(pa_subscription_mask_t mask, pa_context_subscribe_cb_t onEvent, void* userdata);
    // Lock held: disconnects; its callbacks never run after this.
    void drop();

private:
    std::string server_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;  // lock
    bool subscribed_ = false;        // lock
};

}  // namespace dovra
