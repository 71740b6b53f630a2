/*
 * Checks the string, UTF-8, formatting and duration functions against literal expectations, libc's
 * snprintf or each other. Tests that need memory use a fixture with an arena of their own, and
 * some compare its memory_position before and after a call to pin down how much was allocated. The
 * formatter tests reach the va_list functions through variadic wrappers: one gathers the text in a
 * buffer, the other records only the sizes of the pieces a sink receives. Table tests loop over
 * rows and stream the input into the failure message, which identifies the failing row. Death
 * tests match the assertion's text, so rewording an asserted condition breaks them.
 */
#include <gtest/gtest.h>
#include <vector>

#include <string>

#include "base/base_allocator.h"

// gtest constructs a new fixture object for each test, so the arena starts zeroed and no
// allocation carries over. Strings taken from it must not be used after TearDown.
struct StringsTest : ::testing::Test {
    Arena arena = {};
    void SetUp() override { arena_start(&arena); }
    void TearDown() override { arena_release(&arena); }
    static std::string s(Str x) { return std::string((const char *)x.ptr, (size_t)x.count); }
};

TEST_F(StringsTest, CopyIsNulTerminatedAndEmptyIsStatic) {
    Str c = str_copy(&arena, "abc", 3);
    EXPECT_EQ(s(c), "abc");
    // Index 3 is one past the counted bytes: the terminator exists but is not part of count.
    EXPECT_EQ(c.ptr[3], 0);
    // Taken after the first copy, so the comparison below measures the empty copy alone.
    U64 before = arena.memory_position;
    Str e = str_copy(&arena, "abc", 0);
    // Compares addresses, not contents: an empty copy must be the shared static bytes.
    EXPECT_EQ(e.ptr, g_str_empty_bytes);
    EXPECT_EQ(e.count, 0);
    EXPECT_EQ(arena.memory_position, before);
}

TEST_F(StringsTest, EqualLowerChopAndAfterLast) {
    EXPECT_TRUE(str_equal(str_lit("ab"), str_lit("ab")));
    EXPECT_FALSE(str_equal(str_lit("ab"), str_lit("abc")));
    EXPECT_TRUE(str_equal(Str{NULL, 0}, str_empty()));
    // Only ASCII letters are lowered. The two UTF-8 bytes of Ä pass through unchanged.
    EXPECT_EQ(s(str_lower(&arena, str_lit("MiXeD-Ä9"))), "mixed-Ä9");
    EXPECT_EQ(s(str_chop_prefix(str_lit("--crate"), str_lit("--"))), "crate");
    EXPECT_EQ(s(str_chop_prefix(str_lit("crate"), str_lit("--"))), "crate");

    struct Row { const char *in; const char *out; bool null_ptr; };
    // Without a separator the whole input comes back; with a trailing one, nothing is left after
    // it. The last row also expects a null pointer, not just a zero count.
    Row rows[] = {{"a/b/c", "c", false}, {"abc", "abc", false}, {"a/b/", "", false}, {"", "", true}};
    for (Row r : rows) {
        Str got = str_after_last(str_from_cstr(r.in), '/');
        EXPECT_EQ(s(got), r.out) << r.in;
        if (r.null_ptr) {
            EXPECT_EQ(got.ptr, nullptr);
        }
    }
}

TEST_F(StringsTest, ConcatListsAndJoins) {
    Str pieces[] = {str_lit("a"), str_empty(), str_lit("bc")};
    EXPECT_EQ(s(str_concat(&arena, 3, pieces)), "abc");
    // Joining no pieces must still give a pointer that can be read, with the terminator at index
    // 0.
    Str none = str_concat(&arena, 0, pieces);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.ptr[0], 0);

    StrList list = {};
    str_list_push(&list, &arena, str_lit("x"));
    str_list_push(&list, &arena, str_empty());
    str_list_push(&list, &arena, str_lit("yz"));
    // Three pushes give two nodes, since pushing an empty string adds none. That is why the join
    // below has a single separator between x and yz.
    EXPECT_EQ(list.node_count, 2);
    EXPECT_EQ(list.total_size, 3);
    EXPECT_EQ(s(str_list_join(&list, &arena, StrJoin{str_lit("["), str_lit(", "), str_lit("]")})), "[x, yz]");
    EXPECT_EQ(s(str_list_join(&list, &arena, StrJoin{})), "xyz");

    StrList empty = {};
    // The opening and closing text appear even around an empty list; only the separator needs
    // elements.
    Str joined = str_list_join(&empty, &arena, StrJoin{str_lit("["), str_lit(","), str_lit("]")});
    EXPECT_EQ(s(joined), "[]");
    EXPECT_EQ(joined.ptr[2], 0);
}

