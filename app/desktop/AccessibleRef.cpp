/*
 * Each non-null instance holds one GObject reference: copies add one, moves hand theirs over and
 * leave null behind, and the destructor drops it. Equality tries the pointers first and falls back
 * on bus name and object path.
 */
#include "desktop/AccessibleRef.hpp"

#include <atspi/atspi.h>

#include <utility>

namespace dovra {

AccessibleRef AccessibleRef::adopt(_AtspiAccessible* accessible) {
    return AccessibleRef(accessible);
}

AccessibleRef AccessibleRef::retain(_AtspiAccessible* accessible) {
    if (accessible != nullptr) g_object_ref(accessible);
    return AccessibleRef(accessible);
}

AccessibleRef::AccessibleRef(const AccessibleRef& other) : accessible_(other.accessible_) {
    if (accessible_ != nullptr) g_object_ref(accessible_);
}

AccessibleRef::AccessibleRef(AccessibleRef&& other) noexcept
    : accessible_(std::exchange(other.accessible_, nullptr)) {}

// Taken by value, so the copy or move is done before the swap; the old reference is released when
// `other` goes, and self-assignment is harmless.
AccessibleRef& AccessibleRef::operator=(AccessibleRef other) noexcept {
    std::swap(accessible_, other.accessible_);
    return *this;
}

AccessibleRef::~AccessibleRef() {
    if (accessible_ != nullptr) g_object_unref(accessible_);
}

// A copy that outlives the reference; empty when the object, its application or the name is null.
std::string AccessibleRef::busName() const {
    if (accessible_ == nullptr || accessible_->parent.app == nullptr ||
        accessible_->parent.app->bus_name == nullptr)
        return {};
    return accessible_->parent.app->bus_name;
}

std::string AccessibleRef::path() const {
    if (accessible_ == nullptr || accessible_->parent.path == nullptr) return {};
    return accessible_->parent.path;
}

bool AccessibleRef::operator==(const AccessibleRef& other) const {
    if (accessible_ == other.accessible_) return true;
    if (accessible_ == nullptr || other.accessible_ == nullptr) return false;
    return busName() == other.busName() && path() == other.path();
}

}  // namespace dovra
