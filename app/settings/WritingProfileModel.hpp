#pragma once

#include "foundation/CoalescedChanges.hpp"
#include "foundation/FifoGate.hpp"
#include "foundation/RunningFlows.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"
#include "ui/ScreenContext.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra {

class DovraAccount;

// The state behind the writing-profile screen: the default style (kept by whoever hosts the
// screen, read and written through two functions), the account's per-application styles, the
// applications recently dictated into, and the last refusal.
//
// Main thread only; own it by shared_ptr (create). Every store call runs in the pool and its
// outcome is taken on main. Store calls go one at a time in the order they were asked for, so
// two quick picks in one row store the later one and a reload never shows an older list.
class WritingProfileModel : public std::enable_shared_from_this<WritingProfileModel> {
public:
    struct OverrideRow {
        std::string app;  // as stored
        std::string style;
        bool operator==(const OverrideRow&) const = default;
    };

    using StyleGetter = std::function<std::string()>;
    using StyleSetter = std::function<void(const std::string&)>;

    static std::shared_ptr<WritingProfileModel> create(std::shared_ptr<DovraAccount> account,
                                                       StyleGetter style, StyleSetter setStyle,
                                                       ScreenContext context);
    WritingProfileModel(const WritingProfileModel&) = delete;
    WritingProfileModel& operator=(const WritingProfileModel&) = delete;

    // One notice per main-queue turn in which anything below changed.
    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange);

    // Reads the overrides and the recent applications again.
    void reload();

    const std::shared_ptr<DovraAccount>& account() const { return account_; }
    // Whether a read has come back since the screen was made.
    bool loaded() const { return loaded_; }
    const std::vector<OverrideRow>& overrides() const { return overrides_; }
    const std::vector<std::string>& recent() const { return recent_; }
    const std::optional<std::string>& message() const { return message_; }
    // Recent applications that have no override yet, newest first.
    std::vector<std::string> recentWithoutOverride() const;
    // Neither overrides nor recent applications.
    bool showsNoApps() const { return overrides_.empty() && recent_.empty(); }
    // Store calls asked for and not yet answered.
    std::size_t pending() const { return pending_; }

    // The five style names, in the order the store offers them.
    static const std::vector<std::string>& styles();
    // The default style as the host keeps it.
    std::string defaultStyle() const;
    // Where the default style stands among styles(); none for a style outside them.
    std::optional<std::size_t> defaultStyleIndex() const;
    void setDefaultStyle(const std::string& style);

    // Stores the style for the application; a refusal becomes the message, success clears it.
    void setStyle(const std::string& app, const std::string& style);
    // Gives the application the default style as it is at this moment.
    void addApp(const std::string& app);
    // Removes the application's override; the message stays as it is.
    void remove(const std::string& app);

private:
    WritingProfileModel(std::shared_ptr<DovraAccount> account, StyleGetter style,
                        StyleSetter setStyle, ScreenContext context);
    void noteChange();
    void startWork(Task<void> flow);
    Task<void> reloadFlow();
    Task<std::optional<FifoGate::Pass>> enterInOrder();
    Task<void> readLocked();
    Task<void> setStyleFlow(std::string app, std::string style);
    Task<void> removeFlow(std::string app);

    std::shared_ptr<DovraAccount> account_;
    StyleGetter style_;
    StyleSetter setStyle_;
    ScreenContext context_;
    bool loaded_ = false;
    std::vector<OverrideRow> overrides_;
    std::vector<std::string> recent_;
    std::optional<std::string> message_;
    std::size_t pending_ = 0;
    FifoGate order_;
    RunningFlows work_;
    CoalescedChanges changes_{context_.queue};
};

}  // namespace dovra
