/*
 * Builds the inserter together with the clipboard keeper it delivers through.
 */
#include "desktop/TextInserter.hpp"

#include "desktop/ClipboardKeeper.hpp"

#include <utility>

namespace dovra {

std::shared_ptr<TextInserter> TextInserter::create(std::shared_ptr<const Clock> clock,
                                                   std::shared_ptr<MainQueue> queue) {
    // The clock is copied here because the next line moves it away.
    auto clipboard = ClipboardKeeper::create(clock, std::move(queue));
    return std::shared_ptr<TextInserter>(new TextInserter(std::move(clock), std::move(clipboard)));
}

}  // namespace dovra
