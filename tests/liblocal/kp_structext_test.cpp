// Structured messages: capture, rendering, literals, and the stbuf,
// stxdrbuf, XML and value-list forms with their parsers.
#include "liblocal/kp_structext.h"
#include "tests/support/freshprocess.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_vallist.h"
#include "liblocal/kpinit.h"

namespace {

// A heap structext from a parser, released at scope end.
struct parsed {
    // Owned by this object. It may be null, which is how the parsers report a refused text, so a
    // test can wrap the result first and check it afterwards.
    structext *s;
    explicit parsed(structext *p) : s(p) {}
    ~parsed()
    {
        // Two steps are needed: msg_structext_free releases what the message holds but not the
        // struct itself, which is why other tests can call it on structs on the stack.
        if (s != nullptr) {
            msg_structext_free(s);
            free(s);
        }
    }
};

// Turns a heap string into a std::string and frees the original, so an expectation can compare it
// without leaking. Null becomes "<null>", because building a std::string from a null pointer is
// undefined; free accepts null.
std::string take(char *heap)
{
    std::string out = heap ? heap : "<null>";
    free(heap);
    return out;
}

std::string stbuf_of(const structext *s)
{
    return take(msg_structext_to_stbuf(s));
}

TEST(StructextRender, ArgumentsRenderByConversionAndKind)
{
    // Arguments come as pairs of kind and text, and the conversion in the form decides how the
    // text is read. "yes" under %c gives its first character, "077" under %lu gives 7 * 8 + 7 =
    // 63, and "2.25" under %.1f gives 2.2, since 2.25 is exact in binary and the tie rounds to the
    // even digit.
    structext *s = msg_structext_create(1234, "%s has %d bytes, %c, %x, %lu, %.1f, %lld\n", STX_KIND_PATH, "/a b",
                                        STX_KIND_INT, "-42", STX_KIND_CHAR, "yes", STX_KIND_UINT, "0x1f",
                                        STX_KIND_LONG, "077", STX_KIND_FLOAT, "2.25", STX_KIND_INT64,
                                        "9000000000");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->msgnum, 1234);
    ASSERT_EQ(s->argcount, 7);
    EXPECT_EQ(s->args[0]->kind, STX_KIND_PATH);
    EXPECT_STREQ(s->args[0]->value, "/a b");
    // %x and %lu read their texts with base 0: 0x1f is hexadecimal and 077 octal.
    EXPECT_STREQ(render_structext(nullptr, s), "/a b has -42 bytes, y, 1f, 63, 2.2, 9000000000\n");
}

TEST(StructextRender, PositionalFormsTakeArgumentsByNumber)
{
    // The pairs are captured in the order passed, "one" then "two"; the numbers in the form change
    // only the order in which they are rendered.
    structext *s = msg_structext_create(5, "%2$s before %1$s", STX_KIND_TEXT, "one", STX_KIND_TEXT, "two");
    ASSERT_EQ(s->argcount, 2);
    EXPECT_STREQ(render_structext(nullptr, s), "two before one");
}

TEST(StructextRender, FormWithoutArgumentsIsCopiedUnchanged)
{
    // A form without arguments does not go through the formatter, so "%%" stays two characters
    // instead of shrinking to one.
    structext *s = msg_structext_create(9, "100%% done");
    EXPECT_EQ(s->argcount, 0);
    EXPECT_STREQ(render_structext(nullptr, s), "100%% done");
    EXPECT_EQ(render_structext(nullptr, nullptr), nullptr);
    EXPECT_EQ(msg_structext_create(1, nullptr), nullptr);
}

TEST(StructextRender, MissingArgumentsRenderAsNullAndZero)
{
    const int kinds[] = {STX_KIND_TEXT};
    const char *values[] = {"only"};
    // msg_structext_new takes an explicit count and parallel arrays, so a message can hold fewer
    // arguments than its form asks for. With one value for three conversions, the second %s
    // renders as "null" and %d as 0.
    structext *s = msg_structext_new(3, "%s %s %d", 1, kinds, values);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(render_structext(nullptr, s), "only null 0");
}

