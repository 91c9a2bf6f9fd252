/*
 * Moves dictionary terms between the account's store and CSV files, with one message line for the
 * outcome. An import reads, parses and plans a file in the pool, then leaves a preview on the
 * model; nothing is stored until apply hands that preview's plan back to the pool. An export
 * writes the store's current terms to a chosen path. None of the three starts while another runs,
 * so their results cannot cross. The flows touch the model's state only after their pool call has
 * come back, and they note the change for the observers.
 */
#include "dictionary/DictionaryToolsModel.hpp"

#include "auth/DovraAccount.hpp"
#include "foundation/AtomicWrite.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/PoolCall.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "stores/DictionaryCSV.hpp"
#include "stores/DictionaryStore.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

namespace dovra {

namespace {

constexpr std::string_view csvTable = "Veltan";

std::string csvText(std::string_view key) { return l10n::text(key, csvTable); }

// The message of a file that could not be read or parsed.
std::string importFailure(std::exception_ptr failure) {
    // Rethrowing gets the type back out of the exception_ptr, which must not be null: the one
    // caller asks failed() first. A failure of another type, or a kind without a case, ends at the
    // general text below.
    try {
        std::rethrow_exception(failure);
    } catch (const DictionaryCSV::ImportError& error) {
        switch (error.kind()) {
            case DictionaryCSV::ImportError::Kind::tooLarge:
                return csvText("csv.too_large");
            case DictionaryCSV::ImportError::Kind::unreadableEncoding:
                return csvText("csv.encoding");
            case DictionaryCSV::ImportError::Kind::malformed:
                return csvText("csv.malformed");
            case DictionaryCSV::ImportError::Kind::tooManyRows:
                return l10n::textFormat("csv.too_many", csvTable,
                                        {static_cast<long long>(DictionaryCSV::maxRows)});
        }
    } catch (...) {
    }
    return csvText("csv.unreadable");
}

}  // namespace

std::size_t ImportPreview::count(DictionaryCSV::Action action) const {
    // The lookup adds nothing to the map; an action that no row of the plan has counts as 0.
    auto found = counts.find(action);
    return found == counts.end() ? 0 : found->second;
}

bool ImportPreview::canApply() const {
    // At least one row must add or merge: 0 adds and 0 merges among 4 planned rows give false,
    // while a single merge gives true.
    return count(DictionaryCSV::Action::add) + count(DictionaryCSV::Action::merge) > 0;
}

std::shared_ptr<DictionaryToolsModel> DictionaryToolsModel::create(
    std::shared_ptr<DovraAccount> account, ScreenContext context, std::function<void()> changed) {
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<DictionaryToolsModel>(
        new DictionaryToolsModel(std::move(account), std::move(context), std::move(changed)));
}

DictionaryToolsModel::DictionaryToolsModel(std::shared_ptr<DovraAccount> account,
                                           ScreenContext context, std::function<void()> changed)
    : account_(std::move(account)), context_(std::move(context)), changed_(std::move(changed)) {}

Subscription DictionaryToolsModel::observeChanges(std::function<void()> onChange) {
    return changes_.observe(std::move(onChange));
}

void DictionaryToolsModel::noteChange() { changes_.note(); }

bool DictionaryToolsModel::isBusy() const { return work_.isBusy(); }

void DictionaryToolsModel::startWork(Task<void> flow) {
    work_.start(*context_.queue, std::move(flow));
    // Noted here because exportEnabled depends on isBusy, which the start has just changed.
    noteChange();
}

void DictionaryToolsModel::setHasTerms(bool hasTerms) {
    // An unchanged answer gives no notice, so the host may report after each read without causing
    // a redraw.
    if (hasTerms == hasTerms_) return;
    hasTerms_ = hasTerms;
    noteChange();
}

// --- import -------------------------------------------------------------------------------------

void DictionaryToolsModel::importFile(std::filesystem::path path) {
    if (isBusy()) return;
    startWork(importFlow(std::move(path)));
}

Task<void> DictionaryToolsModel::importFlow(std::filesystem::path path) {
    // The pool work holds its own reference to the account and stays away from the model, which
    // belongs to the main thread.
    std::shared_ptr<DovraAccount> account = account_;
    auto work = [account, path](std::stop_token) {
        // Only a regular file, and only up to the size limit, is read: a FIFO or a huge file
        // can neither stall nor fill the program.
        Bytes bytes = DictionaryCSV::readFile(path);
        std::vector<DictionaryCSV::Row> rows = DictionaryCSV::parse(bytes);
        // The rows are planned against the terms stored at this moment. A throw from reading,
        // parsing or planning arrives below as planned.failure.
        return DictionaryCSV::plan(rows, account->dictionary().terms(),
                                   DictionaryStore::promptBudget);
    };
    // A refused file is the user's to mend, not the program's fault: logged as such below.
    PoolOutcome<std::vector<DictionaryCSV::Planned>> planned =
        co_await callInPool(context_.pool, std::move(work), "");
    if (planned.cancelled) co_return;
    // One note serves the three exits below: the refusal, the empty file and the new preview are
    // all set without another suspension.
    noteChange();
    if (planned.failed()) {
        log::info("dictionary: an import was refused");
        message_ = importFailure(planned.failure);
        co_return;
    }
    std::vector<DictionaryCSV::Planned> plan = std::move(*planned.value);
    if (plan.empty()) {
        message_ = csvText("csv.empty");
        co_return;
    }
    message_.reset();
    ImportPreview preview;
    preview.id = newUuidLowercase();
    // Counted while plan still holds its rows; the next line moves them into the preview.
    preview.counts = DictionaryCSV::counts(plan);
    preview.plan = std::move(plan);
    preview_ = std::move(preview);
}

void DictionaryToolsModel::closePreview() {
    if (!preview_) return;
    preview_.reset();
    noteChange();
}

void DictionaryToolsModel::apply() {
    if (!preview_ || !preview_->canApply() || isBusy()) return;
    // The plan must be moved out before the reset destroys its owner. With the preview gone at
    // once, a second press finds nothing to apply.
    std::vector<DictionaryCSV::Planned> plan = std::move(preview_->plan);
    preview_.reset();
    startWork(applyFlow(std::move(plan)));
}

Task<void> DictionaryToolsModel::applyFlow(std::vector<DictionaryCSV::Planned> plan) {
    std::shared_ptr<DovraAccount> account = account_;
    auto work = [account, plan = std::move(plan)](std::stop_token) {
        return DictionaryCSV::apply(plan, account->dictionary());
    };
    PoolOutcome<std::size_t> applied = co_await callInPool(context_.pool, std::move(work),
                                                           "dictionary: an import was not applied");
    // A cancelled apply leaves the message alone and skips changed_; a failed one sets its message
    // and still calls it.
    if (applied.cancelled) co_return;
    message_ = applied.took() ? l10n::textFormat("csv.applied", csvTable,
                                                 {static_cast<long long>(*applied.value)})
                              : csvText("csv.apply_failed");
    noteChange();
    if (changed_) changed_();
}

// --- export -------------------------------------------------------------------------------------

void DictionaryToolsModel::exportTo(std::filesystem::path path) {
    if (isBusy()) return;
    startWork(exportFlow(std::move(path)));
}

Task<void> DictionaryToolsModel::exportFlow(std::filesystem::path path) {
    std::shared_ptr<DovraAccount> account = account_;
    auto work = [account, path](std::stop_token) {
        // The trailing underscore is needed because export is a C++ keyword.
        Bytes bytes = DictionaryCSV::export_(account->dictionary().terms());
        writeAtomically(path, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    };
    PoolOutcome<void> written = co_await callInPool(context_.pool, std::move(work),
                                                    "dictionary: an export was not written");
    if (written.cancelled) co_return;
    if (written.failed()) message_ = csvText("csv.export_failed");
    noteChange();
}

}  // namespace dovra
