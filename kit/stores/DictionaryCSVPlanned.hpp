#pragma once

#include "stores/DictionaryCSVAction.hpp"
#include "stores/DictionaryCSVReason.hpp"
#include "stores/DictionaryCSVRow.hpp"

#include <optional>
#include <string>

namespace dovra::DictionaryCSV {

// What applying one row would do, as the preview shows it.
struct Planned {
    Row row;
    Action action = Action::skip;
    // Present for skip, and for same (alreadyKnown); absent for add and merge.
    std::optional<Reason> reason;
    // The aliases the term would have afterwards: the union for merge and same, else the row's.
    std::string resultingAliases;
    // The stored term the row matches (merge and same). A same row that matches a term an
    // earlier row of the file adds carries the empty text.
    std::optional<std::string> existingID;

    bool operator==(const Planned&) const = default;
};

}  // namespace dovra::DictionaryCSV
