#pragma once

#include <exception>
#include <stop_token>

namespace dovra {

// Thrown by work that ends because its stop was requested. Callers treat it as "nobody wants
// the answer any more", never as a failure to report.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "dovra::CancellationError"; }
};

// Throws CancellationError once stop has been requested on `stop`. An empty token never stops.
inline void checkCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw CancellationError();
    }
}

// Whether `error` holds a CancellationError; false for none.
inline bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace dovra
