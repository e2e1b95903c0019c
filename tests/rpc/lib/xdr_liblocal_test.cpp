// XDR of the library's records: error objects and structured messages in
// their text forms (readable as plain text by older peers), old-style error
// pairs and digests, and release of everything decoding allocated.
#include "rpc/lib/xdr_liblocal.h"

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
    stream(bytes b, xdr_op op) : data(std::move(b))
    {
        __krzm_xdrmem_create(&x, data.data(), (unsigned int)data.size(), op);
    }
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;
};

template <class F>
bytes encode_with(F fn)
{
    bytes buf(8192);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_EQ(fn(&x), 1);
    buf.resize(xdr_getpos(&x));
    return buf;
}

// Big-endian word followed by text and zero padding: a counted text as peers send it.
bytes counted(const std::string &text)
{
    uint32_t n = (uint32_t)text.size();
    bytes b{(unsigned char)(n >> 24), (unsigned char)(n >> 16), (unsigned char)(n >> 8), (unsigned char)n};
    b.insert(b.end(), text.begin(), text.end());
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

bytes word(uint32_t v)
{
    return {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
}

bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The text carried by a counted text at the start of wire.
std::string counted_at(const bytes &wire, size_t off)
{
    uint32_t n = (uint32_t)wire[off] << 24 | (uint32_t)wire[off + 1] << 16 | (uint32_t)wire[off + 2] << 8 |
                 wire[off + 3];
    return std::string(wire.begin() + off + 4, wire.begin() + off + 4 + n);
}

void release(structext *s)
{
    XDR *x = &__xdr;
    EXPECT_EQ(xdr_structext(x, s), 1);
    EXPECT_EQ(s->form, nullptr);
    EXPECT_EQ(s->args, nullptr);
    EXPECT_EQ(s->argcount, 0);
}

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
    ASSERT_NE(msg_structext_populate(&src, 1234, "File %s has %d bytes", STX_KIND_PATH, "/a b", STX_KIND_INT,
                                     "42"),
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
    EXPECT_EQ(xdr_remaining(&in.x), 0u);
    EXPECT_EQ(out.msgnum, 1234);
    EXPECT_STREQ(out.form, "File %s has %d bytes");
    ASSERT_EQ(out.argcount, 2);
    EXPECT_EQ(out.args[0]->kind, STX_KIND_PATH);
    EXPECT_STREQ(out.args[0]->value, "/a b");
    EXPECT_EQ(out.args[1]->kind, STX_KIND_INT);
    EXPECT_STREQ(out.args[1]->value, "42");
    release(&out);
    msg_structext_depopulate(&src);
}

TEST(XdrStructext, PlainTextsBecomeFormsWithoutArguments)
{
    struct {
        bytes wire;
        const char *form;
    } cases[] = {
        {counted(""), ""},                                        // empty
        {counted("old peer 100%"), "old peer 100%"},              // no NUL: an older peer
        {counted(std::string("shown\0junk", 10)), "shown"},       // fields that do not parse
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
    errinfo *kept = msg_create_from_structext(0, &out);
    release(&out);

    stream ein(cat(word(3), counted(std::string("x v\0" "1 2 3 4 h 1 p -5 4 x %s 1 0 1 v", 35))), XDR_DECODE);
    errinfo eout = {};
    ASSERT_EQ(xdr_errinfo(&ein.x, &eout), 1);
    EXPECT_EQ(eout.stx.msgnum, 0);
    EXPECT_STREQ(eout.text, "x v");
    errinfo *dup = err_dup(&eout);
    release(&eout);
    // Under the leak checker: the ring frees both copies when it comes back to them.
    for (int i = 0; i < 64; i++)
        msg_create(2, 0, "filler");
    EXPECT_STREQ(kept->text, "filler");
    EXPECT_STREQ(dup->text, "filler");
}

TEST(XdrStructext, NoFormSendsTheEmptyText)
{
    structext empty = {};
    EXPECT_EQ(encode_with([&](XDR *x) { return xdr_structext(x, &empty); }), word(0));
}

TEST(XdrStructext, TruncatedOrOversizeTextFails)
{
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
        EXPECT_EQ(out.form, nullptr);
    }
}

TEST(XdrErrinfo, RoundTripKeepsEveryField)
{
    errinfo *src = msg_create(4711, 10000 * ERR_TYPE_SYSTEM + 3000 + 5, "Cannot open %s: %s", STX_KIND_PATH,
                              "/tmp/x y", STX_KIND_ERRTEXT, "No such file");
    ASSERT_NE(src, nullptr);
    src->program = src->program ? src->program : strdup("prog");
    bytes wire = encode_with([&](XDR *x) { return xdr_errinfo(x, src); });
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
    errinfo none = {};
    none.code = 5;
    EXPECT_EQ(encode_with([&](XDR *x) { return xdr_errinfo(x, &none); }), cat(word(5), word(0)));

    errinfo plain = {};
    plain.code = 9;
    plain.text = const_cast<char *>("just text");
    EXPECT_EQ(encode_with([&](XDR *x) { return xdr_errinfo(x, &plain); }), cat(word(9), counted("just text")));
}

TEST(XdrErrinfo, TruncatedStreamFails)
{
    stream in(cat(word(5), bytes{0, 0, 0, 8, 'x'}), XDR_DECODE);
    errinfo out = {};
    EXPECT_EQ(xdr_errinfo(&in.x, &out), 0);
    EXPECT_EQ(out.text, nullptr);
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
    EXPECT_EQ(wire, cat(word(42), counted("old text")));
    stream in(wire, XDR_DECODE);
    olderrinfo out = {};
    ASSERT_EQ(xdr_olderrinfo(&in.x, &out), 1);
    EXPECT_EQ(out.code, 42);
    EXPECT_STREQ(out.text, "old text");
    __krzm_xdr_free((xdrproc_t)xdr_olderrinfo, &out);
    EXPECT_EQ(out.text, nullptr);

    stream big(cat(word(1), counted(std::string(XDR_ERRTEXT_MAX + 1, 'x'))), XDR_DECODE);
    EXPECT_EQ(xdr_olderrinfo(&big.x, &out), 0);
    EXPECT_EQ(out.text, nullptr);
}

TEST(XdrShaDigest, TwentyBytesAsTheyAre)
{
    unsigned char d[XDR_SHA_DIGEST_LEN];
    for (int i = 0; i < XDR_SHA_DIGEST_LEN; i++)
        d[i] = (unsigned char)(0xF0 + i);
    bytes wire = encode_with([&](XDR *x) { return xdr_sha_digest(x, d); });
    EXPECT_EQ(wire, bytes(d, d + XDR_SHA_DIGEST_LEN));
    stream in(wire, XDR_DECODE);
    unsigned char out[XDR_SHA_DIGEST_LEN] = {};
    ASSERT_EQ(xdr_sha_digest(&in.x, out), 1);
    EXPECT_EQ(memcmp(out, d, sizeof d), 0);
}

} // namespace
