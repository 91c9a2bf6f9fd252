/*
 * Finds the object that holds the keyboard focus in the front application over AT-SPI, reads its
 * kind, text and selection, and can set its selection. A reading first tries the object the focus
 * events named and searches the active window only when that one no longer holds. Offsets leave
 * and enter as UTF-16 units, converted according to how the toolkit counts. Objects can vanish
 * between any two calls, so a failed call becomes an empty or false answer, and most of those end
 * the reading early.
 */
#include "desktop/FocusedElement.hpp"

#include "desktop/AccessibilityTrust.hpp"
#include "desktop/FocusTracker.hpp"
#include "desktop/RunningApplication.hpp"
#include "foundation/Text.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <unistd.h>

namespace dovra {
namespace {

// Every call to another application waits at most this long.
constexpr int kTimeoutMs = 500;
// The most objects one search for the focused object visits.
constexpr int kSearchLimit = 4000;
// The deepest a focused object may sit below its application.
constexpr int kDepthLimit = 64;

// The static initialiser runs the setup once and keeps its answer, so a failed start is not tried
// again.
bool ensureAtspi() {
    static const bool ready = [] {
        // atspi_init answers 0 when it initialised the library and 1 when that had been done
        // already; both are good.
        const int status = atspi_init();
        if (status != 0 && status != 1) return false;
        // Before the short limit: the registration waits for the registry's answer, so the
        // listener is in place when it returns. Cut short on a slow desktop, it would return
        // first, and the applications would not send the next focus changes.
        FocusTracker::start();
        atspi_set_timeout(kTimeoutMs, kTimeoutMs);
        return true;
    }();
    return ready;
}

// Frees a GError, answering whether there was one.
bool failed(GError*& error) {
    if (error == nullptr) return false;
    g_error_free(error);
    // Back to null, because GLib expects the error variable to be null when it is passed to the
    // next call.
    error = nullptr;
    return true;
}

std::optional<AtspiRole> roleOf(AtspiAccessible* accessible) {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(accessible, &error);
    if (failed(error)) return std::nullopt;
    return role;
}

// A state set that cannot be had counts as the state being absent, so a vanished object reads as
// not focused, not active and not editable.
bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    if (states == nullptr) return false;
    const bool contains = atspi_state_set_contains(states, state) != FALSE;
    g_object_unref(states);
    return contains;
}

// 0 stands for a process that could not be found out; callers test for a positive number.
int processOf(AtspiAccessible* accessible) {
    GError* error = nullptr;
    const guint pid = atspi_accessible_get_process_id(accessible, &error);
    if (failed(error)) return 0;
    return static_cast<int>(pid);
}

std::vector<AccessibleRef> childrenOf(AtspiAccessible* accessible) {
    std::vector<AccessibleRef> children;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(accessible, &error);
    if (failed(error) || count <= 0) return children;
    children.reserve(static_cast<std::size_t>(count));
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, &error);
        // A child that fails is skipped, not fatal, so the result can be shorter than the count
        // and its positions need not match the indices on the bus.
        if (failed(error) || child == nullptr) continue;
        children.push_back(AccessibleRef::adopt(child));
    }
    return children;
}

// These roles count as text entry without a look at their states; textEntryState asks objects of
// other roles whether they are editable.
bool isEntryRole(AtspiRole role) {
    switch (role) {
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_PASSWORD_TEXT:
        case ATSPI_ROLE_COMBO_BOX:
        case ATSPI_ROLE_TERMINAL:
            return true;
        default:
            return false;
    }
}

