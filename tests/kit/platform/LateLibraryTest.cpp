// Libraries opened on their first call: the call reaches the real function, from any thread, and
// a library or function that is not there is a clear error, on every call, never a crash.
#include "platform/LateLibrary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dovra {
namespace {

constinit LateLibrary mathLibrary{"libm.so.6"};
constinit LateFunction<double(double)> cosine{mathLibrary, "cos"};
constinit LateFunction<double(double, double)> power{mathLibrary, "pow"};

TEST(LateLibraryTest, ACallReachesTheLibrarysFunction) {
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(power(2.0, 10.0), 1024.0);
    EXPECT_EQ(cosine(M_PI), std::cos(M_PI));
}

TEST(LateLibraryTest, AFunctionWithAVariableArgumentListTakesThemAll) {
    LateLibrary library{"libc.so.6"};
    LateFunction<decltype(::snprintf)> print{library, "snprintf"};
    char text[32] = {};
    EXPECT_EQ(print(text, sizeof text, "%d-%s-%.1f", 7, "late", 2.5), 10);
    EXPECT_STREQ(text, "7-late-2.5");
}

TEST(LateLibraryTest, FirstCallsFromManyThreadsAtOnceAllGetTheFunction) {
    LateLibrary library{"libm.so.6"};
    LateFunction<double(double)> root{library, "sqrt"};
    std::vector<double> answers(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        threads.emplace_back([&, i] { answers[i] = root(static_cast<double>(i * i)); });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], i);
}

struct Missing {
    const char* what;
    const char* soname;
    const char* function;
    const char* message;
};

const Missing kMissing[] = {
    {"a library that is not installed", "libdovra-absent.so.1", "anything",
     "cannot load libdovra-absent.so.1"},
    {"a function the library does not have", "libm.so.6", "dovra_absent_function",
     "libm.so.6 has no dovra_absent_function"},
};

TEST(LateLibraryTest, WhatIsNotThereIsAnErrorNamingItOnEveryCall) {
    for (const Missing& each : kMissing) {
        SCOPED_TRACE(each.what);
        LateLibrary library{each.soname};
        LateFunction<int(int)> function{library, each.function};
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                function(1);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& error) {
                EXPECT_THAT(error.what(), ::testing::HasSubstr(each.message));
            }
        }
    }
}

}  // namespace
}  // namespace dovra
