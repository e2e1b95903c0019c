// Bounded printing, the positional formatter (and what it refuses), user and
// UTF-8 streams, terminal widths and per-thread random numbers.
#include "liblocal/kp_format.h"
#include "liblocal/kp_encoding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace
{

// The positional formatter into a new growing buffer.
std::string i18n(const char *form, ...)
{
    va_list ap;
    char *out = nullptr;
    va_start(ap, form);
    size_t n = i18n_vsprintf(nullptr, &out, form, ap);
    va_end(ap);
    std::string s = out ? out : "<no buffer>";
    EXPECT_EQ(n, s.size()) << form;
    free(out);
    return s;
}

// The positional formatter into a caller's bounded buffer.
std::string i18n_bounded(size_t size, const char *form, ...)
{
    va_list ap;
    std::vector<char> buf(size + 1, 'X');
    va_start(ap, form);
    size_t n = i18n_vsnprintf(buf.data(), size, nullptr, form, ap);
    va_end(ap);
    EXPECT_EQ(buf[size], 'X') << "wrote past the buffer";
    EXPECT_EQ(n, strlen(buf.data()));
    return buf.data();
}

// Fetchers that record the type code of every slot asked for and hand out
// recognisable values: slot k gives k (numbers) or "t<k>" (texts).
struct recorder {
    std::vector<int> types;
    std::vector<std::string> texts;
    recorder() { texts.reserve(300); }
};

void record(kp_fmt_slot *slot, void *, void *context)
{
    recorder *r = (recorder *)context;
    r->types.push_back(slot->type);
    int k = (int)r->types.size();
    switch (slot->type) {
    case KP_FMT_TEXT:
        r->texts.push_back("t" + std::to_string(k));
        slot->value.s = r->texts.back().c_str();
        break;
    case KP_FMT_DOUBLE: slot->value.d = k; break;
    case KP_FMT_LDOUBLE: slot->value.ld = k; break;
    case KP_FMT_LONG: slot->value.l = k; break;
    case KP_FMT_LLONG: slot->value.ll = k; break;
    case KP_FMT_ULONG: slot->value.ul = (unsigned long)k; break;
    case KP_FMT_PTR: slot->value.p = nullptr; break;
    default: slot->value.i = k; break;
    }
}

const kp_fmt_fetcher recording[KP_FMT_TYPES] = {record, record, record, record, record,
                                               record, record, record, record, record};

std::string mapped(recorder &r, const char *form, size_t size = 0)
{
    char *out = nullptr;
    size_t n = i18n_vsnprintf_map(nullptr, size, &out, recording, &r, form, nullptr);
    std::string s = out ? out : "<no buffer>";
    if (out) {
        EXPECT_EQ(n, s.size()) << form;
    }
    free(out);
    return s;
}

TEST(KpFormat, SnprintfReportsNeededLengthAndAlwaysTerminates)
{
    char buf[8] = "XXXXXXX";
    EXPECT_EQ(kp_snprintf(buf, 0, "%s", "hello"), 5);
    EXPECT_STREQ(buf, "XXXXXXX") << "size 0 writes nothing";
    EXPECT_EQ(kp_snprintf(nullptr, 4, "%d", 12345), 5);
    EXPECT_EQ(kp_snprintf(buf, 5, "%s", "hello"), 5);
    EXPECT_STREQ(buf, "hell");
    EXPECT_EQ(kp_snprintf(buf, sizeof buf, "%s", "hi"), 2);
    EXPECT_STREQ(buf, "hi");
}

TEST(KpFormat, PositionalArgumentsFollowTheirNumbers)
{
    EXPECT_EQ(i18n("%2$s %1$s", "first", "second"), "second first");
    EXPECT_EQ(get_formatted_args_num("%2$s %1$s"), 2);
    EXPECT_EQ(i18n("%2$d-%1$s-%2$x", "a", 255), "255-a-ff") << "one slot, compatible conversions";
    EXPECT_EQ(i18n("%1$*2$d|%1$-*3$d|", 42, 5, 4), "   42|42  |");
    EXPECT_EQ(i18n("%2$.*1$f", 2, 3.14159), "3.14");
    EXPECT_EQ(i18n("%*.*f|%s", 8, 3, 2.5, "x"), "   2.500|x");
    EXPECT_EQ(i18n("%2$s %s", "a", "b", "c"), "b c") << "after a named slot the next one follows";
    EXPECT_EQ(i18n("100%% %s", "sure"), "100% sure");
    EXPECT_EQ(get_formatted_args_num("no arguments"), 0);
    EXPECT_EQ(get_formatted_args_num("%*d %s"), 3);
    EXPECT_EQ(get_formatted_args_num(nullptr), 0);

    // Slots are fetched once each, in slot order, with their type codes; a gap gets the 32-bit code.
    recorder r;
    EXPECT_EQ(mapped(r, "%4$s %1$d %2$lu %3$Lf"), "t4 1 2 3.000000");
    EXPECT_EQ(r.types, (std::vector<int>{KP_FMT_INT, KP_FMT_ULONG, KP_FMT_LDOUBLE, KP_FMT_TEXT}));
    recorder gap;
    EXPECT_EQ(mapped(gap, "%3$s"), "t3");
    EXPECT_EQ(gap.types, (std::vector<int>{KP_FMT_WORD, KP_FMT_WORD, KP_FMT_TEXT}));
}

TEST(KpFormat, AcceptedConversionsPrintAsTheCLibraryDoes)
{
    struct {
        const char *form;
        std::string got;
    } cases[] = {
        {"%d|%5d|%-5d|%+d|% d|%05d", i18n("%d|%5d|%-5d|%+d|% d|%05d", -7, 7, 7, 7, 7, 7)},
        {"%u %o %x %X %#x", i18n("%u %o %x %X %#x", 4000000000u, 8u, 255u, 255u, 255u)},
        {"%hd %hhd %hu", i18n("%hd %hhd %hu", 70000, 300, 70000)},
        {"%ld %lx %lu", i18n("%ld %lx %lu", -5000000000L, 0x123456789L, 18000000000000000000UL)},
        {"%lld %llu %llx", i18n("%lld %llu %llx", -9000000000000000000LL, 18000000000000000000ULL, 0xabcLL)},
        {"%f %.2e %G %lf", i18n("%f %.2e %G %lf", 1.5, 12345.678, 0.0001, 2.25)},
        {"%Lf %.3Lg", i18n("%Lf %.3Lg", (long double)1.25, (long double)1234.5)},
        {"%c%c", i18n("%c%c", 'o', 'k')},
    };
    char want[256];
    snprintf(want, sizeof want, "%d|%5d|%-5d|%+d|% d|%05d", -7, 7, 7, 7, 7, 7);
    EXPECT_EQ(cases[0].got, want);
    snprintf(want, sizeof want, "%u %o %x %X %#x", 4000000000u, 8u, 255u, 255u, 255u);
    EXPECT_EQ(cases[1].got, want);
    snprintf(want, sizeof want, "%hd %hhd %hu", (short)70000, (signed char)300, (unsigned short)70000);
    EXPECT_EQ(cases[2].got, want);
    snprintf(want, sizeof want, "%ld %lx %lu", -5000000000L, 0x123456789L, 18000000000000000000UL);
    EXPECT_EQ(cases[3].got, want);
    snprintf(want, sizeof want, "%lld %llu %llx", -9000000000000000000LL, 18000000000000000000ULL, 0xabcLL);
    EXPECT_EQ(cases[4].got, want);
    snprintf(want, sizeof want, "%f %.2e %G %lf", 1.5, 12345.678, 0.0001, 2.25);
    EXPECT_EQ(cases[5].got, want) << "%lf is a double";
    snprintf(want, sizeof want, "%Lf %.3Lg", (long double)1.25, (long double)1234.5);
    EXPECT_EQ(cases[6].got, want);
    EXPECT_EQ(cases[7].got, "ok");

    int x = 0;
    snprintf(want, sizeof want, "%p", (void *)&x);
    EXPECT_EQ(i18n("%p", (void *)&x), want);
    EXPECT_EQ(i18n("[%s]", (const char *)nullptr), "[null]");
}

TEST(KpFormat, FormsWithUnknownConversionsArePrintedAsPlainText)
{
    const char *refused[] = {
        "wrote %n bytes",       // stores through an argument
        "%s then %n",           // also after a good conversion
        "%hn", "%hhn", "%ln", "%lln",
        "%zu items",            // length modifiers the table does not know
        "%jd", "%td", "%a", "%F", "%C", "%S", "%ls", "%lc", "%Ld", "%hs", "%llf",
        "%q", "%!d", "100%",    // stray letter, stray byte, dangling '%'
        "%1$s %1$d",            // one slot read as text and as a number
        "%1$f %1$Lf",           // double and long double are not the same argument
        "%99999d", "%.99999f",  // widths beyond any message
        "%1$*d", "%*1$d",       // named value with unnamed '*', and the reverse
        "%0$d", "%1$*0$d",      // no slot 0
        "%*5d",
    };
    for (const char *form : refused) {
        recorder r;
        EXPECT_EQ(mapped(r, form), form);
        EXPECT_TRUE(r.types.empty()) << "no argument may be read for " << form;
        EXPECT_EQ(get_formatted_args_num(form), 0) << form;
        char buf[8];
        EXPECT_EQ(i18n_vsnprintf_map(buf, sizeof buf, nullptr, recording, &r, form, nullptr), strnlen(form, 7));
        EXPECT_EQ(std::string(buf), std::string(form).substr(0, 7));
    }
    // Without a fetcher table no argument can be had either.
    char buf[32];
    EXPECT_EQ(i18n_vsnprintf_map(buf, sizeof buf, nullptr, nullptr, nullptr, "%d %s", nullptr), 5u);
    EXPECT_STREQ(buf, "%d %s");
    EXPECT_EQ(i18n_vsnprintf_map(buf, sizeof buf, nullptr, nullptr, nullptr, "plain", nullptr), 5u);
}

TEST(KpFormat, SlotsBeyondTheLimitGiveNothing)
{
    recorder r;
    char *out = nullptr;
    EXPECT_EQ(i18n_vsnprintf_map(nullptr, 0, &out, recording, &r, "%255$d", nullptr), 0u);
    EXPECT_EQ(out, nullptr) << "the allocated buffer is freed";
    EXPECT_TRUE(r.types.empty());
    EXPECT_EQ(get_formatted_args_num("%255$d"), 255);

    std::string many;
    for (int i = 0; i < 255; i++) many += "%d";
    EXPECT_EQ(i18n_vsnprintf_map(nullptr, 0, &out, recording, &r, many.c_str(), nullptr), 0u);
    EXPECT_EQ(out, nullptr);

    EXPECT_EQ(mapped(r, "%254$s"), "t254");
    EXPECT_EQ(r.types.size(), 254u);
    char buf[4] = "abc";
    EXPECT_EQ(i18n_vsnprintf_map(buf, sizeof buf, nullptr, recording, &r, "x", nullptr), 1u);
    EXPECT_EQ(i18n_vsnprintf_map(nullptr, 0, nullptr, recording, &r, "x", nullptr), 0u) << "no buffer, no out";
}

TEST(KpFormat, TextWidthsCountDisplayColumns)
{
    const char *wide2 = "\xE6\x97\xA5\xE6\x9C\xAC";  // two characters of width 2, six bytes
    EXPECT_EQ(i18n("[%6s]", wide2), std::string("[  ") + wide2 + "]");
    EXPECT_EQ(i18n("[%-6s]", wide2), std::string("[") + wide2 + "  ]");
    EXPECT_EQ(i18n("[%.3s]", wide2), "[\xE6\x97\xA5]") << "precision 3 keeps one character";
    EXPECT_EQ(i18n("[%5.3s]", wide2), "[   \xE6\x97\xA5]");
    EXPECT_EQ(i18n("[%.2s]", "\xC3\xA9\xC3\xA9\xC3\xA9"), "[\xC3\xA9\xC3\xA9]") << "never inside a sequence";
    EXPECT_EQ(i18n("[%*s]", -4, "ab"), "[ab  ]") << "negative '*' width aligns left";
    EXPECT_EQ(i18n("[%.*s]", -1, "abc"), "[abc]") << "negative '*' precision is none";

    recorder r;
    kp_fmt_fetcher nulls[KP_FMT_TYPES] = {};
    char buf[32];
    EXPECT_EQ(i18n_vsnprintf_map(buf, sizeof buf, nullptr, nulls, &r, "[%s]", nullptr), 8u);
    EXPECT_STREQ(buf, "[<null>]");
}

TEST(KpFormat, BoundedOutputEndsWhereAConversionMayNotFit)
{
    EXPECT_EQ(i18n_bounded(32, "ab%dcd", 5), "ab") << "no width: 64 bytes of room needed";
    EXPECT_EQ(i18n_bounded(80, "ab%dcd", 5), "ab5cd");
    EXPECT_EQ(i18n_bounded(8, "abcdefghijkl"), "abcdefg");
    EXPECT_EQ(i18n_bounded(16, "a%10sb", "xy"), "a        xyb");
    EXPECT_EQ(i18n_bounded(10, "a%10sb", "xy"), "a");
    EXPECT_EQ(i18n_bounded(70, "%.2f", 1e80).size(), 69u) << "longer than foreseen: cut, not overrun";

    // A fixed allocated buffer cuts the same way.
    char *out = nullptr;
    recorder r;
    EXPECT_EQ(i18n_vsnprintf_map(nullptr, 4, &out, recording, &r, "abcdef", nullptr), 3u);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "abc");
    free(out);
}

