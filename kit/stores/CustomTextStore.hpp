#pragma once

#include "foundation/StoreLock.hpp"
#include "storage/RecoveryCopy.hpp"
#include "storage/SealedFile.hpp"
#include "stores/CustomTextError.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace dovra {

class SecureBox;

// A stored text delivered in place of a dictation that, normalised, equals its trigger.
struct Snippet {
    std::string id;       // lower-case UUID, fixed at creation
    std::string name;     // trimmed
    std::string trigger;  // trimmed, not normalised
    std::string text;     // as given

    bool operator==(const Snippet&) const = default;
};

// A named text sent with every voice request while it is selected.
struct WritingTemplate {
    std::string id;
    std::string name;  // trimmed
    std::string text;  // trimmed

    bool operator==(const WritingTemplate&) const = default;
};

// The content of "customtext.sealed"; every key is required when reading.
struct CustomTextData {
    std::vector<Snippet> snippets;           // insertion order; an update keeps the position
    std::vector<WritingTemplate> templates;  // insertion order
    std::string selected;                    // the selected template's id, or empty

    bool operator==(const CustomTextData&) const = default;
};

// One account's snippets and writing templates. No cache: every operation reads the file
// under the lock; a write takes the writer's turn and flushes with the lock let go, so a read
// meanwhile finds the file as the last acknowledged write left it. Once `isCurrent` says the
// account is closed, every write fails with accountChanged and the two readers for requests give
// nothing; plain reading still works.
class CustomTextStore {
public:
    // Lengths are counted in Unicode scalars.
    static constexpr std::size_t maxNameLength = 40;
    static constexpr std::size_t minTriggerCharacters = 4;
    static constexpr std::size_t maxTriggerLength = 40;
    static constexpr std::size_t maxSnippetTextLength = 4000;
    static constexpr std::size_t maxTemplateTextLength = 2000;
    static constexpr std::size_t maxSnippets = 50;
    static constexpr std::size_t maxTemplates = 20;

    // The fifteen characters taken off the end of a trigger (in NFC).
    static const std::unordered_set<std::string>& trailingPunctuation();
    // Phrases too likely to be said by accident to be triggers (normalised, in NFC).
    static const std::unordered_set<std::string>& commonPhrases();

    // Touches no file.
    CustomTextStore(const std::filesystem::path& accountDirectory,
                    std::shared_ptr<const SecureBox> box, std::function<bool()> isCurrent);
    CustomTextStore(const CustomTextStore&) = delete;
    CustomTextStore& operator=(const CustomTextStore&) = delete;

    // Plain readers: never throw, no account check, empty on any failure.
    std::vector<Snippet> snippets();
    std::vector<WritingTemplate> templates();
    std::optional<std::string> selectedTemplateID();

    // Readers for requests: nothing once the account is closed.
    std::string selectedTemplateText();
    std::optional<std::string> snippetText(std::optional<std::string_view> dictated);

    // Writers: throw CustomTextError, or the encoding, sealing and writing errors.
    std::string saveSnippet(const std::optional<std::string>& id, std::string_view name,
                            std::string_view trigger, std::string_view text);
    void deleteSnippet(std::string_view id);
    std::string saveTemplate(const std::optional<std::string>& id, std::string_view name,
                             std::string_view text);
    void deleteTemplate(std::string_view id);
    // A non-empty id selects that template; none or empty clears the selection.
    void selectTemplate(std::optional<std::string_view> id);
    // From now on every write fails with accountChanged and the readers for requests give
    // nothing, as once the account is closed; waits for a write under way.
    void close();
    // Removes the file, ignoring failure.
    void erase();

    // Static rules; any thread.
    // Leading white space, and trailing white space and trailing punctuation, removed;
    // lower-cased.
    static std::string normalizedTrigger(std::optional<std::string_view> trigger);
    static std::optional<CustomTextError::Kind> triggerProblem(
        std::optional<std::string_view> trigger);
    static std::optional<CustomTextError::Kind> nameProblem(std::string_view name);
    static std::optional<std::string> matchingSnippetText(const std::vector<Snippet>& snippets,
                                                          std::string_view dictated);

    const SealedFile& file() const { return file_; }

private:
    CustomTextData loadLocked();
    // Not closed and the account current. The caller holds lock_.
    bool openLocked() const;
    // Steps shared by every write: account check, lock, read, change, account check, write.
    template <class Change>
    void write(Change change);

    SealedFile file_;
    std::function<bool()> isCurrent_;
    StoreLock lock_;  // guards recovery_, swept_ and closed_; writes take their turn
    RecoveryCopy recovery_;
    bool swept_ = false;
    bool closed_ = false;
};

}  // namespace dovra
