#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/AtomicWrite.hpp"
#include "foundation/UserDefaults.hpp"

namespace dovra {

// The user's defaults, kept in one JSON file that is rewritten atomically (mode 0600, folder
// 0700) before each change is reported, so nothing is lost when the program ends. Each entry
// records its kind ({"t":"int","v":3}; bytes as Base64), so a value reads back as the kind it
// was stored as. A file that cannot be read or parsed, nests deeper than kMaxJsonDepth or is
// larger than kMaxFileBytes is moved aside to "<name>.corrupt-<UTC time>" and the defaults
// start empty; entries of a kind this version does not know are kept in the file untouched.
// Opening also removes the temporary files of this file's writes that were cut short.
//
// Each object rewrites the whole file from its own entries, so two objects on one file drop
// each other's keys: the program and the kit reach a settings file only through shared().
class JsonFileUserDefaults final : public UserDefaults {
public:
    // A file larger than this is set aside unread.
    static constexpr std::uintmax_t kMaxFileBytes = 8 * 1024 * 1024;
    // Temporary files of interrupted writes older than this are removed at open; a younger one
    // may be a write of another process under way.
    static constexpr std::chrono::seconds kStaleTemporaryAge = staleTemporaryAge;

    // $XDG_CONFIG_HOME/DovraVoice/defaults.json, with ~/.config when XDG_CONFIG_HOME is unset
    // or not an absolute path.
    static std::filesystem::path defaultPath();

    // The process's one object for `file`, opened on first use and kept while anyone holds it.
    // Files are told apart by canonical path, so every spelling of one file gives one object.
    static std::shared_ptr<JsonFileUserDefaults> shared(const std::filesystem::path& file);
    // shared(defaultPath()): the user's settings.
    static std::shared_ptr<JsonFileUserDefaults> forUser();

    // Opens `file` on its own, reading what a fresh start would find. Outside tests, use
    // shared().
    explicit JsonFileUserDefaults(std::filesystem::path file);
    ~JsonFileUserDefaults() override;

    std::optional<DefaultsValue> value(std::string_view key) const override;
    // A change that would make the file larger than kMaxFileBytes throws std::system_error
    // (file_too_large) and changes nothing.
    void set(std::string_view key, DefaultsValue value) override;
    void remove(std::string_view key) override;
    std::vector<std::string> keys() const override;

    // A change whose write failed (a full disk) stays in memory and goes out with the next
    // write; flush retries now and throws std::system_error if the file still cannot be
    // written.
    void flush();

    const std::filesystem::path& path() const { return file_; }
    // Where an unreadable file found at start was moved, if one was.
    std::optional<std::filesystem::path> setAsidePath() const { return setAside_; }

private:
    void load();
    void setAside();
    // The file's text for the entries held now. Lock held.
    std::string documentTextLocked() const;
    // A text already made for one generation, so a set encodes the document once.
    struct Prepared {
        std::string text;
        std::uint64_t generation = 0;
    };
    // Brings the file up to the newest state; answers false when that write failed.
    bool persist(bool rethrow, std::optional<Prepared> prepared = std::nullopt);

    const std::filesystem::path file_;
    std::optional<std::filesystem::path> setAside_;

    mutable std::mutex mutex_;  // guards the fields below
    std::map<std::string, DefaultsValue, std::less<>> values_;
    std::map<std::string, std::string, std::less<>> unknownEntries_;  // raw JSON, kept as found
    std::uint64_t generation_ = 0;
    bool writable_ = true;  // false when an unreadable file could not be moved aside

    std::mutex fileMutex_;  // one writer of the file at a time; guards writtenGeneration_
    std::uint64_t writtenGeneration_ = 0;
};

}  // namespace dovra
