#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dovra::standin {

// The stand-in's own data (accounts, sessions, records of the service), kept as named JSON
// documents. In a folder it survives restarts: every change rewrites one state file
// atomically, so a stop at any moment leaves the last complete state. Without a folder it
// lives in memory only. Secrets it keeps (passwords) are stored as salted hashes by the
// handlers that add them, never as given.
class StandinState {
public:
    static std::shared_ptr<StandinState> inMemory();
    // Loads the state file from `folder` (created 0700 when missing). A state file that cannot
    // be read as JSON is set aside as "state.json.unreadable" and the state starts empty.
    static std::shared_ptr<StandinState> inFolder(const std::filesystem::path& folder);

    ~StandinState();
    StandinState(const StandinState&) = delete;
    StandinState& operator=(const StandinState&) = delete;

    std::optional<nlohmann::json> document(const std::string& name) const;
    void setDocument(const std::string& name, nlohmann::json document);
    bool removeDocument(const std::string& name);
    // Reads, changes and writes one document as a single step; `change` sees null when the
    // document does not exist yet, and setting it to null removes it.
    void update(const std::string& name, const std::function<void(nlohmann::json&)>& change);
    std::vector<std::string> names() const;
    void clear();
    // Waits up to `limit` until `ready` holds for the named document (null when absent),
    // looking again after each change; answers whether it came to hold.
    bool waitFor(const std::string& name, const std::function<bool(const nlohmann::json&)>& ready,
                 std::chrono::milliseconds limit) const;

    // The state file, or nullopt for a state kept in memory.
    std::optional<std::filesystem::path> file() const;

private:
    explicit StandinState(std::optional<std::filesystem::path> file);
    void persistLocked() const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<std::filesystem::path> file_;
    std::unique_ptr<std::map<std::string, nlohmann::json>> documents_;
};

}  // namespace dovra::standin
