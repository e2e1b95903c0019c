/*
** Session authorization attributes built from a session's values and read
** back from an attribute list.
*/
#include "bxr/lib/media/sessattr.h"

#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmdb_cidmap.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

const char *const kModes[] = {"save", "browse", "clone", "saveset consolidation"};

// The length of s cut to at most max bytes without splitting a UTF-8 character.
size_t utf8_cut(const char *s, size_t max)
{
    size_t n = strlen(s);
    if (n <= max) return n;
    n = max;
    while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80)
        n--;
    return n;
}

const char *first(attrlist l, const char *name)
{
    attr *a = attrlist_find(l, name);
    return a != nullptr && a->values != nullptr ? a->values->text : nullptr;
}

void set_i64(attrlist *l, const char *name, int64_t v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%" PRId64, v);
    attrlist_set(l, name, buf);
}

bool get_i64(attrlist l, const char *name, int64_t *v)
{
    const char *t = first(l, name);
    if (t == nullptr) return false;
    *v = strtoll(t, nullptr, 10);
    return true;
}

} // namespace

int defaultidxns(int kind)
{
    return kind >= 1 && kind <= 3 ? 0 : 1;
}

int idxns2attrs(int ns, attrlist *attrs)
{
    const char *name = itoitype(ns);
    char num[16];
    snprintf(num, sizeof num, "%d", ns);
    if (name != nullptr) {
        attrlist_set(attrs, "auth index name space", name);
        attrlist_add(attrs, "auth index name space", num);
    } else {
        attrlist_set(attrs, "auth index name space", num);
    }
    return 1;
}

errinfo *bxr_info2attrs(int kind, int ns, const char *index, const char *ssname, time64_t sstime, int level,
                        time64_t expiry, uint64_t esize, int idxkind, const char *server,
                        const char *clientid, time64_t browse, attrlist *attrs)
{
    if (kind < 0 || kind > 3)
        return msg_create(4168, 55000, "unknown ctxmode mode %d\n", STX_KIND_INT,
                          std::to_string(kind).c_str());
    attrlist_set(attrs, "auth mode", kModes[kind]);
    idxns2attrs(ns, attrs);
    if (index != nullptr) attrlist_set(attrs, "auth index", index);
    if (ssname != nullptr) {
        size_t n = utf8_cut(ssname, BXR_SSNAME_WRITE_MAX);
        attrlist_set(attrs, "auth ssname long",
                     n > 0 || *ssname == '\0' ? std::string(ssname, n).c_str() : "/");
    }
    if (sstime != 0) {
        set_i64(attrs, "auth sstime 64-bit", sstime);
        set_i64(attrs, "auth sstime", kp_time64_to_32(sstime));
    }
    if (level != -2) attrlist_set(attrs, "auth level", leveltoname(level));
    if (expiry != 0) {
        set_i64(attrs, "auth recycle 64-bit", expiry);
        set_i64(attrs, "auth expiry 64-bit", expiry);
        set_i64(attrs, "auth expiry", kp_time64_to_32(expiry));
    }
    if (esize != 0) {
        char buf[32];
        snprintf(buf, sizeof buf, "%" PRIu64, esize);
        attrlist_set(attrs, "auth esize", buf);
    }
    if (idxkind == 1 || idxkind == 2) attrlist_set(attrs, "store index entries", idxkind == 1 ? "No" : "Yes");
    if (server != nullptr) attrlist_set(attrs, "auth server", server);
    attrlist_set(attrs, "client id", clientid);
    if (browse != 0) set_i64(attrs, "auth browse 64-bit", browse);
    return nullptr;
}

int attr2idxns(int *ns, attrlist attrs)
{
    *ns = 0;
    attr *a = attrlist_find(attrs, "auth index name space");
    if (a == nullptr) return 0;
    int n = itypetoi(a->values != nullptr ? a->values->text : nullptr);
    // A name space without a name is written as its number alone: read that
    // number rather than lose the name space.
    const val *num = a->values == nullptr                         ? nullptr
                     : a->values->next != nullptr                 ? a->values->next
                     : isdigit((unsigned char)a->values->text[0]) ? a->values
                                                                  : nullptr;
    if (n == 0 && num != nullptr) {
        const char *v = num->text;
        if (!isdigit((unsigned char)v[0])) {
            msg_print(4173, 55000, MSG_DEST_STDERR, "could not convert non-numeric name space value '%s'\n",
                      STX_KIND_TEXT, v);
            return 0;
        }
        errno = 0;
        char *end = nullptr;
        long l = strtol(v, &end, 10);
        // A number that does not fit is not converted either.
        if ((l == 0 && end == v) || errno == ERANGE || l > INT_MAX) {
            if (errno == 0 && l > INT_MAX) errno = ERANGE;
            msg_print(86920, 55000, MSG_DEST_STDERR, "Cannot convert index name space value '%s': %s\n",
                      STX_KIND_TEXT, v, STX_KIND_ERRTEXT, strerror(errno));
            return 0;
        }
        n = (int)l;
    }
    *ns = n;
    return 1;
}

