// The gsskrzmv1 initiator: insecure mode, a session key with and without
// mutual proof, and the local daemon's demand for proof through a session
// file (a table of what the daemon may send and what the file may be).
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/lib/opensslcli.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using kptest::bytes;
using kptest::hex;

namespace
{

// Eight different bytes, so swapped halves or a reversed byte order would show up in the proofs.
const uint64_t KEYID = 0x0a0b0c0d01020304ull;

// One fixed key serves the fake daemon, the peer context and the session file, so a proof made by
// one side can be checked by the other.
bytes session_key()
{
    return kptest::pattern(128, 21);
}

// Releases a library buffer at the end of its scope; data() returns a copy that outlives it.
struct buf_guard {
    gsskrzmv1_buffer b = {0, nullptr};
    ~buf_guard() { gsskrzmv1_release_buffer(&b); }
    bytes data() const { return bytes((unsigned char *)b.value, (unsigned char *)b.value + b.length); }
};

// Borrows the vector's memory, so the vector must outlive the view and the view must not be
// released.
gsskrzmv1_buffer view(const bytes &b)
{
    return gsskrzmv1_buffer{b.size(), (void *)b.data()};
}

bool is_errno(const errinfo *e, int err)
{
    return e != nullptr && ERR_CODE_TYPE(e->code) == ERR_TYPE_SYSTEM && ERR_CODE_NUMBER(e->code) == err;
}

// The RPC counterpart of is_errno. The type is compared too, so an errno of the same number does
// not pass.
bool is_rpc(const errinfo *e, int n)
{
    return e != nullptr && ERR_CODE_TYPE(e->code) == ERR_TYPE_RPC && ERR_CODE_NUMBER(e->code) == n;
}

// A context holding the session key, as the peer (the acceptor) has it.
gsskrzmv1_ctx *peer_ctx(uint64_t keyid = KEYID, uint32_t qop = 2)
{
    // Built by hand instead of through a handshake, so a proof is checked against a key the
    // initiator's context did not supply. The caller deletes it with gsskrzmv1_delete_sec_context.
    auto *c = (gsskrzmv1_ctx *)calloc(1, sizeof(gsskrzmv1_ctx));
    bytes key = session_key();
    c->state = GSSKRZMV1_CTX_ESTABLISHED;
    c->qop = gsskrzmv1_qop_row(qop);
    c->keyid = keyid;
    c->key = (unsigned char *)malloc(key.size());
    memcpy(c->key, key.data(), key.size());
    c->keylen = key.size();
    return c;
}

// Big-endian form of a key id, as the proofs cover it: i = 0 takes the top byte with a shift of
// 56, i = 7 the lowest with a shift of 0.
bytes be64(uint64_t v)
{
    bytes b(8);
    for (int i = 0; i < 8; i++)
        b[i] = (unsigned char)(v >> (56 - 8 * i));
    return b;
}

bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The local daemon's answer for the tests: key id, key and QOP 2.
int source_calls;
// Acquiring a credential calls this to obtain the session key. It receives the temporary
// credential built from the caller's data, checks that it names the daemon, and fills in the
// lasting one.
errinfo *fake_daemon(gsskrzmv1_credential *cred, const gsskrzmv1_cred *temporary)
{
    source_calls++;
    EXPECT_EQ(temporary->type, GSSKRZMV1_CRED_USER_ASK);
    EXPECT_STREQ(temporary->u.user_ask.daemon.host, "apphost");
    bytes key = session_key();
    cred->body.u.user_key.keyid = KEYID;
    // The key is malloc'ed because the credential takes it over and outlives this call.
    cred->key = (unsigned char *)malloc(key.size());
    memcpy(cred->key, key.data(), key.size());
    cred->keylen = key.size();
    cred->qop = gsskrzmv1_qop_row(2);
    return nullptr;
}

// The source is global and not tied to a credential, so it is taken away again when the test ends.
// Otherwise the fake would keep answering in later tests that expect no key.
struct source_guard {
    source_guard() { gsskrzmv1_set_ssnkey_source(fake_daemon); }
    ~source_guard() { gsskrzmv1_set_ssnkey_source(nullptr); }
};

gsskrzmv1_mech_data user_data()
{
    gsskrzmv1_mech_data d;
    // Insecure mode off and no application token are the zero defaults that the tests change as
    // needed. The host is a string literal, so the structure owns nothing.
    memset(&d, 0, sizeof d);
    d.host = "apphost";
    d.name_form = 1;
    d.prog = 390436;
    d.vers = 1;
    return d;
}

gsskrzmv1_cred decode_body(const bytes &tok)
{
    gsskrzmv1_cred body;
    // XDR decoding allocates strings and byte arrays where it finds null pointers, so the body
    // must be zeroed first. What it allocates belongs to the caller, who frees it with
    // __krzm_xdr_free.
    memset(&body, 0, sizeof body);
    XDR x;
    __krzm_xdrmem_create(&x, (void *)tok.data(), (unsigned int)tok.size(), XDR_DECODE);
    EXPECT_TRUE(xdr_gsskrzmv1_cred(&x, &body));
    xdr_destroy(&x);
    return body;
}

bytes encode(xdrproc_t proc, void *obj)
{
    buf_guard b;
    EXPECT_EQ(gsskrzmv1_encode(proc, obj, &b.b), nullptr);
    // The bytes are copied before the guard releases the encoded buffer.
    return b.data();
}

// A type-2 temporary credential (the user asks the local daemon).
gsskrzmv1_credential *asking_cred()
{
    auto *c = (gsskrzmv1_credential *)calloc(1, sizeof(gsskrzmv1_credential));
    c->tag = GSSKRZMV1_CRED_TAG;
    c->body.type = GSSKRZMV1_CRED_USER_ASK;
    gsskrzmv1_identity &u = c->body.u.user_ask.user;
    // XDR strings have no form for a null pointer, so unused names become empty strings. Each one
    // is a separate heap copy, as releasing the credential must be able to free it.
    for (char **p : {&u.user, &u.extra_a, &u.extra_b, &u.host, &u.domain_type, &u.domain})
        *p = strdup("");
    // The empty string put there by the loop has to go before the pointer is replaced.
    free(u.user);
    u.user = strdup("tester");
    gsskrzmv1_daemon_identity &d = c->body.u.user_ask.daemon;
    d.name2 = strdup("");
    d.host = strdup("localhost");
    d.name3 = strdup("");
    d.prog = 390436;
    d.vers = 1;
    return c;
}

} // namespace