TEST(StructextRender, LiteralArgumentRendersItsText)
{
    // A literal may start with a number and a colon, which rendering strips: "345:Timed out" gives
    // "Timed out". A colon alone is not enough, so "no literal: here", with no number in front, is
    // shown whole.
    structext *s = msg_structext_create(0, "[%s] [%s]", STX_KIND_LITERAL, "345:Timed out", STX_KIND_LITERAL,
                                        "no literal: here");
    EXPECT_STREQ(render_structext(nullptr, s), "[Timed out] [no literal: here]");
}

TEST(StructextCapture, NullValuesAreStoredAsTextNullWithWarning)
{
    testing::internal::CaptureStderr();
    structext *s = msg_structext_create(4711, "%s and %s", STX_KIND_ERRINFO, (errinfo *)nullptr, STX_KIND_PATH,
                                        (const char *)nullptr);
    // Fetching the output also ends the capture. It is done before the ASSERT below, which could
    // otherwise leave the test with stderr still redirected.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(s->argcount, 2);
    for (int i = 0; i < 2; i++) {
        // The original kind is replaced as well as the value: an error record and a path both end
        // up as plain text holding "null", so rendering needs no special case for them.
        EXPECT_EQ(s->args[i]->kind, STX_KIND_TEXT);
        EXPECT_STREQ(s->args[i]->value, "null");
    }
    EXPECT_NE(err.find("passing null into one of the msg creation calls with msg id 4711\n"), std::string::npos);
    EXPECT_STREQ(render_structext(nullptr, s), "null and null");
}

TEST(StructextCapture, ErrinfoArgumentBecomesNestedMessage)
{
    // An errinfo carries its own structext in stx. Capturing it as an argument stores the stbuf
    // text of that message, not the pointer, and rendering the outer message parses and renders
    // that text in turn.
    errinfo *inner = msg_create(77, 23001, "disk %s is full", STX_KIND_VOLUME, "vol1");
    structext *s = msg_structext_create(78, "backup failed: %s", STX_KIND_ERRINFO, inner);
    ASSERT_EQ(s->argcount, 1);
    EXPECT_EQ(s->args[0]->kind, STX_KIND_NESTED);
    EXPECT_EQ(std::string(s->args[0]->value), stbuf_of(&inner->stx));
    EXPECT_STREQ(render_structext(nullptr, s), "backup failed: disk vol1 is full");

    // With the flag set, the nested message's number follows its text as ":77:". The flag is
    // global, so it is set back to 0 below; the check in between is an EXPECT, which does not
    // leave the test early.
    MsgForceId = 1;
    EXPECT_STREQ(render_structext(nullptr, s), "backup failed: disk vol1 is full:77:");
    MsgForceId = 0;
}

TEST(StructextCapture, RenderStringTakesPairsIncludingErrinfos)
{
    // The inner message is rendered to "inner 7" and takes the place of the first %s, while the
    // pairs after it keep their positions.
    errinfo *inner = msg_create(0, 0, "inner %d", STX_KIND_INT, "7");
    EXPECT_STREQ(render_string(1, nullptr, "<%s|%s|%d>", STX_KIND_ERRINFO, inner, STX_KIND_TEXT, "t",
                               STX_KIND_INT, "3"),
                 "<inner 7|t|3>");
    EXPECT_STREQ(render_string(1, nullptr, "plain %%"), "plain %%");
    EXPECT_EQ(render_string(1, nullptr, nullptr), nullptr);
}

TEST(StructextRing, SlotIsReusedAfterAFullTurn)
{
    if (!kptest::in_fresh_process()) return; // the ring's place is kept for the life of the thread
    structext *first = msg_structext_create(1, "first %s", STX_KIND_TEXT, "x");
    // The first message and these 31 fill 32 slots, so the first is still intact right after the
    // loop and the next message created takes its slot.
    for (int i = 0; i < 31; i++) msg_structext_create(100 + i, "filler");
    EXPECT_EQ(first->msgnum, 1);
    structext *again = msg_structext_create(2, "second");
    EXPECT_EQ(again, first);
    EXPECT_STREQ(first->form, "second");
}

// Takes every slot of the calling thread's structext ring once more.
void turn_structext_ring()
{
    // Two counts' worth of messages reach every slot whatever the ring's current position is. The
    // count is read again on each pass of the loop.
    for (int i = 0; i < 2 * get_liblocal_t_varp()->stx_ring_count; i++) msg_structext_create(100, "filler");
}

