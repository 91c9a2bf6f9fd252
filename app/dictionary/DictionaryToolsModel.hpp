#pragma once

#include "foundation/CoalescedChanges.hpp"
#include "foundation/Published.hpp"
#include "foundation/RunningFlows.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"
#include "stores/DictionaryCSVAction.hpp"
#include "stores/DictionaryCSVPlanned.hpp"
#include "ui/ScreenContext.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra {

class DovraAccount;

// What opens the import preview: the plan of one chosen file, under its own id.
struct ImportPreview {
    std::string id;
    std::vector<DictionaryCSV::Planned> plan;
    std::map<DictionaryCSV::Action, std::size_t> counts;

    std::size_t count(DictionaryCSV::Action action) const;
    // The preview lists this many rows and counts the rest.
    static constexpr std::size_t listedRows = 200;
    std::size_t unlisted() const { return plan.size() > listedRows ? plan.size() - listedRows : 0; }
    bool canApply() const;
};

// The state behind the dictionary's CSV tools: import a chosen file after a preview, export
// to a chosen file, and the message line under the buttons.
//
// Main thread only; own it by shared_ptr (create). Files are read, parsed, planned and written
// in the pool; `changed` runs on main after every apply so the list reads again.
class DictionaryToolsModel : public std::enable_shared_from_this<DictionaryToolsModel> {
public:
    static constexpr const char* exportName = "dovra-voice-dictionary.csv";

    static std::shared_ptr<DictionaryToolsModel> create(std::shared_ptr<DovraAccount> account,
                                                        ScreenContext context,
                                                        std::function<void()> changed);
    DictionaryToolsModel(const DictionaryToolsModel&) = delete;
    DictionaryToolsModel& operator=(const DictionaryToolsModel&) = delete;

    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange);

    const std::optional<std::string>& message() const { return message_; }
    const std::optional<ImportPreview>& preview() const { return preview_; }
    // True while an import, an export or an apply runs.
    bool isBusy() const;
    // The host tells whether the store has terms whenever it read them.
    void setHasTerms(bool hasTerms);
    bool exportEnabled() const { return hasTerms_ && !isBusy(); }

    // A file chosen in the open panel; a cancelled panel calls nothing.
    void importFile(std::filesystem::path path);
    // A destination chosen in the save panel; a cancelled panel calls nothing.
    void exportTo(std::filesystem::path path);
    void apply();
    void closePreview();

private:
    DictionaryToolsModel(std::shared_ptr<DovraAccount> account, ScreenContext context,
                         std::function<void()> changed);
    void noteChange();
    void startWork(Task<void> flow);
    Task<void> importFlow(std::filesystem::path path);
    Task<void> exportFlow(std::filesystem::path path);
    Task<void> applyFlow(std::vector<DictionaryCSV::Planned> plan);

    std::shared_ptr<DovraAccount> account_;
    ScreenContext context_;
    std::function<void()> changed_;
    bool hasTerms_ = false;
    std::optional<std::string> message_;
    std::optional<ImportPreview> preview_;
    RunningFlows work_;
    CoalescedChanges changes_{context_.queue};
};

}  // namespace dovra
