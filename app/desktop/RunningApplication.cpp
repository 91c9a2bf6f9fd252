#include "desktop/RunningApplication.hpp"

#include "desktop/X11Display.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace dovra {
namespace {

// The desktop-file ids a window may name, in the order they are trusted.
constexpr const char* kDesktopFileProperties[] = {"_GTK_APPLICATION_ID",
                                                  "_KDE_NET_WM_DESKTOP_FILE"};

// An atom only if some client made it already, as Xlib keeps it for the connection's life.
xcb_atom_t knownAtom(Display* display, const char* name) {
    return static_cast<xcb_atom_t>(XInternAtom(display, name, True));
}

// An atom asked for now and answered later; none while no client made it. Not kept: the
// window manager or an application may make it at any time.
class AtomRead {
public:
    AtomRead(xcb_connection_t* connection, std::string_view name)
        : connection_(connection),
          cookie_(xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()),
                                  name.data())) {}
    AtomRead(const AtomRead&) = delete;
    AtomRead& operator=(const AtomRead&) = delete;
    ~AtomRead() {
        if (!answered_) xcb_discard_reply(connection_, cookie_.sequence);
    }
    xcb_atom_t atom() {
        if (answered_) return atom_;
        answered_ = true;
        if (xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, cookie_, nullptr)) {
            atom_ = reply->atom;
            std::free(reply);
        }
        return atom_;
    }

private:
    xcb_connection_t* connection_;
    xcb_intern_atom_cookie_t cookie_;
    bool answered_ = false;
    xcb_atom_t atom_ = XCB_ATOM_NONE;
};

// A property read sent now and answered later; a window that vanished meanwhile answers an
// error, which reads as the property being unset.
class PropertyRead {
public:
    PropertyRead() = default;
    PropertyRead(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                 xcb_atom_t type, std::uint32_t longs)
        : connection_(property != XCB_ATOM_NONE ? connection : nullptr) {
        if (connection_ != nullptr)
            cookie_ = xcb_get_property(connection_, 0, window, property, type, 0, longs);
    }
    PropertyRead(const PropertyRead&) = delete;
    PropertyRead& operator=(const PropertyRead&) = delete;
    PropertyRead(PropertyRead&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)), cookie_(other.cookie_) {}
    PropertyRead& operator=(PropertyRead&& other) noexcept {
        discard();
        connection_ = std::exchange(other.connection_, nullptr);
        cookie_ = other.cookie_;
        return *this;
    }
    ~PropertyRead() { discard(); }

    // The first item of a 32-bit property.
    std::optional<std::uint32_t> cardinal() {
        std::optional<std::uint32_t> value;
        take([&](xcb_get_property_reply_t* reply) {
            if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
                value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        });
        return value;
    }
    // An 8-bit property's bytes, empty when unset.
    std::string text() {
        std::string value;
        take([&](xcb_get_property_reply_t* reply) {
            if (reply->format == 8)
                value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                             static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        });
        return value;
    }

private:
    template <typename F>
    void take(F&& read) {
        if (connection_ == nullptr) return;
        xcb_generic_error_t* error = nullptr;
        xcb_get_property_reply_t* reply =
            xcb_get_property_reply(std::exchange(connection_, nullptr), cookie_, &error);
        std::free(error);
        if (reply == nullptr) return;
        read(reply);
        std::free(reply);
    }
    void discard() {
        if (connection_ != nullptr)
            xcb_discard_reply(std::exchange(connection_, nullptr), cookie_.sequence);
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_get_property_cookie_t cookie_{};
};

// The text up to its first terminator: some writers end the text with one.
std::string untilTerminator(std::string value) {
    if (const auto end = value.find('\0'); end != std::string::npos) value.resize(end);
    return value;
}

}  // namespace