TEST(GssMech, InsecureModeIsOneTokenAndEstablishedAtOnce)
{
    // No key source is installed in this test: insecure mode must get its credential without
    // asking a daemon.
    gsskrzmv1_mech_data d = user_data();
    d.insecure = 1;
    gsskrzmv1_credential *cred = nullptr;
    int life = 0;
    ASSERT_EQ(gsskrzmv1_acquire_cred(nullptr, GSSKRZMV1_INITIATE, &cred, &life, &d), nullptr);
    EXPECT_EQ(life, INT_MAX);
    EXPECT_EQ(cred->body.type, GSSKRZMV1_CRED_INSECURE);
    gsskrzmv1_ctx *ctx = nullptr;
    buf_guard out;
    // Starts at a value that is not expected later, so the status must have been written by the
    // call.
    uint32_t major = 9, flags = 0;
    ASSERT_EQ(gsskrzmv1_init_sec_context(cred, &ctx, nullptr, nullptr, &out.b, &life, &major, &flags),
              nullptr);
    EXPECT_EQ(hex(out.data()), "00000001");
    EXPECT_EQ(major, GSSKRZMV1_S_COMPLETE);
    EXPECT_EQ(flags, GSSKRZMV1_F_ONEWAY);
    EXPECT_EQ(ctx->state, GSSKRZMV1_CTX_ESTABLISHED);
    EXPECT_EQ(ctx->qop, gsskrzmv1_qop_row(1));
    // an established context wants an input token for any further step
    buf_guard again;
    // The failing call deletes the context and sets the caller's pointer to null, so nothing is
    // left for the test to delete.
    EXPECT_TRUE(is_errno(
        gsskrzmv1_init_sec_context(cred, &ctx, nullptr, nullptr, &again.b, &life, &major, &flags), EINVAL));
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(major, GSSKRZMV1_S_FAILURE);
    gsskrzmv1_release_cred(&cred);
    EXPECT_EQ(cred, nullptr);
}

