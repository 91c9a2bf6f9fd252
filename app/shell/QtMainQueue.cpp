#include "shell/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

namespace dovra {

// Shared with every posted call, so a call that outlives the queue still finds it.
struct QtMainQueue::State {
    std::mutex mutex;
    QObject* receiver = nullptr;  // lives on the main thread; null once gone
    std::atomic<bool> open{true};
    std::thread::id mainThread;
};

QtMainQueue::QtMainQueue() : state_(std::make_shared<State>()) {
    auto* app = QCoreApplication::instance();
    assert(app && "QtMainQueue needs the application object");
    state_->mainThread = std::this_thread::get_id();
    // A child of the application object: destroyed with it, which removes its pending calls.
    state_->receiver = new QObject(app);
    QObject::connect(state_->receiver, &QObject::destroyed, [state = state_] {
        std::lock_guard lock(state->mutex);
        state->receiver = nullptr;
        state->open = false;
    });
}

QtMainQueue::~QtMainQueue() {
    QObject* receiver = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        state_->open = false;
        receiver = state_->receiver;
        state_->receiver = nullptr;
    }
    if (!receiver) {
        return;
    }
    if (isMainThread()) {
        delete receiver;
    } else {
        receiver->deleteLater();
    }
}

void QtMainQueue::post(std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver) {
        return;  // `work` is destroyed after the lock is released
    }
    QMetaObject::invokeMethod(
        state_->receiver,
        [state = state_, work = std::move(work)] {
            if (state->open) {
                work();
            }
        },
        Qt::QueuedConnection);
}

bool QtMainQueue::isMainThread() const { return std::this_thread::get_id() == state_->mainThread; }

}  // namespace dovra
