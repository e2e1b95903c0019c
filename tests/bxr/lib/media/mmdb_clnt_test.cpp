// Media-database protocol stubs over a client handle that records what they
// send and answers with canned reply bytes: procedure numbers and argument
// bytes (required and optional parts, no bytes for procedure 71), decoded
// replies, and failed calls that leave the caller's buffer released and
// zeroed, including a reply that was decoded before the call failed.
#include "bxr/lib/media/mmdb_clnt.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/media/fakeclnt.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using mediatest::fakeclnt;

std::string word(uint32_t v)
{
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

template <class T> std::string enc(bool_t (*f)(XDR *, T *), T *obj)
{
    std::vector<char> buf(65536);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(f(&x, obj));
    return std::string(buf.data(), xdr_getpos(&x));
}

bool zeroed(const void *p, size_t n)
{
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0) return false;
    return true;
}

TEST(MmdbClnt, ArgumentBytes)
{
    fakeclnt f;
    f.reply = word(2) + word(0); // a success without records
    vol_rslt vr;
    ASSERT_EQ(clntmmdb_enum_all_locations6_6(&f.clnt, &vr), &vr);
    EXPECT_EQ(f.proc, 71u);
    EXPECT_EQ(f.args, "") << "procedure 71 sends nothing";

    mmdb_range r = {1, 2, 3};
    ASSERT_NE(clntmmdb_fetchvol_location6_6({(char *)"loc", r, 1}, &f.clnt, &vr), nullptr);
    EXPECT_EQ(f.proc, 70u);
    EXPECT_EQ(f.args, word(3) + "loc" + std::string(1, '\0') + word(0) + word(1) + word(0) + word(2) +
                          word(0) + word(3) + word(1))
        << "the range goes without a presence word";

    ssr_rslt sr;
    f.reply = word(2) + word(0) + word(0);
    ASSERT_NE(clntmmdb_fetchss_range6_6({(char *)"c", (char *)"n", nullptr, nullptr, 9, nullptr, nullptr, 0},
                                        &f.clnt, &sr),
              nullptr);
    EXPECT_EQ(f.proc, 57u);
    EXPECT_EQ(f.args, word(1) + "c" + std::string(3, '\0') + word(1) + "n" + std::string(3, '\0') + word(0) +
                          word(0) + word(9) + word(0) + word(0) + word(0))
        << "absent attributes, range and id each send a presence word 0";

    ss_rslt ss;
    f.reply = word(2) + word(0);
    kpui_t id;
    memset(&id, 7, sizeof id);
    ASSERT_NE(clntmmdb_new_ss6_in_time_range_6({&id, 10, 20, nullptr, nullptr}, &f.clnt, &ss), nullptr);
    EXPECT_EQ(f.proc, 83u);
    EXPECT_EQ(f.args,
              word(1) + std::string(20, '\7') + word(0) + word(10) + word(0) + word(20) + word(0) + word(0))
        << "the optional byte goes absent";
    ASSERT_NE(clntmmdb_new_ss6_6({nullptr, -1}, &f.clnt, &ss), nullptr);
    EXPECT_EQ(f.args, word(0) + word(0xFFFFFFFF) + word(0xFFFFFFFF));

    // A required list that is missing cannot be sent; the stub reports the failed call.
    volf_rslt vf;
    EXPECT_EQ(clntmmdb_update_volumes_op_6({nullptr, 1, 0}, &f.clnt, &vf), nullptr);
    EXPECT_TRUE(zeroed(&vf, sizeof vf));
    vol_t v = {};
    vol_lst vl = {nullptr, &v};
    f.reply = word(2) + word(0) + word(0);
    ASSERT_NE(clntmmdb_update_volumes_op_6({&vl, 1, 0}, &f.clnt, &vf), nullptr);
    EXPECT_EQ(f.proc, 80u);
    EXPECT_EQ(f.args.substr(0, 8), word(1) + word(0))
        << "the list node's record, no presence word for the list";
    __krzm_xdr_free(xdr_untyped<volf_rslt, xdr_volf_rslt>, &vf);
}

TEST(MmdbClnt, RepliesAndFailedCalls)
{
    ss_t s = {};
    s.ss_name = (char *)"/data";
    s.ss_time = 1700000000;
    ss_lst node = {nullptr, &s};
    ss_rslt ok = {MMDB_STATUS_OK, &node, {}};
    fakeclnt f;
    f.reply = enc(xdr_ss_rslt, &ok);
    kpui_t ids[1] = {};
    ss_rslt res;
    memset(&res, 0x5a, sizeof res);
    ASSERT_EQ(clntmmdb_fetchss_id6_6({{1, ids}, 1}, &f.clnt, &res), &res);
    EXPECT_EQ(f.proc, 53u);
    ASSERT_EQ(res.status, MMDB_STATUS_OK);
    ASSERT_NE(res.ss_list, nullptr);
    EXPECT_STREQ(res.ss_list->ss->ss_name, "/data");
    __krzm_xdr_free(xdr_untyped<ss_rslt, xdr_ss_rslt>, &res);

    // The daemon lacks the procedure (status 10): null and a clean buffer.
    f.reply.clear();
    f.after = RPC_PROCUNAVAIL;
    memset(&res, 0x5a, sizeof res);
    EXPECT_EQ(
        clntmmdb_new_ss6_in_time_range_v2_6({nullptr, 1, 2, nullptr, (char *)"c", nullptr}, &f.clnt, &res),
        nullptr);
    EXPECT_EQ(f.proc, 89u);
    EXPECT_TRUE(zeroed(&res, sizeof res));
    // A reply decoded before the call failed is released (the leak checker sees the rest).
    f.reply = enc(xdr_ss_rslt, &ok);
    f.after = RPC_TIMEDOUT;
    EXPECT_EQ(clntmmdb_fetchss_prev6_6({nullptr}, &f.clnt, &res), nullptr);
    EXPECT_TRUE(zeroed(&res, sizeof res));
    // A reply that does not decode is released as well.
    f.reply = enc(xdr_ss_rslt, &ok).substr(0, 40);
    f.after = RPC_SUCCESS;
    EXPECT_EQ(clntmmdb_fetchss_prev6_6({nullptr}, &f.clnt, &res), nullptr);
    EXPECT_TRUE(zeroed(&res, sizeof res));

    // A bare errinfo reply: code 0 is success.
    errinfo e;
    f.reply = word(0) + word(0);
    ASSERT_EQ(clntmmdb_hint_6({nullptr}, &f.clnt, &e), &e);
    EXPECT_EQ(f.proc, 75u);
    EXPECT_EQ(e.code, 0);
    __krzm_xdr_free(xdr_untyped<errinfo, xdr_errinfo>, &e);
    f.reply = "";
    f.after = RPC_SUCCESS;
    EXPECT_TRUE(clntmmdb_null_6(&f.clnt));
    EXPECT_EQ(f.proc, 0u);
    f.after = RPC_TIMEDOUT;
    EXPECT_FALSE(clntmmdb_null_6(&f.clnt));
}

} // namespace
