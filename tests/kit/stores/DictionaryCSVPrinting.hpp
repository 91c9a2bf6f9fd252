#pragma once

#include "stores/DictionaryCSVRow.hpp"

#include <ostream>

namespace dovra::DictionaryCSV {

// Readable failure messages: a row as {line, "term", "aliases"}.
inline void PrintTo(const Row& row, std::ostream* os) {
    *os << "{" << row.line << ", \"" << row.term << "\", \"" << row.aliases << "\"}";
}

}  // namespace dovra::DictionaryCSV
