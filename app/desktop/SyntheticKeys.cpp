#include "desktop/SyntheticKeys.hpp"

#include "desktop/InjectedKeys.hpp"
#include "desktop/X11Display.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include <vector>

namespace dovra::SyntheticKeys {
namespace {

// Asked of each connection once: a server's extensions do not change while it runs, and a
// round trip less comes before a paste's keys.
bool hasXTest(Display* display) {
    static Display* asked = nullptr;
    static bool present = false;
    if (display != asked) {
        int event = 0;
        int error = 0;
        int major = 0;
        int minor = 0;
        present = XTestQueryExtension(display, &event, &error, &major, &minor) != 0;
        asked = display;
    }
    return present;
}

// Modifier keys that are down now, by keycode: the keys and the modifier map asked at once,
// one round trip.
std::vector<KeyCode> heldModifiers(Display* display) {
    std::vector<KeyCode> held;
    xcb_connection_t* connection = XGetXCBConnection(display);
    const xcb_query_keymap_cookie_t keysAsked = xcb_query_keymap(connection);
    const xcb_get_modifier_mapping_cookie_t mapAsked = xcb_get_modifier_mapping(connection);
    xcb_query_keymap_reply_t* keys = xcb_query_keymap_reply(connection, keysAsked, nullptr);
    xcb_get_modifier_mapping_reply_t* map =
        xcb_get_modifier_mapping_reply(connection, mapAsked, nullptr);
    if (keys != nullptr && map != nullptr) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map);
        const int count = xcb_get_modifier_mapping_keycodes_length(map);
        for (int i = 0; i < count; ++i) {
            const KeyCode code = codes[i];
            if (code == 0) continue;
            if ((keys->keys[code / 8] & (1 << (code % 8))) == 0) continue;
            bool known = false;
            for (KeyCode seen : held) known = known || seen == code;
            if (!known) held.push_back(code);
        }
    }
    std::free(keys);
    std::free(map);
    return held;
}

// Sends `chord` (modifiers first, the key last) with the held modifiers let go around it.
bool send(const std::vector<KeySym>& chord) {
    Display* display = x11Display();
    if (display == nullptr || !hasXTest(display)) return false;
    std::vector<KeyCode> codes;
    for (KeySym sym : chord) {
        const KeyCode code = XKeysymToKeycode(display, sym);
        if (code == 0) return false;
        codes.push_back(code);
    }
    // Each event is announced first so our own hold-key monitor does not take it for the user.
    auto fake = [display](KeyCode code, bool press) {
        InjectedKeys::announce(code, press);
        XTestFakeKeyEvent(display, code, press ? True : False, CurrentTime);
    };
    const std::vector<KeyCode> held = heldModifiers(display);
    for (KeyCode code : held) fake(code, false);
    for (KeyCode code : codes) fake(code, true);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) fake(*it, false);
    for (KeyCode code : held) fake(code, true);
    XFlush(display);
    return true;
}

}  // namespace

bool postPaste(bool terminalChord) {
    if (terminalChord) return send({XK_Control_L, XK_Shift_L, XK_v});
    return send({XK_Control_L, XK_v});
}

bool postDelete() { return send({XK_BackSpace}); }

}  // namespace dovra::SyntheticKeys