TEST(StructextRing, SlotHoldingAMessageIsFreedWhateverItsNumber)
{
    // The free-slot mark set on a slot that still holds a message must not make the ring drop it
    // (the leak checker sees the message's form and arguments otherwise).
    structext *s = msg_structext_create(1, "held %s", STX_KIND_TEXT, "arg");
    // Set by hand, since msg_structext_create turns this number into 0 and would not leave a
    // filled slot marked free.
    s->msgnum = STX_MSGNUM_FREE;
    turn_structext_ring();
    EXPECT_NE(s->form, nullptr);
    EXPECT_STREQ(s->form, "filler");
}

TEST(StructextRing, ReservedFreeSlotNumberFromOutsideBecomesZero)
{
    // A peer's message numbered -5 (the free-slot mark) in every form a text can arrive in.
    vallist values = vallist_build("-5", "x %s", "1", "0", "v", nullptr);
    // These three calls hand out ring slots, so the results are not freed here, unlike the heap
    // message that msg_stbuf_to_structext returns below.
    structext *ring[] = {
        msg_xmlstr_to_structext("<MSG id=\"-5\" form=\"x %s\" argcount=\"1\">  <MSGARGS>  "
                                "<MSGARG arg=\"v\" argdesc=\"0\"/>  </MSGARGS> </MSG>"),
        msg_vallist_to_structext(values),
        msg_structext_create(STX_MSGNUM_FREE, "x %s", STX_KIND_TEXT, "v"),
    };
    // The list goes away before the messages are rendered, so the message built from it must hold
    // its own copies of the texts.
    vallist_free(values);
    for (structext *s : ring) {
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->msgnum, 0);
        EXPECT_STREQ(render_structext(nullptr, s), "x v");
    }
    // Read from left to right: number -5, form of 4 bytes "x %s", 1 argument, kind 0, length 1,
    // value "v".
    parsed st(msg_stbuf_to_structext("-5 4 x %s 1 0 1 v"));
    ASSERT_NE(st.s, nullptr);
    EXPECT_EQ(st.s->msgnum, 0);
    EXPECT_STREQ(render_structext(nullptr, st.s), "x v");
    structext dr = {};
    // The 3 is the length of the rendered text "x v"; the stbuf text starts after the blank that
    // follows it. The result goes into the caller's struct.
    ASSERT_EQ(msg_stxdrbuf_to_structext("x v -5 4 x %s 1 0 1 v", &dr, 3), &dr);
    EXPECT_EQ(dr.msgnum, 0);
    structext copy = {};
    // The parser has already turned the number into 0, so the mark is put back by hand to check
    // that copying replaces it too.
    dr.msgnum = STX_MSGNUM_FREE;
    msg_structext_copy(&dr, &copy);
    EXPECT_EQ(copy.msgnum, 0);
    msg_structext_free(&copy);
    // dr still bears the free mark here, yet its form and argument have to be released like those
    // of any other message.
    msg_structext_free(&dr);
    // Every slot above is taken again; under the leak checker nothing of theirs may be lost.
    turn_structext_ring();
}

TEST(StructextCopy, DeepCopyAndZeroingCases)
{
    structext *src = msg_structext_create(12, "%s", STX_KIND_HOST, "h1");
    structext dst = {};
    ASSERT_EQ(msg_structext_copy(src, &dst), &dst);
    // Different pointers with equal contents show a deep copy: either message can be freed without
    // touching the other.
    EXPECT_NE(dst.form, src->form);
    EXPECT_NE(dst.args[0]->value, src->args[0]->value);
    EXPECT_EQ(stbuf_of(&dst), stbuf_of(src));
    msg_structext_free(&dst);
    // Freeing leaves the free mark in the number, not 0, which is an ordinary message number.
    EXPECT_EQ(dst.msgnum, STX_MSGNUM_FREE);

    structext empty = {};
    // A leftover number must not survive. Copying a message without a form clears the target, so
    // 99 becomes 0. The target's own strings were freed above, so nothing is lost by overwriting
    // it.
    dst.msgnum = 99;
    msg_structext_copy(&empty, &dst);
    EXPECT_EQ(dst.msgnum, 0);
    EXPECT_EQ(dst.form, nullptr);
    EXPECT_EQ(msg_structext_copy(src, nullptr), nullptr);
}

