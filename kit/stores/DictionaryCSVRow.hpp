#pragma once

#include <cstdint>
#include <string>

namespace dovra::DictionaryCSV {

// One data row of an imported file.
struct Row {
    // 1-based position of the record in the file (a header is record 1); line breaks inside a
    // quoted field do not count.
    std::int64_t line = 0;
    std::string term;     // the term cell, trimmed, without its formula guard
    std::string aliases;  // the alias cells, likewise, empty ones left out, joined with ", "

    bool operator==(const Row&) const = default;
};

}  // namespace dovra::DictionaryCSV
