#pragma once

#include "foundation/StoreLock.hpp"
#include "storage/RecoveryCopy.hpp"
#include "storage/SealedFile.hpp"
#include "stores/AppStyleError.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra {

class SecureBox;

// The stored record of AppStyleStore: both keys are required when reading.
struct AppStyleData {
    std::map<std::string, std::string> styles;  // normalised app id → style identifier
    std::vector<std::string> recent;            // normalised app ids, newest first

    bool operator==(const AppStyleData&) const = default;
};

// One account's writing style per application and the applications recently dictated into,
// in "appstyles.sealed" of the account folder. No cache: every operation reads the file under
// the lock; a write takes the writer's turn and flushes with the lock let go. Once `isCurrent` says
// the account is closed, styles can no longer be set and removing or noting does nothing; reading
// still works.
class AppStyleStore {
public:
    // The styles an application may be given, in this order.
    static constexpr std::array<std::string_view, 5> styles = {"standard", "business", "academic",
                                                               "casual", "minutes"};
    static constexpr std::size_t recentLimit = 8;
    static constexpr std::size_t appLimit = 200;
    static constexpr std::size_t maxAppIDCharacters = 100;

    // `ownAppIDs` are never styled nor noted. Touches no file.
    AppStyleStore(const std::filesystem::path& accountDirectory,
                  std::shared_ptr<const SecureBox> box, std::function<bool()> isCurrent,
                  const std::vector<std::string>& ownAppIDs);
    AppStyleStore(const AppStyleStore&) = delete;
    AppStyleStore& operator=(const AppStyleStore&) = delete;

    // (app id, style), sorted by app id.
    std::vector<std::pair<std::string, std::string>> entries();
    // Newest first, at most recentLimit.
    std::vector<std::string> recentApps();

    // Throws AppStyleError, or the sealing or writing error.
    void setStyle(std::string_view app, std::string_view style);
    // Never fails; does nothing once the account is closed.
    void remove(std::string_view app);
    // The app's style, or `defaultStyle`. Answers also after the account closed.
    std::string style(std::optional<std::string_view> app, std::string_view defaultStyle);
    // Puts the app at the front of the recent list; never fails. Noting the app noted last by
    // this store again reads and writes nothing.
    void noteApp(std::optional<std::string_view> app);
    // From now on nothing is written, as once the account is closed; waits for a write under
    // way.
    void close();
    // Removes the file, ignoring failure.
    void erase();

    // Trimmed and lower-cased; none when empty, longer than 100 characters, or holding a
    // control, format or space-separator character, a tab, or one of \ / : * ? " < > |.
    static std::optional<std::string> normalizedAppID(std::optional<std::string_view> app);

    const SealedFile& file() const { return file_; }

private:
    AppStyleData loadLocked();
    // Whether writes may still happen: not closed and the account current. The caller holds
    // lock_.
    bool openLocked() const;
    // The writer's turn held; flushes with the lock let go. Throws accountChanged once closed.
    void writeLocked(const AppStyleData& data);
    bool isOwn(const std::string& normalizedID) const;

    SealedFile file_;
    std::function<bool()> isCurrent_;
    std::vector<std::string> own_;
    StoreLock lock_;  // guards recovery_, swept_, lastNoted_ and closed_; writes take their turn
    RecoveryCopy recovery_;
    bool swept_ = false;
    std::string lastNoted_;
    bool closed_ = false;
};

}  // namespace dovra