TEST_F(StringsTest, Utf8Decode) {
    // `available` is how many bytes the decoder may read, which can be fewer than the literal
    // holds. `advance` is how far a caller steps afterwards.
    struct Row { const char *bytes; I64 available; U32 advance; U32 codepoint; };
    // C3 A9 decodes as (0x03 << 6) | 0x29 = 0xE9. Each UTF8_INVALID row advances by 1 whatever the
    // lead byte promised, so a caller's loop makes progress and tries again at the next byte.
    Row rows[] = {
        {"A", 1, 1, 'A'},
        {"\xC3\xA9", 2, 2, 0xE9},
        {"\xE2\x86\x92", 3, 3, 0x2192},
        {"\xF0\x9F\x98\x80", 4, 4, 0x1F600},
        {"\x80", 1, 1, UTF8_INVALID},          // lone continuation byte
        {"\xE2\x86\x92", 2, 1, UTF8_INVALID},  // truncated three-byte sequence
        {"\xC3\x41", 2, 1, UTF8_INVALID},      // bad continuation
        {"\xF8\x80\x80\x80", 4, 1, UTF8_INVALID},
        {"\xC0\x80", 2, 2, 0},                 // overlong forms are not rejected
    };
    for (Row r : rows) {
        Utf8Decode d = utf8_decode((const U8 *)r.bytes, r.available);
        EXPECT_EQ(d.advance, r.advance) << r.bytes;
        EXPECT_EQ(d.codepoint, r.codepoint) << r.bytes;
    }
}

TEST_F(StringsTest, HashIsStableAndAssertsOnNegativeCount) {
    // The literal and the arena copy lie at different addresses, so equal hashes show that the
    // bytes are hashed, not the pointer.
    EXPECT_EQ(str_hash(str_lit("abc")), str_hash(str_copy(&arena, "abc", 3)));
    EXPECT_NE(str_hash(str_lit("abc")), str_hash(str_lit("abd")));
    // EXPECT_DEATH runs the statement in a child process, so the failed assertion does not end
    // this program.
    EXPECT_DEATH(str_hash(Str{NULL, -1}), "assert failed 'x >= 0'");
}

TEST_F(StringsTest, RangeCheckedConversions) {
    EXPECT_EQ(i64_from_u64(5), 5);
    EXPECT_EQ(u64_from_i64(5), 5u);
    // 1 << 63 is one more than the largest I64. The pattern is a regular expression, hence the
    // escaped parentheses.
    EXPECT_DEATH(i64_from_u64(1ull << 63), "assert failed 'x <= \\(\\(I64\\)0x7fffffffffffffffll\\)'");
    EXPECT_DEATH(u64_from_i64(-1), "assert failed 'x >= 0'");
}

// ---- Formatter ----------------------------------------------------------------

static std::string fmt(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[4096];
    fmt_vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    // Conversion from a char array stops at the first NUL, so output with embedded zero bytes
    // cannot be checked through this wrapper.
    return buffer;
}