// The focused object below `window`, through the collection interface when the application
// offers it, else by walking the visible part of the tree.
AccessibleRef focusedBelow(const AccessibleRef& window) {
    if (AtspiCollection* collection = atspi_accessible_get_collection_iface(window.get())) {
        GArray* wanted = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
        const AtspiStateType focused = ATSPI_STATE_FOCUSED;
        g_array_append_val(wanted, focused);
        AtspiStateSet* states = atspi_state_set_new(wanted);
        g_array_free(wanted, TRUE);
        AtspiMatchRule* rule = atspi_match_rule_new(
            states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
            ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
        g_object_unref(states);
        GError* error = nullptr;
        // Asks for one match at most. An error or an empty answer is not final: the walk below
        // still runs.
        GArray* matches = atspi_collection_get_matches(
            collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
        g_object_unref(rule);
        g_object_unref(collection);
        AccessibleRef found;
        if (!failed(error) && matches != nullptr) {
            for (guint i = 0; i < matches->len; ++i) {
                AtspiAccessible* match = g_array_index(matches, AtspiAccessible*, i);
                if (!found && match != nullptr) {
                    // Takes a reference of its own, since the loop releases the one that came with
                    // the array.
                    found = AccessibleRef::retain(match);
                }
                if (match != nullptr) g_object_unref(match);
            }
        }
        if (matches != nullptr) g_array_free(matches, TRUE);
        if (found) return found;
    }
    // Used as a stack for a depth-first walk. Children are pushed in reverse, so the first child
    // is popped first and the tree is visited in its own order.
    std::vector<AccessibleRef> pending{window};
    int visited = 0;
    // The limit counts visited objects, because each one costs calls to the other application;
    // when it is reached, the answer is an empty reference.
    while (!pending.empty() && visited < kSearchLimit) {
        AccessibleRef node = std::move(pending.back());
        pending.pop_back();
        ++visited;
        AtspiStateSet* states = atspi_accessible_get_state_set(node.get());
        const bool isFocused =
            states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
        // Hidden subtrees are skipped, and so are containers that manage their descendants, such
        // as large tables, whose children may be very many and short-lived.
        const bool descend = states != nullptr &&
                             atspi_state_set_contains(states, ATSPI_STATE_SHOWING) &&
                             !atspi_state_set_contains(states, ATSPI_STATE_MANAGES_DESCENDANTS);
        if (states != nullptr) g_object_unref(states);
        // The window itself may report the focus; it is not taken as the element, and the walk
        // goes on below it, even when it does not report itself as showing.
        if (isFocused && !(node == window)) return node;
        if (descend || node == window) {
            auto children = childrenOf(node.get());
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                pending.push_back(std::move(*it));
        }
    }
    return {};
}

// A window without an element means that the active window was found but no focused object in it;
// both empty means that no active window was found.
struct FocusSearch {
    AccessibleRef window;
    AccessibleRef element;
    // The element's process when the search already asked the bus for it, else 0: each asking
    // is a call to the bus.
    int processID = 0;
};

// The top-level window that holds `element`: its ancestor just below the application.
AccessibleRef windowOf(const AccessibleRef& element) {
    // Climbs until the parent is the application. For an entry in a panel in a frame, node goes
    // from entry to panel to frame, and the frame is returned. An element directly below the
    // application is returned itself. A failed call or a chain deeper than the limit gives an
    // empty reference.
    AccessibleRef node = element;
    for (int depth = 0; depth < kDepthLimit; ++depth) {
        GError* error = nullptr;
        AccessibleRef parent =
            AccessibleRef::adopt(atspi_accessible_get_parent(node.get(), &error));
        if (failed(error) || !parent) return {};
        const auto role = roleOf(parent.get());
        if (!role) return {};
        if (*role == ATSPI_ROLE_APPLICATION) return node;
        node = std::move(parent);
    }
    return {};
}

// The object the focus events last named, while it still holds the focus in an active window
// of the front application (not of this process). Stale or gone: nothing, and the caller
// searches instead.
std::optional<FocusSearch> trackedFocus(const std::optional<RunningApplication>& front, int self) {
    const auto tracked = FocusTracker::last();
    if (!tracked) return std::nullopt;
    // libatspi keeps states in a cache; without clearing it, the check could pass on a focus that
    // has already moved on.
    atspi_accessible_clear_cache(tracked->get());
    if (!hasState(tracked->get(), ATSPI_STATE_FOCUSED)) return std::nullopt;
    const int pid = processOf(tracked->get());
    if (pid <= 0 || pid == self) return std::nullopt;
    // When the front application is unknown, any process but this one is accepted.
    if (front && front->processID > 0 && pid != front->processID) return std::nullopt;
    AccessibleRef window = windowOf(*tracked);
    // The element being its own top-level window names no object inside it, so the search takes
    // over.
    if (!window || window == *tracked) return std::nullopt;
    atspi_accessible_clear_cache(window.get());
    // An object can keep its focused state while its window is in the background, so the window
    // must be active too.
    if (!hasState(window.get(), ATSPI_STATE_ACTIVE)) return std::nullopt;
    return FocusSearch{std::move(window), *tracked, pid};
}

// The process searchFocus(front) looks in; 0 for any.
int searchedProcess(const std::optional<RunningApplication>& front) {
    // Reduces a front application to what the search depends on: two fronts with equal answers
    // lead to the same search, which lets readFocusedElement keep an early result.
    return front && front->processID > 0 ? front->processID : 0;
}

// The active window of the front application and the object focused in it: the one the focus
// events named when it is still valid, else found by searching. Applications of this process
// are never asked: their answers come from this very thread.
FocusSearch searchFocus(const std::optional<RunningApplication>& front) {
    FocusSearch result;
    const int self = static_cast<int>(::getpid());
    if (auto tracked = trackedFocus(front, self)) return std::move(*tracked);
    AccessibleRef desktop = AccessibleRef::adopt(atspi_get_desktop(0));
    if (!desktop) return result;
    for (const AccessibleRef& app : childrenOf(desktop.get())) {
        const int pid = processOf(app.get());
        if (pid == self) continue;
        if (front && front->processID > 0 && pid != front->processID) continue;
        for (const AccessibleRef& window : childrenOf(app.get())) {
            atspi_accessible_clear_cache(window.get());
            if (!hasState(window.get(), ATSPI_STATE_ACTIVE)) continue;
            result.window = window;
            result.element = focusedBelow(window);
            if (result.element) atspi_accessible_clear_cache(result.element.get());
            // The first active window ends the search, even when nothing focused was found in it.
            return result;
        }
    }
    return result;
}

// The element's whole text, and whether its offsets count UTF-16 units rather than code
// points as the bus defines them (some toolkits pass their own string indices through).
struct ElementText {
    std::string value;
    bool countsUtf16 = false;
};

std::optional<ElementText> readText(AtspiText* text) {
    GError* error = nullptr;
    const gint count = atspi_text_get_character_count(text, &error);
    if (failed(error) || count < 0) return std::nullopt;
    gchar* raw = atspi_text_get_text(text, 0, count, &error);
    if (failed(error) || raw == nullptr) return std::nullopt;
    ElementText result{raw, false};
    g_free(raw);
    const auto scalars = static_cast<gint>(scalarCount(result.value));
    const auto units = static_cast<gint>(utf16Length(result.value));
    // The two counts differ only when a character lies outside the basic plane. The letter a
    // followed by one emoji has 2 code points and 3 UTF-16 units, so a reported 3 means UTF-16.
    // When both counts agree the offsets do too, and a count that fits neither is treated as code
    // points.
    result.countsUtf16 = count != scalars && count == units;
    return result;
}

std::int64_t toUtf16(const ElementText& text, std::int64_t offset) {
    return text.countsUtf16 ? offset : utf16OffsetOfCodePoint(text.value, offset);
}

std::int64_t fromUtf16(const ElementText& text, std::int64_t offset) {
    return text.countsUtf16 ? offset : codePointOffsetOfUtf16(text.value, offset);
}

}  // namespace

// Steps over whole characters by their lead byte; a four-byte one takes a surrogate pair, so two
// units. In a, emoji, b the code point offset 2 becomes 1 + 2 = 3.
std::int64_t utf16OffsetOfCodePoint(std::string_view utf8, std::int64_t codePoints) {
    std::int64_t units = 0;
    std::int64_t seen = 0;
    std::size_t i = 0;
    while (seen < codePoints && i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        units += width == 4 ? 2 : 1;
        i += width;
        ++seen;
    }
    // An offset past the end keeps its excess, one unit for each missing code point: 5 in the text
    // ab gives 2 + 3 = 5.
    return units + (codePoints - seen);
}

std::int64_t codePointOffsetOfUtf16(std::string_view utf8, std::int64_t utf16Units) {
    std::int64_t units = 0;
    std::int64_t points = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::int64_t step = width == 4 ? 2 : 1;
        // An offset inside a surrogate pair falls back to the start of its character: 1 in a text
        // that begins with an emoji gives 0.
        if (units + step > utf16Units) break;
        units += step;
        i += width;
        ++points;
    }
    // The excess is added only when the whole text was walked; otherwise the remainder comes from
    // a split pair and must be dropped.
    return points + (utf16Units > units && i >= utf8.size() ? utf16Units - units : 0);
}

