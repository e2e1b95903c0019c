// XDR streams and routines: the big-endian wire layout peers read, stream
// limits, bounded counts from the wire, and release of what decoding allocated.
#include "rpc/lib/xdr.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <functional>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<unsigned char>;

// Encodes through fn into a fresh buffer and returns what was written.
template <class F>
bytes encode_with(F fn, size_t room = 4096)
{
    // A memory stream fails at its end and does not grow, so room must cover the whole encoding,
    // length words and padding included. Callers with large values pass their own figure.
    bytes buf(room);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_EQ(fn(&x), 1);
    buf.resize(xdr_getpos(&x));
    return buf;
}

// A stream over bytes kept alive by the stream itself.
struct stream {
    bytes data;
    XDR x;
    // The bytes are moved in before the stream is created, because the stream keeps a pointer into
    // this object's own storage.
    stream(bytes b, xdr_op op) : data(std::move(b))
    {
        __krzm_xdrmem_create(&x, data.data(), (unsigned int)data.size(), op);
    }
    // A copied stream would still point into the buffer of the object it was copied from.
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;
};

// Encodes value, compares with wire, decodes wire and compares with decoded.
template <class T>
void scalar_case(const char *what, bool_t (*proc)(XDR *, T *), T value, const bytes &wire, T decoded)
{
    // The label is added to any failure reported below, since many types pass through this one
    // function.
    SCOPED_TRACE(what);
    T v = value;
    EXPECT_EQ(encode_with([&](XDR *x) { return proc(x, &v); }), wire);
    stream in(wire, XDR_DECODE);
    T out{};
    EXPECT_EQ(proc(&in.x, &out), 1);
    // The expected result is given apart from value because some types do not round trip: a long
    // of -1 comes back as 4294967295.
    EXPECT_EQ(out, decoded);
    // Nothing may be left over, which proves that the decoder consumed the same number of bytes as
    // the encoder wrote.
    EXPECT_EQ(xdr_remaining(&in.x), 0u);
}

