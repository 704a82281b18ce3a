/*
 * Captures the log to check that a failed check leaves one critical entry and a passing one leaves
 * none. The domain normally comes from the default argument, so only an explicit NULL logs without
 * one, which the capture shows as an empty string.
 */
#include "util/precondition.h"

#include <gtest/gtest.h>

#include "util/testutil.h"

namespace {

TEST(PreconditionTest, FailedCheckLogsCriticalNamingOperationAndCondition) {
  LogCapture log;
  EXPECT_FALSE(precondition(false, "procmime_scan", "file != NULL"));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].level, G_LOG_LEVEL_CRITICAL);
  EXPECT_EQ(log.entries()[0].domain, "Brenvok");
  EXPECT_EQ(log.entries()[0].message,
            "procmime_scan: assertion 'file != NULL' failed");
}

TEST(PreconditionTest, PassingCheckLogsNothing) {
  LogCapture log;
  EXPECT_TRUE(precondition(true, "procmime_scan", "file != NULL"));
  EXPECT_TRUE(log.entries().empty());
}

TEST(PreconditionTest, ExplicitNullDomainLogsWithoutDomain) {
  LogCapture log;
  precondition_failed("xfilter_exec", "msgdata != NULL", nullptr);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].domain, "");
}

}  // namespace
