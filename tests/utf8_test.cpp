#include <gtest/gtest.h>

#include "bridge/utf8.h"

namespace {

TEST(ValidUtf8, ReplacesEachIllFormedSequenceOnce) {
  std::string repaired;
  const std::string text = "a\xF0\x9F\x98\xC3(\xED\xA0\x80z";  // truncated 4-byte, lone lead, surrogate
  EXPECT_FALSE(isValidUtf8(text));
  EXPECT_EQ(validUtf8(text, repaired), "a\uFFFD\uFFFD(\uFFFD\uFFFD\uFFFDz");
  EXPECT_TRUE(isValidUtf8(repaired));
}

TEST(ValidUtf8, GivesValidTextBackUncopied) {
  std::string repaired = "left from before";
  for (const std::string_view valid : {"", "Synth\tF0 F7", "ü日本\U0001F600"}) {
    SCOPED_TRACE(valid);
    EXPECT_TRUE(isValidUtf8(valid));
    EXPECT_EQ(validUtf8(valid, repaired).data(), valid.data());
  }
}

}  // namespace
