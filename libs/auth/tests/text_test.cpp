/*
 * Table-driven checks that username normalisation trims Unicode white space and lower-cases beyond
 * ASCII, and that plain trimming leaves case and inner text alone. Non-ASCII input is spelt as
 * UTF-8 bytes, so the expectations do not depend on the source file's encoding.
 */
#include "auth/text.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* what;
  const char* in;
  const char* out;
};

TEST(NormaliseUsername, TrimsWhiteSpaceAndLowerCasesFully) {
  // A literal is split where a hex digit would follow an escape: "\xA0Dave" would read D and a as
  // part of the escape. Lower-casing can change the byte length: capital sharp s shrinks from
  // three bytes to two.
  const Case cases[] = {
      {"ascii", "  Alice  ", "alice"},
      {"inner blanks stay", "Big Bob", "big bob"},
      {"tabs and line ends", "\t\r\nCarol\n", "carol"},
      {"no-break space", "\xC2\xA0" "Dave\xC2\xA0", "dave"},
      {"ideographic space and NEL", "\xE3\x80\x80" "Eve\xC2\x85", "eve"},
      {"line and paragraph separators", "\xE2\x80\xA8" "Finn\xE2\x80\xA9", "finn"},
      {"zero-width space is not white space", "\xE2\x80\x8B" "Gus", "\xE2\x80\x8B" "gus"},
      {"Turkish dotted capital I maps to i and a combining dot", "\xC4\xB0" "STANBUL", "i\xCC\x87stanbul"},
      {"dotless small i stays", "\xC4\xB1", "\xC4\xB1"},
      {"sharp s stays", "Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"Greek final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"Cyrillic", "\xD0\x98\xD0\x92\xD0\x90\xD0\x9D", "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD"},
      {"outside the BMP (Deseret)", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
      {"only white space", " \t\xC2\xA0\xE3\x80\x80 ", ""},
      {"empty", "", ""},
  };
  // The label names the failing row, since all rows share this line.
  for (const auto& c : cases) EXPECT_EQ(auth::normalise_username(c.in), c.out) << c.what;
}

TEST(TrimWhiteSpace, KeepsCaseAndInnerText) {
  EXPECT_EQ(auth::trim_white_space("\xC2\xA0 Ops Team \xE2\x80\x83"), "Ops Team");
  EXPECT_EQ(auth::trim_white_space("#35E0E0"), "#35E0E0");
  EXPECT_EQ(auth::trim_white_space(" \xFF "), "\xFF") << "ill-formed bytes are content";
  EXPECT_EQ(auth::trim_white_space("\x85"), "\x85") << "a lone continuation byte is not NEL";
}

}  // namespace