TEST(XdrScalars, WireLayoutAndDecodeRules)
{
    scalar_case<int>("int", __krzm_xdr_int, -2, {0xFF, 0xFF, 0xFF, 0xFE}, -2);
    scalar_case<unsigned int>("u_int", __krzm_xdr_u_int, 0x01020304u, {1, 2, 3, 4}, 0x01020304u);
    scalar_case<int32_t>("int32_t", __krzm_xdr_int32_t, INT32_MIN, {0x80, 0, 0, 0}, INT32_MIN);
    scalar_case<uint32_t>("uint32_t", __krzm_xdr_uint32_t, 0xDEADBEEFu, {0xDE, 0xAD, 0xBE, 0xEF},
                          0xDEADBEEFu);
    scalar_case<enum_t>("enum", __krzm_xdr_enum, 7, {0, 0, 0, 7}, 7);
    // A long carries only its low 32 bits and comes back zero-extended.
    scalar_case<long>("long -1", __krzm_xdr_long, -1L, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295L);
    // Bit 32 is dropped without an error: 0x100000005 is sent as 5.
    scalar_case<long>("long high bits", __krzm_xdr_long, 0x100000005L, {0, 0, 0, 5}, 5L);
    // The upper half is lost here too, and the decoded value has zeros there, not copies of the
    // top bit of 0x80000000.
    scalar_case<unsigned long>("u_long", __krzm_xdr_u_long, 0xFFFFFFFF80000000ul, {0x80, 0, 0, 0},
                               0x80000000ul);
    // Signed small types are widened with their sign, so -2 fills the word as FF FF FF FE. The
    // unsigned short below is widened with zeros, so the same 16 bits give 00 00 FF FE.
    scalar_case<short>("short", __krzm_xdr_short, (short)-2, {0xFF, 0xFF, 0xFF, 0xFE}, (short)-2);
    scalar_case<unsigned short>("u_short", __krzm_xdr_u_short, (unsigned short)0xFFFE,
                                {0, 0, 0xFF, 0xFE}, (unsigned short)0xFFFE);
    scalar_case<char>("char", __krzm_xdr_char, (char)0xFF, {0xFF, 0xFF, 0xFF, 0xFF}, (char)0xFF);
    scalar_case<char>("u_char", __krzm_xdr_u_char, 'A', {0, 0, 0, 0x41}, 'A');
    // Truth is normalised when encoding: 5 leaves as 1, so a peer sees just 0 or 1.
    scalar_case<bool_t>("bool", __krzm_xdr_bool, 5, {0, 0, 0, 1}, 1);
    scalar_case<int64_t>("int64_t", __krzm_xdr_int64_t, 0x0102030405060708LL,
                         {1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708LL);
    scalar_case<uint64_t>("uint64_t", __krzm_xdr_uint64_t, 0xFEDCBA9876543210ULL,
                          {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}, 0xFEDCBA9876543210ULL);
    scalar_case<float>("float", __krzm_xdr_float, 1.0f, {0x3F, 0x80, 0, 0}, 1.0f);
    // -2.5 is -1.25 x 2, so the sign bit and the exponent field 0x400 give C00, and the fraction
    // .25 gives the 4 that follows.
    scalar_case<double>("double", __krzm_xdr_double, -2.5, {0xC0, 0x04, 0, 0, 0, 0, 0, 0}, -2.5);
    // A time also travels as its low 32 bits, so 0x123456789 loses its leading 1. Unlike a long,
    // it is sign-extended on return: the next case gets -1 back from four FF bytes.
    scalar_case<time_t>("time_t", __krzm_xdr_time_t, (time_t)0x123456789LL, {0x23, 0x45, 0x67, 0x89},
                        (time_t)0x23456789);
    scalar_case<time_t>("time_t negative", __krzm_xdr_time_t, (time_t)-1, {0xFF, 0xFF, 0xFF, 0xFF},
                        (time_t)-1);
    // The same four FF bytes that the plain long routine reads as 4294967295 come back as -1 here,
    // because this routine extends the sign.
    scalar_case<long>("shorten", xdr_shorten, -1L, {0xFF, 0xFF, 0xFF, 0xFF}, -1L);
    scalar_case<unsigned long>("u_shorten", xdr_u_shorten, 0x1FFFFFFFFul, {0xFF, 0xFF, 0xFF, 0xFF},
                               0xFFFFFFFFul);
}

TEST(XdrScalars, DecodeKeepsOnlyTheLowBitsOfWideWords)
{
    // Three words, each wider than its target. 0x0001FFFE keeps FFFE, which is -2 as a short;
    // 0x00000141 keeps 41, which is 'A'; and 7 becomes true.
    stream in({0x00, 0x01, 0xFF, 0xFE, 0x00, 0x00, 0x01, 0x41, 0x00, 0x00, 0x00, 0x07}, XDR_DECODE);
    short s = 0;
    char c = 0;
    bool_t b = 0;
    ASSERT_EQ(__krzm_xdr_short(&in.x, &s), 1);
    ASSERT_EQ(__krzm_xdr_char(&in.x, &c), 1);
    ASSERT_EQ(__krzm_xdr_bool(&in.x, &b), 1);
    EXPECT_EQ(s, -2);
    EXPECT_EQ(c, 'A');
    EXPECT_EQ(b, 1); // any non-zero word is true
}

TEST(XdrScalars, FreeAndUnknownDirectionsDoNothing)
{
    unsigned char buf[8] = {};
    // 9 is not one of the direction values. Like the free direction, it must report success, leave
    // the variables alone and move nothing, as a release walks through scalar fields on its way to
    // the pointers.
    for (int op : {(int)XDR_FREE, 9}) {
        XDR x;
        __krzm_xdrmem_create(&x, buf, sizeof buf, (xdr_op)op);
        int i = 42;
        int64_t w = 43;
        EXPECT_EQ(__krzm_xdr_int(&x, &i), 1);
        EXPECT_EQ(__krzm_xdr_int64_t(&x, &w), 1);
        EXPECT_EQ(i, 42);
        EXPECT_EQ(w, 43);
        EXPECT_EQ(xdr_getpos(&x), 0u);
    }
    // The void routine uses neither argument, so two nulls are accepted.
    EXPECT_EQ(__krzm_xdr_void(nullptr, nullptr), 1);
}

TEST(XdrMemStream, OverflowAndUnderflowFailWithoutMoving)
{
    unsigned char buf[7] = {};
    XDR x;
    // Three bytes cannot take a word, so the write fails whole and the position stays at 0. A
    // write of zero bytes still succeeds.
    __krzm_xdrmem_create(&x, buf, 3, XDR_ENCODE);
    int i = 1;
    EXPECT_EQ(__krzm_xdr_int(&x, &i), 0);
    EXPECT_EQ(xdr_getpos(&x), 0u);
    EXPECT_EQ(xdr_putbytes(&x, "abcd", 4), 0);
    EXPECT_EQ(xdr_putbytes(&x, "", 0), 1);

    // Seven bytes hold one word and three spare bytes. The eight-byte read must fail without
    // consuming its first half, or the int read after it would find nothing.
    __krzm_xdrmem_create(&x, buf, 7, XDR_DECODE);
    int64_t w;
    EXPECT_EQ(__krzm_xdr_int64_t(&x, &w), 0);
    EXPECT_EQ(__krzm_xdr_int(&x, &i), 1);
    EXPECT_EQ(__krzm_xdr_int(&x, &i), 0);
    unsigned int u = 7;
    unsigned long ul = 8;
    EXPECT_EQ(__krzm_xdr_u_int(&x, &u), 0);
    EXPECT_EQ(__krzm_xdr_u_long(&x, &ul), 0);
    // A failed read leaves its target as it was, so the starting 7 and 8 survive.
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(ul, 8ul);
    char out[4];
    // The refused four-byte read takes nothing, so the three remaining bytes can still be read
    // exactly.
    EXPECT_EQ(xdr_getbytes(&x, out, 4), 0);
    EXPECT_EQ(xdr_getbytes(&x, out, 3), 1);
    EXPECT_EQ(xdr_remaining(&x), 0u);
}

TEST(XdrMemStream, HugeSizeIsClampedToTheSignedRange)
{
    unsigned char buf[4];
    XDR x;
    // The claimed size is far larger than buf, so this test may query the counts but must not
    // read. 0x80000000 is one more than a signed int can hold and is reported as 2147483647.
    __krzm_xdrmem_create(&x, buf, 0x80000000u, XDR_DECODE);
    EXPECT_EQ(xdr_remaining(&x), 2147483647u);
    EXPECT_EQ(xdr_inline_peek2(&x), 2147483647u);
}

TEST(XdrMemStream, SetposMovesBothWaysUpToTheEnd)
{
    unsigned char buf[16] = {};
    XDR x;
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    int i = 5;
    ASSERT_EQ(__krzm_xdr_int(&x, &i), 1);
    EXPECT_EQ(xdr_getpos(&x), 4u);
    // The end itself is a valid position and leaves 0 bytes. One past it is refused, and the
    // position stays at 16.
    EXPECT_EQ(xdr_setpos(&x, 16), 1);
    EXPECT_EQ(xdr_remaining(&x), 0u);
    EXPECT_EQ(xdr_setpos(&x, 17), 0);
    EXPECT_EQ(xdr_getpos(&x), 16u);
    // Positions need not fall on a word boundary: 2 is accepted and leaves 14 of the 16 bytes.
    EXPECT_EQ(xdr_setpos(&x, 2), 1);
    EXPECT_EQ(xdr_remaining(&x), 14u);
    EXPECT_EQ(xdr_setpos(&x, 0), 1);
    EXPECT_EQ(xdr_remaining(&x), 16u);
}

TEST(XdrMemStream, InlineLendsTheBufferAndControlKnowsOnlyFlush)
{
    unsigned char buf[12] = {};
    XDR x;
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    // A negative length and one larger than the 12-byte buffer both get no window.
    EXPECT_EQ(xdr_inline(&x, -1), nullptr);
    EXPECT_EQ(xdr_inline(&x, 13), nullptr);
    // Lending the window moves the stream past it at once. The macros below advance run and know
    // nothing of the stream, so the position of 8 comes from this call alone.
    int32_t *run = xdr_inline(&x, 8);
    ASSERT_EQ(reinterpret_cast<unsigned char *>(run), buf);
    IXDR_PUT_INT32(run, 0x01020304);
    IXDR_PUT_INT32(run, -1);
    EXPECT_EQ(xdr_getpos(&x), 8u);
    EXPECT_EQ(bytes(buf, buf + 8), (bytes{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF}));

    // Creating the stream again over the same buffer rewinds it, so the first word read is the one
    // stored above.
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_DECODE);
    run = xdr_inline(&x, 4);
    EXPECT_EQ(IXDR_GET_INT32(run), 0x01020304);

    EXPECT_EQ(xdr_control(&x, XDR_CTL_FLUSH, nullptr), 1);
    uint64_t counter = 0;
    EXPECT_EQ(xdr_control(&x, XDR_CTL_BYTECOUNTER, &counter), 0);
}

