/*
 * Keeps the account's time totals in a sealed file and brings them in line with the service. No
 * state is cached: each operation loads the file afresh, and only the closed and failed flags live
 * in memory. record and sync hold the writer's turn from load to save, so neither overwrites the
 * other's change. sync takes the lock twice, once to read what it posts and once to merge the
 * answer into a newly loaded state. view adds the unacknowledged rest to the account's totals.
 */
#include "usage/TimeSavedService.hpp"

#include "foundation/CancellationError.hpp"
#include "foundation/Log.hpp"
#include "foundation/PathRegistry.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "platform/APIError.hpp"
#include "service/DovraAPI.hpp"
#include "usage/TimeSavedMath.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace dovra {
namespace {

// Filled and checked as a whole before sync touches the state, so a half valid answer changes
// nothing.
struct Figures {
    std::int64_t accountActive = 0;
    std::int64_t accountManual = 0;
    std::int64_t deviceActive = 0;
    std::int64_t deviceManual = 0;
};

[[noreturn]] void invalidAnswer() { throw APIError(502, TimeSavedService::invalidAnswerCode); }

// A JSON number (not a boolean), whole, within 0 to serverCapMs.
std::int64_t figure(const Json& answer, const char* group, const char* key) {
    const Json* object = findMember(answer, group);
    const Json* value = object != nullptr ? findMember(*object, key) : nullptr;
    if (value == nullptr) invalidAnswer();
    constexpr std::int64_t cap = TimeSavedMath::serverCapMs;
    // Comes before the signed case because is_number_integer is true for unsigned numbers too, and
    // one beyond the int64 range would turn negative when read as signed.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(cap)) invalidAnswer();
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        if (number < 0 || number > cap) invalidAnswer();
        return number;
    }
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // The range test is negated so that NaN fails it as well. 5000.0 passes, 5000.5 does not.
        if (!(number >= 0 && number <= static_cast<double>(cap)) || number != std::trunc(number)) {
            invalidAnswer();
        }
        return static_cast<std::int64_t>(number);
    }
    invalidAnswer();
}

Figures figuresOf(const Json& answer) {
    Figures figures;
    figures.accountActive = figure(answer, "account", "activeMs");
    figures.accountManual = figure(answer, "account", "manualMs");
    figures.deviceActive = figure(answer, "device", "activeMs");
    figures.deviceManual = figure(answer, "device", "manualMs");
    // The account's totals include this device's, so a smaller account figure contradicts itself.
    // Equal figures are fine: the device may be the only one.
    if (figures.accountActive < figures.deviceActive ||
        figures.accountManual < figures.deviceManual) {
        invalidAnswer();
    }
    return figures;
}

// Never lowers a stored figure, so an answer that arrives late cannot undo a newer one: stored
// 5000 and reported 3000 stay 5000, reported 9000 gives 9000.
std::int64_t raised(std::int64_t stored, std::int64_t reported, std::int64_t cap) {
    return std::max({std::int64_t{0}, stored, std::min(reported, cap)});
}

}  // namespace

// Members are built in the order of their declaration, so file_ must stay declared before
// recovery_, which takes its url.
TimeSavedService::TimeSavedService(Made, const std::filesystem::path& accountFolder,
                                   std::shared_ptr<const SecureBox> box,
                                   std::shared_ptr<DovraAPI> api, std::function<bool()> isCurrent,
                                   std::weak_ptr<ThreadPool> pool)
    : file_{accountFolder / fileName, std::move(box)},
      api_(std::move(api)),
      isCurrent_(std::move(isCurrent)),
      pool_(std::move(pool)),
      recovery_(file_.url) {}

TimeSavedState TimeSavedService::loadLocked() {
    TimeSavedState state;
    try {
        if (std::optional<Json> json = file_.loadIfPresent()) {
            state = TimeSavedState::fromJson(*json);
        }
        recovery_.noteReadable();
    } catch (const std::exception&) {
        // Counts as absent; the next save keeps a copy of it first.
        log::warn("time saved: the stored record is unreadable: {}", log::currentFailure());
        recovery_.noteUnreadable();
        state = TimeSavedState{};
    }
    // Covers a fresh state as well as a stored one with an empty id. The new id becomes lasting
    // when a state holding it is saved.
    if (state.device.empty()) state.device = newUuidLowercase();
    return state;
}