TEST(Stbuf, LayoutOfIdFormAndArguments)
{
    structext *s = msg_structext_create(1234, "cannot open %s:\n", STX_KIND_PATH, "/tmp/x");
    // The form is 16 bytes, counting %s as two and the newline as one. Then come 1 argument, its
    // kind 23, its length 6 and the value. A message without arguments, as below, ends after the
    // form with no count at all.
    EXPECT_EQ(stbuf_of(s), "1234 16 cannot open %s:\n 1 23 6 /tmp/x");
    EXPECT_EQ(stbuf_of(msg_structext_create(0, "hello")), "0 5 hello");
    EXPECT_EQ(msg_structext_to_stbuf(nullptr), nullptr);
}

TEST(Stbuf, LongValueIsCutInTheTextButNotInTheRecord)
{
    std::string big(3000, 'v');
    structext *s = msg_structext_create(1, "%s", STX_KIND_TEXT, big.c_str());
    std::string st = stbuf_of(s);
    // The length field states the 2047 bytes written, not the original 3000, so the text stays
    // consistent for the parser.
    EXPECT_EQ(st, "1 2 %s 1 0 2047 " + big.substr(0, 2047));
    EXPECT_EQ(strlen(s->args[0]->value), 3000u);
}

TEST(Stbuf, RoundTripKeepsEverything)
{
    // Values may hold blanks or be empty, because the parser goes by the lengths and not by
    // separators: "a b  c" is read as 6 bytes. A negative number other than the free mark is kept.
    structext *s = msg_structext_create(-3, "%s|%d|%s", STX_KIND_USER, "a b  c", STX_KIND_INT, "5", STX_KIND_TEXT,
                                        "");
    parsed back(msg_stbuf_to_structext(stbuf_of(s).c_str()));
    ASSERT_NE(back.s, nullptr);
    EXPECT_EQ(back.s->msgnum, -3);
    EXPECT_EQ(stbuf_of(back.s), stbuf_of(s));
    EXPECT_STREQ(render_structext(nullptr, back.s), "a b  c|5|");
}

TEST(Stbuf, ParserAcceptsWellFormedTexts)
{
    parsed plain(msg_stbuf_to_structext("0 5 hello"));
    ASSERT_NE(plain.s, nullptr);
    EXPECT_EQ(plain.s->msgnum, 0);
    EXPECT_STREQ(plain.s->form, "hello");
    EXPECT_EQ(plain.s->argcount, 0);

    // A text that ends after the form has no arguments, whatever the form expects.
    parsed bare(msg_stbuf_to_structext("7 5 hi %s"));
    ASSERT_NE(bare.s, nullptr);
    EXPECT_EQ(bare.s->argcount, 0);
    // No arguments means the form is copied as it stands, so %s shows up literally. It would
    // become "null" only if the message had at least one argument but too few.
    EXPECT_STREQ(render_stbuf(nullptr, "7 5 hi %s"), "hi %s");

    // Kind 52 cannot travel in a text; it is kept as plain text.
    parsed k52(msg_stbuf_to_structext("1 2 %s 1 52 4 0x10"));
    ASSERT_NE(k52.s, nullptr);
    EXPECT_EQ(k52.s->args[0]->kind, STX_KIND_TEXT);
    EXPECT_STREQ(k52.s->args[0]->value, "0x10");
}

