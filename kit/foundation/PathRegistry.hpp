#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace dovra {

// One key per file however it is spelled: absolute, with links and dot segments resolved as far
// as the path exists.
std::filesystem::path canonicalPathKey(const std::filesystem::path& file);

// The process's one object per file, for classes that keep a file whole: two objects on one
// file would each write back their own view and drop the other's changes.
//
// An object is destroyed only under the registry's lock and only while no handle to it is out,
// so a later open never reads the file while the old object may still write it. The registry
// owns each object; the handles it gives out share one count per object, and when the last one
// goes the release destroys the object, unless a new handle was given out meanwhile (which
// starts a new count). An object that `reusable` calls retired (closed) keeps the handles out
// but is no longer given: the next open makes a new object for the file.
template <typename T>
class PathRegistry {
public:
    // Makes the object for the file; given the file's key.
    using Factory = std::function<std::shared_ptr<T>(const std::filesystem::path& key)>;
    using Reusable = std::function<bool(T&)>;

    static PathRegistry& instance() {
        // Never destroyed: handles held by other statics are released after it would be.
        static PathRegistry* registry = new PathRegistry;
        return *registry;
    }

    std::shared_ptr<T> open(const std::filesystem::path& file, const Factory& make,
                            const Reusable& reusable = {}) {
        const std::filesystem::path key = canonicalPathKey(file);
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[key];
        if (entry.object && reusable && !reusable(*entry.object)) {
            entry = Entry{};  // the handles out keep the retired object
        }
        if (!entry.object) entry.object = make(key);
        std::shared_ptr<T> handle = entry.handles.lock();
        if (!handle) {
            handle = std::shared_ptr<T>(
                entry.object.get(),
                [this, key, owner = entry.object](T*) mutable { release(key, std::move(owner)); });
            entry.handles = handle;
        }
        return handle;
    }

private:
    struct Entry {
        std::shared_ptr<T> object;
        std::weak_ptr<T> handles;  // the count of the handles given out
    };

    PathRegistry() = default;

    void release(const std::filesystem::path& key, std::shared_ptr<T> owner) {
        std::lock_guard lock(mutex_);
        // Let go of under the lock, so the object is gone before another open looks.
        std::shared_ptr<T> held = std::move(owner);
        auto found = entries_.find(key);
        if (found == entries_.end() || found->second.object != held ||
            !found->second.handles.expired()) {
            return;  // retired, or handed out again since
        }
        entries_.erase(found);
    }

    std::mutex mutex_;
    std::map<std::filesystem::path, Entry> entries_;
};

}  // namespace dovra
