// What every client handle shares: the texts of call errors with each kind
// of detail (IPv4 and IPv6 peers, versions, reasons, errno values, s1 and s2)
// cut to the thread's buffer, the creation-error texts, the error codes by
// status and reason, the time-out rule of the error objects, destruction with
// the authentication handle, and the error objects of I/O abstractions.
#include "rpc/lib/clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/rpc/lib/fakeclnt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

using kptest::fakeclnt;

// Zeroing the whole struct is what the other builders and the expected texts depend on: a field
// that a case does not set reads as 0. A with_errno case, for example, has no address family in
// re_peer, and its text then goes straight to "errno =" with no peer part.
struct rpc_err make_err(enum clnt_stat status)
{
    struct rpc_err e;
    memset(&e, 0, sizeof e);
    e.re_status = status;
    return e;
}

struct rpc_err peer4(enum clnt_stat status, const char *addr, int port, int err)
{
    struct rpc_err e = make_err(status);
    auto *sin = (struct sockaddr_in *)&e.re_peer;
    sin->sin_family = AF_INET;
    sin->sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr, &sin->sin_addr);
    e.re_errno = err;
    return e;
}

// The IPv6 counterpart of peer4. The family stored here selects the other text form, in which the
// port stands in brackets after the address: "fe80::1:[7938]".
struct rpc_err peer6(enum clnt_stat status, const char *addr, int port, int err)
{
    struct rpc_err e = make_err(status);
    auto *sin6 = (struct sockaddr_in6 *)&e.re_peer;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons((uint16_t)port);
    inet_pton(AF_INET6, addr, &sin6->sin6_addr);
    e.re_errno = err;
    return e;
}

struct rpc_err with_errno(enum clnt_stat status, int err)
{
    struct rpc_err e = make_err(status);
    e.re_errno = err;
    return e;
}

// The reason is taken as an int and cast, so that a case can also pass bare numbers such as 9 and
// 20 and check the text for reasons that get "Failed (unspecified error)".
struct rpc_err with_why(int why)
{
    struct rpc_err e = make_err(RPC_AUTHERROR);
    e.re_why = (enum auth_stat)why;
    return e;
}

struct rpc_err with_vers(enum clnt_stat status, uint64_t low, uint64_t high)
{
    struct rpc_err e = make_err(status);
    e.re_vers.low = low;
    e.re_vers.high = high;
    return e;
}

// The status is an unsigned int so that a case can pass 31, which the table expects to be reported
// as an unknown code. Only that case shows s1 and s2; RPC_FAILED with 1 and 2 prints neither.
struct rpc_err with_lb(unsigned int status, long s1, long s2)
{
    struct rpc_err e = make_err((enum clnt_stat)status);
    e.re_lb.s1 = s1;
    e.re_lb.s2 = s2;
    return e;
}

// An errinfo's code is the given one, its severity completed from the error table where the given one has
// none.
void expect_code(const errinfo *e, int code)
{
    EXPECT_EQ(ERR_CODE_TYPE(e->code), ERR_CODE_TYPE(code)) << e->code;
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), ERR_CODE_NUMBER(code)) << e->code;
    // The whole code is compared only when the caller gave a severity. Otherwise the object's
    // severity was filled in elsewhere and would differ from the given code, although type and
    // number agree.
    if (ERR_CODE_SEVERITY(code) != 0) {
        EXPECT_EQ(e->code, code);
    }
}