TEST(KpFormat, GrowingBufferTakesAnyLength)
{
    std::string big(50000, 'q');
    EXPECT_EQ(i18n("<%s>", big.c_str()), "<" + big + ">");
    char want[400];
    snprintf(want, sizeof want, "%f", 1e300);
    EXPECT_EQ(i18n("%f", 1e300), want) << "longer than the 64 bytes foreseen";
    std::string many;
    for (int i = 0; i < 40; i++) many += "%800d";
    std::string got = i18n(many.c_str(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                           22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40);
    EXPECT_EQ(got.size(), 40u * 800u);
    // A '*' width from an argument is held to the limit.
    EXPECT_EQ(i18n("%*d", INT_MIN, 1).size(), (size_t)KP_FMT_MAX_WIDTH);
    EXPECT_EQ(i18n("%*d", INT_MAX, 1).size(), (size_t)KP_FMT_MAX_WIDTH);
}

// A file in the test's folder, opened for writing and read back whole.
struct scratch_file {
    kptest::tempdir dir;
    std::string path = dir.file("out");
    FILE *fp = fopen(path.c_str(), "w+");
    ~scratch_file()
    {
        if (fp) kp_fclose(fp);  // forgets the mark: the next file with this descriptor starts unmarked
    }
    std::string contents()
    {
        fflush(fp);
        std::string s;
        FILE *in = fopen(path.c_str(), "r");
        int c;
        while ((c = fgetc(in)) != EOF) s += (char)c;
        fclose(in);
        return s;
    }
};

TEST(KpFormat, UserStreamsAreConvertedUtf8StreamsAreNot)
{
    scratch_file f;
    ASSERT_NE(f.fp, nullptr);
    ASSERT_TRUE(is_user_fp(f.fp)) << "every stream starts as a user stream";
    // The C locale's code set is written as ISO8859-1.
    EXPECT_GE(kp_fputs("caf\xC3\xA9 ", f.fp), 0);
    EXPECT_EQ(kp_fprintf(f.fp, "%2$s=%1$d;", 7, "\xC3\xA9t\xC3\xA9"), 6);
    utf8_fp(f.fp);
    EXPECT_FALSE(is_user_fp(f.fp));
    EXPECT_GE(kp_fputs("\xC3\xA9", f.fp), 0);
    EXPECT_EQ(kp_fprintf(f.fp, "%s", "\xC3\xA9"), 2);
    user_fp(f.fp);
    EXPECT_TRUE(is_user_fp(f.fp));
    EXPECT_EQ(f.contents(), "caf\xE9 \xE9t\xE9=7;\xC3\xA9\xC3\xA9");

    EXPECT_EQ(kp_fputs(nullptr, f.fp), -1);
    EXPECT_EQ(kp_fputs("x", nullptr), -1);
    EXPECT_FALSE(is_user_fp(nullptr));
}

TEST(KpFormat, LongTextsAreConvertedInPiecesWithoutSplittingCharacters)
{
    scratch_file f;
    ASSERT_NE(f.fp, nullptr);
    // An odd start puts a two-byte character across every 18431-byte piece boundary.
    std::string text = "a";
    for (int i = 0; i < 30000; i++) text += "\xC3\xA9";
    EXPECT_GE(kp_fputs(text.c_str(), f.fp), 0);
    std::string want = "a" + std::string(30000, '\xE9');
    EXPECT_EQ(f.contents(), want);
}

TEST(KpFormat, MarkTableHoldsTenDescriptorsAndForgetsClosedOnes)
{
    for (int fd = 100; fd < 110; fd++) utf8_fd(fd);
    utf8_fd(110);  // the eleventh is not taken
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *p100 = fdopen(dup2(fds[0], 100), "r");
    FILE *p110 = fdopen(dup2(fds[1], 110), "w");
    ASSERT_NE(p100, nullptr);
    ASSERT_NE(p110, nullptr);
    EXPECT_FALSE(is_user_fp(p100));
    EXPECT_TRUE(is_user_fp(p110));

    EXPECT_EQ(kp_fclose(p100), 0);
    // Descriptor 100 comes back as a fresh descriptor: a user stream again.
    ASSERT_EQ(dup2(fds[0], 100), 100);
    FILE *again = fdopen(100, "r");
    EXPECT_TRUE(is_user_fp(again));
    utf8_fd(111);  // room again after 100 was forgotten
    FILE *p111 = fdopen(dup2(fds[1], 111), "w");
    EXPECT_FALSE(is_user_fp(p111));

    EXPECT_EQ(kp_close(0), 0);
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 stays open";
    EXPECT_EQ(kp_close(-3), 0);
    int spare = dup(fds[0]);
    EXPECT_EQ(kp_close(spare), 0);
    EXPECT_EQ(fcntl(spare, F_GETFD), -1);

    kp_fclose(again);
    kp_fclose(p110);
    kp_fclose(p111);
    close(fds[0]);
    close(fds[1]);
    for (int fd = 101; fd < 110; fd++) user_fd(fd);
    EXPECT_EQ(kp_fclose(nullptr), EOF);
}

TEST(KpFormat, MastFlagTurnsTheMeaningRound)
{
    unsetenv("BXR_CATCH_CHILD_STDOUT");
    printby_utf8();
    EXPECT_EQ(Mast_flag, 0);
    setenv("BXR_CATCH_CHILD_STDOUT", "1", 1);
    printby_utf8();
    EXPECT_EQ(Mast_flag, 1);
    EXPECT_FALSE(is_user_fp(stderr)) << "unmarked descriptors are UTF-8 streams now";
    user_fp(stderr);
    EXPECT_TRUE(is_user_fp(stderr));
    utf8_fp(stderr);
    EXPECT_FALSE(is_user_fp(stderr));
    unsetenv("BXR_CATCH_CHILD_STDOUT");
    printby_utf8();
    EXPECT_EQ(Mast_flag, 0);
    EXPECT_TRUE(is_user_fp(stderr));
}

TEST(KpFormat, ReadingConvertsUserLinesAndRereadsWhatDidNotFit)
{
    scratch_file f;
    ASSERT_NE(f.fp, nullptr);
    fputs("\xE9\xE9\xE9\xE9\xE9\xE9\nnext\n", f.fp);
    rewind(f.fp);
    // Six Latin-1 bytes fit a 8-byte buffer raw, but only three of them once converted.
    char buf[8];
    std::string all;
    while (kp_fgets(buf, sizeof buf, f.fp) != nullptr) all += std::string(buf) + "|";
    EXPECT_EQ(all, "\xC3\xA9\xC3\xA9\xC3\xA9|\xC3\xA9\xC3\xA9\xC3\xA9\n|next\n|");

    rewind(f.fp);
    utf8_fp(f.fp);
    ASSERT_NE(kp_fgets(buf, sizeof buf, f.fp), nullptr);
    EXPECT_STREQ(buf, "\xE9\xE9\xE9\xE9\xE9\xE9\n") << "UTF-8 streams are read as they are";
    EXPECT_EQ(kp_fgets(nullptr, 8, f.fp), nullptr);
}

TEST(KpFormat, ReadingMarkedLines)
{
    scratch_file f;
    ASSERT_NE(f.fp, nullptr);
    fputs("n\xE9\nn\xC3\xA9\n", f.fp);
    rewind(f.fp);
    char buf[32];
    ASSERT_NE(kp_fgetmbts(buf, sizeof buf, f.fp), nullptr);
    EXPECT_STREQ(buf, "n\xEF\xA3\xA9\n") << "user stream: raw bytes marked";
    utf8_fp(f.fp);
    ASSERT_NE(kp_fgetmbts(buf, sizeof buf, f.fp), nullptr);
    EXPECT_STREQ(buf, "n\xEF\xA3\xA9\n") << "UTF-8 stream: to the locale's byte, then marked";
    EXPECT_EQ(kp_fgetmbts(buf, sizeof buf, f.fp), nullptr) << "end of input";
    rewind(f.fp);
    user_fp(f.fp);
    EXPECT_EQ(kp_fgetmbts(buf, 4, f.fp), nullptr) << "marked line does not fit";
}

TEST(KpFormat, TerminalWidthsByLeadByte)
{
    struct {
        const char *s;
        int width;
        size_t last;
    } cases[] = {
        {"a", 1, 0},
        {"\x80", 1, 0},
        {"\xC3\xA9", 1, 1},
        {"\xE2\x82\xAC", 1, 2},
        {"\xE6\x97\xA5", 2, 2},
        {"\xEF\xBC\x81", 2, 2},   // full-width exclamation mark
        {"\xEF\xBD\xA1", 1, 2},   // half-width katakana range
        {"\xEF\xBF\xA0", 2, 2},   // full-width cent sign
        {"\xEF\xBF\xA8", 1, 2},
        {"\xF0\x9F\x98\x80", 2, 3},
        {"\xE6", 2, 0},           // never past the end
    };
    for (const auto &c : cases) {
        size_t i = 0;
        EXPECT_EQ(utf8_ttywidth(c.s, &i), c.width) << c.s;
        EXPECT_EQ(i, c.last) << c.s;
    }
    EXPECT_EQ(utf8_ttystrlen("a\xE6\x97\xA5\xC3\xA9"), 4u);
    EXPECT_EQ(kp_utf8swidth("\xE6\x97\xA5\xE6\x97\xA5x", 1), 2u);
    EXPECT_EQ(kp_utf8swidth("\xE6\x97\xA5\xE6\x97\xA5x", 0), 0u);
    EXPECT_EQ(kp_utf8swidth(nullptr, 3), 0u);

    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    EXPECT_EQ(kp_mbswidth("a\xE6\x97\xA5", 2), 3);
    EXPECT_EQ(kp_mbswidth("a\xE6\x97\xA5", 1), 1);
    EXPECT_EQ(kp_mbswidth("a\xFF", 2), -1);
    setlocale(LC_ALL, "C");
}

TEST(KpFormat, RandomBytesStayInTheirRange)
{
    unsigned char buf[256];
    kp_ts_rand_buffer(65, 65, buf, sizeof buf);
    for (unsigned char b : buf) EXPECT_EQ(b, 65);
    kp_ts_rand_buffer(-5, 5, buf, sizeof buf);
    for (unsigned char b : buf) EXPECT_TRUE((signed char)b >= -5 && (signed char)b <= 5) << (int)(signed char)b;
    kp_ts_rand_buffer(0, 255, buf, sizeof buf);  // the whole byte range; no division by zero
    int distinct = 0;
    std::vector<bool> seen(256);
    for (unsigned char b : buf) {
        if (!seen[b]) distinct++;
        seen[b] = true;
    }
    EXPECT_GT(distinct, 64);

    kp_ts_srand(12345);
    for (int i = 0; i < 100; i++) {
        int r = kp_ts_rand();
        EXPECT_GE(r, 0);
    }
}

}  // namespace
