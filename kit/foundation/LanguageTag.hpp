#pragma once

#include <string_view>

namespace dovra {

// A language tag of the simple form the service takes: 2 or 3 letters, then any number of
// "-" and 2 to 8 letters or digits ("en", "zh-Hant-TW"); nothing else, no "_".
bool isSimpleLanguageTag(std::string_view text);

}  // namespace dovra
