/*
 * Keeps an account's snippets, writing templates and selected template in one sealed file, and
 * finds the snippet whose trigger was dictated. Names and triggers are compared through keys that
 * even out spelling differences, while the record keeps the trimmed originals. Each change goes
 * through write(), which loads the record, applies the change to that copy and saves it, so an
 * exception from the change leaves the file untouched. Readers load the file under the state lock.
 * An unreadable record is treated as empty.
 */
#include "stores/CustomTextStore.hpp"

#include "foundation/AtomicWrite.hpp"
#include "foundation/Json.hpp"
#include "foundation/Log.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"
#include "storage/SecureBox.hpp"
#include "stores/TextEquality.hpp"

#include <nlohmann/json.hpp>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace dovra {
namespace {

using Kind = CustomTextError::Kind;

constexpr const char* kFileName = "customtext.sealed";

// ---- Characters (extended grapheme clusters) and their properties.

icu::BreakIterator& characterBreaks() {
    // One iterator per thread, because setText and next change its state. If creation throws, the
    // variable stays uninitialised and the thread's next call tries again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) throw std::runtime_error("no character break iterator");
        return created;
    }();
    return *iterator;
}

// Splits text into what a reader sees as characters, each returned as UTF-8: "e" followed by
// U+0301 is one element, and so is CR LF. Empty text gives an empty list.
std::vector<std::string> characters(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    icu::BreakIterator& breaks = characterBreaks();
    // The iterator is shared by all calls on this thread, so each call must set its own text
    // before stepping.
    breaks.setText(unicode);
    std::vector<std::string> result;
    std::int32_t start = breaks.first();
    // start and end count UTF-16 units of `unicode`, not bytes of `text`, so the pieces have to be
    // cut from `unicode`.
    for (std::int32_t end = breaks.next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks.next()) {
        std::string cluster;
        unicode.tempSubStringBetween(start, end).toUTF8String(cluster);
        result.push_back(std::move(cluster));
    }
    return result;
}

// Expects a non-empty cluster, as characters() yields. The tests below judge a cluster by this
// scalar alone, so a letter with combining marks is still a letter.
UChar32 firstScalar(const std::string& character) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(character.data());
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(s, i, static_cast<std::int32_t>(character.size()), c);
    return c;
}

bool isWhiteSpace(const std::string& character) {
    return u_hasBinaryProperty(firstScalar(character), UCHAR_WHITE_SPACE);
}

// Alphabetic includes kana and kanji, so Japanese triggers have letters too.
bool isLetter(const std::string& character) {
    return u_hasBinaryProperty(firstScalar(character), UCHAR_ALPHABETIC);
}

