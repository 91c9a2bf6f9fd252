/*
 * Keeps one account's consent, hints switch, voice analysis and speaker region in a sealed file,
 * with a second file for the times synced values were cleared. A change takes the writer's turn,
 * loads the state, alters that copy and saves it; local changes to synced values are announced
 * once the turn has ended. The epoch rises when consent is granted, the profile is cleared,
 * consent is reset, a voice profile is pulled, or the store is closed or erased, so an analysis
 * begun earlier can be recognised and refused. Clear times keep an older pulled value from
 * bringing back what was cleared here.
 */
#include "personalization/PersonalizationStore.hpp"

#include "foundation/Log.hpp"
#include "foundation/PathRegistry.hpp"
#include "foundation/Text.hpp"
#include "personalization/PersonalizationError.hpp"
#include "storage/SecureBox.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <system_error>
#include <utility>

namespace dovra {
namespace {

using Kind = PersonalizationError::Kind;

// Keeps times at 1 or more, as SyncedValue promises; applySynced() takes 0 and below to mean that
// no time is known. So 0 and -5 become 1, and 1500 stays.
std::int64_t atLeastOne(std::int64_t ms) { return ms < 1 ? 1 : ms; }

// Removes a file that must go; a file that was not there is fine.
void removeFile(const std::filesystem::path& file) {
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw std::filesystem::filesystem_error("cannot remove", file, error);
    }
}

}  // namespace

// The keys must match those decode() reads. The consent version and the hints switch are written
// even at their defaults, because decode() requires them.
Json PersonalizationStore::State::coded() const {
    Json object = Json::object();
    object["consentVersion"] = consentVersion;
    putOptional(object, "consentAt", consentAt);
    object["useHints"] = useHints;
    if (analysis) object["analysis"] = analysis->coded();
    putOptional(object, "analysedAt", analysedAt);
    if (region) object["region"] = region->coded();
    putOptional(object, "regionAt", regionAt);
    return object;
}

PersonalizationStore::State PersonalizationStore::State::decode(const Json& json) {
    if (!json.is_object()) throw JsonError(JsonError::Kind::notAnObject, "", "not a state");
    State state;
    // A missing required field throws, and loadLocked() then treats the whole file as unreadable
    // instead of keeping the parts that were fine.
    state.consentVersion = requireField<std::string>(json, "consentVersion");
    state.consentAt = optionalField<Date>(json, "consentAt");
    state.useHints = requireField<bool>(json, "useHints");
    // An absent key and a null both leave the analysis empty; the region below follows the same
    // rule.
    if (const Json* analysis = findMember(json, "analysis"); analysis && !analysis->is_null())
        state.analysis = VoiceAnalysis::decode(*analysis);
    state.analysedAt = optionalField<Date>(json, "analysedAt");
    if (const Json* region = findMember(json, "region"); region && !region->is_null())
        state.region = SpeakerRegion::decode(*region);
    state.regionAt = optionalField<Date>(json, "regionAt");
    return state;
}

// Members are initialised in the order the class declares them: file_ copies the box before
// cleared_ moves it away. Declaring cleared_ first would leave file_ with an empty pointer. The
// recovery members read the files' URLs and so must stay declared after them.
PersonalizationStore::PersonalizationStore(Made, const std::filesystem::path& accountDirectory,
                                           std::shared_ptr<const SecureBox> box,
                                           std::function<bool()> isCurrent, ClockFunction clock)
    : file_{accountDirectory / fileName, box},
      isCurrent_(std::move(isCurrent)),
      clock_(std::move(clock)),
      cleared_{accountDirectory / clearedFileName, std::move(box)},
      recovery_(file_.url),
      clearedRecovery_(cleared_.url) {}

std::shared_ptr<PersonalizationStore> PersonalizationStore::shared(
    const std::filesystem::path& accountDirectory, std::shared_ptr<const SecureBox> box,
    std::function<bool()> isCurrent, ClockFunction clock) {
    // The path of the main file is the registry key. The box and the functions are moved from
    // inside the factory, so a store that is already open keeps the ones it was made with.
    return PathRegistry<PersonalizationStore>::instance().open(
        accountDirectory / fileName,
        [&](const std::filesystem::path&) {
            return std::make_shared<PersonalizationStore>(Made{}, accountDirectory, std::move(box),
                                                          std::move(isCurrent), std::move(clock));
        },
        [](PersonalizationStore& store) { return !store.isClosed(); });
}

