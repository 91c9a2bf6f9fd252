/*
 * Supplies the typed getters, map helpers and change notices that concrete settings stores build
 * on. A subclass implements the storage calls and runs notifyChanged after a change, once its own
 * lock is released. UserDefaults owns the observer list, while each DefaultsObservation holds a
 * weak pointer and an id, so either may be destroyed first.
 */
#include "foundation/UserDefaults.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace dovra {
namespace detail {

// mutex_ guards the vector and the id counter but is not held while observers run, so an observer
// may register or release observers from inside a call.
class DefaultsObserverList {
public:
    std::uint64_t add(UserDefaults::Observer observer) {
        auto entry = std::make_shared<Entry>();
        entry->observer = std::move(observer);
        std::lock_guard lock(mutex_);
        entry->id = ++lastID_;
        entries_.push_back(std::move(entry));
        // entry has been moved from by now, so the id comes from lastID_, still under the lock.
        return lastID_;
    }

    // Erasing alone would not stop a notify already under way, whose snapshot still holds the
    // entry, so the entry is also marked inactive. An unknown id does nothing.
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if ((*it)->id == id) {
                (*it)->active = false;
                entries_.erase(it);
                return;
            }
        }
    }

    // The snapshot shares ownership, so an entry stays alive while its observer runs even if it is
    // removed meanwhile. Observers added during the loop first hear of the next change.
    void notify(const std::string& key) {
        std::vector<std::shared_ptr<Entry>> snapshot;
        {
            std::lock_guard lock(mutex_);
            snapshot = entries_;
        }
        std::exception_ptr first;
        for (const auto& entry : snapshot) {
            if (!entry->active) {
                continue;  // released after the snapshot was taken
            }
            try {
                entry->observer(key);
            } catch (...) {
                if (!first) {
                    first = std::current_exception();
                }
            }
        }
        if (first) {
            std::rethrow_exception(first);
        }
    }

private:
    struct Entry {
        std::uint64_t id = 0;
        // Atomic because notify reads it without mutex_ while remove may be writing it.
        std::atomic<bool> active{true};
        UserDefaults::Observer observer;
    };

    std::mutex mutex_;
    // Incremented before use, so ids start at 1 and 0 can mean "not registered" in
    // DefaultsObservation.
    std::uint64_t lastID_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace detail

DefaultsObservation::DefaultsObservation(std::weak_ptr<detail::DefaultsObserverList> list,
                                         std::uint64_t id)
    : list_(std::move(list)), id_(id) {}

// Zeroing the source's id keeps its destructor from unregistering the observer that was just
// handed over.
DefaultsObservation::DefaultsObservation(DefaultsObservation&& other) noexcept
    : list_(std::move(other.list_)), id_(std::exchange(other.id_, 0)) {}

DefaultsObservation& DefaultsObservation::operator=(DefaultsObservation&& other) noexcept {
    // The registration held so far is released first. Without the self test, assigning an object
    // to itself would unregister its observer.
    if (this != &other) {
        reset();
        list_ = std::move(other.list_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

DefaultsObservation::~DefaultsObservation() { reset(); }

// May be called repeatedly: the id is 0 after the first call. If the defaults are already gone,
// lock gives null and there is nothing to remove.
void DefaultsObservation::reset() {
    if (id_ == 0) {
        return;
    }
    if (auto list = list_.lock()) {
        list->remove(id_);
    }
    list_.reset();
    id_ = 0;
}

UserDefaults::UserDefaults() : observers_(std::make_shared<detail::DefaultsObserverList>()) {}

UserDefaults::~UserDefaults() = default;

namespace {

// Matches the stored kind exactly: an integer 1 asked for as bool gives nullopt. The value is
// moved out of the local optional, not out of the store.
template <class T>
std::optional<T> valueOfKind(const UserDefaults& defaults, std::string_view key) {
    std::optional<DefaultsValue> stored = defaults.value(key);
    if (!stored) {
        return std::nullopt;
    }
    if (T* typed = std::get_if<T>(&*stored)) {
        return std::move(*typed);
    }
    return std::nullopt;
}

}  // namespace

std::optional<bool> UserDefaults::boolValue(std::string_view key) const {
    return valueOfKind<bool>(*this, key);
}

std::optional<std::int64_t> UserDefaults::integerValue(std::string_view key) const {
    return valueOfKind<std::int64_t>(*this, key);
}

std::optional<double> UserDefaults::doubleValue(std::string_view key) const {
    std::optional<DefaultsValue> stored = value(key);
    if (!stored) {
        return std::nullopt;
    }
    if (const double* number = std::get_if<double>(&*stored)) {
        return *number;
    }
    // An integer 7 reads as 7.0; magnitudes beyond 2^53 may be rounded.
    if (const std::int64_t* integer = std::get_if<std::int64_t>(&*stored)) {
        return static_cast<double>(*integer);
    }
    return std::nullopt;
}

std::optional<std::string> UserDefaults::stringValue(std::string_view key) const {
    return valueOfKind<std::string>(*this, key);
}

std::optional<Bytes> UserDefaults::dataValue(std::string_view key) const {
    return valueOfKind<Bytes>(*this, key);
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayValue(std::string_view key) const {
    return valueOfKind<std::vector<std::string>>(*this, key);
}

// The observer can be called as soon as add returns. Dropping the returned handle unregisters it
// at once.
DefaultsObservation UserDefaults::observe(Observer observer) {
    std::uint64_t id = observers_->add(std::move(observer));
    return DefaultsObservation(observers_, id);
}

void UserDefaults::notifyChanged(const std::string& key) const { observers_->notify(key); }

// Returns a copy, which stays valid after the caller releases the lock on its map.
std::optional<DefaultsValue> UserDefaults::lookUp(const ValueMap& values, std::string_view key) {
    auto it = values.find(key);
    if (it == values.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The result tells the caller whether there is a change to announce. Variants of different kinds
// are unequal, so replacing integer 1 with double 1.0 counts as a change.
bool UserDefaults::store(ValueMap& values, std::string_view key, DefaultsValue value) {
    auto it = values.find(key);
    if (it != values.end()) {
        if (it->second == value) {
            return false;
        }
        it->second = std::move(value);
    } else {
        values.emplace(std::string(key), std::move(value));
    }
    return true;
}

// std::map iterates in key order, which gives the sorted order that keys() promises.
std::vector<std::string> UserDefaults::keysOf(const ValueMap& values) {
    std::vector<std::string> names;
    names.reserve(values.size());
    for (const auto& [name, value] : values) {
        names.push_back(name);
    }
    return names;
}

}  // namespace dovra
