/*
 * Keeps settings in memory as decoded values plus the raw text of entries it could not decode, and
 * mirrors both into one JSON file. Opening clears stale temporaries and then loads; a file that
 * cannot be used is renamed away. A change edits the maps and raises generation_ under mutex_,
 * then persist takes fileMutex_, writes the newest state and records its generation in
 * writtenGeneration_. Listeners are told last, with no lock held. persist takes fileMutex_ before
 * mutex_, so it must not be called while mutex_ is held.
 */
#include "foundation/JsonFileUserDefaults.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "foundation/AtomicWrite.hpp"
#include "foundation/Base64.hpp"
#include "foundation/Json.hpp"
#include "foundation/PathRegistry.hpp"

namespace dovra {
namespace {

// The kind tags of the file. Changing one makes old files unreadable.
constexpr const char* kBool = "bool";
constexpr const char* kInteger = "int";
constexpr const char* kDouble = "double";
constexpr const char* kString = "string";
constexpr const char* kData = "data";
constexpr const char* kStrings = "strings";

// Visitor for std::visit that turns a stored value into its tagged entry. nlohmann reads a list of
// pairs that each start with a string as an object, so the braces give {"t":"int","v":3} and not
// nested arrays. A new alternative in DefaultsValue needs an overload here and a branch in
// decodeEntry.
struct Encoder {
    Json operator()(bool v) const { return {{"t", kBool}, {"v", v}}; }
    Json operator()(std::int64_t v) const { return {{"t", kInteger}, {"v", v}}; }
    Json operator()(double v) const {
        // JSON has no NaN or infinity; those few are written as text.
        if (std::isnan(v)) {
            return {{"t", kDouble}, {"v", "nan"}};
        }
        if (std::isinf(v)) {
            return {{"t", kDouble}, {"v", v > 0 ? "inf" : "-inf"}};
        }
        return {{"t", kDouble}, {"v", v}};
    }
    Json operator()(const std::string& v) const { return {{"t", kString}, {"v", v}}; }
    Json operator()(const Bytes& v) const { return {{"t", kData}, {"v", base64Encode(v)}}; }
    Json operator()(const std::vector<std::string>& v) const { return {{"t", kStrings}, {"v", v}}; }
};

// Counterpart of the double overload in Encoder. An integer literal is accepted too, so
// {"t":"double","v":3} reads as 3.0; text other than the three special words gives nullopt.
std::optional<DefaultsValue> decodeDouble(const Json& v) {
    if (v.is_number()) {
        return DefaultsValue(v.get<double>());
    }
    if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        if (text == "nan") {
            return DefaultsValue(std::numeric_limits<double>::quiet_NaN());
        }
        if (text == "inf") {
            return DefaultsValue(std::numeric_limits<double>::infinity());
        }
        if (text == "-inf") {
            return DefaultsValue(-std::numeric_limits<double>::infinity());
        }
    }
    return std::nullopt;
}

// The value of one entry, or nothing when its kind is unknown or its value does not fit it.
std::optional<DefaultsValue> decodeEntry(const Json& entry) {
    if (!entry.is_object()) {
        return std::nullopt;
    }
    auto tag = entry.find("t");
    auto v = entry.find("v");
    if (tag == entry.end() || v == entry.end() || !tag->is_string()) {
        return std::nullopt;
    }
    const auto& kind = tag->get_ref<const std::string&>();
    if (kind == kBool && v->is_boolean()) {
        return DefaultsValue(v->get<bool>());
    }
    if (kind == kInteger && v->is_number_integer()) {
        // The JSON parser holds non-negative integers as unsigned, so 9223372036854775808 arrives
        // here intact and would turn negative when read as int64. Refusing it makes load keep the
        // entry as raw text.
        if (v->is_number_unsigned() &&
            v->get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return DefaultsValue(v->get<std::int64_t>());
    }
    if (kind == kDouble) {
        return decodeDouble(*v);
    }
    if (kind == kString && v->is_string()) {
        return DefaultsValue(v->get<std::string>());
    }
    if (kind == kData && v->is_string()) {
        if (std::optional<Bytes> bytes = base64Decode(v->get_ref<const std::string&>())) {
            return DefaultsValue(std::move(*bytes));
        }
        return std::nullopt;
    }
    if (kind == kStrings && v->is_array()) {
        std::vector<std::string> texts;
        texts.reserve(v->size());
        // One element that is not a string rejects the whole list, so a reader never gets a
        // shortened one.
        for (const auto& item : *v) {
            if (!item.is_string()) {
                return std::nullopt;
            }
            texts.push_back(item.get<std::string>());
        }
        return DefaultsValue(std::move(texts));
    }
    return std::nullopt;
}

// missing and failed are kept apart because load starts empty on the first but moves the file
// aside on the second.
enum class ReadOutcome { read, missing, failed };

// Reads at most `limit` bytes; a longer file (also one that grows while read) fails.
ReadOutcome readFile(const std::filesystem::path& file, std::uintmax_t limit,
                     std::string& content) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
    }
    struct stat info {};
    // Refuses an oversized file before reading any of it. The check in the loop is still needed,
    // since the size can change after this call; a file of exactly `limit` bytes passes both.
    if (::fstat(fd, &info) != 0 || static_cast<std::uintmax_t>(info.st_size) > limit) {
        ::close(fd);
        return ReadOutcome::failed;
    }
    char buffer[16384];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return ReadOutcome::failed;  // a folder in the file's place ends here too
        }
        if (count == 0) {
            break;
        }
        if (content.size() + static_cast<std::size_t>(count) > limit) {
            ::close(fd);
            return ReadOutcome::failed;
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return ReadOutcome::read;
}

