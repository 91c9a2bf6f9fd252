#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "foundation/ThreadPool.hpp"

namespace dovra::test {

// A pool's thread starter at the system's limit of threads while `refuse` is set: it fails as
// std::thread does then. Otherwise it starts a real thread.
inline ThreadPool::ThreadStarter refusingWhile(std::shared_ptr<std::atomic<bool>> refuse) {
    return [refuse](std::function<void()> body) {
        if (*refuse) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        std::thread(std::move(body)).detach();
    };
}

}  // namespace dovra::test
