/*
 * Checks UTF-8 repair, validation and the two trimming functions, which differ in whether line
 * breaks at the ends are removed.
 */
#include <gtest/gtest.h>

#include "engine/platform/Utf8.hpp"

using namespace kv;

TEST(Utf8, ReplacesEachInvalidSubpart) {
  EXPECT_EQ(toValidUtf8("abc"), "abc");
  // The literal is split because a hex escape would also take in the "b".
  EXPECT_EQ(toValidUtf8("a\x80" "b"), "a\uFFFD" "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ(toValidUtf8("\xE4\xB8"), "\uFFFD");
  EXPECT_EQ(toValidUtf8("\xE4\xB8z"), "\uFFFDz");
  // Surrogates and overlong forms are never valid.
  EXPECT_EQ(toValidUtf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  // C0 can't start any valid sequence, so both bytes are replaced separately.
  EXPECT_EQ(toValidUtf8("\xC0\xAF"), "\uFFFD\uFFFD");
  EXPECT_TRUE(isValidUtf8("中文 \u00A0"));
  EXPECT_FALSE(isValidUtf8("\xF5\x80\x80\x80"));
}

TEST(Utf8, LineTrimKeepsLineBreaksAndControls) {
  EXPECT_EQ(trimTabsAndSpaceSeparators(" \t\u00A0\u3000{x}\u2003 \t"), "{x}");
  EXPECT_EQ(trimTabsAndSpaceSeparators("\r{x}\n"), "\r{x}\n");
  EXPECT_EQ(trimTabsAndSpaceSeparators(" \t "), "");
}

TEST(Utf8, WhitespaceTrimTakesLineBreaks) {
  // Blanks between words stay; U+2028 counts as a line break.
  EXPECT_EQ(trimWhitespaceAndNewlines("\n  abc def\r\n\u2028"), "abc def");
  EXPECT_EQ(trimWhitespaceAndNewlines(" \n\t "), "");
}
