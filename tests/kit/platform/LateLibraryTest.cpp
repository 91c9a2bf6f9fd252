// Libraries opened on their first call: the call reaches the real function, from any thread, and
// a library or function that is not there is a clear error, on every call, never a crash. A
// closed library leaves the process and is opened again by the next call.
#include "platform/LateLibrary.hpp"
#include "tests/support/ProcessTable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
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

bool mapped(const std::string& fileName) { return test::mapsFile(::getpid(), fileName); }

TEST(LateLibraryTest, AClosedLibraryLeavesTheProcessAndTheNextCallOpensItAgain) {
    LateLibrary library{DOVRA_LATE_FIXTURE};
    LateFunction<int()> count{library, "dovra_late_fixture_count"};
    const std::string file = std::filesystem::path(DOVRA_LATE_FIXTURE).filename();
    EXPECT_FALSE(mapped(file));
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(count(), 2);
    EXPECT_TRUE(mapped(file));

    EXPECT_TRUE(library.close());
    EXPECT_FALSE(mapped(file));
    // Its state went with it: the function looked up again in the library loaded again.
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(mapped(file));

    EXPECT_TRUE(library.close());
    EXPECT_TRUE(library.close()) << "closing a library that is not open";
    EXPECT_EQ(count(), 1);
    library.close();
}

// The first calls after a reopen, from many threads at once, all reach the library opened
// again: none keeps the address from the closed one (which would no longer be mapped).
TEST(LateLibraryTest, FirstCallsFromManyThreadsAfterACloseAllReachTheReopenedLibrary) {
    LateLibrary library{DOVRA_LATE_FIXTURE};
    LateFunction<int()> count{library, "dovra_late_fixture_count"};
    for (int opening = 0; opening < 3; ++opening) {
        SCOPED_TRACE(opening);
        std::vector<int> answers(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            threads.emplace_back([&, i] { answers[i] = count(); });
        }
        for (std::thread& thread : threads) thread.join();
        std::sort(answers.begin(), answers.end());
        for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], i + 1);
        EXPECT_TRUE(library.close());
    }
}

// Something else holding the library keeps it in the process: the close says so, and the
// next call still reaches it.
TEST(LateLibraryTest, ALibraryHeldElsewhereStaysAfterAClose) {
    LateLibrary library{DOVRA_LATE_FIXTURE};
    LateFunction<int()> count{library, "dovra_late_fixture_count"};
    void* holder = ::dlopen(DOVRA_LATE_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(count(), 1);
    EXPECT_FALSE(library.close());
    EXPECT_EQ(count(), 2);
    library.close();
    ::dlclose(holder);
}

// A library gone from the disk after a close: the next calls are the error naming it, and it
// opens again once it is back.
TEST(LateLibraryTest, ALibraryGoneAfterACloseIsAnErrorUntilItIsBack) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("dovra-late-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path copy = folder / "libdovra-late-copy.so";
    std::filesystem::copy_file(DOVRA_LATE_FIXTURE, copy);
    const std::string path = copy.string();
    LateLibrary library{path.c_str()};
    LateFunction<int()> count{library, "dovra_late_fixture_count"};
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(library.close());
    std::filesystem::remove(copy);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            count();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr("cannot load " + path));
        }
    }
    std::filesystem::copy_file(DOVRA_LATE_FIXTURE, copy);
    EXPECT_EQ(count(), 1);
    library.close();
    std::filesystem::remove_all(folder);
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