TEST(Stbuf, ParserRefusesMalformedTexts)
{
    // Each text breaks the layout at one point. In "1 4 %s%s 2 0 1 a0 1 b", for instance, the
    // first value is the single byte "a", and the next byte must be a blank but is "0".
    const char *const bad[] = {
        "",                              // nothing
        "0",                             // one token
        "00 5 hello",                    // id 0 not written as "0"
        "-0 5 hello",                    // nor as "-0"
        "abc 5 hello",                   // id no number
        "12x 5 hello",                   // id with trailing garbage
        "0 0 hello",                     // form length 0
        "0 -5 hello",                    // negative form length
        "0 9 hello",                     // form longer than the text
        "0 99999999999999999999 hello",  // form length overflows
        "0 5 hellox",                    // bytes glued to the form
        "0 5 hello ",                    // blank without a count
        "1 2 %s 2 0 1 a 0 1 b",          // count differs from the form's conversions
        "1 2 %s 1 0 5 abc",              // value longer than the text
        "1 2 %s 1 0 1 ab",               // bytes after the last value
        "1 2 %s 1 0 1",                  // value missing
        "1 2 %s 1 0",                    // length missing
        "1 2 %s 1 x 1 a",                // kind no number
        "1 2 %s 1 0 -1 a",               // negative value length
        "1 2 %s 00000000000000001 0 1 a", // count token longer than 16 bytes
        "1 4 %s%s 2 0 1 a0 1 b",         // no blank between arguments
        "1 2 %s 1 0 1 a ",               // trailing blank
        "1 2 %s 1000000 0 1 a",          // huge count, few bytes
    };
    for (const char *t : bad) {
        // The wrapper frees the message should a text be accepted by mistake, so a failing case
        // does not also leak.
        parsed p(msg_stbuf_to_structext(t));
        EXPECT_EQ(p.s, nullptr) << "accepted: \"" << t << "\"";
        // For a refused text render_stbuf gives an empty string, while the parser gives null.
        EXPECT_STREQ(render_stbuf(nullptr, t), "") << t;
    }
    EXPECT_EQ(msg_stbuf_to_structext(nullptr), nullptr);
}

TEST(Stbuf, FormsThatTheFormatterRefusesStayPlainText)
{
    // %n takes no argument slot: the form renders byte for byte, nothing is read.
    parsed p(msg_stbuf_to_structext("0 5 x%n%s"));
    ASSERT_NE(p.s, nullptr);
    EXPECT_STREQ(render_structext(nullptr, p.s), "x%n%s");
    parsed q(msg_stbuf_to_structext("0 5 x%n%s 1 0 1 a"));
    // The form counts as taking no arguments because of %n, so the stated count of 1 does not
    // match and the text is refused.
    EXPECT_EQ(q.s, nullptr);
}

TEST(Stbuf, DeepNestingRendersWithoutRecursingWithoutBound)
{
    std::string st = "0 4 leaf";
    // Each pass wraps the text so far as a nested argument of kind 49, and its length must be that
    // of the inner text. The first pass turns the 8 bytes "0 4 leaf" into "0 2 %s 1 49 8 0 4
    // leaf".
    for (int i = 0; i < 200; i++) st = "0 2 %s 1 49 " + std::to_string(st.size()) + " " + st;
    parsed p(msg_stbuf_to_structext(st.c_str()));
    ASSERT_NE(p.s, nullptr);
    // Parsing succeeds because the nested value is only kept as text; the depth matters when
    // rendering, which gives an empty string for 200 levels. Three levels, below, render in full.
    EXPECT_STREQ(render_structext(nullptr, p.s), "");

    std::string shallow = "0 4 leaf";
    for (int i = 0; i < 3; i++) shallow = "0 4 <%s> 1 49 " + std::to_string(shallow.size()) + " " + shallow;
    EXPECT_STREQ(render_stbuf(nullptr, shallow.c_str()), "<<<leaf>>>");
}

TEST(Stbuf, HelpersBuildStbufTexts)
{
    EXPECT_EQ(take(msg_stbuf_create(8, "%s!", STX_KIND_TEXT, "hi")), "8 3 %s! 1 0 2 hi");
    // A bare string becomes the form of a message numbered 0. Forms are cut at 2047 bytes just as
    // values are, as the next check shows.
    EXPECT_EQ(take(msg_string_to_stbuf("a text")), "0 6 a text");
    std::string big(2100, 'z');
    EXPECT_EQ(take(msg_string_to_stbuf(big.c_str())), "0 2047 " + big.substr(0, 2047));
    // The number before the colon becomes the message number and the 9 bytes after it the form.
    // Without such a number the result is null.
    EXPECT_EQ(take(msg_idlit_to_stbuf("345:Timed out")), "345 9 Timed out");
    EXPECT_EQ(msg_idlit_to_stbuf("no colon"), nullptr);

    // "% o" could be read as a conversion. The message has no arguments, so the form is not
    // formatted and the percent sign stays.
    parsed s(msg_string_to_structext("50% off"));
    ASSERT_NE(s.s, nullptr);
    EXPECT_STREQ(render_structext(nullptr, s.s), "50% off");
}

