// XDR of the authentication and session-channel records: every record makes
// a round trip byte for byte over a stream with its in-place window and one
// without, every shorter piece of its wire form fails to decode and releases
// what it took, and the unions, limits and wire layouts of the edge cases hold.
#include "rpc/lib/xdr_auth.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/lib/xdr_streams.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <map>
#include <string.h>
#include <string>

using namespace kptest;

namespace
{

// Holds the record routines to their wire format from several sides: roundtrip() shows that
// decoding undoes encoding, known() compares the encoded bytes with a fixed table, and two further
// tests work on single wire forms and limits. A routine runs in either direction, so one function
// pointer serves encode and decode. Records to encode borrow string literals, with s() casting the
// const away, and lists owned by the fixture, so they must not go to __krzm_xdr_free; that is for
// decoded records, which own their memory. encode_with() reports a failed encode as an empty
// result.
char *s(const char *t)
{
    return const_cast<char *>(t);
}

auth_bytes blob(const char *t)
{
    // The length leaves out the closing NUL and the bytes stay in the literal. blob("") has length
    // 0 but a pointer that is not null.
    return {(unsigned int)strlen(t), s(t)};
}

// A filled record: encode, decode, encode again gives the same bytes (with and
// without the window); each shorter piece fails and its free releases all.
template <class T> void roundtrip(bool_t (*proc)(XDR *, T *), T *rec, bool prefixes_fail = true)
{
    for (bool window : {true, false}) {
        SCOPED_TRACE(window ? "window" : "no window");
        // An empty wire means that the routine failed, hence the fatal check before the decode.
        bytes wire = encode_with([&](XDR *x) { return proc(x, rec); }, window);
        ASSERT_FALSE(wire.empty());
        // Must start zeroed: a decoding routine allocates where it finds a null pointer, and the
        // free below relies on unfilled pointers being null.
        T back{};
        memstream in(wire, XDR_DECODE, window);
        ASSERT_TRUE(proc(&in.x, &back));
        // All input must be used up, or a record that follows in the same stream would be read
        // from the wrong place.
        EXPECT_EQ(in.pos(), wire.size());
        // Records hold pointers, so they are compared through their encoding and not field by
        // field. A mistake made alike in both directions passes here; known() is what catches it.
        EXPECT_EQ(encode_with([&](XDR *x) { return proc(x, &back); }, window), wire);
        // The routine is a run-time parameter here and therefore cast; xdr_untyped takes it as a
        // template argument, which must be known at compile time.
        __krzm_xdr_free(reinterpret_cast<xdrproc_t>(proc), &back);
        // Stops one byte short of the whole wire: 8 bytes give pieces of 0 to 7 bytes. Callers
        // turn this off for a record whose tail may be missing.
        for (size_t n = 0; prefixes_fail && n < wire.size(); n++) {
            T part{};
            memstream cut(bytes(wire.begin(), wire.begin() + (long)n), XDR_DECODE, window);
            EXPECT_FALSE(proc(&cut.x, &part)) << "piece of " << n << " bytes";
            // The failed decode may have filled some fields before it ran out of input, so the
            // record is freed all the same.
            __krzm_xdr_free(reinterpret_cast<xdrproc_t>(proc), &part);
        }
    }
}

std::string hex(const bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    // Unsigned, so that c >> 4 stays within 0 to 15 and can index digits: 0xf1 gives f and 1.
    for (unsigned char c : b) {
        h.push_back(digits[c >> 4]);
        h.push_back(digits[c & 15]);
    }
    return h;
}

bytes unhex(const std::string &h)
{
    bytes b;
    // Takes two digits at a time, so "55f7" becomes 0x55 and 0xf7. A single digit left at the end
    // would be dropped.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back((unsigned char)std::stoi(h.substr(i, 2), nullptr, 16));
    return b;
}

// Pieces of the wire forms below: the two attribute lists (optional form), the error record, the daemon
// identity and the user identity of the fixture.
const std::string ATTRS =
    "0000000100000006636c69656e7400000000000100000005616c706861000000000000000000000100000005"
    "656d7074790000000000000000000000";
const std::string ATTRS2 =
    "0000000100000004726f6c6500000001000000066261636b757000000000000100000007726573746f726500"
    "0000000000000000";
// Serves in both directions: the known-bytes test decodes it into a record, and the rows that
// carry an error expect the same text back from the encode.
const std::string ERROR =
    "000055f7000000e8436f756c64206e6f74206765742073657373696f6e206b65792066726f6d20636c69656e"
    "742e6578616d706c6520666f72204753532061757468656e7469636174696f6e3a2072656675736564003137"
    "3938383537333838202d32303238313833373434203133373533203020766d20313120287069642031333735"
    "332920373838383020363020436f756c64206e6f74206765742073657373696f6e206b65792066726f6d2025"
    "7320666f72204753532061757468656e7469636174696f6e3a202573203220313220313420636c69656e742e"
    "6578616d706c6520323420372072656675736564";
const std::string DAEMON =
    "0000000862787265786563640000000e7365727665722e6578616d706c6500000000000d6461656d6f6e4073"
    "65727665720000000005f52400000001";
// ATTRS and ATTRS2 must stay above this string, and all of these strings above the table: objects
// initialised at run time are set up in the order in which the source file defines them.
const std::string IDENTITY =
    std::string("00000003616e6e0000000006416e6e20412e0000000000000000000e636c69656e742e6578616d706c650000"
                "000000036e697300000000076578616d706c65000000000200000005737461666600000000000008532d312d"
                "352d333200000005776865656c0000000000000000000007") +
    ATTRS + ATTRS2;

// The bytes the hand-written routines wrote for each row of the table below.
const std::map<std::string, std::string> known_bytes = {
    {"group", "00000005737461666600000000000008532d312d352d3332"},
    {"identity", IDENTITY},
    {"identity without groups or attributes",
     "00000003626f6200000000000000000000000001680000000000000164000000000000017800000000000000"
     "000000010000000000000000"},
    {"daemon identity", DAEMON},
    {"internal name none", "00000001"},
    {"internal name daemon", std::string("00000002") + DAEMON},
    {"internal name user", std::string("00000003") + IDENTITY},
    {"cred type", "00000006"},
    {"entity type", "00000003"},
    {"need ssndata token type", "00000002"},
    {"application token type", "00000002"},
    {"cred 1", "00000001"},
    {"cred 2", std::string("00000002") + IDENTITY + DAEMON},
    {"cred 3", std::string("00000003000000067365637265740000") + DAEMON},
    {"cred 4", "000000040102030405060708000000010000000670726f6f66210000000000046368616c"},
    {"cred 5", "00000005000000000000002a00000009000000017000000000000000"},
    {"cred 6", std::string("0000000600000003616e6e0000000003") + DAEMON + ATTRS},
    {"cred 6 without attributes", std::string("0000000600000003616e6e0000000003") + DAEMON + "00000000"},
    {"token error", std::string("0000000000000001") + ERROR},
    {"token no error", "0000000000000000"},
    {"token file", "00000001000000102f7661722f72756e2f73736e2e313233000000056e6f6e6365000000"},
    {"token pipe", "000000020000000d2f7661722f72756e2f70697065000000"},
    {"session data", std::string("000000020000000100000003") + IDENTITY +
                         "000000000000004d0000001030313233343536373839616263646566000000017800000000000000"},
    {"session data without name", "0000000200000000000000000000004d000000016b000000000000000000000179000000"},
    {"export context", std::string("000000010000000100000003") + IDENTITY + "0000000100000002" + DAEMON +
                           "000000000000004e00000001000000036b657900"},
    {"export context without names", "000000010000000000000000000000000000004e0000000000000000"},
    {"application token number", "0000000100000005"},
    {"application token bytes", "0000000200000005746f6b656e00000000000001"},
    {"rpc gss cred", "000000010000000300000011000000020000000668616e646c650000"},
    {"rpc gss init arg",
     "00000005746f6b656e000000000000040000000900000001000000000000000a616e6e40636c69656e740000"},
    {"rpc gss init res", "0000000668616e646c650000000000010000000200000080000000096f757420746f6b656e000000"},
    {"get userinfo args", "ffffffff00000001"},
    {"get userinfo res session",
     std::string("00000001000000020000000100000003") + IDENTITY +
         "000000000000004d0000001030313233343536373839616263646566000000017800000000000000"},
    {"get userinfo res error", std::string("0000000000000001") + ERROR},
    {"get userinfo res no error", "0000000000000000"},
    {"start req", std::string("000000010000000200000003") + ATTRS},
    {"start req without attributes", "00000004000000050000000600000000"},
    {"start req p", std::string("000000010000000200000003") + ATTRS},
    {"ssnchnl args", std::string("000000010000000200000003") + ATTRS},
    {"ssnchnl longkey args", std::string("000000010000000200000003") + ATTRS},
    {"ssnchnl keyv3 args", std::string("000000010000000200000003") + ATTRS},
    {"start status", "00000002"},
    {"start reply 0", std::string("00000000") + ATTRS},
    {"start reply 0 without attributes", "0000000000000000"},
    {"start reply 2", std::string("00000002") + ATTRS2},
    {"start reply 1", "00000001000000040000000500000006"},
    {"start reply 3", std::string("00000003") + ERROR},
    {"reqtype", "00000002"},
    {"message header", "80000003000000020000000b0000000c"},
    {"stdio msg", "000000157374616e64617264206f7574707574206c696e650a000000"},
    {"signal msg", "fffffff1"},
    {"id exchange req", "00000003616e6e0000000003000000010000000200000003"},
    {"id exchange reply ok", "000000010000000100000003616e6e0000000005"},
    {"id exchange reply error", std::string("0000000000000001") + ERROR},
    {"cert exchange req", "00000001000000016100000000000002626200000000000363636300"},
    {"cert exchange reply error", std::string("0000000000000001") + ERROR},
    {"cert exchange reply no error", "0000000000000000"},
    {"cert exchange reply ok", "0000000100000001780000000000000279790000000000037a7a7a00"},
    {"userid exchange req",
     std::string("00000001") + IDENTITY + "0000000100000002000000030000000262310000000000000000000262330000"},
    {"userid exchange req without identity",
     "000000000000000100000002000000030000000262310000000000000000000262330000"},
    {"userid exchange reply ok",
     std::string("00000001") + ATTRS + "0000000900000001780000000000000279790000000000037a7a7a00"},
    {"userid exchange reply error", std::string("0000000000000001") + ERROR},
    {"status update error", std::string("0000000000000001") + ERROR},
    {"status update ok", "00000001"},
    {"user rights req", "000000000000000400000005"},
    {"user rights req with identity",
     "0000000100000003626f62000000000000000000000000016800000000000001640000000000000178000000"
     "000000000000000100000000000000000000000600000007"},
    {"user rights reply ok", std::string("00000001") + ATTRS},
    {"user rights reply error", std::string("0000000000000001") + ERROR},
    {"auth string", "0000000b6175746820737472696e6700"},
};

// Encode gives the known bytes of the row; decoding them and encoding again gives them back, and free
// releases all.
template <class T> void known(const char *row, bool_t (*proc)(XDR *, T *), T *rec)
{
    // The row name is both the trace and the table key, so it must match the table letter for
    // letter.
    SCOPED_TRACE(row);
    bytes wire = encode_with([&](XDR *x) { return proc(x, rec); });
    auto k = known_bytes.find(row);
    // A name that is not in the table fails with its encoding printed as a table entry, ready to
    // be copied in.
    ASSERT_NE(k, known_bytes.end()) << "{\"" << row << "\", \"" << hex(wire) << "\"},";
    // Compared as hex so that a mismatch prints legibly. It is not fatal: the decodes below go on
    // with the bytes just encoded.
    EXPECT_EQ(hex(wire), k->second);
    // The encode above ran once; the decode and the second encode run both with and without the
    // window and must agree with the same row.
    for (bool window : {true, false}) {
        T back{};
        memstream in(wire, XDR_DECODE, window);
        ASSERT_TRUE(proc(&in.x, &back));
        EXPECT_EQ(in.pos(), wire.size());
        EXPECT_EQ(hex(encode_with([&](XDR *x) { return proc(x, &back); }, window)), k->second);
        __krzm_xdr_free(reinterpret_cast<xdrproc_t>(proc), &back);
    }
}

// Sample records shared by the tests. Members are initialised in the order declared, so groups and
// both attribute lists must come before user, which takes their pointers. The tests copy user and
// daemon into other records; those copies share the pointers, and the fixture alone frees the
// lists.
struct fixture {
    gsskrzmv1_group groups[2] = {{s("staff"), s("S-1-5-32")}, {s("wheel"), s("")}};
    // One null ends the values of an attribute and a further null ends the list: client has the
    // value alpha, empty has no value.
    attrlist attrs = attrlist_build("client", "alpha", nullptr, "empty", nullptr, nullptr);
    attrlist attrs2 = attrlist_build("role", "backup", "restore", nullptr, nullptr);
    // The third string is null while its neighbours are set, so the null case is covered along
    // with the filled ones. The count of 2 must match the groups array.
    gsskrzmv1_identity user{s("ann"), s("Ann A."),  nullptr, s("client.example"),
                            s("nis"), s("example"), 2,       groups,
                            7,        attrs,        attrs2};
    gsskrzmv1_daemon_identity daemon{s("bxrexecd"), s("server.example"), s("daemon@server"), AUTHDPROG,
                                     AUTHDVERS};
    errinfo error{}; // as a peer's decode made it, so that it encodes the same again
    fixture()
    {
        errinfo *e = msg_create(78880, 22007, "Could not get session key from %s for GSS authentication: %s",
                                STX_KIND_HOST, "client.example", STX_KIND_ERRTEXT, "refused");
        bytes wire = encode_with([&](XDR *x) { return xdr_errinfo(x, e); });
        // The wire now holds everything the decode needs, so the message can go before error is
        // filled.
        err_free(e);
        memstream in(wire, XDR_DECODE);
        // EXPECT because a constructor cannot contain the return statement that ASSERT makes.
        EXPECT_TRUE(xdr_errinfo(&in.x, &error));
    }
    ~fixture()
    {
        // user holds these two pointers as well; they are freed once, here, and never through
        // user.
        attrlist_free(attrs);
        attrlist_free(attrs2);
        // error came from a decode and owns its strings, so its own routine releases them.
        // xdr_untyped gives that routine the untyped signature which the free call takes.
        __krzm_xdr_free(xdr_untyped<errinfo, xdr_errinfo>, &error);
    }
};

// Each roundtrip() call is wrapped because a fatal check inside it ends just that call; the
// wrapper then stops the test at the broken record. The blocks limit each trace to its own group
// of records.
TEST(XdrAuth, EveryRecordRoundTripsAndEveryShorterPieceFails)
{
    fixture f;
    {
        SCOPED_TRACE("identity");
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_identity, &f.user));
    }
    {
        SCOPED_TRACE("internal names");
        gsskrzmv1_internal_name none{GSSKRZMV1_NAME_NONE, {}};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_internal_name, &none));
        gsskrzmv1_internal_name d{GSSKRZMV1_NAME_DAEMON, {}};
        // A copy of the struct with the same pointers inside: f must outlive d, and d itself is
        // not freed.
        d.u.daemon = f.daemon;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_internal_name, &d));
        gsskrzmv1_internal_name u{GSSKRZMV1_NAME_USER, {}};
        u.u.user = f.user;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_internal_name, &u));
    }
    {
        SCOPED_TRACE("credential bodies 1 to 6");
        gsskrzmv1_cred c{};
        // Type 1 has no body, so the type word is the whole record.
        c.type = 1;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_cred, &c));
        c.type = 2;
        c.u.user_ask.user = f.user;
        c.u.user_ask.daemon = f.daemon;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_cred, &c));
        // Builds the next arm on a fresh record and not on top of the identities that type 2 left
        // in the union.
        c = {};
        c.type = 3;
        c.u.daemon_ask.secret = s("secret");
        c.u.daemon_ask.daemon = f.daemon;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_cred, &c));
        c = {};
        c.type = 4;
        c.u.user_key = {0x0102030405060708ull, 1, blob("proof!"), blob("chal")};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_cred, &c));
        c = {};
        c.type = 5;
        // The last field has length 0. It must decode as an empty field and encode to the same
        // zero length word.
        c.u.daemon_key = {42, 9, blob("p"), blob("")};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_cred, &c));
        c = {};
        c.type = 6;
        c.u.user_pipe.user = s("ann");
        c.u.user_pipe.number = 3;
        c.u.user_pipe.daemon = f.daemon;
        c.u.user_pipe.attributes = f.attrs;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_cred, &c));
    }
    {
        SCOPED_TRACE("daemon tokens");
        gsskrzmv1_token_need_ssndata t{};
        t.type = 0;
        t.u.error = &f.error;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_token_need_ssndata, &t));
        // The error is optional: null goes out as a zero word in its place, which makes 8 bytes
        // together with the type.
        t.u.error = nullptr;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_token_need_ssndata, &t));
        t.type = 1;
        t.u.file.path = s("/var/run/ssn.123");
        t.u.file.data = blob("nonce");
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_token_need_ssndata, &t));
        t = {};
        t.type = 2;
        t.u.pipe = s("/var/run/pipe");
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_token_need_ssndata, &t));
    }
    {
        SCOPED_TRACE("session data and exported context");
        gsskrzmv1_internal_name u{GSSKRZMV1_NAME_USER, {}};
        u.u.user = f.user;
        gsskrzmv1_session_data sd{2, &u, 77, blob("0123456789abcdef"), blob("x"), blob("")};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_session_data, &sd));
        // The name is optional too. It stays null from here on, so the session placed in ok below
        // is one without a name.
        sd.name = nullptr;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_session_data, &sd));
        gsskrzmv1_internal_name d{GSSKRZMV1_NAME_DAEMON, {}};
        d.u.daemon = f.daemon;
        gsskrzmv1_export_context ec{1, &u, &d, 78, 1, blob("key")};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_gsskrzmv1_export_context, &ec));
        authgsskrzm_get_userinfo_res ok{};
        ok.status = 1;
        ok.u.session = sd;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_authgsskrzm_get_userinfo_res, &ok));
        // Status 0, left by the zeroed record, selects the error arm.
        authgsskrzm_get_userinfo_res bad{};
        bad.u.error = &f.error;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_authgsskrzm_get_userinfo_res, &bad));
    }
    {
        SCOPED_TRACE("application tokens");
        application_token a{};
        a.type = 1;
        a.u.number = 5;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_application_token, &a));
        a.type = 2;
        a.u.bytes.data = blob("token");
        a.u.bytes.flag = 1;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_application_token, &a));
    }
    {
        SCOPED_TRACE("RPCSEC_GSS");
        // The first field is the version. It must be 1, or the routine refuses the record.
        rpc_gss_cred_t gc{1, 0, 17, 2, blob("handle")};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_rpc_gss_cred_t, &gc));
        rpc_gss_init_res ir{blob("handle"), 1, 2, 128, blob("out token")};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_rpc_gss_init_res, &ir));
        rpc_gss_init_arg ia{blob("token"), 4, 9, 1, 0, s("ann@client")};
        // Shorter pieces are not tried, because some of them succeed: the token may stand alone,
        // and a trailer cut inside its text still decodes.
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_rpc_gss_init_arg, &ia, false));
    }
    {
        SCOPED_TRACE("session channels");
        ssnchnl_start_req req{1, 2, 3, f.attrs};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_ssnchnl_start_req, &req));
        // This routine takes the address of a request pointer. roundtrip() therefore starts from a
        // null pointer, and the decode has to allocate the request as well as its contents.
        ssnchnl_start_req_p rp = &req;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_AUTH_SSNCHNL_args, &rp));
        ssnchnl_start_reply r{};
        // Statuses 0 and 2 share the attribute list arm, so both run over the same list.
        for (enum_t st : {0, 2}) {
            r.status = st;
            r.u.attributes = f.attrs;
            ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_ssnchnl_start_reply, &r));
        }
        r.status = 1;
        r.u.numbers = {4, 5, 6};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_ssnchnl_start_reply, &r));
        r.status = 3;
        r.u.error = &f.error;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_ssnchnl_start_reply, &r));
        ssnchnl_message_header h{SSNCHNL_PROTOCOL_MSG | 3, SSNCHNL_REPLY, 11, 12};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_ssnchnl_message_header, &h));
        // The 21 characters take three bytes of padding, which makes 28 bytes with the length
        // word. Pieces that lose nothing but padding must fail as well.
        ssnchnl_stdio_msg m = blob("standard output line\n");
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_ssnchnl_stdio_msg, &m));
        AUTH_GET_USERINFO_args ga{0xFFFFFFFF00000001ull};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_AUTH_GET_USERINFO_args, &ga));
    }
    {
        SCOPED_TRACE("session exchanges");
        uint32_t ids[3] = {1, 2, 3};
        // The count must match the array, which the record borrows from this block.
        authssn_id_exchange_req idr{s("ann"), 3, ids};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_authssn_id_exchange_req, &idr));
        authssn_id_exchange_reply idp{};
        idp.status = 1;
        idp.u.ok = {1, s("ann"), 5};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_authssn_id_exchange_reply, &idp));
        authssn_cert_exchange_req cr{1, s("a"), s("bb"), s("ccc")};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_authssn_cert_exchange_req, &cr));
        authssn_cert_exchange_reply cp{};
        cp.u.error = &f.error;
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_authssn_cert_exchange_reply, &cp));
        authssn_userid_exchange_req ur{&f.user, 1, 2, 3, blob("b1"), blob(""), blob("b3")};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_authssn_userid_exchange_req, &ur));
        authssn_userid_exchange_reply up{};
        up.status = 1;
        up.u.ok = {f.attrs, 9, blob("x"), blob("yy"), blob("zzz")};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_authssn_userid_exchange_reply, &up));
        authssn_status_update_req su{0, &f.error};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_authssn_status_update_req, &su));
        // The identity is optional; with null the request is three words: 0, 4 and 5.
        authssn_user_rights_req rr{nullptr, 4, 5};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_authssn_user_rights_req, &rr));
        // Both pointers stand side by side in this record, and the status chooses which one is
        // sent. With status 1 the attributes go out and the null error is not written.
        authssn_user_rights_reply rp2{1, nullptr, f.attrs};
        ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_authssn_user_rights_reply, &rp2));
    }
}