bool isSecureTextField(const AccessibleRef& element) {
    if (!element) return false;
    const auto role = roleOf(element.get());
    return role && *role == ATSPI_ROLE_PASSWORD_TEXT;
}

// Three answers: nothing when the role cannot be read, true for an entry role, else whether the
// object reports itself editable.
std::optional<bool> textEntryState(const AccessibleRef& element) {
    if (!element) return std::nullopt;
    const auto role = roleOf(element.get());
    if (!role) return std::nullopt;
    if (isEntryRole(*role)) return true;
    return hasState(element.get(), ATSPI_STATE_EDITABLE);
}

namespace {

// readTextField of an element whose process is known (0: not yet).
std::optional<FocusedField> readTextFieldOf(const AccessibleRef& element, int processID) {
    if (!element || !ensureAtspi()) return std::nullopt;
    FocusedField field;
    field.element = element;
    field.processID = processID > 0 ? processID : processOf(element.get());
    if (isSecureTextField(element)) {
        // Returns before the text interface is asked for, so the content of a password field is
        // not fetched; text and selection are placeholders.
        field.snapshot = FieldSnapshot{"", 0, 0, true};
        return field;
    }
    // Labels expose text too; only what takes text counts as a field.
    if (textEntryState(element) != true) return std::nullopt;
    AtspiText* text = atspi_accessible_get_text_iface(element.get());
    if (text == nullptr) return std::nullopt;
    std::optional<FocusedField> result;
    if (const auto content = readText(text)) {
        GError* error = nullptr;
        gint start = -1;
        gint end = -1;
        const gint selections = atspi_text_get_n_selections(text, &error);
        if (!failed(error) && selections > 0) {
            if (AtspiRange* range = atspi_text_get_selection(text, 0, &error)) {
                // Puts the ends in order, in case the application reports a selection made
                // backwards with its end first.
                start = std::min(range->start_offset, range->end_offset);
                end = std::max(range->start_offset, range->end_offset);
                g_free(range);
            }
            // Clears an error left by the selection call, so the caret call below starts with a
            // null one.
            failed(error);
        }
        // No selection, an empty one or a failed reading falls back to the caret, which gives a
        // range of length 0. If the caret fails too, start is -1 and there is no field.
        if (start < 0 || end <= start) {
            const gint caret = atspi_text_get_caret_offset(text, &error);
            start = end = failed(error) ? -1 : caret;
        }
        if (start >= 0) {
            const std::int64_t location = toUtf16(*content, start);
            // Both ends are converted before subtracting, since the length changes with the unit:
            // one selected emoji is 1 code point but 2 UTF-16 units.
            const std::int64_t length = toUtf16(*content, end) - location;
            field.snapshot = FieldSnapshot{content->value, location, length, false};
            result = field;
        }
    }
    g_object_unref(text);
    return result;
}

}  // namespace

