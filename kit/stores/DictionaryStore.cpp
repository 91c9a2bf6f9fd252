/*
 * Keeps the custom dictionary as one list, newest first, in a sealed JSON file and in a shared
 * cache. Each change takes the lock, builds a new list from the cached one, saves it and only then
 * replaces the cache, so a reader holding the old pointer keeps a consistent list. Methods ending
 * in Locked expect the caller to hold lock_. Once the store is marked erased or closed, upsert and
 * remove throw and mergeRemote does nothing.
 */
#include "stores/DictionaryStore.hpp"

#include "foundation/AtomicWrite.hpp"
#include "foundation/Json.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"
#include "platform/APIError.hpp"
#include "storage/SecureBox.hpp"
#include "stores/DictionaryCSV.hpp"
#include "stores/TextEquality.hpp"

#include <nlohmann/json.hpp>

#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace dovra {
namespace {

constexpr const char* kFileName = "dictionary.sealed";

// Every object needs all three keys as text; anything else makes the whole file unreadable.
std::vector<DictionaryTerm> decodeList(const Json& json) {
    // A throw from here ends in loadLocked, which then carries on with an empty list.
    if (!json.is_array()) {
        throw JsonError(JsonError::Kind::typeMismatch, "", "the dictionary is not an array");
    }
    std::vector<DictionaryTerm> list;
    list.reserve(json.size());
    for (const Json& item : json) {
        list.push_back(DictionaryTerm{requireField<std::string>(item, "id"),
                                      requireField<std::string>(item, "term"),
                                      requireField<std::string>(item, "aliases")});
    }
    return list;
}

// Writes the same three keys that decodeList requires; the order of the array is the order of the
// entries.
Json encodeList(const std::vector<DictionaryTerm>& list) {
    Json json = Json::array();
    for (const DictionaryTerm& entry : list) {
        json.push_back(Json{{"id", entry.id}, {"term", entry.term}, {"aliases", entry.aliases}});
    }
    return json;
}

// Identifiers sort by UTF-16 code units, so every device keeps the same one of two entries
// for a word; UTF-8 byte order differs for characters beyond U+FFFF against U+E000-U+FFFF.
bool sortsBeforeInUtf16(std::string_view a, std::string_view b) {
    icu::UnicodeString left = icu::UnicodeString::fromUTF8(
        icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())));
    icu::UnicodeString right = icu::UnicodeString::fromUTF8(
        icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())));
    // U+10000 is stored as the unit D800 followed by DC00, so it sorts before U+E000 here,
    // although its UTF-8 bytes, starting with F0, sort after EE.
    return left.compare(right) < 0;
}

bool hasLineControl(std::string_view text) {
    return text.find_first_of("\t\n\r") != std::string_view::npos;
}

// Sums the same promptCost that DictionaryCSV::plan adds up, so the preview and upsert measure the
// dictionary alike.
std::size_t totalPromptLength(const std::vector<DictionaryTerm>& list) {
    std::size_t total = 0;
    for (const DictionaryTerm& entry : list) total += entry.promptCost();
    return total;
}

std::string refusal(std::string_view key) { return l10n::text(key, l10n::kKitTable); }

}  // namespace

// recovery_ is built from file_.url, so file_ has to be declared before it in the class: members
// are initialized in declaration order.
DictionaryStore::DictionaryStore(const std::filesystem::path& accountDirectory,
                                 std::shared_ptr<const SecureBox> box)
    : file_{accountDirectory / kFileName, std::move(box)}, recovery_(file_.url) {}

std::shared_ptr<const DictionaryStore::List> DictionaryStore::loadLocked() {
    if (!swept_) {
        // Set before the sweep, so it is attempted once per store object, even if it throws.
        swept_ = true;
        sweepStaleTemporaries(file_.url.parent_path(), "", staleTemporaryAge,
                              std::chrono::system_clock::now());
    }
    if (cache_) return cache_;
    try {
        std::optional<Json> json = file_.loadIfPresent();
        // A file that does not exist is an ordinary empty dictionary and counts as readable.
        cache_ = std::make_shared<const List>(json ? decodeList(*json) : List{});
        recovery_.noteReadable();
    } catch (const std::exception&) {
        log::warn("dictionary: the stored list is unreadable: {}", log::currentFailure());
        // The empty list is cached too, so an unreadable file is not read and logged again on each
        // call.
        cache_ = std::make_shared<const List>();
        recovery_.noteUnreadable();
    }
    return cache_;
}

