#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include "shortcuts/KeyCode.hpp"

namespace dovra {

class X11InputConnection;

// One system-wide shortcut: the action runs on the main queue, in a later turn, whenever the
// combination is pressed, whichever application is in front. Presses only; auto-repeat and
// releases run nothing. Active exactly as long as the object lives. Main thread only.
//
// Keys and modifiers use the virtual key codes (49 Space, 53 Escape, 35 P, 9 V, 8 C, ...) and
// modifier masks (command 256, shift 512, option 2048, control 4096) the shortcut choices
// store; on X11 command is Super and option is Alt.
class GlobalHotKey {
public:
    static constexpr std::uint32_t kCommand = keymask::kSuper;
    static constexpr std::uint32_t kShift = keymask::kShift;
    static constexpr std::uint32_t kOption = keymask::kAlt;
    static constexpr std::uint32_t kControl = keymask::kControl;

    // Nothing when the desktop offers no global keys, the key is unknown, this process holds
    // the combination already, or another client has grabbed it (then nothing stays grabbed).
    static std::unique_ptr<GlobalHotKey> create(std::shared_ptr<X11InputConnection> connection,
                                                std::uint32_t keyCode, std::uint32_t modifiers,
                                                std::function<void()> action);
    ~GlobalHotKey();
    GlobalHotKey(const GlobalHotKey&) = delete;
    GlobalHotKey& operator=(const GlobalHotKey&) = delete;

    // Unique within the connection; never reused, also not after a refusal.
    std::uint32_t id() const { return id_; }

private:
    GlobalHotKey(std::shared_ptr<X11InputConnection> connection, std::uint32_t id);

    std::shared_ptr<X11InputConnection> connection_;
    std::uint32_t id_;
};

// The X keysym of a virtual key code; 0 when there is none.
unsigned long keysymForKeyCode(std::uint32_t keyCode);

}  // namespace dovra
