#pragma once

#include "foundation/Date.hpp"
#include "foundation/Json.hpp"
#include "foundation/StoreLock.hpp"
#include "personalization/VoiceAnalysis.hpp"
#include "storage/RecoveryCopy.hpp"
#include "storage/SealedFile.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

class SecureBox;

// What one account has agreed to and what the service learned of the user's voice:
// "personalization.sealed" (consent, hints switch, analysis, region) and
// "personalization-cleared.sealed" (when each synced value was last cleared here). Nothing is
// kept in memory: every call reads the file again under the one lock; a change holds the
// writer's turn throughout and lets go of the lock while it flushes. `onReset` runs before
// the lock is taken and `onChange` after it is released, so callbacks may take their own locks.
// A file that is there but cannot be read reads as nothing agreed (no consent is ever taken from
// it), and is copied aside (RecoveryCopy) before anything is written over it.
class PersonalizationStore {
    // Only shared() makes one, so no caller can open a second object on the same file.
    struct Made {
        explicit Made() = default;
    };

public:
    static constexpr std::string_view consentVersion = "v1";
    static constexpr std::string_view voiceProfileKey = "voice_profile";
    static constexpr std::string_view speakerRegionKey = "speaker_region";
    static constexpr const char* fileName = "personalization.sealed";
    static constexpr const char* clearedFileName = "personalization-cleared.sealed";

    struct State {
        std::string consentVersion;
        std::optional<Date> consentAt;
        bool useHints = false;
        std::optional<VoiceAnalysis> analysis;
        std::optional<Date> analysedAt;
        std::optional<SpeakerRegion> region;
        std::optional<Date> regionAt;

        bool operator==(const State&) const = default;
        Json coded() const;
        // Throws JsonError unless every required key is there with its type.
        static State decode(const Json& json);
    };

    // The answer of syncedValue: a value with its time, or the time it was cleared (ms since
    // 1970, at least 1).
    struct SyncedValue {
        enum class Kind { value, cleared };
        Kind kind = Kind::value;
        std::shared_ptr<const Json> object;  // for `value`
        std::int64_t ms = 1;
    };

    using ChangeCallback = std::function<void(const std::vector<std::string>& keys)>;
    // May throw: a reset whose kept evidence could not be removed reports it, after the rest.
    using ResetCallback = std::function<void()>;
    using ClockFunction = std::function<Date()>;

    // Touches no file; epoch 0, no callbacks. Made only by shared().
    PersonalizationStore(Made, const std::filesystem::path& accountDirectory,
                         std::shared_ptr<const SecureBox> box, std::function<bool()> isCurrent,
                         ClockFunction clock);
    PersonalizationStore(const PersonalizationStore&) = delete;
    // The process's one store of this account folder (see PathRegistry): two objects on one
    // file would drop each other's writes. Once that store is closed the next call makes a new
    // one. The only way to make one.
    static std::shared_ptr<PersonalizationStore> shared(
        const std::filesystem::path& accountDirectory, std::shared_ptr<const SecureBox> box,
        std::function<bool()> isCurrent, ClockFunction clock);
    // The account is no longer current, or the store was erased: nothing is written any more.
    bool isClosed() const;
    PersonalizationStore& operator=(const PersonalizationStore&) = delete;

    // Reads: never throw; a missing or unreadable file reads as the default state.
    bool isConsented() const;
    bool usesHints() const;
    std::optional<VoiceAnalysis> analysis() const;
    std::optional<SpeakerRegion> region() const;
    std::optional<Date> analysedAt() const;
    std::uint64_t epoch() const;

    // Writes; throw PersonalizationError or the storage error, the file unchanged.
    void grantConsent(Date date);
    void setUseHints(bool on);
    void storeAnalysis(const VoiceAnalysis& analysis, Date date, std::uint64_t epoch, bool force);
    void setRegion(const std::optional<SpeakerRegion>& region,
                   std::optional<Date> date = std::nullopt);
    // Discards the profile and the region (consent stays); withdraws consent. Both run every
    // step, then throw the storage error when the profile, the consent or the kept evidence
    // could not be removed.
    void clearProfile(std::optional<Date> date = std::nullopt);
    void reset(std::optional<Date> date = std::nullopt);

    std::optional<SyncedValue> syncedValue(std::string_view key) const;
    void applySynced(std::string_view key, const Json& value, std::int64_t ms);

    // `text` with the "@speaker" line before it and the "@voice" line after it, each only when
    // hints are on and it fits within `budget` UTF-16 units.
    std::string promptLines(const std::string& text, const std::vector<VoiceEvidence::Pair>& pairs,
                            std::size_t budget) const;

    void setOnChange(ChangeCallback callback);
    void setOnReset(ResetCallback callback);

    // The account has gone: raises the epoch under the lock; from then on nothing is written.
    // Waits for a write under way.
    void close();
    // The account was erased: raises the epoch and deletes both files under the lock; from then
    // on nothing is written, so no late write brings the folder back.
    void erase();

    // Milliseconds since 1970, rounded down.
    static std::int64_t milliseconds(Date date);

private:
    State loadLocked() const;
    // Not closed, not erased and the account current: asked under the lock right before each
    // write, so none lands once close() or erase() has returned.
    bool writableLocked() const;
    // The writer's turn held: these two flush with the lock let go.
    void saveLocked(const State& state) const;
    std::map<std::string, std::int64_t> readClearedLocked() const;
    void markClearedLocked(const std::vector<std::string>& keys, std::int64_t ms) const;
    void notify(const std::vector<std::string>& keys) const;
    std::exception_ptr runReset() const;
    void checkCurrent() const;

    SealedFile file_;
    mutable StoreLock lock_;
    std::function<bool()> isCurrent_;
    std::uint64_t epoch_ = 0;
    ChangeCallback onChange_;
    ClockFunction clock_;
    ResetCallback onReset_;
    SealedFile cleared_;
    mutable RecoveryCopy recovery_;
    mutable RecoveryCopy clearedRecovery_;
    bool erased_ = false;
    bool closed_ = false;
};

}  // namespace dovra
