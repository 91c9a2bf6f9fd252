/*
 * Builds history entries and turns them into JSON and back. Writing has two routes: toJson and
 * historyEntriesToJson build a tree, while historyEntriesJsonText appends the same content
 * straight to a string, so a change to a stored field has to be made in both. Reading goes from
 * historyEntriesFromJson through historyEntryFromJson into the constructor, which is why a blank
 * heard text disappears on loading just as it does on creation.
 */
#include "stores/HistoryEntry.hpp"

#include "foundation/Text.hpp"
#include "foundation/Utf8.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace dovra {
namespace {

constexpr const char* kDefaultSource = "dictation";

// Trims only to test: " hi " comes back with its spaces, while " \n" becomes absent.
std::optional<std::string> nonBlank(std::optional<std::string> text) {
    if (text && trimWhitespacesAndNewlines(*text).empty()) return std::nullopt;
    return text;
}

// A JSON string as dumpSorted writes it. Most texts are valid UTF-8 with nothing to escape and
// are copied as they are; the rest go through the encoder itself.
void appendString(std::string& out, const std::string& text) {
    bool plain = true;
    for (char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass as a control
        // character, sending accented text down the slow path; hence the cast.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    // Invalid UTF-8 is left to dumpSorted, so the shortcut never decides how broken bytes are
    // treated.
    if (plain && isValidUtf8(text)) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += dumpSorted(Json(text));
    }
}

}  // namespace

HistoryEntry::HistoryEntry(std::string id, std::string text, Date createdAt, std::string source,
                           std::optional<std::string> heardText)
    : id(std::move(id)),
      text(std::move(text)),
      createdAt(createdAt),
      source(std::move(source)),
      heardText(nonBlank(std::move(heardText))) {}

bool HistoryEntry::heardTextDiffers() const {
    if (!heardText) return false;
    // Canonical equality lets an "é" stored as one code point match an "e" followed by a combining
    // accent, so a mere difference in encoding does not count.
    return !canonicallyEqual(trimWhitespacesAndNewlines(*heardText),
                             trimWhitespacesAndNewlines(text));
}

Json toJson(const HistoryEntry& entry) {
    Json object = Json::object();
    object["id"] = entry.id;
    object["text"] = entry.text;
    put(object, "createdAt", entry.createdAt);
    object["source"] = entry.source;
    putOptional(object, "heardText", entry.heardText);
    return object;
}

HistoryEntry historyEntryFromJson(const Json& object) {
    if (!object.is_object()) {
        throw JsonError(JsonError::Kind::notAnObject, "", "history entry is not an object");
    }
    // C++ leaves the order of these arguments open, so when several fields are bad it is not fixed
    // which one's error is thrown.
    return HistoryEntry(requireField<std::string>(object, "id"),
                        requireField<std::string>(object, "text"),
                        requireField<Date>(object, "createdAt"),
                        optionalField<std::string>(object, "source").value_or(kDefaultSource),
                        optionalField<std::string>(object, "heardText"));
}

Json historyEntriesToJson(const std::vector<HistoryEntry>& entries) {
    Json array = Json::array();
    for (const HistoryEntry& entry : entries) array.push_back(toJson(entry));
    return array;
}

std::string historyEntriesJsonText(const std::vector<HistoryEntry>& entries) {
    std::string out;
    // 256 bytes an entry is only a starting size, 128,002 bytes for 500 entries; longer texts make
    // the string grow.
    out.reserve(entries.size() * 256 + 2);
    out += '[';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const HistoryEntry& entry = entries[i];
        if (i > 0) out += ',';
        // Keys in byte order, as dumpSorted writes them.
        out += "{\"createdAt\":";
        out += dumpSorted(jsonDate(entry.createdAt));
        // The date before it is written for every entry, so each later key can bring its own
        // leading comma and this one can be left out without upsetting the punctuation.
        if (entry.heardText) {
            out += ",\"heardText\":";
            appendString(out, *entry.heardText);
        }
        out += ",\"id\":";
        appendString(out, entry.id);
        out += ",\"source\":";
        appendString(out, entry.source);
        out += ",\"text\":";
        appendString(out, entry.text);
        out += '}';
    }
    out += ']';
    return out;
}

std::vector<HistoryEntry> historyEntriesFromJson(const Json& array) {
    if (!array.is_array()) {
        throw JsonError(JsonError::Kind::typeMismatch, "", "history is not an array");
    }
    std::vector<HistoryEntry> entries;
    entries.reserve(array.size());
    for (const Json& object : array) entries.push_back(historyEntryFromJson(object));
    return entries;
}

}  // namespace dovra
