/*
 * Bytes travel from readFile through decode and tokenize into parse, which turns records into
 * rows. plan then simulates those rows against a map of the current entries without touching the
 * store, and apply sends the add and merge results to DictionaryStore::upsert one at a time. No
 * state is kept between calls, so a plan describes only the dictionary it was computed from.
 * mergeAliases decides what two alias texts amount to, both in plan and in the store's remote
 * merge. Failures of the content are thrown as ImportError, failures of the file system as
 * filesystem_error.
 */
#include "stores/DictionaryCSV.hpp"

#include "foundation/Text.hpp"
#include "foundation/Utf8.hpp"
#include "stores/DictionaryStore.hpp"
#include "stores/TextEquality.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace dovra::DictionaryCSV {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kGuardedFirstCharacters = "=+-@";

using Record = std::vector<std::string>;

// Splits at any alias separator, leaving out empty pieces.
std::vector<std::string_view> splitAliases(std::string_view text) {
    // The pieces are views into the argument, so the text has to outlive the returned vector.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t separatorLength = 0;
        for (std::string_view separator : aliasSeparators) {
            // Separators are one to three bytes long, and substr shortens itself at the end of the
            // text, so a comparison near the end cannot run past it.
            if (text.substr(i, separator.size()) == separator) {
                separatorLength = separator.size();
                break;
            }
        }
        if (separatorLength == 0) {
            ++i;
            continue;
        }
        // In "a、b" the separator is found at byte 1 and is 3 bytes long, so "a" is stored and the
        // next piece starts at byte 4. Two separators in a row leave i equal to start, and nothing
        // is stored.
        if (i > start) pieces.push_back(text.substr(start, i - start));
        i += separatorLength;
        start = i;
    }
    if (text.size() > start) pieces.push_back(text.substr(start));
    return pieces;
}

// Being noreturn lets decode end on this call without a return statement.
[[noreturn]] void fail(ImportError::Kind kind) { throw ImportError(kind); }

// Windows code page 932; a byte sequence it does not map stops the decoding instead of
// turning into a substitute, so a file in some third encoding is refused, not garbled.
std::optional<std::string> decodeCodePage932(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    // The unique_ptr closes the converter on each return path and does not call ucnv_close for a
    // null pointer.
    std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open("windows-932", &status),
                                                                 &ucnv_close);
    if (U_FAILURE(status) || !converter) return std::nullopt;
    // ICU's default callback inserts U+FFFD for unmappable bytes and reports success, so the
    // stopping one must be set before any text is converted.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
    if (U_FAILURE(status)) return std::nullopt;
    // The narrowing to 32 bits holds because parse refuses more than maxBytes bytes before it
    // decodes.
    icu::UnicodeString text(bytes.data(), static_cast<std::int32_t>(bytes.size()), converter.get(),
                            status);
    if (U_FAILURE(status) || text.isBogus()) return std::nullopt;
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

