/*
 * Takes in audio parts per account and memo, and lists, returns and deletes them. A request first
 * passes the bearer check, then its parameters are checked by throwing ServiceRefusal, and only
 * then does a handler take the audio mutex and touch stored data. That data is split in two: a
 * JSON index in the state says which parts exist, and a shelf holds their bytes. The index decides
 * what is answered, so an upload stores bytes before listing them and a deletion unlists them
 * before removing bytes. The quota is reckoned from byte counts in the index, not from the files.
 */
#include "SyncAudioRoutes.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ServiceBearer.hpp"
#include "ServiceScripts.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"
#include "foundation/AtomicWrite.hpp"
#include "foundation/Hex.hpp"

namespace dovra::standin {
namespace {

using json = nlohmann::json;

constexpr const char* kIndex = "syncAudio";
constexpr const char* kLimits = "syncLimits";
constexpr std::size_t kMaxPartBytes = 2'000'000;
constexpr std::int64_t kDefaultLimitBytes = 1'000'000'000;
constexpr std::int64_t kMaxMs = 600'000;
constexpr long long kMaxPart = 99'999;
constexpr std::size_t kMaxMemoBytes = 200;

// One change of the audio and its index at a time, the wipe of an account's sync data included.
std::mutex& audioMutex() {
    // Shared by the desk's handlers and wipeCloudAudio, which has no desk. The mutex is not
    // recursive, so a function that locks it must not be called by one that already holds it.
    static std::mutex mutex;
    return mutex;
}

// Reads the limit afresh on each call, so a changed document counts from the next upload. A
// missing, negative or non-integer value gives the default, while 0 is taken as it is and refuses
// every upload, since a part has at least one byte.
std::int64_t limitBytes(const StandinState& state) {
    const json limits = state.document(kLimits).value_or(json::object());
    if (limits.is_object()) {
        auto found = limits.find("audioLimitBytes");
        if (found != limits.end() && found->is_number_integer() &&
            found->get<std::int64_t>() >= 0) {
            return found->get<std::int64_t>();
        }
    }
    return kDefaultLimitBytes;
}

std::int64_t usedBytes(const json& index, const std::string& account) {
    std::int64_t used = 0;
    if (!index.is_object() || !index.contains(account) || !index[account].is_object()) return 0;
    for (const auto& [memo, parts] : index[account].items()) {
        if (!parts.is_object()) continue;
        for (const auto& [part, held] : parts.items()) used += held.value("bytes", std::int64_t{0});
    }
    return used;
}

// The memo id becomes a folder name, so it must name exactly one folder below the account's.
std::string memoOf(const StandinRequest& request) {
    const std::optional<std::string> memo = request.param("memo");
    if (!memo || memo->empty()) throw ServiceRefusal(400, "invalid_request", "memo is missing");
    const bool control = std::any_of(memo->begin(), memo->end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and so count as below 0x20.
        // The cast keeps non-ASCII memo ids from being refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    if (memo->size() > kMaxMemoBytes || *memo == "." || *memo == ".." ||
        memo->find_first_of("/\\") != std::string::npos || control) {
        throw ServiceRefusal(400, "invalid_request", "memo is no valid memo id");
    }
    return *memo;
}

long long partOf(const StandinRequest& request) {
    const std::optional<std::string> text = request.param("part");
    // Five digits at most means the value cannot pass 99999 and stoll cannot overflow. Signs and
    // spaces are refused, but leading zeros are not: "007" becomes 7 and addresses the same part
    // as "7".
    if (!text || text->empty() || text->size() > 5 ||
        !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw ServiceRefusal(400, "invalid_part", "part must be a number from 0 to 99999");
    }
    return std::stoll(*text);
}

// Where the audio lies: files under the state folder, or memory for a state without one.
class AudioShelf {
public:
    // root_ is settled once here and decides between files and memory from then on. Shelves over
    // one file-backed state share their files; shelves over a state without a file share nothing.
    explicit AudioShelf(const StandinState& state) {
        if (std::optional<std::filesystem::path> file = state.file()) {
            root_ = file->parent_path() / "sync-audio";
        }
    }

    void put(const std::string& account, const std::string& memo, long long part,
             const std::string& bytes) {
        if (root_) {
            writeAtomically(fileOf(account, memo, part), bytes);
        } else {
            memory_[key(account, memo, part)] = bytes;
        }
    }

