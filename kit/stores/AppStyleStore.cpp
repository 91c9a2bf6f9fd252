/*
 * Keeps an account's style per application and its recent applications in one sealed file. Ids are
 * first brought to a single normalised spelling, and one that cannot be goes no further. Writers
 * take the writer's turn, load the record, change that copy and pass it to writeLocked, which asks
 * again whether the account is open before saving. Readers hold only the state lock and do not
 * ask. An unreadable record counts as empty, so the next successful write starts from nothing.
 */
#include "stores/AppStyleStore.hpp"

#include "foundation/AtomicWrite.hpp"
#include "foundation/Json.hpp"
#include "foundation/Log.hpp"
#include "foundation/Text.hpp"
#include "foundation/Utf8.hpp"
#include "storage/SecureBox.hpp"
#include "stores/TextEquality.hpp"

#include <nlohmann/json.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace dovra {
namespace {

constexpr const char* kFileName = "appstyles.sealed";

// The match is exact: "casual" is known, "Casual" is not.
bool isKnownStyle(std::string_view style) {
    return std::find(AppStyleStore::styles.begin(), AppStyleStore::styles.end(), style) !=
           AppStyleStore::styles.end();
}

// Characters that cannot be part of an app id: controls, format characters, space
// separators, and those that cannot appear in a file name somewhere.
bool isRefused(UChar32 c) {
    std::int8_t category = u_charType(c);
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_SPACE_SEPARATOR) {
        return true;
    }
    // The ASCII test must come before the cast: U+012F cut down to a char would be 0x2F, a slash,
    // and a harmless letter would be refused.
    return c == '\t' || (c < 0x80 && std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) !=
                                         std::string_view::npos);
}

// Strict: both keys, every style a text, every recent id a text.
AppStyleData decode(const Json& json) {
    const Json* styles = findMember(json, "styles");
    const Json* recent = findMember(json, "recent");
    if (styles == nullptr || recent == nullptr || !styles->is_object() || !recent->is_array()) {
        throw JsonError(JsonError::Kind::missingKey, "styles", "not an app style record");
    }
    AppStyleData data;
    for (const auto& [app, style] : styles->items()) {
        // Two stored keys that differ only in composition fall together here, and the one visited
        // later wins.
        data.styles[nfc(app)] = valueTo<std::string>(style, "styles");
    }
    for (const Json& app : *recent) data.recent.push_back(valueTo<std::string>(app, "recent"));
    return data;
}

Json encode(const AppStyleData& data) {
    Json styles = Json::object();
    for (const auto& [app, style] : data.styles) styles[app] = style;
    Json recent = Json::array();
    for (const std::string& app : data.recent) recent.push_back(app);
    return Json{{"styles", std::move(styles)}, {"recent", std::move(recent)}};
}

}  // namespace

// recovery_ is built from file_.url, so file_ must stay declared before it.
AppStyleStore::AppStyleStore(const std::filesystem::path& accountDirectory,
                             std::shared_ptr<const SecureBox> box, std::function<bool()> isCurrent,
                             const std::vector<std::string>& ownAppIDs)
    : file_{accountDirectory / kFileName, std::move(box)},
      isCurrent_(std::move(isCurrent)),
      recovery_(file_.url) {
    // Same case and composition as normalizedAppID gives, so that isOwn can compare the two.
    for (const std::string& app : ownAppIDs) own_.push_back(nfc(lowercasedRoot(app)));
}

// " Notes " becomes "notes", while "my notes" is refused for its inner space. Trimming comes
// first, so outer spaces neither count towards the length nor cause a refusal.
std::optional<std::string> AppStyleStore::normalizedAppID(std::optional<std::string_view> app) {
    if (!app) return std::nullopt;
    std::string id = lowercasedRoot(trimWhitespacesAndNewlines(*app));
    if (id.empty() || graphemeCount(id) > maxAppIDCharacters) return std::nullopt;
    const auto* s = reinterpret_cast<const std::uint8_t*>(id.data());
    const auto length = static_cast<std::int32_t>(id.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT moves i past a whole scalar, which is why the loop has no increment of its own.
        U8_NEXT(s, i, length, c);
        if (isRefused(c)) return std::nullopt;
    }
    // NFC so that ids written either way are one key.
    return nfc(id);
}

bool AppStyleStore::isOwn(const std::string& normalizedID) const {
    return std::any_of(own_.begin(), own_.end(),
                       [&](const std::string& own) { return sameText(own, normalizedID); });
}

// Changes swept_ and recovery_ even on behalf of a reader, so the caller must hold lock_. A
// missing file gives empty data and counts as readable; a failure to load or decode gives empty
// data and is noted as unreadable.
AppStyleData AppStyleStore::loadLocked() {
    if (!swept_) {
        // Set ahead of the sweep, so one store attempts it once.
        swept_ = true;
        sweepStaleTemporaries(file_.url.parent_path(), "", staleTemporaryAge,
                              std::chrono::system_clock::now());
    }
    AppStyleData data;
    try {
        if (std::optional<Json> json = file_.loadIfPresent()) data = decode(*json);
        recovery_.noteReadable();
    } catch (const std::exception&) {
        log::warn("app styles: the stored record is unreadable: {}", log::currentFailure());
        recovery_.noteUnreadable();
        return AppStyleData{};
    }
    // Dropped from this copy only; the file keeps such an entry until the next write saves the
    // copy.
    std::erase_if(data.styles, [](const auto& entry) { return !isKnownStyle(entry.second); });
    if (data.recent.size() > recentLimit) data.recent.resize(recentLimit);
    return data;
}

