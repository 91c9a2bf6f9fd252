#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace dovra {

// A shared library opened on its first use instead of by the loader as the program starts:
// libraries with deep dependency trees (the codecs pull in well over a hundred) cost their
// loading and relocation on every start although most runs never reach them. Thread-safe;
// the library, once open, stays open until close().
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

    // Lets go of the library: the loader unmaps it, and the libraries it brought in, unless
    // something else holds them; the next call opens it again. Answers whether it is gone from
    // the process. The caller sees to it that no function of the library runs or is called until
    // this returns, that nothing it handed out (objects, callbacks) is used afterwards, and that
    // threads which ran its code have ended (their thread-local objects hold it in place).
    bool close();

    // Counts the closes, so addresses looked up before one are looked up again.
    unsigned generation() const { return generation_.load(std::memory_order_acquire); }

private:
    void* handle() const;

    const char* soname_;
    mutable std::mutex opening_;
    mutable std::atomic<void*> handle_{nullptr};
    std::atomic<unsigned> generation_{0};
};

// While one lives, what this thread allocates is taken as a library's own process-wide state (its
// registries, made by its static constructors or its first set-up), which it never frees: it is
// reachable only from the library's data, so once the library is closed the leak check at exit
// would report it, and could not name it (the library's frames no longer resolve), so no
// suppression could match it. Does nothing outside a LeakSanitizer build.
class LibraryStateScope {
public:
    LibraryStateScope();
    ~LibraryStateScope();
    LibraryStateScope(const LibraryStateScope&) = delete;
    LibraryStateScope& operator=(const LibraryStateScope&) = delete;
};

// The address of one function of a LateLibrary, looked up on first use and kept until the
// library is closed.
template <typename Pointer>
class LateAddress {
public:
    constexpr LateAddress(const LateLibrary& library, const char* name)
        : library_(&library), name_(name) {}
    LateAddress(const LateAddress&) = delete;
    LateAddress& operator=(const LateAddress&) = delete;

protected:
    Pointer address() const {
        const unsigned generation = library_->generation();
        // The generation is read before the address and stored after it: an address read with
        // this generation was looked up in this opening, never in one closed since.
        if (generation_.load(std::memory_order_acquire) == generation) {
            if (Pointer function = address_.load(std::memory_order_acquire)) return function;
        }
        const auto function = reinterpret_cast<Pointer>(library_->symbol(name_));
        address_.store(function, std::memory_order_release);
        generation_.store(generation, std::memory_order_release);
        return function;
    }

private:
    const LateLibrary* library_;
    const char* name_;
    mutable std::atomic<Pointer> address_{nullptr};
    mutable std::atomic<unsigned> generation_{0};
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
