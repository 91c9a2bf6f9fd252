#include "tests/support/StandinTest.hpp"

#include <sys/wait.h>

namespace dovra::test {

void StandinTest::SetUp() { standin_ = std::make_unique<StandinProcess>(standinOptions()); }

void StandinTest::TearDown() {
    // A stand-in that dies by a sanitizer or fails to stop cleanly is a fault worth a failure.
    int status = standin_->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the stand-in did not end cleanly: " << describeWaitStatus(status);
    standin_.reset();
}

StandinProcessOptions StandinTest::standinOptions() const { return {}; }

}  // namespace dovra::test