// UTF-8 is tried first because its strict byte patterns rarely occur by chance in other encodings,
// whereas code page 932 accepts many byte sequences that are really UTF-8.
std::string decode(const Bytes& bytes) {
    std::string_view whole(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string_view utf8 = whole;
    if (utf8.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        utf8.remove_prefix(kByteOrderMark.size());
    }
    if (isValidUtf8(utf8)) return std::string(utf8);
    // A leading byte-order mark stays: it is part of what the file says in code page 932.
    if (std::optional<std::string> text = decodeCodePage932(whole)) return std::move(*text);
    fail(ImportError::Kind::unreadableEncoding);
}

// RFC 4180, tolerant: a quote inside an unquoted field is an ordinary character, text after a
// closing quote joins the field, and CR, LF and CR LF all end a record. Every delimiter is
// ASCII, which no byte of a longer UTF-8 sequence can be, so bytes stand in for scalars.
std::vector<Record> tokenize(std::string_view text) {
    std::vector<Record> records;
    Record record;
    std::string field;
    bool inQuotes = false;
    // Tells a field that has begun from one that has not, even when it is still empty: after an
    // opening quote the field holds no characters, yet it exists.
    bool fieldStarted = false;

    auto endField = [&] {
        record.push_back(std::move(field));
        // A moved-from string has an unspecified value, so it is cleared before the next field is
        // built in it.
        field.clear();
        fieldStarted = false;
    };
    // Ends the open field first, so each record has at least one cell; an empty line becomes a
    // record with one empty cell. parse relies on this when it calls front().
    auto endRecord = [&] {
        endField();
        records.push_back(std::move(record));
        record.clear();
    };

    std::size_t i = 0;
    const std::size_t end = text.size();
    while (i < end) {
        char c = text[i++];
        if (inQuotes) {
            if (c != '"') {
                field += c;
            } else if (i < end && text[i] == '"') {
                field += '"';
                ++i;
            } else {
                inQuotes = false;  // what follows is read by the rules outside quotes
            }
            continue;
        }
        switch (c) {
            case ',':
                endField();
                break;
            case '\n':
                endRecord();
                break;
            case '\r':
                endRecord();
                // Swallows the LF of a CR LF pair; otherwise each such line end would add an empty
                // record and push the later line numbers up.
                if (i < end && text[i] == '\n') ++i;
                break;
            case '"':
                // A quote opens quoting only as the first character of a field. After "ab"c the
                // field is abc and still counts as started, so a further quote is kept as text; a
                // space before the quote has the same effect.
                if (fieldStarted) {
                    field += c;
                } else {
                    inQuotes = true;
                    fieldStarted = true;
                }
                break;
            default:
                field += c;
                fieldStarted = true;
                break;
        }
    }
    // An unclosed quote has swallowed all the text after it, commas and line breaks included, so
    // the whole file is refused.
    if (inQuotes) fail(ImportError::Kind::malformed);
    // Stores a last record that has no line end. "a," leaves "a" in the record and gives two
    // cells, the second empty, while text that ends in a line break adds nothing.
    if (fieldStarted || !field.empty() || !record.empty()) endRecord();
    return records;
}

// Lower-cases and composes the cell, so " Term " becomes "term". isOneOf compares bytes, so a name
// added to the column tables must already be lower-case and in composed form.
std::string headerKey(std::string_view cell) {
    return nfc(lowercasedRoot(trimWhitespacesAndNewlines(cell)));
}

template <std::size_t N>
bool isOneOf(const std::string& key, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

// Trimmed, and without the "'" that keeps a spreadsheet from reading the cell as a formula.
std::string cellText(std::string_view raw) {
    std::string text = trimWhitespacesAndNewlines(raw);
    // "'=A1" becomes "=A1", while "'tis" keeps its apostrophe because "t" is not a guarded
    // character, and a lone "'" is too short to be a guard. One apostrophe at most is removed.
    if (text.size() >= 2 && text[0] == '\'' &&
        kGuardedFirstCharacters.find(text[1]) != std::string_view::npos) {
        text.erase(0, 1);
    }
    return text;
}

// The cells "a", "" and "b" in turn give "a, b": an empty cell returns before any separator is
// added.
void appendAlias(std::string& aliases, std::string_view raw) {
    std::string alias = cellText(raw);
    if (alias.empty()) return;
    if (!aliases.empty()) aliases += ", ";
    aliases += alias;
}

bool isBlank(const Record& record) {
    return std::all_of(record.begin(), record.end(), [](const std::string& cell) {
        return trimWhitespacesAndNewlines(cell).empty();
    });
}

// Signed, because plan subtracts one length from another and the difference can be negative.
std::int64_t units(std::string_view text) { return static_cast<std::int64_t>(utf16Length(text)); }

// The guard is added before the quoting, so it ends up inside the quotes: =a,b is written as
// "'=a,b". A quote in the cell is doubled, which tokenize undoes.
std::string escapeCell(std::string_view cell) {
    std::string text;
    if (!cell.empty() && (kGuardedFirstCharacters.find(cell[0]) != std::string_view::npos ||
                          cell[0] == '\t' || cell[0] == '\r')) {
        text += '\'';
    }
    text += cell;
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The one stored entry for the word, if any (the store keeps no two for one word).
std::optional<DictionaryTerm> storedByNormalizedTerm(DictionaryStore& store,
                                                     std::string_view term) {
    std::string key = DictionaryTerm::normalizedTerm(term);
    for (DictionaryTerm& entry : store.terms()) {
        // terms() hands back its own copy of the list, so moving an entry out leaves the store's
        // list as it was.
        if (DictionaryTerm::normalizedTerm(entry.term) == key) return std::move(entry);
    }
    return std::nullopt;
}

// Owns the descriptor, so readFile closes it on return and on each throw after the open. It cannot
// be copied, since two owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { ::close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Takes the error number as an argument, so errno is read before building the exception can
// overwrite it.
[[noreturn]] void failFile(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(error, std::generic_category()));
}

}  // namespace

Bytes readFile(const std::filesystem::path& path) {
    // Not blocking: opening a FIFO for reading would otherwise wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) failFile("cannot open the dictionary file", path, errno);
    FileDescriptor file(fd);

    // The descriptor, not the path, is checked, so what is read is what was checked.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        failFile("cannot inspect the dictionary file", path, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        failFile("the dictionary file is not a regular file", path,
                 S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }
    // The sign is tested before the cast, which would turn a negative size into a huge unsigned
    // one.
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maxBytes) {
        fail(ImportError::Kind::tooLarge);
    }

    // One byte past the limit is enough to tell a file that grew since fstat.
    Bytes bytes(maxBytes + 1);
    std::size_t total = 0;
    // One read may return fewer bytes than asked for, so reading goes on until end of file or a
    // full buffer. A call interrupted by a signal is repeated and loses nothing.
    while (total < bytes.size()) {
        ssize_t got = ::read(file.get(), bytes.data() + total, bytes.size() - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            failFile("cannot read the dictionary file", path, errno);
        }
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    if (total > maxBytes) fail(ImportError::Kind::tooLarge);
    bytes.resize(total);
    return bytes;
}

