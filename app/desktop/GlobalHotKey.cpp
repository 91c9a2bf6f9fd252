/*
 * Claims key combinations on the X root window and gives them up when their object is destroyed. A
 * request goes from key code to keysym to the keyboard's own keycode, is grabbed once per lock
 * variant, and ends as an entry in the connection's hotKeys_, which keeps the action under the
 * object's id. One refused variant undoes the whole request. The error trap is state shared by the
 * process, set and cleared within create, so two creations must not overlap.
 */
#include "desktop/GlobalHotKey.hpp"

#include "desktop/X11InputConnection.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <set>
#include <utility>
#include <vector>

namespace dovra {

namespace {

// Refusals of a grab arrive as X errors through Xlib's process-wide handler; it is swapped in
// only around our own grab requests.
Display* trapDisplay = nullptr;
bool trapped = false;
XErrorHandler previousHandler = nullptr;

// Takes in errors of the display being tried and passes those of another display to the handler
// that was there before. Xlib's default handler would end the program on a refused grab.
int trapError(Display* display, XErrorEvent* error) {
    if (display == trapDisplay) {
        trapped = true;
        return 0;
    }
    return previousHandler ? previousHandler(display, error) : 0;
}

// Every combination of the lock modifiers, so Caps, Num and Scroll Lock never hide a press.
std::vector<unsigned> lockVariants(const X11InputConnection& connection) {
    // A set, because a lock mask of 0 makes combinations coincide: with Caps 2, Num 16 and Scroll
    // 0 the eight rounds leave 0, 2, 16 and 18.
    std::set<unsigned> variants;
    for (unsigned caps : {0u, static_cast<unsigned>(LockMask)}) {
        for (unsigned num : {0u, connection.numLockMask()}) {
            for (unsigned scroll : {0u, connection.scrollLockMask()}) {
                variants.insert(caps | num | scroll);
            }
        }
    }
    return {variants.begin(), variants.end()};
}

// Super and Alt come from the connection because their bits depend on the keyboard mapping, while
// Shift and Control are fixed in X. Bits other than these four are dropped.
unsigned xModifiers(const X11InputConnection& connection, std::uint32_t modifiers) {
    unsigned mask = 0;
    if (modifiers & GlobalHotKey::kCommand) mask |= connection.superMask();
    if (modifiers & GlobalHotKey::kShift) mask |= ShiftMask;
    if (modifiers & GlobalHotKey::kOption) mask |= connection.altMask();
    if (modifiers & GlobalHotKey::kControl) mask |= ControlMask;
    return mask;
}

void ungrabAll(Display* display, Window root, unsigned keycode, unsigned modifiers,
               const std::vector<unsigned>& variants) {
    for (unsigned variant : variants) {
        XUngrabKey(display, static_cast<int>(keycode), modifiers | variant, root);
    }
}

}  // namespace

unsigned long keysymForKeyCode(std::uint32_t keyCode) {
    // The US layout's positions, as the shortcut choices name keys.
    static constexpr std::array<std::pair<std::uint32_t, unsigned long>, 51> table = {{
        {0, XK_a},      {1, XK_s},          {2, XK_d},
        {3, XK_f},      {4, XK_h},          {5, XK_g},
        {6, XK_z},      {7, XK_x},          {8, XK_c},
        {9, XK_v},      {11, XK_b},         {12, XK_q},
        {13, XK_w},     {14, XK_e},         {15, XK_r},
        {16, XK_y},     {17, XK_t},         {18, XK_1},
        {19, XK_2},     {20, XK_3},         {21, XK_4},
        {22, XK_6},     {23, XK_5},         {24, XK_equal},
        {25, XK_9},     {26, XK_7},         {27, XK_minus},
        {28, XK_8},     {29, XK_0},         {30, XK_bracketright},
        {31, XK_o},     {32, XK_u},         {33, XK_bracketleft},
        {34, XK_i},     {35, XK_p},         {36, XK_Return},
        {37, XK_l},     {38, XK_j},         {39, XK_apostrophe},
        {40, XK_k},     {41, XK_semicolon}, {42, XK_backslash},
        {43, XK_comma}, {44, XK_slash},     {45, XK_n},
        {46, XK_m},     {47, XK_period},    {48, XK_Tab},
        {49, XK_space}, {50, XK_grave},     {53, XK_Escape},
    }};
    // Codes without an entry, such as 10 or 52, give 0, which create refuses. Code 0 itself is a
    // valid key, so test the result and not the code.
    for (const auto& [code, keysym] : table) {
        if (code == keyCode) {
            return keysym;
        }
    }
    return 0;
}

GlobalHotKey::GlobalHotKey(std::shared_ptr<X11InputConnection> connection, std::uint32_t id)
    : connection_(std::move(connection)), id_(id) {}

std::unique_ptr<GlobalHotKey> GlobalHotKey::create(std::shared_ptr<X11InputConnection> connection,
                                                   std::uint32_t keyCode, std::uint32_t modifiers,
                                                   std::function<void()> action) {
    if (!connection || connection->status() != DesktopInputStatus::ready) {
        return nullptr;
    }
    const std::uint32_t id = connection->nextHotKeyID_++;
    Display* display = connection->display();
    const unsigned long keysym = keysymForKeyCode(keyCode);
    // Xlib also answers 0 when no key of the current mapping produces the keysym.
    const unsigned keycode = keysym ? XKeysymToKeycode(display, keysym) : 0;
    if (keycode == 0) {
        return nullptr;
    }
    const unsigned mask = xModifiers(*connection, modifiers);
    // The server lets one client grab a combination twice; this process holds it once.
    for (const auto& [otherId, entry] : connection->hotKeys_) {
        if (entry.keycode == keycode && entry.modifiers == mask) {
            return nullptr;
        }
    }
    const Window root = connection->rootWindow();
    const auto variants = lockVariants(*connection);

    // Errors of earlier requests must reach the old handler first, or they would be taken for a
    // refusal of this grab.
    XSync(display, False);
    trapDisplay = display;
    trapped = false;
    previousHandler = XSetErrorHandler(trapError);
    for (unsigned variant : variants) {
        XGrabKey(display, static_cast<int>(keycode), mask | variant, root, False, GrabModeAsync,
                 GrabModeAsync);
    }
    // XGrabKey does not report a refusal itself; the error arrives later. After this round trip
    // all the answers are in, and trapped is final.
    XSync(display, False);
    const bool refused = trapped;
    if (refused) {
        // Some variants may have been granted before one was refused. Ungrabbing those that were
        // not granted does no harm in X, and the trap is still set meanwhile.
        ungrabAll(display, root, keycode, mask, variants);
        XSync(display, False);
    }
    XSetErrorHandler(previousHandler);
    trapDisplay = nullptr;
    previousHandler = nullptr;
    // XSync can move events from the socket into Xlib's queue, where the socket no longer signals
    // them.
    connection->drainLater();
    if (refused) {
        return nullptr;
    }
    // The entry must be stored before the next line moves the connection away.
    connection->hotKeys_[id] = X11InputConnection::HotKeyEntry{keycode, mask, std::move(action)};
    return std::unique_ptr<GlobalHotKey>(new GlobalHotKey(std::move(connection), id));
}

GlobalHotKey::~GlobalHotKey() {
    auto found = connection_->hotKeys_.find(id_);
    if (found == connection_->hotKeys_.end()) {
        return;
    }
    // Moved out before the erase, which would destroy the keycode and modifiers needed for the
    // ungrab.
    const auto entry = std::move(found->second);
    connection_->hotKeys_.erase(found);
    ungrabAll(connection_->display(), connection_->rootWindow(), entry.keycode, entry.modifiers,
              lockVariants(*connection_));
    // Released means released: another program may grab the combination right after.
    XSync(connection_->display(), False);
    connection_->drainLater();
}

}  // namespace dovra
