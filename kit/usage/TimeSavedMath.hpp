#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

// The limits of the time-saved totals and the estimate of how long a text takes to type.
struct TimeSavedMath {
    // Caps of this device's totals and of what it last had acknowledged.
    static constexpr std::int64_t localCapMs = 1'000'000'000'000;
    // Caps of the account's totals, of the summary's totals, and the largest figure an answer
    // may carry.
    static constexpr std::int64_t serverCapMs = 100'000'000'000'000;
    // The most one dictation adds: a day of audio, thirty days of typing.
    static constexpr std::int64_t dictationCapMs = 86'400'000;
    static constexpr std::int64_t manualCapMs = 2'592'000'000;
    // How many counted dictation ids are remembered.
    static constexpr std::size_t keptIDs = 400;

    // Milliseconds that typing `text` by hand would take, from 0 to manualCapMs. Letters and
    // numbers count at 260 a minute, kana at 160, ideographs by the languages: at 160 for
    // Japanese alone, at 64.5 for Chinese alone, and with both, at 160 in a sentence that holds
    // kana and at 260 in one that does not. Pure.
    static std::int64_t manualMs(std::string_view text, const std::vector<std::string>& languages);
};

}  // namespace dovra
