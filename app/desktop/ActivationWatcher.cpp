/*
 * Turns property changes on the X root window into a callback for each switch between
 * applications. The constructor hooks into the shared connection, selects the events and reads the
 * starting front. After that a matching event only queues a read on the main queue, and that read
 * asks what is in front now and compares it with the application in front before. The event
 * handler and the queued read hold the state weakly, so both do nothing once the watcher is gone.
 */
#include "desktop/ActivationWatcher.hpp"

#include "desktop/X11InputConnection.hpp"
#include "foundation/MainQueue.hpp"

#include <X11/Xlib.h>

namespace dovra {

struct ActivationWatcher::State {
    std::shared_ptr<X11InputConnection> connection;
    Handler onActivated;
    Atom activeWindow = None;
    long maskBefore = 0;  // the root window's events this connection selected before us
    int handlerToken = 0;
    bool readPending = false;
    std::optional<RunningApplication> front;
    std::optional<RunningApplication> heard;  // as `front`, but none while no window is active

    // Windows are compared only when both pids are 0; pids 0 and 42 differ, so those two count as
    // separate applications.
    static bool sameApplication(const RunningApplication& a, const RunningApplication& b) {
        if (a.processID != 0 || b.processID != 0) return a.processID == b.processID;
        return a.window == b.window;
    }

    // Several changes in one turn are read once, on the next turn.
    static void readLater(const std::shared_ptr<State>& state) {
        if (state->readPending) return;
        state->readPending = true;
        std::weak_ptr<State> weak = state;
        state->connection->mainQueue()->post([weak] {
            if (auto self = weak.lock()) self->read();
        });
    }

    void read() {
        // Cleared before asking, so a change handled from here on queues another read.
        readPending = false;
        auto now = frontApplication(connection->display());
        heard = now;
        // The replies may have brought events the socket no longer shows.
        connection->drainLater();
        // `front` keeps its value, so going from application A to no window and back to A is not
        // reported as a switch.
        if (!now) return;  // no window in front: nothing came to the front
        const bool switched = !front || !sameApplication(*front, *now);
        front = now;
        if (switched && onActivated) {
            auto handler = onActivated;  // it may destroy the watcher
            handler(*now);
        }
    }
};

ActivationWatcher::ActivationWatcher(std::shared_ptr<X11InputConnection> connection,
                                     Handler onActivated)
    : state_(std::make_shared<State>()) {
    state_->connection = std::move(connection);
    state_->onActivated = std::move(onActivated);
    X11InputConnection* input = state_->connection.get();
    if (input == nullptr || input->status() != DesktopInputStatus::ready) return;
    Display* display = input->display();
    const Window root = input->rootWindow();
    state_->activeWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, root, &attributes) != 0) {
        state_->maskBefore = attributes.your_event_mask;
    }
    std::weak_ptr<State> weak = state_;
    state_->handlerToken = input->addEventHandler([weak](XEvent& event) {
        auto self = weak.lock();
        if (!self || event.type != PropertyNotify || event.xproperty.atom != self->activeWindow ||
            event.xproperty.window != self->connection->rootWindow()) {
            return;
        }
        State::readLater(self);
    });
    // XSelectInput replaces this client's whole mask for the window, so the earlier bits must be
    // passed along with the new one.
    XSelectInput(display, root, state_->maskBefore | PropertyChangeMask);
    // A round trip: a switch right after this returns is seen.
    XSync(display, False);
    state_->front = frontApplication(display);
    state_->heard = state_->front;
    input->drainLater();
}

ActivationWatcher::~ActivationWatcher() {
    X11InputConnection* input = state_->connection.get();
    // Token 0 means the constructor returned early: nothing was selected, so there is nothing to
    // undo.
    if (state_->handlerToken == 0 || input == nullptr) return;
    input->removeEventHandler(state_->handlerToken);
    XSelectInput(input->display(), input->rootWindow(), state_->maskBefore);
    XFlush(input->display());
}

bool ActivationWatcher::isWatching() const { return state_->handlerToken != 0; }

std::optional<RunningApplication> ActivationWatcher::front() const { return state_->front; }

std::optional<ActivationWatcher::Heard> ActivationWatcher::frontAsHeard() const {
    // With a read queued, `heard` may predate the latest change.
    if (!isWatching() || state_->readPending) return std::nullopt;
    return Heard{state_->heard};
}

}  // namespace dovra
