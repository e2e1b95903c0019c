// Call and reply messages against libtirpc: each message of one table is
// encoded by libtirpc, decoded and encoded again by our routines in a peer
// program (through the stream's window and field by field), and must come
// back byte for byte and decode with libtirpc to the same message; for a
// reply our call status must be libtirpc's. Bodies stay within libtirpc's
// own 400-byte limit. This program links libtirpc only, never our runtime.
#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// A stream socket may hand over fewer bytes than asked for, so this reads on until n have arrived.
// End of stream before that is a failure, while n of 0 succeeds without touching the socket.
bool readn(int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    while (n > 0) {
        ssize_t r = read(fd, c, n);
        if (r <= 0) return false;
        c += r;
        n -= (size_t)r;
    }
    return true;
}

// A write may also be partial; the loop resumes after the bytes already taken, so a message is
// never cut short unnoticed.
bool writen(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t r = write(fd, c, n);
        if (r <= 0) return false;
        c += r;
        n -= (size_t)r;
    }
    return true;
}

// Words travel with the high byte first: 00 01 00 02 is 65538. A failed read gives 0xFFFFFFFF.
uint32_t get_word(int fd)
{
    unsigned char b[4] = {};
    if (!readn(fd, b, 4)) return 0xFFFFFFFFu;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    // With seed 2 the bytes run 2, 15, 28 and so on. Since the seed is added to each byte, two
    // bodies of equal length with different seeds, such as the 400-byte credential and verifier,
    // differ at every position and cannot be mistaken for each other.
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 13 + (size_t)seed);
    return s;
}

// An AUTH_UNIX credential body with 16 supplementary groups, as libtirpc writes it.
std::string authunix_body()
{
    gid_t gids[16];
    for (int i = 0; i < 16; i++)
        gids[i] = (gid_t)(1000 + i * 3);
    struct authunix_parms p = {};
    p.aup_time = 1700000000;
    p.aup_machname = const_cast<char *>("client.example");
    p.aup_uid = 1001;
    p.aup_gid = 100;
    p.aup_len = 16;
    p.aup_gids = gids;
    char buf[MAX_AUTH_BYTES];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_TRUE(xdr_authunix_parms(&x, &p));
    // The body comes to 100 bytes: 4 for the time, 20 for the name (its length, 14 characters and
    // 2 of padding), 4 each for user and group, and 68 for the counted group list.
    return std::string(buf, xdr_getpos(&x));
}