// Any numeric type counts, not only decimal digits: "½" and "②" are numbers here. A kanji such as
// "一" is both a letter and a number.
bool isNumber(const std::string& character) {
    return u_getIntPropertyValue(firstScalar(character), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// ---- Comparison keys.

std::string nameKey(std::string_view name) {
    // NFKC evens out character width before lower-casing, so a full-width "ＭＡＩＬ" and "mail " share
    // the key "mail" and count as one name.
    return nfc(lowercasedRoot(nfkc(trimWhitespacesAndNewlines(name))));
}

// Unlike nameKey this applies no NFKC: full-width "ＡＢＣ" and "ABC" are the same name but different
// triggers. Trailing punctuation is ignored instead.
std::string triggerKey(std::string_view trigger) {
    return nfc(CustomTextStore::normalizedTrigger(trigger));
}

// ---- The file, decoded strictly: every key is required.

CustomTextData decode(const Json& json) {
    const Json* snippets = findMember(json, "snippets");
    const Json* templates = findMember(json, "templates");
    if (snippets == nullptr || templates == nullptr || !snippets->is_array() ||
        !templates->is_array()) {
        // A record lacking either list is refused whole; loadLocked catches this and goes on with
        // empty data.
        throw JsonError(JsonError::Kind::missingKey, "snippets", "not a custom text record");
    }
    CustomTextData data;
    // Fields are filled by position and all come in as strings, so a swapped pair would still
    // compile. The store's limits are not applied when reading.
    for (const Json& item : *snippets) {
        data.snippets.push_back(Snippet{
            requireField<std::string>(item, "id"), requireField<std::string>(item, "name"),
            requireField<std::string>(item, "trigger"), requireField<std::string>(item, "text")});
    }
    for (const Json& item : *templates) {
        data.templates.push_back(WritingTemplate{requireField<std::string>(item, "id"),
                                                 requireField<std::string>(item, "name"),
                                                 requireField<std::string>(item, "text")});
    }
    // Required even when no template is chosen; the choice is then stored as empty text.
    data.selected = requireField<std::string>(json, "selected");
    return data;
}

Json encode(const CustomTextData& data) {
    Json snippets = Json::array();
    for (const Snippet& s : data.snippets) {
        snippets.push_back(
            Json{{"id", s.id}, {"name", s.name}, {"trigger", s.trigger}, {"text", s.text}});
    }
    Json templates = Json::array();
    for (const WritingTemplate& t : data.templates) {
        templates.push_back(Json{{"id", t.id}, {"name", t.name}, {"text", t.text}});
    }
    return Json{{"snippets", std::move(snippets)},
                {"templates", std::move(templates)},
                {"selected", data.selected}};
}

// Gives the first match, or end() when there is none; callers must test for end() before using the
// result.
template <class Item>
typename std::vector<Item>::iterator findID(std::vector<Item>& items, std::string_view id) {
    return std::find_if(items.begin(), items.end(),
                        [&](const Item& item) { return sameText(item.id, id); });
}

// Members are held in NFC, so a lookup has to pass NFC text as well or it can miss an equal entry.
std::unordered_set<std::string> nfcSet(std::initializer_list<std::string_view> items) {
    std::unordered_set<std::string> set;
    for (std::string_view item : items) set.insert(nfc(item));
    return set;
}

}  // namespace

const std::unordered_set<std::string>& CustomTextStore::trailingPunctuation() {
    static const std::unordered_set<std::string> set =
        nfcSet({"\u3002", "\uFF0E", "\uFF61", ".", "\u3001", "\uFF0C", ",", "\uFF01", "!", "\uFF1F",
                "?", "\u2026", "\u2025", "\u203C", "\u2047"});
    return set;
}

// Entries must be written as normalizedTrigger leaves them, lower-case and without closing
// punctuation: "Thanks!" as an entry would never match, because the looked-up text is "thanks".
const std::unordered_set<std::string>& CustomTextStore::commonPhrases() {
    static const std::unordered_set<std::string> set = nfcSet({
        "ありがとう",
        "ありがとうございます",
        "ありがとうございました",
        "お願いします",
        "よろしくお願いします",
        "了解",
        "了解です",
        "大丈夫",
        "大丈夫です",
        "わかりました",
        "分かりました",
        "お疲れ様です",
        "お疲れさまです",
        "こんにちは",
        "こんばんは",
        "おはよう",
        "おはようございます",
        "すみません",
        "ごめんなさい",
        "承知しました",
        "かしこまりました",
        "thank you",
        "thanks",
        "okay",
        "hello",
        "good morning",
        "good night",
        "sounds good",
        "no problem",
        "i agree",
        "of course",
    });
    return set;
}

CustomTextStore::CustomTextStore(const std::filesystem::path& accountDirectory,
                                 std::shared_ptr<const SecureBox> box,
                                 std::function<bool()> isCurrent)
    : file_{accountDirectory / kFileName, std::move(box)},
      isCurrent_(std::move(isCurrent)),
      recovery_(file_.url) {}

// ---- Static rules.

std::string CustomTextStore::normalizedTrigger(std::optional<std::string_view> trigger) {
    // "  My Address 。 " becomes "my address": leading white space is skipped, then white space and
    // punctuation are taken off the end in any mixture. Inner spaces and leading punctuation stay.
    if (!trigger || trigger->empty()) return "";
    std::vector<std::string> chars = characters(*trigger);
    auto first = std::find_if_not(chars.begin(), chars.end(), isWhiteSpace);
    auto last = chars.end();
    const auto& punctuation = trailingPunctuation();
    // Stopping at `first` keeps text made only of punctuation or white space within bounds; it
    // comes out empty.
    while (last != first) {
        const std::string& back = *(last - 1);
        if (!isWhiteSpace(back) && !punctuation.contains(nfc(back))) break;
        --last;
    }
    std::string joined;
    for (auto it = first; it != last; ++it) joined += *it;
    return lowercasedRoot(joined);
}

std::optional<Kind> CustomTextStore::triggerProblem(std::optional<std::string_view> trigger) {
    if (!trigger) return Kind::triggerWeak;
    // Tested on the raw text, because normalising would strip a line break at the end and let
    // "address\n" through.
    if (trigger->find_first_of("\n\r") != std::string_view::npos) return Kind::triggerWeak;
    std::string normalized = normalizedTrigger(trigger);
    // Counts the normalised form, so closing punctuation does not use up the allowance.
    if (scalarCount(normalized) > maxTriggerLength) return Kind::triggerTooLong;

    std::size_t lettersOrNumbers = 0;
    std::size_t letters = 0;
    bool allSame = true;
    std::optional<std::string> firstCharacter;
    for (const std::string& character : characters(normalized)) {
        // Spaces take no part in the counts or in the sameness test, so "a a a a" is still one
        // repeated character.
        if (isWhiteSpace(character)) continue;
        bool letter = isLetter(character);
        if (letter || isNumber(character)) ++lettersOrNumbers;
        if (letter) ++letters;
        // Composed first, so one character written in two ways does not pass for two different
        // ones.
        std::string composed = nfc(character);
        if (!firstCharacter) {
            firstCharacter = std::move(composed);
        } else if (composed != *firstCharacter) {
            allSame = false;
        }
    }
    // "2024" fails because it has no letter, "ああああ" because it repeats one character. Empty text
    // fails too, with no letters and allSame still true.
    if (lettersOrNumbers < minTriggerCharacters || letters == 0 || allSame) {
        return Kind::triggerWeak;
    }
    // The whole trigger must equal a phrase: "Thanks!" is refused, but a longer trigger that
    // merely contains "thanks" is not refused here.
    if (commonPhrases().contains(nfc(normalized))) return Kind::triggerWeak;
    return std::nullopt;
}

// The order decides the answer: a name of line feeds alone is emptyName, not badName. Line breaks
// and tabs are sought in the untrimmed name, so one at the very end is refused although trimming
// would remove it.
std::optional<Kind> CustomTextStore::nameProblem(std::string_view name) {
    std::string trimmed = trimWhitespacesAndNewlines(name);
    if (trimmed.empty()) return Kind::emptyName;
    if (name.find_first_of("\n\r\t") != std::string_view::npos) return Kind::badName;
    if (scalarCount(trimmed) > maxNameLength) return Kind::nameTooLong;
    return std::nullopt;
}

std::optional<std::string> CustomTextStore::matchingSnippetText(
    const std::vector<Snippet>& snippets, std::string_view dictated) {
    std::string key = triggerKey(dictated);
    // Without this, dictated punctuation alone would match a stored trigger that also normalises
    // to nothing.
    if (key.empty()) return std::nullopt;
    for (const Snippet& snippet : snippets) {
        // The whole dictation must equal the trigger: "My address." finds "my address", "send my
        // address" does not. The first match in stored order wins.
        if (triggerKey(snippet.trigger) == key) return snippet.text;
    }
    return std::nullopt;
}

// ---- File access.

CustomTextData CustomTextStore::loadLocked() {
    if (!swept_) {
        // Marked before sweeping, so leftover temporary files are looked for once per store.
        swept_ = true;
        sweepStaleTemporaries(file_.url.parent_path(), "", staleTemporaryAge,
                              std::chrono::system_clock::now());
    }
    try {
        std::optional<Json> json = file_.loadIfPresent();
        CustomTextData data = json ? decode(*json) : CustomTextData{};
        // Noted only after decoding, so a file that opens but has the wrong shape counts as
        // unreadable.
        recovery_.noteReadable();
        return data;
    } catch (const std::exception&) {
        log::warn("snippets and templates: the stored record is unreadable: {}",
                  log::currentFailure());
        recovery_.noteUnreadable();
        return CustomTextData{};
    }
}

// Runs `change` on a freshly loaded copy and saves the result. `change` is called with the lock
// held, so it must not call the store's public methods; it refuses by throwing, which skips the
// save.
template <class Change>
void CustomTextStore::write(Change change) {
    if (!isCurrent_()) throw CustomTextError(Kind::accountChanged);
    // Held from the load to the end of the save, so two writers cannot start from the same record
    // and lose one of the changes.
    StoreLock::Writing writing(lock_);
    CustomTextData data = loadLocked();
    change(data);
    // The account may have closed since the first check, during the wait or the load.
    if (!openLocked()) throw CustomTextError(Kind::accountChanged);
    // Comes after all refusals and before the save, while the earlier file is still there.
    recovery_.beforeWrite();
    const Json record = encode(data);
    // The lock is let go for the flush, so readers need not wait for it; the writer's turn is
    // kept.
    lock_.outsideState([&] { file_.save(record); });
}

// ---- Readers.

std::vector<Snippet> CustomTextStore::snippets() {
    std::lock_guard guard(lock_);
    // Does not ask whether the account is open, unlike selectedTemplateText and snippetText, which
    // give nothing once it has closed.
    return loadLocked().snippets;
}

std::vector<WritingTemplate> CustomTextStore::templates() {
    std::lock_guard guard(lock_);
    return loadLocked().templates;
}

std::optional<std::string> CustomTextStore::selectedTemplateID() {
    std::lock_guard guard(lock_);
    CustomTextData data = loadLocked();
    // A selected id with no template behind it is reported as no selection, not handed out.
    if (findID(data.templates, data.selected) == data.templates.end()) return std::nullopt;
    return data.selected;
}

std::string CustomTextStore::selectedTemplateText() {
    if (!isCurrent_()) return "";
    std::lock_guard guard(lock_);
    // Repeated under the lock, since closed_ may only be read there and the account may have
    // changed during the wait.
    if (!openLocked()) return "";
    CustomTextData data = loadLocked();
    auto found = findID(data.templates, data.selected);
    if (found == data.templates.end()) return "";
    return trimWhitespacesAndNewlines(found->text);
}

std::optional<std::string> CustomTextStore::snippetText(std::optional<std::string_view> dictated) {
    if (!dictated || dictated->empty() || !isCurrent_()) return std::nullopt;
    std::lock_guard guard(lock_);
    if (!openLocked()) return std::nullopt;
    // Triggers are compared afresh against the file's current snippets, so a change saved earlier
    // applies to the next dictation.
    return matchingSnippetText(loadLocked().snippets, *dictated);
}

// ---- Writers.

std::string CustomTextStore::saveSnippet(const std::optional<std::string>& id,
                                         std::string_view name, std::string_view trigger,
                                         std::string_view text) {
    // The arguments are checked before write(), so a bad one is reported without taking a turn or
    // reading the file, even for a closed account.
    if (auto problem = nameProblem(name)) throw CustomTextError(*problem);
    if (auto problem = triggerProblem(trigger)) throw CustomTextError(*problem);
    // Trimming serves this test only: the snippet's text is counted and stored as given, with its
    // outer spaces and line breaks.
    if (trimWhitespacesAndNewlines(text).empty()) throw CustomTextError(Kind::emptyText);
    if (scalarCount(text) > maxSnippetTextLength) throw CustomTextError(Kind::textTooLong);

    std::string savedID = id.value_or("");
    write([&](CustomTextData& data) {
        // end() stands for adding a new snippet; an update points at the entry to replace.
        auto replaced = data.snippets.end();
        if (id) {
            replaced = findID(data.snippets, *id);
            if (replaced == data.snippets.end()) throw CustomTextError(Kind::notFound);
        }
        std::string newName = nameKey(name);
        std::string newTrigger = triggerKey(trigger);
        for (auto it = data.snippets.begin(); it != data.snippets.end(); ++it) {
            // An updated snippet is not compared with itself, so it may keep its name or trigger.
            if (it == replaced) continue;
            // The first clashing entry decides the error, and within one entry the name goes
            // before the trigger.
            if (nameKey(it->name) == newName) throw CustomTextError(Kind::duplicateName);
            if (triggerKey(it->trigger) == newTrigger) {
                throw CustomTextError(Kind::duplicateTrigger);
            }
        }
        // Sets the captured variable, so the caller gets back the id that was stored.
        if (!id) savedID = newUuidLowercase();
        Snippet snippet{savedID, trimWhitespacesAndNewlines(name),
                        trimWhitespacesAndNewlines(trigger), std::string(text)};
        // Replacing keeps the snippet's place in the list and works even when the list is full;
        // only an addition is held to maxSnippets.
        if (replaced != data.snippets.end()) {
            *replaced = std::move(snippet);
        } else if (data.snippets.size() < maxSnippets) {
            data.snippets.push_back(std::move(snippet));
        } else {
            throw CustomTextError(Kind::limitReached);
        }
    });
    return savedID;
}

void CustomTextStore::deleteSnippet(std::string_view id) {
    write([&](CustomTextData& data) {
        // Throwing here skips the save, so an unknown id does not rewrite the file.
        if (findID(data.snippets, id) == data.snippets.end()) {
            throw CustomTextError(Kind::notFound);
        }
        std::erase_if(data.snippets, [&](const Snippet& s) { return sameText(s.id, id); });
    });
}

std::string CustomTextStore::saveTemplate(const std::optional<std::string>& id,
                                          std::string_view name, std::string_view text) {
    if (auto problem = nameProblem(name)) throw CustomTextError(*problem);
    // Unlike a snippet's text, a template's is stored trimmed, and the checks below look at the
    // trimmed form.
    std::string trimmedText = trimWhitespacesAndNewlines(text);
    if (trimmedText.empty()) throw CustomTextError(Kind::emptyText);
    if (trimmedText.find('\0') != std::string::npos) throw CustomTextError(Kind::badText);
    if (scalarCount(trimmedText) > maxTemplateTextLength) {
        throw CustomTextError(Kind::textTooLong);
    }

    std::string savedID = id.value_or("");
    write([&](CustomTextData& data) {
        auto replaced = data.templates.end();
        if (id) {
            replaced = findID(data.templates, *id);
            if (replaced == data.templates.end()) throw CustomTextError(Kind::notFound);
        }
        std::string newName = nameKey(name);
        for (auto it = data.templates.begin(); it != data.templates.end(); ++it) {
            // Names must be unique among templates only; a snippet may have the same one.
            if (it != replaced && nameKey(it->name) == newName) {
                throw CustomTextError(Kind::duplicateName);
            }
        }
        if (!id) savedID = newUuidLowercase();
        WritingTemplate entry{savedID, trimWhitespacesAndNewlines(name), trimmedText};
        // As with snippets, an update keeps its place and is not subject to the limit.
        if (replaced != data.templates.end()) {
            *replaced = std::move(entry);
        } else if (data.templates.size() < maxTemplates) {
            data.templates.push_back(std::move(entry));
        } else {
            throw CustomTextError(Kind::limitReached);
        }
    });
    return savedID;
}

void CustomTextStore::deleteTemplate(std::string_view id) {
    write([&](CustomTextData& data) {
        if (findID(data.templates, id) == data.templates.end()) {
            throw CustomTextError(Kind::notFound);
        }
        std::erase_if(data.templates, [&](const WritingTemplate& t) { return sameText(t.id, id); });
        // Cleared in the same save as the deletion, so the file is not left naming the deleted
        // template.
        if (sameText(data.selected, id)) data.selected.clear();
    });
}

void CustomTextStore::selectTemplate(std::optional<std::string_view> id) {
    write([&](CustomTextData& data) {
        // No id and an empty id both mean that no template is chosen; this is saved like any other
        // change.
        if (!id || id->empty()) {
            data.selected.clear();
            return;
        }
        if (findID(data.templates, *id) == data.templates.end()) {
            throw CustomTextError(Kind::notFound);
        }
        data.selected = std::string(*id);
    });
}

// The caller holds lock_, which guards closed_. After close() the answer is false without asking
// isCurrent_.
bool CustomTextStore::openLocked() const { return !closed_ && isCurrent_(); }

// Waits for a save under way. A write still queued behind it then fails with accountChanged,
// because write() asks openLocked before saving.
void CustomTextStore::close() {
    StoreLock::Writing writing(lock_);
    closed_ = true;
}

// Takes a turn so that the removal cannot cross a save. Call close() first if the file must stay
// gone, since this alone does not stop later writes.
void CustomTextStore::erase() {
    StoreLock::Writing writing(lock_);
    file_.remove();
}

}  // namespace dovra
