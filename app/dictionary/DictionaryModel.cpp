/*
 * Keeps the dictionary screen's state: the term list, the add fields, the search text, one edit
 * draft and one pending delete. Store calls that may wait run in the thread pool as coroutines,
 * which resume to update the state and note a change for observers. A poll loop started by start()
 * keeps the list current, and each successful write rereads it as well. After close() the poll
 * ends, no new work starts and a finished read is dropped.
 */
#include "dictionary/DictionaryModel.hpp"

#include "auth/DovraAccount.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/PoolCall.hpp"
#include "foundation/Text.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "stores/DictionaryStore.hpp"

#include <unicode/uloc.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace dovra {

namespace {

// The account's store, kept alive by the account for as long as a pool job runs.
DictionaryStore& storeOf(const std::shared_ptr<DovraAccount>& account) {
    return account->dictionary();
}

}  // namespace

std::shared_ptr<DictionaryModel> DictionaryModel::create(std::shared_ptr<DovraAccount> account,
                                                         ScreenContext context) {
    return std::shared_ptr<DictionaryModel>(
        new DictionaryModel(std::move(account), std::move(context)));
}

DictionaryModel::DictionaryModel(std::shared_ptr<DovraAccount> account, ScreenContext context)
    : account_(std::move(account)), context_(std::move(context)) {}

// The poll loop uses this object's members, so it is cancelled before they go.
DictionaryModel::~DictionaryModel() { poll_.cancel(); }

Subscription DictionaryModel::observeChanges(std::function<void()> onChange) {
    return changes_.observe(std::move(onChange));
}

void DictionaryModel::noteChange() { changes_.note(); }

void DictionaryModel::startWork(Task<void> flow) { work_.start(*context_.queue, std::move(flow)); }

void DictionaryModel::start() {
    // A second call while the poll task is held does nothing, so two loops can't run side by side;
    // a closed model can't be started again.
    if (closed_ || poll_) return;
    poll_ = spawnMain(*context_.queue, pollFlow());
}

void DictionaryModel::close() {
    if (closed_) return;
    closed_ = true;
    poll_.cancel();
}

// --- reading ------------------------------------------------------------------------------------

std::vector<DictionaryTerm> DictionaryModel::filter(const std::vector<DictionaryTerm>& terms,
                                                    const std::string& query) {
    // Blanks around the query don't count: " dov " searches for "dov", and a query of blanks alone
    // returns the whole list.
    const std::string needle = trimWhitespacesAndNewlines(query);
    if (needle.empty()) return terms;
    const char* locale = uloc_getDefault();
    std::vector<DictionaryTerm> kept;
    for (const DictionaryTerm& term : terms) {
        // A term is kept once, in its original place, whether the word, its aliases or both match.
        if (containsCaseInsensitive(term.term, needle, locale) ||
            containsCaseInsensitive(term.aliases, needle, locale)) {
            kept.push_back(term);
        }
    }
    return kept;
}

std::vector<DictionaryTerm> DictionaryModel::filteredTerms() const {
    return filter(terms_, query_);
}

Task<std::optional<std::vector<DictionaryTerm>>> DictionaryModel::read() {
    // The job holds its own reference to the account, so the store outlives the job even if this
    // model is destroyed meanwhile.
    std::shared_ptr<DovraAccount> account = account_;
    auto work = [account](std::stop_token) { return storeOf(account).terms(); };
    PoolOutcome<std::vector<DictionaryTerm>> terms =
        co_await callInPool(context_.pool, std::move(work), "dictionary: the list was not read");
    co_return std::move(terms.value);
}

Task<void> DictionaryModel::reloadFlow() {
    std::optional<std::vector<DictionaryTerm>> terms = co_await read();
    // A failed read keeps the old list on screen. closed_ is tested again because close() may have
    // been called during the wait.
    if (!terms || closed_) co_return;
    ++readCount_;
    // The loaded_ test makes the first read count as a change even when the list is empty, since
    // it then equals the initial terms_. Observers can so tell "empty" from "not read yet".
    if (loaded_ && *terms == terms_) co_return;
    loaded_ = true;
    terms_ = std::move(*terms);
    noteChange();
}

