/*
 * Keeps the per-app style overrides and the recent apps for a page, and carries its changes to the
 * account's style store. Each store operation is a coroutine that waits at one gate, works on the
 * pool and, unless cancelled, reads both lists again while still holding its pass, so operations
 * do not overlap and the rows follow what was stored. pending_ is raised before a flow starts and
 * lowered when it finishes. The default style is not held here but read and written through the
 * two callbacks.
 */
#include "settings/WritingProfileModel.hpp"

#include "auth/DovraAccount.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/PoolCall.hpp"
#include "foundation/ThreadPool.hpp"
#include "stores/AppStyleStore.hpp"
#include "ui/UserMessage.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace dovra {

namespace {

// Carries both lists out of one pool call as copies, so the main thread does not touch the store's
// own data.
struct Snapshot {
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> recent;
};

}  // namespace

std::shared_ptr<WritingProfileModel> WritingProfileModel::create(
    std::shared_ptr<DovraAccount> account, StyleGetter style, StyleSetter setStyle,
    ScreenContext context) {
    return std::shared_ptr<WritingProfileModel>(new WritingProfileModel(
        std::move(account), std::move(style), std::move(setStyle), std::move(context)));
}

WritingProfileModel::WritingProfileModel(std::shared_ptr<DovraAccount> account, StyleGetter style,
                                         StyleSetter setStyle, ScreenContext context)
    : account_(std::move(account)),
      style_(std::move(style)),
      setStyle_(std::move(setStyle)),
      context_(std::move(context)) {}

Subscription WritingProfileModel::observeChanges(std::function<void()> onChange) {
    return changes_.observe(std::move(onChange));
}

void WritingProfileModel::noteChange() { changes_.note(); }

void WritingProfileModel::startWork(Task<void> flow) {
    // The queue is dereferenced, so the context must hold one before any flow is started.
    work_.start(*context_.queue, std::move(flow));
}

const std::vector<std::string>& WritingProfileModel::styles() {
    // Converted to strings once; the static makes the returned reference good for the rest of the
    // program.
    static const std::vector<std::string> names(AppStyleStore::styles.begin(),
                                                AppStyleStore::styles.end());
    return names;
}

std::string WritingProfileModel::defaultStyle() const { return style_ ? style_() : std::string(); }

// Empty when the current style is not in styles(), as with the empty text that stands for a
// missing getter if the list has no such name.
std::optional<std::size_t> WritingProfileModel::defaultStyleIndex() const {
    const std::string current = defaultStyle();
    const auto& names = styles();
    auto it = std::find(names.begin(), names.end(), current);
    if (it == names.end()) return std::nullopt;
    return static_cast<std::size_t>(it - names.begin());
}

void WritingProfileModel::setDefaultStyle(const std::string& style) {
    if (style == defaultStyle()) return;
    if (setStyle_) setStyle_(style);
    noteChange();
}

// Keeps the order of the recents and matches names exactly: recents A, B, C with an override for B
// give A, C.
std::vector<std::string> WritingProfileModel::recentWithoutOverride() const {
    std::vector<std::string> rows;
    for (const std::string& app : recent_) {
        const bool styled = std::any_of(overrides_.begin(), overrides_.end(),
                                        [&](const OverrideRow& row) { return row.app == app; });
        if (!styled) rows.push_back(app);
    }
    return rows;
}

// --- store calls, one at a time -------------------------------------------------------------

// The gate's pass, or none when the flow was stopped while it waited.
Task<std::optional<FifoGate::Pass>> WritingProfileModel::enterInOrder() {
    std::optional<FifoGate::Pass> pass;
    // Catching the cancellation here lets the callers still lower pending_; an exception passing
    // through them would skip that.
    try {
        pass = co_await order_.enter();
    } catch (const CancellationError&) {
    }
    co_return pass;
}

