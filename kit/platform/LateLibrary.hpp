#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace dovra {

// A shared library opened on its first use instead of by the loader as the program starts:
// libraries with deep dependency trees (the codecs pull in well over a hundred) cost their
// loading and relocation on every start although most runs never reach them. Thread-safe;
// the library, once open, stays open for the process's life.
class LateLibrary {
public:
    // `soname`: what the build linked against ("libavcodec.so.59"), found as the loader would
    // (the program's run path, then the system's folders).
    explicit constexpr LateLibrary(const char* soname) : soname_(soname) {}
    LateLibrary(const LateLibrary&) = delete;
    LateLibrary& operator=(const LateLibrary&) = delete;

    // The address of `name`, opening the library first; throws std::runtime_error naming the
    // library (and the symbol) when either cannot be found.
    void* symbol(const char* name) const;
    const char* soname() const { return soname_; }

private:
    void* handle() const;

    const char* soname_;
    mutable std::mutex opening_;
    mutable std::atomic<void*> handle_{nullptr};
};

// The address of one function of a LateLibrary, looked up on first use and kept.
template <typename Pointer>
class LateAddress {
public:
    constexpr LateAddress(const LateLibrary& library, const char* name)
        : library_(&library), name_(name) {}
    LateAddress(const LateAddress&) = delete;
    LateAddress& operator=(const LateAddress&) = delete;

protected:
    Pointer address() const {
        Pointer function = address_.load(std::memory_order_acquire);
        if (function == nullptr) {
            function = reinterpret_cast<Pointer>(library_->symbol(name_));
            address_.store(function, std::memory_order_release);
        }
        return function;
    }

private:
    const LateLibrary* library_;
    const char* name_;
    mutable std::atomic<Pointer> address_{nullptr};
};

template <typename Signature>
class LateFunction;

// A function of a LateLibrary, called like the function itself; the first call opens the
// library and looks the function up (either failing throws, as LateLibrary::symbol does).
template <typename Result, typename... Arguments>
class LateFunction<Result(Arguments...)> : LateAddress<Result (*)(Arguments...)> {
public:
    using LateAddress<Result (*)(Arguments...)>::LateAddress;

    Result operator()(Arguments... arguments) const {
        return this->address()(std::forward<Arguments>(arguments)...);
    }
};

// The same for a function with a variable argument list.
template <typename Result, typename... Arguments>
class LateFunction<Result(Arguments..., ...)> : LateAddress<Result (*)(Arguments..., ...)> {
public:
    using LateAddress<Result (*)(Arguments..., ...)>::LateAddress;

    template <typename... More>
    Result operator()(Arguments... arguments, More... more) const {
        return this->address()(std::forward<Arguments>(arguments)..., more...);
    }
};

// Functions the headers declare as throwing nothing (the C library's) call the same way.
template <typename Result, typename... Arguments>
class LateFunction<Result(Arguments...) noexcept> : public LateFunction<Result(Arguments...)> {
public:
    using LateFunction<Result(Arguments...)>::LateFunction;
};
template <typename Result, typename... Arguments>
class LateFunction<Result(Arguments..., ...) noexcept>
    : public LateFunction<Result(Arguments..., ...)> {
public:
    using LateFunction<Result(Arguments..., ...)>::LateFunction;
};

}  // namespace dovra
