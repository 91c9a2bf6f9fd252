#pragma once

#include <span>
#include <string_view>

namespace dovra::l10n::detail {

// One localization table as built into the program: the JSON text of
// resources/localization/<language>/<table>.json.
struct EmbeddedTable {
    std::string_view language;
    std::string_view table;
    std::string_view json;
};

// Every table, sorted by language and table name. Defined in a source generated at build time.
std::span<const EmbeddedTable> embeddedTables();

}  // namespace dovra::l10n::detail
