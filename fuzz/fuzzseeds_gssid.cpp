// Seeds of the RPCSEC_GSS client and caller-identity targets, made by our own
// encoders and the mechanism's own MIC: server answers that establish a
// context (with the server's proof, through a session file, in insecure
// mode) and some that must be refused, and credentials of each form.
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/restype/reqauth.h"
#include "fuzz/gsskey.h"
#include "fuzz/seedenc.h"
#include "liblocal/kp_cksum.h"
#include "rpc/lib/authkrzm.h"
#include "rpc/lib/xdr_auth.h"

#include <string.h>
#include <string>
#include <vector>

using kpseed::enc;
using kpseed::putfn;
using kpseed::w;

namespace
{

std::string piece(const std::string &s)
{
    return std::string(1, (char)(s.size() >> 8)) + std::string(1, (char)s.size()) + s;
}

std::string be64(uint64_t v)
{
    return w((uint32_t)(v >> 32)) + w((uint32_t)v);
}

// The MIC of msg with sequence seq under the fixed key.
std::string mic(uint32_t seq, const std::string &msg)
{
    gsskrzmv1_ctx *c = kpfuzz::fixed_ctx(2);
    gsskrzmv1_buffer m = {msg.size(), (void *)msg.data()}, t = {0, nullptr};
    if (gsskrzmv1_get_mic(c, seq, &m, &t) != nullptr) {
        fprintf(stderr, "fuzzseeds: no MIC\n");
        exit(1);
    }
    std::string s((const char *)t.value, t.length);
    gsskrzmv1_release_buffer(&t);
    gsskrzmv1_delete_sec_context(&c);
    return s;
}

std::string init_res(uint32_t major, const std::string &token)
{
    rpc_gss_init_res r;
    memset(&r, 0, sizeof r);
    r.gr_ctx = {4, (char *)"\0\0\0\1"};
    r.gr_major = major;
    r.gr_win = 1;
    r.gr_token = {(unsigned int)token.size(), (char *)token.data()};
    return enc(xdr_rpc_gss_init_res, &r);
}

// A whole gss_client input: credential kind, session file, answers, reply verifier.
std::string client_input(int kind, const std::string &file, std::vector<std::string> answers,
                         const std::string &verf)
{
    answers.resize(4);
    std::string s(1, (char)kind);
    s += piece(file);
    for (const std::string &a : answers)
        s += piece(a);
    return s + verf;
}

void gssclientseeds(putfn put)
{
    gsskrzmv1_ctx *k = kpfuzz::fixed_ctx(2);
    uint64_t keyid = k->keyid;
    std::string key((const char *)k->key, k->keylen);
    gsskrzmv1_delete_sec_context(&k);
    std::string verf = mic(0, std::string(4, '\0'));

    std::string proof = mic(1, be64(keyid) + "chalenge");
    put("corpus", "gss_client", "key-proof", client_input(0, "", {init_res(0, proof)}, verf));
    std::string bad = proof;
    bad[bad.size() - 1] ^= 1;
    put("corpus", "gss_client", "key-bad-proof", client_input(0, "", {init_res(0, bad)}, verf));
    put("corpus", "gss_client", "key-refused", client_input(0, "", {init_res(0xd0000, "")}, ""));

    gsskrzmv1_session_data sd;
    memset(&sd, 0, sizeof sd);
    sd.qop = 2;
    sd.keyid = keyid;
    sd.key = {(unsigned int)key.size(), &key[0]};
    std::string file = enc(xdr_gsskrzmv1_session_data, &sd);
    gsskrzmv1_token_need_ssndata t;
    memset(&t, 0, sizeof t);
    t.type = NEED_SSNDATA_FILE;
    t.u.file.path = (char *)"kpfuzz.ssn";
    t.u.file.data = {5, (char *)"nonce"};
    std::string demand = enc(xdr_gsskrzmv1_token_need_ssndata, &t);
    put("corpus", "gss_client", "session-file",
        client_input(1, file, {init_res(1, demand), init_res(0, "")}, verf));
    put("corpus", "gss_client", "session-file-damaged",
        client_input(1, file.substr(0, file.size() / 2), {init_res(1, demand), init_res(0, "")}, verf));
    errinfo err;
    memset(&err, 0, sizeof err);
    err.code = 23007;
    err.text = (char *)"daemon says no";
    gsskrzmv1_token_need_ssndata te;
    memset(&te, 0, sizeof te);
    te.type = NEED_SSNDATA_ERROR;
    te.u.error = &err;
    put("corpus", "gss_client", "daemon-error",
        client_input(1, "", {init_res(1, enc(xdr_gsskrzmv1_token_need_ssndata, &te))}, ""));
    put("corpus", "gss_client", "insecure", client_input(2, "", {}, ""));
}

const unsigned char Key[32] = {9, 8, 7, 6,  5,  4,  3,  2,  1,  0,  1,  2,  3,  4,  5,  6,
                               7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

krzmauth_parms *ident(const char *user, const char *host)
{
    krzmauth_parms *p = krzmauth_parms_new();
    p->user = strdup(user);
    p->host = strdup(host);
    p->domain_type = strdup("ldap");
    p->domain = strdup("example");
    p->expire_time = 2147483647;
    p->appid = 1;
    p->groups.groups_len = 1;
    p->groups.groups_val = (char **)calloc(1, sizeof(char *));
    p->groups.groups_val[0] = strdup("staff");
    attrlist_set(&p->attrs, "administrator", "True");
    return p;
}

// The AUTH_KRZM credential body the authentication service issues for id, checksummed or not.
std::string body(const krzmauth_parms *id, bool checksum)
{
    std::string plain = enc(xdr_krzmauth_parms, const_cast<krzmauth_parms *>(id));
    uint32_t crc = 0;
    if (checksum) {
        init_posix_crc(&crc);
        update_posix_crc(&crc, plain.data(), plain.size());
        final_posix_crc(&crc, plain.size());
    }
    std::string b(8, '\0');
    b += w(crc) + w(0);
    const char *service = "rapd";
    b += w((uint32_t)strlen(service)) + service;
    krzm_encode_ocred(&plain[0], (unsigned int)plain.size(), Key);
    return b + plain;
}

void identityseeds(putfn put)
{
    krzmauth_parms *id = ident("carol", "apphost");
    krzmauth_parms *other = ident("dave", "otherhost");
    id->next = other;
    std::string checked = body(id, true);
    put("corpus", "caller_identity", "body", std::string(1, '\0') + checked);
    put("corpus", "caller_identity", "body-no-checksum", std::string(1, '\0') + body(id, false));
    char *buf = nullptr;
    unsigned int len = 0;
    if (krzmauth_parms_to_buf(id, &buf, &len) != nullptr) exit(1);
    put("corpus", "caller_identity", "list", std::string(1, '\1') + std::string(buf, len));
    free(buf);

    application_token number;
    memset(&number, 0, sizeof number);
    number.type = APPLICATION_TOKEN_NUMBER;
    number.u.number = 7;
    put("corpus", "caller_identity", "gss-app-number",
        std::string(1, '\2') + enc(xdr_application_token, &number));
    application_token bytes;
    memset(&bytes, 0, sizeof bytes);
    bytes.type = APPLICATION_TOKEN_BYTES;
    bytes.u.bytes.data = {(unsigned int)checked.size(), &checked[0]};
    bytes.u.bytes.flag = 1;
    put("corpus", "caller_identity", "gss-app-credential",
        std::string(1, '\2') + enc(xdr_application_token, &bytes));
    put("corpus", "caller_identity", "gss-no-token", std::string(1, '\2'));

    authkrzm_cred full;
    memset(&full, 0, sizeof full);
    full.type = AUTHKRZM_FULL;
    full.u.full.len = (unsigned int)checked.size();
    full.u.full.val = &checked[0];
    put("corpus", "caller_identity", "krzm-full", std::string(1, '\3') + enc(xdr_authkrzm_cred, &full));
    authkrzm_cred login;
    memset(&login, 0, sizeof login);
    login.type = AUTHKRZM_LOGIN;
    login.u.login.user = (char *)"erin";
    login.u.login.digest = (char *)"0123456789abcdef";
    login.u.login.domain = (char *)"example";
    put("corpus", "caller_identity", "krzm-login", std::string(1, '\3') + enc(xdr_authkrzm_cred, &login));
    krzmauth_parms_release(id);
}

} // namespace

void gssidseeds(putfn put)
{
    gssclientseeds(put);
    identityseeds(put);
}
