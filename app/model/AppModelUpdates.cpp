// Update checks: the daily one in the background, the one the check buttons run, and opening
// the download link.

#include "foundation/Clock.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "model/AppModel.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraConfig.hpp"
#include "service/UpdateCheck.hpp"

namespace dovra {

void AppModel::startUpdateChecks() {
    if (!updateCheck_ || updateTask_) return;
    std::weak_ptr<AppModel> weak = weak_from_this();
    std::shared_ptr<const Clock> clock = clock_;
    Task<void> checks = runUpdateChecks(std::move(weak), std::move(clock));
    updateTask_ = spawnMain(*queue_, std::move(checks));
}

// Holds neither the model nor its pool between checks: a check suspended in the pool when the
// program ends must not keep them alive.
Task<void> AppModel::runUpdateChecks(std::weak_ptr<AppModel> model,
                                     std::shared_ptr<const Clock> clock) {
    for (;;) {
        // Each check is due a day after the one before began, however long that one took.
        const Clock::TimePoint due =
            clock->now() + durationFromSeconds(UpdateCheck::kIntervalSeconds);
        const std::stop_token cancelled = co_await currentStopToken();
        if (cancelled.stop_requested()) co_return;
        std::shared_ptr<const UpdateCheck> check;
        ThreadPool* pool = nullptr;
        if (auto self = model.lock()) {
            check = self->updateCheck_;
            pool = self->pool_.get();
        }
        if (!check || !pool) co_return;
        auto fetch = [check](std::stop_token stop) {
            URLSessionTransport transport(DovraConfig::userAgent());
            return check->check(DovraConfig::appVersion(), transport, stop);
        };
        check.reset();
        std::optional<UpdateNotice> notice;
        bool ended = false;
        try {
            notice = co_await background(*pool, std::move(fetch));
        } catch (const CancellationError&) {
            ended = true;
        }
        if (ended) co_return;
        // Only a found notice is published: a failed check keeps what an earlier one found.
        if (notice) {
            auto self = model.lock();
            if (!self) co_return;
            self->publish(self->update_, std::move(notice));
        }
        const Clock::Duration left = due - clock->now();
        if (left > Clock::Duration::zero() &&
            !co_await sleepFor(*clock, left, OnCancel::EndEarly)) {
            co_return;
        }
    }
}

void AppModel::requestUpdateCheck() {
    if (checkingUpdate_.value()) return;
    publish(checkingUpdate_, true);
    publish(updateStatus_, std::nullopt);
    manualUpdateTask_ = spawnMain(*queue_, checkForUpdates());
}

Task<void> AppModel::checkForUpdates() {
    std::optional<HTTPResponse> response;
    if (updateCheck_) {
        HTTPRequest request;
        request.method = "GET";
        request.url = updateCheck_->manifestURL();
        request.timeout = UpdateCheck::kTimeoutSeconds;
        // Nothing keeps an HTTP cache here, so every check reaches the site; the answer is
        // read no further than one byte over the limit.
        request.readAtMost = UpdateCheck::kMaxManifestBytes + 1;
        bool ended = false;
        auto fetch = [request](std::stop_token stop) {
            URLSessionTransport transport(DovraConfig::userAgent());
            return transport.send(request, stop);
        };
        try {
            response = co_await background(*pool_, std::move(fetch));
        } catch (const CancellationError&) {
            ended = true;
        } catch (...) {
            log::info("update check: no answer: {}", log::currentFailure());
        }
        if (ended) co_return;
    }
    std::string outcome = "mac.update.failed";
    if (response && response->status == 200 &&
        response->data.size() <= UpdateCheck::kMaxManifestBytes) {
        if (const auto manifest = updateCheck_->parseManifest(response->data)) {
            if (UpdateCheck::isNewer(manifest->version, DovraConfig::appVersion())) {
                publish(update_, UpdateNotice{manifest->version, manifest->link});
                outcome = "mac.update.available";
            } else {
                publish(update_, std::nullopt);
                outcome = "mac.update.current";
            }
        }
    }
    publish(updateStatus_, l10n::text(outcome, l10n::kAppTable));
    publish(checkingUpdate_, false);
}

void AppModel::openUpdate() {
    const std::optional<UpdateNotice>& notice = update_.value();
    if (!notice || !updateCheck_ || !updateCheck_->isTrustedLink(notice->link)) return;
    desktop_->openWebPage(notice->link);
}

}  // namespace dovra
