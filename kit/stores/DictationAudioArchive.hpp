#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/StoreLock.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace dovra {

class SecureBox;

// The recorded audio of history entries, kept while the user has archiving switched on: one
// sealed file per entry in `folder`, and "enabled.flag" there while archiving is on.
//
// A save seals outside the lock; the generation (raised by every switch, deleteAll and
// removeFolder) and the invalidated mark (set by close) make a save that began before one of
// those write nothing afterwards. Only setEnabled reports failures; everything else swallows
// file-system and sealing errors. Any thread may call it. A folder that is a symbolic link or
// no folder is refused: archiving reads as off there and switching it on throws.
class DictationAudioArchive {
public:
    static constexpr std::size_t maxAudioBytes = 67'108'864;  // 64 MiB
    static constexpr const char* flagFileName = "enabled.flag";

    // Nothing is created on disk until the first write.
    DictationAudioArchive(std::filesystem::path folder, std::shared_ptr<const SecureBox> box);
    DictationAudioArchive(const DictationAudioArchive&) = delete;
    DictationAudioArchive& operator=(const DictationAudioArchive&) = delete;

    // The id itself when it is 1 to 96 of [A-Za-z0-9_-], else its 64-digit hexDigest; then
    // ".sealed".
    static std::string fileName(std::string_view id);

    const std::filesystem::path& folder() const { return folder_; }

    // False once closed; else whether the flag file exists.
    bool isEnabled() const;
    // Starts a new generation either way. Switching on writes the flag (a failure throws);
    // switching off removes it (failures ignored). Does nothing once closed.
    void setEnabled(bool on);
    // Whether `audio` (1 byte to maxAudioBytes) was written for `id`; false when archiving is
    // off, closed, superseded while sealing, or a step failed.
    bool save(std::span<const std::uint8_t> audio, const std::string& id);
    // Reads ignore the flag and the invalidated mark: earlier audio stays playable.
    bool hasAudio(const std::string& id) const;
    std::optional<Bytes> load(const std::string& id) const;
    // Removes the entry's file; failures ignored.
    void remove(const std::string& id);
    // Removes every ".sealed" file not named by an id of `keep`. The generation stays.
    void prune(const std::set<std::string>& keep);
    // New generation; removes every ".sealed" file and every temporary file of an interrupted
    // write, but keeps the flag.
    void deleteAll();
    // New generation; removes the folder with the flag, so archiving is off.
    void removeFolder();
    // Final: invalidates the archive and removes the folder.
    void close();

    // Runs between noting the generation and sealing, outside the lock, so a test can switch
    // archiving while a save is in flight.
    void setBeforeSealHookForTesting(std::function<void()> hook);

private:
    std::filesystem::path fileFor(std::string_view id) const { return folder_ / fileName(id); }
    // False, logged, when the folder is a link or anything but a folder: then nothing is read,
    // written or removed inside it (removing the folder removes only the link).
    bool folderUsable() const;
    bool flagExists() const;  // lock held
    // Lock held. The first access removes the temporary files interrupted writes left.
    void sweepOnceLocked() const;
    void removeSealedFiles(const std::set<std::string>* keep);  // lock held

    const std::filesystem::path folder_;
    const std::shared_ptr<const SecureBox> box_;

    // Saves and removals take the writer's turn and flush with the lock let go.
    mutable StoreLock lock_;
    bool invalidated_ = false;
    std::uint64_t generation_ = 0;
    mutable bool swept_ = false;
    std::function<void()> beforeSealHook_;
};

}  // namespace dovra
