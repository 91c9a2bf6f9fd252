#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/Date.hpp"
#include "foundation/StoreLock.hpp"
#include "personalization/DictationEvidence.hpp"
#include "personalization/VoiceEvidence.hpp"
#include "storage/RecoveryCopy.hpp"
#include "storage/SealedFile.hpp"
#include "usage/TimeZone.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace dovra {

class PersonalizationService;
class PersonalizationStore;
class PrivateTempDir;
class SecureBox;

// Evidence cannot be switched on yet: no personalization consent or no voice analysis.
class VoiceEvidenceError : public std::runtime_error {
public:
    enum class Kind { notReady };
    explicit VoiceEvidenceError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// One account's voice evidence, with the user's second consent: short delivered dictations
// (sealed audio in "voice-evidence/"), a speaker reference from a guided reading, the speaker
// check of each kept dictation and the swaps the service reported for them, in
// "voice-evidence.sealed". Every operation reads the record from its file under the one lock;
// a write holds the writer's turn throughout and lets go of the lock while it flushes. Writes from
// work that may outlive a reset carry the epoch they read first, so a removal in between makes them
// fail instead of bringing evidence back. The speaker check and the profile refresh block and take
// a stop token; they run on the account's maintenance thread.
//
// A record that is there but cannot be read reads as the default state (no consent: evidence
// off), is left as it is by writes that change nothing, and is copied aside (RecoveryCopy)
// before a write over it.
class VoiceEvidenceStore : public DictationEvidence,
                           public std::enable_shared_from_this<VoiceEvidenceStore> {
public:
    using Change = std::function<void(EvidenceState&)>;
    using EntryChange = std::function<void(KeptDictation&)>;
    // Opened audio and a number of seconds to 16 kHz mono 16-bit PCM; throws on failure.
    using ClipDecoder = std::function<Bytes(const Bytes& audio, int seconds, std::stop_token stop)>;

    static constexpr const char* fileName = "voice-evidence.sealed";
    static constexpr const char* folderName = "voice-evidence";
    // The learned pairs are worked out again at most this often.
    static constexpr double learnedPairsSeconds = 300;

    // The process's one store of this account folder (see PathRegistry): two objects on one
    // file would drop each other's writes, so this is the only way to get one. Creates no file,
    // and registers itself (weakly) as the personalization store's reset notice. Once that
    // store's account is no longer current the next call makes a new one. `temporary` is where
    // clips are decoded; null means the program's private temporary folder.
    static std::shared_ptr<VoiceEvidenceStore> shared(
        const std::filesystem::path& accountDirectory, std::shared_ptr<const SecureBox> box,
        std::shared_ptr<PersonalizationStore> personalization, std::function<bool()> isCurrent,
        std::function<Date()> clock, TimeZone zone,
        std::shared_ptr<const PrivateTempDir> temporary = nullptr);
    // Closed, or the account is no longer current: nothing is written any more.
    bool isClosed() const;
    // From now on nothing is written, as once the account is no longer current: raises the
    // epoch under the lock, so a write under way is cancelled. Removal still works.
    void close();
    VoiceEvidenceStore(const VoiceEvidenceStore&) = delete;
    VoiceEvidenceStore& operator=(const VoiceEvidenceStore&) = delete;

    // Set by the account right after creation: whether a dictation still exists for the user
    // (default: always), and the days kept audio lives (default: 30).
    void setMemoExists(std::function<bool(const std::string& id)> memoExists);
    void setRetentionDays(std::function<int()> retentionDays);

    std::uint64_t currentEpoch() const;
    std::int64_t nowMs(std::optional<Date> date = std::nullopt) const;
    bool isEnabled() const;
    bool isAllowed() const;
    bool isActive() const;
    // On needs the account, personalization consent and an analysis; off removes everything
    // and throws the error of a file or folder that could not be removed.
    void setEnabled(bool on);
    // Raises the epoch and deletes the record and the folder; failures are ignored.
    void removeAll() noexcept;
    // The same, then throws when the record or the folder is still there.
    void removeAllReporting();

    // The epoch-guarded read-modify-write: throws CancellationError when `epoch` is stale
    // (unless forced), PersonalizationError accountChanged, the change's and the write's errors.
    void update(std::uint64_t epoch, bool force, const Change& change);
    void markAudioExpired(std::uint64_t epoch, bool force, std::int64_t cutoff,
                          std::vector<std::string>& files);
    void storeReference(std::uint64_t epoch, bool force, const Bytes& wav, bool& stored);
    void markProfiled(std::uint64_t epoch, bool force, const std::string& id);
    void markTried(std::uint64_t epoch, bool force, const std::string& id, std::int64_t day);
    void markChecked(std::uint64_t epoch, bool force, std::int64_t ms);
    void pruneState(std::uint64_t epoch, bool force, const std::set<std::string>& removeIds,
                    std::int64_t now, const std::set<std::string>& keepIds);
    void updateKept(std::uint64_t epoch, bool force, const std::string& id,
                    const EntryChange& change);
    void recordRefresh(std::uint64_t epoch, bool force, const std::string& id, std::int64_t at,
                       const std::vector<VoiceEvidence::Pair>& pairs, std::int64_t now);

    // The record as stored (the default state when missing or unreadable).
    EvidenceState state() const;
    // Removes what killed writes left in the evidence folder once older than the temporaries'
    // bound: temporaries, and kept audio that the record does not name (written before its
    // entry) or marks expired. Nothing of the audio while the record is unreadable. Never
    // throws.
    void removeLeftovers(std::chrono::system_clock::time_point now);
    std::optional<KeptDictation> keptEntry(const std::string& id) const;

    bool keepDictation(const std::string& id, const Bytes& audio, std::int64_t ms, bool complete,
                       Date createdAt) override;
    int expireAudio(std::int64_t now);
    int pruneExpired(std::optional<Date> date = std::nullopt);
    bool setReference(const Bytes& pcm, std::optional<std::uint64_t> epoch = std::nullopt);
    VoiceEvidenceStatus status() const;
    static std::vector<KeptDictation> keptNewestFirst(std::vector<KeptDictation> kept);

    // Prune, then (active only) the daily speaker check and the profile refresh. Never throws.
    void upkeep(const PersonalizationService& service, const std::vector<std::string>& languages,
                const std::string& language, ClipDecoder decoder = {},
                std::optional<Date> date = std::nullopt, std::stop_token stop = {});
    void checkSpeakers(const PersonalizationService& service,
                       const std::vector<std::string>& languages, int limit,
                       std::stop_token stop = {});
    bool refreshProfile(const PersonalizationService& service, const std::string& language,
                        std::int64_t now, ClipDecoder decoder = {}, std::stop_token stop = {});
    // The entry's kept audio, opened; nothing when its file is missing or does not open.
    std::optional<Bytes> openKeptAudio(const KeptDictation& entry) const;
    // Through "dovra-evidence-<UUID>.m4a" in the private temporary folder, always removed.
    Bytes decodeClip(const Bytes& audio, int seconds, std::stop_token stop = {}) const;

    std::vector<VoiceEvidence::Pair> learnedPairs();

    const std::filesystem::path& folder() const { return folder_; }
    const SealedFile& file() const { return file_; }

private:
    static std::shared_ptr<VoiceEvidenceStore> make(
        const std::filesystem::path& accountDirectory, std::shared_ptr<const SecureBox> box,
        std::shared_ptr<PersonalizationStore> personalization, std::function<bool()> isCurrent,
        std::function<Date()> clock, TimeZone zone,
        std::shared_ptr<const PrivateTempDir> temporary);
    VoiceEvidenceStore(const std::filesystem::path& accountDirectory,
                       std::shared_ptr<const SecureBox> box,
                       std::shared_ptr<PersonalizationStore> personalization,
                       std::function<bool()> isCurrent, std::function<Date()> clock, TimeZone zone,
                       std::shared_ptr<const PrivateTempDir> temporary);

    EvidenceState readLocked() const;
    // Not closed and the account current. The caller holds lock_.
    bool openLocked() const;
    void removeLocked(std::exception_ptr* failure) noexcept;
    bool memoExists(const std::string& id) const;
    int retentionWindowDays() const;
    bool insideRetention(const KeptDictation& entry) const;
    bool allowedAt(std::uint64_t epoch) const;
    void removeAudioFile(const std::string& name) const noexcept;

    struct Cache {
        std::uint64_t epoch = 0;
        Date at;
        std::vector<VoiceEvidence::Pair> pairs;
    };

    SealedFile file_;
    mutable RecoveryCopy recovery_;
    std::filesystem::path folder_;
    std::shared_ptr<const SecureBox> box_;
    mutable StoreLock lock_;
    std::shared_ptr<PersonalizationStore> personalization_;
    std::function<bool()> isCurrent_;
    std::function<Date()> clock_;
    TimeZone zone_;
    mutable std::mutex hooksLock_;
    std::function<bool(const std::string&)> memoExists_;
    std::function<int()> retentionDays_;
    std::uint64_t epoch_ = 0;
    bool closed_ = false;
    std::optional<Cache> cache_;
    std::shared_ptr<const PrivateTempDir> temporary_;
};

}  // namespace dovra