// The active window and the atoms of the desktop-file ids, asked at once: one round trip.
// The atoms' answers are read only when the application is read too.
class FrontApplicationQuestion::Read {
public:
    explicit Read(Display* display)
        : display_(display),
          connection_(XGetXCBConnection(display)),
          active_(connection_, static_cast<xcb_window_t>(DefaultRootWindow(display)),
                  knownAtom(display, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1),
          desktopFiles_{AtomRead(connection_, kDesktopFileProperties[0]),
                        AtomRead(connection_, kDesktopFileProperties[1])} {
        // On its way now, not when the first answer is awaited.
        xcb_flush(connection_);
    }

    std::optional<xcb_window_t> window() {
        const auto window = active_.cardinal();
        if (!window || *window == 0) return std::nullopt;
        return static_cast<xcb_window_t>(*window);
    }

    // The application of `window`: its properties asked all at once, one round trip.
    RunningApplication applicationOf(xcb_window_t window) {
        PropertyRead pid(connection_, window, knownAtom(display_, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                         1);
        PropertyRead names(connection_, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256);
        std::array<PropertyRead, std::size(kDesktopFileProperties)> desktopFiles;
        for (std::size_t i = 0; i < desktopFiles.size(); ++i)
            desktopFiles[i] = PropertyRead(connection_, window, desktopFiles_[i].atom(),
                                           XCB_GET_PROPERTY_TYPE_ANY, 256);
        RunningApplication app;
        app.window = window;
        if (const auto id = pid.cardinal()) app.processID = static_cast<int>(*id);
        // WM_CLASS holds the instance name, a terminator, then the class.
        const std::string both = names.text();
        if (const auto split = both.find('\0'); split != std::string::npos)
            app.windowClass = untilTerminator(both.substr(split + 1));
        std::string desktopFileID;
        for (PropertyRead& read : desktopFiles) {
            const std::string id = untilTerminator(read.text());
            if (desktopFileID.empty()) desktopFileID = id;
        }
        app.bundleIdentifier = applicationIdentifier(desktopFileID, app.windowClass);
        return app;
    }

private:
    Display* display_;
    xcb_connection_t* connection_;
    PropertyRead active_;
    std::array<AtomRead, std::size(kDesktopFileProperties)> desktopFiles_;
};

bool RunningApplication::isThisProgram() const { return processID == static_cast<int>(::getpid()); }

std::optional<std::string> applicationIdentifier(std::string_view desktopFileID,
                                                 std::string_view windowClass) {
    constexpr std::string_view kDesktopEnding = ".desktop";
    if (desktopFileID.size() > kDesktopEnding.size() && desktopFileID.ends_with(kDesktopEnding)) {
        desktopFileID.remove_suffix(kDesktopEnding.size());
    }
    if (!desktopFileID.empty()) return std::string(desktopFileID);
    if (!windowClass.empty()) return std::string(windowClass);
    return std::nullopt;
}

std::optional<RunningApplication> frontApplication() { return frontApplication(x11Display()); }

std::optional<RunningApplication> frontApplication(Display* display) {
    return frontApplicationAgain(display, std::nullopt);
}

std::optional<RunningApplication> frontApplicationAgain(
    const std::optional<RunningApplication>& lastSeen) {
    return frontApplicationAgain(x11Display(), lastSeen);
}

std::optional<RunningApplication> frontApplicationAgain(
    Display* display, const std::optional<RunningApplication>& lastSeen) {
    return FrontApplicationQuestion(display, lastSeen).answer();
}

FrontApplicationQuestion::FrontApplicationQuestion(std::optional<RunningApplication> lastSeen)
    : FrontApplicationQuestion(x11Display(), std::move(lastSeen)) {}

FrontApplicationQuestion::FrontApplicationQuestion(Display* display,
                                                   std::optional<RunningApplication> lastSeen)
    : read_(display != nullptr ? std::make_unique<Read>(display) : nullptr),
      lastSeen_(std::move(lastSeen)) {}

FrontApplicationQuestion::~FrontApplicationQuestion() = default;

std::optional<RunningApplication> FrontApplicationQuestion::answer() {
    if (!read_) return std::nullopt;
    const std::unique_ptr<Read> read = std::move(read_);
    const auto active = read->window();
    if (!active) return std::nullopt;
    // A window belongs to one client for its whole life: still active, it is still that
    // application.
    if (lastSeen_ && lastSeen_->window == *active) return std::move(lastSeen_);
    return read->applicationOf(*active);
}

}  // namespace dovra
