#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/Bytes.hpp"

namespace dovra {

// One stored setting. The kinds stay apart on purpose: readers ask for "a data value, not a
// text" or count a setting "only when it is an integer", so bytes never read as text and an
// integer never reads as a Boolean (and a double never as an integer).
using DefaultsValue =
    std::variant<bool, std::int64_t, double, std::string, Bytes, std::vector<std::string>>;

namespace detail {
class DefaultsObserverList;
}

// Keeps an observer registered while it lives; releasing it (or reset) unregisters. A call
// already under way on another thread may still finish afterwards, so observers capture
// weak references to what they touch. Outliving the defaults is harmless.
class DefaultsObservation {
public:
    DefaultsObservation() = default;
    DefaultsObservation(std::weak_ptr<detail::DefaultsObserverList> list, std::uint64_t id);
    DefaultsObservation(DefaultsObservation&& other) noexcept;
    DefaultsObservation& operator=(DefaultsObservation&& other) noexcept;
    DefaultsObservation(const DefaultsObservation&) = delete;
    DefaultsObservation& operator=(const DefaultsObservation&) = delete;
    ~DefaultsObservation();

    void reset();
    explicit operator bool() const { return id_ != 0; }

private:
    std::weak_ptr<detail::DefaultsObserverList> list_;
    std::uint64_t id_ = 0;
};

// The settings of this user, by key. Safe to use from any thread; every read or write is
// atomic for the whole value.
//
// Observers are told the key after each change, on the thread that made it, with no lock of
// the defaults held (an observer may read or write the defaults). Application code that
// touches main-thread state must post to the main queue from there. A write that stores the
// value already there, or removes a missing key, changes nothing and tells no one.
class UserDefaults {
public:
    using Observer = std::function<void(const std::string& key)>;

    virtual ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    virtual std::optional<DefaultsValue> value(std::string_view key) const = 0;
    virtual void set(std::string_view key, DefaultsValue value) = 0;
    virtual void remove(std::string_view key) = 0;
    // All stored keys, sorted.
    virtual std::vector<std::string> keys() const = 0;

    // Each answers only when the stored value is of that kind; doubleValue also takes an
    // integer.
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<std::int64_t> integerValue(std::string_view key) const;
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<std::string> stringValue(std::string_view key) const;
    std::optional<Bytes> dataValue(std::string_view key) const;
    std::optional<std::vector<std::string>> stringArrayValue(std::string_view key) const;

    [[nodiscard]] DefaultsObservation observe(Observer observer);

protected:
    // The values by key, for implementations that keep them in memory. The helpers below take
    // no lock: each implementation guards its map with its own.
    using ValueMap = std::map<std::string, DefaultsValue, std::less<>>;

    UserDefaults();
    static std::optional<DefaultsValue> lookUp(const ValueMap& values, std::string_view key);
    // Answers false, and leaves the map as it was, when `key` already holds `value`.
    static bool store(ValueMap& values, std::string_view key, DefaultsValue value);
    static std::vector<std::string> keysOf(const ValueMap& values);
    // Calls every registered observer with `key`. Call with no lock held. When observers
    // throw, all of them still run and the first exception is rethrown afterwards.
    void notifyChanged(const std::string& key) const;

private:
    std::shared_ptr<detail::DefaultsObserverList> observers_;
};

}  // namespace dovra
