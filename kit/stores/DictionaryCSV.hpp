#pragma once

#include "foundation/Bytes.hpp"
#include "stores/DictionaryCSVAction.hpp"
#include "stores/DictionaryCSVImportError.hpp"
#include "stores/DictionaryCSVPlanned.hpp"
#include "stores/DictionaryCSVReason.hpp"
#include "stores/DictionaryCSVRow.hpp"
#include "stores/DictionaryTerm.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {
class DictionaryStore;
}

// Moving the custom dictionary in and out of CSV files: read a file into rows, plan what each
// row would do (the preview), apply the plan through the store, and write the dictionary out.
namespace dovra::DictionaryCSV {

// The size limit of an imported file, in bytes.
inline constexpr std::size_t maxBytes = 1'000'000;
// The most non-blank data rows one import takes.
inline constexpr std::size_t maxRows = 5000;

// Header cells, matched after trimming and lower-casing.
inline constexpr std::array<std::string_view, 5> termColumnNames = {"term", "word", "単語", "語句",
                                                                    "用語"};
inline constexpr std::array<std::string_view, 7> aliasColumnNames = {
    "aliases", "alias", "reading", "読み", "よみ", "別名", "読み・別名"};

// The characters that separate aliases: "、", ",", "，" and "،".
inline constexpr std::array<std::string_view, 4> aliasSeparators = {"\u3001", ",", "\uFF0C",
                                                                    "\u060C"};

// The bytes of the file at `path` (a symbolic link to a file is followed). Only a regular file
// is read, and never more than maxBytes + 1 bytes of it: throws ImportError tooLarge for a
// bigger file, std::filesystem::filesystem_error when it cannot be opened or is not a regular
// file (a directory, a FIFO, a device).
Bytes readFile(const std::filesystem::path& path);

// The file's data rows, blank ones left out. A UTF-8 byte-order mark is dropped; text that is
// not UTF-8 is read as Shift-JIS (code page 932). Throws ImportError.
std::vector<Row> parse(const Bytes& bytes);

// What each row would do to a dictionary holding `current` with room for `capacity` prompt
// units, one entry per row, in row order; later rows see the outcome of earlier ones.
std::vector<Planned> plan(const std::vector<Row>& rows, const std::vector<DictionaryTerm>& current,
                          std::size_t capacity);

// The number of planned rows per action; every action is present.
std::map<Action, std::size_t> counts(const std::vector<Planned>& planned);

// Stores the add and merge rows through `store`, in order, and returns how many it took. A row
// the store refuses is passed over; a sealing or writing error stops the import and is thrown,
// leaving the rows stored before it.
std::size_t apply(const std::vector<Planned>& planned, DictionaryStore& store);

// The CSV file of `terms` (newest first, as the store lists them): a byte-order mark, the
// header "term,aliases", then one line per term, oldest first, lines ending in CR LF. Cells
// that a spreadsheet would take for a formula get a leading "'".
// ("export" is a C++ keyword.)
Bytes export_(const std::vector<DictionaryTerm>& terms);

// The union of two alias texts: both split at every alias separator, pieces trimmed, empty
// ones and repeats (canonically equal, case-sensitive) dropped, the first text's pieces first,
// joined with ", ". The union of "東京、とうきょう" and "Tokyo，とうきょう" is
// "東京, とうきょう, Tokyo".
std::string mergeAliases(std::string_view first, std::string_view second);

}  // namespace dovra::DictionaryCSV