TEST(Stbuf, PopulateFallsBackToOverflowText)
{
    // The first text needs 15 bytes and the terminator, so it fits in 64. The second would need
    // 115, so a short replacement is written instead, itself a valid stbuf text: number 0 and a
    // form of 23 bytes.
    char buf[64];
    EXPECT_STREQ(msg_stbuf_populate(3, buf, sizeof buf, "%s", STX_KIND_TEXT, "ok"), "3 2 %s 1 0 2 ok");
    std::string big(100, 'q');
    EXPECT_STREQ(msg_stbuf_populate(3, buf, sizeof buf, "%s", STX_KIND_TEXT, big.c_str()),
                 "0 23 stbuf overflow, msgID:3");
}

TEST(Stxdrbuf, RenderedTextThenStbufAndBack)
{
    // The temporary string is gone once this statement ends, so everything below relies on the
    // message having copied the value.
    structext *s = msg_structext_create(21, "copied %s", STX_KIND_PATH, std::string(3000, 'p').c_str());
    size_t rlen = 0;
    char *text = msg_structext_to_stxdrbuf(s, &rlen);
    ASSERT_NE(text, nullptr);
    // The returned length covers the rendered text alone, 7 + 3000 bytes, without the blank that
    // follows. The parser needs it to find where the stbuf part begins.
    EXPECT_EQ(rlen, strlen("copied ") + 3000);
    EXPECT_EQ(std::string(text, rlen), std::string(render_structext(nullptr, s)));
    // Values are not cut in this form: the length field says 3000, where msg_structext_to_stbuf
    // would stop at 2047.
    EXPECT_EQ(std::string(text + rlen), " 21 9 copied %s 1 23 3000 " + std::string(3000, 'p'));

    structext back = {};
    ASSERT_EQ(msg_stxdrbuf_to_structext(text, &back, rlen), &back);
    EXPECT_EQ(strlen(back.args[0]->value), 3000u);
    EXPECT_STREQ(render_structext(nullptr, &back), render_structext(nullptr, s));
    msg_structext_free(&back);

    structext untouched = {};
    // A marker value: a refused text must leave the target as it was. The lengths tried are the
    // end of the text, where nothing follows, a place past the end, and 2, which falls inside
    // "copied" and not on the separating blank.
    untouched.msgnum = 55;
    EXPECT_EQ(msg_stxdrbuf_to_structext(text, &untouched, strlen(text)), nullptr);
    EXPECT_EQ(msg_stxdrbuf_to_structext(text, &untouched, strlen(text) + 100), nullptr);
    EXPECT_EQ(msg_stxdrbuf_to_structext(text, &untouched, 2), nullptr);
    EXPECT_EQ(untouched.msgnum, 55);
    EXPECT_EQ(untouched.form, nullptr);
    free(text);
    EXPECT_EQ(msg_structext_to_stxdrbuf(nullptr, &rlen), nullptr);
}

TEST(Xml, ElementLayoutWithAndWithoutArguments)
{
    EXPECT_EQ(take(msg_structext_to_xmlstr(msg_structext_create(4, "plain"))),
              "<MSG id=\"4\" form=\"plain\" argcount=\"0\"> </MSG>");
    // Special characters are escaped in the form as well as in the values. argdesc carries the
    // argument's kind, here 12 for the host and 1 for the integer. With no arguments, as above,
    // the MSGARGS element is left out.
    EXPECT_EQ(take(msg_xmlstr_create(5, "%s<%d>", STX_KIND_HOST, "a&\"b'", STX_KIND_INT, "1")),
              "<MSG id=\"5\" form=\"%s&lt;%d&gt;\" argcount=\"2\">  <MSGARGS>  "
              "<MSGARG arg=\"a&amp;&quot;b&apos;\" argdesc=\"12\"/>  <MSGARG arg=\"1\" argdesc=\"1\"/>  "
              "</MSGARGS> </MSG>");
}