// Reads both lists; the caller holds the gate.
Task<void> WritingProfileModel::readLocked() {
    // The pool work holds the account itself, not this model, so the store stays alive while the
    // work runs.
    std::shared_ptr<DovraAccount> account = account_;
    auto work = [account](std::stop_token) {
        AppStyleStore& store = account->appStyles();
        return Snapshot{store.entries(), store.recentApps()};
    };
    // The store answers an unreadable file with empty lists; anything else keeps the rows.
    PoolOutcome<Snapshot> fetched = co_await callInPool(
        context_.pool, std::move(work), "writing profile: the styles were not read");
    if (!fetched.took()) co_return;
    Snapshot& read = *fetched.value;
    std::vector<OverrideRow> overrides;
    overrides.reserve(read.entries.size());
    for (auto& [app, style] : read.entries) overrides.push_back({app, style});
    // An unchanged reread gives no notice. The first read goes on even when both lists are empty,
    // because loaded_ has to become true.
    if (loaded_ && overrides == overrides_ && read.recent == recent_) co_return;
    loaded_ = true;
    overrides_ = std::move(overrides);
    recent_ = std::move(read.recent);
    noteChange();
}

Task<void> WritingProfileModel::reloadFlow() {
    std::optional<FifoGate::Pass> pass = co_await enterInOrder();
    if (pass) co_await readLocked();
    --pending_;
    // Announces the lowered pending_, which readLocked leaves out and may have returned without
    // any notice.
    noteChange();
}

void WritingProfileModel::reload() {
    ++pending_;
    startWork(reloadFlow());
}

void WritingProfileModel::setStyle(const std::string& app, const std::string& style) {
    // Counted before the flow starts, so waiting at the gate counts too. Two quick picks bring
    // pending_ to 2, and each flow takes one off.
    ++pending_;
    noteChange();
    startWork(setStyleFlow(app, style));
}

void WritingProfileModel::addApp(const std::string& app) { setStyle(app, defaultStyle()); }

// The strings are taken by value, since the caller's may be gone by the time the flow resumes.
Task<void> WritingProfileModel::setStyleFlow(std::string app, std::string style) {
    std::optional<FifoGate::Pass> pass = co_await enterInOrder();
    if (!pass) {
        --pending_;
        co_return;
    }
    std::shared_ptr<DovraAccount> account = account_;
    auto work = [account, app, style](std::stop_token) {
        account->appStyles().setStyle(app, style);
    };
    // A refusal is shown, not logged.
    const PoolOutcome<void> outcome = co_await callInPool(context_.pool, std::move(work), "");
    if (!outcome.cancelled) {
        if (outcome.failed()) {
            message_ = userMessage(outcome.failure);
        } else {
            message_.reset();
        }
        // Sent before the reread so the message appears without waiting for it. After a refusal
        // the lists are usually unchanged and readLocked stays silent, so a notice from here is
        // what makes the page draw the stored style again.
        noteChange();
        // A refused pick shows the stored style again.
        co_await readLocked();
    }
    --pending_;
    noteChange();
}

void WritingProfileModel::remove(const std::string& app) {
    ++pending_;
    noteChange();
    startWork(removeFlow(app));
}

Task<void> WritingProfileModel::removeFlow(std::string app) {
    std::optional<FifoGate::Pass> pass = co_await enterInOrder();
    if (!pass) {
        --pending_;
        co_return;
    }
    std::shared_ptr<DovraAccount> account = account_;
    auto work = [account, app](std::stop_token) { account->appStyles().remove(app); };
    // The store raises nothing here; a failure would still only mean the row stays.
    const PoolOutcome<void> outcome = co_await callInPool(
        context_.pool, std::move(work), "writing profile: an override was not removed");
    // Reads again even after a failure, so the rows show what the store really holds; message_ is
    // left as it was.
    if (!outcome.cancelled) co_await readLocked();
    --pending_;
    noteChange();
}

}  // namespace dovra
