#pragma once

#include "foundation/CoalescedChanges.hpp"
#include "foundation/Published.hpp"
#include "foundation/RunningFlows.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"
#include "stores/DictionaryTerm.hpp"
#include "ui/ScreenContext.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra {

class DovraAccount;

// The state behind the dictionary screen: the terms as the store last gave them, the search,
// the add form, the open edit sheet and the open delete confirmation.
//
// Main thread only; own it by shared_ptr (create). Every store call runs in the pool and its
// outcome is taken on main. While started, the list is read at once and then every two seconds
// on the clock until close() or until the account is closed.
class DictionaryModel : public std::enable_shared_from_this<DictionaryModel> {
public:
    static constexpr double pollSeconds = 2.0;

    // The edit sheet while it is open; `snapshot` is the term as it was when it opened.
    struct EditDraft {
        std::string id;  // new for every opening
        DictionaryTerm snapshot;
        std::string word;
        std::string aliases;
        std::optional<std::string> error;
        bool saving = false;
    };

    static std::shared_ptr<DictionaryModel> create(std::shared_ptr<DovraAccount> account,
                                                   ScreenContext context);
    ~DictionaryModel();
    DictionaryModel(const DictionaryModel&) = delete;
    DictionaryModel& operator=(const DictionaryModel&) = delete;

    // One notice per main-queue turn in which anything below changed.
    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange);

    void start();
    void close();
    // Reads the list again; a list equal to the one shown changes nothing.
    void reload();

    const std::shared_ptr<DovraAccount>& account() const { return account_; }
    // Whether a read has come back since the screen was made.
    bool loaded() const { return loaded_; }
    const std::vector<DictionaryTerm>& terms() const { return terms_; }
    std::vector<DictionaryTerm> filteredTerms() const;
    static std::vector<DictionaryTerm> filter(const std::vector<DictionaryTerm>& terms,
                                              const std::string& query);
    const std::string& term() const { return term_; }
    const std::string& aliases() const { return aliases_; }
    const std::string& query() const { return query_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<EditDraft>& editing() const { return editing_; }
    const std::optional<DictionaryTerm>& deleting() const { return deleting_; }
    bool canAdd() const;
    // Reads done, counting the ones that found no change; for tests and the bench.
    std::uint64_t readCount() const { return readCount_; }

    void setTerm(std::string text);
    void setAliases(std::string text);
    void setQuery(std::string text);
    void add();

    void beginEdit(const DictionaryTerm& term);
    void setEditWord(std::string text);
    void setEditAliases(std::string text);
    void saveEdit();
    void endEdit();

    void beginDelete(const DictionaryTerm& term);
    void cancelDelete();
    void confirmDelete();

private:
    DictionaryModel(std::shared_ptr<DovraAccount> account, ScreenContext context);
    void noteChange();
    void startWork(Task<void> flow);
    // The store's cached list, when it has one and is not busy; false: read it in the pool.
    bool takeCached();
    Task<void> pollFlow();
    Task<void> reloadFlow();
    Task<void> addFlow(std::string term, std::string aliases);
    Task<void> editFlow(std::string draftID, DictionaryTerm snapshot, std::string word,
                        std::string aliases);
    Task<void> deleteFlow(DictionaryTerm term);
    Task<std::optional<std::vector<DictionaryTerm>>> read();

    std::shared_ptr<DovraAccount> account_;
    ScreenContext context_;
    bool closed_ = false;
    bool loaded_ = false;
    bool adding_ = false;
    std::uint64_t readCount_ = 0;
    std::vector<DictionaryTerm> terms_;
    std::string term_;
    std::string aliases_;
    std::string query_;
    std::optional<std::string> error_;
    std::optional<EditDraft> editing_;
    std::optional<DictionaryTerm> deleting_;
    MainTaskHandle poll_;
    RunningFlows work_;
    CoalescedChanges changes_{context_.queue};
};

}  // namespace dovra