TEST(GssMech, AcquireRefusesBadDaemonNames)
{
    gsskrzmv1_credential *cred = nullptr;
    EXPECT_TRUE(
        is_errno(gsskrzmv1_acquire_cred(nullptr, GSSKRZMV1_INITIATE, &cred, nullptr, nullptr), EINVAL));
    gsskrzmv1_mech_data d = user_data();
    // user_data uses form 1, which is accepted; 4 is refused before a daemon is asked.
    d.name_form = 4;
    EXPECT_TRUE(is_errno(gsskrzmv1_acquire_cred(nullptr, GSSKRZMV1_INITIATE, &cred, nullptr, &d), EINVAL));
    d = user_data();
    d.host = nullptr;
    EXPECT_TRUE(is_errno(gsskrzmv1_acquire_cred(nullptr, GSSKRZMV1_INITIATE, &cred, nullptr, &d), EINVAL));
    EXPECT_EQ(cred, nullptr);
    // without a client transport the default source reports where it could not get a key
    d = user_data();
    // The data is valid this time, so the call gets as far as the key source and fails there.
    errinfo *e = gsskrzmv1_acquire_cred(nullptr, GSSKRZMV1_INITIATE, &cred, nullptr, &d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 78880);
    EXPECT_EQ(cred, nullptr);
}

TEST(GssMech, SessionKeyCredentialWithoutMutualProofIsOneToken)
{
    // Must be installed before the credential is acquired, because that is when the key is
    // fetched.
    source_guard sg;
    gsskrzmv1_mech_data d = user_data();
    application_token app;
    memset(&app, 0, sizeof app);
    app.type = APPLICATION_TOKEN_NUMBER;
    app.u.number = 5;
    d.apptoken = &app;
    gsskrzmv1_credential *cred = nullptr;
    ASSERT_EQ(gsskrzmv1_acquire_cred(nullptr, GSSKRZMV1_INITIATE, &cred, nullptr, &d), nullptr);
    ASSERT_EQ(cred->body.type, GSSKRZMV1_CRED_USER_KEY);
    EXPECT_EQ(cred->body.u.user_key.keyid, KEYID);
    EXPECT_EQ(cred->body.u.user_key.challenge.len, 128u);
    ASSERT_NE(cred->name, nullptr);
    EXPECT_EQ(cred->name->type, GSSKRZMV1_NAME_USER);
    ASSERT_NE(cred->apptoken, nullptr);
    EXPECT_EQ(cred->apptoken->u.number, 5u);

    gsskrzmv1_ctx *ctx = nullptr;
    buf_guard out;
    // The flags are input as well as output. With 0x20 passed in, the context is complete after
    // one token; the mutual test passes 0 and has to wait for the peer's proof.
    uint32_t major = 0, flags = 0x20;
    int life = 0;
    ASSERT_EQ(gsskrzmv1_init_sec_context(cred, &ctx, nullptr, nullptr, &out.b, &life, &major, &flags),
              nullptr);
    EXPECT_EQ(ctx->state, GSSKRZMV1_CTX_ESTABLISHED);
    EXPECT_EQ(major, GSSKRZMV1_S_COMPLETE);
    // The caller's bit is kept and the one-way flag is added to it.
    EXPECT_EQ(flags, 0x20u | GSSKRZMV1_F_ONEWAY);
    EXPECT_EQ(life, INT_MAX);
    // the token is the body with the proof: the peer's context verifies it
    gsskrzmv1_cred body = decode_body(out.data());
    EXPECT_EQ(body.type, GSSKRZMV1_CRED_USER_KEY);
    EXPECT_FALSE(body.u.user_key.mutual);
    gsskrzmv1_ctx *peer = peer_ctx();
    // Without mutual proof the MIC covers only the eight key id bytes, with sequence 0.
    bytes msg = be64(KEYID);
    gsskrzmv1_buffer m = view(msg);
    // Points into the decoded body, so the body may be freed only after the proof is verified.
    gsskrzmv1_buffer proof = {body.u.user_key.proof.len, body.u.user_key.proof.val};
    EXPECT_EQ(gsskrzmv1_verify_mic(peer, &m, &proof, nullptr, 0), nullptr);
    __krzm_xdr_free(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &body);
    // the proof is not left in the credential
    EXPECT_EQ(cred->body.u.user_key.proof.len, 0u);
    // a copy of the credential is deep
    gsskrzmv1_credential *copy = nullptr;
    ASSERT_EQ(gsskrzmv1_copy_cred(&copy, cred), nullptr);
    // Separate key memory is what allows both credentials to be released below without freeing one
    // block twice.
    EXPECT_NE(copy->key, cred->key);
    EXPECT_EQ(bytes(copy->key, copy->key + copy->keylen), session_key());
    gsskrzmv1_release_cred(&copy);
    gsskrzmv1_delete_sec_context(&peer);
    gsskrzmv1_delete_sec_context(&ctx);
    gsskrzmv1_release_cred(&cred);
}