// The result has one-second resolution, so two calls within a second can return the same text;
// setAside adds a number when the name is taken.
std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Tries an absolute HOME, then the account's password entry, then "/". A relative HOME is skipped
// because the result would depend on the working directory.
std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no figure, hence the fallback size. The strings in `entry`
    // point into this buffer, so pw_dir has to be copied into the returned path before the buffer
    // goes away.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "/";
}

}  // namespace

std::shared_ptr<JsonFileUserDefaults> JsonFileUserDefaults::shared(
    const std::filesystem::path& file) {
    // The object is destroyed under the registry's lock, writing what it still holds, so a
    // later open never reads the file while it may still be written.
    return PathRegistry<JsonFileUserDefaults>::instance().open(
        file, [](const std::filesystem::path& key) {
            return std::make_shared<JsonFileUserDefaults>(key);
        });
}

std::shared_ptr<JsonFileUserDefaults> JsonFileUserDefaults::forUser() {
    return shared(defaultPath());
}

std::filesystem::path JsonFileUserDefaults::defaultPath() {
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else {
        config = homeFolder() / ".config";
    }
    return config / "DovraVoice" / "defaults.json";
}

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    // Runs before load and needs file_ already set. No lock is taken in either step, as no other
    // thread can hold the object yet.
    sweepStaleTemporaries(file_.parent_path(), file_.filename().string(), kStaleTemporaryAge,
                          std::chrono::system_clock::now());
    load();
}

JsonFileUserDefaults::~JsonFileUserDefaults() {
    // Every change is written before set returns; this only retries a write that failed.
    persist(false);
}

// Leaves generation_ equal to writtenGeneration_, so opening and closing without a change does not
// rewrite the file. Each key lands in just one of the two maps, which set and remove preserve.
void JsonFileUserDefaults::load() {
    std::string content;
    switch (readFile(file_, kMaxFileBytes, content)) {
        case ReadOutcome::missing:
            return;
        case ReadOutcome::failed:
            setAside();
            return;
        case ReadOutcome::read:
            break;
    }
    // Text that does not parse becomes a JSON null, which the object test below turns away
    // together with arrays and plain values.
    Json document = tryParseJson(content).value_or(nullptr);
    if (!document.is_object()) {
        setAside();
        return;
    }
    for (auto& [key, entry] : document.items()) {
        if (std::optional<DefaultsValue> decoded = decodeEntry(entry)) {
            values_.emplace(key, std::move(*decoded));
        } else {
            unknownEntries_.emplace(key, entry.dump());
        }
    }
}

void JsonFileUserDefaults::setAside() {
    std::string base = file_.string() + ".corrupt-" + utcStamp();
    std::filesystem::path target = base;
    std::error_code error;
    // rename would silently replace an existing target, so a free name is sought first: base, then
    // base-2, base-3. symlink_status does not follow links, so a dangling link also counts as
    // taken.
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(target, error)); ++n) {
        target = base + "-" + std::to_string(n);
    }
    if (::rename(file_.c_str(), target.c_str()) == 0) {
        setAside_ = target;
    } else {
        // Never overwrite what could not be read: this run keeps its settings in memory.
        writable_ = false;
    }
}