std::shared_ptr<TimeSavedService> TimeSavedService::shared(
    const std::filesystem::path& accountFolder, std::shared_ptr<const SecureBox> box,
    std::shared_ptr<DovraAPI> api, std::function<bool()> isCurrent,
    std::weak_ptr<ThreadPool> pool) {
    // The arguments are used only when the factory runs; if an open service is found, it keeps the
    // box, client and callbacks it was made with.
    return PathRegistry<TimeSavedService>::instance().open(
        accountFolder / fileName,
        [&](const std::filesystem::path&) {
            return std::make_shared<TimeSavedService>(Made{}, accountFolder, std::move(box),
                                                      std::move(api), std::move(isCurrent),
                                                      std::move(pool));
        },
        [](TimeSavedService& service) { return !service.isClosed(); });
}

bool TimeSavedService::isClosed() {
    std::lock_guard guard(lock_);
    return !mayWriteLocked();
}

bool TimeSavedService::mayWriteLocked() const { return !closed_ && isCurrent_(); }

bool TimeSavedService::saveLocked(const TimeSavedState& state) {
    // Checked again right before the write: the account may have closed since the caller's
    // first look, and a write now would bring its folder back.
    if (!mayWriteLocked()) return false;
    try {
        // Must precede the save, which would otherwise overwrite an unreadable file before its
        // copy is taken.
        recovery_.beforeWrite();
        const Json record = state.toJson();
        // Readers get in during the flush, but other writers do not, since the caller still has
        // the writer's turn.
        lock_.outsideState([&] { file_.save(record); });
        return true;
    } catch (...) {
        log::warn("time saved: the state could not be saved: {}", log::currentFailure());
        return false;
    }
}

bool TimeSavedService::record(const std::string& id, std::int64_t activeMs, const std::string& text,
                              const std::vector<std::string>& languages, const std::string& kind) {
    if (kind != "dictation") return false;
    if (id.empty() || activeMs <= 0) return false;
    if (!isCurrent_()) return false;
    // Estimated before the lock: it reads nothing of the state.
    const std::int64_t manual =
        std::min(TimeSavedMath::manualMs(text, languages), TimeSavedMath::manualCapMs);
    // Held until the save is done, so two dictations recorded at once cannot both start from the
    // same totals and lose one.
    StoreLock::Writing writing(lock_);
    TimeSavedState state = loadLocked();
    if (std::find(state.ids.begin(), state.ids.end(), id) != state.ids.end()) return false;
    // Capped before the addition, so even a huge activeMs cannot overflow the sum: 90,000,000
    // counts as 86,400,000.
    const std::int64_t active = std::min(activeMs, TimeSavedMath::dictationCapMs);
    state.localActive =
        std::clamp<std::int64_t>(state.localActive + active, 0, TimeSavedMath::localCapMs);
    state.localManual =
        std::clamp<std::int64_t>(state.localManual + manual, 0, TimeSavedMath::localCapMs);
    state.ids.push_back(id);
    // Drops from the front, where the oldest ids are: with 401 ids the first one goes. A repeated
    // id is recognised only while it is among those kept.
    if (state.ids.size() > TimeSavedMath::keptIDs) {
        state.ids.erase(state.ids.begin(),
                        state.ids.end() - static_cast<std::ptrdiff_t>(TimeSavedMath::keptIDs));
    }
    // The totals and the id are written together, so after a failed save neither counts and the
    // same id can be recorded again.
    return saveLocked(state);
}

