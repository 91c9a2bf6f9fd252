#pragma once

#include <string>

struct _AtspiAccessible;

namespace dovra {

// A shared reference to one object of the accessibility bus. Two references are equal when they
// name the same object (bus name and object path), however they were obtained.
class AccessibleRef {
public:
    AccessibleRef() = default;
    // Takes over one reference the caller owns (may be null).
    static AccessibleRef adopt(_AtspiAccessible* accessible);
    // Adds a reference of its own.
    static AccessibleRef retain(_AtspiAccessible* accessible);

    AccessibleRef(const AccessibleRef& other);
    AccessibleRef(AccessibleRef&& other) noexcept;
    AccessibleRef& operator=(AccessibleRef other) noexcept;
    ~AccessibleRef();

    _AtspiAccessible* get() const { return accessible_; }
    explicit operator bool() const { return accessible_ != nullptr; }
    std::string busName() const;
    std::string path() const;

    bool operator==(const AccessibleRef& other) const;

private:
    explicit AccessibleRef(_AtspiAccessible* accessible) : accessible_(accessible) {}
    _AtspiAccessible* accessible_ = nullptr;
};

}  // namespace dovra
