#include <gtest/gtest.h>

#include "net/http.h"

namespace velmorant::net {
namespace {

TEST(StatusText, CodeAndStandardReason) {
  EXPECT_EQ(statusText(200), "200 OK");
  EXPECT_EQ(statusText(404), "404 Not Found");
  EXPECT_EQ(statusText(405), "405 Method Not Allowed");
  EXPECT_EQ(statusText(503), "503 Service Unavailable");
  // The table wins over whatever the server wrote.
  EXPECT_EQ(statusText(404, "Nope"), "404 Not Found");
  // Unknown codes: the server's reason, or the code alone.
  EXPECT_EQ(statusText(599, "Custom"), "599 Custom");
  EXPECT_EQ(statusText(599), "599");
}

}  // namespace
}  // namespace velmorant::net