void DictionaryStore::saveLocked(List list) {
    // Has to run before the save replaces the file, while the old contents are still in place.
    recovery_.beforeWrite();
    const Json record = encodeList(list);
    lock_.outsideState([&] { file_.save(record); });
    // Comes after the save, so if that throws, the cache still holds the previous list.
    cache_ = std::make_shared<const List>(std::move(list));
}

// Only the pointer is fetched under the lock; the list is copied after it is released, which works
// because a cached list is replaced, not edited.
std::vector<DictionaryTerm> DictionaryStore::terms() {
    std::shared_ptr<const List> list;
    {
        std::lock_guard guard(lock_);
        list = loadLocked();
    }
    return *list;
}

// Neither waits nor loads: nullptr means that the lock was busy or that nothing has been loaded
// yet, which is different from an empty dictionary.
std::shared_ptr<const DictionaryStore::List> DictionaryStore::cachedTerms() const {
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return nullptr;
    return cache_;
}

std::optional<DictionaryTerm> DictionaryStore::termByID(std::string_view id) {
    std::shared_ptr<const List> list;
    {
        std::lock_guard guard(lock_);
        list = loadLocked();
    }
    for (const DictionaryTerm& entry : *list) {
        if (sameText(entry.id, id)) return entry;
    }
    return std::nullopt;
}

// Returns nullopt once the entry is stored, or a localized text saying why it was refused. Input
// is checked before the lock is taken, and whatever depends on the current list after it.
std::optional<std::string> DictionaryStore::upsert(std::string_view term, std::string_view aliases,
                                                   const std::optional<std::string>& id,
                                                   const std::optional<DictionaryTerm>& expected) {
    std::string trimmedTerm = trimWhitespacesAndNewlines(term);
    std::string trimmedAliases = trimWhitespacesAndNewlines(aliases);
    if (trimmedTerm.empty()) return refusal("dictionary.empty");
    if (hasLineControl(trimmedTerm) || hasLineControl(trimmedAliases)) {
        return refusal("dictionary.no_tabs");
    }
    if (graphemeCount(trimmedTerm) > maxTermCharacters ||
        graphemeCount(trimmedAliases) > maxAliasCharacters) {
        return refusal("dictionary.too_long");
    }

    // Without an id this matches nothing, so the call is treated as adding an entry.
    auto isEdited = [&](const DictionaryTerm& entry) { return id && sameText(entry.id, *id); };
    std::string changedID;
    ChangeCallback callback;
    {
        StoreLock::Writing writing(lock_);
        // Tested under the lock, since markErased and close set these flags under the same lock.
        if (erased_ || closed_) throw APIError::accountChanged();
        std::shared_ptr<const List> current = loadLocked();

        // Refuses the edit if the entry was altered or removed after the caller read it. Passing
        // expected without an id is refused too, because then no entry counts as the edited one.
        if (expected) {
            bool unchanged = false;
            for (const DictionaryTerm& entry : *current) {
                if (isEdited(entry) && DictionaryTerm::sameEntry(entry, *expected)) {
                    unchanged = true;
                    break;
                }
            }
            if (!unchanged) return refusal("dictionary.changed");
        }

        std::string key = DictionaryTerm::normalizedTerm(trimmedTerm);
        for (const DictionaryTerm& entry : *current) {
            // The edited entry may keep its own word, so changing just its aliases is not taken
            // for a duplicate.
            if (isEdited(entry)) continue;
            if (DictionaryTerm::normalizedTerm(entry.term) == key) {
                return refusal("dictionary.duplicate");
            }
        }

        List next;
        next.reserve(current->size() + 1);
        std::optional<std::size_t> editedIndex;
        for (std::size_t i = 0; i < current->size(); ++i) {
            if (isEdited((*current)[i])) {
                editedIndex = i;
                break;
            }
        }
        // An edit keeps its id; an id that matches no entry is not reused, and the new entry gets
        // a fresh one.
        DictionaryTerm front =
            editedIndex ? (*current)[*editedIndex] : DictionaryTerm{newUuidLowercase(), "", ""};
        front.term = trimmedTerm;
        front.aliases = trimmedAliases;
        changedID = front.id;
        next.push_back(std::move(front));
        for (std::size_t i = 0; i < current->size(); ++i) {
            // The changed entry moves to the front: editing B in A, B, C gives B, A, C. When
            // adding, editedIndex is empty and equals no i, so each old entry is copied.
            if (editedIndex != i) next.push_back((*current)[i]);
        }

        // Measured on the finished list, so an edit is charged only for its new size; a total of
        // exactly promptBudget is accepted.
        if (totalPromptLength(next) > promptBudget) return refusal("dictionary.full");

        saveLocked(std::move(next));
        // Copied under the lock but called after the block has released it, so the callback can
        // use the store itself.
        callback = onChange_;
    }
    if (callback) callback(changedID, false);
    return std::nullopt;
}

