#pragma once

#include <string>
#include <vector>

namespace dovra {

// The searchable list of reading targets that the selection card opens from its chip.
class SelectionTargetPicker {
public:
    // Every supported target ordered by its name in `locale` (numbers by value, case ignored);
    // codes whose names compare equal keep their supported order. A code without a name is
    // sorted by the code itself.
    static std::vector<std::string> sorted(const std::string& locale);
    // The sorted targets whose name or code contains the trimmed `query` ignoring case; all of
    // them for a blank query.
    static std::vector<std::string> choices(const std::string& query, const std::string& locale);
};

}  // namespace dovra
