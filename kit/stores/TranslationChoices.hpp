#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The language codes the service can translate into, the short list the menu offers and the
// list of recently used targets.
namespace dovra::TranslationChoices {

// The most recent targets kept.
inline constexpr std::size_t maxRecents = 6;

// Every target code the service translates into, in the settings' order.
const std::vector<std::string>& all();

// Whether `code` is exactly (case and script suffix included) one of all().
bool contains(std::string_view code);

// The head of the short list: "en", "ja", "zh-Hans", "ko", "es", "fr".
const std::vector<std::string>& head();

// The current target first when not empty (known or not), then the known codes of head() and
// of `recent` not yet listed, cut to `limit` codes.
std::vector<std::string> shortlist(const std::string& current,
                                   const std::vector<std::string>& recent, std::size_t limit);

// `chosen` first (known or not), then the known codes of `recent` other than it, at most
// maxRecents in all; an empty `chosen` returns `recent` unchanged.
std::vector<std::string> recents(const std::string& chosen, const std::vector<std::string>& recent);

}  // namespace dovra::TranslationChoices