std::optional<FocusedField> readTextField(const AccessibleRef& element) {
    return readTextFieldOf(element, 0);
}

// Takes UTF-16 units as readTextField gives them. The answer is what the application reported for
// the call; the selection is not read back.
bool writeSelection(const AccessibleRef& element, std::int64_t location, std::int64_t length) {
    if (!element || location < 0 || length < 0 || !ensureAtspi()) return false;
    AtspiText* text = atspi_accessible_get_text_iface(element.get());
    if (text == nullptr) return false;
    bool done = false;
    if (const auto content = readText(text)) {
        const auto start = static_cast<gint>(fromUtf16(*content, location));
        // The end is converted as an offset in the text; converting the length alone would count
        // characters from the start of the text instead of from the selection.
        const auto end = static_cast<gint>(fromUtf16(*content, location + length));
        GError* error = nullptr;
        if (length == 0) {
            done = atspi_text_set_caret_offset(text, start, &error) != FALSE && !failed(error);
        } else {
            const gint selections = atspi_text_get_n_selections(text, &error);
            // An existing selection is changed in place; with none, or when the change is refused,
            // a new one is added.
            if (!failed(error) && selections > 0) {
                done = atspi_text_set_selection(text, 0, start, end, &error) != FALSE;
                if (failed(error)) done = false;
            }
            if (!done) {
                done = atspi_text_add_selection(text, start, end, &error) != FALSE;
                if (failed(error)) done = false;
            }
        }
        // When the caret call answers FALSE, the && above skips failed(error), so an error it set
        // is freed here.
        failed(error);
    }
    g_object_unref(text);
    return done;
}

