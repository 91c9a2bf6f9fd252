#pragma once

#include <cstdint>

// The key codes and modifier masks in which the shortcut choices are stored and handed to the
// desktop layer. They are the values the settings files have always held, so a stored choice
// reads the same; the X11 layer translates them to its own key symbols and modifier bits.
namespace dovra::keycode {

inline constexpr std::uint16_t kSpace = 49;
inline constexpr std::uint16_t kEscape = 53;
// The right-hand Super key (Super_R).
inline constexpr std::uint16_t kRightSuper = 54;
// The right-hand Alt key (Alt_R).
inline constexpr std::uint16_t kRightAlt = 61;
// The Fn key, which X11 never reports.
inline constexpr std::uint16_t kFunction = 63;

}  // namespace dovra::keycode

namespace dovra::keymask {

inline constexpr std::uint32_t kSuper = 0x0100;
inline constexpr std::uint32_t kShift = 0x0200;
inline constexpr std::uint32_t kAlt = 0x0800;
inline constexpr std::uint32_t kControl = 0x1000;

// In a modifier event's flags: the right-hand key's own device bit, which tells it from the
// left-hand one.
inline constexpr std::uint64_t kRightSuperDevice = 0x10;
inline constexpr std::uint64_t kRightAltDevice = 0x40;

}  // namespace dovra::keymask
