#pragma once

// Runs a piece of a test in a fresh process of this test executable, inside
// a directory of its own. The logger is process-wide and writes relative to
// the working directory, so anything that logs and inspects the log runs
// this way: the child starts with a logger nobody has touched, and its
// "kezmora.log" lands in the scenario's directory.
//
// A scenario is a TEST in suite `Scenario` that starts with
// KEZ_SCENARIO_ONLY(); it skips itself unless run by run_scenario().

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage_test_support.hpp"

namespace kez::test {

inline constexpr const char* SCENARIO_VARIABLE = "KEZ_TEST_SCENARIO";

#define KEZ_SCENARIO_ONLY()                                           \
    do {                                                              \
        if (std::getenv(::kez::test::SCENARIO_VARIABLE) == nullptr) { \
            GTEST_SKIP() << "runs only as a child of its test";       \
        }                                                             \
    } while (0)

// Runs test Scenario.<name> with `dir` as its working directory and its
// standard error in dir/"stderr.txt" (its test report in dir/"stdout.txt").
inline ::testing::AssertionResult run_scenario(const std::string& name, const std::filesystem::path& dir) {
    const std::string filter = "--gtest_filter=Scenario." + name;
    const std::string stderr_path = (dir / "stderr.txt").string();
    const std::string stdout_path = (dir / "stdout.txt").string();
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(90);
        FILE* err = std::freopen(stderr_path.c_str(), "w", stderr);
        FILE* out = std::freopen(stdout_path.c_str(), "w", stdout);
        if (err == nullptr || out == nullptr) ::_exit(91);
        ::setenv(SCENARIO_VARIABLE, "1", 1);
        ::execl("/proc/self/exe", "kez_tests", filter.c_str(), "--gtest_brief=1",
                static_cast<char*>(nullptr));
        ::_exit(92);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return ::testing::AssertionFailure() << "no child";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "scenario " << name << " failed:\n" << read_file(stdout_path);
}

}  // namespace kez::test