// A row for every record type, union arm and optional present and absent, held to the bytes the
// hand-written routines wrote.
TEST(XdrAuth, EveryRecordTypeEncodesToItsKnownBytes)
{
    // Lends its names, groups and attributes to the rows, but not its error: that one is made anew
    // in each run, so its time and process number could not match a fixed table.
    fixture f;
    // An error record as a peer sent it (its time and process fixed).
    errinfo fe{};
    bytes ew = unhex(ERROR);
    memstream ein(ew, XDR_DECODE);
    ASSERT_TRUE(xdr_errinfo(&ein.x, &fe));
    gsskrzmv1_group g = f.groups[0];
    ASSERT_NO_FATAL_FAILURE(known("group", xdr_gsskrzmv1_group, &g));
    ASSERT_NO_FATAL_FAILURE(known("identity", xdr_gsskrzmv1_identity, &f.user));
    // Takes the empty forms: a count of 0 allows the null group array, and each missing attribute
    // list goes out as one zero word. The user rights request further down uses it again.
    gsskrzmv1_identity bare{s("bob"), s(""), s(""), s("h"), s("d"), s("x"), 0, nullptr, 1, nullptr, nullptr};
    ASSERT_NO_FATAL_FAILURE(known("identity without groups or attributes", xdr_gsskrzmv1_identity, &bare));
    ASSERT_NO_FATAL_FAILURE(known("daemon identity", xdr_gsskrzmv1_daemon_identity, &f.daemon));
    gsskrzmv1_internal_name none{GSSKRZMV1_NAME_NONE, {}};
    ASSERT_NO_FATAL_FAILURE(known("internal name none", xdr_gsskrzmv1_internal_name, &none));
    gsskrzmv1_internal_name d{GSSKRZMV1_NAME_DAEMON, {}};
    d.u.daemon = f.daemon;
    ASSERT_NO_FATAL_FAILURE(known("internal name daemon", xdr_gsskrzmv1_internal_name, &d));
    gsskrzmv1_internal_name u{GSSKRZMV1_NAME_USER, {}};
    u.u.user = f.user;
    ASSERT_NO_FATAL_FAILURE(known("internal name user", xdr_gsskrzmv1_internal_name, &u));
    // e serves several enumerations in turn, since their routines take the same enum_t pointer.
    enum_t e = GSSKRZMV1_CRED_USER_PIPE;
    ASSERT_NO_FATAL_FAILURE(known("cred type", xdr_gsskrzmv1_cred_type, &e));
    gsskrzmv1_entity_type et = 3;
    ASSERT_NO_FATAL_FAILURE(known("entity type", xdr_gsskrzmv1_entity_type, &et));
    e = NEED_SSNDATA_PIPE;
    ASSERT_NO_FATAL_FAILURE(known("need ssndata token type", xdr_need_ssndata_token_type, &e));
    e = APPLICATION_TOKEN_BYTES;
    ASSERT_NO_FATAL_FAILURE(known("application token type", xdr_application_token_type, &e));

    gsskrzmv1_cred c{};
    c.type = 1;
    ASSERT_NO_FATAL_FAILURE(known("cred 1", xdr_gsskrzmv1_cred, &c));
    c.type = 2;
    c.u.user_ask.user = f.user;
    c.u.user_ask.daemon = f.daemon;
    ASSERT_NO_FATAL_FAILURE(known("cred 2", xdr_gsskrzmv1_cred, &c));
    c = {};
    c.type = 3;
    c.u.daemon_ask.secret = s("secret");
    c.u.daemon_ask.daemon = f.daemon;
    ASSERT_NO_FATAL_FAILURE(known("cred 3", xdr_gsskrzmv1_cred, &c));
    c = {};
    c.type = 4;
    // Eight different bytes in the number show its order on the wire: 01020304 first, then
    // 05060708. A round trip alone would not notice swapped halves.
    c.u.user_key = {0x0102030405060708ull, 1, blob("proof!"), blob("chal")};
    ASSERT_NO_FATAL_FAILURE(known("cred 4", xdr_gsskrzmv1_cred, &c));
    c = {};
    c.type = 5;
    c.u.daemon_key = {42, 9, blob("p"), blob("")};
    ASSERT_NO_FATAL_FAILURE(known("cred 5", xdr_gsskrzmv1_cred, &c));
    c = {};
    c.type = 6;
    c.u.user_pipe.user = s("ann");
    c.u.user_pipe.number = 3;
    c.u.user_pipe.daemon = f.daemon;
    c.u.user_pipe.attributes = f.attrs;
    ASSERT_NO_FATAL_FAILURE(known("cred 6", xdr_gsskrzmv1_cred, &c));
    // A null list is a single zero word, so the expected row is the one before it with ATTRS
    // replaced by 00000000.
    c.u.user_pipe.attributes = nullptr;
    ASSERT_NO_FATAL_FAILURE(known("cred 6 without attributes", xdr_gsskrzmv1_cred, &c));

    gsskrzmv1_token_need_ssndata t{};
    t.type = 0;
    t.u.error = &fe;
    ASSERT_NO_FATAL_FAILURE(known("token error", xdr_gsskrzmv1_token_need_ssndata, &t));
    t.u.error = nullptr;
    ASSERT_NO_FATAL_FAILURE(known("token no error", xdr_gsskrzmv1_token_need_ssndata, &t));
    t.type = 1;
    t.u.file.path = s("/var/run/ssn.123");
    t.u.file.data = blob("nonce");
    ASSERT_NO_FATAL_FAILURE(known("token file", xdr_gsskrzmv1_token_need_ssndata, &t));
    t = {};
    t.type = 2;
    t.u.pipe = s("/var/run/pipe");
    ASSERT_NO_FATAL_FAILURE(known("token pipe", xdr_gsskrzmv1_token_need_ssndata, &t));

    gsskrzmv1_session_data sd{2, &u, 77, blob("0123456789abcdef"), blob("x"), blob("")};
    ASSERT_NO_FATAL_FAILURE(known("session data", xdr_gsskrzmv1_session_data, &sd));
    // sd has its empty field last and sd0 has it one place earlier, so an exchange of the last two
    // fields would change both rows.
    gsskrzmv1_session_data sd0{2, nullptr, 77, blob("k"), blob(""), blob("y")};
    ASSERT_NO_FATAL_FAILURE(known("session data without name", xdr_gsskrzmv1_session_data, &sd0));
    // The user name comes first and the daemon name second, so exchanging them would change the
    // bytes. ec0 leaves both out and has a zero word for each.
    gsskrzmv1_export_context ec{1, &u, &d, 78, 1, blob("key")};
    ASSERT_NO_FATAL_FAILURE(known("export context", xdr_gsskrzmv1_export_context, &ec));
    gsskrzmv1_export_context ec0{1, nullptr, nullptr, 78, 0, blob("")};
    ASSERT_NO_FATAL_FAILURE(known("export context without names", xdr_gsskrzmv1_export_context, &ec0));

    application_token a{};
    a.type = 1;
    a.u.number = 5;
    ASSERT_NO_FATAL_FAILURE(known("application token number", xdr_application_token, &a));
    a.type = 2;
    a.u.bytes.data = blob("token");
    a.u.bytes.flag = 1;
    ASSERT_NO_FATAL_FAILURE(known("application token bytes", xdr_application_token, &a));

    rpc_gss_cred_t gc{1, 3, 17, 2, blob("handle")};
    ASSERT_NO_FATAL_FAILURE(known("rpc gss cred", xdr_rpc_gss_cred_t, &gc));
    // Mechanism type 4 puts the trailer into this row; type 0, which sends the token alone, is
    // checked in the edge case test.
    rpc_gss_init_arg ia{blob("token"), 4, 9, 1, 0, s("ann@client")};
    ASSERT_NO_FATAL_FAILURE(known("rpc gss init arg", xdr_rpc_gss_init_arg, &ia));
    rpc_gss_init_res ir{blob("handle"), 1, 2, 128, blob("out token")};
    ASSERT_NO_FATAL_FAILURE(known("rpc gss init res", xdr_rpc_gss_init_res, &ir));

    // The upper half is all ones and the lower half is 1, so a number cut to 32 bits or sent low
    // half first would not match.
    AUTH_GET_USERINFO_args ga{0xFFFFFFFF00000001ull};
    ASSERT_NO_FATAL_FAILURE(known("get userinfo args", xdr_AUTH_GET_USERINFO_args, &ga));
    authgsskrzm_get_userinfo_res ok{};
    ok.status = 1;
    // sd still has its name here, so this row covers the session with a name that the round trip
    // leaves out.
    ok.u.session = sd;
    ASSERT_NO_FATAL_FAILURE(known("get userinfo res session", xdr_authgsskrzm_get_userinfo_res, &ok));
    authgsskrzm_get_userinfo_res bad{};
    bad.u.error = &fe;
    ASSERT_NO_FATAL_FAILURE(known("get userinfo res error", xdr_authgsskrzm_get_userinfo_res, &bad));
    bad.u.error = nullptr;
    ASSERT_NO_FATAL_FAILURE(known("get userinfo res no error", xdr_authgsskrzm_get_userinfo_res, &bad));

    ssnchnl_start_req req{1, 2, 3, f.attrs};
    ASSERT_NO_FATAL_FAILURE(known("start req", xdr_ssnchnl_start_req, &req));
    ssnchnl_start_req req0{4, 5, 6, nullptr};
    ASSERT_NO_FATAL_FAILURE(known("start req without attributes", xdr_ssnchnl_start_req, &req0));
    // The four routines that take &rp have the same expected bytes as the plain request above: the
    // pointer adds nothing to the wire, not even a presence word.
    ssnchnl_start_req_p rp = &req;
    ASSERT_NO_FATAL_FAILURE(known("start req p", xdr_ssnchnl_start_req_p, &rp));
    ASSERT_NO_FATAL_FAILURE(known("ssnchnl args", xdr_AUTH_SSNCHNL_args, &rp));
    ASSERT_NO_FATAL_FAILURE(known("ssnchnl longkey args", xdr_AUTH_SSNCHNL_LONGKEY_args, &rp));
    ASSERT_NO_FATAL_FAILURE(known("ssnchnl keyv3 args", xdr_AUTH_SSNCHNL_KEYV3_args, &rp));
    ssnchnl_start_status ss = 2;
    ASSERT_NO_FATAL_FAILURE(known("start status", xdr_ssnchnl_start_status, &ss));
    ssnchnl_start_reply r{};
    r.status = 0;
    r.u.attributes = f.attrs;
    ASSERT_NO_FATAL_FAILURE(known("start reply 0", xdr_ssnchnl_start_reply, &r));
    // A missing list is a zero word after the status, so the reply is 8 bytes long.
    r.u.attributes = nullptr;
    ASSERT_NO_FATAL_FAILURE(known("start reply 0 without attributes", xdr_ssnchnl_start_reply, &r));
    r.status = 2;
    r.u.attributes = f.attrs2;
    ASSERT_NO_FATAL_FAILURE(known("start reply 2", xdr_ssnchnl_start_reply, &r));
    r.status = 1;
    r.u.numbers = {4, 5, 6};
    ASSERT_NO_FATAL_FAILURE(known("start reply 1", xdr_ssnchnl_start_reply, &r));
    r.status = 3;
    r.u.error = &fe;
    ASSERT_NO_FATAL_FAILURE(known("start reply 3", xdr_ssnchnl_start_reply, &r));
    e = SSNCHNL_REPLY;
    ASSERT_NO_FATAL_FAILURE(known("reqtype", xdr_ssnchnl_reqtype, &e));
    // SSNCHNL_PROTOCOL_MSG is the top bit, so together with 3 the first word is 80000003.
    ssnchnl_message_header h{SSNCHNL_PROTOCOL_MSG | 3, SSNCHNL_REPLY, 11, 12};
    ASSERT_NO_FATAL_FAILURE(known("message header", xdr_ssnchnl_message_header, &h));
    ssnchnl_stdio_msg m = blob("standard output line\n");
    ASSERT_NO_FATAL_FAILURE(known("stdio msg", xdr_ssnchnl_stdio_msg, &m));
    // A negative number goes out in two's complement: -15 becomes 2^32 - 15, which is fffffff1.
    ssnchnl_signal_msg sig = -15;
    ASSERT_NO_FATAL_FAILURE(known("signal msg", xdr_ssnchnl_signal_msg, &sig));

    uint32_t ids[3] = {1, 2, 3};
    authssn_id_exchange_req idr{s("ann"), 3, ids};
    ASSERT_NO_FATAL_FAILURE(known("id exchange req", xdr_authssn_id_exchange_req, &idr));
    authssn_id_exchange_reply idp{};
    idp.status = 1;
    idp.u.ok = {1, s("ann"), 5};
    ASSERT_NO_FATAL_FAILURE(known("id exchange reply ok", xdr_authssn_id_exchange_reply, &idp));
    authssn_id_exchange_reply idp0{};
    // The zeroed reply has status 0 and so sends its error, which is optional here: a presence
    // word of 1 stands before the record.
    idp0.u.error = &fe;
    ASSERT_NO_FATAL_FAILURE(known("id exchange reply error", xdr_authssn_id_exchange_reply, &idp0));
    authssn_cert_exchange_req cr{1, s("a"), s("bb"), s("ccc")};
    ASSERT_NO_FATAL_FAILURE(known("cert exchange req", xdr_authssn_cert_exchange_req, &cr));
    authssn_cert_exchange_reply cp{};
    cp.u.error = &fe;
    ASSERT_NO_FATAL_FAILURE(known("cert exchange reply error", xdr_authssn_cert_exchange_reply, &cp));
    cp.u.error = nullptr;
    ASSERT_NO_FATAL_FAILURE(known("cert exchange reply no error", xdr_authssn_cert_exchange_reply, &cp));
    cp.status = 1;
    // Replaces the null error left in the union, now that the status selects this arm.
    cp.u.ok = {s("x"), s("yy"), s("zzz")};
    ASSERT_NO_FATAL_FAILURE(known("cert exchange reply ok", xdr_authssn_cert_exchange_reply, &cp));
    authssn_userid_exchange_req ur{&f.user, 1, 2, 3, blob("b1"), blob(""), blob("b3")};
    ASSERT_NO_FATAL_FAILURE(known("userid exchange req", xdr_authssn_userid_exchange_req, &ur));
    // The same request with a zero word in place of the identity; the rest of the row does not
    // change.
    ur.identity = nullptr;
    ASSERT_NO_FATAL_FAILURE(
        known("userid exchange req without identity", xdr_authssn_userid_exchange_req, &ur));
    authssn_userid_exchange_reply up{};
    up.status = 1;
    up.u.ok = {f.attrs, 9, blob("x"), blob("yy"), blob("zzz")};
    ASSERT_NO_FATAL_FAILURE(known("userid exchange reply ok", xdr_authssn_userid_exchange_reply, &up));
    authssn_userid_exchange_reply up0{};
    up0.u.error = &fe;
    ASSERT_NO_FATAL_FAILURE(known("userid exchange reply error", xdr_authssn_userid_exchange_reply, &up0));
    authssn_status_update_req su{0, &fe};
    ASSERT_NO_FATAL_FAILURE(known("status update error", xdr_authssn_status_update_req, &su));
    // Nothing follows status 1: the row is one word, and the null error leaves no trace in it.
    // With status 0, as in su, a presence word and the record come after it.
    authssn_status_update_req su1{1, nullptr};
    ASSERT_NO_FATAL_FAILURE(known("status update ok", xdr_authssn_status_update_req, &su1));
    authssn_user_rights_req rr{nullptr, 4, 5};
    ASSERT_NO_FATAL_FAILURE(known("user rights req", xdr_authssn_user_rights_req, &rr));
    authssn_user_rights_req rr1{&bare, 6, 7};
    ASSERT_NO_FATAL_FAILURE(known("user rights req with identity", xdr_authssn_user_rights_req, &rr1));
    authssn_user_rights_reply rp2{1, nullptr, f.attrs};
    ASSERT_NO_FATAL_FAILURE(known("user rights reply ok", xdr_authssn_user_rights_reply, &rp2));
    // The reverse of rp2: status 0 sends the error and passes over the null attributes.
    authssn_user_rights_reply rp3{0, &fe, nullptr};
    ASSERT_NO_FATAL_FAILURE(known("user rights reply error", xdr_authssn_user_rights_reply, &rp3));
    // The routine takes the address of a char pointer, so that a decode can store a string it
    // allocated. The length word, 11 characters and one byte of padding make 16 bytes.
    char *as = s("auth string");
    ASSERT_NO_FATAL_FAILURE(known("auth string", xdr_auth_string, &as));
    // fe belongs to this test and not to the fixture. It goes last because the error rows above
    // point to it.
    __krzm_xdr_free(xdr_untyped<errinfo, xdr_errinfo>, &fe);
}

