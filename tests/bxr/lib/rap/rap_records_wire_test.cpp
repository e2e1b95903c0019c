// The resource-administration records' generated coders (rap_records.x)
// against the hand-written ones they replace: a record of every type encodes
// to the same bytes through both, and what either decodes the other encodes
// to those bytes again.
#include "bxr/lib/rap/rap_xdr.h"
#include "liblocal/kp_alloc.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"

#include <functional>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "tests/bxr/lib/rap/rap_xdr_old.inc"

namespace
{

typedef std::vector<unsigned char> bytes;

struct rap_case {
    const char *name;
    size_t size;
    xdrproc_t old;
    xdrproc_t now;
    std::function<void *()> make;
};

resid id_of(int n)
{
    resid id;
    for (int i = 0; i < RESID_LEN; i++) id.rid_bytes[i] = (uint8_t)(n * 7 + i);
    id.rid_seq = 0x80000000u + (unsigned)n;
    return id;
}

attrlist attrs_of(int n)
{
    return attrlist_build(("name" + std::to_string(n)).c_str(), "one", "two", nullptr, "empty", nullptr, nullptr);
}

// An error as a peer sends it: with the tail a decode reads back as it is.
void error_of(int n, errinfo *e)
{
    errinfo h;
    memset(&h, 0, sizeof h);
    h.code = 30000 + n;
    h.text = xstrdup(("failure " + std::to_string(n)).c_str());
    bytes buf(4096);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr_errinfo(&x, &h));
    free(h.text);
    memset(e, 0, sizeof *e);
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_DECODE);
    EXPECT_TRUE(xdr_errinfo(&x, e));
}

template <class T> T *zeroed()
{
    return static_cast<T *>(xcalloc(1, sizeof(T)));
}

resource *resource_of(int n)
{
    resource *r = zeroed<resource>();
    r->res_attrs = attrs_of(n);
    r->res_id = id_of(n);
    return r;
}

residlist *residlist_of(int n, int count)
{
    residlist *first = nullptr;
    for (int i = count - 1; i >= 0; i--) {
        residlist *l = zeroed<residlist>();
        l->ril_id = id_of(n + i);
        l->next = first;
        first = l;
    }
    return first;
}

reslist *reslist_of(int n, int count)
{
    reslist *first = nullptr;
    for (int i = count - 1; i >= 0; i--) {
        reslist *l = zeroed<reslist>();
        l->rl_attrs = i == 1 ? nullptr : attrs_of(n + i);
        l->rl_id = id_of(n + i);
        l->next = first;
        first = l;
    }
    return first;
}

krzmauth_parms *parms_of(int n, int count)
{
    krzmauth_parms *first = nullptr;
    for (int i = count - 1; i >= 0; i--) {
        krzmauth_parms *k = zeroed<krzmauth_parms>();
        k->issue_time = 1700000000 + n + i;
        k->expire_time = -(n + i);
        k->domain_type = xstrdup("nis");
        k->domain = i == 1 ? nullptr : xstrdup("example.org");
        k->flag = i & 1;
        k->host = xstrdup(("host" + std::to_string(n)).c_str());
        k->appid = 0x80000000u + (unsigned)i;
        k->user = xstrdup("operator");
        k->groups.groups_len = 2;
        k->groups.groups_val = static_cast<char **>(xcalloc(2, sizeof(char *)));
        k->groups.groups_val[0] = xstrdup("wheel");
        k->groups.groups_val[1] = xstrdup(("g" + std::to_string(i)).c_str());
        k->attrs = attrs_of(n + i);
        k->next = first;
        first = k;
    }
    return first;
}

krzmauth_ocred *ocred_of(int n)
{
    krzmauth_ocred *c = zeroed<krzmauth_ocred>();
    c->len = 5 + (uint32_t)n % 3;
    c->val = static_cast<char *>(xcalloc(1, c->len));
    for (uint32_t i = 0; i < c->len; i++) c->val[i] = (char)(0xA0 + i);
    return c;
}