// One child process and our end of a socket pair to it. The exchange is in strict step: a request
// is written whole, then its answer is read whole, so bytes left unread would be taken for the
// start of the next answer.
struct peer {
    int fd = -1;
    pid_t pid = -1;
    peer()
    {
        int sv[2];
        // On failure fd stays -1, which the test checks before its first request.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(sv[0]);
            std::string f = std::to_string(sv[1]);
            execl(KP_RPCMSG_PEER, KP_RPCMSG_PEER, f.c_str(), (char *)nullptr);
            // Reached only if execl fails. Leaving at once keeps the child from running on as a
            // second copy of the test; finish() then reports 127.
            _exit(127);
        }
        // The parent must drop its copy of the child's end, or a child that died would leave reads
        // on fd waiting instead of ending.
        close(sv[1]);
        fd = sv[0];
    }
    // Our bytes for message wire of kind op, or a failure.
    bool ask(char op, const std::string &wire, std::string *ours)
    {
        uint32_t n = (uint32_t)wire.size();
        // The request is the kind byte, the length as four bytes with the high one first, then the
        // message. A length of 400 goes out as 00 00 01 90.
        unsigned char lw[4] = {(unsigned char)(n >> 24), (unsigned char)(n >> 16), (unsigned char)(n >> 8),
                               (unsigned char)n};
        char ok = 0;
        if (!writen(fd, &op, 1) || !writen(fd, lw, 4) || !writen(fd, wire.data(), wire.size()) ||
            !readn(fd, &ok, 1))
            return false;
        uint32_t len = get_word(fd);
        ours->assign(len, '\0');
        // The bytes are read even when the peer reported failure, which keeps the stream in step.
        // For a reply, three more words follow that the caller has to collect.
        return readn(fd, ours->data(), len) && ok == 1;
    }
    int finish()
    {
        // Closing only the writing side gives the peer end of input. It must come before waitpid,
        // which would otherwise wait for a child that is itself waiting for a request.
        shutdown(fd, SHUT_WR);
        int status = -1;
        waitpid(pid, &status, 0);
        close(fd);
        // A peer ended by a signal gives -1, so it cannot pass for a clean exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// proc is xdr_callmsg or xdr_replymsg, which share this signature. EXPECT is used because the
// ASSERT macros need a function returning void.
std::string encode(bool_t (*proc)(XDR *, struct rpc_msg *), struct rpc_msg *m)
{
    std::vector<char> buf(4096);
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(proc(&x, m));
    return std::string(buf.data(), xdr_getpos(&x));
}

// The result borrows b's storage, so the string must outlive the message and stay unchanged until
// it is encoded. The test passes strings held in its table of cases.
struct opaque_auth auth_of(enum_t flavor, std::string &b)
{
    struct opaque_auth a = {};
    a.oa_flavor = flavor;
    a.oa_base = b.empty() ? nullptr : b.data();
    a.oa_length = (u_int)b.size();
    return a;
}

TEST(TirpcMessages, CallsAndRepliesCrossBothWays)
{
    std::string unix16 = authunix_body();
    ASSERT_GT(unix16.size(), 64u);
    struct {
        const char *what;
        char op;
        enum_t cflavor; // credential (call) or verifier (reply) flavour
        std::string cbody;
        enum_t vflavor; // verifier of a call
        std::string vbody;
        int state;       // reply: accept state (0-7) or 100 + reject state
        u_int low, high; // versions; reason in low
    } cases[] = {
        {"call AUTH_NONE", 'C', AUTH_NONE, "", AUTH_NONE, "", 0, 0, 0},
        {"call AUTH_UNIX with 16 groups", 'C', AUTH_UNIX, unix16, AUTH_NONE, "", 0, 0, 0},
        {"call with 1 and 3 byte bodies", 'C', 30013, pattern(1, 1), 30013, pattern(3, 2), 0, 0, 0},
        {"call with 400 byte bodies", 'C', RPCSEC_GSS, pattern(400, 3), RPCSEC_GSS, pattern(400, 4), 0, 0, 0},
        {"reply success", 'R', AUTH_NONE, "", 0, "", SUCCESS, 0, 0},
        {"reply success with short verifier", 'R', AUTH_SHORT, pattern(13, 5), 0, "", SUCCESS, 0, 0},
        {"reply prog unavail", 'R', AUTH_NONE, "", 0, "", PROG_UNAVAIL, 0, 0},
        {"reply prog mismatch", 'R', AUTH_NONE, "", 0, "", PROG_MISMATCH, 2, 4},
        {"reply proc unavail", 'R', AUTH_NONE, "", 0, "", PROC_UNAVAIL, 0, 0},
        {"reply garbage args", 'R', AUTH_NONE, "", 0, "", GARBAGE_ARGS, 0, 0},
        {"reply system err", 'R', RPCSEC_GSS, pattern(400, 6), 0, "", SYSTEM_ERR, 0, 0},
        {"reply accept state 7", 'R', AUTH_NONE, "", 0, "", 7, 0, 0},
        {"denied rpc mismatch", 'R', 0, "", 0, "", 100 + RPC_MISMATCH, 2, 2},
        {"denied auth error", 'R', 0, "", 0, "", 100 + AUTH_ERROR, AUTH_REJECTEDCRED, 0},
        {"denied gss context problem", 'R', 0, "", 0, "", 100 + AUTH_ERROR, RPCSEC_GSS_CTXPROBLEM, 0},
    };
    peer p;
    ASSERT_GE(p.fd, 0);
    // Each message gets its own id, starting at 0x10001, so an answer belonging to an earlier case
    // would not match.
    uint32_t xid = 0x10000;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct rpc_msg m = {};
        m.rm_xid = ++xid;
        int result = 0x12345678;
        std::string wire;
        if (c.op == 'C') {
            m.rm_direction = CALL;
            m.rm_call.cb_rpcvers = RPC_MSG_VERSION;
            m.rm_call.cb_prog = 390436;
            m.rm_call.cb_vers = 1;
            m.rm_call.cb_proc = 2;
            m.rm_call.cb_cred = auth_of(c.cflavor, c.cbody);
            m.rm_call.cb_verf = auth_of(c.vflavor, c.vbody);
            wire = encode(xdr_callmsg, &m);
        } else {
            m.rm_direction = REPLY;
            // States below 100 are accept states and the rest are 100 plus a reject state, so 100
            // + AUTH_ERROR is split again into a denial and its reason.
            if (c.state < 100) {
                m.rm_reply.rp_stat = MSG_ACCEPTED;
                m.acpted_rply.ar_verf = auth_of(c.cflavor, c.cbody);
                m.acpted_rply.ar_stat = (enum accept_stat)c.state;
                if (c.state == PROG_MISMATCH) { // the versions share their place with the results
                    m.acpted_rply.ar_vers.low = c.low;
                    m.acpted_rply.ar_vers.high = c.high;
                } else {
                    // The result coder is set for all the remaining accept states, but libtirpc
                    // runs it only for SUCCESS; the others end after the state.
                    m.acpted_rply.ar_results.where = (caddr_t)&result;
                    m.acpted_rply.ar_results.proc = (xdrproc_t)xdr_int;
                }
            } else {
                m.rm_reply.rp_stat = MSG_DENIED;
                m.rjcted_rply.rj_stat = (enum reject_stat)(c.state - 100);
                m.rjcted_rply.rj_vers.low = c.low;
                m.rjcted_rply.rj_vers.high = c.high;
                // The reason shares its storage with the two versions, so it is written after
                // them; the other order would overwrite it.
                if (c.state == 100 + AUTH_ERROR) m.rjcted_rply.rj_why = (enum auth_stat)c.low;
            }
            wire = encode(xdr_replymsg, &m);
        }
        ASSERT_FALSE(wire.empty());
        std::string ours;
        ASSERT_TRUE(p.ask(c.op, wire, &ours));
        EXPECT_TRUE(ours == wire) << ours.size() << " bytes against " << wire.size();

        // libtirpc reads our bytes back to the same message.
        XDR x;
        xdrmem_create(&x, ours.data(), (u_int)ours.size(), XDR_DECODE);
        struct rpc_msg back = {};
        // Giving the decoder buffers of the largest permitted size makes it fill them instead of
        // allocating, so nothing has to be freed after a case.
        char cbuf[MAX_AUTH_BYTES], vbuf[MAX_AUTH_BYTES];
        int rback = 0;
        if (c.op == 'C') {
            back.rm_call.cb_cred.oa_base = cbuf;
            back.rm_call.cb_verf.oa_base = vbuf;
            ASSERT_TRUE(xdr_callmsg(&x, &back));
            EXPECT_EQ(back.rm_xid, m.rm_xid);
            EXPECT_EQ(back.rm_call.cb_prog, 390436u);
            EXPECT_EQ(back.rm_call.cb_proc, 2u);
            EXPECT_EQ(back.rm_call.cb_cred.oa_flavor, c.cflavor);
            EXPECT_EQ(std::string(cbuf, back.rm_call.cb_cred.oa_length), c.cbody);
            EXPECT_EQ(back.rm_call.cb_verf.oa_flavor, c.vflavor);
            EXPECT_EQ(std::string(vbuf, back.rm_call.cb_verf.oa_length), c.vbody);
        } else {
            // These are set before it is known which kind of reply will arrive, because a
            // successful one decodes its results through them on the spot. A denied reply decodes
            // over the same storage.
            back.acpted_rply.ar_verf.oa_base = vbuf;
            back.acpted_rply.ar_results.where = (caddr_t)&rback;
            back.acpted_rply.ar_results.proc = (xdrproc_t)xdr_int;
            ASSERT_TRUE(xdr_replymsg(&x, &back));
            EXPECT_EQ(back.rm_xid, m.rm_xid);
            EXPECT_EQ(back.rm_reply.rp_stat, m.rm_reply.rp_stat);
            if (c.state == SUCCESS) {
                EXPECT_EQ(rback, result);
            }
            // A denied reply carries no verifier, so there is nothing to compare for states from
            // 100 up.
            if (c.state < 100) {
                EXPECT_EQ(std::string(vbuf, back.acpted_rply.ar_verf.oa_length), c.cbody);
            }

            // Our status and detail are libtirpc's.
            uint32_t status = get_word(p.fd), d1 = get_word(p.fd), d2 = get_word(p.fd);
            struct rpc_err e = {};
            // libtirpc's own translation of the decoded reply is the reference. Which details
            // count depends on the status it gives: the program mismatch case expects 2 and 4, and
            // an authentication error has only a reason.
            _seterr_reply(&back, &e);
            EXPECT_EQ(status, (uint32_t)e.re_status);
            if (e.re_status == RPC_VERSMISMATCH || e.re_status == RPC_PROGVERSMISMATCH) {
                EXPECT_EQ(d1, e.re_vers.low);
                EXPECT_EQ(d2, e.re_vers.high);
            } else if (e.re_status == RPC_AUTHERROR) {
                // Only the first word is compared, since the reason is a single value.
                EXPECT_EQ(d1, (uint32_t)e.re_why);
            } else if (e.re_status == RPC_FAILED) {
                // Accept state 7, which the protocol does not define, ends here: libtirpc reports
                // a general failure with MSG_ACCEPTED and the state itself, so 0 and 7.
                EXPECT_EQ(d1, (uint32_t)e.re_lb.s1);
                EXPECT_EQ(d2, (uint32_t)e.re_lb.s2);
            }
        }
    }
    EXPECT_EQ(p.finish(), 0);
}

} // namespace
