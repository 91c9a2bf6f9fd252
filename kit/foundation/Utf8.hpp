#pragma once

#include <string>
#include <string_view>

namespace dovra {

// Text from outside (bodies, files, the clipboard) is checked here once: valid UTF-8 passes
// unchanged, anything else is repaired so later code never meets ill-formed sequences.
bool isValidUtf8(std::string_view text);
// Replaces each maximal ill-formed subsequence with U+FFFD (the Unicode-recommended practice);
// surrogates and over-long forms are ill-formed.
std::string repairUtf8(std::string_view text);

// Returns `text` when it is valid, otherwise fills `storage` with the repair and returns it.
std::string_view validUtf8View(std::string_view text, std::string& storage);

}  // namespace dovra
