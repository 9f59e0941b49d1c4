// DbgPrint follows the platform's printf: l is 32 bits, ll and I64 are 64, %S is a wide string,
// %p is a full-width upper-case pointer. Each call is one log entry.
#include "support/kernel_test.h"

namespace {

// Gives these tests their own suite over KernelTest; the parameterized FormatTest below derives
// from it as well.
class DbgPrintTest : public KernelTest {};

// One conversion check: name becomes the generated test's name, print makes one DbgPrint call, and
// expected is the single log entry that call must leave.
struct FormatCase {
  const char* name;
  std::function<void()> print;
  const char* expected;
};

const std::vector<FormatCase>& FormatCases() {
  // Length and MaximumLength are 6 wide characters (12 bytes) while the buffer holds 9, so %wZ
  // must stop at Length and print "abcdef" rather than run on to the terminator.
  static const UNICODE_STRING counted = {6 * sizeof(WCHAR), 6 * sizeof(WCHAR), const_cast<PWCH>(u"abcdefXYZ")};
  // Function-local static, built on first use; the instantiation's Range and each test body index
  // this same vector, so entries must not be reordered between them.
  static const std::vector<FormatCase> cases = {
      {"d", [] { DbgPrint("%d|%d", -5, 2147483647); }, "-5|2147483647"},
      {"i", [] { DbgPrint("%i", 42); }, "42"},
      {"u", [] { DbgPrint("%u", 4294967295u); }, "4294967295"},
      {"x", [] { DbgPrint("%x|%X", 0xBEEFu, 0xBEEFu); }, "beef|BEEF"},
      {"ZeroPaddedHex", [] { DbgPrint("%02x %02X %08x", 5u, 0xABu, 0x1234u); }, "05 AB 00001234"},
      {"c", [] { DbgPrint("[%c]", 'A'); }, "[A]"},
      {"s", [] { DbgPrint("<%s>", "text"); }, "<text>"},
      {"LeftAlignedString", [] { DbgPrint("%-8s|", "ab"); }, "ab      |"},
      {"RightAlignedString", [] { DbgPrint("%8s|", "ab"); }, "      ab|"},
      {"StringPrecision", [] { DbgPrint("%.4s", "abcdefgh"); }, "abcd"},
      {"NullString", [] { DbgPrint("%s", static_cast<const char*>(nullptr)); }, "(null)"},
      {"WideString", [] { DbgPrint("Read File %S Success", u"\\SystemRoot\\f.bin"); }, "Read File \\SystemRoot\\f.bin Success"},
      {"CountedWideString", [] { DbgPrint("%wZ", &counted); }, "abcdef"},
      // Wide strings are 16-bit UTF-16 units, written to the log as UTF-8.
      {"WideStringsAreUtf16", [] { DbgPrint("%ws|%S", u"ch\u00e4n", u"\U0001F3A5"); },
       "ch\xc3\xa4n|\xf0\x9f\x8e\xa5"},
      {"WideCharacter", [] { DbgPrint("[%C]", u'\u00e9'); }, "[\xc3\xa9]"},
      {"HalfAPairIsReplaced", [] { DbgPrint("%ws", u"a\xD800" u"b"); }, "a\xef\xbf\xbd" "b"},
      {"Pointer", [] { DbgPrint("Handle %p", reinterpret_cast<void*>(0xFFFFFFFF80000004ULL)); }, "Handle FFFFFFFF80000004"},
      {"NullPointer", [] { DbgPrint("%p", static_cast<void*>(nullptr)); }, "0000000000000000"},
      {"Percent", [] { DbgPrint("100%%"); }, "100%"},
      {"LongHexOfStatus", [] { DbgPrint("Open File : %lx", static_cast<LONG>(0xC0000001)); }, "Open File : c0000001"},
      {"LongIsThirtyTwoBits", [] { DbgPrint("%ld %lu %lx|%d", static_cast<LONG>(-1), static_cast<ULONG>(-1), static_cast<ULONG>(-1), 7); },
       "-1 4294967295 ffffffff|7"},
      {"LongLong", [] { DbgPrint("%lld %llu %llx", -9000000000LL, 18000000000ULL, 0x123456789ABCDEFULL); },
       "-9000000000 18000000000 123456789abcdef"},
      {"I64", [] { DbgPrint("%I64d %I64x", -9000000000LL, 0xFFFFFFFFFULL); }, "-9000000000 fffffffff"},
      {"Mixed", [] { DbgPrint("R4817: FW load error[%d].  Retrying. number retries %d\n", -3, 5); },
       "R4817: FW load error[-3].  Retrying. number retries 5\n"},
  };
  return cases;
}

// The parameter is an index into FormatCases(), and both the test body and the name generator look
// the case up by it.
class FormatTest : public DbgPrintTest, public ::testing::WithParamInterface<int> {};

TEST_P(FormatTest, FormatsLikeThePlatform) {
  const FormatCase& c = FormatCases()[GetParam()];
  c.print();
  // Comparing with a one-element vector checks the text and also that the call produced exactly
  // one entry.
  EXPECT_EQ(Log(), std::vector<std::string>{c.expected});
}

// Range is half-open: with the 24 cases here it yields indices 0 through 23, one test each.
INSTANTIATE_TEST_SUITE_P(Conversions, FormatTest, ::testing::Range(0, static_cast<int>(FormatCases().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Case names become test names, so each must be unique and a valid
                           // gtest name.
                           return std::string(FormatCases()[info.param].name);
                         });

TEST_F(DbgPrintTest, EachCallIsOneMessageAndLinesSplitTheWholeText) {
  DbgPrint("sx4817: ");
  DbgPrint("Open File : %lx Handle %p", 0, nullptr);
  DbgPrint("\n");
  DbgPrint("first\nsecond\n");
  DbgPrint("no line end");
  // Log() keeps each call as its own entry, whether it holds no newline, only one, or several.
  EXPECT_EQ(Log(), (std::vector<std::string>{"sx4817: ", "Open File : 0 Handle 0000000000000000", "\n",
                                             "first\nsecond\n", "no line end"}));
  // LogLines() joins the entries and splits after each newline: the first three calls merge into
  // one line, "first\nsecond\n" splits into two, and the unterminated tail is the last line.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"sx4817: Open File : 0 Handle 0000000000000000\n", "first\n",
                                                  "second\n", "no line end"}));
  // Counts 1, not 3, because only the entry that is exactly "\n" matches, even though
  // "first\nsecond\n" contains newlines too.
  EXPECT_EQ(LogCount("\n"), 1u);
  hosted::dbglog::Clear();
  EXPECT_TRUE(Log().empty());
}

TEST_F(DbgPrintTest, ConcurrentPrintsAreNeitherLostNorTorn) {
  {
    // Both threads live only inside this block; the check below reads the log after it closes and
    // needs all 1000 messages there.
    hosted::Thread a("a", [] {
      for (int i = 0; i < 500; ++i) DbgPrint("thread a line %d\n", i);
    });
    hosted::Thread b("b", [] {
      for (int i = 0; i < 500; ++i) DbgPrint("thread b line %d\n", i);
    });
  }
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1000u);
  // Each entry must be the next expected line of a or of b, so a lost, repeated, out-of-order or
  // torn message fails; a's next line is tried first.
  int next_a = 0, next_b = 0;
  for (const std::string& m : log) {
    if (m == "thread a line " + std::to_string(next_a) + "\n") {
      ++next_a;
    } else {
      // Not a's next line, so it must be b's next; a torn mix of both matches neither and fails
      // here.
      ASSERT_EQ(m, "thread b line " + std::to_string(next_b) + "\n");
      ++next_b;
    }
  }
}

}  // namespace
