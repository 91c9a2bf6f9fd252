#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/StandinProcess.hpp"

namespace dovra::test {

// A test with its own stand-in process, started before each test and stopped after it.
// Override standinOptions() to start it differently.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual StandinProcessOptions standinOptions() const;

    StandinProcess& standin() { return *standin_; }
    std::string baseUrl() const { return standin_->baseUrl(); }

private:
    std::unique_ptr<StandinProcess> standin_;
};

}  // namespace dovra::test
