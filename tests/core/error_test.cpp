#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace velmorant {
namespace {

TEST(ErrnoText, LowerCaseReasonAlsoForUnknownNumbers) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  // Both forms of the C library's lookup give the same text for a number it
  // does not know.
  EXPECT_EQ(errnoText(99999), "unknown error 99999");
}

}  // namespace
}  // namespace velmorant