    std::optional<std::string> get(const std::string& account, const std::string& memo,
                                   long long part) const {
        if (!root_) {
            auto found = memory_.find(key(account, memo, part));
            if (found == memory_.end()) return std::nullopt;
            return found->second;
        }
        std::ifstream in(fileOf(account, memo, part), std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void removeAccount(const std::string& account) {
        if (root_) {
            std::error_code ignored;
            std::filesystem::remove_all(*root_ / hexEncode(account), ignored);
            return;
        }
        // The closing slash keeps the match to this account: "ab" gives "6162/", which does not
        // match the keys of "abc" under "616263/".
        const std::string prefix = hexEncode(account) + "/";
        std::erase_if(memory_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    }

    // The memo must have passed memoOf, because this path is joined directly and does not go
    // through fileOf's check. An empty memo would name the whole account folder.
    void removeMemo(const std::string& account, const std::string& memo) {
        if (root_) {
            std::error_code ignored;
            std::filesystem::remove_all(*root_ / hexEncode(account) / memo, ignored);
            return;
        }
        const std::string prefix = hexEncode(account) + "/" + memo + "/";
        std::erase_if(memory_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    }

private:
    // Serves both as map key and as path below root_: account "ab", memo "m1" and part 7 give
    // "6162/m1/part-7.audio". As neither the hex nor a valid memo holds a slash, no two parts
    // share a key.
    static std::string key(const std::string& account, const std::string& memo, long long part) {
        return hexEncode(account) + "/" + memo + "/part-" + std::to_string(part) + ".audio";
    }

    std::filesystem::path fileOf(const std::string& account, const std::string& memo,
                                 long long part) const {
        const std::filesystem::path file = (*root_ / key(account, memo, part)).lexically_normal();
        // Belt and braces beside the id checks: nothing is ever read or written elsewhere.
        const auto [rootEnd, fileAt] =
            std::mismatch(root_->begin(), root_->end(), file.begin(), file.end());
        // The comparison goes by whole path components after "." and ".." are resolved, so a
        // neighbour such as "sync-audio2" does not pass as being inside root_.
        if (rootEnd != root_->end()) {
            throw ServiceRefusal(400, "invalid_request", "memo is no valid memo id");
        }
        return file;
    }

    std::optional<std::filesystem::path> root_;
    std::map<std::string, std::string> memory_;
};

// Handlers for the four audio routes. The state is only referenced and must outlive the desk; the
// shelf is the desk's own, so in the memory case the audio lives as long as the desk.
class AudioDesk {
public:
    explicit AudioDesk(StandinState& state) : state_(state), shelf_(state) {}

    void put(const StandinRequest& request, StandinResponse& response) {
        const std::optional<std::string> account = accept(request, response);
        if (!account) return;
        const std::string memo = memoOf(request);
        const long long part = partOf(request);
        const std::optional<std::string> msText = request.param("ms");
        const long long ms = msText ? wholeNumber(*msText, "ms", "invalid_part") : 0;
        if (ms < 1 || ms > kMaxMs) {
            throw ServiceRefusal(400, "invalid_part", "ms must be from 1 to 600000");
        }
        if (request.body.empty()) throw ServiceRefusal(400, "invalid_part", "the part is empty");
        if (request.body.size() > kMaxPartBytes) {
            throw ServiceRefusal(413, "too_large", "a part may hold at most 2000000 bytes");
        }
        const auto bytes = static_cast<std::int64_t>(request.body.size());
        const std::string partKey = std::to_string(part);
        // Held from reading the index to updating it, so two uploads cannot both pass the quota
        // check on the same total.
        std::lock_guard lock(audioMutex());
        const json index = state_.document(kIndex).value_or(json::object());
        // Only the growth counts when a part is replaced: with 999,500,000 bytes used, swapping an
        // 800,000 byte part for 1,200,000 bytes gives 999,900,000 and fits the default limit.
        // Without the subtraction it would come to 1,000,700,000 and be refused.
        std::int64_t replaced = 0;
        if (index.is_object() && index.contains(*account) && index[*account].contains(memo) &&
            index[*account][memo].contains(partKey)) {
            replaced = index[*account][memo][partKey].value("bytes", std::int64_t{0});
        }
        if (usedBytes(index, *account) - replaced + bytes > limitBytes(state_)) {
            throw ServiceRefusal(403, "audio_quota_exceeded",
                                 "the account's cloud audio is at its limit");
        }
        // The audio first, then the index: a stop between them leaves a file nobody lists.
        shelf_.put(*account, memo, part, request.body);
        state_.update(kIndex, [&](json& document) {
            if (!document.is_object()) document = json::object();
            document[*account][memo][partKey] = {{"ms", ms}, {"bytes", bytes}};
        });
        response.setJson(200, {{"part", part}, {"ms", ms}, {"bytes", bytes}});
    }

    void list(const StandinRequest& request, StandinResponse& response) {
        const std::optional<std::string> account = accept(request, response);
        if (!account) return;
        const std::string memo = memoOf(request);
        std::vector<std::pair<long long, json>> held;
        {
            std::lock_guard lock(audioMutex());
            const json parts = heldParts(*account, memo);
            for (const auto& [part, record] : parts.items()) {
                // The index keys are text and come in text order, with "10" before "2", so they
                // are turned into numbers for the sort below. stoll relies on put having written
                // them with to_string.
                held.emplace_back(std::stoll(part), record.value("ms", std::int64_t{0}));
            }
        }
        std::sort(held.begin(), held.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        json answer = json::array();
        for (const auto& [part, ms] : held) answer.push_back({{"part", part}, {"ms", ms}});
        response.setJson(200, {{"parts", answer}});
    }

    void get(const StandinRequest& request, StandinResponse& response) {
        const std::optional<std::string> account = accept(request, response);
        if (!account) return;
        const std::string memo = memoOf(request);
        const long long part = partOf(request);
        std::optional<std::string> audio;
        {
            std::lock_guard lock(audioMutex());
            // The index is asked first, so a stored file that is not listed answers 404 like a
            // part that never came.
            if (heldParts(*account, memo).contains(std::to_string(part))) {
                audio = shelf_.get(*account, memo, part);
            }
        }
        if (!audio) throw ServiceRefusal(404, "not_found", "the service holds no such part");
        response.status = 200;
        response.contentType = "application/octet-stream";
        response.body = std::move(*audio);
    }

    void remove(const StandinRequest& request, StandinResponse& response) {
        const std::optional<std::string> account = accept(request, response);
        if (!account) return;
        const std::string memo = memoOf(request);
        std::size_t deleted = 0;
        std::lock_guard lock(audioMutex());
        // The index first: from then on no part is listed, even if removing the files fails.
        state_.update(kIndex, [&](json& document) {
            if (!document.is_object() || !document.contains(*account)) return;
            json& memos = document[*account];
            if (!memos.is_object() || !memos.contains(memo)) return;
            // Counted before erase destroys the entry. A memo the index does not hold leaves
            // deleted at 0, which is answered as success.
            deleted = memos[memo].size();
            memos.erase(memo);
            // memos points into the entry erased here, so it must not be used afterwards.
            if (memos.empty()) document.erase(*account);
        });
        shelf_.removeMemo(*account, memo);
        response.setJson(200, {{"deleted", deleted}});
    }

private:
    std::optional<std::string> accept(const StandinRequest& request, StandinResponse& response) {
        const std::optional<std::string> token = acceptBearer(state_, request, response);
        if (!token) return std::nullopt;
        return accountOfBearer(state_, *token);
    }

    // Call with audioMutex held, as list and get do. The result is a copy that stays usable after
    // the lock is gone, and it is an object even for an unknown account or memo, so callers can
    // iterate or search it unchecked.
    json heldParts(const std::string& account, const std::string& memo) const {
        const json index = state_.document(kIndex).value_or(json::object());
        if (!index.is_object() || !index.contains(account)) return json::object();
        const json& memos = index[account];
        if (!memos.is_object() || !memos.contains(memo) || !memos[memo].is_object()) {
            return json::object();
        }
        return memos[memo];
    }

    StandinState& state_;
    AudioShelf shelf_;
};

}  // namespace

json cloudAudioStatus(const StandinState& state, const std::string& account) {
    const json index = state.document(kIndex).value_or(json::object());
    return {{"available", true},
            {"usedBytes", usedBytes(index, account)},
            {"limitBytes", limitBytes(state)},
            {"keepDays", 30}};
}

void wipeCloudAudio(StandinState& state, const std::string& account) {
    std::lock_guard lock(audioMutex());
    state.update(kIndex, [&](json& document) {
        // erase throws on a json value that is not an object but does nothing for an unknown key,
        // so the type is all that needs checking.
        if (document.is_object()) document.erase(account);
    });
    // Audio kept in memory belongs to the routes' own shelf; unlisted, it is never answered.
    AudioShelf shelf(state);
    shelf.removeAccount(account);
}

void addSyncAudioRoutes(StandinServer& server) {
    // One desk serves all four routes, because a part put into one memory shelf could not be found
    // through another.
    auto desk = std::make_shared<AudioDesk>(server.state());
    server.addRoute("POST", "/v1/sync/audio/put", deskRoute<&AudioDesk::put>(desk));
    server.addRoute("POST", "/v1/sync/audio/list", deskRoute<&AudioDesk::list>(desk));
    server.addRoute("POST", "/v1/sync/audio/get", deskRoute<&AudioDesk::get>(desk));
    server.addRoute("POST", "/v1/sync/audio/delete", deskRoute<&AudioDesk::remove>(desk));
}

}  // namespace dovra::standin