TEST(ClntText, CallErrorsWithTheirDetail)
{
    // The system's message is fetched at run time instead of being written out, because its
    // wording belongs to the C library.
    std::string refused = strerror(ECONNREFUSED);
    // Each row gives an error, an optional prefix, the full text and the numeric code. The
    // RPC_AUTHERROR rows show the reason changing the code: AUTH_OK leaves 20007, reason 9 gives
    // 23007, AUTH_TOOWEAK 24007 and reason 20 gives 25007. For the other statuses the detail
    // changes the text but not the base code.
    struct {
        struct rpc_err error;
        const char *prefix;
        std::string expected;
        int code;
    } cases[] = {
        {make_err(RPC_SUCCESS), nullptr, "Success", 20000},
        {make_err(RPC_TIMEDOUT), "call", "call: Timed out", 20005},
        {peer4(RPC_CANTSEND, "10.1.2.3", 7938, ECONNREFUSED), nullptr,
         "RPC send operation failed; peer = 10.1.2.3:7938, errno = " + refused, 20003},
        {peer6(RPC_CANTRECV, "fe80::1", 7938, ECONNREFUSED), nullptr,
         "RPC receive operation failed; peer = fe80::1:[7938], errno = " + refused, 20004},
        {with_errno(RPC_CANTSEND, ECONNREFUSED), nullptr, "RPC send operation failed; errno = " + refused,
         20003},
        {with_vers(RPC_PROGVERSMISMATCH, 2, 4), nullptr,
         "RPC program or version mismatch; low version = 2, high version = 4", 20009},
        {with_vers(RPC_VERSMISMATCH, 2, 2), nullptr,
         "Incompatible versions of RPC; low version = 2, high version = 2", 20006},
        {with_why(AUTH_REJECTEDCRED), nullptr, "Authentication error; why = Server rejected credential",
         24007},
        {with_why(AUTH_OK), nullptr, "Authentication error; why = Authentication OK", 20007},
        {with_why(RPCSEC_GSS_CREDPROBLEM), nullptr, "Authentication error; why = GSS-API credential problem",
         23007},
        {with_why(RPCSEC_GSS_CTXPROBLEM), nullptr, "Authentication error; why = GSS-API context problem",
         23007},
        {with_why(9), nullptr, "Authentication error; why = Failed (unspecified error)", 23007},
        {with_why(20), nullptr, "Authentication error; why = Failed (unspecified error)", 25007},
        {with_why(AUTH_TOOWEAK), nullptr, "Authentication error; why = Client credential too weak", 24007},
        {with_errno(RPC_SYSTEMERROR, ENOMEM), nullptr,
         "Remote system error; errno = " + std::string(strerror(ENOMEM)), 20012},
        {with_errno(RPC_CANTSTORE, EIO), nullptr,
         "Can't store request; errno = " + std::string(strerror(EIO)), 20029},
        {make_err(RPC_PROGUNAVAIL), nullptr, "Program unavailable", 20008},
        {with_lb(RPC_FAILED, 1, 2), nullptr, "Failed (unspecified error)", 20016},
        {with_lb(31, 1, 7), nullptr, "Unknown error code: 31; s1 = 1, s2 = 7", 20031},
        {make_err(RPC_CALLBACK_CANCEL), nullptr, "Can't push RPC module", 20028},
    };
    for (const auto &c : cases) {
        // The function returns a char pointer, but the expected value is a std::string, so
        // contents are compared, not addresses.
        EXPECT_EQ(clnt_sperror_rpc_err(&c.error, c.prefix), c.expected);
        EXPECT_EQ(err_setsevrpc(&c.error), c.code) << c.expected;
    }
}

TEST(ClntText, TextsNeverOverflowTheThreadsBuffer)
{
    // The prefix alone is longer than the buffer, so the message proper has no room at all. The
    // text must still end in a terminator in the last byte, hence a length of exactly
    // RPC_ERRBUF_SIZE - 1.
    std::string prefix(2000, 'p');
    struct rpc_err e = peer6(RPC_CANTSEND, "fe80::1", 7938, ECONNREFUSED);
    char *text = clnt_sperror_rpc_err(&e, prefix.c_str());
    EXPECT_EQ(strlen(text), (size_t)RPC_ERRBUF_SIZE - 1);
    EXPECT_EQ(std::string(text, 10), std::string(10, 'p'));
    // This prefix puts the cut inside the peer detail instead. The 960 letters, ": " and the 36
    // characters up to "peer = fe" make 998, which must survive, while the complete text with port
    // and errno would not fit.
    std::string nearly(960, 'q');
    text = clnt_sperror_rpc_err(&e, nearly.c_str());
    EXPECT_EQ(strlen(text), (size_t)RPC_ERRBUF_SIZE - 1);
    EXPECT_NE(std::string(text).find("RPC send operation failed; peer = fe"), std::string::npos);
    // The creation text takes its status from the calling thread's createerr, not from an
    // argument, so the status has to be stored there before the call.
    get_rpc_t_varp()->createerr.cf_stat = RPC_UNKNOWNHOST;
    text = __krzm_clnt_spcreateerror(prefix.c_str());
    EXPECT_LE(strlen(text), (size_t)RPC_ERRBUF_SIZE - 1);
}