// Decoding of hand-made wire forms that a record must refuse.
TEST(XdrAuth, DiscriminantsWithoutAnArmAndExceededLimitsFail)
{
    // Lambdas without captures convert to plain function pointers, so decoders for different
    // record types fit into one table. Each makes its own zeroed record and leaves the second
    // argument unused.
    struct {
        const char *what;
        bytes wire;
        bool_t (*decode)(XDR *, void *);
    } cases[] = {
        {"credential type 0", words({0}),
         [](XDR *x, void *) -> bool_t {
             // Credential types 1 to 6 have arms; 0 and, in the next case, 7 are the values on
             // either side of them.
             gsskrzmv1_cred c{};
             bool_t ok = xdr_gsskrzmv1_cred(x, &c);
             __krzm_xdr_free(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &c);
             return ok;
         }},
        {"credential type 7", words({7}),
         [](XDR *x, void *) -> bool_t {
             gsskrzmv1_cred c{};
             return xdr_gsskrzmv1_cred(x, &c);
         }},
        {"internal name type 4", words({4}),
         [](XDR *x, void *) -> bool_t {
             // Name types 1 to 3 have arms, so 4 is the first value past them.
             gsskrzmv1_internal_name n{};
             return xdr_gsskrzmv1_internal_name(x, &n);
         }},
        {"daemon token type 3", words({3}),
         [](XDR *x, void *) -> bool_t {
             // This union starts at 0 and its arms end at 2, so 3 is the first type without one.
             gsskrzmv1_token_need_ssndata t{};
             return xdr_gsskrzmv1_token_need_ssndata(x, &t);
         }},
        {"application token type 0", words({0, 1}),
         [](XDR *x, void *) -> bool_t {
             // The input is as long as a token of type 1, whose number would be the second word,
             // so it is not too short; type 0 has no arm to read it with.
             application_token t{};
             return xdr_application_token(x, &t);
         }},
        {"start reply status 4", words({4, 0}),
         [](XDR *x, void *) -> bool_t {
             // The zero after the status could be read as an absent attribute list, so the input
             // is not too short; arms exist for statuses 0 to 3.
             ssnchnl_start_reply r{};
             return xdr_ssnchnl_start_reply(x, &r);
         }},
        {"RPCSEC_GSS version 2", words({2, 0, 0, 0, 0}),
         [](XDR *x, void *) -> bool_t {
             // Five words make a whole record with an empty handle, so the input is complete apart
             // from its version.
             rpc_gss_cred_t c{};
             return xdr_rpc_gss_cred_t(x, &c);
         }},
        {"identity with 513 groups", cat(words({0, 0, 0, 0, 0, 0}), words({513})),
         [](XDR *x, void *) -> bool_t {
             // The six zeros are the strings of an identity, each of them empty. The word after
             // them is the group count, one more than the 512 that the encode test below accepts.
             gsskrzmv1_identity i{};
             bool_t ok = xdr_gsskrzmv1_identity(x, &i);
             // Freed although the decode fails, since the strings ahead of the count may already
             // have been allocated.
             __krzm_xdr_free(xdr_untyped<gsskrzmv1_identity, xdr_gsskrzmv1_identity>, &i);
             return ok;
         }},
        {"proof of 32745 bytes", cat(words({4, 0, 1, 1}), cat(word(32745), bytes(32748))),
         [](XDR *x, void *) -> bool_t {
             // Ahead of the proof stand type 4, the 64-bit number 1 in two words, and another 1.
             // The 32745 bytes are padded to 32748, the next multiple of 4.
             gsskrzmv1_cred c{};
             bool_t ok = xdr_gsskrzmv1_cred(x, &c);
             __krzm_xdr_free(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &c);
             return ok;
         }},
        {"session key of 4097 bytes", cat(words({2, 0, 0, 1}), cat(word(4097), bytes(4100))),
         [](XDR *x, void *) -> bool_t {
             // Ahead of the key stand the word 2, a zero for the absent name and the 64-bit key
             // number 1 in two words. The 4097 bytes are padded to 4100.
             gsskrzmv1_session_data d{};
             bool_t ok = xdr_gsskrzmv1_session_data(x, &d);
             __krzm_xdr_free(xdr_untyped<gsskrzmv1_session_data, xdr_gsskrzmv1_session_data>, &d);
             return ok;
         }},
        {"file path of 12289 bytes", cat(word(1), counted(std::string(12289, 'p'))),
         [](XDR *x, void *) -> bool_t {
             // The leading 1 selects the file arm, and counted() pads the 12289 characters to
             // 12292 after their length word.
             gsskrzmv1_token_need_ssndata t{};
             bool_t ok = xdr_gsskrzmv1_token_need_ssndata(x, &t);
             __krzm_xdr_free(xdr_untyped<gsskrzmv1_token_need_ssndata, xdr_gsskrzmv1_token_need_ssndata>, &t);
             return ok;
         }},
        {"id exchange with 1025 numbers", cat(word(0), word(1025)),
         [](XDR *x, void *) -> bool_t {
             // The leading zero is an empty first string, and 1025 is the count of numbers
             // announced after it.
             authssn_id_exchange_req r{};
             bool_t ok = xdr_authssn_id_exchange_req(x, &r);
             __krzm_xdr_free(xdr_untyped<authssn_id_exchange_req, xdr_authssn_id_exchange_req>, &r);
             return ok;
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own stream, and the check below is not fatal, so one accepted form
        // does not hide the cases after it.
        memstream in(c.wire, XDR_DECODE);
        EXPECT_FALSE(c.decode(&in.x, nullptr));
    }
}

TEST(XdrAuth, WireLayoutsOfTheEdgeCases)
{
    fixture f;
    gsskrzmv1_cred insecure{};
    insecure.type = 1;
    EXPECT_EQ(encode_with([&](XDR *x) { return xdr_gsskrzmv1_cred(x, &insecure); }), words({1}));

    // Mechanism type 0 is the plain RFC 2203 form; type 4 adds the trailer.
    rpc_gss_init_arg plain{blob("tok"), 0, 9, 1, 1, s("ann")};
    EXPECT_EQ(encode_with([&](XDR *x) { return xdr_rpc_gss_init_arg(x, &plain); }), counted("tok"));
    // apptoken holds 5 but goes out as 1: the routine sends a flag as 0 or 1, whatever non-zero
    // value the record has.
    rpc_gss_init_arg ext{blob("tok"), 4, 9, 5, 0, s("ann")};
    EXPECT_EQ(encode_with([&](XDR *x) { return xdr_rpc_gss_init_arg(x, &ext); }),
              cat(cat(counted("tok"), words({4, 9, 1, 0})), counted("ann")));

    // A token alone decodes; the trailer fields keep what they held.
    rpc_gss_init_arg back{{}, -1, -2, 7, 8, nullptr};
    memstream in(counted("tok"), XDR_DECODE);
    ASSERT_TRUE(xdr_rpc_gss_init_arg(&in.x, &back));
    EXPECT_EQ(std::string(back.token.val, back.token.len), "tok");
    EXPECT_EQ(back.mech_type, -1);
    EXPECT_EQ(back.number, -2);
    EXPECT_EQ(back.apptoken, 7);
    EXPECT_EQ(back.encrypt, 8);
    EXPECT_EQ(back.text, nullptr);
    __krzm_xdr_free(xdr_untyped<rpc_gss_init_arg, xdr_rpc_gss_init_arg>, &back);

    // A trailer cut inside the text still decodes, keeping the fields before it.
    rpc_gss_init_arg cut{};
    // The text's length word says 3 and the stream ends right there. The routine still reports
    // success, so a caller must be ready for a null text.
    memstream cin(cat(cat(counted("tok"), words({4, 9, 1, 0})), word(3)), XDR_DECODE);
    ASSERT_TRUE(xdr_rpc_gss_init_arg(&cin.x, &cut));
    EXPECT_EQ(cut.mech_type, 4);
    EXPECT_EQ(cut.encrypt, 0);
    EXPECT_EQ(cut.text, nullptr);
    __krzm_xdr_free(xdr_untyped<rpc_gss_init_arg, xdr_rpc_gss_init_arg>, &cut);

    // A principal text of 4097 characters fails the encode.
    std::string longtext(4097, 'a');
    // One character over the limit of 4096. The record borrows the string's buffer, so longtext
    // must outlive the encode.
    rpc_gss_init_arg toolong{blob("tok"), 4, 0, 0, 0, longtext.data()};
    {
        // Declared before the capture, whose file lies in it, so that it is destroyed after it.
        tempdir dir;
        fdcapture err(2, dir.path() + "/stderr");
        // The refused encode also writes a message to standard error. Descriptor 2 is captured
        // around it, and finish() returns the text to search.
        EXPECT_TRUE(encode_with([&](XDR *x) { return xdr_rpc_gss_init_arg(x, &toolong); }).empty());
        EXPECT_NE(err.finish().find("\" is longer than the maximum allowed length: 4096"), std::string::npos);
    }

    // Status 3 carries the error record with no presence word.
    ssnchnl_start_reply r{};
    r.status = 3;
    r.u.error = &f.error;
    bytes wire = encode_with([&](XDR *x) { return xdr_ssnchnl_start_reply(x, &r); });
    // The number 22007 comes straight after the status; an optional record would have a presence
    // word of 1 there.
    EXPECT_EQ(bytes(wire.begin(), wire.begin() + 8), words({3, 22007}));
    // Past the 4-byte status, the rest is the error record exactly as its own routine encodes it.
    EXPECT_EQ(bytes(wire.begin() + 4, wire.end()),
              encode_with([&](XDR *x) { return xdr_errinfo(x, &f.error); }));
    // Without a presence word a null error has no wire form, so the encode fails, where the
    // optional errors of other records send a zero word.
    r.u.error = nullptr;
    EXPECT_TRUE(encode_with([&](XDR *x) { return xdr_ssnchnl_start_reply(x, &r); }).empty());

    // The message header is 16 bytes on both paths.
    ssnchnl_message_header h{0x80000001u, SSNCHNL_REQUEST, 5, 6};
    for (bool window : {true, false})
        EXPECT_EQ(encode_with([&](XDR *x) { return xdr_ssnchnl_message_header(x, &h); }, window),
                  words({0x80000001u, 1, 5, 6}));

    // 513 groups fail to encode; 512 go.
    std::vector<gsskrzmv1_group> many(513, gsskrzmv1_group{s("g"), s("")});
    // Works on a copy, so pointing it at other groups leaves the fixture's user as it was.
    gsskrzmv1_identity id = f.user;
    id.groups = many.data();
    id.ngroups = 513;
    EXPECT_TRUE(encode_with([&](XDR *x) { return xdr_gsskrzmv1_identity(x, &id); }).empty());
    id.ngroups = 512;
    EXPECT_FALSE(encode_with([&](XDR *x) { return xdr_gsskrzmv1_identity(x, &id); }).empty());

    // RPCSEC_GSS refuses any version but 1, also on encode.
    rpc_gss_cred_t v2{2, 0, 0, 0, {}};
    EXPECT_TRUE(encode_with([&](XDR *x) { return xdr_rpc_gss_cred_t(x, &v2); }).empty());
    EXPECT_FALSE(xdr_rpc_gss_cred_t(&__xdr, &v2));

    // A boolean discriminant of 7 selects the arm of 1.
    authgsskrzm_get_userinfo_res res{};
    // The words are the status 7, qop 2, a zero for the absent name and the key number 5 in two
    // halves; after them come the key and two empty fields.
    memstream bin(cat(words({7, 2, 0, 0, 5}), cat(counted("key"), words({0, 0}))), XDR_DECODE);
    ASSERT_TRUE(xdr_authgsskrzm_get_userinfo_res(&bin.x, &res));
    // The status is stored as 1 and not as the 7 that was read, so code that compares it with 1
    // works.
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.u.session.qop, 2u);
    EXPECT_EQ(res.u.session.keyid, 5u);
    EXPECT_EQ(std::string(res.u.session.key.val, res.u.session.key.len), "key");
    __krzm_xdr_free(xdr_untyped<authgsskrzm_get_userinfo_res, xdr_authgsskrzm_get_userinfo_res>, &res);
}

} // namespace