bool PersonalizationStore::isClosed() const {
    // Asked before the lock is taken, unlike in writableLocked(), which runs with the lock held.
    if (isCurrent_ && !isCurrent_()) return true;
    std::lock_guard guard(lock_);
    return erased_ || closed_;
}

bool PersonalizationStore::writableLocked() const {
    return !erased_ && !closed_ && (!isCurrent_ || isCurrent_());
}

std::int64_t PersonalizationStore::milliseconds(Date date) { return date.millisecondsSince1970(); }

PersonalizationStore::State PersonalizationStore::loadLocked() const {
    try {
        // A missing file gives a default State, whose empty consentVersion matches no agreed
        // version.
        std::optional<Json> json = file_.loadIfPresent();
        State state = json ? State::decode(*json) : State{};
        // Noted after decoding, so a file that opens but does not decode still counts as
        // unreadable.
        recovery_.noteReadable();
        return state;
    } catch (const std::exception&) {
        // A damaged or foreign file reads as nothing agreed. Every read finds it again: said once.
        if (!recovery_.pending())
            log::warn("personalization: the stored state is unreadable: {}", log::currentFailure());
        recovery_.noteUnreadable();
    }
    return State{};
}

void PersonalizationStore::saveLocked(const State& state) const {
    // Refuses before anything touches the disk. The callers' earlier checkCurrent() is not enough,
    // since the account can change while they wait for their turn.
    if (!writableLocked()) throw PersonalizationError(Kind::accountChanged);
    // Must come before the save, which would overwrite an unreadable file before it was copied
    // aside.
    recovery_.beforeWrite();
    const Json record = state.coded();
    // Readers may take the lock during the flush. Other writers still wait, because the caller
    // holds the turn, so no change is lost between the load and the save.
    lock_.outsideState([&] { file_.save(record); });
}

std::map<std::string, std::int64_t> PersonalizationStore::readClearedLocked() const {
    std::map<std::string, std::int64_t> record;
    try {
        if (auto json = cleared_.loadIfPresent()) {
            if (!json->is_object())
                throw JsonError(JsonError::Kind::notAnObject, "", "not a record of clear times");
            for (const auto& [key, value] : json->items())
                record[key] = valueTo<std::int64_t>(value, key);
        }
        clearedRecovery_.noteReadable();
    } catch (const std::exception&) {
        if (!clearedRecovery_.pending())
            log::warn("personalization: the clear times are unreadable: {}", log::currentFailure());
        clearedRecovery_.noteUnreadable();
        // Returns an empty map, not the record, which may already hold entries read before the bad
        // one.
        return {};
    }
    return record;
}

void PersonalizationStore::markClearedLocked(const std::vector<std::string>& keys,
                                             std::int64_t ms) const {
    if (!writableLocked()) return;
    std::map<std::string, std::int64_t> record = readClearedLocked();
    // A clear time never moves back: with 500 on record, 300 leaves 500 and 800 replaces it. A new
    // key starts at 0, so a time of 1 or more is taken.
    for (const std::string& key : keys) record[key] = std::max(record[key], ms);
    Json json = Json::object();
    for (const auto& [key, value] : record) json[key] = value;
    // The clearing itself has been attempted by now, so trouble recording its time is kept apart
    // from that outcome.
    ignoringFailure("personalization: clear times", [&] {
        clearedRecovery_.beforeWrite();
        lock_.outsideState([&] { cleared_.save(json); });
    });
}

void PersonalizationStore::notify(const std::vector<std::string>& keys) const {
    ChangeCallback callback;
    {
        // The callback is copied under the lock and called after it is released, so it may call
        // back into the store or replace itself.
        std::lock_guard guard(lock_);
        callback = onChange_;
    }
    if (callback) callback(keys);
}

