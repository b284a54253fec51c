/*
 * Checks that errors keep their kind and gain context on the way up through TRY and TRY_WRAP, and
 * that Cancel reports a stop or a passed deadline.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/cancel.h"

namespace base {
namespace {

inline constexpr ErrorKind kOwnKind{"own"};

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail(kInvalidArgument, fmt::format("{} is odd", n));
  return n / 2;
}

// Only the first halving adds context: 5 fails there as "quarter: 5 is odd", while 6 gets through
// as 3 and fails in the second.
Result<int> Quarter(int n) {
  int half = TRY_WRAP(Half(n), "quarter");
  return TRY(Half(half));
}

TEST(ErrorTest, WrapKeepsKindAndPrefixesContext) {
  Error e(kOwnKind, "no such file");
  Error w = e.Wrap("open /x");
  EXPECT_EQ(w.message(), "open /x: no such file");
  EXPECT_TRUE(w.Is(kOwnKind));
  EXPECT_FALSE(w.Is(kGeneric));
}

TEST(ErrorTest, TryPropagatesFirstFailure) {
  EXPECT_EQ(Quarter(8).value(), 2);
  auto odd = Quarter(6);  // 3 is odd on the second halving: no context added there
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "3 is odd");
  auto first = Quarter(5);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "quarter: 5 is odd");
  EXPECT_TRUE(first.error().Is(kInvalidArgument));
}

TEST(CancelTest, StopAndDeadline) {
  std::stop_source source;
  Cancel c(source.get_token());
  EXPECT_TRUE(c.Check());
  // A negative timeout puts the deadline in the past. WithTimeout returns a copy, so `c` itself
  // still has no deadline.
  Cancel expired = c.WithTimeout(std::chrono::seconds(-1));
  ASSERT_FALSE(expired.Check());
  EXPECT_TRUE(expired.Check().error().Is(kDeadlineExceeded));
  source.request_stop();
  ASSERT_FALSE(c.Check());
  EXPECT_EQ(c.Check().error().message(), "context canceled");
  EXPECT_TRUE(c.Check().error().Is(kCancelled));
}

}  // namespace
}  // namespace base