bool AppStyleStore::openLocked() const { return !closed_ && isCurrent_(); }

// Expects the complete record, because the save replaces both styles and recent ids.
void AppStyleStore::writeLocked(const AppStyleData& data) {
    if (!openLocked()) throw AppStyleError(AppStyleError::Kind::accountChanged);
    // Has to run while the earlier file is still in place, before the save below.
    recovery_.beforeWrite();
    // Encoded before the lock is let go, so the flush works on a finished record.
    const Json record = encode(data);
    lock_.outsideState([&] { file_.save(record); });
}

std::vector<std::pair<std::string, std::string>> AppStyleStore::entries() {
    std::lock_guard guard(lock_);
    AppStyleData data = loadLocked();
    // The map is ordered by the ids' bytes, which for UTF-8 is their order by scalars.
    return {data.styles.begin(), data.styles.end()};
}

std::vector<std::string> AppStyleStore::recentApps() {
    std::lock_guard guard(lock_);
    return loadLocked().recent;
}

// Arguments are judged before the account, so a bad id is reported as invalidApp even when the
// account has closed. Any throw before writeLocked leaves the file as it was.
void AppStyleStore::setStyle(std::string_view app, std::string_view style) {
    std::optional<std::string> id = normalizedAppID(app);
    if (!id || isOwn(*id)) throw AppStyleError(AppStyleError::Kind::invalidApp);
    if (!isKnownStyle(style)) throw AppStyleError(AppStyleError::Kind::invalidStyle);
    if (!isCurrent_()) throw AppStyleError(AppStyleError::Kind::accountChanged);

    StoreLock::Writing writing(lock_);
    AppStyleData data = loadLocked();
    // Only a new app can meet the limit: with 200 stored, changing the style of one of them passes
    // and a 201st app is refused.
    if (!data.styles.empty() && !data.styles.contains(*id) && data.styles.size() >= appLimit) {
        throw AppStyleError(AppStyleError::Kind::limitReached);
    }
    // The account may have closed while this call waited for its turn or read the file.
    if (!openLocked()) throw AppStyleError(AppStyleError::Kind::accountChanged);
    data.styles[*id] = std::string(style);
    writeLocked(data);
}

void AppStyleStore::remove(std::string_view app) {
    std::optional<std::string> id = normalizedAppID(app);
    if (!id || !isCurrent_()) return;
    StoreLock::Writing writing(lock_);
    AppStyleData data = loadLocked();
    // Nothing was stored for this app, so the file is not rewritten. The recent list is left alone
    // either way.
    if (data.styles.erase(*id) == 0) return;
    // Asked again just before writing: a write of a closed account must not bring its
    // folder back.
    if (!openLocked()) return;
    ignoringFailure("app styles: saving after a removal", [&] { writeLocked(data); });
}

std::string AppStyleStore::style(std::optional<std::string_view> app,
                                 std::string_view defaultStyle) {
    std::optional<std::string> id = normalizedAppID(app);
    // These cases are answered without taking the lock or reading the file.
    if (!id || isOwn(*id)) return std::string(defaultStyle);
    std::lock_guard guard(lock_);
    AppStyleData data = loadLocked();
    auto found = data.styles.find(*id);
    if (found == data.styles.end() || !isKnownStyle(found->second)) {
        return std::string(defaultStyle);
    }
    return found->second;
}

void AppStyleStore::noteApp(std::optional<std::string_view> app) {
    std::optional<std::string> id = normalizedAppID(app);
    if (!id || isOwn(*id)) return;
    {
        // The common case, the same app again, answered without waiting for a write's turn.
        std::lock_guard guard(lock_);
        if (!lastNoted_.empty() && sameText(lastNoted_, *id)) return;
    }
    StoreLock::Writing writing(lock_);
    // Asked again because another thread may have noted the same app between the check above and
    // this turn.
    if (!lastNoted_.empty() && sameText(lastNoted_, *id)) return;
    if (!openLocked()) return;
    AppStyleData data = loadLocked();
    // Removing the old place first makes this a move to the front: noting b in [a, b, c] gives [b,
    // a, c]. In a full list of 8, a new app pushes out the oldest.
    std::erase_if(data.recent, [&](const std::string& recent) { return sameText(recent, *id); });
    data.recent.insert(data.recent.begin(), *id);
    if (data.recent.size() > recentLimit) data.recent.resize(recentLimit);
    ignoringFailure("app styles: noting a recent application", [&] {
        writeLocked(data);
        // Set only after the save has succeeded, so an app whose write failed is tried again at
        // its next noting.
        lastNoted_ = *id;
    });
}

// Taking the writer's turn lets a save under way finish first; writers that come later find
// closed_ set in openLocked.
void AppStyleStore::close() {
    StoreLock::Writing writing(lock_);
    closed_ = true;
}

// Runs in the writer's turn, so it cannot cross a save. It does not set closed_: without an
// earlier close(), a later write can create the file again.
void AppStyleStore::erase() {
    StoreLock::Writing writing(lock_);
    file_.remove();
}

}  // namespace dovra