TEST(Xml, RoundTripKeepsSpecialCharacters)
{
    // The value already contains "&lt;", which travels as "&amp;lt;". The reader must decode it
    // exactly once; a second pass would turn it into "<".
    structext *s = msg_structext_create(6, "a & b < c > \"d\" 'e' %s", STX_KIND_TEXT, "&lt; stays & <x>");
    std::string xml = take(msg_structext_to_xmlstr(s));
    structext *back = msg_xmlstr_to_structext(xml.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->msgnum, 6);
    EXPECT_STREQ(back->form, s->form);
    EXPECT_STREQ(back->args[0]->value, "&lt; stays & <x>");
    EXPECT_EQ(take(msg_stbuf_to_xmlstr(stbuf_of(s).c_str())), xml);
}

TEST(Xml, ReaderRefusesIncompleteElements)
{
    // The argcount attribute is required and must agree with the MSGARG elements inside the
    // message, so a count of 2 with a single element is refused just like a huge or negative one.
    const char *const bad[] = {
        "no element at all",
        "<MSG id=\"1\" form=\"x\" argcount=\"0\"> ",                           // no end tag
        "<MSG id=\"1\" form=\"x\"> </MSG>",                                    // no argcount
        "<MSG form=\"x\" argcount=\"0\"> </MSG>",                              // no id
        "<MSG id=\"1\" form=\"%s\" argcount=\"2\">  <MSGARGS>  <MSGARG arg=\"a\" argdesc=\"0\"/>  </MSGARGS> </MSG>",
        "<MSG id=\"1\" form=\"%s\" argcount=\"2000000000\"> </MSG>",           // count far beyond the text
        "<MSG id=\"1\" form=\"%s\" argcount=\"-1\"> </MSG>",                   // negative count
        "<MSG id=\"1\" form=\"x\" argcount=\"1\"> </MSG> <MSGARG arg=\"a\" argdesc=\"0\"/>", // argument outside
    };
    for (const char *t : bad) EXPECT_EQ(msg_xmlstr_to_structext(t), nullptr) << t;
}

TEST(Xml, ArgdescFiftyTwoIsPlainText)
{
    structext *s = msg_xmlstr_to_structext(
        "<MSG id=\"1\" form=\"%s\" argcount=\"1\">  <MSGARGS>  <MSGARG arg=\"0x1234\" argdesc=\"52\"/>  </MSGARGS> </MSG>");
    ASSERT_NE(s, nullptr);
    // The same rule as for stbuf texts: kind 52 becomes plain text on arrival, so the value is
    // shown as the characters "0x1234".
    EXPECT_EQ(s->args[0]->kind, STX_KIND_TEXT);
    EXPECT_STREQ(render_structext(nullptr, s), "0x1234");
}

TEST(Xml, RenderJoinsEveryElement)
{
    std::string a = take(msg_xmlstr_create(1, "first %s", STX_KIND_TEXT, "x"));
    std::string b = take(msg_xmlstr_create(2, "second"));
    // Text outside the elements is ignored and the malformed element is skipped, so the two good
    // messages are joined with ", ". If no element can be rendered, the result is null.
    std::string text = "junk " + a + " <MSG broken </MSG> " + b;
    EXPECT_STREQ(render_xmlstr(nullptr, text.c_str()), "first x, second");
    EXPECT_EQ(render_xmlstr(nullptr, "<MSG nothing here"), nullptr);
    EXPECT_EQ(is_structext_xml(text.c_str()), 1);
    EXPECT_EQ(is_structext_xml("<MSG without end"), 0);

    // The result lies in a literal buffer and is not freed, unlike that of msg_xmlstr_create,
    // which goes through take.
    char *lit = msg_xmlbuf_create(3, "in a literal buffer");
    EXPECT_STREQ(lit, "<MSG id=\"3\" form=\"in a literal buffer\" argcount=\"0\"> </MSG>");
}

TEST(Xml, NonI18NAttributeName)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"name_I18N", "name"}, {"aI18N", ""}, {"I18N", nullptr}, {"I18N_x", nullptr},
                 {"abc", nullptr},      {"x.I18NI18N", nullptr}};
    for (auto &c : cases) {
        char *r = get_nonI18N_attr(c.in);
        if (c.out == nullptr)
            EXPECT_EQ(r, nullptr) << c.in;
        else
            EXPECT_STREQ(r, c.out) << c.in;
        free(r);
    }
}