void DictionaryModel::reload() {
    if (closed_) return;
    startWork(reloadFlow());
}

// True means that the cache could be used, not that the list changed. Until the first full read it
// returns false, so loaded_ is set in reloadFlow() alone.
bool DictionaryModel::takeCached() {
    if (!loaded_) return false;
    std::shared_ptr<const std::vector<DictionaryTerm>> cached = storeOf(account_).cachedTerms();
    if (!cached) return false;
    ++readCount_;
    // Comparing first avoids copying the list and waking observers on each poll that finds nothing
    // new.
    if (*cached == terms_) return true;
    terms_ = *cached;
    noteChange();
    return true;
}

Task<void> DictionaryModel::pollFlow() {
    const Clock::Duration interval = durationFromSeconds(pollSeconds);
    while (!closed_ && !account_->isClosed()) {
        // A warm cache is looked at here, without a copy or a trip to the pool; a cold one, or
        // a store busy writing, is read in the pool.
        if (!takeCached()) co_await reloadFlow();
        // Either flag may have changed during the read above, and then there is no point in
        // starting another wait.
        if (closed_ || account_->isClosed()) break;
        // A cancelled poll ends its sleep early and gets false here, so closing doesn't have to
        // wait out the interval.
        const bool waited = co_await sleepFor(*context_.clock, interval, OnCancel::EndEarly);
        if (!waited) break;
    }
}

// --- add ----------------------------------------------------------------------------------------

void DictionaryModel::setTerm(std::string text) {
    // Equal text is no change, so a field that writes its value back doesn't cause another round
    // of notifications. The other setters follow the same rule.
    if (text == term_) return;
    term_ = std::move(text);
    noteChange();
}

void DictionaryModel::setAliases(std::string text) {
    if (text == aliases_) return;
    aliases_ = std::move(text);
    noteChange();
}

void DictionaryModel::setQuery(std::string text) {
    if (text == query_) return;
    query_ = std::move(text);
    noteChange();
}

bool DictionaryModel::canAdd() const {
    return !adding_ && !trimWhitespacesAndNewlines(term_).empty();
}

void DictionaryModel::add() {
    if (closed_ || !canAdd()) return;
    // Set before the flow starts, so that a second call in the meantime is refused by canAdd().
    adding_ = true;
    noteChange();
    startWork(addFlow(term_, aliases_));
}

// The texts are taken by value: the coroutine outlives the call that starts it, and the user may
// go on typing in term_ and aliases_.
Task<void> DictionaryModel::addFlow(std::string term, std::string aliases) {
    std::shared_ptr<DovraAccount> account = account_;
    auto work = [account, term, aliases](std::stop_token) {
        return storeOf(account).upsert(term, aliases);
    };
    PoolOutcome<std::optional<std::string>> outcome =
        co_await callInPool(context_.pool, std::move(work), "dictionary: a term was not added");
    if (outcome.cancelled) co_return;
    const bool failed = outcome.failed();
    // The outcome is an optional within an optional: the outer one is empty when the call failed,
    // the inner one when the store had no objection. This line flattens both to empty, which is
    // why failed is read separately and tested first.
    std::optional<std::string> refusal = outcome.value.value_or(std::nullopt);
    adding_ = false;
    noteChange();
    if (failed) {
        error_ = l10n::text("settings.dictionary.save_failed", l10n::kAppDefaultTable);
    } else if (refusal) {
        // A refused term stays in the add fields, so the user can correct it; they are cleared
        // only on success.
        error_ = std::move(refusal);
    } else {
        term_.clear();
        aliases_.clear();
        error_.reset();
        co_await reloadFlow();
    }
}

// --- edit ---------------------------------------------------------------------------------------

