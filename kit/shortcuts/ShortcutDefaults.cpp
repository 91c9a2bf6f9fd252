/*
 * Reads the stored shortcut choices and supplies a default where none can be used. The hold and
 * toggle readers run the migration before they look, so an earlier installation gets its old
 * defaults written as stored choices, while a new one falls through to the defaults in the
 * readers.
 */
#include "shortcuts/ShortcutDefaults.hpp"

#include "foundation/UserDefaults.hpp"

#include <system_error>

namespace dovra::ShortcutDefaults {

namespace {

std::filesystem::path accountsFolderOf(const std::filesystem::path& appDirectory) {
    return appDirectory / "accounts";
}

}  // namespace

void migrateShortcutDefaults(UserDefaults& defaults, const std::filesystem::path& accountsFolder) {
    if (defaults.boolValue(kCheckedKey).value_or(false)) {
        return;
    }
    // Set before the evidence is examined, so a new installation is marked too and does not count
    // as an earlier one once its accounts folder appears.
    defaults.set(kCheckedKey, true);
    std::error_code error;
    // With the error code a failed look does not throw; it counts as no folder.
    const bool accountsExist = std::filesystem::exists(accountsFolder, error);
    if (!accountsExist && !defaults.value("livePanelSize") &&
        !defaults.value("recordingPanelPlacement")) {
        return;
    }
    // Hold and toggle are filled in separately, so a choice already stored for one survives.
    if (!defaults.value(kHoldChoiceKey)) {
        defaults.set(kHoldChoiceKey, std::string(toString(HoldKeyChoice::rightOption)));
    }
    if (!defaults.value(kToggleChoiceKey)) {
        defaults.set(kToggleChoiceKey, std::string(toString(ToggleShortcutChoice::controlOption)));
    }
}

HoldKeyChoice storedHoldChoice(UserDefaults& defaults, const std::filesystem::path& appDirectory) {
    migrateShortcutDefaults(defaults, accountsFolderOf(appDirectory));
    const auto raw = defaults.stringValue(kHoldChoiceKey);
    return raw ? holdKeyChoiceFromString(*raw).value_or(HoldKeyChoice::rightCommand)
               : HoldKeyChoice::rightCommand;
}

ToggleShortcutChoice storedToggleChoice(UserDefaults& defaults,
                                        const std::filesystem::path& appDirectory) {
    migrateShortcutDefaults(defaults, accountsFolderOf(appDirectory));
    const auto raw = defaults.stringValue(kToggleChoiceKey);
    return raw ? toggleShortcutChoiceFromString(*raw).value_or(ToggleShortcutChoice::controlShift)
               : ToggleShortcutChoice::controlShift;
}

// This choice has no part in the migration, so the defaults can be const.
LastResultShortcutChoice storedLastResultChoice(const UserDefaults& defaults) {
    const auto raw = defaults.stringValue(kLastResultChoiceKey);
    return raw ? lastResultShortcutChoiceFromString(*raw).value_or(
                     LastResultShortcutChoice::controlCommand)
               : LastResultShortcutChoice::controlCommand;
}

}  // namespace dovra::ShortcutDefaults
