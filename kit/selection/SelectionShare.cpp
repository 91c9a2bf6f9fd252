/*
 * Keeps three values as separate items of a secret store: the polish options as JSON, the reading
 * target and the display language as plain UTF-8 text. The readers and writers take the store as a
 * pointer and return at once when it is null, so the result of store() can be passed on unchecked.
 * Item access goes through readItem and writeItem, which turn a store error into an absent value
 * or a skipped write. Text read back must be non-empty UTF-8, and a reading target must also still
 * be valid.
 */
#include "selection/SelectionShare.hpp"

#include "DovraBuildConstants.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/Json.hpp"
#include "foundation/Log.hpp"
#include "foundation/Utf8.hpp"
#include "platform/KeychainSecretStore.hpp"
#include "selection/SelectionText.hpp"
#include "service/VoiceOptions.hpp"

#include <nlohmann/json.hpp>

namespace dovra::SelectionShare {
namespace {

// The item's bytes; a failed read counts as none.
std::optional<Bytes> readItem(SecretStore& store, std::string_view key, std::string_view what) {
    std::optional<Bytes> stored;
    ignoringFailure(what, [&] { stored = store.read(std::string(key)); });
    return stored;
}

void writeItem(SecretStore& store, const Bytes& value, std::string_view key,
               std::string_view what) {
    ignoringFailure(what, [&] { store.write(value, std::string(key)); });
}

// UTF-8 text of the item, none when there is none or it is not UTF-8.
std::optional<std::string> readText(SecretStore& store, std::string_view key,
                                    std::string_view what) {
    std::optional<Bytes> stored = readItem(store, key, what);
    // An item of zero bytes counts as missing, so a returned text holds at least one byte.
    if (!stored || stored->empty()) return std::nullopt;
    std::string text = stringOf(*stored);
    if (!isValidUtf8(text)) {
        log::warn("{}: the stored value is not UTF-8", what);
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::optional<std::string> usableAccessGroup(std::string_view configured) {
    if (configured.empty() || configured.starts_with("$(") || configured.starts_with("com.")) {
        return std::nullopt;
    }
    return std::string(configured);
}

std::optional<std::string> accessGroup() { return usableAccessGroup(build::kActionKeychainGroup); }

std::shared_ptr<SecretStore> store() {
    std::optional<std::string> group = accessGroup();
    if (!group) return nullptr;
    // Each call builds a new store object; what two callers share is the service and group names,
    // not the object.
    return std::make_shared<KeychainSecretStore>(std::string(service), std::move(group));
}

void writePolishOptions(const std::optional<VoiceOptions>& options,
                        const std::shared_ptr<SecretStore>& store) {
    if (!store) return;
    // Stays empty both without options and when encoding throws, so either case leads to the
    // removal below and no outdated options remain on purpose.
    std::optional<Bytes> encoded;
    if (options) {
        ignoringFailure("selection share: encoding the polish options",
                        [&] { encoded = bytesOf(dumpSorted(options->toJson())); });
    }
    if (!encoded) {
        ignoringFailure("selection share: removing the polish options",
                        [&] { store->remove(std::string(polishOptionsKey)); });
        return;
    }
    const std::optional<Bytes> stored =
        readItem(*store, polishOptionsKey, "selection share: reading the polish options");
    // An absent or unreadable item is an empty optional, which differs from the filled one here,
    // so the write goes ahead.
    if (stored == encoded) return;
    writeItem(*store, *encoded, polishOptionsKey, "selection share: writing the polish options");
}

std::optional<VoiceOptions> readPolishOptions(const std::shared_ptr<SecretStore>& store) {
    if (!store) return std::nullopt;
    const std::optional<Bytes> stored =
        readItem(*store, polishOptionsKey, "selection share: reading the polish options");
    if (!stored) return std::nullopt;
    // Filled only if both parsing and decoding succeed; an exception in either skips the
    // assignment and the caller gets none.
    std::optional<VoiceOptions> options;
    ignoringFailure("selection share: decoding the polish options",
                    [&] { options = VoiceOptions::fromJson(parseJson(stringOf(*stored))); });
    return options;
}

void writeReadingTarget(const std::string& target, const std::shared_ptr<SecretStore>& store) {
    if (!store || !ReadingTarget::isValid(target)) return;
    writeItem(*store, bytesOf(target), readingTargetKey,
              "selection share: writing the reading target");
}

std::optional<std::string> readReadingTarget(const std::shared_ptr<SecretStore>& store) {
    if (!store) return std::nullopt;
    std::optional<std::string> target =
        readText(*store, readingTargetKey, "selection share: reading the reading target");
    if (!target || !ReadingTarget::isValid(*target)) return std::nullopt;
    return target;
}

void writeDisplayLanguage(const std::optional<std::string>& language,
                          const std::shared_ptr<SecretStore>& store) {
    // An empty language is not stored because readText would give it back as none anyway.
    if (!store || !language || language->empty()) return;
    const Bytes encoded = bytesOf(*language);
    const std::optional<Bytes> stored =
        readItem(*store, displayLanguageKey, "selection share: reading the display language");
    if (stored == encoded) return;
    writeItem(*store, encoded, displayLanguageKey, "selection share: writing the display language");
}

std::optional<std::string> readDisplayLanguage(const std::shared_ptr<SecretStore>& store) {
    if (!store) return std::nullopt;
    // The text is not checked against a list of languages, so callers may get a code they do not
    // support.
    return readText(*store, displayLanguageKey, "selection share: reading the display language");
}

}  // namespace dovra::SelectionShare