TEST(Formatter, MatchesPrintfForTheUsedConversions) {
    char expected[256];
    // The format and arguments here must stay identical to those of the fmt call below. `%*d`
    // takes two arguments (6, 9), and so does `%.*f` (3, 1.23456).
    snprintf(expected, sizeof(expected), "%s|%c|%d|%i|%u|%lld|%lli|%llu|%02lld|%03lld|%.1f|%.2f|%-5d|%+d|% d|%#x|%05d|%*d|%.*f|%x|%%",
             "str", 'c', -12, 34, 4000000000u, -1234567890123ll, 42ll, 18446744073709551615ull, 5ll, 7ll,
             3.14159, 2.5, 7, 7, 7, 255, -42, 6, 9, 3, 1.23456, 0xbeefu);
    std::string got = fmt("%s|%c|%d|%i|%u|%lld|%lli|%llu|%02lld|%03lld|%.1f|%.2f|%-5d|%+d|% d|%#x|%05d|%*d|%.*f|%x|%%",
                          "str", 'c', -12, 34, 4000000000u, -1234567890123ll, 42ll, 18446744073709551615ull, 5ll, 7ll,
                          3.14159, 2.5, 7, 7, 7, 255, -42, 6, 9, 3, 1.23456, 0xbeefu);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(fmt("%-*d|", -4, 1), "1   |"); // a negative * width means left-justified
    // A null `%s` is undefined for the standard printf, so the expectation is a literal, not
    // snprintf's output.
    EXPECT_EQ(fmt("%s", (const char *)NULL), "null");
    EXPECT_EQ(fmt("[%5s][%-5s][%.2s]", "ab", "ab", "abcdef"), "[   ab][ab   ][ab]");
}

TEST(Formatter, StrConversion) {
    Str hello = str_lit("hello");
    EXPECT_EQ(fmt("<%v>", hello), "<hello>");
    EXPECT_EQ(fmt("<%8v>", hello), "<   hello>");
    EXPECT_EQ(fmt("<%-8v>", hello), "<hello   >");
    EXPECT_EQ(fmt("<%.2v>", hello), "<hello>"); // precision is ignored
    EXPECT_EQ(fmt("<%v>", Str{NULL, 5}), "<>");
    EXPECT_EQ(fmt("<%v>", Str{hello.ptr, 0}), "<>");
    EXPECT_EQ(fmt("<%3v>", Str{NULL, 5}), "<   >");
    char with_nul[] = {'a', 0, 'b'};
    char out[16];
    // Calls the function directly and compares with memcmp, because the NUL in the middle must be
    // copied and counted.
    EXPECT_EQ(fmt_snprintf(out, sizeof(out), "%v", Str{(U8 *)with_nul, 3}), 3);
    EXPECT_EQ(memcmp(out, with_nul, 3), 0);
}

