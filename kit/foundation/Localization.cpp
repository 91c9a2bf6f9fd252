/*
 * Turns the embedded JSON tables into one catalog on first use, together with a language order
 * taken from the environment, and answers lookups from it. A lookup walks the chosen languages in
 * order and returns the first entry it finds, so a partly translated language falls through to the
 * next one key by key. The catalog is built once and then only read, so later changes to the
 * environment have no effect. Pattern filling is separate and touches no shared state.
 */
#include "foundation/Localization.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "foundation/EmbeddedLocalization.hpp"
#include "foundation/Json.hpp"

namespace dovra::l10n {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

struct Catalog {
    // language → table name → key → text
    std::map<std::string, std::map<std::string, Table, std::less<>>, std::less<>> tables;
    std::vector<std::string> languages;
};

// An empty variable counts as unset, so an empty LC_ALL falls through to LC_MESSAGES.
const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

Catalog buildCatalog() {
    Catalog catalog;
    for (const detail::EmbeddedTable& embedded : detail::embeddedTables()) {
        // Creates the language and table entries even when the JSON below is rejected, so such a
        // language still counts as available.
        Table& table = catalog.tables[std::string(embedded.language)][std::string(embedded.table)];
        // The build checks that each table is a JSON object; a text that is not a string is
        // skipped rather than shown.
        nlohmann::json document = tryParseJson(embedded.json).value_or(nullptr);
        if (!document.is_object()) {
            continue;
        }
        for (auto& [key, value] : document.items()) {
            if (value.is_string()) {
                // emplace keeps an existing text: when two embedded tables share a language and
                // name, the earlier one wins for a repeated key.
                table.emplace(key, value.get<std::string>());
            }
        }
    }
    std::vector<std::string> available;
    for (const auto& [language, tables] : catalog.tables) {
        available.push_back(language);
    }
    const char* locale = environment("LC_ALL");
    if (locale == nullptr) {
        locale = environment("LC_MESSAGES");
    }
    if (locale == nullptr) {
        locale = environment("LANG");
    }
    const char* list = environment("LANGUAGE");
    catalog.languages = languagesFor(list ? list : "", locale ? locale : "", available);
    return catalog;
}

const Catalog& catalog() {
    // Initialised once even when threads race here; afterwards the catalog is const and is read
    // without a lock.
    static const Catalog instance = buildCatalog();
    return instance;
}

// "pt_BR" and "pt-br" name the same language.
std::string canonical(std::string_view name) {
    std::string result;
    for (char c : name) {
        if (c == '_') {
            c = '-';
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        result += c;
    }
    return result;
}

// Adds the available languages that match one locale name to chosen, without duplicates and in the
// spelling the catalog uses. The full name goes before the bare language: "de_AT.UTF-8" with "de"
// and "en" available looks for "de-at", finds nothing, then adds "de".
void offer(std::string_view name, const std::vector<std::string>& available,
           std::vector<std::string>& chosen) {
    // Drop the encoding and modifier: "de_AT.UTF-8@euro" → "de_AT".
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") {
        return;
    }
    std::string full = canonical(name);
    std::string bare = full.substr(0, full.find('-'));
    for (const std::string& wanted : {full, bare}) {
        for (const std::string& language : available) {
            if (canonical(language) == wanted &&
                std::find(chosen.begin(), chosen.end(), language) == chosen.end()) {
                chosen.push_back(language);
            }
        }
    }
}

// The argument's own type decides the output, not the conversion: "%d" given a string inserts that
// string.
void append(std::string& out, const FormatArg& arg) {
    if (const auto* textArg = std::get_if<std::string>(&arg)) {
        out += *textArg;
    } else {
        out += std::to_string(std::get<long long>(arg));
    }
}

// Length of the conversion at the start of `rest` ("@", "lld", "ld", "d"), or 0.
std::size_t conversionLength(std::string_view rest) {
    for (std::string_view conversion : {"@", "lld", "ld", "d"}) {
        if (rest.starts_with(conversion)) {
            return conversion.size();
        }
    }
    return 0;
}

}  // namespace

std::vector<std::string> languagesFor(std::string_view languageList, std::string_view localeName,
                                      const std::vector<std::string>& available) {
    std::vector<std::string> chosen;
    while (!languageList.empty()) {
        std::size_t colon = languageList.find(':');
        offer(languageList.substr(0, colon), available, chosen);
        languageList =
            colon == std::string_view::npos ? std::string_view() : languageList.substr(colon + 1);
    }
    offer(localeName, available, chosen);
    // An "en" chosen earlier keeps its place: a list of "en:de" gives en, then de, when both are
    // available.
    if (std::find(chosen.begin(), chosen.end(), "en") == chosen.end()) {
        chosen.emplace_back("en");
    }
    return chosen;
}

const std::vector<std::string>& preferredLanguages() { return catalog().languages; }

std::string text(std::string_view key, std::string_view table) {
    const Catalog& all = catalog();
    for (const std::string& language : all.languages) {
        auto tables = all.tables.find(language);
        if (tables == all.tables.end()) {
            continue;
        }
        auto found = tables->second.find(table);
        if (found == tables->second.end()) {
            continue;
        }
        if (auto entry = found->second.find(key); entry != found->second.end()) {
            return entry->second;
        }
    }
    return std::string(key);
}

std::string format(std::string_view pattern, const std::vector<FormatArg>& args) {
    std::string out;
    out.reserve(pattern.size());
    std::size_t nextArg = 0;
    std::size_t i = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // Optional position: digits followed by '$'.
        std::size_t j = i + 1;
        std::size_t position = 0;
        // The bound keeps a long run of digits from overflowing: position ends at 9999 at most,
        // and a further digit then fails the '$' test.
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && position < 1000) {
            position = position * 10 + static_cast<std::size_t>(pattern[j] - '0');
            ++j;
        }
        bool positional = j > i + 1 && j < pattern.size() && pattern[j] == '$' && position > 0;
        if (positional) {
            ++j;
        } else {
            // Without a '$' the digits are no position, so reading restarts after the '%': "%5d"
            // meets '5', matches no conversion and stays as written.
            j = i + 1;
        }
        std::size_t length = conversionLength(pattern.substr(j));
        if (length == 0) {
            out += '%';  // not a placeholder this knows: keep it as written
            ++i;
            continue;
        }
        std::size_t end = j + length;
        // Numbered placeholders leave nextArg alone, so in "%2$@ %@" the second one takes argument
        // 0.
        std::size_t index = positional ? position - 1 : nextArg++;
        if (index < args.size()) {
            append(out, args[index]);
        } else {
            out.append(pattern.substr(i, end - i));
        }
        // Scanning resumes in the pattern, so a '%' inside an inserted argument is not expanded.
        i = end;
    }
    return out;
}

std::string textFormat(std::string_view key, std::string_view table,
                       const std::vector<FormatArg>& args) {
    return format(text(key, table), args);
}

}  // namespace dovra::l10n