TEST(XdrCountStream, CountsEveryItemAndRefusesReads)
{
    // The stream adds to the caller's counter, and starting from 100 makes a reset visible.
    uint64_t counter = 100; // not reset by the stream
    XDR x;
    xdrcount_create(&x, &counter);
    EXPECT_EQ(x.x_op, XDR_ENCODE);
    int i = 1;
    long l = 2;
    int64_t w = 3;
    char *s = const_cast<char *>("hello");
    EXPECT_EQ(__krzm_xdr_int(&x, &i), 1);
    EXPECT_EQ(__krzm_xdr_long(&x, &l), 1);
    EXPECT_EQ(__krzm_xdr_int64_t(&x, &w), 1);
    EXPECT_EQ(__krzm_xdr_wrapstring(&x, &s), 1);
    // The text costs 12 bytes: 4 for its length, 5 for the letters and 3 of padding. With 4 + 4 +
    // 8 for the numbers that adds 28, and the position reported below includes the starting 100.
    EXPECT_EQ(counter, 100u + 4 + 4 + 8 + 12);
    EXPECT_EQ(xdr_getpos(&x), 128u);

    int32_t r;
    char b[4];
    // Nothing is stored, so there is nothing to read back, seek in or lend, and each of these
    // requests fails.
    EXPECT_EQ(xdr_getint32(&x, &r), 0);
    EXPECT_EQ(xdr_getbytes(&x, b, 4), 0);
    EXPECT_EQ(xdr_setpos(&x, 0), 0);
    EXPECT_EQ(xdr_inline(&x, 4), nullptr);
    EXPECT_EQ(xdr_remaining(&x), 0u);
    EXPECT_EQ(xdr_control(&x, XDR_CTL_FLUSH, nullptr), 1);
    EXPECT_EQ(xdr_control(&x, XDR_CTL_BYTECOUNTER, nullptr), 0);
}

TEST(XdrSizeof, MeasuresAndGivesZeroOnFailure)
{
    char *s = const_cast<char *>("abcde");
    // A length word of 4 bytes, 5 letters and 3 bytes of padding make 12.
    EXPECT_EQ(__krzm_xdr_sizeof(xdr_untyped<char *, __krzm_xdr_wrapstring>, &s), 12u);
    char *big = static_cast<char *>(malloc(10));
    // Nine letters and the terminator fill the ten bytes, one letter more than the bound of 8 used
    // below.
    memset(big, 'x', 9);
    big[9] = '\0';
    // A text over its bound cannot be encoded, so it has no size.
    auto bounded = [](XDR *x, void *p) -> bool_t { return __krzm_xdr_string(x, (char **)p, 8); };
    EXPECT_EQ(__krzm_xdr_sizeof(bounded, &big), 0u);
    free(big);
}