TEST(ClntText, CreationErrors)
{
    // The outer status and the embedded error play different parts. For RPC_SYSTEMERROR the
    // embedded errno supplies the text after the dash, and ETIMEDOUT also turns the code from
    // 20012 into 20005 while the text keeps "Remote system error". For RPC_PMAPFAILURE the
    // embedded status supplies "Timed out", but the code stays that of the outer status, 20014.
    struct {
        enum clnt_stat status;
        struct rpc_err embedded;
        const char *prefix;
        std::string expected;
        int code;
    } cases[] = {
        {RPC_SYSTEMERROR, with_errno(RPC_SUCCESS, ENOMEM), "make",
         "make: Remote system error - " + std::string(strerror(ENOMEM)), 20012},
        {RPC_SYSTEMERROR, with_errno(RPC_SUCCESS, ETIMEDOUT), nullptr,
         "Remote system error - " + std::string(strerror(ETIMEDOUT)), 20005},
        {RPC_PMAPFAILURE, make_err(RPC_TIMEDOUT), nullptr, "Port mapper failure - Timed out", 20014},
        {RPC_AUTHERROR, with_why(AUTH_TOOWEAK), "x",
         "x: Authentication error; why = Client credential too weak", 24007},
        {RPC_UNKNOWNHOST, make_err(RPC_SUCCESS), nullptr, "Unknown host", 20013},
        {RPC_UNKNOWNPROTO, make_err(RPC_SUCCESS), "p", "p: Unknown protocol", 20017},
    };
    for (const auto &c : cases) {
        // Both parts of createerr are overwritten on each turn, since the state belongs to the
        // thread and would otherwise carry over from the row before.
        rpc_t *t = get_rpc_t_varp();
        t->createerr.cf_stat = c.status;
        t->createerr.cf_error = c.embedded;
        EXPECT_EQ(std::string(__krzm_clnt_spcreateerror(c.prefix)), c.expected);
        // Reads the same createerr as the text call above, so that call must leave it unchanged
        // for the code and text to match the row.
        errinfo *e = rpc_createerrinfo();
        ASSERT_NE(e, nullptr);
        expect_code(e, c.code);
        EXPECT_EQ(e->stx.msgnum, 42503);
        ASSERT_NE(e->text, nullptr);
        // The error object has no prefix.
        std::string unprefixed = c.prefix ? c.expected.substr(strlen(c.prefix) + 2) : c.expected;
        // The expected text is cut after the prefix and its ": ", hence the + 2: "make: Remote
        // system error..." with a prefix of 4 letters is taken from position 6.
        EXPECT_EQ(std::string(e->text), unprefixed);
    }
    testing::internal::CaptureStderr();
    // Replaces the RPC_UNKNOWNPROTO left by the last row; the printing function reads the thread's
    // state just as the text function does.
    get_rpc_t_varp()->createerr.cf_stat = RPC_UNKNOWNHOST;
    __krzm_clnt_pcreateerror("probe");
    __krzm_clnt_perrno(RPC_TIMEDOUT);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("probe: Unknown host\n"), std::string::npos) << err;
    EXPECT_NE(err.find("RPC: Timed out"), std::string::npos) << err;
}

TEST(ClntErrinfo, SystemTimeOutBecomesATimeOut)
{
    fakeclnt f;
    // The fake handle reports whatever is in last as its latest error. A system error whose errno
    // is ETIMEDOUT must come out as a plain time-out in both code and text: 20005 instead of
    // 20012, and "Timed out" instead of "Remote system error".
    f.last = with_errno(RPC_SYSTEMERROR, ETIMEDOUT);
    errinfo *e = clnt_geterrinfo(&f.clnt, "call");
    ASSERT_NE(e, nullptr);
    expect_code(e, 20005);
    EXPECT_EQ(e->stx.msgnum, 76677);
    ASSERT_NE(e->text, nullptr);
    // rfind with position 0 tests only the beginning, so the text may go on after "Timed out".
    EXPECT_EQ(std::string(e->text).rfind("call: Timed out", 0), 0u) << e->text;

    f.last = with_why(AUTH_REJECTEDCRED);
    e = clnt_geterrinfo(&f.clnt, nullptr);
    expect_code(e, 24007);
    EXPECT_EQ(std::string(e->text), "Authentication error; why = Server rejected credential");

    f.last = peer4(RPC_CANTRECV, "192.0.2.1", 111, ECONNRESET);
    EXPECT_EQ(std::string(__krzm_clnt_sperror(&f.clnt, "rcv")),
              "rcv: RPC receive operation failed; peer = 192.0.2.1:111, errno = " +
                  std::string(strerror(ECONNRESET)));
    testing::internal::CaptureStderr();
    __krzm_clnt_perror(&f.clnt, "rcv");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rcv: RPC receive operation failed; peer = 192.0.2.1:111"), std::string::npos) << err;
}

// The destroy operation is a plain function pointer without a context argument, so its calls are
// counted in a global. Nothing resets it, and the test below counts from 0.
int auth_destroyed = 0;
void count_auth_destroy(AUTH *)
{
    auth_destroyed++;
}