TimeSavedView TimeSavedService::view() {
    TimeSavedState state;
    bool failed = false;
    {
        std::lock_guard guard(lock_);
        state = loadLocked();
        failed = failed_;
    }
    // With 9000 local, 6000 acknowledged and 20000 from the account, 3000 is pending and the total
    // is 23000, shown as 23 seconds. An acknowledged figure above the local one makes this
    // negative, which adds nothing.
    const std::int64_t pendingActive = state.localActive - state.ackActive;
    const std::int64_t pendingManual = state.localManual - state.ackManual;
    const std::int64_t totalActive = std::min(
        TimeSavedMath::serverCapMs, state.serverActive + std::max<std::int64_t>(pendingActive, 0));
    const std::int64_t totalManual = std::min(
        TimeSavedMath::serverCapMs, state.serverManual + std::max<std::int64_t>(pendingManual, 0));
    TimeSavedView view;
    view.voiceSeconds = totalActive / 1000;
    view.savedSeconds = totalManual >= totalActive ? (totalManual - totalActive) / 1000 : 0;
    view.isStale = pendingActive > 0 || pendingManual > 0 || failed;
    view.available = state.synced || state.localActive > 0 || state.localManual > 0;
    return view;
}

// Takes the lock itself because sync calls it after the request, when no lock is held. The flag
// lasts until an answer is applied.
void TimeSavedService::markFailed() {
    std::lock_guard guard(lock_);
    failed_ = true;
}

bool TimeSavedService::sync(std::stop_token stop) {
    if (!api_) return true;
    if (!isCurrent_()) return true;
    std::string device;
    std::int64_t localActive = 0;
    std::int64_t localManual = 0;
    {
        std::lock_guard guard(lock_);
        if (closed_) return true;
        const TimeSavedState state = loadLocked();
        device = state.device;
        localActive = state.localActive;
        localManual = state.localManual;
    }

    Figures figures;
    try {
        Json body = Json::object();
        body["deviceId"] = device;
        body["activeMs"] = localActive;
        body["manualMs"] = localManual;
        const Json answer = api_->postJSON(activityPath, body, activityTimeout, std::move(stop));
        // The account may have gone during the request; its answer is then dropped without
        // counting as a failure.
        if (!isCurrent_()) return true;
        figures = figuresOf(answer);
    } catch (const CancellationError&) {
        log::info("time saved: the sync was stopped");
        return false;
    } catch (...) {
        log::warn("time saved: the sync failed: {}", log::currentFailure());
        markFailed();
        return false;
    }

    StoreLock::Writing writing(lock_);
    // Loaded again because record may have added to the file during the request; saving the
    // earlier state would lose that.
    TimeSavedState state = loadLocked();
    // Reset or replaced meanwhile: the answer belongs to another device id.
    if (state.device != device) return false;
    failed_ = false;
    state.serverActive =
        raised(state.serverActive, figures.accountActive, TimeSavedMath::serverCapMs);
    state.serverManual =
        raised(state.serverManual, figures.accountManual, TimeSavedMath::serverCapMs);
    // Only what the service reports for this device is acknowledged. If 9000 was posted and 1000
    // was recorded meanwhile, 1000 stays pending for the next sync.
    state.ackActive = raised(state.ackActive, figures.deviceActive, TimeSavedMath::localCapMs);
    state.ackManual = raised(state.ackManual, figures.deviceManual, TimeSavedMath::localCapMs);
    state.synced = true;
    return saveLocked(state);
}

void TimeSavedService::startSync() {
    const std::shared_ptr<ThreadPool> pool = pool_.lock();
    std::shared_ptr<TimeSavedService> self = weak_from_this().lock();
    if (!pool || !self) return;
    ignoringFailure("time saved: starting a sync", [&] {
        pool->spawn(
            [self = std::move(self)](std::stop_token stop) { (void)self->sync(std::move(stop)); });
    });
}

void TimeSavedService::reset() {
    StoreLock::Writing writing(lock_);
    // The file of a later sign-in of the same user lies at the same place.
    if (!mayWriteLocked()) return;
    file_.remove();
}

void TimeSavedService::close() {
    StoreLock::Writing writing(lock_);
    // A record or sync still under way finds this flag in saveLocked and writes nothing.
    closed_ = true;
}

}  // namespace dovra