void svc_of(int n, krzmsvc_parms *p)
{
    p->ksp_host = xstrdup(("server" + std::to_string(n)).c_str());
    p->ksp_prog = 390100u + (unsigned)n;
    p->ksp_vers = 0x80000000u + (unsigned)n;
    p->ksp_service = n % 2 ? nullptr : xstrdup("rap");
    p->ksp_attrs = attrs_of(n);
}

#define NOW(T, f) xdr_untyped<T, f>
#define OLD(T, f) xdr_untyped<T, oldrap::old_##f>

std::vector<rap_case> cases()
{
    std::vector<rap_case> v;
    auto add = [&](const char *name, size_t size, xdrproc_t old, xdrproc_t now, std::function<void *()> make) {
        v.push_back({name, size, old, now, make});
    };
    add("resid", sizeof(resid), OLD(resid, xdr_resid), NOW(resid, xdr_resid), [] {
        resid *r = zeroed<resid>();
        *r = id_of(1);
        return r;
    });
    add("resource", sizeof(resource), OLD(resource, xdr_resource), NOW(resource, xdr_resource),
        [] { return resource_of(2); });
    add("residlist", sizeof(residlist), OLD(residlist, xdr_residlist), NOW(residlist, xdr_residlist),
        [] { return residlist_of(3, 3); });
    add("reslist", sizeof(reslist), OLD(reslist, xdr_reslist), NOW(reslist, xdr_reslist),
        [] { return reslist_of(4, 3); });
    for (const char *k : {"rap_status", "rap_direction", "rap_wyt_update_key", "rap_wyt_update_value"}) {
        xdrproc_t o = strcmp(k, "rap_status") == 0        ? OLD(enum_t, xdr_rap_status)
                      : strcmp(k, "rap_direction") == 0   ? OLD(enum_t, xdr_rap_direction)
                      : strcmp(k, "rap_wyt_update_key") == 0 ? OLD(enum_t, xdr_rap_wyt_update_key)
                                                             : OLD(enum_t, xdr_rap_wyt_update_value);
        xdrproc_t n = strcmp(k, "rap_status") == 0        ? NOW(enum_t, xdr_rap_status)
                      : strcmp(k, "rap_direction") == 0   ? NOW(enum_t, xdr_rap_direction)
                      : strcmp(k, "rap_wyt_update_key") == 0 ? NOW(enum_t, xdr_rap_wyt_update_key)
                                                             : NOW(enum_t, xdr_rap_wyt_update_value);
        add(k, sizeof(enum_t), o, n, [] {
            enum_t *e = zeroed<enum_t>();
            *e = 3;
            return e;
        });
    }
    add("stringp", sizeof(char *), OLD(char *, xdr_stringp), NOW(char *, xdr_stringp), [] {
        char **s = zeroed<char *>();
        *s = xstrdup("a group");
        return s;
    });
    add("krzmauth_ocred", sizeof(krzmauth_ocred), OLD(krzmauth_ocred, xdr_krzmauth_ocred),
        NOW(krzmauth_ocred, xdr_krzmauth_ocred), [] { return ocred_of(1); });
    add("krzmsvc_parms", sizeof(krzmsvc_parms), OLD(krzmsvc_parms, xdr_krzmsvc_parms),
        NOW(krzmsvc_parms, xdr_krzmsvc_parms), [] {
            krzmsvc_parms *p = zeroed<krzmsvc_parms>();
            svc_of(2, p);
            return p;
        });
    add("krzmsvc_parms_old", sizeof(krzmsvc_parms), OLD(krzmsvc_parms, xdr_krzmsvc_parms_old),
        NOW(krzmsvc_parms, xdr_krzmsvc_parms_old), [] {
            krzmsvc_parms *p = zeroed<krzmsvc_parms>();
            svc_of(3, p);
            attrlist_free(p->ksp_attrs); // not sent in the old form
            p->ksp_attrs = nullptr;
            return p;
        });
    add("krzmauth_parms", sizeof(krzmauth_parms), OLD(krzmauth_parms, xdr_krzmauth_parms),
        NOW(krzmauth_parms, xdr_krzmauth_parms), [] { return parms_of(5, 2); });
    for (int present = 0; present < 2; present++)
        add(present ? "rap_event_notification_args" : "rap_event_notification_args without a resource",
            sizeof(rap_event_notification_args),
            OLD(rap_event_notification_args, xdr_rap_event_notification_args),
            NOW(rap_event_notification_args, xdr_rap_event_notification_args), [present] {
                auto *a = zeroed<rap_event_notification_args>();
                a->event = -17;
                a->res = present ? resource_of(6) : nullptr;
                a->attrs = attrs_of(7);
                return a;
            });
    add("RAPPROC_GETIDS_args", sizeof(RAPPROC_GETIDS_args), OLD(RAPPROC_GETIDS_args, xdr_RAPPROC_GETIDS_args),
        NOW(RAPPROC_GETIDS_args, xdr_RAPPROC_GETIDS_args), [] {
            auto *a = zeroed<RAPPROC_GETIDS_args>();
            a->max = 0x80000009u;
            a->query = attrs_of(8);
            return a;
        });
    add("RAPPROC_RETRIEVE_args", sizeof(RAPPROC_RETRIEVE_args),
        OLD(RAPPROC_RETRIEVE_args, xdr_RAPPROC_RETRIEVE_args), NOW(RAPPROC_RETRIEVE_args, xdr_RAPPROC_RETRIEVE_args),
        [] {
            auto *a = zeroed<RAPPROC_RETRIEVE_args>();
            a->max = 12;
            a->ids = residlist_of(9, 2);
            a->attrs = attrs_of(10);
            return a;
        });
    struct res_kind {
        const char *name;
        xdrproc_t old, now;
    };
    for (const res_kind &k :
         {res_kind{"RAPPROC_UPDATE_args", OLD(RAPPROC_RES_args, xdr_RAPPROC_UPDATE_args),
                   NOW(RAPPROC_RES_args, xdr_RAPPROC_UPDATE_args)},
          res_kind{"RAPPROC_CREATE_args", OLD(RAPPROC_RES_args, xdr_RAPPROC_CREATE_args),
                   NOW(RAPPROC_RES_args, xdr_RAPPROC_CREATE_args)},
          res_kind{"RAPPROC_DELETE_args", OLD(RAPPROC_RES_args, xdr_RAPPROC_DELETE_args),
                   NOW(RAPPROC_RES_args, xdr_RAPPROC_DELETE_args)},
          res_kind{"RAPPROC_APPEND_args", OLD(RAPPROC_RES_args, xdr_RAPPROC_APPEND_args),
                   NOW(RAPPROC_RES_args, xdr_RAPPROC_APPEND_args)}})
        add(k.name, sizeof(RAPPROC_RES_args), k.old, k.now, [] {
            auto *a = zeroed<RAPPROC_RES_args>();
            a->res = resource_of(11);
            a->dir = 2;
            return a;
        });
    for (const res_kind &k : {res_kind{"KRZM_AUTH_args", OLD(KRZM_AUTH_args, xdr_KRZM_AUTH_args),
                                       NOW(KRZM_AUTH_args, xdr_KRZM_AUTH_args)},
                              res_kind{"KRZM_PARMS_args", OLD(KRZM_AUTH_args, xdr_KRZM_PARMS_args),
                                       NOW(KRZM_AUTH_args, xdr_KRZM_PARMS_args)},
                              res_kind{"KRZM_AUTH_OLD_args", OLD(KRZM_AUTH_args, xdr_KRZM_AUTH_OLD_args),
                                       NOW(KRZM_AUTH_args, xdr_KRZM_AUTH_OLD_args)},
                              res_kind{"KRZM_PARMS_OLD_args", OLD(KRZM_AUTH_args, xdr_KRZM_PARMS_OLD_args),
                                       NOW(KRZM_AUTH_args, xdr_KRZM_PARMS_OLD_args)}})
        for (int present = 0; present < 2; present++)
            add(k.name, sizeof(KRZM_AUTH_args), k.old, k.now, [present] {
                auto *a = zeroed<KRZM_AUTH_args>();
                a->service = xstrdup("kelsave");
                a->parms = present ? parms_of(12, 2) : nullptr;
                return a;
            });
    for (const res_kind &k : {res_kind{"KRZM_REAUTH_args", OLD(KRZM_REAUTH_args, xdr_KRZM_REAUTH_args),
                                       NOW(KRZM_REAUTH_args, xdr_KRZM_REAUTH_args)},
                              res_kind{"KRZM_REAUTH_OLD_args", OLD(KRZM_REAUTH_args, xdr_KRZM_REAUTH_OLD_args),
                                       NOW(KRZM_REAUTH_args, xdr_KRZM_REAUTH_OLD_args)}})
        for (int present = 0; present < 2; present++)
            add(k.name, sizeof(KRZM_REAUTH_args), k.old, k.now, [present] {
                auto *a = zeroed<KRZM_REAUTH_args>();
                a->cred = present ? ocred_of(2) : nullptr;
                return a;
            });
    // The replies, by status.
    for (int st : {0, 1, 2}) {
        add("getids_reply", sizeof(getids_reply), OLD(getids_reply, xdr_getids_reply),
            NOW(getids_reply, xdr_getids_reply), [st] {
                auto *r = zeroed<getids_reply>();
                r->status = st;
                if (st != 0) error_of(13, &r->err);
                r->time = st == 2 ? 0 : -5;
                r->ids = st == 2 ? nullptr : residlist_of(14, 2);
                return r;
            });
        add("retrieve_reply", sizeof(retrieve_reply), OLD(retrieve_reply, xdr_retrieve_reply),
            NOW(retrieve_reply, xdr_retrieve_reply), [st] {
                auto *r = zeroed<retrieve_reply>();
                r->status = st;
                if (st != 0) error_of(15, &r->err);
                r->list = st == 2 ? nullptr : reslist_of(16, 2);
                return r;
            });
        add("update_reply", sizeof(update_reply), OLD(update_reply, xdr_update_reply),
            NOW(update_reply, xdr_update_reply), [st] {
                auto *r = zeroed<update_reply>();
                r->status = st;
                if (st != 0) error_of(17, &r->err);
                if (st != 2) r->id = id_of(18);
                return r;
            });
        add("create_reply", sizeof(create_reply), OLD(create_reply, xdr_create_reply),
            NOW(create_reply, xdr_create_reply), [st] {
                auto *r = zeroed<create_reply>();
                r->status = st;
                if (st != 0) error_of(19, &r->err);
                if (st != 2) {
                    r->res.res_attrs = attrs_of(20);
                    r->res.res_id = id_of(20);
                }
                return r;
            });
        add("delete_reply", sizeof(delete_reply), OLD(delete_reply, xdr_delete_reply),
            NOW(delete_reply, xdr_delete_reply), [st] {
                auto *r = zeroed<delete_reply>();
                r->status = st;
                if (st != 0) error_of(21, &r->err);
                return r;
            });
        add("krzmnonce_reply", sizeof(krzmnonce_reply), OLD(krzmnonce_reply, xdr_krzmnonce_reply),
            NOW(krzmnonce_reply, xdr_krzmnonce_reply), [st] {
                auto *r = zeroed<krzmnonce_reply>();
                r->status = st;
                if (st != 0) error_of(22, &r->err);
                if (st != 2) memcpy(r->nonce, "\x01\x02\x03\x04\xF5\xF6\xF7\xF8", RAP_NONCE_LEN);
                return r;
            });
    }
    for (int st : {0, 2})
        add("append_reply", sizeof(append_reply), OLD(append_reply, xdr_append_reply),
            NOW(append_reply, xdr_append_reply), [st] {
                auto *r = zeroed<append_reply>();
                r->status = st;
                if (st != 0) error_of(23, &r->err);
                else r->id = id_of(23);
                return r;
            });
    for (int old = 0; old < 2; old++)
        for (int st : {0, 1, 2, 3}) {
            add(old ? "krzmparms_reply_old" : "krzmparms_reply", sizeof(krzmparms_reply),
                old ? OLD(krzmparms_reply, xdr_krzmparms_reply_old) : OLD(krzmparms_reply, xdr_krzmparms_reply),
                old ? NOW(krzmparms_reply, xdr_krzmparms_reply_old) : NOW(krzmparms_reply, xdr_krzmparms_reply),
                [st, old] {
                    auto *r = zeroed<krzmparms_reply>();
                    r->status = st;
                    if (st == 1 || st == 2) error_of(24, &r->err);
                    if (st == 0 || st == 1) {
                        krzmauth_parms *p = parms_of(25, 2);
                        r->parms = *p;
                        free(p);
                    }
                    if (st == 3) {
                        svc_of(26, &r->moved);
                        if (old) {
                            attrlist_free(r->moved.ksp_attrs);
                            r->moved.ksp_attrs = nullptr;
                        }
                    }
                    return r;
                });
            add(old ? "krzmauth_reply_old" : "krzmauth_reply", sizeof(krzmauth_reply),
                old ? OLD(krzmauth_reply, xdr_krzmauth_reply_old) : OLD(krzmauth_reply, xdr_krzmauth_reply),
                old ? NOW(krzmauth_reply, xdr_krzmauth_reply_old) : NOW(krzmauth_reply, xdr_krzmauth_reply),
                [st, old] {
                    auto *r = zeroed<krzmauth_reply>();
                    r->status = st;
                    if (st == 1 || st == 2) error_of(27, &r->err);
                    if (st == 0 || st == 1) {
                        r->cred = ocred_of(3);
                        r->svc = zeroed<krzmsvc_parms>();
                        svc_of(28, r->svc);
                        if (old) {
                            attrlist_free(r->svc->ksp_attrs);
                            r->svc->ksp_attrs = nullptr;
                        }
                    }
                    if (st == 3) {
                        svc_of(29, &r->moved);
                        if (old) {
                            attrlist_free(r->moved.ksp_attrs);
                            r->moved.ksp_attrs = nullptr;
                        }
                    }
                    return r;
                });
        }
    return v;
}