std::vector<Row> parse(const Bytes& bytes) {
    // Checked here as well as in readFile because the bytes can come from any caller, and
    // decodeCodePage932 needs the bound.
    if (bytes.size() > maxBytes) fail(ImportError::Kind::tooLarge);
    std::vector<Record> records = tokenize(decode(bytes));

    std::optional<std::size_t> termColumn;
    std::optional<std::size_t> aliasColumn;
    if (!records.empty()) {
        const Record& first = records.front();
        // The leftmost matching cell becomes the term column; a later one, such as "word" after
        // "term", is ignored like any other unused column.
        for (std::size_t i = 0; i < first.size() && !termColumn; ++i) {
            if (isOneOf(headerKey(first[i]), termColumnNames)) termColumn = i;
        }
        // Without a term column the record is data, whatever else it holds.
        for (std::size_t i = 0; termColumn && i < first.size(); ++i) {
            if (isOneOf(headerKey(first[i]), aliasColumnNames)) {
                aliasColumn = i;
                break;
            }
        }
    }

    std::vector<Row> rows;
    // With a header the data begins at the second record; without one the first record is data
    // too.
    for (std::size_t index = termColumn ? 1 : 0; index < records.size(); ++index) {
        const Record& record = records[index];
        if (isBlank(record)) continue;
        Row row;
        row.line = static_cast<std::int64_t>(index + 1);
        if (termColumn) {
            // A record too short to reach the term column keeps an empty term, which plan reports
            // as emptyTerm instead of the row vanishing.
            if (*termColumn < record.size()) row.term = cellText(record[*termColumn]);
            if (aliasColumn && *aliasColumn < record.size()) {
                appendAlias(row.aliases, record[*aliasColumn]);
            }
        } else {
            // Without a header the first cell is the term and each later cell an alias, so
            // "Tokyo,a,b" gives the aliases "a, b".
            row.term = cellText(record.front());
            for (std::size_t i = 1; i < record.size(); ++i) appendAlias(row.aliases, record[i]);
        }
        rows.push_back(std::move(row));
        // Tested after the row is added, so exactly maxRows rows pass and the next one throws.
        if (rows.size() > maxRows) fail(ImportError::Kind::tooManyRows);
    }
    return rows;
}

std::vector<Planned> plan(const std::vector<Row>& rows, const std::vector<DictionaryTerm>& current,
                          std::size_t capacity) {
    struct Known {
        std::string id;  // empty for a term an earlier row adds
        std::string aliases;
    };
    // Maps a normalized term to the state it would have after the rows handled so far, which is
    // how two rows for one word are joined in the preview.
    std::unordered_map<std::string, Known> known;
    std::int64_t used = 0;
    for (const DictionaryTerm& entry : current) {
        known[DictionaryTerm::normalizedTerm(entry.term)] = Known{entry.id, entry.aliases};
        used += static_cast<std::int64_t>(entry.promptCost());
    }
    const auto room = static_cast<std::int64_t>(capacity);

    std::vector<Planned> planned;
    planned.reserve(rows.size());
    for (const Row& row : rows) {
        // Starts as a skip carrying the row's own aliases, so the skip lambda only has to add the
        // reason.
        Planned outcome{row, Action::skip, std::nullopt, row.aliases, std::nullopt};
        auto skip = [&](Reason reason) {
            outcome.reason = reason;
            planned.push_back(outcome);
        };

        // These checks come in the same order as the refusals in DictionaryStore::upsert, so a row
        // with several problems gets the reason that upsert would meet first.
        if (row.term.empty()) {
            skip(Reason::emptyTerm);
            continue;
        }
        if (row.term.find_first_of("\t\n\r") != std::string::npos ||
            row.aliases.find_first_of("\t\n\r") != std::string::npos) {
            skip(Reason::controlCharacter);
            continue;
        }
        if (graphemeCount(row.term) > DictionaryStore::maxTermCharacters ||
            graphemeCount(row.aliases) > DictionaryStore::maxAliasCharacters) {
            skip(Reason::tooLong);
            continue;
        }

        std::string key = DictionaryTerm::normalizedTerm(row.term);
        auto match = known.find(key);
        Action action = Action::add;
        std::string resulting = row.aliases;
        std::string id;
        std::int64_t cost = 0;
        if (match != known.end()) {
            const Known& was = match->second;
            std::string merged = mergeAliases(was.aliases, row.aliases);
            // Nothing new in the row: it costs no room, so it is reported as same even when the
            // dictionary is full.
            if (sameText(merged, was.aliases)) {
                outcome.action = Action::same;
                outcome.reason = Reason::alreadyKnown;
                outcome.resultingAliases = std::move(merged);
                outcome.existingID = was.id;
                planned.push_back(std::move(outcome));
                continue;
            }
            // The line gains a TAB when the term had no aliases before.
            cost = units(merged) - units(was.aliases) + (was.aliases.empty() ? 1 : 0);
            action = Action::merge;
            resulting = std::move(merged);
            id = was.id;
        } else {
            cost =
                static_cast<std::int64_t>(DictionaryTerm{"", row.term, row.aliases}.promptCost());
        }

        // Only this row is skipped; a later, cheaper one can still fit. With 10 units left, a row
        // costing 12 is skipped and the next one costing 8 is taken.
        if (used + cost > room) {
            skip(Reason::dictionaryFull);
            continue;
        }
        used += cost;
        // Recorded only once the row is accepted, so a skipped row does not influence later ones.
        // The strings are copied here because they are moved into the outcome below.
        known[key] = Known{id, resulting};
        outcome.action = action;
        outcome.resultingAliases = std::move(resulting);
        // An empty id means the word comes from an earlier row; existingID then stays absent, and
        // apply finds the entry by its word.
        if (!id.empty()) outcome.existingID = std::move(id);
        planned.push_back(std::move(outcome));
    }
    return planned;
}