void DictionaryModel::beginEdit(const DictionaryTerm& term) {
    if (closed_) return;
    EditDraft draft;
    // A new id for each opening, so two drafts of the same term can be told apart when a late save
    // returns.
    draft.id = newUuidLowercase();
    // The term as it was when editing began goes to the store along with the new text, even if the
    // list has been reread since.
    draft.snapshot = term;
    draft.word = term.term;
    draft.aliases = term.aliases;
    editing_ = std::move(draft);
    noteChange();
}

void DictionaryModel::setEditWord(std::string text) {
    if (!editing_ || editing_->word == text) return;
    editing_->word = std::move(text);
    noteChange();
}

void DictionaryModel::setEditAliases(std::string text) {
    if (!editing_ || editing_->aliases == text) return;
    editing_->aliases = std::move(text);
    noteChange();
}

void DictionaryModel::endEdit() {
    if (!editing_) return;
    editing_.reset();
    noteChange();
}

void DictionaryModel::saveEdit() {
    if (closed_ || !editing_ || editing_->saving) return;
    // Blocks a second save of this draft until the first has its answer.
    editing_->saving = true;
    noteChange();
    startWork(editFlow(editing_->id, editing_->snapshot, editing_->word, editing_->aliases));
}

Task<void> DictionaryModel::editFlow(std::string draftID, DictionaryTerm snapshot, std::string word,
                                     std::string aliases) {
    std::shared_ptr<DovraAccount> account = account_;
    auto work = [account, snapshot, word, aliases](std::stop_token) {
        return storeOf(account).upsert(word, aliases, snapshot.id, snapshot);
    };
    PoolOutcome<std::optional<std::string>> outcome =
        co_await callInPool(context_.pool, std::move(work), "dictionary: a term was not edited");
    if (outcome.cancelled) co_return;
    const bool failed = outcome.failed();
    std::optional<std::string> refusal = outcome.value.value_or(std::nullopt);
    // The sheet may have been closed or opened anew meanwhile: only its own draft takes this.
    const bool ownDraft = editing_ && editing_->id == draftID;
    if (ownDraft) editing_->saving = false;
    noteChange();
    if (failed) {
        if (ownDraft) editing_->error = l10n::text("err.generic", "Veltan");
        co_return;
    }
    if (refusal) {
        if (ownDraft) editing_->error = std::move(refusal);
        // The draft stays open with its message, while the list is reread to show what the store
        // holds now.
        co_await reloadFlow();
        co_return;
    }
    co_await reloadFlow();
    // Checked anew because the draft may have been closed or replaced during the reload; ownDraft
    // describes the moment before it. Closing after the reload means the list already shows the
    // new text.
    if (editing_ && editing_->id == draftID) {
        editing_.reset();
        noteChange();
    }
}

// --- delete -------------------------------------------------------------------------------------

void DictionaryModel::beginDelete(const DictionaryTerm& term) {
    if (closed_) return;
    // A copy, so the question still names the chosen term if a poll replaces the list meanwhile.
    deleting_ = term;
    noteChange();
}

void DictionaryModel::cancelDelete() {
    if (!deleting_) return;
    deleting_.reset();
    noteChange();
}

void DictionaryModel::confirmDelete() {
    if (closed_ || !deleting_) return;
    // The term is taken out and the question cleared before the work starts, so a second
    // confirmation finds nothing to delete.
    DictionaryTerm term = std::move(*deleting_);
    deleting_.reset();
    noteChange();
    startWork(deleteFlow(std::move(term)));
}

Task<void> DictionaryModel::deleteFlow(DictionaryTerm term) {
    std::shared_ptr<DovraAccount> account = account_;
    std::string id = term.id;
    auto work = [account, id](std::stop_token) { storeOf(account).remove(id); };
    PoolOutcome<void> outcome =
        co_await callInPool(context_.pool, std::move(work), "dictionary: a term was not deleted");
    if (outcome.cancelled) co_return;
    noteChange();
    if (outcome.failed()) {
        error_ = l10n::text("settings.dictionary.save_failed", l10n::kAppDefaultTable);
        co_return;
    }
    // error_ is shared with adding, so a successful delete also clears a message left by an
    // earlier add.
    error_.reset();
    co_await reloadFlow();
}

}  // namespace dovra