TEST(GssMech, MutualProofIsCheckedWithSequenceOne)
{
    source_guard sg;
    gsskrzmv1_mech_data d = user_data();
    // Both rounds are the same up to the peer's MIC, so its sequence number alone decides the
    // outcome.
    for (bool good : {true, false}) {
        gsskrzmv1_credential *cred = nullptr;
        ASSERT_EQ(gsskrzmv1_acquire_cred(nullptr, GSSKRZMV1_INITIATE, &cred, nullptr, &d), nullptr);
        gsskrzmv1_ctx *ctx = nullptr;
        buf_guard out;
        uint32_t major = 0, flags = 0;
        // A nonzero start shows that the call itself reports a lifetime of 0 while the context is
        // unfinished.
        int life = 7;
        ASSERT_EQ(gsskrzmv1_init_sec_context(cred, &ctx, nullptr, nullptr, &out.b, &life, &major, &flags),
                  nullptr);
        EXPECT_EQ(ctx->state, GSSKRZMV1_CTX_WAIT_PROOF);
        EXPECT_EQ(major, GSSKRZMV1_S_CONTINUE_NEEDED);
        EXPECT_EQ(life, 0);
        EXPECT_EQ(flags, 0u);
        gsskrzmv1_cred body = decode_body(out.data());
        EXPECT_TRUE(body.u.user_key.mutual);
        // the peer proves the key over key id and challenge with sequence 1 (or the wrong one, 0)
        gsskrzmv1_ctx *peer = peer_ctx();
        // 8 key id bytes and 128 challenge bytes make 136. The challenge is copied out here, so
        // the decoded body can be freed right after.
        bytes msg = cat(be64(KEYID), bytes(body.u.user_key.challenge.val,
                                           body.u.user_key.challenge.val + body.u.user_key.challenge.len));
        __krzm_xdr_free(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &body);
        gsskrzmv1_buffer m = view(msg);
        buf_guard proof;
        // With sequence 0 the MIC is well formed and made with the right key. It fails only
        // because the initiator expects 1, so a MIC made for sequence 0 cannot stand in for the
        // peer's answer.
        ASSERT_EQ(gsskrzmv1_get_mic(peer, good ? 1 : 0, &m, &proof.b), nullptr);
        buf_guard none;
        errinfo *e =
            gsskrzmv1_init_sec_context(cred, &ctx, nullptr, &proof.b, &none.b, &life, &major, &flags);
        if (good) {
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(ctx->state, GSSKRZMV1_CTX_ESTABLISHED);
            EXPECT_EQ(major, GSSKRZMV1_S_COMPLETE);
            // The peer's proof ends the exchange, so there is nothing more to send.
            EXPECT_EQ(none.b.length, 0u);
            EXPECT_EQ(life, INT_MAX);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->stx.msgnum, 1001);
            // A wrong proof has its own major status, distinct from the general failure the other
            // tests see.
            EXPECT_EQ(major, GSSKRZMV1_S_BAD_MIC);
            EXPECT_EQ(ctx, nullptr);
        }
        gsskrzmv1_delete_sec_context(&peer);
        // After the bad round the pointer is already null, and deleting it does nothing.
        gsskrzmv1_delete_sec_context(&ctx);
        gsskrzmv1_release_cred(&cred);
    }
}

namespace
{

// Writes session data for key id KEYID with qop into path, mode mode.
void write_session(const std::string &path, uint32_t qop, mode_t mode)
{
    gsskrzmv1_session_data sd;
    memset(&sd, 0, sizeof sd);
    sd.qop = qop;
    sd.keyid = KEYID;
    bytes key = session_key();
    sd.key.len = (unsigned int)key.size();
    // Borrowed from the local vector, which must live until the encoding below is done. The
    // structure must therefore not be freed as XDR data.
    sd.key.val = (char *)key.data();
    kptest::write_bytes(path, encode(xdr_untyped<gsskrzmv1_session_data, xdr_gsskrzmv1_session_data>, &sd));
    // The mode is set after writing because the mode a file is created with depends on the umask,
    // while the tests need exact permission bits.
    chmod(path.c_str(), mode);
}

bytes file_token(const std::string &path, const bytes &data)
{
    gsskrzmv1_token_need_ssndata t;
    memset(&t, 0, sizeof t);
    t.type = NEED_SSNDATA_FILE;
    // Path and data are borrowed only for the encoding; the returned bytes stand on their own.
    t.u.file.path = (char *)path.c_str();
    t.u.file.data.len = (unsigned int)data.size();
    t.u.file.data.val = (char *)data.data();
    return encode(xdr_untyped<gsskrzmv1_token_need_ssndata, xdr_gsskrzmv1_token_need_ssndata>, &t);
}

} // namespace