std::map<Action, std::size_t> counts(const std::vector<Planned>& planned) {
    std::map<Action, std::size_t> result;
    // Creates a zero for each action first, so one that no row has still appears in the result.
    for (Action action : kActionAllCases) result[action] = 0;
    for (const Planned& row : planned) ++result[row.action];
    return result;
}

std::size_t apply(const std::vector<Planned>& planned, DictionaryStore& store) {
    std::size_t stored = 0;
    for (const Planned& row : planned) {
        if (row.action != Action::add && row.action != Action::merge) continue;
        std::string term = row.row.term;
        std::optional<std::string> id = row.existingID;
        if (row.action == Action::merge) {
            // A merge without an id repeats a word an earlier row of this file added: it
            // folds into the entry that row stored, as the preview showed, rather than being
            // refused as a duplicate of it.
            std::optional<DictionaryTerm> match =
                id ? store.termByID(*id) : storedByNormalizedTerm(store, row.row.term);
            // If the entry has been removed since the plan was made, the row's own term is kept,
            // and upsert, finding no entry with that id, adds a new one.
            if (match) {
                term = match->term;  // the stored spelling wins over the file's
                if (!id) id = match->id;
            }
        }
        // upsert returns text when it refuses and nullopt when it has stored the entry. The
        // aliases passed are already the union, since upsert replaces aliases and does not merge
        // them.
        if (!store.upsert(term, row.resultingAliases, id, std::nullopt)) ++stored;
    }
    return stored;
}

Bytes export_(const std::vector<DictionaryTerm>& terms) {
    // The mark lets spreadsheet programs recognize the file as UTF-8; parse drops it again.
    std::string text(kByteOrderMark);
    text += "term,aliases\r\n";
    // Walks from the back because apply puts each added row at the front: importing the entries C,
    // B, A, written as A, B, C, ends in C, B, A again.
    for (auto entry = terms.rbegin(); entry != terms.rend(); ++entry) {
        text += escapeCell(entry->term);
        text += ',';
        text += escapeCell(entry->aliases);
        text += "\r\n";
    }
    return bytesOf(text);
}

std::string mergeAliases(std::string_view first, std::string_view second) {
    std::string joined;
    joined.reserve(first.size() + 1 + second.size());
    joined += first;
    // The comma keeps the last alias of the first text apart from the first alias of the second.
    // If either text is empty it only produces an empty piece, which splitAliases drops.
    joined += ',';
    joined += second;

    std::string result;
    std::unordered_set<std::string> seen;
    for (std::string_view piece : splitAliases(joined)) {
        std::string trimmed = trimWhitespacesAndNewlines(piece);
        if (trimmed.empty()) continue;
        // Compared in composed form but stored as written, so of two spellings that differ only in
        // composition the earlier one stays.
        if (!seen.insert(nfc(trimmed)).second) continue;
        if (!result.empty()) result += ", ";
        result += trimmed;
    }
    return result;
}

}  // namespace dovra::DictionaryCSV