// Outside text on a terminal or in a log line: nothing in it may act on the terminal or
// end the line; readable text, any language's, stays as it is.
TEST(Formatter, OutsideTextIsEscaped) {
    struct Row { std::string text; std::string shown; };
    // Literals such as "\x9B" "2J" are split because a hex escape swallows every hex digit that
    // follows it. In the last row, 511 letters put C3 at the end of a 512-byte piece and A9 at the
    // start of the next, and the character must still come out whole.
    Row rows[] = {
        {"plain /src/a.c -O2 \\ \"q\" 'x'", "plain /src/a.c -O2 \\ \"q\" 'x'"},
        {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80 \xC2\xA0", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80 \xC2\xA0"},
        {"a\nFAKE LINE", "a\\nFAKE LINE"},
        {"\r\t", "\\r\\t"},
        {"\x1B]0;owned\x07\x1B[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {std::string("\0\x1F\x7F", 3), "\\x00\\x1f\\x7f"},
        {"\xC2\x80 \xC2\x85 \xC2\x9B" "2J \xC2\x9F", "\\xc2\\x80 \\xc2\\x85 \\xc2\\x9b2J \\xc2\\x9f"}, // C1
        {"\x9B" "2J \x80 \xFF \xFE", "\\x9b2J \\x80 \\xff \\xfe"},                                   // not UTF-8
        {"\xC0\x8A \xED\xA0\x80 \xF4\x90\x80\x80", "\\xc0\\x8a \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"}, // overlong, surrogate, too large
        {"\xE2\x86", "\\xe2\\x86"},                                                                  // cut short
        {"\xC3\n", "\\xc3\\n"},
        {std::string(511, 'a') + "\xC3\xA9\n", std::string(511, 'a') + "\xC3\xA9\\n"}, // across the formatter's pieces
    };
    for (const Row &r : rows) {
        Str text = {(U8 *)r.text.data(), (I64)r.text.size()};
        EXPECT_EQ(fmt("%#v", text), r.shown) << r.text;
        // `%#s` stops at the first NUL, so the expectation is cut where "\x00" would appear. Rows
        // without one get npos from find and are compared whole.
        EXPECT_EQ(fmt("%#s", r.text.c_str()), r.shown.substr(0, r.shown.find("\\x00"))) << r.text;
        std::string direct;
        I64 n = fmt_escaped([](void *ctx, const U8 *bytes, I64 count) { ((std::string *)ctx)->append((const char *)bytes, count); },
                            &direct, text);
        EXPECT_EQ(direct, r.shown) << r.text;
        EXPECT_EQ(n, (I64)r.shown.size());
    }
    // "a\n" is shown as three characters, so a width of 8 adds five spaces.
    EXPECT_EQ(fmt("<%#8v>", str_lit("a\n")), "<     a\\n>"); // widths count what is shown
    EXPECT_EQ(fmt("<%-#6s>", "\x1B"), "<\\x1b  >");
    EXPECT_EQ(fmt("<%#v>", Str{NULL, 5}), "<>");
    EXPECT_EQ(fmt("%#x|%v", 255, str_lit("\n")), "0xff|\n"); // elsewhere '#' is printf's, and %v stays exact
}

TEST_F(StringsTest, Utf8ValidLength) {
    struct Row { const char *bytes; I64 available; I64 length; };
    // Stricter than utf8_decode: C0 80 decodes there with an advance of 2, but has valid length 0
    // here. F4 8F BF BF and F4 90 80 80 sit on either side of the upper limit.
    Row rows[] = {
        {"A", 1, 1},
        {"\xC3\xA9", 2, 2},
        {"\xE2\x86\x92", 3, 3},
        {"\xF0\x9F\x98\x80", 4, 4},
        {"\xF4\x8F\xBF\xBF", 4, 4}, // U+10FFFF
        {"\x80", 1, 0},
        {"\xE2\x86\x92", 2, 0},
        {"\xC0\x80", 2, 0},         // overlong
        {"\xE0\x9F\xBF", 3, 0},     // overlong
        {"\xF0\x8F\xBF\xBF", 4, 0}, // overlong
        {"\xED\xA0\x80", 3, 0},     // surrogate
        {"\xF4\x90\x80\x80", 4, 0}, // above U+10FFFF
    };
    for (Row r : rows) EXPECT_EQ(utf8_valid_length((const U8 *)r.bytes, r.available), r.length) << r.bytes;
}

TEST(Formatter, BoundedBufferAndCounting) {
    char out[6];
    // Returns the untruncated length, 6 + 1 + 2 = 9, though only five characters and the
    // terminator fit. With a null buffer of size 0, as below, the same call just measures.
    EXPECT_EQ(fmt_snprintf(out, sizeof(out), "%s-%d", "abcdef", 12), 9);
    EXPECT_STREQ(out, "abcde");
    EXPECT_EQ(fmt_snprintf(NULL, 0, "%d%v", 123, str_lit("xy")), 5);
}

static void record_pieces(void *ctx, const U8 *, I64 count) { ((std::vector<I64> *)ctx)->push_back(count); }

static I64 format_into_pieces(std::vector<I64> *pieces, const char *format, ...) {
    va_list args;
    va_start(args, format);
    I64 n = fmt_format(record_pieces, pieces, format, args);
    va_end(args);
    return n;
}

TEST(Formatter, SinkGetsPiecesOfAtMost512Bytes) {
    std::string big(2000, 'x');
    std::vector<I64> pieces;
    // String, padding and Str output each exceed 512 bytes on their own, so each path has to
    // split. The total is 4802.
    I64 n = format_into_pieces(&pieces, "%s|%1500d|%v", big.c_str(), 1, Str{(U8 *)big.data(), 1300});
    EXPECT_EQ(n, 2000 + 1 + 1500 + 1 + 1300);
    I64 sum = 0;
    for (I64 p : pieces) {
        EXPECT_LE(p, 512);
        // The sink must not be called with an empty piece.
        EXPECT_GT(p, 0);
        sum += p;
    }
    EXPECT_EQ(sum, n);
}

TEST_F(StringsTest, PushfIsExactAndEmptyAllocatesNothing) {
    U64 before = arena.memory_position;
    Str e = str_pushf(&arena, "%s%v", "", str_empty());
    EXPECT_EQ(e.ptr, g_str_empty_bytes);
    EXPECT_EQ(arena.memory_position, before);
    Str r = str_pushf(&arena, "%v=%d", str_lit("n"), 42);
    EXPECT_EQ(s(r), "n=42");
    EXPECT_EQ(r.ptr[r.count], 0);
    // Four characters and the terminator make 5: no padding or scratch space stays in the arena.
    EXPECT_EQ(arena.memory_position, before + 5);
}

TEST(Formatter, PrintStderrWritesAndFlushes) {
    testing::internal::CaptureStderr();
    print_stderr("%v %d\n", str_lit("x"), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "x 3\n");
}

// ---- Durations ------------------------------------------------------------------

TEST_F(StringsTest, FormatDuration) {
    struct Row { I64 ns; U8 units; bool padded; const char *out; };
    // `units` is the finest unit shown, from 0 for hours to 5 for nanoseconds, and the rest is cut
    // off, not rounded: 7300 s at 0 gives "2hr", 1800 s gives "0". Zero units are dropped at both
    // ends but kept in between, as in "1hr 0m 0s 0ms 5µs". Padding gives two digits, three for
    // milliseconds. A negative duration carries its sign on each unit.
    Row rows[] = {
        {0, 5, false, "0"},
        {0, 5, true, "0"},
        {5, 5, false, "5ns"},
        {1500000000ll, 5, false, "1s 500ms"},
        {1500000000ll, 5, true, "01s 500ms"},
        {3600000000000ll, 5, false, "1hr"},
        {3600000005000ll, 5, false, "1hr 0m 0s 0ms 5µs"},
        {90000000000ll, 2, false, "1m 30s"},
        {3600000000000ll, 0, false, "1hr"},
        {7300000000000ll, 0, false, "2hr"},
        {1800000000000ll, 0, false, "0"},
        {61001000000ll, 5, true, "01m 01s 001ms"},
        {1234567ll, 5, false, "1ms 234µs 567ns"},
        {1234567ll, 3, false, "1ms"},
        {-1500000000ll, 5, false, "-1s -500ms"},
    };
    for (Row r : rows) {
        EXPECT_EQ(s(format_duration(&arena, r.ns, r.units, r.padded)), r.out)
            << r.ns << " units " << (int)r.units << " padded " << r.padded;
    }
}

TEST_F(StringsTest, FormatDurationInUnit) {
    struct Row { I64 ns; bool with_ns; const char *out; };
    // Exactly 1000 of a unit does not move up: 1000 ns stays in nanoseconds, while 1500 ns becomes
    // 1.50 microseconds. The exact count in parentheses is left out when the unit is already
    // nanoseconds, as in the last row.
    Row rows[] = {
        {1000, false, "1000 nanoseconds"},
        {1500, false, "1.50 microseconds"},
        {1000000000ll, false, "1000.00 milliseconds"},
        {1500000000ll, true, "1.50 seconds (1500000000 ns)"},
        {90000000000ll, false, "1.50 minutes"},
        {7200000000001ll, false, "2.00 hours"},
        {0, true, "0 nanoseconds"},
    };
    // The flag comes before the duration here, unlike in the row. Swapped arguments would still
    // compile, since bool and I64 convert to each other.
    for (Row r : rows) EXPECT_EQ(s(format_duration_in_unit(&arena, r.with_ns, r.ns)), r.out) << r.ns;
}