TEST(GssMech, DaemonDemandsProofThroughASessionFile)
{
    kptest::tempdir dir;
    std::string good = dir.file("ssn"), link = dir.file("ssn.link"), gw = dir.file("ssn.gw"),
                junk = dir.file("ssn.junk"), qop9 = dir.file("ssn.qop9");
    write_session(good, 2, 0600);
    // The link leads to the file that is accepted under its own name, so the refusal can only come
    // from the link. ELOOP is what open reports for a link under O_NOFOLLOW.
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    // The content is valid and the group write bit is the only difference from the good file.
    write_session(gw, 2, 0620);
    // Here the permissions are fine and the content decodes, but no row exists for QOP 9.
    write_session(qop9, 9, 0600);
    // Three bytes are less than a single XDR word.
    kptest::write_bytes(junk, {1, 2, 3});
    chmod(junk.c_str(), 0600);
    // A FIFO nobody writes would hold an open without O_NONBLOCK; a device is no session file either.
    std::string fifo = dir.file("ssn.fifo"), dev = dir.file("ssn.dev");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Creating a device node normally needs privileges. Without them the existing /dev/zero
    // serves, which is a character device as well.
    if (mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) dev = "/dev/zero";
    bytes data = {'n', 'o', 'n', 'c', 'e'};

    errinfo *daemon_err = msg_create(4242, 23007, "daemon says no");
    gsskrzmv1_token_need_ssndata errtok;
    memset(&errtok, 0, sizeof errtok);
    errtok.type = NEED_SSNDATA_ERROR;
    errtok.u.error = daemon_err;
    bytes error_token =
        encode(xdr_untyped<gsskrzmv1_token_need_ssndata, xdr_gsskrzmv1_token_need_ssndata>, &errtok);
    gsskrzmv1_token_need_ssndata pipetok;
    memset(&pipetok, 0, sizeof pipetok);
    pipetok.type = NEED_SSNDATA_PIPE;
    // This token decodes correctly, so its refusal is about the type and not the encoding.
    pipetok.u.pipe = (char *)"/run/pipe";
    bytes pipe_token =
        encode(xdr_untyped<gsskrzmv1_token_need_ssndata, xdr_gsskrzmv1_token_need_ssndata>, &pipetok);

    // SYS compares detail with the errno and MSG with the message number. OK, RPC11 and TEXT do
    // not use it.
    enum outcome { OK, SYS, RPC11, MSG, TEXT };
    // The rows cover three stages: tokens that do not decode, tokens of a kind that is refused or
    // carries an error, and file tokens whose file is refused when opened or when its content is
    // read.
    struct {
        const char *name;
        bytes token;
        outcome want;
        int detail; // errno, or message number
    } cases[] = {
        {"a session file of mode 0600", file_token(good, data), OK, 0},
        {"a symbolic link to it", file_token(link, data), SYS, ELOOP},
        {"a group-writable file", file_token(gw, data), SYS, EACCES},
        {"a missing file", file_token(dir.file("none"), data), SYS, ENOENT},
        {"a directory", file_token(dir.path(), data), SYS, EACCES},
        {"a FIFO", file_token(fifo, data), SYS, EACCES},
        {"a character device", file_token(dev, data), SYS, EACCES},
        {"a file that is not session data", file_token(junk, data), RPC11, 0},
        {"session data of an unknown QOP", file_token(qop9, data), RPC11, 0},
        {"the daemon's error record", error_token, MSG, 4242},
        {"a pipe name", pipe_token, TEXT, 0},
        {"bytes that are no token", {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}, RPC11, 0},
        {"an unknown token type", {0, 0, 0, 7}, RPC11, 0},
    };
    for (const auto &c : cases) {
        // Every row needs a new credential and context, because a failed step deletes the context.
        gsskrzmv1_credential *cred = asking_cred();
        gsskrzmv1_ctx *ctx = nullptr;
        buf_guard first;
        uint32_t major = 0, flags = 0;
        int life = 0;
        // The first call has no input token. It only sends the request and leaves the context
        // waiting for the daemon's answer.
        ASSERT_EQ(gsskrzmv1_init_sec_context(cred, &ctx, nullptr, nullptr, &first.b, &life, &major, &flags),
                  nullptr);
        EXPECT_EQ(ctx->state, GSSKRZMV1_CTX_WAIT_SSNDATA);
        EXPECT_EQ(major, GSSKRZMV1_S_CONTINUE_NEEDED);
        EXPECT_EQ(flags, GSSKRZMV1_F_MUTUAL);
        gsskrzmv1_cred sent = decode_body(first.data());
        EXPECT_EQ(sent.type, GSSKRZMV1_CRED_USER_ASK);
        EXPECT_STREQ(sent.u.user_ask.user.user, "tester");
        __krzm_xdr_free(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &sent);

        gsskrzmv1_buffer in = view(c.token);
        buf_guard out;
        // The second call consumes that answer. For a file token it opens and reads the session
        // file and replies with the proof.
        errinfo *e = gsskrzmv1_init_sec_context(cred, &ctx, nullptr, &in, &out.b, &life, &major, &flags);
        switch (c.want) {
        case OK: {
            ASSERT_EQ(e, nullptr) << c.name;
            EXPECT_EQ(ctx->state, GSSKRZMV1_CTX_ESTABLISHED);
            // The request held no key id, so this one came from the session file.
            EXPECT_EQ(ctx->keyid, KEYID);
            EXPECT_EQ(major, GSSKRZMV1_S_COMPLETE);
            // the answer proves the session key over key id and the daemon's data
            gsskrzmv1_ctx *peer = peer_ctx();
            // 8 key id bytes and the 5 data bytes make 13. The data ties the proof to this demand,
            // and the initiator's proof again uses sequence 0.
            bytes msg = cat(be64(KEYID), data);
            gsskrzmv1_buffer m = view(msg);
            EXPECT_EQ(gsskrzmv1_verify_mic(peer, &m, &out.b, nullptr, 0), nullptr);
            gsskrzmv1_delete_sec_context(&peer);
            break;
        }
        case SYS:
            // The error is null if the call wrongly succeeded, so the failure text must not read
            // its code unchecked.
            EXPECT_TRUE(is_errno(e, c.detail)) << c.name << " " << (e ? e->code : 0);
            break;
        case RPC11:
            EXPECT_TRUE(is_rpc(e, 11)) << c.name;
            break;
        case MSG:
            ASSERT_NE(e, nullptr) << c.name;
            EXPECT_EQ(e->stx.msgnum, c.detail) << c.name;
            EXPECT_STREQ(e->text, "daemon says no");
            break;
        case TEXT:
            ASSERT_TRUE(is_errno(e, EINVAL)) << c.name;
            EXPECT_STREQ(e->text, "Unexpected auth token type");
            break;
        }
        // Whatever the reason, a failure must leave no context behind and send nothing to the
        // daemon.
        if (c.want != OK) {
            EXPECT_EQ(ctx, nullptr) << c.name;
            EXPECT_EQ(major, GSSKRZMV1_S_FAILURE) << c.name;
            EXPECT_EQ(out.b.length, 0u) << c.name;
        }
        // Only the accepted row still has a context here; for the others the pointer is null.
        gsskrzmv1_delete_sec_context(&ctx);
        gsskrzmv1_release_cred(&cred);
    }
}

TEST(GssMech, InvalidCredentialTypeFailsTheContext)
{
    gsskrzmv1_credential *cred = (gsskrzmv1_credential *)calloc(1, sizeof(gsskrzmv1_credential));
    // One past the pipe type, a value that no credential type in these tests uses.
    cred->body.type = GSSKRZMV1_CRED_USER_PIPE + 1;
    gsskrzmv1_ctx *ctx = nullptr;
    buf_guard out;
    uint32_t major = 0;
    // Lifetime and flags are optional outputs: null is passed for both, while the status is still
    // reported.
    EXPECT_TRUE(is_errno(
        gsskrzmv1_init_sec_context(cred, &ctx, nullptr, nullptr, &out.b, nullptr, &major, nullptr), EINVAL));
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(major, GSSKRZMV1_S_FAILURE);
    // Restores a known type that carries no key or names, so that releasing the credential does
    // not meet the invalid one.
    cred->body.type = GSSKRZMV1_CRED_INSECURE;
    gsskrzmv1_release_cred(&cred);
}
