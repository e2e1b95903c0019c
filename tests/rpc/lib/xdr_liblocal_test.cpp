// XDR of the library's records: value and attribute lists (round trips over a
// stream that knows its size and one that does not, damaged and hostile
// input), error objects and structured messages in their text forms (readable
// as plain text by older peers), old-style error pairs and digests, and
// release of everything decoding allocated.
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <functional>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<unsigned char>;

// A stream over bytes kept alive by the stream itself.
struct stream {
    bytes data;
    XDR x;
    // The bytes are moved into the member before the body runs, so x points into the stream's own
    // buffer and stays valid as long as the stream does.
    stream(bytes b, xdr_op op) : data(std::move(b))
    {
        __krzm_xdrmem_create(&x, data.data(), (unsigned int)data.size(), op);
    }
    // A copy's x would still point into the first object's data, so copying is ruled out.
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;
};

// Runs fn over a 256 KiB buffer, far more than the longest text encoded here (70000 bytes), and
// cuts the buffer to the position reached, so the size of the result is the encoded length. fn has
// to return exactly 1. A failure is recorded but the helper still returns what was written so far.
template <class F> bytes encode_with(F fn)
{
    bytes buf(1 << 18);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_EQ(fn(&x), 1);
    buf.resize(xdr_getpos(&x));
    return buf;
}

