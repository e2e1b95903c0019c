/*
** The gsskrzmv1 mechanism's credentials, names and the initiator side of
** context establishment: insecure mode, a session key from the local
** authentication daemon (named file), and the mutual proofs of a key.
*/
#include "rpc/lib/gsskrzmv1.h"

#include "liblocal/debug.h"
#include "rpc/lib/authgen.h"
#include "rpc/lib/authgss.h"
#include "rpc/lib/comssl.h"
#include "rpc/lib/gsskrzmv1_accept.h"
#include "rpc/lib/xdr_fr.h"
#include "rpc/lib/xdr_untyped.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Builds credentials and drives the initiator's handshake as a small state machine. Acquiring a
// credential describes the daemon and user in a temporary body, lets ssnkey_source turn that into
// a key, and adds a random challenge. gsskrzmv1_init_sec_context then encodes the credential body
// as the first token and, depending on its type, finishes at once, waits for a session file, or
// waits for the peer's proof. Proofs are MICs over the key id, so both sides must agree on key,
// QOP row and sequence number. Records move between owners by copying a struct and clearing or
// freeing the old shell, which the failure paths rely on.
gsskrzmv1_ssnkey_fn ssnkey_source = gsskrzmv1_daemon_ssnkey;

void dbg(int level, const char *text)
{
    // The text goes through "%s" so that a percent sign in it is not taken as a format.
    if (KP_DEBUG_ON(level)) debugprintf("%s", text);
}

// Null becomes an allocated empty string, because XDR string routines need a real pointer to
// encode. A null result therefore means only that memory ran out.
char *dup_or_empty(const char *s)
{
    return strdup(s != nullptr ? s : "");
}

void wipe_free(unsigned char *key, size_t len)
{
    if (key == nullptr) return;
    // OPENSSL_cleanse is used because a plain memset just before free may be optimized away. len
    // must be the key's allocated length.
    OPENSSL_cleanse(key, len);
    free(key);
}

errinfo *build_daemon_name(const gsskrzmv1_mech_data *data, gsskrzmv1_daemon_identity *out)
{
    // Clearing first means that an early EINVAL leaves a record with no pointers in it, which a
    // caller can still pass to the XDR free routine.
    memset(out, 0, sizeof *out);
    if (data->name_form > 3 || data->name_form < 0) {
        dbg(1, "An invalid daemon machine name type was passed in.\n");
        return err_set(ERR_TYPE_SYSTEM, EINVAL);
    }
    // Form 0 needs no host; if one is given it is ignored and all three names stay empty.
    if (data->host == nullptr && data->name_form != 0) {
        dbg(1, "One must at least specify the machine the daemon that authentication is requested for is "
               "running on.\n");
        return err_set(ERR_TYPE_SYSTEM, EINVAL);
    }
    // Exactly one field gets the host, picked by name_form. With form 1 and host "alpha", host is
    // "alpha" while name2 and name3 are empty strings.
    out->name2 = dup_or_empty(data->name_form == 2 ? data->host : "");
    out->host = dup_or_empty(data->name_form == 1 ? data->host : "");
    out->name3 = dup_or_empty(data->name_form == 3 ? data->host : "");
    out->prog = data->prog;
    out->vers = data->vers;
    if (out->name2 == nullptr || out->host == nullptr || out->name3 == nullptr) {
        __krzm_xdr_free(xdr_untyped<gsskrzmv1_daemon_identity, xdr_gsskrzmv1_daemon_identity>, out);
        return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    }
    return nullptr;
}

