// The server's lower-casing (its UTF-8 reading and trimming are base/utf8.h, tested there).
#include <gtest/gtest.h>

#include "mcp/text.h"

namespace {

using namespace mcp::text;

TEST(McpText, LowerCasesByTheFullUnicodeMapping) {
  EXPECT_EQ(to_lower("INBOX \u00C9T\u00C9"), "inbox \u00E9t\u00E9");
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");                                     // full mapping, not the simple one
  EXPECT_EQ(to_lower("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");  // final sigma
}

}  // namespace