std::string JsonFileUserDefaults::documentTextLocked() const {
    Json document = Json::object();
    for (const auto& [key, raw] : unknownEntries_) {
        // Read once already, so it parses again.
        document[key] = tryParseJson(raw).value_or(nullptr);
    }
    for (const auto& [key, value] : values_) {
        document[key] = std::visit(Encoder{}, value);
    }
    // Indents with one tab per level and leaves non-ASCII text as UTF-8. The replace handler
    // matters because the default one throws on ill-formed UTF-8 in a stored string.
    std::string text = document.dump(1, '\t', false, Json::error_handler_t::replace);
    text += '\n';
    return text;
}

// Writes whatever is newest, not necessarily the caller's own change. If one set makes generation
// 5 and another makes 6 before the first gets fileMutex_, the first finds its prepared text
// outdated, encodes again and writes 6; the second then sees 6 already written and returns.
bool JsonFileUserDefaults::persist(bool rethrow, std::optional<Prepared> prepared) {
    std::lock_guard fileLock(fileMutex_);
    std::string text;
    std::uint64_t generation = 0;
    {
        // Held only while the text is chosen, so readers are not blocked during the disk write.
        // The generation is noted under the same lock, so it matches the text exactly.
        std::lock_guard lock(mutex_);
        if (!writable_ || generation_ == writtenGeneration_) {
            return true;  // another writer already wrote this state, or a newer one
        }
        if (prepared && prepared->generation == generation_) {
            text = std::move(prepared->text);
        } else {
            text = documentTextLocked();
        }
        generation = generation_;
    }
    try {
        writeAtomically(file_, text, 0600);
    } catch (const std::system_error&) {
        if (rethrow) {
            throw;
        }
        return false;
    }
    // Reached only after a successful write. After a failure the two generations still differ,
    // which is what makes the next change, flush or the destructor try again.
    writtenGeneration_ = generation;
    return true;
}

void JsonFileUserDefaults::flush() { persist(true); }

std::optional<DefaultsValue> JsonFileUserDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return lookUp(values_, key);
}

// Applies the change in memory first, measures the resulting document, and undoes the change if it
// is too large. A failed write is not reported here: the value stays in memory and listeners are
// still told.
void JsonFileUserDefaults::set(std::string_view key, DefaultsValue value) {
    std::string name(key);
    Prepared prepared;
    {
        std::lock_guard lock(mutex_);
        // Copied before store overwrites it, since the undo below needs the old value; an empty
        // optional means the key was new and has to be erased.
        std::optional<DefaultsValue> before = lookUp(values_, key);
        if (!store(values_, key, std::move(value))) {
            return;
        }
        std::optional<std::string> unknownBefore;
        // A key must not stay in both maps. The raw entry is dropped before the text is made, so
        // the size measured is that of the final document.
        if (auto unknown = unknownEntries_.find(key); unknown != unknownEntries_.end()) {
            unknownBefore = std::move(unknown->second);
            unknownEntries_.erase(unknown);
        }
        prepared.text = documentTextLocked();
        // A file past the bound would be set aside unread at the next start, taking every
        // setting with it: the change is refused and what was stored stays.
        if (prepared.text.size() > kMaxFileBytes) {
            if (before) {
                values_.insert_or_assign(name, std::move(*before));
            } else {
                values_.erase(name);
            }
            if (unknownBefore) unknownEntries_.emplace(name, std::move(*unknownBefore));
            throw std::system_error(std::make_error_code(std::errc::file_too_large),
                                    "the settings would pass their size limit");
        }
        // Raised only once the size is accepted, so a refused change leaves nothing pending for
        // persist.
        prepared.generation = ++generation_;
    }
    persist(false, std::move(prepared));
    // Called after mutex_ is released, so a listener that reads or sets a value on this object
    // does not deadlock.
    notifyChanged(name);
}

void JsonFileUserDefaults::remove(std::string_view key) {
    bool removedValue = false;
    {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        auto unknown = unknownEntries_.find(key);
        if (it == values_.end() && unknown == unknownEntries_.end()) {
            return;
        }
        // An entry this version could not read goes quietly: no reader ever saw it.
        if (unknown != unknownEntries_.end()) {
            unknownEntries_.erase(unknown);
        }
        if (it != values_.end()) {
            values_.erase(it);
            removedValue = true;
        }
        // Raised for an undecoded entry as well, otherwise persist would see nothing new and the
        // entry would remain in the file.
        ++generation_;
    }
    persist(false);
    if (removedValue) {
        notifyChanged(std::string(key));
    }
}

// Lists decoded entries only; a key held as raw text is absent here, just as value finds nothing
// for it.
std::vector<std::string> JsonFileUserDefaults::keys() const {
    std::lock_guard lock(mutex_);
    return keysOf(values_);
}

}  // namespace dovra