// Big-endian word followed by text and zero padding: a counted text as peers send it.
bytes counted(const std::string &text)
{
    // The size counts embedded NULs, so a text such as "shown", NUL, "junk" goes out whole with a
    // length of 10.
    uint32_t n = (uint32_t)text.size();
    bytes b{(unsigned char)(n >> 24), (unsigned char)(n >> 16), (unsigned char)(n >> 8), (unsigned char)n};
    b.reserve(b.size() + text.size() + 3);
    b.insert(b.end(), text.begin(), text.end());
    // The length word is itself four bytes, so the total size gives the right padding: "disk full"
    // makes 4 + 9 = 13 bytes and gets three zeros, 16 in all. The reserve above allows for those
    // three at most.
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

// Used for codes, bare length words and the presence and "more" words of lists, so expected wires
// can be spelled out by hand.
bytes word(uint32_t v)
{
    return {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
}

// Takes a by value, so the caller's bytes stay as they were and calls can be nested to build a
// wire from left to right.
bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The text carried by a counted text at the start of wire.
std::string counted_at(const bytes &wire, size_t off)
{
    // Each byte is widened to uint32_t before the shift, so a byte of 0x80 or more does not land
    // in the sign bit of an int. The wire must hold the length word and all the bytes it announces
    // from off on.
    uint32_t n = (uint32_t)wire[off] << 24 | (uint32_t)wire[off + 1] << 16 | (uint32_t)wire[off + 2] << 8 |
                 wire[off + 3];
    return std::string(wire.begin() + off + 4, wire.begin() + off + 4 + n);
}

// Releases a decoded message by running the same routine over __xdr, then checks that the members
// are back to null and zero. The struct itself belongs to the caller and is usually a local
// variable.
void release(structext *s)
{
    XDR *x = &__xdr;
    EXPECT_EQ(xdr_structext(x, s), 1);
    EXPECT_EQ(s->form, nullptr);
    EXPECT_EQ(s->args, nullptr);
    EXPECT_EQ(s->argcount, 0);
}

// As above for an error object; the nested structured message must be emptied in the same pass.
void release(errinfo *e)
{
    EXPECT_EQ(xdr_errinfo(&__xdr, e), 1);
    EXPECT_EQ(e->text, nullptr);
    EXPECT_EQ(e->program, nullptr);
    EXPECT_EQ(e->stx.form, nullptr);
}

TEST(XdrStructext, RoundTripCarriesRenderedTextThenFields)
{
    structext src = {};
    // Arguments follow the form as pairs of kind and text, so even the number 42 is handed over as
    // a string.
    ASSERT_NE(
        msg_structext_populate(&src, 1234, "File %s has %d bytes", STX_KIND_PATH, "/a b", STX_KIND_INT, "42"),
        nullptr);
    bytes wire = encode_with([&](XDR *x) { return xdr_structext(x, &src); });
    std::string text = counted_at(wire, 0);
    // An older peer reading a plain string stops at the NUL after the rendered text.
    ASSERT_GT(text.size(), strlen("File /a b has 42 bytes"));
    EXPECT_EQ(std::string(text.c_str()), "File /a b has 42 bytes");
    EXPECT_EQ(text[strlen("File /a b has 42 bytes")], '\0');

    stream in(wire, XDR_DECODE);
    structext out = {};
    ASSERT_EQ(xdr_structext(&in.x, &out), 1);
    // Nothing left over means that the decode consumed the zero padding behind the text as well.
    EXPECT_EQ(xdr_remaining(&in.x), 0u);
    EXPECT_EQ(out.msgnum, 1234);
    EXPECT_STREQ(out.form, "File %s has %d bytes");
    ASSERT_EQ(out.argcount, 2);
    EXPECT_EQ(out.args[0]->kind, STX_KIND_PATH);
    EXPECT_STREQ(out.args[0]->value, "/a b");
    EXPECT_EQ(out.args[1]->kind, STX_KIND_INT);
    EXPECT_STREQ(out.args[1]->value, "42");
    release(&out);
    // src was filled by msg_structext_populate and goes back through its counterpart; only decoded
    // messages go through release.
    msg_structext_depopulate(&src);
}

TEST(XdrStructext, PlainTextsBecomeFormsWithoutArguments)
{
    // The explicit length 10 in the third case keeps the NUL and "junk" in the std::string;
    // without it the text would end at "shown" and repeat the second case.
    struct {
        bytes wire;
        const char *form;
    } cases[] = {
        {counted(""), ""},                                  // empty
        {counted("old peer 100%"), "old peer 100%"},        // no NUL: an older peer
        {counted(std::string("shown\0junk", 10)), "shown"}, // fields that do not parse
    };
    for (auto &c : cases) {
        stream in(c.wire, XDR_DECODE);
        structext out = {};
        ASSERT_EQ(xdr_structext(&in.x, &out), 1) << c.form;
        EXPECT_EQ(out.msgnum, 0);
        EXPECT_STREQ(out.form, c.form);
        EXPECT_EQ(out.argcount, 0);
        EXPECT_EQ(out.args, nullptr);
        release(&out);
    }
}

TEST(XdrStructext, PeerMessageNumberedAsAFreeSlotArrivesAsZero)
{
    // -5 marks a free ring slot; a peer's message numbered so must not pose as one.
    std::string st("x v\0-5 4 x %s 1 0 1 v", 21);
    stream in(counted(st), XDR_DECODE);
    structext out = {};
    ASSERT_EQ(xdr_structext(&in.x, &out), 1);
    EXPECT_EQ(out.msgnum, 0);
    EXPECT_STREQ(render_structext(nullptr, &out), "x v");
    // kept must own its strings, since out is released on the next line while kept is still read
    // at the end of the test.
    errinfo *kept = msg_create_from_structext(0, &out);
    release(&out);

    // The literal is split after the NUL because "\01" would be read as one octal escape. In
    // pieces it is 4 + 31 = 35 characters. The text above needs no split, as the '-' after its NUL
    // is no octal digit.
    stream ein(cat(word(3), counted(std::string("x v\0"
                                                "1 2 3 4 h 1 p -5 4 x %s 1 0 1 v",
                                                35))),
               XDR_DECODE);
    errinfo eout = {};
    ASSERT_EQ(xdr_errinfo(&ein.x, &eout), 1);
    EXPECT_EQ(eout.stx.msgnum, 0);
    EXPECT_STREQ(eout.text, "x v");
    errinfo *dup = err_dup(&eout);
    release(&eout);
    // Under the leak checker: the ring frees both copies when it comes back to them.
    for (int i = 0; i < 64; i++)
        msg_create(2, 0, "filler");
    // Both pointers name ring slots, which the 64 filler messages have passed through, so reading
    // them is valid but the earlier text must be gone.
    EXPECT_STREQ(kept->text, "filler");
    EXPECT_STREQ(dup->text, "filler");
}

TEST(XdrStructext, NoFormSendsTheEmptyText)
{
    // A message with a null form is no error: it encodes as a zero length word and nothing else.
    structext empty = {};
    EXPECT_EQ(encode_with([&](XDR *x) { return xdr_structext(x, &empty); }), word(0));
}

TEST(XdrStructext, TruncatedOrOversizeTextFails)
{
    // The first case announces nine bytes and carries two. The others announce lengths just below
    // 2^32, where rounding up or adding room for a terminator can wrap: 0xFFFFFFFC + 4 is 0 in 32
    // bits.
    struct {
        bytes wire;
    } cases[] = {
        {bytes{0, 0, 0, 9, 'a', 'b'}},
        {word(0xFFFFFFFCu)},
        {cat(word(0xFFFFFFF0u), bytes(8, 'a'))}, // twelve bytes once asked for about 4 GB
    };
    for (auto &c : cases) {
        stream in(c.wire, XDR_DECODE);
        structext out = {};
        EXPECT_EQ(xdr_structext(&in.x, &out), 0);
        // A null form after the failure means there is nothing to release, which is why release is
        // not called here.
        EXPECT_EQ(out.form, nullptr);
    }
}

TEST(XdrErrinfo, RoundTripKeepsEveryField)
{
    errinfo *src = msg_create(4711, 10000 * ERR_TYPE_SYSTEM + 3000 + 5, "Cannot open %s: %s", STX_KIND_PATH,
                              "/tmp/x y", STX_KIND_ERRTEXT, "No such file");
    ASSERT_NE(src, nullptr);
    // If the program name is null, a heap copy of "prog" stands in, so that the field has a text
    // to carry and the string comparison below has something to compare.
    src->program = src->program ? src->program : strdup("prog");
    bytes wire = encode_with([&](XDR *x) { return xdr_errinfo(x, src); });
    // The code travels as a plain word ahead of the text, so the counted text starts at offset 4.
    EXPECT_EQ(bytes(wire.begin(), wire.begin() + 4), word((uint32_t)src->code));
    std::string text = counted_at(wire, 4);
    EXPECT_EQ(std::string(text.c_str()), src->text);

    stream in(wire, XDR_DECODE);
    errinfo out = {};
    ASSERT_EQ(xdr_errinfo(&in.x, &out), 1);
    EXPECT_EQ(xdr_remaining(&in.x), 0u);
    EXPECT_EQ(out.code, src->code);
    EXPECT_STREQ(out.text, src->text);
    EXPECT_EQ(out.time, src->time);
    EXPECT_EQ(out.thread, src->thread);
    EXPECT_EQ(out.pid, src->pid);
    EXPECT_EQ(out.activity_id, src->activity_id);
    EXPECT_STREQ(out.host, src->host);
    EXPECT_STREQ(out.program, src->program);
    EXPECT_EQ(out.stx.msgnum, 4711);
    EXPECT_STREQ(out.stx.form, "Cannot open %s: %s");
    ASSERT_EQ(out.stx.argcount, 2);
    EXPECT_STREQ(out.stx.args[0]->value, "/tmp/x y");
    release(&out);
    err_free(src);
}

TEST(XdrErrinfo, OldPeerPlainTextBecomesTheMessage)
{
    // The text has no NUL and so no fields behind it; all of it becomes the message and the code
    // comes from the word in front.
    stream in(cat(word(23001), counted("disk full")), XDR_DECODE);
    errinfo out = {};
    ASSERT_EQ(xdr_errinfo(&in.x, &out), 1);
    EXPECT_EQ(out.code, 23001);
    EXPECT_STREQ(out.text, "disk full");
    release(&out);
}

TEST(XdrErrinfo, EmptyTextAndUnparsableFields)
{
    {
        stream in(cat(word(5), counted("")), XDR_DECODE);
        errinfo out = {};
        ASSERT_EQ(xdr_errinfo(&in.x, &out), 1);
        EXPECT_EQ(out.code, 5);
        // An empty text arrives as an empty string, not as null, so callers can print it without a
        // check.
        EXPECT_STREQ(out.text, "");
        release(&out);
    }
    {
        // The message survives a tail this side cannot read.
        stream in(cat(word(7), counted(std::string("kept\0not fields", 15))), XDR_DECODE);
        errinfo out = {};
        ASSERT_EQ(xdr_errinfo(&in.x, &out), 1);
        EXPECT_EQ(out.code, 7);
        EXPECT_STREQ(out.text, "kept");
        release(&out);
    }
}

TEST(XdrErrinfo, ErrorsWithoutTextOrStructureEncodeAsText)
{
    // With neither a text nor a form, the error still encodes: its code, then a zero length.
    errinfo none = {};
    none.code = 5;
    EXPECT_EQ(encode_with([&](XDR *x) { return xdr_errinfo(x, &none); }), cat(word(5), word(0)));

    errinfo plain = {};
    plain.code = 9;
    // The cast is harmless only because this object is encoded and never released: a string
    // literal must not reach free.
    plain.text = const_cast<char *>("just text");
    EXPECT_EQ(encode_with([&](XDR *x) { return xdr_errinfo(x, &plain); }),
              cat(word(9), counted("just text")));
}

TEST(XdrErrinfo, TruncatedStreamFails)
{
    // Eight bytes are announced and one is there, so the code can be read but the text cannot.
    stream in(cat(word(5), bytes{0, 0, 0, 8, 'x'}), XDR_DECODE);
    errinfo out = {};
    EXPECT_EQ(xdr_errinfo(&in.x, &out), 0);
    EXPECT_EQ(out.text, nullptr);
    // Two bytes cannot even hold the code. Using out again loses nothing, because the check before
    // it showed that its text is still null.
    stream nocode(bytes{0, 0}, XDR_DECODE);
    EXPECT_EQ(xdr_errinfo(&nocode.x, &out), 0);
    stream huge(cat(word(5), cat(word(0xFFFFFFF0u), bytes(4, 'a'))), XDR_DECODE);
    EXPECT_EQ(xdr_errinfo(&huge.x, &out), 0);
    EXPECT_EQ(out.text, nullptr);
}

TEST(XdrOlderrinfo, RoundTripAndTextLimit)
{
    olderrinfo src = {42, const_cast<char *>("old text")};
    bytes wire = encode_with([&](XDR *x) { return xdr_olderrinfo(x, &src); });
    // The old form is the code and the counted text alone, with no NUL and no fields behind it.
    EXPECT_EQ(wire, cat(word(42), counted("old text")));
    stream in(wire, XDR_DECODE);
    olderrinfo out = {};
    ASSERT_EQ(xdr_olderrinfo(&in.x, &out), 1);
    EXPECT_EQ(out.code, 42);
    EXPECT_STREQ(out.text, "old text");
    // xdr_untyped turns the typed routine into one that __krzm_xdr_free can call with a plain
    // pointer. The null check after it shows that out can be used for the next decode.
    __krzm_xdr_free(xdr_untyped<olderrinfo, xdr_olderrinfo>, &out);
    EXPECT_EQ(out.text, nullptr);

    // The text is one character above the limit and all its bytes are present, so only the limit
    // can be what makes the decode fail.
    stream big(cat(word(1), counted(std::string(XDR_ERRTEXT_MAX + 1, 'x'))), XDR_DECODE);
    EXPECT_EQ(xdr_olderrinfo(&big.x, &out), 0);
    EXPECT_EQ(out.text, nullptr);
}

TEST(XdrShaDigest, TwentyBytesAsTheyAre)
{
    unsigned char d[XDR_SHA_DIGEST_LEN];
    // The bytes start at 0xF0 and wrap to 0x00 at i = 16, so the digest holds both high bytes and
    // a zero, which text or sign handling would damage.
    for (int i = 0; i < XDR_SHA_DIGEST_LEN; i++)
        d[i] = (unsigned char)(0xF0 + i);
    bytes wire = encode_with([&](XDR *x) { return xdr_sha_digest(x, d); });
    // A digest has a fixed size, so no length word goes in front of it.
    EXPECT_EQ(wire, bytes(d, d + XDR_SHA_DIGEST_LEN));
    stream in(wire, XDR_DECODE);
    unsigned char out[XDR_SHA_DIGEST_LEN] = {};
    ASSERT_EQ(xdr_sha_digest(&in.x, out), 1);
    EXPECT_EQ(memcmp(out, d, sizeof d), 0);
}

// ---- value and attribute lists ----

// A memory stream that cannot say how many bytes it holds, as a stream fed
// from a peer; it keeps the largest read asked of it.
struct trickle {
    bytes data;
    XDR x;
    // A private copy of the operations table, so that replacing two entries does not change other
    // memory streams.
    xdr_ops ops;
    // The replacement functions are lambdas without captures and cannot reach the object, so what
    // they need is static. largest therefore belongs to the trickle built last.
    static inline const xdr_ops *mem = nullptr;
    static inline unsigned int largest = 0;
    explicit trickle(bytes b) : data(std::move(b))
    {
        __krzm_xdrmem_create(&x, data.data(), (unsigned int)data.size(), XDR_DECODE);
        // The table must be saved before x_ops is replaced; otherwise x_getbytes would forward to
        // itself without end.
        mem = x.x_ops;
        ops = *mem;
        // Every request but the flush is refused, including the one for the bytes left, so a
        // decoder cannot check a length word against the size of the stream.
        ops.x_control = [](XDR *, int request, void *) -> bool_t { return request == XDR_CTL_FLUSH; };
        ops.x_getbytes = [](XDR *xs, char *p, unsigned int n) -> bool_t {
            largest = n > largest ? n : largest;
            return mem->x_getbytes(xs, p, n);
        };
        x.x_ops = &ops;
        largest = 0;
    }
    // x.x_ops points at the ops member of this very object, so a copy would use the table of
    // another one.
    trickle(const trickle &) = delete;
    trickle &operator=(const trickle &) = delete;
};

// An attribute list as text lines "name=v1,v2" (no values: "name"), to compare lists whole.
std::string show(const attr *a)
{
    std::string s;
    for (; a != nullptr; a = a->next) {
        s += a->name;
        // The separator is "=" before the first value and "," afterwards. An attribute with one
        // empty value shows as "name=" and one without values as "name", so the two cannot be
        // confused.
        const char *sep = "=";
        for (const val *v = a->values; v != nullptr; v = v->next, sep = ",")
            s += sep + std::string(v->text);
        s += "\n";
    }
    return s;
}

// Each value is closed by "|", so an empty one still shows: "" followed by "abc" gives "|abc|". A
// null list gives an empty string.
std::string show(const val *v)
{
    std::string s;
    for (; v != nullptr; v = v->next)
        s += std::string(v->text) + "|";
    return s;
}

bytes string_word(const std::string &text)
{
    return counted(text);
}

TEST(XdrAttrlist, RoundTripsOverBothStreamKindsAndReleasesEverything)
{
    std::string big(5000, 'v');
    attrlist src = nullptr;
    // The list mixes the edge cases: an empty value, several values under one name, a long value,
    // a name of 64 characters, which is the longest that passes, and an attribute with no values
    // at all.
    attrlist_addempty(&src, "empty value", "");
    attrlist_add(&src, "client", "alpha");
    attrlist_add(&src, "client", "bb");
    attrlist_add(&src, "client", big.c_str());
    attrlist_add(&src, std::string(64, 'n').c_str(), "x");
    attrlist_add(&src, "novalues", nullptr);
    std::string want = show(src);

    bytes wire = encode_with([&](XDR *x) { return xdr_attrlist_p(x, &src); });
    // Kind 0 is a memory stream that can tell its size, kind 1 the trickle that cannot; both must
    // give the same list.
    for (int kind = 0; kind < 2; kind++) {
        attrlist out = nullptr;
        if (kind == 0) {
            stream in(wire, XDR_DECODE);
            ASSERT_EQ(xdr_attrlist_p(&in.x, &out), 1);
            EXPECT_EQ(xdr_remaining(&in.x), 0u);
        } else {
            trickle in(wire);
            ASSERT_EQ(xdr_attrlist_p(&in.x, &out), 1);
        }
        EXPECT_EQ(show(out), want) << kind;
        // The free direction gets the address of the list pointer, so it can release every element
        // and also set the pointer to null.
        __krzm_xdr_free(xdr_untyped<attrlist, xdr_attrlist_p>, &out);
        EXPECT_EQ(out, nullptr);
    }

    // The reference form carries no presence word, and decodes again into what it decoded before.
    bytes ref = encode_with([&](XDR *x) { return xdr_attrlist_ref(x, &src); });
    EXPECT_EQ(bytes(wire.begin() + 4, wire.end()), ref);
    attrlist out = nullptr;
    // The second round decodes into the list left by the first, so the result must match again
    // without doubled entries or leaked elements.
    for (int round = 0; round < 2; round++) {
        stream in(ref, XDR_DECODE);
        ASSERT_EQ(xdr_attrlist_ref(&in.x, &out), 1);
        EXPECT_EQ(show(out), want);
    }
    __krzm_xdr_free(xdr_untyped<attrlist, xdr_attrlist_ref>, &out);
    EXPECT_EQ(out, nullptr);
    attrlist_free(src);
}

TEST(XdrAttrlist, OneAttributeWithoutValuesIsSixteenBytes)
{
    attrlist src = nullptr;
    attrlist_add(&src, "name", nullptr);
    bytes wire = encode_with([&](XDR *x) { return xdr_attrlist(x, src); });
    // The length word, the four letters of "name", a zero for no values and a zero for no further
    // attribute: 4 + 4 + 4 + 4 bytes.
    EXPECT_EQ(wire, cat(cat(string_word("name"), word(0)), word(0)));
    attrlist_free(src);
}

TEST(XdrAttrlist, NameOfSixtyFiveCharactersFailsBothWays)
{
    attrlist src = nullptr;
    attrlist_add(&src, std::string(65, 'n').c_str(), "v");
    bytes buf(512);
    XDR x;
    // The stream is set up by hand because encode_with expects success. 512 bytes are ample for
    // this list, so the failure comes from the name and not from lack of room.
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_EQ(xdr_attrlist(&x, src), 0);
    attrlist_free(src);
}

TEST(XdrAttrlist, DecodeIntoAListLeftFromAnEarlierDecodeFitsTheNewNames)
{
    // The second list's names are longer than what the first decode allocated for.
    attrlist a = nullptr, b = nullptr;
    attrlist_add(&a, "x", "1");
    attrlist_add(&a, "y", "2");
    attrlist_add(&b, "first", "1");
    attrlist_add(&b, std::string(64, 's').c_str(), std::string(300, 'v').c_str());
    bytes wa = encode_with([&](XDR *x) { return xdr_attrlist(x, a); });
    bytes wb = encode_with([&](XDR *x) { return xdr_attrlist(x, b); });
    // xdr_attrlist decodes into an element the caller provides, which needs room for the name
    // behind the struct. It is zeroed so that the decode finds null pointers and not garbage.
    attr *first = static_cast<attr *>(calloc(1, XDR_ATTR_DECODE_SIZE));
    stream ia(wa, XDR_DECODE), ib(wb, XDR_DECODE);
    ASSERT_EQ(xdr_attrlist(&ia.x, first), 1);
    // The second element was made for the name "y" and now has to take one of 64 characters;
    // keeping the old block would write past its end.
    ASSERT_EQ(xdr_attrlist(&ib.x, first), 1);
    EXPECT_EQ(show(first), show(b));
    // This releases what hangs off the first element but not the element itself, which came from
    // calloc here and is freed separately.
    __krzm_xdr_free(xdr_untyped<attr, xdr_attrlist>, first);
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(first->values, nullptr);
    free(first);
    attrlist_free(a);
    attrlist_free(b);
}

TEST(XdrVallist, NullListIsOneWordAndValuesRoundTrip)
{
    vallist none = nullptr;
    bytes w0 = encode_with([&](XDR *x) { return xdr_vallist_p(x, &none); });
    EXPECT_EQ(w0, word(0));
    // The pointer starts out non-null, so decoding a zero presence word must release the stale
    // value as well as set the pointer to null.
    vallist out = val_new("stale");
    stream in0(w0, XDR_DECODE);
    ASSERT_EQ(xdr_vallist_p(&in0.x, &out), 1);
    EXPECT_EQ(out, nullptr);

    vallist src = val_new("");
    src->next = val_new("abc");
    src->next->next = val_new(std::string(70000, 'q').c_str());
    bytes wire = encode_with([&](XDR *x) { return xdr_vallist_p(x, &src); });
    // The first twelve bytes are the presence word, the zero length of the empty value and the
    // word saying that another value follows.
    EXPECT_EQ(bytes(wire.begin(), wire.begin() + 12), cat(cat(word(1), word(0)), word(1)));
    for (int kind = 0; kind < 2; kind++) {
        // Each round starts with a value already in place, which the decode has to reuse or
        // release on its way to the new list.
        out = val_new("in the way");
        if (kind == 0) {
            stream in(wire, XDR_DECODE);
            ASSERT_EQ(xdr_vallist_p(&in.x, &out), 1);
        } else {
            trickle in(wire);
            ASSERT_EQ(xdr_vallist_p(&in.x, &out), 1);
        }
        EXPECT_EQ(show(out), show(src));
        __krzm_xdr_free(xdr_untyped<vallist, xdr_vallist_p>, &out);
        EXPECT_EQ(out, nullptr);
    }

    // Into the caller's first element, which has room for its text.
    val *first = static_cast<val *>(calloc(1, sizeof(val) + 16));
    bytes two = cat(cat(cat(string_word("one"), word(1)), string_word("two words")), word(0));
    stream in(two, XDR_DECODE);
    ASSERT_EQ(xdr_vallist(&in.x, first), 1);
    EXPECT_EQ(show(first), "one|two words|");
    __krzm_xdr_free(xdr_untyped<val, xdr_vallist>, first);
    EXPECT_EQ(first->next, nullptr);
    free(first);
    vallist_free(src);
}

// Damaged lists: each decode fails, what it made stays linked, and the free direction releases it
// (the leak checker watches). A hostile length word costs no allocation beyond one piece.
TEST(XdrAttrlist, DamagedListsFailAndReleaseWhatWasDecoded)
{
    // Announces 4294967280 bytes and supplies eight.
    bytes huge = cat(word(0xFFFFFFF0u), bytes(8, 'a'));
    // The words after a name or a value are yes-or-no flags, so a 2 must be refused and not taken
    // for true. The other cases break the limit on names, cut the data short or announce an
    // impossible length.
    struct {
        const char *what;
        bytes wire;
    } cases[] = {
        {"values word 2", cat(cat(string_word("a"), word(2)), word(0))},
        {"more word 2", cat(cat(string_word("a"), word(0)), word(2))},
        {"value follows word 2",
         cat(cat(cat(cat(string_word("a"), word(1)), string_word("v")), word(2)), word(0))},
        {"first name of 65", cat(cat(string_word(std::string(65, 'n')), word(0)), word(0))},
        {"second name of 65",
         cat(cat(cat(cat(string_word("a"), word(0)), word(1)), string_word(std::string(65, 'n'))), word(0))},
        {"cut in a value", cat(cat(string_word("a"), word(1)), bytes{0, 0, 0, 9, 'v', 'v'})},
        {"cut after a value", cat(cat(string_word("a"), word(1)), string_word("value"))},
        {"hostile value length", cat(cat(string_word("a"), word(1)), huge)},
        {"value length above the limit", cat(cat(string_word("a"), word(1)), word(0xFFFFFFFCu))},
        {"empty", bytes{}},
    };
    for (auto &c : cases) {
        for (int kind = 0; kind < 2; kind++) {
            attrlist out = nullptr;
            // The leading word 1 says that a list is present, so the decode gets as far as the
            // damage. Both streams are built in each round and kind picks the one that is read.
            stream in(cat(word(1), c.wire), XDR_DECODE);
            trickle tin(cat(word(1), c.wire));
            EXPECT_EQ(xdr_attrlist_p(kind == 0 ? &in.x : &tin.x, &out), 0) << c.what << " " << kind;
            if (kind == 1) {
                // Building tin reset largest to 0, so the figure covers this decode alone: however
                // long the announced value, no single read may ask for more than one piece.
                EXPECT_LE(trickle::largest, XDR_DECODE_PIECE) << c.what;
            }
            // Runs after a failed decode, so whatever that decode left in out must be a
            // well-formed list or null.
            __krzm_xdr_free(xdr_untyped<attrlist, xdr_attrlist_p>, &out);
            EXPECT_EQ(out, nullptr);
        }
    }
    // The same kinds of damage for a bare value list: a bad flag, an impossible length and a flag
    // promising a value that never comes.
    for (bytes wire : {cat(cat(string_word("v"), word(2)), word(0)), huge, cat(string_word("v"), word(1))}) {
        vallist out = nullptr;
        trickle in(cat(word(1), wire));
        EXPECT_EQ(xdr_vallist_p(&in.x, &out), 0);
        __krzm_xdr_free(xdr_untyped<vallist, xdr_vallist_p>, &out);
        EXPECT_EQ(out, nullptr);
    }
    // Here the presence word itself is 2, which is neither a list nor its absence.
    stream bad(word(2), XDR_DECODE);
    vallist out = nullptr;
    EXPECT_EQ(xdr_vallist_p(&bad.x, &out), 0);
}

} // namespace