/* Moves an identity record into a type-3 internal name; id is emptied. */
errinfo *name_from_id(kp_authgen_id *id, attrlist attributes, gsskrzmv1_internal_name **out)
{
    // calloc leaves each pointer null, so the name can be freed whole however far the copying
    // below gets. Failures are gathered in ok and handled at one place near the end.
    auto *n = (gsskrzmv1_internal_name *)calloc(1, sizeof(gsskrzmv1_internal_name));
    if (n == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    n->type = GSSKRZMV1_NAME_USER;
    gsskrzmv1_identity *u = &n->u.user;
    u->user = dup_or_empty(id->user);
    u->extra_a = dup_or_empty(id->extra_name_a);
    u->extra_b = dup_or_empty(id->extra_name_b);
    u->host = dup_or_empty(id->host);
    u->domain_type = dup_or_empty(id->domain_type);
    u->domain = dup_or_empty(id->domain);
    bool ok = u->user && u->extra_a && u->extra_b && u->host && u->domain_type && u->domain;
    // Groups past GSSKRZMV1_GROUPS_MAX are dropped without an error. A count of zero or less
    // leaves groups null and ngroups 0.
    int count = id->group_count > GSSKRZMV1_GROUPS_MAX ? GSSKRZMV1_GROUPS_MAX : id->group_count;
    if (ok && count > 0) {
        u->groups = (gsskrzmv1_group *)calloc((size_t)count, sizeof *u->groups);
        ok = u->groups != nullptr;
        // The count is set before the names are filled in, so that a failure halfway still frees
        // the entries already made; the rest are null.
        if (ok) u->ngroups = (unsigned int)count;
        for (int i = 0; ok && i < count; i++) {
            u->groups[i].name = dup_or_empty(id->group_names[i]);
            // group_extra may be missing as a whole, and then each group gets an empty extra
            // string.
            u->groups[i].extra = dup_or_empty(id->group_extra != nullptr ? id->group_extra[i] : "");
            ok = u->groups[i].name && u->groups[i].extra;
        }
    }
    u->kind = id->kind;
    u->attributes = id->peer_attributes;
    // The attribute list now belongs to the name. Clearing the source pointer keeps
    // free_kp_authgen_id from releasing it a second time.
    id->peer_attributes = nullptr;
    if (attributes != nullptr) attrlist_merge_or_add(attributes, &u->attributes);
    if (!ok) {
        gsskrzmv1_free_name(n);
        return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    }
    *out = n;
    return nullptr;
}

// A null result is ambiguous: either n was null or the copy failed. Callers that must tell them
// apart check n first.
gsskrzmv1_internal_name *dup_name(const gsskrzmv1_internal_name *n)
{
    if (n == nullptr) return nullptr;
    return (gsskrzmv1_internal_name *)__krzm_xdr_dup(
        xdr_untyped<gsskrzmv1_internal_name, xdr_gsskrzmv1_internal_name>, (void *)n, sizeof *n);
}

// Writes the most significant byte first, so the MIC input does not depend on the host's byte
// order. For id 0x0102030405060708 the shifts run 56, 48, down to 0 and p becomes 01 02 through
// 08.
void put_keyid(unsigned char *p, uint64_t id)
{
    for (int i = 0; i < 8; i++)
        p[i] = (unsigned char)(id >> (56 - 8 * i));
}

/* The MIC over the key id (8 bytes big-endian) followed by extra. */
errinfo *keyid_mic(gsskrzmv1_ctx *ctx, uint32_t seq, const void *extra, size_t extralen,
                   gsskrzmv1_buffer *tok)
{
    // With 20 extra bytes the message is 28 bytes long; with none it is just the 8 bytes of the
    // id. keyid_verify must lay out its message the same way, or no proof would match.
    unsigned char *msg = (unsigned char *)malloc(8 + extralen);
    if (msg == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    // keyid, key and qop have to be set in ctx before this is called, as the MIC is made under the
    // context's own row.
    put_keyid(msg, ctx->keyid);
    if (extralen > 0) memcpy(msg + 8, extra, extralen);
    gsskrzmv1_buffer m = {8 + extralen, msg};
    errinfo *e = gsskrzmv1_get_mic(ctx, seq, &m, tok);
    free(msg);
    return e;
}

// Rebuilds the message the peer should have signed and checks tok against it. The extra bytes are
// the challenge this side sent, which ties the reply to this credential's challenge.
errinfo *keyid_verify(gsskrzmv1_ctx *ctx, uint32_t seq, const void *extra, size_t extralen,
                      const gsskrzmv1_buffer *tok)
{
    unsigned char *msg = (unsigned char *)malloc(8 + extralen);
    if (msg == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    put_keyid(msg, ctx->keyid);
    if (extralen > 0) memcpy(msg + 8, extra, extralen);
    gsskrzmv1_buffer m = {8 + extralen, msg};
    errinfo *e = gsskrzmv1_verify_mic(ctx, &m, tok, nullptr, seq);
    free(msg);
    return e;
}

// Overwrites ctx->key without freeing it, so a caller that reuses a context must wipe the old key
// first. An empty key is accepted and leaves a null pointer with length 0, while after a failed
// malloc the length is also still 0.
errinfo *copy_key(gsskrzmv1_ctx *ctx, const unsigned char *key, size_t len)
{
    ctx->key = nullptr;
    ctx->keylen = 0;
    if (len == 0) return nullptr;
    ctx->key = (unsigned char *)malloc(len);
    if (ctx->key == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    memcpy(ctx->key, key, len);
    ctx->keylen = len;
    return nullptr;
}

/*
** The session file holds a key: only a regular file reached without a
** symbolic link, owned by root or by this process's user (the local daemon
** writes it for us) and writable by nobody else is read.
*/
int open_session_file(const char *path)
{
    // O_NONBLOCK keeps the open from hanging if the path names a FIFO, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Neither kind of file gets past the check below.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    // fstat looks at the opened descriptor, not the path, so the file that is checked is the one
    // that is read. A file of this user with mode 0600 passes; with 0620 the group write bit makes
    // it fail.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        // Set after close, which may itself change errno; the caller turns errno into the returned
        // error.
        errno = EACCES;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    // Nonblocking mode was wanted only for the open, so the reads that follow run in normal mode.
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

/* State 1: the daemon's token. */
errinfo *take_ssndata(gsskrzmv1_ctx *ctx, const gsskrzmv1_buffer *input, gsskrzmv1_buffer *output)
{
    gsskrzmv1_token_need_ssndata tok;
    // Zeroed so that the XDR free at the end can run after a decode that stopped partway.
    memset(&tok, 0, sizeof tok);
    XDR x;
    __krzm_xdrmem_create(&x, input->value, (unsigned int)input->length, XDR_DECODE);
    // The length was narrowed to unsigned int for the stream, so the full value is compared with
    // UINT_MAX before anything is decoded. A longer token counts as undecodable.
    bool_t ok = input->length <= UINT_MAX && xdr_gsskrzmv1_token_need_ssndata(&x, &tok);
    xdr_destroy(&x);
    errinfo *e = nullptr;
    if (!ok) {
        dbg(1, "Could not XDR decode data: gsskrzmv1 token: need ssndata.\n");
        e = err_set(ERR_TYPE_RPC, 11);
    } else if (tok.type == NEED_SSNDATA_ERROR) {
        // The error inside the token is freed with it below, so the caller gets a duplicate.
        e = tok.u.error != nullptr ? err_dup(tok.u.error) : err_set(ERR_TYPE_SYSTEM, EINVAL);
    } else if (tok.type == NEED_SSNDATA_PIPE) {
        e = err_setstr(ERR_TYPE_SYSTEM, EINVAL, "Unexpected auth token type");
    } else if (tok.type != NEED_SSNDATA_FILE) {
        e = err_set(ERR_TYPE_SYSTEM, EINVAL);
    } else {
        int fd = open_session_file(tok.u.file.path);
        if (fd < 0) {
            // Saved first, because the debug output may change errno.
            int err = errno;
            dbg(1, "Could not open file\n");
            e = err_set(ERR_TYPE_SYSTEM, err);
        } else {
            gsskrzmv1_session_data sd;
            memset(&sd, 0, sizeof sd);
            XDR fx;
            if (!xdrfd_create(&fx, fd, XDR_DECODE)) {
                dbg(1, "Could create xdrs\n");
                e = err_set(ERR_TYPE_RPC, 11);
            } else {
                bool_t got = xdr_gsskrzmv1_session_data(&fx, &sd);
                xdr_destroy(&fx);
                // The file names its QOP by number. A number without a row is handled like a
                // decode failure, before ctx is changed.
                const gsskrzmv1_qop *row = got ? gsskrzmv1_qop_row(sd.qop) : nullptr;
                if (!got || row == nullptr) {
                    dbg(1, "Could not decode data\n");
                    e = err_set(ERR_TYPE_RPC, 11);
                } else {
                    gsskrzmv1_free_name(ctx->peer_name);
                    ctx->peer_name = sd.name;
                    // The name has moved into the context; with the pointer cleared, freeing sd
                    // leaves it alone.
                    sd.name = nullptr;
                    ctx->keyid = sd.keyid;
                    ctx->qop = row;
                    // copy_key drops the old pointer, so a key the context may already hold is
                    // wiped here first.
                    wipe_free(ctx->key, ctx->keylen);
                    e = copy_key(ctx, (const unsigned char *)sd.key.val, sd.key.len);
                    // The reply proves possession of the key: a MIC with sequence 0 over the key
                    // id and the data bytes that came in the daemon's token. It needs the keyid,
                    // row and key set just above.
                    if (e == nullptr) e = keyid_mic(ctx, 0, tok.u.file.data.val, tok.u.file.data.len, output);
                    // Only a finished reply token establishes the context. On an earlier error the
                    // caller deletes it, so a half-filled context does not survive.
                    if (e == nullptr) ctx->state = GSSKRZMV1_CTX_ESTABLISHED;
                }
            }
            __krzm_xdr_free(xdr_untyped<gsskrzmv1_session_data, xdr_gsskrzmv1_session_data>, &sd);
            close(fd);
        }
    }
    __krzm_xdr_free(xdr_untyped<gsskrzmv1_token_need_ssndata, xdr_gsskrzmv1_token_need_ssndata>, &tok);
    return e;
}

} // namespace

// The pointer is shared by the whole process and written without a lock, so install a source
// before threads begin to acquire credentials.
void gsskrzmv1_set_ssnkey_source(gsskrzmv1_ssnkey_fn fn)
{
    ssnkey_source = fn != nullptr ? fn : gsskrzmv1_daemon_ssnkey;
}

void gsskrzmv1_free_name(gsskrzmv1_internal_name *name)
{
    if (name == nullptr) return;
    // The XDR routine frees what the name points to, not the struct itself, hence the free that
    // follows.
    __krzm_xdr_free(xdr_untyped<gsskrzmv1_internal_name, xdr_gsskrzmv1_internal_name>, name);
    free(name);
}

errinfo *gsskrzmv1_import_name_user(void *, uint32_t kind, attrlist attributes, gsskrzmv1_internal_name **out)
{
    *out = nullptr;
    kp_authgen_id id;
    errinfo *e = fill_kp_authgen_id(nullptr, kind, &id);
    if (e != nullptr) return e;
    // The id is released whether or not this succeeds. name_from_id has by then taken over the
    // attribute list and copied the strings, so the new name does not depend on it.
    e = name_from_id(&id, attributes, out);
    free_kp_authgen_id(&id);
    return e;
}

// Also serves half-built credentials: body.type must name a valid body for the XDR free, and the
// other members may be null.
void gsskrzmv1_release_cred(gsskrzmv1_credential **handle)
{
    if (handle == nullptr || *handle == nullptr) return;
    gsskrzmv1_credential *c = *handle;
    __krzm_xdr_free(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &c->body);
    gsskrzmv1_free_name(c->name);
    wipe_free(c->key, c->keylen);
    if (c->apptoken != nullptr)
        __krzm_xdr_free_pointer(xdr_untyped<application_token, xdr_application_token>, c->apptoken);
    free(c);
    *handle = nullptr;
}

errinfo *gsskrzmv1_copy_cred(gsskrzmv1_credential **out, const gsskrzmv1_credential *cred)
{
    *out = nullptr;
    if (cred == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    auto *c = (gsskrzmv1_credential *)calloc(1, sizeof(gsskrzmv1_credential));
    if (c == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    c->tag = cred->tag;
    // The row pointer is shared, not duplicated; release_cred does not free it.
    c->qop = cred->qop;
    bool ok = true;
    gsskrzmv1_cred *body = (gsskrzmv1_cred *)__krzm_xdr_dup(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>,
                                                            (void *)&cred->body, sizeof cred->body);
    if (body != nullptr) {
        // __krzm_xdr_dup returns a separately allocated struct. Its contents move into c by
        // assignment, and only the empty shell is freed.
        c->body = *body;
        free(body);
    } else {
        ok = false;
    }
    if (ok && cred->name != nullptr) ok = (c->name = dup_name(cred->name)) != nullptr;
    if (ok && cred->apptoken != nullptr)
        ok = (c->apptoken =
                  (application_token *)__krzm_xdr_dup(xdr_untyped<application_token, xdr_application_token>,
                                                      cred->apptoken, sizeof *cred->apptoken)) != nullptr;
    if (ok && cred->keylen > 0) {
        ok = (c->key = (unsigned char *)malloc(cred->keylen)) != nullptr;
        if (ok) {
            memcpy(c->key, cred->key, cred->keylen);
            // Set only when key is really there, so release never wipes through a null pointer
            // with a length.
            c->keylen = cred->keylen;
        }
    }
    if (!ok) {
        // Without a copied body the type is still 0 from calloc. The insecure type gives the XDR
        // free in release_cred a valid body to walk.
        if (body == nullptr) c->body.type = GSSKRZMV1_CRED_INSECURE;
        gsskrzmv1_release_cred(&c);
        return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    }
    *out = c;
    return nullptr;
}

namespace
{

/* Usage 2: the daemon's own credential, a type-5 body with a fresh challenge. */
errinfo *acquire_daemon_cred(gsskrzmv1_credential **out, const gsskrzmv1_mech_data *data)
{
    if (data == nullptr) {
        dbg(1, "mech_specific_data was NULL, but a non-NULL value was expected");
        return err_set(ERR_TYPE_SYSTEM, EINVAL);
    }
    auto *c = (gsskrzmv1_credential *)calloc(1, sizeof(gsskrzmv1_credential));
    if (c == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    c->tag = GSSKRZMV1_CRED_TAG;
    // A placeholder that keeps release_cred workable until the key is in place and the type
    // becomes GSSKRZMV1_CRED_DAEMON_KEY.
    c->body.type = GSSKRZMV1_CRED_INSECURE;
    gsskrzmv1_daemon_identity daemon;
    errinfo *e = build_daemon_name(data, &daemon);
    if (e != nullptr) {
        free(c);
        return e;
    }
    gsskrzmv1_daemonkey_hook hook = gsskrzmv1_daemonkey_hook_get();
    if (hook != nullptr) {
        uint64_t keyid = 0;
        uint32_t qop = 0;
        gsskrzmv1_buffer key = {0, nullptr};
        // The hook writes the name straight into c, so release_cred frees it if a later step
        // fails.
        e = hook(&daemon, &keyid, &key, &qop, &c->name);
        if (e == nullptr && (c->qop = gsskrzmv1_qop_row(qop)) == nullptr)
            e = err_set(ERR_TYPE_SYSTEM, EINVAL);
        if (e == nullptr) {
            c->body.u.daemon_key.keyid = keyid;
            c->key = (unsigned char *)key.value;
            c->keylen = key.length;
            // Ownership of the key bytes has passed to c. Clearing the buffer keeps the check
            // below from wiping them; that check is for a key the hook returned when the call or
            // its QOP number failed.
            key.value = nullptr;
            key.length = 0;
        }
        if (key.value != nullptr) wipe_free((unsigned char *)key.value, key.length);
        __krzm_xdr_free(xdr_untyped<gsskrzmv1_daemon_identity, xdr_gsskrzmv1_daemon_identity>, &daemon);
    } else {
        gsskrzmv1_cred temp;
        memset(&temp, 0, sizeof temp);
        temp.type = GSSKRZMV1_CRED_DAEMON_ASK;
        // The strings of daemon now belong to temp and are freed with it, which is why this branch
        // does not free daemon itself.
        temp.u.daemon_ask.daemon = daemon;
        temp.u.daemon_ask.secret = dup_or_empty(data->secret);
        if (temp.u.daemon_ask.secret == nullptr) e = err_set(ERR_TYPE_SYSTEM, ENOMEM);
        // the source stores the key id where both key bodies keep it
        if (e == nullptr) e = ssnkey_source(c, &temp);
        __krzm_xdr_free(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &temp);
        // A source that reports success must also have set the row, since the challenge length
        // comes from it.
        if (e == nullptr && c->qop == nullptr) e = err_set(ERR_TYPE_SYSTEM, EINVAL);
    }
    if (e == nullptr) {
        uint64_t keyid = c->body.u.daemon_key.keyid;
        c->body.type = GSSKRZMV1_CRED_DAEMON_KEY;
        c->body.u.daemon_key.keyid = keyid;
        // The counter is raised before each use, so the first token carries sequence 1.
        c->body.u.daemon_key.counter = 0;
        // The challenge is as long as the row's key: a row with keylen 16 would get 16 random
        // bytes, and one with keylen 0 gets no challenge.
        size_t clen = c->qop->keylen;
        if (clen > 0) {
            c->body.u.daemon_key.challenge.val = (char *)malloc(clen);
            if (c->body.u.daemon_key.challenge.val == nullptr) {
                e = err_set(ERR_TYPE_SYSTEM, ENOMEM);
            } else {
                // Length and pointer are set together, so the body can be freed even if the random
                // bytes below fail.
                c->body.u.daemon_key.challenge.len = (unsigned int)clen;
                e = comssl_rand_bytes((unsigned char *)c->body.u.daemon_key.challenge.val, (int)clen);
            }
        }
    }
    if (e != nullptr) {
        gsskrzmv1_release_cred(&c);
        return e;
    }
    *out = c;
    return nullptr;
}

} // namespace

errinfo *gsskrzmv1_acquire_cred(void *, int usage, gsskrzmv1_credential **out, int *lifetime,
                                const gsskrzmv1_mech_data *data)
{
    // Written before any check, so the caller sees this value even when the call fails.
    if (lifetime != nullptr) *lifetime = GSSKRZMV1_INDEFINITE;
    *out = nullptr;
    if (usage == GSSKRZMV1_ACCEPT) return acquire_daemon_cred(out, data);
    if (usage != GSSKRZMV1_INITIATE) return err_setstr(ERR_TYPE_SYSTEM, EINVAL, "Invalid usage prameter");
    if (data == nullptr) {
        dbg(1, "mech_specific_data was NULL, but a non-NULL value was expected");
        return err_set(ERR_TYPE_SYSTEM, EINVAL);
    }
    auto *c = (gsskrzmv1_credential *)calloc(1, sizeof(gsskrzmv1_credential));
    if (c == nullptr) return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    c->tag = GSSKRZMV1_CRED_TAG;
    c->body.type = GSSKRZMV1_CRED_INSECURE;
    errinfo *e = nullptr;
    // From here on errors are only recorded in e and later steps test it, so that temp, id and c
    // are cleaned up once near the end.
    if (data->apptoken != nullptr && (c->apptoken = (application_token *)__krzm_xdr_dup(
                                          xdr_untyped<application_token, xdr_application_token>,
                                          data->apptoken, sizeof *data->apptoken)) == nullptr)
        e = err_set(ERR_TYPE_SYSTEM, ENOMEM);
    // Insecure mode returns before the daemon or the user identity is consulted. The credential
    // has no key, name or row; gsskrzmv1_init_sec_context picks the row itself.
    if (e == nullptr && data->insecure) {
        *out = c;
        return nullptr;
    }
    gsskrzmv1_cred temp;
    memset(&temp, 0, sizeof temp);
    temp.type = GSSKRZMV1_CRED_USER_ASK;
    kp_authgen_id id;
    memset(&id, 0, sizeof id);
    // Tells the cleanup whether fill_kp_authgen_id succeeded and id has contents to free.
    bool have_id = false;
    if (e == nullptr) e = build_daemon_name(data, &temp.u.user_ask.daemon);
    if (e == nullptr) {
        e = fill_kp_authgen_id(nullptr, data->kind, &id);
        have_id = e == nullptr;
    }
    if (e == nullptr) {
        gsskrzmv1_internal_name *n = nullptr;
        e = name_from_id(&id, data->attributes, &n);
        if (e == nullptr) {
            c->name = n;
            // the temporary body carries a copy of the user identity
            gsskrzmv1_internal_name *copy = dup_name(n);
            if (copy == nullptr) {
                e = err_set(ERR_TYPE_SYSTEM, ENOMEM);
            } else {
                // The user record moves into temp, so only the shell of the copy is freed. Using
                // n's own record instead would free the strings c->name still needs when temp is
                // released.
                temp.u.user_ask.user = copy->u.user;
                free(copy);
            }
        }
    }
    // Reads the request from temp and puts the key, its id and the row into c. temp is not needed
    // after this and is freed on success and failure alike.
    if (e == nullptr) e = ssnkey_source(c, &temp);
    __krzm_xdr_free(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &temp);
    if (e == nullptr && c->qop == nullptr) e = err_set(ERR_TYPE_SYSTEM, EINVAL);
    if (e == nullptr) {
        setup_access_groups(&id);
        // The type changes only once a key has been obtained; until then c stays an insecure body
        // that release_cred can free.
        c->body.type = GSSKRZMV1_CRED_USER_KEY;
        size_t clen = c->qop->keylen;
        if (clen > 0) {
            c->body.u.user_key.challenge.val = (char *)malloc(clen);
            if (c->body.u.user_key.challenge.val == nullptr) {
                e = err_set(ERR_TYPE_SYSTEM, ENOMEM);
            } else {
                c->body.u.user_key.challenge.len = (unsigned int)clen;
                e = comssl_rand_bytes((unsigned char *)c->body.u.user_key.challenge.val, (int)clen);
            }
        }
    }
    if (have_id) free_kp_authgen_id(&id);
    if (e != nullptr) {
        gsskrzmv1_release_cred(&c);
        return e;
    }
    *out = c;
    return nullptr;
}

// Accepts a null or already cleared handle and returns null in each case, so error paths can call
// it without checks.
errinfo *gsskrzmv1_delete_sec_context(gsskrzmv1_ctx **handle)
{
    if (handle == nullptr || *handle == nullptr) return nullptr;
    gsskrzmv1_ctx *ctx = *handle;
    gsskrzmv1_free_name(ctx->own_name);
    gsskrzmv1_free_name(ctx->peer_name);
    wipe_free(ctx->key, ctx->keylen);
    free(ctx);
    *handle = nullptr;
    return nullptr;
}

namespace
{

/* State 0 with a key body (type 4 or 5): the first token with the proof. */
errinfo *start_with_key(gsskrzmv1_credential *cred, gsskrzmv1_ctx *ctx, gsskrzmv1_buffer *output,
                        int *lifetime, uint32_t *major, uint32_t *flags)
{
    // Fills the context from the credential, then sends the body with a MIC of the key id inside.
    // On an error the context is left to gsskrzmv1_init_sec_context to delete.
    if (cred->qop == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    bool user = cred->body.type == GSSKRZMV1_CRED_USER_KEY;
    uint32_t seq = 0;
    auth_bytes *proof;
    if (user) {
        uint32_t in = flags != nullptr ? *flags : 0;
        // Mutual proof is used when the wanted flags are 0 or exactly GSSKRZMV1_F_MUTUAL. The
        // choice is stored in the body too, so it travels in the token.
        cred->body.u.user_key.mutual = in == 0 || in == GSSKRZMV1_F_MUTUAL;
        ctx->keyid = cred->body.u.user_key.keyid;
        ctx->mutual = cred->body.u.user_key.mutual;
        proof = &cred->body.u.user_key.proof;
    } else {
        // Daemon proofs use a running number. With a fresh credential this token takes 1 and the
        // peer's reply is checked with 2, while a user's handshake uses the fixed numbers 0 and 1.
        seq = ++cred->body.u.daemon_key.counter;
        ctx->keyid = cred->body.u.daemon_key.keyid;
        ctx->mutual = 1;
        proof = &cred->body.u.daemon_key.proof;
    }
    ctx->qop = cred->qop;
    errinfo *e = copy_key(ctx, cred->key, cred->keylen);
    if (e == nullptr && cred->name != nullptr && (ctx->own_name = dup_name(cred->name)) == nullptr)
        e = err_set(ERR_TYPE_SYSTEM, ENOMEM);
    gsskrzmv1_buffer mic = {0, nullptr};
    if (e == nullptr) e = keyid_mic(ctx, seq, nullptr, 0, &mic);
    if (e != nullptr) return e;
    // The proof only borrows the MIC's bytes while the body is encoded. It is cleared before mic
    // is released, or the credential would keep a pointer to freed memory.
    proof->len = (unsigned int)mic.length;
    proof->val = (char *)mic.value;
    e = gsskrzmv1_encode(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &cred->body, output);
    // the proof belongs to this token only
    proof->len = 0;
    proof->val = nullptr;
    gsskrzmv1_release_buffer(&mic);
    if (e != nullptr) return e;
    // A daemon credential waits for the peer's proof in any case, a user only if mutual. The
    // lifetime stays 0 until the context is established.
    if (!user || ctx->mutual) {
        ctx->state = GSSKRZMV1_CTX_WAIT_PROOF;
        *major = GSSKRZMV1_S_CONTINUE_NEEDED;
        if (!user && flags != nullptr) *flags = GSSKRZMV1_F_MUTUAL;
        *lifetime = 0;
    } else {
        ctx->state = GSSKRZMV1_CTX_ESTABLISHED;
        *major = GSSKRZMV1_S_COMPLETE;
        if (flags != nullptr) *flags |= GSSKRZMV1_F_ONEWAY;
        *lifetime = GSSKRZMV1_INDEFINITE;
    }
    return nullptr;
}

} // namespace

errinfo *gsskrzmv1_init_sec_context(gsskrzmv1_credential *cred, gsskrzmv1_ctx **handle, void *,
                                    const gsskrzmv1_buffer *input, gsskrzmv1_buffer *output, int *lifetime,
                                    uint32_t *major, uint32_t *flags)
{
    int life_dummy = 0;
    uint32_t major_dummy = 0;
    if (lifetime == nullptr) lifetime = &life_dummy;
    if (major == nullptr) major = &major_dummy;
    // Emptied before anything can fail, so the error path below has a valid buffer to release.
    output->length = 0;
    output->value = nullptr;
    bool has_input = input != nullptr && input->length > 0 && input->value != nullptr;
    errinfo *e = nullptr;
    // Only the first call may come without a token; each later step consumes what the peer or the
    // daemon sent.
    if (*handle != nullptr && !has_input) {
        dbg(1, "There needs to be an input token if the context is already being established\n");
        e = err_set(ERR_TYPE_SYSTEM, EINVAL);
    } else if (cred == nullptr) {
        e = err_set(ERR_TYPE_SYSTEM, EINVAL);
    } else {
        // The caller must pass the same handle on each step, since the state between tokens lives
        // in the context. calloc makes a new one start in GSSKRZMV1_CTX_NEW.
        if (*handle == nullptr) {
            *handle = (gsskrzmv1_ctx *)calloc(1, sizeof(gsskrzmv1_ctx));
            if (*handle == nullptr) {
                *major = GSSKRZMV1_S_FAILURE;
                return err_set(ERR_TYPE_SYSTEM, ENOMEM);
            }
        }
        gsskrzmv1_ctx *ctx = *handle;
        switch (ctx->state) {
        case GSSKRZMV1_CTX_NEW:
            switch (cred->body.type) {
            case GSSKRZMV1_CRED_INSECURE:
                // No key exists in this mode, so the context always gets the GSSKRZMV1_QOP_CRC
                // row, and one token completes it.
                ctx->qop = gsskrzmv1_qop_row(GSSKRZMV1_QOP_CRC);
                e = gsskrzmv1_encode(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &cred->body, output);
                if (e == nullptr) {
                    ctx->state = GSSKRZMV1_CTX_ESTABLISHED;
                    if (flags != nullptr) *flags = GSSKRZMV1_F_ONEWAY;
                    *major = GSSKRZMV1_S_COMPLETE;
                    *lifetime = GSSKRZMV1_INDEFINITE;
                }
                break;
            case GSSKRZMV1_CRED_USER_KEY:
            case GSSKRZMV1_CRED_DAEMON_KEY:
                e = start_with_key(cred, ctx, output, lifetime, major, flags);
                break;
            case GSSKRZMV1_CRED_USER_ASK:
            case GSSKRZMV1_CRED_DAEMON_ASK:
                // A body that still asks for a key is sent as it is; the answer must be a token
                // that take_ssndata can read.
                e = gsskrzmv1_encode(xdr_untyped<gsskrzmv1_cred, xdr_gsskrzmv1_cred>, &cred->body, output);
                if (e == nullptr) {
                    ctx->state = GSSKRZMV1_CTX_WAIT_SSNDATA;
                    ctx->mutual = 1;
                    if (flags != nullptr) *flags = GSSKRZMV1_F_MUTUAL;
                    *major = GSSKRZMV1_S_CONTINUE_NEEDED;
                    *lifetime = 0;
                }
                break;
            default:
                dbg(1, "Invalid cred type used when trying to get a context\n");
                e = err_set(ERR_TYPE_SYSTEM, EINVAL);
            }
            break;
        case GSSKRZMV1_CTX_WAIT_SSNDATA:
            e = take_ssndata(ctx, input, output);
            if (e == nullptr) {
                *major = GSSKRZMV1_S_COMPLETE;
                // established contexts never expire
                *lifetime = GSSKRZMV1_INDEFINITE;
            }
            break;
        case GSSKRZMV1_CTX_WAIT_PROOF: {
            const auth_bytes *ch;
            uint32_t seq;
            if (cred->body.type == GSSKRZMV1_CRED_USER_KEY) {
                ch = &cred->body.u.user_key.challenge;
                // The number follows the 0 used for the user's first token. It must match the one
                // the peer signed its reply with.
                seq = 1;
            } else if (cred->body.type == GSSKRZMV1_CRED_DAEMON_KEY) {
                ch = &cred->body.u.daemon_key.challenge;
                seq = ++cred->body.u.daemon_key.counter;
            } else {
                e = err_set(ERR_TYPE_SYSTEM, EINVAL);
                break;
            }
            // The reply must cover the challenge from our first token. A MIC made without it, or
            // with another sequence number, does not verify.
            e = keyid_verify(ctx, seq, ch->val, ch->len, input);
            if (e != nullptr) {
                gsskrzmv1_delete_sec_context(handle);
                *major = GSSKRZMV1_S_BAD_MIC;
                // Returns directly, because the common error path below would replace
                // GSSKRZMV1_S_BAD_MIC with GSSKRZMV1_S_FAILURE. Output is still empty here.
                return e;
            }
            ctx->state = GSSKRZMV1_CTX_ESTABLISHED;
            *major = GSSKRZMV1_S_COMPLETE;
            *lifetime = GSSKRZMV1_INDEFINITE;
            break;
        }
        default:
            dbg(1, "Invalid context state in initialize context\n");
            e = err_set(ERR_TYPE_SYSTEM, EINVAL);
        }
    }
    if (e != nullptr) {
        // A failed handshake cannot be resumed: the context goes, and the next call with the
        // cleared handle starts a new one.
        gsskrzmv1_delete_sec_context(handle);
        gsskrzmv1_release_buffer(output);
        output->length = 0;
        output->value = nullptr;
        *major = GSSKRZMV1_S_FAILURE;
    }
    return e;
}