std::exception_ptr PersonalizationStore::runReset() const {
    ResetCallback callback;
    {
        std::lock_guard guard(lock_);
        callback = onReset_;
    }
    if (!callback) return nullptr;
    // The exception is handed back, not thrown, so that clearProfile() and reset() can finish
    // their remaining steps and rethrow it at the end.
    try {
        callback();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// An early refusal before waiting for the writer's turn; saveLocked() asks again just before the
// write.
void PersonalizationStore::checkCurrent() const {
    if (!isCurrent_()) throw PersonalizationError(Kind::accountChanged);
}

bool PersonalizationStore::isConsented() const {
    std::lock_guard guard(lock_);
    // The left side is the stored version, the right side the class constant. They must be equal,
    // so agreement to any other version counts as none.
    return loadLocked().consentVersion == consentVersion;
}

bool PersonalizationStore::usesHints() const {
    std::lock_guard guard(lock_);
    const State state = loadLocked();
    return state.consentVersion == consentVersion && state.useHints;
}

std::optional<VoiceAnalysis> PersonalizationStore::analysis() const {
    std::lock_guard guard(lock_);
    State state = loadLocked();
    // Without current consent an analysis still on disk is withheld, not deleted; region() does
    // the same.
    if (state.consentVersion != consentVersion) return std::nullopt;
    return std::move(state.analysis);
}

std::optional<SpeakerRegion> PersonalizationStore::region() const {
    std::lock_guard guard(lock_);
    State state = loadLocked();
    if (state.consentVersion != consentVersion) return std::nullopt;
    return std::move(state.region);
}

std::optional<Date> PersonalizationStore::analysedAt() const {
    std::lock_guard guard(lock_);
    return loadLocked().analysedAt;
}

std::uint64_t PersonalizationStore::epoch() const {
    std::lock_guard guard(lock_);
    return epoch_;
}

void PersonalizationStore::grantConsent(Date date) {
    checkCurrent();
    StoreLock::Writing writing(lock_);
    // Raised so that a reading begun under an earlier consent cannot be stored under this one.
    ++epoch_;
    // Starting from the stored state keeps an existing analysis, region and hints switch; just the
    // version and the time of consent change.
    State state = loadLocked();
    state.consentVersion = consentVersion;
    state.consentAt = date;
    saveLocked(state);
}

void PersonalizationStore::setUseHints(bool on) {
    checkCurrent();
    StoreLock::Writing writing(lock_);
    State state = loadLocked();
    if (state.consentVersion != consentVersion) throw PersonalizationError(Kind::consentRequired);
    state.useHints = on;
    saveLocked(state);
}

void PersonalizationStore::storeAnalysis(const VoiceAnalysis& analysis, Date date,
                                         std::uint64_t epoch, bool force) {
    checkCurrent();
    {
        StoreLock::Writing writing(lock_);
        State state = loadLocked();
        // Tested before the epoch, so after a reset the caller hears consentRequired, and after
        // clearProfile(), which leaves consent standing, accountChanged.
        if (state.consentVersion != consentVersion)
            throw PersonalizationError(Kind::consentRequired);
        // An epoch of 3 taken before the upload no longer matches once clearProfile() has made it
        // 4. force skips this comparison, but not the consent or account test. Storing does not
        // raise the epoch, so two readings begun in the same epoch can both be stored, the later
        // one replacing the earlier.
        if (!isCurrent_() || (!force && epoch != epoch_))
            throw PersonalizationError(Kind::accountChanged);
        VoiceAnalysis stored = analysis;
        // An analysis that arrives without habits takes over the stored ones, which would
        // otherwise be lost with the replacement.
        if (!stored.habits && state.analysis) stored.habits = state.analysis->habits;
        state.analysis = std::move(stored);
        state.analysedAt = date;
        saveLocked(state);
    }
    // Outside the block, so the writer's turn has ended; a failed save throws past it and
    // announces nothing.
    notify({std::string(voiceProfileKey)});
}

void PersonalizationStore::setRegion(const std::optional<SpeakerRegion>& region,
                                     std::optional<Date> date) {
    checkCurrent();
    // value_or() evaluates its argument in any case, so the clock is called even when a date was
    // passed.
    const Date at = date.value_or(clock_());
    {
        StoreLock::Writing writing(lock_);
        State state = loadLocked();
        if (state.consentVersion != consentVersion)
            throw PersonalizationError(Kind::consentRequired);
        state.region = region;
        state.regionAt = at;
        saveLocked(state);
        // Runs after the save, so a clearing that failed leaves no clear time. With the time on
        // record, syncedValue() can report the clearing and applySynced() can turn away an older
        // region.
        if (!region)
            markClearedLocked({std::string(speakerRegionKey)}, atLeastOne(milliseconds(at)));
    }
    notify({std::string(speakerRegionKey)});
}

void PersonalizationStore::clearProfile(std::optional<Date> date) {
    // Fixed once, before the callback runs, so both keys get the same clear time however long the
    // callback takes.
    const std::int64_t ms = atLeastOne(milliseconds(date.value_or(clock_())));
    std::exception_ptr failure = runReset();
    {
        StoreLock::Writing writing(lock_);
        ++epoch_;
        // The consent version and its date are left as loaded; the profile, the region and the
        // hints switch go.
        State state = loadLocked();
        state.analysis.reset();
        state.analysedAt.reset();
        state.region.reset();
        state.regionAt.reset();
        state.useHints = false;
        // Skips the save for a closed store or a former account, where saveLocked() would throw
        // accountChanged. A storage failure below replaces one the callback left.
        if (writableLocked()) {
            try {
                saveLocked(state);
            } catch (...) {
                // The profile may still be on disk: the screen must say so.
                failure = std::current_exception();
            }
        }
        markClearedLocked({std::string(voiceProfileKey), std::string(speakerRegionKey)}, ms);
    }
    // Listeners are told even after a failure, because the rethrow comes last.
    notify({std::string(voiceProfileKey), std::string(speakerRegionKey)});
    if (failure) std::rethrow_exception(failure);
}

void PersonalizationStore::reset(std::optional<Date> date) {
    const std::int64_t ms = atLeastOne(milliseconds(date.value_or(clock_())));
    std::exception_ptr failure = runReset();
    {
        StoreLock::Writing writing(lock_);
        ++epoch_;
        try {
            // Removing the file withdraws consent, as a missing file reads as nothing agreed.
            // writableLocked() is not asked here, so withdrawal also goes through once the account
            // is no longer current; the clear times below are then skipped.
            removeFile(file_.url);
        } catch (...) {
            // Consent still stands on disk: the screen must say so.
            failure = std::current_exception();
        }
        markClearedLocked({std::string(voiceProfileKey), std::string(speakerRegionKey)}, ms);
    }
    notify({std::string(voiceProfileKey), std::string(speakerRegionKey)});
    if (failure) std::rethrow_exception(failure);
}

std::optional<PersonalizationStore::SyncedValue> PersonalizationStore::syncedValue(
    std::string_view key) const {
    std::lock_guard guard(lock_);
    const State state = loadLocked();
    const bool consented = state.consentVersion == consentVersion;
    auto valued = [&](Json object, const std::optional<Date>& at) -> std::optional<SyncedValue> {
        // A value held without consent gives nothing at all, rather than being reported as
        // cleared. A missing time falls back to the clock.
        if (!consented) return std::nullopt;
        return SyncedValue{SyncedValue::Kind::value,
                           std::make_shared<const Json>(std::move(object)),
                           atLeastOne(milliseconds(at.value_or(clock_())))};
    };
    if (key == voiceProfileKey) {
        if (state.analysis) return valued(state.analysis->jsonObject(), state.analysedAt);
    } else if (key == speakerRegionKey) {
        if (state.region) return valued(state.region->jsonObject(), state.regionAt);
    } else {
        return std::nullopt;
    }
    // Reached for a known key with no value stored. Without a clear time either, the answer is
    // empty, which tells a value that was never here from one that was cleared.
    const auto record = readClearedLocked();
    if (auto found = record.find(std::string(key)); found != record.end())
        return SyncedValue{SyncedValue::Kind::cleared, nullptr, found->second};
    return std::nullopt;
}

void PersonalizationStore::applySynced(std::string_view key, const Json& value, std::int64_t ms) {
    // Returns quietly where the local setters throw.
    if (!isCurrent_()) return;
    StoreLock::Writing writing(lock_);
    if (!writableLocked()) return;
    State state = loadLocked();
    // A value must be newer than the local clearing: with 1000 on record, 1000 is ignored and 1001
    // goes on. A pulled null skips the comparison.
    if (!value.is_null()) {
        const auto record = readClearedLocked();
        if (auto found = record.find(std::string(key));
            found != record.end() && found->second >= ms)
            return;
    }
    const Date date = ms > 0 ? Date::fromMillisecondsSince1970(ms) : clock_();
    // Captures the state by reference, so it saves the changes made below, after this definition.
    // Pulled changes are not announced through notify().
    auto save = [&] {
        ignoringFailure("personalization: pulled value", [&] { saveLocked(state); });
    };
    if (key == voiceProfileKey) {
        // Raised even if the value turns out unparseable, in which case the file stays as it was.
        // A reading under way is then refused by storeAnalysis() instead of replacing the pulled
        // profile. The region branch leaves the epoch alone, since storing an analysis does not
        // touch the region.
        ++epoch_;
        if (value.is_null()) {
            state.analysis.reset();
            state.analysedAt.reset();
            save();
        } else if (auto analysis = parseVoiceAnalysis(value)) {
            state.analysis = std::move(*analysis);
            state.analysedAt = date;
            save();
        }
    } else if (key == speakerRegionKey) {
        if (value.is_null()) {
            state.region.reset();
            state.regionAt.reset();
            save();
        } else if (auto region = parseSpeakerRegion(value)) {
            state.region = std::move(*region);
            state.regionAt = date;
            save();
        }
    }
}

std::string PersonalizationStore::promptLines(const std::string& text,
                                              const std::vector<VoiceEvidence::Pair>& pairs,
                                              std::size_t budget) const {
    State state;
    {
        // The lock covers just the load; the lines are built from the copy.
        std::lock_guard guard(lock_);
        state = loadLocked();
    }
    if (state.consentVersion != consentVersion || !state.useHints) return text;
    std::string current = text;
    auto fits = [&](const std::string& line) {
        if (line.empty()) return false;
        // The newline that joins a line counts as one unit: 10 units of text and a line of 5 need
        // a budget of 16. An empty line is never added, and the text itself is never shortened,
        // even if it exceeds the budget.
        const std::size_t joint = current.empty() ? 0 : 1;
        return utf16Length(current) + utf16Length(line) + joint <= budget;
    };
    // The region gets the first claim on the budget. The voice line is then measured with the
    // region line included, but can still be added when the region line did not fit.
    if (state.region) {
        const std::string line = state.region->promptLine();
        if (fits(line)) current = text.empty() ? line : line + "\n" + text;
    }
    if (state.analysis) {
        // The pairs are merged for this prompt alone; nothing is saved.
        const std::string line = state.analysis->merging(pairs).promptLine();
        if (fits(line)) current = current.empty() ? line : current + "\n" + line;
    }
    return current;
}

void PersonalizationStore::setOnChange(ChangeCallback callback) {
    std::lock_guard guard(lock_);
    // There is one slot, so this replaces the earlier callback; a call already under way finishes
    // with the copy it took.
    onChange_ = std::move(callback);
}

void PersonalizationStore::setOnReset(ResetCallback callback) {
    std::lock_guard guard(lock_);
    onReset_ = std::move(callback);
}

void PersonalizationStore::close() {
    StoreLock::Writing writing(lock_);
    // Closing again (an erasure closes the account first) is no new change for a reader.
    if (closed_) return;
    // Makes a reading under way stale. Reads keep working after closing, because they do not
    // consult closed_.
    ++epoch_;
    closed_ = true;
}

void PersonalizationStore::erase() {
    StoreLock::Writing writing(lock_);
    ++epoch_;
    // Set before the files are removed, so a writer waiting for its turn finds the store
    // unwritable and cannot create them again.
    erased_ = true;
    file_.remove();
    cleared_.remove();
}

}  // namespace dovra