// An id that matches no entry still saves the list and runs the callback, with true marking a
// removal.
void DictionaryStore::remove(std::string_view id) {
    ChangeCallback callback;
    {
        StoreLock::Writing writing(lock_);
        if (erased_ || closed_) throw APIError::accountChanged();
        std::shared_ptr<const List> current = loadLocked();
        List next;
        next.reserve(current->size());
        for (const DictionaryTerm& entry : *current) {
            if (!sameText(entry.id, id)) next.push_back(entry);
        }
        saveLocked(std::move(next));
        callback = onChange_;
    }
    if (callback) callback(std::string(id), true);
}

// A result is returned only when two ids met on one word. nullopt stands for all else: a plain
// update or insert, an ignored call, or a failure, which is logged here. onChange_ is not called.
std::optional<DictionaryStore::RemoteMerge> DictionaryStore::mergeRemote(std::string_view id,
                                                                         std::string_view term,
                                                                         std::string_view aliases) {
    std::string trimmedTerm = trimWhitespacesAndNewlines(term);
    if (trimmedTerm.empty()) return std::nullopt;

    StoreLock::Writing writing(lock_);
    if (erased_ || closed_) return std::nullopt;
    try {
        List next = *loadLocked();
        std::optional<RemoteMerge> result;

        auto sameID = std::find_if(next.begin(), next.end(), [&](const DictionaryTerm& entry) {
            return sameText(entry.id, id);
        });
        // The id is known, so the entry is overwritten where it stands and keeps its place in the
        // list.
        if (sameID != next.end()) {
            sameID->term = trimmedTerm;
            sameID->aliases = std::string(aliases);
        } else {
            std::string key = DictionaryTerm::normalizedTerm(trimmedTerm);
            auto sameWord = std::find_if(next.begin(), next.end(), [&](const DictionaryTerm& e) {
                return DictionaryTerm::normalizedTerm(e.term) == key;
            });
            if (sameWord != next.end()) {
                std::string merged = DictionaryCSV::mergeAliases(sameWord->aliases, aliases);
                // The smaller id survives on whichever side it is: incoming "a1" against stored
                // "b2" keeps "a1", with the incoming spelling, while incoming "c3" leaves "b2" and
                // its spelling in place. Both cases store the united aliases.
                if (sortsBeforeInUtf16(id, sameWord->id)) {
                    // Holds the surviving id, the dropped id and whether the union differs from
                    // the aliases the survivor came with. It is built first because merged is
                    // moved away in the next statement.
                    result = RemoteMerge{std::string(id), sameWord->id, !sameText(merged, aliases)};
                    *sameWord = DictionaryTerm{std::string(id), trimmedTerm, std::move(merged)};
                } else {
                    result = RemoteMerge{sameWord->id, std::string(id),
                                         !sameText(merged, sameWord->aliases)};
                    sameWord->aliases = std::move(merged);
                }
            } else {
                next.insert(next.begin(),
                            DictionaryTerm{std::string(id), trimmedTerm, std::string(aliases)});
            }
        }
        saveLocked(std::move(next));
        return result;
    } catch (const std::exception&) {
        log::warn("dictionary: merging a term failed: {}", log::currentFailure());
        return std::nullopt;
    }
}

std::string DictionaryStore::promptText(std::size_t budget) {
    std::shared_ptr<const List> list;
    {
        std::lock_guard guard(lock_);
        list = loadLocked();
    }
    return DictionaryTerm::promptText(*list, budget);
}

DictionaryStore::ChangeCallback DictionaryStore::onChange() const {
    std::lock_guard guard(lock_);
    return onChange_;
}

// Applies to later changes; a call that has already copied the old callback still runs that one.
void DictionaryStore::setOnChange(ChangeCallback callback) {
    std::lock_guard guard(lock_);
    onChange_ = std::move(callback);
}

// Deletes the file before emptying the cache, so if the deletion throws, the cached list stays.
// The flags are not consulted, so it also works after markErased or close.
void DictionaryStore::clear() {
    StoreLock::Writing writing(lock_);
    file_.remove();
    cache_ = std::make_shared<const List>();
    recovery_.noteReadable();
}

// Nothing in this class's methods here sets the flag back, and reading methods go on working;
// taking the lock orders it against changes in progress.
void DictionaryStore::markErased() {
    StoreLock::Writing writing(lock_);
    erased_ = true;
}

bool DictionaryStore::isErased() const {
    std::lock_guard guard(lock_);
    return erased_;
}

void DictionaryStore::close() {
    StoreLock::Writing writing(lock_);
    closed_ = true;
}

}  // namespace dovra
