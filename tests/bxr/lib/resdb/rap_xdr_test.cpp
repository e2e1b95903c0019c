// The resource-administration protocol on the wire: identifier lists and
// their more words, sequence numbers cut to 32 bits, every reply arm and the
// statuses a reply may not carry, the group bound of identity records, hostile
// replies cut short, and the stubs' procedure numbers and failed calls.
#include "bxr/lib/rap/rap_xdr.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/media/fakeclnt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

template <class T> using filter = bool_t (*)(XDR *, T *);

template <class T> bool encode(filter<T> f, T *obj, std::string *out)
{
    std::vector<char> buf(1 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    if (!f(&x, obj)) return false;
    *out = std::string(buf.data(), xdr_getpos(&x));
    return true;
}

// Decodes into a zeroed T, encodes it again into *again when asked, and frees.
template <class T> bool decode(filter<T> f, std::string wire, std::string *again = nullptr)
{
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned)wire.size(), XDR_DECODE);
    T obj;
    memset(&obj, 0, sizeof obj);
    bool ok = f(&x, &obj);
    if (ok && again != nullptr) ok = encode(f, &obj, again);
    XDR fr;
    fr.x_op = XDR_FREE;
    f(&fr, &obj);
    return ok;
}

std::string word(uint32_t v)
{
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

resid mk(uint8_t b, uint64_t seq)
{
    resid r;
    memset(&r, 0, sizeof r);
    r.rid_bytes[0] = b;
    r.rid_bytes[31] = 0xEE; // carried and sent
    r.rid_seq = seq;
    return r;
}

std::string idbytes(uint8_t b, uint32_t seq)
{
    return std::string(1, (char)b) + std::string(30, '\0') + "\xEE" + word(seq);
}

TEST(RapXdr, IdentifierListsAndSequences)
{
    residlist c = {nullptr, mk(3, 3)}, b = {&c, mk(2, 2)}, a = {&b, mk(1, (1ull << 32) + 7)};
    std::string w, again;
    ASSERT_TRUE(encode(xdr_residlist, &a, &w));
    EXPECT_EQ(w, idbytes(1, 7) + word(1) + idbytes(2, 2) + word(1) + idbytes(3, 3) + word(0));
    ASSERT_TRUE(decode(xdr_residlist, w, &again));
    EXPECT_EQ(again, w);

    getids_reply none = {{RAP_OK, {}}, {1700000000, nullptr}};
    ASSERT_TRUE(encode(xdr_getids_reply, &none, &w));
    EXPECT_EQ(w, word(0) + word(1700000000) + word(0)) << "an empty list is a presence word 0";
    getids_reply some = {{RAP_OK_MSG, {}}, {5, &a}};
    some.err.code = 30001;
    some.err.text = (char *)"note";
    ASSERT_TRUE(encode(xdr_getids_reply, &some, &w));
    EXPECT_TRUE(decode(xdr_getids_reply, w));
}

TEST(RapXdr, RepliesByStatus)
{
    attrlist al = nullptr;
    attrlist_add(&al, "name", "client1");
    reslist r2 = {nullptr, al, mk(2, 1)}, r1 = {&r2, nullptr, mk(1, 1)};
    retrieve_reply rr = {{RAP_OK, {}}, {&r1}};
    std::string w, again;
    ASSERT_TRUE(encode(xdr_retrieve_reply, &rr, &w));
    ASSERT_TRUE(decode(xdr_retrieve_reply, w, &again));
    EXPECT_EQ(again, w);
    for (size_t len = 0; len < w.size(); len++)
        EXPECT_FALSE(decode(xdr_retrieve_reply, w.substr(0, len))) << len;

    struct {
        const char *what;
        bool (*dec)(const std::string &);
        std::string wire;
        bool ok;
    } cases[] = {
        {"append status 1", [](const std::string &s) { return decode(xdr_append_reply, s); },
         word(1) + word(0) + word(0), false},
        {"append status 0", [](const std::string &s) { return decode(xdr_append_reply, s); },
         word(0) + idbytes(1, 2), true},
        {"update status 1", [](const std::string &s) { return decode(xdr_update_reply, s); },
         word(1) + word(5) + word(0) + idbytes(1, 2), true},
        {"delete status 3", [](const std::string &s) { return decode(xdr_delete_reply, s); }, word(3), false},
        {"delete status 0", [](const std::string &s) { return decode(xdr_delete_reply, s); }, word(0), true},
        {"retrieve status 4", [](const std::string &s) { return decode(xdr_retrieve_reply, s); },
         word(4) + word(0), false},
        {"getids status 3", [](const std::string &s) { return decode(xdr_getids_reply, s); }, word(3), false},
        {"nonce", [](const std::string &s) { return decode(xdr_krzmnonce_reply, s); }, word(0) + "12345678",
         true},
        {"nonce cut", [](const std::string &s) { return decode(xdr_krzmnonce_reply, s); }, word(0) + "1234",
         false},
        {"credential of 2^31", [](const std::string &s) { return decode(xdr_krzmauth_reply, s); },
         word(0) + word(1) + word(0x80000000) + "xx", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.dec(c.wire), c.ok) << c.what;

    create_reply cr = {{RAP_OK, {}}, {{al, mk(9, 4)}}};
    ASSERT_TRUE(encode(xdr_create_reply, &cr, &w));
    ASSERT_TRUE(decode(xdr_create_reply, w, &again));
    EXPECT_EQ(again, w);
    attrlist_free(al);
}

TEST(RapXdr, AuthenticationRecords)
{
    std::vector<std::string> names(512, "group");
    std::vector<char *> groups;
    for (auto &n : names)
        groups.push_back(n.data());
    krzmauth_parms p = {};
    p.issue_time = p.expire_time = 1700000000;
    p.domain_type = (char *)"nis";
    p.domain = (char *)"";
    p.host = (char *)"client";
    p.user = (char *)"root";
    p.groups.groups_len = 512;
    p.groups.groups_val = groups.data();
    krzmauth_parms second = p;
    second.groups.groups_len = 0;
    p.next = &second;
    std::string w, again;
    ASSERT_TRUE(encode(xdr_krzmauth_parms, &p, &w));
    ASSERT_TRUE(decode(xdr_krzmauth_parms, w, &again));
    EXPECT_EQ(again, w);
    names.push_back("one too many");
    groups.push_back(names.back().data());
    p.groups.groups_len = 513;
    p.groups.groups_val = groups.data();
    EXPECT_FALSE(encode(xdr_krzmauth_parms, &p, &w)) << "513 groups";

    // Redirection: the current reply carries the attributes, the old one not.
    attrlist al = nullptr;
    attrlist_add(&al, "encrypt", "True");
    krzmauth_reply moved = {};
    moved.status = RAP_MOVED;
    moved.moved = {(char *)"server2", 390109, 2, (char *)"bxrmmdbd", al};
    std::string cur, old;
    ASSERT_TRUE(encode(xdr_krzmauth_reply, &moved, &cur));
    ASSERT_TRUE(encode(xdr_krzmauth_reply_old, &moved, &old));
    EXPECT_EQ(cur.substr(0, old.size()), old);
    EXPECT_GT(cur.size(), old.size());
    ASSERT_TRUE(decode(xdr_krzmauth_reply, cur, &again));
    EXPECT_EQ(again, cur);
    krzmauth_ocred cred = {3, (char *)"abc"};
    krzmsvc_parms svc = {(char *)"h", 1, 2, (char *)"s", al};
    krzmauth_reply ok = {{RAP_OK, {}}, {&cred, &svc}, {}};
    ASSERT_TRUE(encode(xdr_krzmauth_reply, &ok, &w));
    ASSERT_TRUE(decode(xdr_krzmauth_reply, w, &again));
    EXPECT_EQ(again, w);
    krzmparms_reply pr = {};
    pr.status = RAP_OK;
    pr.parms = second;
    pr.parms.next = nullptr;
    ASSERT_TRUE(encode(xdr_krzmparms_reply, &pr, &w));
    ASSERT_TRUE(decode(xdr_krzmparms_reply_old, w, &again));
    EXPECT_EQ(again, w);
    attrlist_free(al);
    char *longer = (char *)malloc(1026);
    memset(longer, 'g', 1025);
    longer[1025] = 0;
    EXPECT_FALSE(encode(xdr_stringp, &longer, &w));
    free(longer);
}

// The recording handle: every stub waits RAP_CALL_TIMEOUT; arguments that fail to encode leave args as it was.
struct fakeclnt : mediatest::fakeclnt {
    fakeclnt() : mediatest::fakeclnt(RAP_CALL_TIMEOUT, false) {}
};

TEST(RapXdr, StubsCallTheirProcedures)
{
    fakeclnt f;
    attrlist q = nullptr;
    attrlist_add(&q, "type", "NSR client");
    RAPPROC_GETIDS_args ga = {8192, q};
    getids_reply gr;
    f.reply = word(0) + word(7) + word(0);
    ASSERT_EQ(clntrapproc_getids_3(&ga, &f.clnt, &gr), &gr);
    EXPECT_EQ(f.proc, 101u);
    EXPECT_EQ(f.args.substr(0, 4), word(8192));
    EXPECT_EQ(gr.time, 7);
    // A required list that is missing cannot be sent.
    RAPPROC_RETRIEVE_args ra = {8192, nullptr, nullptr, nullptr};
    retrieve_reply rr;
    EXPECT_EQ(clntrapproc_retrieve_3(&ra, &f.clnt, &rr), nullptr);
    // A decoded reply of a failed call is released and the buffer cleared.
    reslist one = {nullptr, q, mk(1, 1)};
    retrieve_reply full = {{RAP_OK, {}}, {&one}};
    ASSERT_TRUE(encode(xdr_retrieve_reply, &full, &f.reply));
    f.after = RPC_TIMEDOUT;
    residlist ids = {nullptr, mk(1, 1)};
    ra.ids = &ids;
    EXPECT_EQ(clntrapproc_retrieve_3(&ra, &f.clnt, &rr), nullptr);
    EXPECT_EQ(f.proc, 102u);
    EXPECT_EQ(rr.list, nullptr);
    f.after = RPC_SUCCESS;
    ASSERT_EQ(clntrapproc_retrieve_3(&ra, &f.clnt, &rr), &rr);
    ASSERT_NE(rr.list, nullptr);
    __krzm_xdr_free(xdr_untyped<retrieve_reply, xdr_retrieve_reply>, &rr);

    resource res = {q, mk(5, 1)};
    RAPPROC_RES_args ua = {&res, 0};
    update_reply ur;
    f.reply = word(0) + idbytes(5, 2);
    ASSERT_NE(clntrapproc_update_3(&ua, &f.clnt, &ur), nullptr);
    EXPECT_EQ(f.proc, 103u);
    EXPECT_EQ(ur.id.rid_seq, 2u);
    delete_reply dr;
    f.reply = word(0);
    ASSERT_NE(clntrapproc_delete_3(&ua, &f.clnt, &dr), nullptr);
    EXPECT_EQ(f.proc, 105u);
    krzmnonce_reply nr;
    f.reply = word(0) + "abcdefgh";
    ASSERT_NE(clntkrzm_getnonce_3(&f.clnt, &nr), nullptr);
    EXPECT_EQ(f.proc, 123u);
    EXPECT_EQ(f.args, "");
    EXPECT_EQ(memcmp(nr.nonce, "abcdefgh", 8), 0);
    bool_t enc = 5;
    f.reply = word(1);
    ASSERT_NE(clntshould_encrypt_3(&f.clnt, &enc), nullptr);
    EXPECT_EQ(f.proc, 127u);
    EXPECT_EQ(enc, 1);
    f.after = RPC_PROCUNAVAIL;
    f.reply.clear();
    EXPECT_EQ(clntshould_encrypt_3(&f.clnt, &enc), nullptr);
    EXPECT_EQ(enc, 0);
    attrlist_free(q);
}

} // namespace
