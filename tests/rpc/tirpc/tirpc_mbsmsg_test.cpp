// The multi-stream save messages against rpcgen's coders of a transcription:
// the director's items (numbered from 1, the scout's value replaced), bare
// keep-alive and connecting-directories marks, and every other kind as the
// children write it, then the scout's end mark with its closing record, all
// byte for byte as libtirpc encodes them.
#include "mbsmsg.h" /* made by rpcgen */

#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string peer_output(int *status)
{
    int out[2];
    if (pipe(out) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(KP_MBSMSG_PEER, KP_MBSMSG_PEER, (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string got;
    char buf[4096];
    for (ssize_t k; (k = read(out[0], buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)k);
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return got;
}

// An item of the default arm.
mbs_wire item(int kind, const char *name, unsigned value, wire_val *list, unsigned long long total)
{
    mbs_wire w;
    memset(&w, 0, sizeof w);
    w.kind = kind;
    w.mbs_wire_u.item.name = (char *)name;
    w.mbs_wire_u.item.value = value;
    w.mbs_wire_u.item.list = list;
    w.mbs_wire_u.item.total = total;
    return w;
}

mbs_wire bare(int kind)
{
    mbs_wire w;
    memset(&w, 0, sizeof w);
    w.kind = kind;
    return w;
}

TEST(TirpcMbsMessages, DirectorAndChildrenAgreeByteForByte)
{
    wire_val aes = {(char *)"aes", nullptr}, gzip = {(char *)"gzip", &aes}, x = {(char *)"x", nullptr};
    std::vector<mbs_wire> msgs;
    msgs.push_back(item(2, "/data/a", 1, &gzip, 1234));
    msgs.push_back(bare(5));
    msgs.push_back(item(3, "", 2, nullptr, 0));
    msgs.push_back(bare(6));
    mbs_wire v = bare(1);
    for (int i = 0; i < 20; i++)
        v.mbs_wire_u.ver.ssid[i] = (char)(i + 1);
    v.mbs_wire_u.ver.savetime = -5;
    msgs.push_back(v);
    mbs_wire done = bare(7);
    done.mbs_wire_u.seq = 7;
    msgs.push_back(done);
    mbs_wire all = bare(8);
    for (int i = 0; i < 8; i++)
        all.mbs_wire_u.alldone.done[i] = (u_quad_t)(i + 1) << 33;
    all.mbs_wire_u.alldone.times[0] = -1;
    all.mbs_wire_u.alldone.times[1] = 1700000000;
    all.mbs_wire_u.alldone.natural_id = (char *)"nat";
    all.mbs_wire_u.alldone.final_text = (char *)"";
    msgs.push_back(all);
    mbs_wire names = bare(10);
    names.mbs_wire_u.namelist.name = (char *)"n";
    names.mbs_wire_u.namelist.list = &x;
    msgs.push_back(names);
    msgs.push_back(item(9, "", 0, nullptr, 0));
    msgs.push_back(item(42, "q", 3, nullptr, 0));

    std::vector<char> buf(8192);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    mbs_msg end = {nullptr};
    std::string theirs;
    for (size_t i = 0; i < msgs.size(); i++) {
        mbs_msg m = {&msgs[i]};
        xdr_setpos(&xdrs, 0);
        ASSERT_TRUE(xdr_mbs_msg(&xdrs, &m)) << i;
        theirs.append(buf.data(), xdr_getpos(&xdrs));
    }
    // the scout's end: a false, then the closing record with its byte total
    xdr_setpos(&xdrs, 0);
    ASSERT_TRUE(xdr_mbs_msg(&xdrs, &end));
    mbs_wire closing = item(0, "", 0, nullptr, 4242);
    ASSERT_TRUE(xdr_mbs_wire(&xdrs, &closing));
    theirs.append(buf.data(), xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);

    int status = -1;
    std::string ours = peer_output(&status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_TRUE(ours == theirs);
}

} // namespace