TEST(Vallist, StructextToValuesAndBack)
{
    structext *s = msg_structext_create(31, "%s=%d", STX_KIND_TEXT, "k", STX_KIND_INT, "4");
    vallist list = msg_structext_to_vallist(s);
    std::vector<std::string> values;
    for (val *v = list; v; v = v->next) values.push_back(v->text);
    // The order is number, form, count, then a kind and a value for each argument. No lengths are
    // needed, since each value is a separate list entry.
    EXPECT_EQ(values, (std::vector<std::string>{"31", "%s=%d", "2", "0", "k", "1", "4"}));
    structext *back = msg_vallist_to_structext(list);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(stbuf_of(back), stbuf_of(s));
    vallist_free(list);

    // The list ends before the count. This is refused, although an stbuf text that ends after the
    // form is accepted as a message without arguments.
    vallist shortlist = vallist_build("1", "form %s", nullptr);
    EXPECT_EQ(msg_vallist_to_structext(shortlist), nullptr);
    vallist_free(shortlist);
    vallist missing = vallist_build("1", "%s", "1000000", "0", "a", nullptr);
    EXPECT_EQ(msg_vallist_to_structext(missing), nullptr);
    vallist_free(missing);
}

TEST(Literals, MlitAndLiteralRendering)
{
    EXPECT_STREQ(msg_mlit_create(345, "Timed out"), "345:Timed out");
    EXPECT_STREQ(msg_string_to_mlit("x"), "0:x");
    EXPECT_STREQ(msg_lit_create(345, "Timed out"), "Timed out");
    EXPECT_STREQ(render_literal_id(nullptr, "345:Timed out", nullptr), "Timed out");
    const char *plain = "no id here";
    // This compares pointers: without a number to strip and without a buffer, the input itself is
    // returned. With a buffer, as below, the text is copied there and the buffer is returned.
    EXPECT_EQ(render_literal_id(nullptr, plain, nullptr), plain);
    char buf[KP_MSG_LITBUF_SIZE];
    EXPECT_EQ(render_literal_id(nullptr, "Unknown error code: 30", buf), buf);
    EXPECT_STREQ(buf, "Unknown error code: 30");
    std::string big(4000, 'l');
    // Literal rendering cuts the text, here from 4000 to 3071 characters.
    EXPECT_EQ(strlen(render_literal(1, nullptr, big.c_str(), nullptr)), 3071u);
    EXPECT_STREQ(get_localized_form(12, "de_DE.UTF-8", "form"), "form");
}

TEST(Literals, NumberTexts)
{
    EXPECT_STREQ(inttostr(-5), "-5");
    // The values are picked to be out of range for the neighbouring type: 4000000000 exceeds a
    // 32-bit int, and 18000000000000000000 exceeds a signed 64-bit long, so a signed conversion
    // would show a negative number.
    EXPECT_STREQ(uinttostr(4000000000u), "4000000000");
    EXPECT_STREQ(longtostr(-9000000000L), "-9000000000");
    EXPECT_STREQ(ulongtostr(18000000000000000000UL), "18000000000000000000");
    EXPECT_STREQ(floattostr(1.5), "1.500000");
    EXPECT_STREQ(chartostr('q'), "q");
    EXPECT_STREQ(ptrtostr(nullptr), "(nil)");
}

TEST(Buffers, LiteralBuffersRotateThroughTwoHundred)
{
    char *first = msg_next_litbuf();
    // A full turn is the first call plus COUNT - 1 more, none of which may return the first buffer
    // again; the next call must. This holds from any starting place, so earlier use of the buffers
    // does not matter.
    for (int i = 0; i < KP_MSG_LITBUF_COUNT - 1; i++) EXPECT_NE(msg_next_litbuf(), first);
    EXPECT_EQ(msg_next_litbuf(), first);
    char *r = msg_next_renderbuf();
    for (int i = 0; i < KP_MSG_RENDERBUF_COUNT - 1; i++) msg_next_renderbuf();
    EXPECT_EQ(msg_next_renderbuf(), r);
}

} // namespace