std::optional<FocusedElement> readFocusedElement(
    const std::optional<RunningApplication>& lastSeenFront) {
    if (!isAccessibilityTrusted() || !ensureAtspi()) return std::nullopt;
    // The search for the earlier front's focus overlaps the X round trip; it stands when the
    // answer names the same process.
    FrontApplicationQuestion asked(lastSeenFront);
    FocusSearch found;
    const bool searchedEarly = lastSeenFront && !lastSeenFront->isThisProgram();
    if (searchedEarly) found = searchFocus(lastSeenFront);
    const auto front = asked.answer();
    const bool usableFront = front && front->processID >= 1;
    // With 1200 seen last, an answer of 1200 keeps the early result, while 1350 discards it and
    // searches again. An unknown front compares as 0, which leads to a search through all other
    // processes.
    if (!searchedEarly || searchedProcess(front) != searchedProcess(lastSeenFront)) {
        found = {};
        // With this program in front, found stays empty and the record below carries only the
        // process.
        if (!(front && front->isThisProgram())) found = searchFocus(front);
    }
    if (found.element) {
        FocusedElement record;
        const int pid = found.processID > 0 ? found.processID : processOf(found.element.get());
        // Prefers the element's own process; the front application's stands in when the bus could
        // not tell.
        record.processID = pid > 0 ? pid : (usableFront ? front->processID : 0);
        record.window = found.window;
        record.element = found.element;
        record.field = readTextFieldOf(found.element, pid);
        const auto role = roleOf(found.element.get());
        record.isTerminal = role && *role == ATSPI_ROLE_TERMINAL;
        if (record.field) {
            record.isSecure = record.field->snapshot.isSecure;
            record.isTextEntry = true;
        } else {
            // Without a readable field the kind is still worked out from role and states;
            // isTextEntry stays empty when the role cannot be read.
            record.isSecure = isSecureTextField(found.element);
            record.isTextEntry = textEntryState(found.element);
        }
        return record;
    }
    // No focused object was found, but the application is known: the record names its process, and
    // the active window if there was one, and leaves the element empty.
    if (usableFront) {
        FocusedElement record;
        record.processID = front->processID;
        if (found.window) record.window = found.window;
        return record;
    }
    return std::nullopt;
}

std::optional<FocusedElement> readFocusedElement() { return readFocusedElement(std::nullopt); }

// Nothing means that it could not be told, which callers must keep apart from false, a focused
// object of another role. Accessibility trust is not checked here.
std::optional<bool> focusedElementIsTerminal(const std::optional<RunningApplication>& front) {
    if (!ensureAtspi() || (front && front->isThisProgram())) return std::nullopt;
    const FocusSearch found = searchFocus(front);
    if (!found.element) return std::nullopt;
    const auto role = roleOf(found.element.get());
    if (!role) return std::nullopt;
    return *role == ATSPI_ROLE_TERMINAL;
}

std::optional<FocusedField> readFocusedField() {
    if (!isAccessibilityTrusted() || !ensureAtspi()) return std::nullopt;
    const auto front = frontApplication();
    if (front && front->isThisProgram()) return std::nullopt;
    const FocusSearch found = searchFocus(front);
    if (!found.element) return std::nullopt;
    // Hands on the process the search may have learned already, which saves another call to the
    // bus.
    return readTextFieldOf(found.element, found.processID);
}

// Takes no step on the application, so setEnhancedUserInterface, which calls only this and the
// equally empty restore, has no effect either.
void prepareAccessibility(const std::optional<RunningApplication>&) {}

void setEnhancedUserInterface(const std::optional<RunningApplication>& application) {
    restoreEnhancedUserInterface();
    prepareAccessibility(application);
}

void restoreEnhancedUserInterface() {}

}  // namespace dovra
