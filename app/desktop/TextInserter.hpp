#pragma once

#include "desktop/GuardedDelivery.hpp"

#include <memory>

namespace dovra {

class MainQueue;

// Delivers a finished text into the focused field of another application: the guarded
// delivery (the focused field checked, the paste sent) over a clipboard keeper of its own (the
// user's clipboard saved before the paste and put back afterwards). One per process, main
// thread only; needs the Qt application object.
class TextInserter final : public GuardedDelivery {
public:
    static std::shared_ptr<TextInserter> create(std::shared_ptr<const Clock> clock,
                                                std::shared_ptr<MainQueue> queue);

private:
    using GuardedDelivery::GuardedDelivery;
};

}  // namespace dovra