bytes encode_with(xdrproc_t proc, void *rec)
{
    bytes buf(1 << 18);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(proc(&x, rec));
    buf.resize(xdr_getpos(&x));
    return buf;
}

void *decode_with(xdrproc_t proc, const bytes &in, size_t size)
{
    bytes copy = in;
    XDR x;
    __krzm_xdrmem_create(&x, copy.data(), (unsigned int)copy.size(), XDR_DECODE);
    void *rec = xcalloc(1, size);
    EXPECT_TRUE(proc(&x, rec));
    EXPECT_EQ(xdr_getpos(&x), in.size()) << "every byte read";
    return rec;
}

void release(xdrproc_t proc, void *rec)
{
    __krzm_xdr_free(proc, rec);
    free(rec);
}

TEST(RapRecordsGenerated, SameBytesAsTheHandWrittenCoders)
{
    for (const rap_case &c : cases()) {
        SCOPED_TRACE(c.name);
        void *rec = c.make();
        bytes old_bytes = encode_with(c.old, rec);
        EXPECT_EQ(encode_with(c.now, rec), old_bytes);
        void *back_new = decode_with(c.now, old_bytes, c.size);
        void *back_old = decode_with(c.old, old_bytes, c.size);
        EXPECT_EQ(encode_with(c.old, back_new), old_bytes);
        EXPECT_EQ(encode_with(c.now, back_old), old_bytes);
        EXPECT_EQ(encode_with(c.now, back_new), old_bytes);
        if (getenv("KP_RAP_WIRE_DUMP")) {
            printf("WIRE %s ", c.name);
            for (unsigned char b : old_bytes) printf("%02x", b);
            printf("\n");
        }
        release(c.now, back_new);
        release(c.old, back_old);
        release(c.now, rec);
    }
}

} // namespace