TEST(XdrOpaque, PadsWithZerosAndIgnoresReceivedPadding)
{
    char data[5] = {'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(encode_with([&](XDR *x) { return __krzm_xdr_opaque(x, data, 5); }),
              (bytes{'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
    // A size of zero is already a multiple of four, so neither data nor padding is written.
    EXPECT_EQ(encode_with([&](XDR *x) { return __krzm_xdr_opaque(x, data, 0); }), bytes{});

    // The three 9s are consumed to reach the next word boundary but are neither checked nor
    // stored, as out has room for the five data bytes alone.
    stream in({'v', 'w', 'x', 'y', 'z', 9, 9, 9}, XDR_DECODE);
    char out[5];
    ASSERT_EQ(__krzm_xdr_opaque(&in.x, out, 5), 1);
    EXPECT_EQ(std::string(out, 5), "vwxyz");
    EXPECT_EQ(xdr_remaining(&in.x), 0u);

    stream shortin({'v', 'w', 'x', 'y', 'z', 0}, XDR_DECODE);
    EXPECT_EQ(__krzm_xdr_opaque(&shortin.x, out, 5), 0); // padding missing
}

TEST(XdrOpaque, NullBuffersAreRefused)
{
    // Encoding from a null buffer, decoding into one, and a memory stream over none.
    unsigned char buf[16];
    XDR x;
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    // Null is refused before the stream moves, so the position checked below is still 0.
    EXPECT_EQ(__krzm_xdr_opaque(&x, nullptr, 4), 0);
    EXPECT_EQ(xdr_putbytes(&x, nullptr, 4), 0);
    EXPECT_EQ(xdr_getpos(&x), 0u);
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_DECODE);
    EXPECT_EQ(__krzm_xdr_opaque(&x, nullptr, 4), 0);
    EXPECT_EQ(xdr_getbytes(&x, nullptr, 4), 0);
    for (xdr_op op : {XDR_ENCODE, XDR_DECODE}) {
        // A stream over a null base counts as empty whatever size is claimed: the 64 bytes become
        // 0 remaining, and each item then fails for lack of room.
        __krzm_xdrmem_create(&x, nullptr, 64, op);
        int i = 1;
        char *s = const_cast<char *>("text");
        EXPECT_EQ(xdr_remaining(&x), 0u);
        EXPECT_EQ(__krzm_xdr_int(&x, &i), 0);
        // Text is written when encoding and raw bytes are read when decoding, so each direction is
        // tried with a byte copy as well as with a plain word.
        EXPECT_EQ(op == XDR_ENCODE ? __krzm_xdr_wrapstring(&x, &s) : __krzm_xdr_opaque(&x, (char *)buf, 4), 0);
    }
}

TEST(XdrBytes, EncodesLengthBytesAndPadding)
{
    char data[] = "hello";
    // The routine takes the address of a pointer because decoding may have to set it, so the array
    // needs a pointer variable beside it.
    char *p = data;
    unsigned int len = 5;
    EXPECT_EQ(encode_with([&](XDR *x) { return __krzm_xdr_bytes(x, &p, &len, 16); }),
              (bytes{0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}));

    unsigned char buf[16];
    XDR x;
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_EQ(__krzm_xdr_bytes(&x, &p, &len, 4), 0); // over its bound
    // len is still 5 here. A null pointer with a non-zero length is an error, not an empty value.
    char *none = nullptr;
    EXPECT_EQ(__krzm_xdr_bytes(&x, &none, &len, 16), 0); // nothing to send from
}

TEST(XdrBytes, DecodeAllocatesOrFillsAndFreeReleases)
{
    // Length 6, six bytes with zeros among them, and two bytes of non-zero padding. The zeros show
    // that the length, not a terminator, ends the data.
    const bytes wire{0, 0, 0, 6, 1, 0, 2, 0, 3, 0, 7, 7};
    {
        stream in(wire, XDR_DECODE);
        char *p = nullptr;
        unsigned int len = 0;
        ASSERT_EQ(__krzm_xdr_bytes(&in.x, &p, &len, 100), 1);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(len, 6u);
        EXPECT_EQ(bytes(p, p + 6), (bytes{1, 0, 2, 0, 3, 0}));
        EXPECT_EQ(xdr_remaining(&in.x), 0u);
        // Direction is a property of the stream, so switching it turns the same routine into the
        // release of what it just allocated.
        in.x.x_op = XDR_FREE;
        EXPECT_EQ(__krzm_xdr_bytes(&in.x, &p, &len, 100), 1);
        EXPECT_EQ(p, nullptr);
    }
    {
        stream in(wire, XDR_DECODE);
        char room[6];
        // A non-null pointer is taken as the caller's own buffer and filled in place. The routine
        // cannot know its size, so the bound passed must not exceed it.
        char *p = room;
        unsigned int len = 0;
        ASSERT_EQ(__krzm_xdr_bytes(&in.x, &p, &len, sizeof room), 1);
        EXPECT_EQ(p, room);
        EXPECT_EQ(bytes(room, room + 6), (bytes{1, 0, 2, 0, 3, 0}));
        EXPECT_EQ(xdr_remaining(&in.x), 0u);
    }
    {
        stream in({0, 0, 0, 0}, XDR_DECODE);
        char keep[1];
        char *p = keep;
        // 99 shows that a zero length is really stored. The pointer is left as it was, with
        // nothing allocated or written.
        unsigned int len = 99;
        ASSERT_EQ(__krzm_xdr_bytes(&in.x, &p, &len, 100), 1);
        EXPECT_EQ(p, keep);
        EXPECT_EQ(len, 0u);
    }
}

TEST(XdrBytes, OversizeLengthFromTheWireIsRefusedBeforeAllocating)
{
    // The first length, 5, exceeds its bound of 4. In the second the bound admits any length, so
    // the routine's own limit has to refuse it.
    struct {
        bytes wire;
        unsigned int max;
    } cases[] = {
        {{0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}, 4},
        {{0xFF, 0xFF, 0xFF, 0xFC}, 0xFFFFFFFFu}, // beyond the counted limit
    };
    for (auto &c : cases) {
        stream in(c.wire, XDR_DECODE);
        char *p = nullptr;
        unsigned int len = 0;
        EXPECT_EQ(__krzm_xdr_bytes(&in.x, &p, &len, c.max), 0) << c.max;
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(len, 0u);
    }
}

// A memory stream that cannot say how many bytes it holds, as a stream fed from a peer; it keeps
// the largest read asked of it.
struct trickle {
    bytes data;
    XDR x;
    xdr_ops ops;
    // The replacement operations are lambdas without captures, stored as plain function pointers,
    // so they cannot reach the object. What they need is static, and just one trickle can be
    // measured at a time.
    static inline const xdr_ops *mem = nullptr;
    static inline unsigned int largest = 0;
    explicit trickle(bytes b) : data(std::move(b))
    {
        __krzm_xdrmem_create(&x, data.data(), (unsigned int)data.size(), XDR_DECODE);
        mem = x.x_ops;
        // The table is copied first so that operations not replaced below keep their memory stream
        // behaviour.
        ops = *mem;
        // Everything but a flush is refused. The query for the bytes left therefore fails, and a
        // counted decoder cannot compare a length with what the stream holds.
        ops.x_control = [](XDR *, int request, void *) -> bool_t { return request == XDR_CTL_FLUSH; };
        ops.x_getbytes = [](XDR *xs, char *p, unsigned int n) -> bool_t {
            largest = n > largest ? n : largest;
            return mem->x_getbytes(xs, p, n);
        };
        // The stream points at a table inside this object, which is one more reason why it must
        // not be copied.
        x.x_ops = &ops;
        largest = 0;
    }
    trickle(const trickle &) = delete;
    trickle &operator=(const trickle &) = delete;
};

bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes word(uint32_t v)
{
    return {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
}

// The counted decodes (bytes, texts, arrays) of one hostile length word followed by eight bytes.
struct counted_case {
    const char *what;
    // One signature over three routines, so a test can loop over them. The text decoder has no
    // count to return and leaves that argument alone. The same function also releases when the
    // stream's direction is set to free.
    std::function<bool_t(XDR *, char **, unsigned int *)> decode;
    uint32_t length;
};

// The bounds here do not stop the lengths, and the sizes still fit 32 bits: 0xFFFFFFFB plus a
// terminator is 0xFFFFFFFC, and so is 0x3FFFFFFF elements of four bytes. The refusal has to come
// from elsewhere.
const counted_case counted_cases[] = {
    {"bytes", [](XDR *x, char **p, unsigned int *n) { return __krzm_xdr_bytes(x, p, n, 0xFFFFFFFFu); },
     0xFFFFFFF0u},
    {"string", [](XDR *x, char **p, unsigned int *) { return __krzm_xdr_wrapstring(x, p); }, 0xFFFFFFFBu},
    {"array",
     [](XDR *x, char **p, unsigned int *n) {
         return __krzm_xdr_array(x, p, n, 0xFFFFFFFFu, sizeof(int), xdr_untyped<int, __krzm_xdr_int>);
     },
     0x3FFFFFFFu},
};

TEST(XdrCounted, LengthBeyondWhatAMemoryStreamHoldsIsRefusedBeforeAllocating)
{
    // Twelve bytes once made the receiver ask for about 4 GB.
    for (const auto &c : counted_cases) {
        // Twelve bytes in all: the length word and eight bytes of data, far less than the length
        // announces.
        stream in(cat(word(c.length), bytes(8, 'a')), XDR_DECODE);
        char *out = nullptr;
        unsigned int n = 0;
        EXPECT_EQ(c.decode(&in.x, &out, &n), 0) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    unsigned int left = 0;
    stream in(bytes(12, 0), XDR_DECODE);
    // The answer counts the unread bytes, 12 before anything is consumed. A null place for the
    // answer is refused.
    ASSERT_EQ(xdr_control(&in.x, XDR_CTL_BYTESLEFT, &left), 1);
    EXPECT_EQ(left, 12u);
    EXPECT_EQ(xdr_control(&in.x, XDR_CTL_BYTESLEFT, nullptr), 0);
}

TEST(XdrCounted, OtherStreamsAllocateOnlyAPieceAheadOfTheBytesThatArrive)
{
    for (const auto &c : counted_cases) {
        trickle in(cat(word(c.length), bytes(8, 'a')));
        char *out = nullptr;
        unsigned int n = 0;
        EXPECT_EQ(c.decode(&in.x, &out, &n), 0) << c.what;
        // However much is announced, no single read may ask for more than one piece, so memory
        // grows with the data that really arrives.
        EXPECT_LE(trickle::largest, XDR_DECODE_PIECE) << c.what;
        if (out != nullptr) {
            // The array keeps the elements it got; the count says how many a release may walk.
            EXPECT_LE((size_t)n * sizeof(int), (size_t)XDR_DECODE_PIECE) << c.what;
            // The failed decode leaves this memory with the caller. Releasing needs no input, so
            // the stream may be at its end.
            in.x.x_op = XDR_FREE;
            EXPECT_EQ(c.decode(&in.x, &out, &n), 1);
            EXPECT_EQ(out, nullptr);
        }
    }

    // Values of several pieces arrive whole.
    std::string text(3 * XDR_DECODE_PIECE + 5, 'q');
    // The length is three full pieces and five bytes, so the text must be joined across pieces and
    // the last one is short.
    char *src = text.data();
    // Eight spare bytes are enough for the length word and at most three bytes of padding.
    bytes wire = encode_with([&](XDR *x) { return __krzm_xdr_wrapstring(x, &src); }, text.size() + 8);
    trickle tin(wire);
    char *back = nullptr;
    ASSERT_EQ(__krzm_xdr_wrapstring(&tin.x, &back), 1);
    EXPECT_EQ(std::string(back), text);
    // The text came from the C allocator and owns nothing further, so a plain free is enough.
    free(back);

    // Half a piece of four-byte elements is two pieces of data, and the three more elements begin
    // another.
    std::vector<int> values(XDR_DECODE_PIECE / 2 + 3);
    for (size_t i = 0; i < values.size(); i++)
        values[i] = (int)i - 7;
    int *vp = values.data();
    unsigned int count = (unsigned int)values.size();
    // One word for the count and one for each element. Words need no padding, so the room is
    // exact.
    wire = encode_with(
        [&](XDR *x) {
            return __krzm_xdr_array(x, (char **)&vp, &count, 0xFFFFFFFFu, sizeof(int),
                                    xdr_untyped<int, __krzm_xdr_int>);
        },
        4 * values.size() + 4);
    trickle ain(wire);
    int *got = nullptr;
    unsigned int gotn = 0;
    ASSERT_EQ(__krzm_xdr_array(&ain.x, (char **)&got, &gotn, 0xFFFFFFFFu, sizeof(int),
                               xdr_untyped<int, __krzm_xdr_int>),
              1);
    ASSERT_EQ(gotn, values.size());
    EXPECT_EQ(std::vector<int>(got, got + gotn), values);
    free(got);
}

TEST(XdrString, WireFormPadsAndUsesTheTerminatorForOnePadByte)
{
    // A null text encodes like an empty one. The wire cannot tell them apart, so both decode to an
    // allocated empty text and never to null.
    struct {
        const char *text;
        bytes wire;
    } cases[] = {
        {nullptr, {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"a", {0, 0, 0, 1, 'a', 0, 0, 0}},
        {"ab", {0, 0, 0, 2, 'a', 'b', 0, 0}},
        {"abc", {0, 0, 0, 3, 'a', 'b', 'c', 0}},
        {"abcd", {0, 0, 0, 4, 'a', 'b', 'c', 'd'}},
    };
    for (auto &c : cases) {
        char *s = const_cast<char *>(c.text);
        EXPECT_EQ(encode_with([&](XDR *x) { return __krzm_xdr_string(x, &s, 64); }), c.wire)
            << (c.text ? c.text : "(null)");
        stream in(c.wire, XDR_DECODE);
        char *out = nullptr;
        ASSERT_EQ(__krzm_xdr_string(&in.x, &out, 64), 1);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.text ? c.text : "");
        EXPECT_EQ(xdr_remaining(&in.x), 0u);
        // The release goes through the variant without a bound, because the untyped form has no
        // argument to carry one.
        __krzm_xdr_free(xdr_untyped<char *, __krzm_xdr_wrapstring>, &out);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(XdrString, DecodeIntoCallerBufferStoresExactlyLengthPlusOne)
{
    // With length 7 the data and its one pad byte fill exactly length + 1 bytes, so both could be
    // read at once. The X then lands where the terminator belongs and must be overwritten with
    // zero.
    struct {
        bytes wire;
        const char *want;
    } cases[] = {
        {{0, 0, 0, 7, 's', 'e', 'v', 'e', 'n', '!', '!', 'X'}, "seven!!"}, // pad byte not NUL
        {{0, 0, 0, 5, 'f', 'i', 'v', 'e', 's', 'X', 'X', 'X'}, "fives"},
        {{0, 0, 0, 0}, ""},
    };
    for (auto &c : cases) {
        size_t len = strlen(c.want);
        // Exactly length + 1 bytes on the heap: a byte more would trip the sanitizer.
        char *room = static_cast<char *>(malloc(len + 1));
        stream in(c.wire, XDR_DECODE);
        // The bound counts letters without the terminator, so a bound of len goes with a buffer of
        // len + 1 bytes.
        EXPECT_EQ(__krzm_xdr_string(&in.x, &room, (unsigned int)len), 1);
        EXPECT_STREQ(room, c.want);
        EXPECT_EQ(xdr_remaining(&in.x), 0u);
        free(room);
    }
}

TEST(XdrString, OversizeOrTruncatedTextFails)
{
    {
        stream in({0, 0, 0, 9, 'n', 'i', 'n', 'e', 'c', 'h', 'a', 'r', 's', 0, 0, 0}, XDR_DECODE);
        char *out = nullptr;
        EXPECT_EQ(__krzm_xdr_string(&in.x, &out, 8), 0);
        EXPECT_EQ(out, nullptr); // refused before allocating
    }
    {
        // Eight letters against a bound of 7, so the bound holds when encoding as well.
        char *s = const_cast<char *>("nine chr");
        unsigned char buf[64];
        XDR x;
        __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
        EXPECT_EQ(__krzm_xdr_string(&x, &s, 7), 0);
    }
    {
        // The text is cut short: the stream holds less than the length, nothing is allocated.
        stream in({0, 0, 0, 6, 'a', 'b'}, XDR_DECODE);
        char *out = nullptr;
        EXPECT_EQ(__krzm_xdr_string(&in.x, &out, 64), 0);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(XdrArray, RoundTripAndFreeReleasesTheArray)
{
    int values[] = {1, -2, 3};
    int *p = values;
    unsigned int n = 3;
    // The count comes first, then one word for each element, with -2 as FF FF FF FE.
    const bytes wire{0, 0, 0, 3, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 3};
    EXPECT_EQ(encode_with([&](XDR *x) {
                  return __krzm_xdr_array(x, (char **)&p, &n, 10, sizeof(int),
                                          xdr_untyped<int, __krzm_xdr_int>);
              }),
              wire);

    stream in(wire, XDR_DECODE);
    int *out = nullptr;
    unsigned int count = 0;
    ASSERT_EQ(
        __krzm_xdr_array(&in.x, (char **)&out, &count, 10, sizeof(int), xdr_untyped<int, __krzm_xdr_int>), 1);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -2);
    EXPECT_EQ(out[2], 3);
    // out and count must stay as decoding left them, since the release walks count elements before
    // it frees the array.
    in.x.x_op = XDR_FREE;
    EXPECT_EQ(
        __krzm_xdr_array(&in.x, (char **)&out, &count, 10, sizeof(int), xdr_untyped<int, __krzm_xdr_int>), 1);
    EXPECT_EQ(out, nullptr);

    // Encoding an empty list needs no array at all.
    int *none = nullptr;
    unsigned int zero = 0;
    EXPECT_EQ(encode_with([&](XDR *x) {
                  return __krzm_xdr_array(x, (char **)&none, &zero, 10, sizeof(int),
                                          xdr_untyped<int, __krzm_xdr_int>);
              }),
              (bytes{0, 0, 0, 0}));
}

TEST(XdrArray, CountsBeyondTheBoundsAreRefusedBeforeAllocating)
{
    // The first count, 11, is over its bound of 10. In the second, 0x20000000 elements of 8 bytes
    // make 2^32, which would wrap to 0 and lead to a far too small allocation.
    struct {
        bytes wire;
        unsigned int max;
        unsigned int elsize;
    } cases[] = {
        {{0, 0, 0, 11}, 10, 4},
        {{0x20, 0, 0, 0}, 0xFFFFFFFFu, 8}, // count x size would not fit 32 bits
    };
    for (auto &c : cases) {
        stream in(c.wire, XDR_DECODE);
        char *out = nullptr;
        unsigned int count = 0;
        EXPECT_EQ(__krzm_xdr_array(&in.x, &out, &count, c.max, c.elsize, xdr_untyped<int, __krzm_xdr_int>),
                  0);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(XdrArray, FreeDirectionReleasesEvenAboveTheBound)
{
    // Strings decoded into the array are released with it (the sanitizer checks).
    const bytes wire{0, 0, 0, 2, 0, 0, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 2, 'y', 'z', 0, 0};
    stream in(wire, XDR_DECODE);
    char **out = nullptr;
    unsigned int count = 0;
    ASSERT_EQ(__krzm_xdr_array(&in.x, (char **)&out, &count, 5, sizeof(char *),
                               xdr_untyped<char *, __krzm_xdr_wrapstring>),
              1);
    EXPECT_STREQ(out[0], "x");
    EXPECT_STREQ(out[1], "yz");
    in.x.x_op = XDR_FREE;
    // The bound is now 1 while count is 2. A release that applied the bound would leak both texts
    // and the array, so the free direction ignores it.
    EXPECT_EQ(__krzm_xdr_array(&in.x, (char **)&out, &count, 1, sizeof(char *),
                               xdr_untyped<char *, __krzm_xdr_wrapstring>),
              1);
    EXPECT_EQ(out, nullptr);
}

TEST(XdrArray, PartialDecodeStaysReleasable)
{
    // Three strings announced, the second cut short: the routine fails and free cleans up.
    stream in({0, 0, 0, 3, 0, 0, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 9, 'a', 'b'}, XDR_DECODE);
    char **out = nullptr;
    unsigned int count = 0;
    EXPECT_EQ(__krzm_xdr_array(&in.x, (char **)&out, &count, 5, sizeof(char *),
                               xdr_untyped<char *, __krzm_xdr_wrapstring>),
              0);
    // The array is allocated before its elements are read and stays with the caller after the
    // failure, along with the text already decoded.
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out[0], "x");
    // The release passes each counted slot to the text routine, so a slot that was not filled must
    // hold null and not leftover memory.
    in.x.x_op = XDR_FREE;
    EXPECT_EQ(__krzm_xdr_array(&in.x, (char **)&out, &count, 5, sizeof(char *),
                               xdr_untyped<char *, __krzm_xdr_wrapstring>),
              1);
    EXPECT_EQ(out, nullptr);
}

TEST(XdrVector, ElementsInPlaceWithoutCount)
{
    // Each short takes a full word on the wire, so three of them make twelve bytes. The number of
    // elements is agreed in advance and is not sent.
    short v[3] = {1, 2, -1};
    EXPECT_EQ(encode_with([&](XDR *x) {
                  return __krzm_xdr_vector(x, (char *)v, 3, sizeof(short),
                                           xdr_untyped<short, __krzm_xdr_short>);
              }),
              (bytes{0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Two words for three elements: the third read fails, but the first two values stay in out, as
    // nothing is rolled back.
    stream in({0, 0, 0, 9, 0, 0, 0, 8}, XDR_DECODE);
    short out[3] = {0, 0, 7};
    EXPECT_EQ(__krzm_xdr_vector(&in.x, (char *)out, 3, sizeof(short), xdr_untyped<short, __krzm_xdr_short>),
              0);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[1], 8);
    // The stream is used up by now, yet zero elements need no input, so the call succeeds.
    EXPECT_EQ(__krzm_xdr_vector(&in.x, (char *)out, 0, sizeof(short), xdr_untyped<short, __krzm_xdr_short>),
              1);
}

// A record with an owned text, to follow allocations through the constructed routines.
struct rec {
    int32_t n;
    char *name;
};

bool_t xdr_rec(XDR *xdrs, rec *r)
{
    // One routine serves each direction. In the free direction the number does nothing and returns
    // 1, which lets the chain go on to release the text. On failure it stops at the first field
    // that fails.
    return __krzm_xdr_int32_t(xdrs, &r->n) && __krzm_xdr_string(xdrs, &r->name, 32);
}

const bytes rec_wire{0, 0, 0, 4, 0, 0, 0, 2, 'h', 'i', 0, 0};

TEST(XdrReference, DecodeAllocatesAndFreeReleases)
{
    stream in(rec_wire, XDR_DECODE);
    // A null pointer makes the routine allocate the record itself. Its name must then start null
    // too, or the text decoder would take it for a buffer to fill.
    rec *r = nullptr;
    ASSERT_EQ(__krzm_xdr_reference(&in.x, (char **)&r, sizeof(rec), xdr_untyped<rec, xdr_rec>), 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->n, 4);
    EXPECT_STREQ(r->name, "hi");
    in.x.x_op = XDR_FREE;
    EXPECT_EQ(__krzm_xdr_reference(&in.x, (char **)&r, sizeof(rec), xdr_untyped<rec, xdr_rec>), 1);
    EXPECT_EQ(r, nullptr);
    // r is already null, so releasing it again has nothing to do and still succeeds.
    EXPECT_EQ(__krzm_xdr_reference(&in.x, (char **)&r, sizeof(rec), xdr_untyped<rec, xdr_rec>), 1);
}

TEST(XdrPointer, PresenceWordThenObject)
{
    rec value{4, const_cast<char *>("hi")};
    rec *p = &value;
    bytes present{0, 0, 0, 1};
    // The expected bytes are the presence word 1 followed by the record exactly as it would be
    // encoded alone.
    present.insert(present.end(), rec_wire.begin(), rec_wire.end());
    EXPECT_EQ(encode_with([&](XDR *x) {
                  return __krzm_xdr_pointer(x, (char **)&p, sizeof(rec), xdr_untyped<rec, xdr_rec>);
              }),
              present);
    rec *none = nullptr;
    EXPECT_EQ(encode_with([&](XDR *x) {
                  return __krzm_xdr_pointer(x, (char **)&none, sizeof(rec), xdr_untyped<rec, xdr_rec>);
              }),
              (bytes{0, 0, 0, 0}));

    // Any non-zero presence word means present.
    bytes seven = present;
    seven[3] = 7;
    stream in(seven, XDR_DECODE);
    rec *out = nullptr;
    ASSERT_EQ(__krzm_xdr_pointer(&in.x, (char **)&out, sizeof(rec), xdr_untyped<rec, xdr_rec>), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->name, "hi");
    in.x.x_op = XDR_FREE;
    EXPECT_EQ(__krzm_xdr_pointer(&in.x, (char **)&out, sizeof(rec), xdr_untyped<rec, xdr_rec>), 1);
    EXPECT_EQ(out, nullptr);
}

TEST(XdrPointer, AbsentObjectClearsThePointerWithoutReleasing)
{
    // The record lives on the stack, so an attempt to free it would be an error. The absent marker
    // may clear the pointer but must leave the record to its owner.
    rec kept{1, nullptr};
    rec *p = &kept;
    stream in({0, 0, 0, 0}, XDR_DECODE);
    ASSERT_EQ(__krzm_xdr_pointer(&in.x, (char **)&p, sizeof(rec), xdr_untyped<rec, xdr_rec>), 1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(kept.n, 1); // still the caller's, untouched
}

bool_t refuse(XDR *, void *)
{
    return 0;
}

TEST(XdrPointer, FreeSucceedsWhateverTheRoutineSays)
{
    // The record comes from the C allocator because the pointer routine is going to free it.
    rec *p = static_cast<rec *>(calloc(1, sizeof(rec)));
    XDR *x = &__xdr;
    // __xdr is the shared stream in the free direction. The element routine returns 0, but the
    // record is released and the call reports success regardless.
    EXPECT_EQ(__krzm_xdr_pointer(x, (char **)&p, sizeof(rec), refuse), 1);
    EXPECT_EQ(p, nullptr);
}

TEST(XdrUnion, DiscriminantSelectsTheArm)
{
    // The list of arms ends at the entry with a null routine. Its value of 0 is not an arm that
    // can be selected.
    const struct xdr_discrim arms[] = {
        {1, xdr_untyped<int, __krzm_xdr_int>},
        {2, xdr_untyped<int64_t, __krzm_xdr_int64_t>},
        {0, nullptr},
    };
    union {
        int i;
        int64_t w;
    } u;
    enum_t d = 2;
    // The two halves differ, high word 1 and low word 2, so the wire shows that the eight-byte arm
    // ran and in which order the halves go.
    u.w = 0x100000002LL;
    EXPECT_EQ(encode_with([&](XDR *x) { return __krzm_xdr_union(x, &d, (char *)&u, arms, nullptr); }),
              (bytes{0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}));

    // Three unions in a row: discriminant 1 with value 9, discriminant 5 with value 6, and a lone
    // 5. The last has no value because it is to fail for want of an arm.
    stream in({0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 5}, XDR_DECODE);
    ASSERT_EQ(__krzm_xdr_union(&in.x, &d, (char *)&u, arms, nullptr), 1);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(u.i, 9);
    // No arm for 5: the default runs when given, else the union fails.
    ASSERT_EQ(__krzm_xdr_union(&in.x, &d, (char *)&u, arms, xdr_untyped<int, __krzm_xdr_int>), 1);
    EXPECT_EQ(u.i, 6);
    EXPECT_EQ(__krzm_xdr_union(&in.x, &d, (char *)&u, arms, nullptr), 0);
}

TEST(XdrFree, SharedFreeStreamRefusesEveryOperation)
{
    // This stream lends only its direction to the routines that release memory. It has no data
    // behind it, so each transfer tried below fails.
    EXPECT_EQ(__xdr.x_op, XDR_FREE);
    int32_t w = 1;
    char b[4];
    EXPECT_EQ(xdr_putint32(&__xdr, &w), 0);
    EXPECT_EQ(xdr_getint32(&__xdr, &w), 0);
    EXPECT_EQ(xdr_getbytes(&__xdr, b, 4), 0);
    EXPECT_EQ(xdr_inline(&__xdr, 4), nullptr);

    __krzm_xdr_free(xdr_untyped<rec, xdr_rec>, nullptr); // a null object is skipped
    // Record and text are both allocated from the heap, as the release below hands both back.
    rec *r = static_cast<rec *>(calloc(1, sizeof(rec)));
    r->name = strdup("owned");
    // Unlike the plain free, which releases what an object owns, this one also releases the
    // object, so r must not be used afterwards.
    __krzm_xdr_free_pointer(xdr_untyped<rec, xdr_rec>, r); // text and record both go
}

TEST(XdrDup, DeepCopiesThroughTheWire)
{
    rec value{-7, const_cast<char *>("copy me")};
    rec *copy = static_cast<rec *>(__krzm_xdr_dup(xdr_untyped<rec, xdr_rec>, &value, sizeof(rec)));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->n, -7);
    EXPECT_STREQ(copy->name, "copy me");
    // Different addresses prove that the text itself was duplicated. With a shared pointer the
    // release below would free a string literal.
    EXPECT_NE(copy->name, value.name);
    __krzm_xdr_free_pointer(xdr_untyped<rec, xdr_rec>, copy);

    // The text has 35 characters against a bound of 32 in xdr_rec, so encoding already fails and
    // there is no copy.
    rec toolong{1, const_cast<char *>("a name longer than thirty-two bytes")};
    EXPECT_EQ(__krzm_xdr_dup(xdr_untyped<rec, xdr_rec>, &toolong, sizeof(rec)), nullptr);
}

// Encodes a record but fails to decode one after taking its text.
bool_t xdr_rec_undecodable(XDR *xdrs, rec *r)
{
    // The real routine runs first, so when decoding the text is already allocated by the time
    // failure is reported.
    if (!xdr_rec(xdrs, r))
        return 0;
    // Encoding and freeing still succeed. The copy therefore gets as far as its decode step, and
    // the clean-up can run through this same routine.
    return xdrs->x_op != XDR_DECODE;
}

TEST(XdrDup, FailedDecodeReleasesThePartialCopy)
{
    rec value{3, const_cast<char *>("partial")};
    // The caller gets null and has nothing to release, so the half-decoded copy and its text must
    // be freed inside the call. A leak checker would report them otherwise.
    EXPECT_EQ(__krzm_xdr_dup(xdr_untyped<rec, xdr_rec_undecodable>, &value, sizeof(rec)), nullptr);
}

bytes pattern(size_t n)
{
    bytes b(n);
    // i * 7 alone repeats after 256 bytes, so a block moved by that distance could go unnoticed.
    // Adding i / 251 breaks the repetition: byte 251 is 222 where it would have been 221.
    for (size_t i = 0; i < n; i++)
        b[i] = (unsigned char)(i * 7 + i / 251);
    return b;
}

TEST(XdrShuffle, CopiesBetweenStreamsWhicheverLends)
{
    const size_t n = 100000; // several runs, above the in-place threshold
    // 0 names the input as the stream whose buffer is used in place, 1 the output, and 2 neither.
    // The result has to be the same for each.
    for (int lender : {0, 1, 2}) {
        // The sizes cover the full buffer, a short copy and one in between. Streams are created
        // anew for each, so the positions start at 0.
        for (size_t count : {n, (size_t)100, (size_t)12000}) {
            stream in(pattern(n), XDR_DECODE);
            stream out(bytes(n), XDR_ENCODE);
            XDR *direct = lender == 0 ? &in.x : lender == 1 ? &out.x : nullptr;
            EXPECT_EQ(xdr_data_shuffle(count, &in.x, &out.x, direct), 1) << lender << " " << count;
            // Both positions must equal count, so no byte is taken or written beyond the request
            // even when the buffers hold more.
            EXPECT_EQ(xdr_getpos(&in.x), count);
            EXPECT_EQ(xdr_getpos(&out.x), count);
            EXPECT_EQ(bytes(out.data.begin(), out.data.begin() + count),
                      bytes(in.data.begin(), in.data.begin() + count));
        }
    }
}

TEST(XdrShuffle, ShortInputFailsAndCountingOutputCounts)
{
    {
        // The output has room for 10000 bytes, so the copy of 6000 can fail for one reason alone:
        // the input ends after 5000.
        stream in(pattern(5000), XDR_DECODE);
        stream out(bytes(10000), XDR_ENCODE);
        EXPECT_EQ(xdr_data_shuffle(6000, &in.x, &out.x, &in.x), 0);
    }
    {
        stream in(pattern(50000), XDR_DECODE);
        uint64_t counter = 0;
        XDR out;
        xdrcount_create(&out, &counter);
        // The counting stream is named as the lender but never lends a window, so the copy has to
        // manage without one and still count each byte once.
        EXPECT_EQ(xdr_data_shuffle(50000, &in.x, &out, &out), 1);
        EXPECT_EQ(counter, 50000u);
    }
}

} // namespace
