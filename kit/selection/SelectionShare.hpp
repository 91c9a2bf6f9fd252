#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dovra {

class SecretStore;
struct VoiceOptions;

// Three selection values the kit offers to other processes of the product through a shared
// secret-store group: the options to polish with, the reading target and the display
// language. The group is a build setting; without a usable one there is no store and every
// operation does nothing or finds nothing. Nothing here fails: store and coding errors are
// logged and read as absence. No state, no lock; any thread.
namespace SelectionShare {

inline constexpr std::string_view service = "com.ostrel.voice.action";
inline constexpr std::string_view polishOptionsKey = "polish-options";
inline constexpr std::string_view readingTargetKey = "reading-target";
inline constexpr std::string_view displayLanguageKey = "display-language";

// A configured group is usable when it is not empty and begins with neither "$(" (an
// unexpanded build variable) nor "com." (a bare identifier without its team prefix).
std::optional<std::string> usableAccessGroup(std::string_view configured);
// This build's group, when usable.
std::optional<std::string> accessGroup();
// The secret store of the service in this build's group, or null without one.
std::shared_ptr<SecretStore> store();

// Nothing removes the item; otherwise written only when its bytes change.
void writePolishOptions(const std::optional<VoiceOptions>& options,
                        const std::shared_ptr<SecretStore>& store);
std::optional<VoiceOptions> readPolishOptions(const std::shared_ptr<SecretStore>& store);
// Written every time, but only a supported target; anything else leaves the item alone.
void writeReadingTarget(const std::string& target, const std::shared_ptr<SecretStore>& store);
// None when the stored code is no longer a supported target.
std::optional<std::string> readReadingTarget(const std::shared_ptr<SecretStore>& store);
// A missing or empty language leaves the item alone; otherwise written when it changes.
void writeDisplayLanguage(const std::optional<std::string>& language,
                          const std::shared_ptr<SecretStore>& store);
std::optional<std::string> readDisplayLanguage(const std::shared_ptr<SecretStore>& store);

}  // namespace SelectionShare

}  // namespace dovra
