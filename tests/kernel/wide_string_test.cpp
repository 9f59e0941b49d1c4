// Wide strings are the platform's: 16-bit UTF-16 units, counted in bytes by UNICODE_STRING.
#include "support/kernel_test.h"

#include <ntddk.h>

namespace {

class WideStringTest : public KernelTest {};

TEST_F(WideStringTest, UnicodeStringCountsBytesOfSixteenBitUnits) {
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, u"z4817ev_chan1");
  EXPECT_EQ(reference.Length, 26);         // 13 units of 2 bytes
  EXPECT_EQ(reference.MaximumLength, 28);  // and the terminating zero
  EXPECT_EQ(hosted::Narrow(std::u16string_view(reference.Buffer, reference.Length / 2)),
            "z4817ev_chan1");
}

TEST_F(WideStringTest, HostTextConvertsToUtf16AndBack) {
  struct Case {
    const char* utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"\\SystemRoot\\system32\\drivers\\r4817dev0.bin",
       u"\\SystemRoot\\system32\\drivers\\r4817dev0.bin"},
      {"ch\xc3\xa4n", u"ch\u00e4n"},                      // two bytes in UTF-8, one unit
      {"\xe2\x82\xac", u"\u20ac"},                       // three bytes, one unit
      {"\xf0\x9f\x8e\xa5", std::u16string{0xD83C, 0xDFA5}},  // four bytes, a surrogate pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(hosted::Wide(c.utf8), c.utf16);
    EXPECT_EQ(hosted::Narrow(c.utf16), c.utf8);
  }
  // Malformed input on either side becomes U+FFFD, never a read past the end.
  EXPECT_EQ(hosted::Wide("a\xc3"), u"a\ufffd");
  EXPECT_EQ(hosted::Narrow(std::u16string{u'a', 0xDC00}), "a\xef\xbf\xbd");
}

}  // namespace
