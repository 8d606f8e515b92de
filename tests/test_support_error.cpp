// Error context: clear state, overwriting reports, and the abort switch.
#include <gtest/gtest.h>

#include <string>

#include "kzverror.h"

namespace {

TEST(ErrorContext, StartsClearWithName) {
    const char* name = "drawing.kzv";
    KZVE_Context* err = KZVE_createContext(name);
    ASSERT_NE(err, nullptr);
    // EXPECT_EQ on two char pointers compares addresses, not text. The context keeps the caller's
    // pointer, so the name has to outlive it.
    EXPECT_EQ(err->name, name) << "stored as given, not copied";
    EXPECT_EQ(KZVE_getContextCode(err), KZV_ERR_NONE);
    EXPECT_EQ(KZVE_getContextDescription(err), nullptr);
    EXPECT_EQ(err->srcfile, nullptr);
    EXPECT_EQ(err->srcline, -1);
    KZVE_destroyContext(err);
}

TEST(ErrorContext, LastReportWinsAndClearKeepsName) {
    KZVE_Context* err = KZVE_createContext("f");
    // Static arrays give each text one address that outlasts the calls, which the pointer
    // comparisons below rely on.
    static const char kFirst[] = "I/O error";
    static const char kSecond[] = "Unexpected NULL pointer";
    KZVE__setContextDescription(err, KZV_ERR_SYSTEM, kFirst, "kzvtype", 10);
    EXPECT_EQ(KZVE_getContextCode(err), KZV_ERR_SYSTEM);
    EXPECT_EQ(KZVE_getContextDescription(err), kFirst);

    KZVE__setContextDescription(err, KZV_ERR_PARAM, kSecond, "kzvfunction", 20);
    EXPECT_EQ(KZVE_getContextCode(err), KZV_ERR_PARAM);
    EXPECT_EQ(KZVE_getContextDescription(err), kSecond) << "referenced, not copied";
    EXPECT_STREQ(err->srcfile, "kzvfunction");
    EXPECT_EQ(err->srcline, 20);

    // Clearing drops code, description and source position together, while the context stays
    // usable under its name.
    KZVE_clearContext(err);
    EXPECT_EQ(KZVE_getContextCode(err), KZV_ERR_NONE);
    EXPECT_EQ(KZVE_getContextDescription(err), nullptr);
    EXPECT_EQ(err->srcfile, nullptr);
    EXPECT_EQ(err->srcline, -1);
    EXPECT_STREQ(err->name, "f");
    KZVE_destroyContext(err);
}

TEST(ErrorContext, NothingPrintedWhileAbortIsOff) {
    // With the switch on, the report below would end the whole test process, so the test stops
    // here unless it is off.
    ASSERT_EQ(KZVE_abort, 0);
    KZVE_Context* err = KZVE_createContext("f");
    testing::internal::CaptureStderr();
    KZVE__setContextDescription(err, KZV_ERR_LIMITS, "Size KZV type limit exceeded", "kzvtype", 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    KZVE_destroyContext(err);
}

// Runs in the child process of the death test, so the global switch stays 0 in the parent. The
// context is not destroyed because the report is expected to abort first.
void reportWithAbortOn() {
    KZVE_abort = 1;
    KZVE_Context* err = KZVE_createContext("f");
    KZVE__setContextDescription(err, KZV_ERR_CONTEXT, "Function is invalid outside primitive definition",
                                "kzvwriter", 1234);
}

TEST(ErrorContextDeathTest, AbortSwitchPrintsOneLineAndAborts) {
    // The threadsafe style starts the test binary afresh for the child instead of carrying on from
    // a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's whole standard error must be exactly this one line.
    EXPECT_EXIT(reportWithAbortOn(), testing::KilledBySignal(SIGABRT),
                "^kzvwriter:1234 - error #3: Function is invalid outside primitive definition\n$");
}

}  // namespace
