#include "stores/DictionaryTerm.hpp"

#include "foundation/Text.hpp"
#include "stores/TextEquality.hpp"

namespace dovra {

std::string DictionaryTerm::promptLine() const {
    if (aliases.empty()) return term;
    std::string line;
    line.reserve(term.size() + 1 + aliases.size());
    line += term;
    line += '\t';
    line += aliases;
    return line;
}

std::size_t DictionaryTerm::promptCost() const {
    std::size_t units = utf16Length(term) + 1;
    if (!aliases.empty()) units += 1 + utf16Length(aliases);
    return units;
}

std::string DictionaryTerm::promptText(const std::vector<DictionaryTerm>& terms,
                                       std::size_t budget) {
    std::string text;
    std::size_t total = 0;
    for (const DictionaryTerm& entry : terms) {
        // Every UTF-16 unit comes from at most three UTF-8 bytes, so a line whose bytes alone
        // cannot fit is skipped without counting its units: once the budget is nearly spent,
        // as it is with long lists, most lines are.
        std::size_t atLeast = (entry.term.size() + 2) / 3 + 1;
        if (!entry.aliases.empty()) atLeast += 1 + (entry.aliases.size() + 2) / 3;
        if (total + atLeast > budget) continue;
        std::size_t next = total + entry.promptCost();
        if (next > budget) continue;
        if (total != 0) text += '\n';
        text += entry.term;
        if (!entry.aliases.empty()) {
            text += '\t';
            text += entry.aliases;
        }
        total = next;
    }
    return text;
}

std::string DictionaryTerm::normalizedTerm(std::string_view term) {
    return nfc(lowercasedRoot(nfkc(trimWhitespacesAndNewlines(term))));
}

bool DictionaryTerm::sameEntry(const DictionaryTerm& a, const DictionaryTerm& b) {
    return sameText(a.id, b.id) && sameText(a.term, b.term) && sameText(a.aliases, b.aliases);
}

}  // namespace dovra