TEST(ClntHandle, DestroyWithAuthClearsThePointerFirst)
{
    // Both empty forms are accepted: no handle variable at all, and a variable that holds null.
    clnt_destroy_with_auth(nullptr);
    CLIENT *none = nullptr;
    clnt_destroy_with_auth(&none);
    EXPECT_EQ(none, nullptr);

    // A copy of the table of the no-authentication handle keeps its other operations usable while
    // only destroy is replaced. The copy must outlive auth, which points to it.
    struct auth_ops ops = *__krzm_authnone_create()->ah_ops;
    ops.ah_destroy = count_auth_destroy;
    AUTH auth;
    memset(&auth, 0, sizeof auth);
    auth.ah_ops = &ops;

    int destroyed = 0;
    auto *f = new fakeclnt;
    f->owned = true;
    // The counter lives outside the fake, so it can still be read once the handle is gone.
    f->destroyed = &destroyed;
    f->clnt.cl_auth = &auth;
    CLIENT *c = &f->clnt;
    clnt_destroy_with_auth(&c);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(auth_destroyed, 1);
    EXPECT_EQ(destroyed, 1);

    // A handle without authentication is destroyed all the same.
    f = new fakeclnt;
    f->owned = true;
    f->destroyed = &destroyed;
    c = &f->clnt;
    clnt_destroy_with_auth(&c);
    EXPECT_EQ(c, nullptr);
    // The second handle raises the shared count from 1 to 2, while the authentication count stays
    // at 1 because cl_auth was not set on it.
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(auth_destroyed, 1);
}

TEST(ClntHandle, RecordStreamOfAHandle)
{
    EXPECT_EQ(get_xdr_from_chandle(nullptr), nullptr);
    fakeclnt f;
    EXPECT_EQ(get_xdr_from_chandle(&f.clnt), nullptr);
    // Never initialised as a stream: only its address is compared.
    XDR x;
    f.xdrs = &x;
    EXPECT_EQ(get_xdr_from_chandle(&f.clnt), &x);
}

// An I/O abstraction whose last error is set by the test.
struct fakeio {
    ioabstraction io;
    static ssize_t rd(ioabstraction *, void *, size_t) { return -1; }
    static ssize_t wr(ioabstraction *, const void *, size_t) { return -1; }
    static int wait(ioabstraction *, int, const int *) { return 0; }
    static int close_(ioabstraction *, int) { return 1; }
    // Hands out the error field as it stands, so a test sets io.error and ioabs_errinfo finds it
    // there.
    static void last(ioabstraction *io, ioabs_error *out) { *out = io->error; }
    static int control(ioabstraction *, int, void *) { return 0; }
    static void destroy(ioabstraction *) {}
    // The initialiser goes by position, so the functions must stay in the order of the fields of
    // ioabs_ops.
    static constexpr ioabs_ops ops = {rd, wr, wait, close_, last, control, destroy};
};

TEST(ClntIoabs, ErrorKindsBecomeMessages)
{
    std::string reset = strerror(ECONNRESET);
    struct {
        int kind;
        int msgid; // 0: no object
        std::string text;
    } cases[] = {
        {IOABS_ERR_NONE, 0, ""},
        {IOABS_ERR_READ_BLOCK, 1003,
         "A read operation needs to be performed, but the resource was not ready yet. reason: \"" + reset +
             "\""},
        {IOABS_ERR_WRITE_BLOCK, 1004,
         "A write operation needs to be performed, but the resource was not ready yet. reason: \"" + reset +
             "\""},
        {IOABS_ERR_TIMEOUT, 1005,
         "A time out occurred while waiting for a resourc to become ready for an operation. reason: \"" +
             reset + "\""},
        {IOABS_ERR_INTR, 1006,
         "An interrupt occurred while trying to perform an operation. reason: \"" + reset + "\""},
        {IOABS_ERR_GONE, 1007, "The resource is no longer available for use. reason: \"" + reset + "\""},
        {IOABS_ERR_INVALID, 1008,
         "An invalid operation was performed on the resource. reason: \"" + reset + "\""},
        {IOABS_ERR_UNEXPECTED, 1009, "An unexpected error occurred. reason: \"" + reset + "\""},
    };
    fakeio f;
    f.io.ops = &fakeio::ops;
    for (const auto &c : cases) {
        // The errno comes first, then the kind. The errno is the same in each row, so the
        // differences in message number and text come from the kind alone.
        f.io.error = {ECONNRESET, c.kind};
        errinfo *e = ioabs_errinfo(&f.io);
        // IOABS_ERR_NONE gives no object even though ECONNRESET is set: the kind decides, not the
        // errno. Skipping the rest keeps the null from being read below.
        if (c.msgid == 0) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr) << c.kind;
        EXPECT_EQ(e->stx.msgnum, c.msgid);
        // Adding 10000 marks the errno as a system error; on Linux ECONNRESET is 104, which makes
        // 10104.
        expect_code(e, ECONNRESET + 10000);
        ASSERT_NE(e->text, nullptr);
        EXPECT_EQ(std::string(e->text), c.text);
    }
    // For kind 8, which is passed as a bare number, only the existence of the object and its
    // system code are pinned down, not its message number or text.
    f.io.error = {ECONNRESET, 8};
    errinfo *e = ioabs_errinfo(&f.io);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_TYPE(e->code), ERR_TYPE_SYSTEM);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), ECONNRESET);
}

} // namespace
