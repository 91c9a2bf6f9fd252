/*
 * Keeps named JSON documents in one map behind a single mutex and, when a file was given, mirrors
 * the whole map to it. Changes are made under the lock and end in persistLocked, which wakes
 * waiters and rewrites the file before the lock is released. Reads hand out copies taken under the
 * same lock.
 */
#include "StandinState.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "foundation/AtomicWrite.hpp"
#include "foundation/Json.hpp"

namespace dovra::standin {
namespace {

constexpr int kStateFormat = 1;

}  // namespace

StandinState::StandinState(std::optional<std::filesystem::path> file)
    : file_(std::move(file)),
      documents_(std::make_unique<std::map<std::string, nlohmann::json>>()) {}

StandinState::~StandinState() = default;

std::shared_ptr<StandinState> StandinState::inMemory() {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<StandinState>(new StandinState(std::nullopt));
}

std::shared_ptr<StandinState> StandinState::inFolder(const std::filesystem::path& folder) {
    createPrivateDirectories(folder);
    auto state = std::shared_ptr<StandinState>(new StandinState(folder / "state.json"));

    std::ifstream in(*state->file_, std::ios::binary);
    // A file that exists but cannot be opened also lands here and counts as a first run.
    if (!in) {
        return state;  // first run
    }
    std::stringstream text;
    text << in.rdbuf();
    in.close();

    auto parsed = tryParseJson(text.str()).value_or(nullptr);
    // A missing format reads as 0 and fails the check, so a JSON file without it, or with format
    // 2, is set aside just like broken text.
    if (parsed.is_object() && parsed.value("format", 0) == kStateFormat &&
        parsed.contains("documents") && parsed["documents"].is_object()) {
        for (auto& [name, document] : parsed["documents"].items()) {
            state->documents_->emplace(name, std::move(document));
        }
        return state;
    }

    std::filesystem::path aside = folder / "state.json.unreadable";
    std::error_code error;
    std::filesystem::rename(*state->file_, aside, error);
    std::cerr << "dovra-standin: the state file could not be read; set aside as " << aside.string()
              << ", starting empty\n";
    return state;
}

std::optional<nlohmann::json> StandinState::document(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = documents_->find(name);
    if (found == documents_->end()) {
        return std::nullopt;
    }
    return found->second;
}

void StandinState::setDocument(const std::string& name, nlohmann::json document) {
    // Passing null removes the document, since update erases whatever ends up null.
    update(name, [&](nlohmann::json& current) { current = std::move(document); });
}

bool StandinState::removeDocument(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Removing an unknown name neither rewrites the file nor wakes waiters.
    if (documents_->erase(name) == 0) {
        return false;
    }
    persistLocked();
    return true;
}

void StandinState::update(const std::string& name,
                          const std::function<void(nlohmann::json&)>& change) {
    std::lock_guard lock(mutex_);
    auto found = documents_->find(name);
    // The change works on a copy, so if it throws, map and file stay as they were. It runs with
    // the mutex held and must not call back into this object, which would lock it twice.
    nlohmann::json document = found == documents_->end() ? nlohmann::json() : found->second;
    change(document);
    if (document.is_null()) {
        documents_->erase(name);
    } else {
        (*documents_)[name] = std::move(document);
    }
    persistLocked();
}

std::vector<std::string> StandinState::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& entry : *documents_) {
        result.push_back(entry.first);
    }
    return result;
}

void StandinState::clear() {
    std::lock_guard lock(mutex_);
    documents_->clear();
    persistLocked();
}

bool StandinState::waitFor(const std::string& name,
                           const std::function<bool(const nlohmann::json&)>& ready,
                           std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so one that already holds returns at once,
    // even with a zero limit. It also runs under the mutex.
    return changed_.wait_for(lock, limit, [&] {
        auto found = documents_->find(name);
        return ready(found == documents_->end() ? nlohmann::json() : found->second);
    });
}

std::optional<std::filesystem::path> StandinState::file() const { return file_; }

// Written while the lock is held so that writes land in the order of the changes.
void StandinState::persistLocked() const {
    // Woken waiters need the mutex, so they look only after the caller has finished writing and
    // let go.
    changed_.notify_all();
    if (!file_) {
        return;
    }
    nlohmann::json all = nlohmann::json::object();
    for (const auto& [name, document] : *documents_) {
        all[name] = document;
    }
    nlohmann::json root{{"format", kStateFormat}, {"documents", std::move(all)}};
    // Invalid UTF-8 is written as the replacement character instead of making dump throw; the copy
    // in memory keeps its original bytes.
    writeAtomically(*file_,
                    root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace dovra::standin