void extract_retention_time(attrlist attrs, time64_t *expiry, time64_t *browse)
{
    int64_t v = 0;
    if (get_i64(attrs, "auth recycle 64-bit", &v)) {
        if (expiry != nullptr) *expiry = v;
        return;
    }
    // An older session gives one time for both.
    if (get_i64(attrs, "auth expiry 64-bit", &v) || get_i64(attrs, "auth expiry", &v)) {
        if (expiry != nullptr) *expiry = v;
        if (browse != nullptr) *browse = v;
    }
}

errinfo *bxr_attrs2info(int *kind, int *ns, char **index, char **ssname, time64_t *sstime, int *level,
                        time64_t *expiry, uint64_t *esize, int *idxkind, char **server, char **clientid,
                        time64_t *browse, attrlist attrs)
{
    int k = -1;
    if (kind != nullptr) *kind = -1;
    if (ns != nullptr) *ns = 0;
    if (index != nullptr) *index = nullptr;
    if (ssname != nullptr) *ssname = nullptr;
    if (sstime != nullptr) *sstime = 0;
    if (level != nullptr) *level = -2;
    if (expiry != nullptr) *expiry = 0;
    if (esize != nullptr) *esize = 0;
    if (idxkind != nullptr) *idxkind = 0;
    if (server != nullptr) *server = nullptr;
    if (clientid != nullptr) *clientid = nullptr;
    if (browse != nullptr) *browse = 0;

    const char *mode = first(attrs, "auth mode");
    if (mode != nullptr && *mode != '\0') {
        if (strcmp(mode, "save") == 0)
            k = 0;
        else if (strcmp(mode, "clone") == 0)
            k = 2;
        else if (strcmp(mode, "saveset consolidation") == 0)
            k = 3;
        else if (strcmp(mode, "recover") == 0 || strcmp(mode, "browse") == 0)
            k = 1;
        else
            return msg_create(140179, 55000, "Unknown ctxmode mode `%s'\n", STX_KIND_TEXT, mode);
    }
    if (kind != nullptr) *kind = k;

    int space = 0;
    if (!attr2idxns(&space, attrs) && kind != nullptr) space = defaultidxns(k);
    if (ns != nullptr) *ns = space;

    char *idx = const_cast<char *>(first(attrs, "auth index"));
    if (index != nullptr) *index = idx;
    attr *longname = attrlist_find(attrs, "auth ssname long");
    if (longname != nullptr && longname->values != nullptr) {
        char *t = longname->values->text;
        size_t n = utf8_cut(t, BXR_SSNAME_READ_MAX);
        if (n == 0 && *t != '\0') {
            t[0] = '/';
            n = 1;
        }
        t[n] = '\0';
        if (ssname != nullptr) *ssname = t;
    } else if (ssname != nullptr) {
        *ssname = const_cast<char *>(first(attrs, "auth ssname"));
    }

    int64_t v = 0;
    if (sstime != nullptr && (get_i64(attrs, "auth sstime 64-bit", &v) || get_i64(attrs, "auth sstime", &v)))
        *sstime = v;
    const char *lv = first(attrs, "auth level");
    if (level != nullptr && lv != nullptr) *level = nametolevel(lv);
    extract_retention_time(attrs, expiry, browse);
    const char *es = first(attrs, "auth esize");
    if (esize != nullptr && es != nullptr) *esize = strtoull(es, nullptr, 10);
    attr *store = attrlist_find(attrs, "store index entries");
    if (idxkind != nullptr && store != nullptr)
        *idxkind = store->values != nullptr && strcmp(store->values->text, "No") == 0 ? 1 : 2;
    if (server != nullptr) *server = const_cast<char *>(first(attrs, "auth server"));

    errinfo *err = nullptr;
    attr *cid = attrlist_find(attrs, "client id");
    if (cid != nullptr && cid->values == nullptr && idx != nullptr) {
        char buf[KPUI_STRING_SIZE];
        if (get_client_id_str(idx, buf) != nullptr) {
            attrlist_add(&attrs, "client id", buf);
        } else {
            dfprintf(1, "no clientid returned from bxrmmdbd\n");
            err = msg_create(101168, 15022, "Cannot get client id for host `%s'.", STX_KIND_HOST, idx);
        }
    }
    if (clientid != nullptr) *clientid = const_cast<char *>(first(attrs, "client id"));

    if (browse != nullptr && get_i64(attrs, "auth browse 64-bit", &v)) *browse = v;
    return err;
}
