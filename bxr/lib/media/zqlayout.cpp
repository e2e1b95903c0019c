/*
** The folder tree of the catalogues on the appliance: path builders of both
** layouts, the layout's connection attributes, presence tests and the
** parsers of record-file paths. Stateless: every path is recomputed.
*/
#include "bxr/lib/media/zqlayout.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <time.h>
#include <vector>

// Gives an empty string for a missing error or text, since the result goes straight into a %s.
static const char *nz_text(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

static attrlist conn_attrs(CLIENT *clnt)
{
    zq_private *p = zq_get_private(clnt);
    return p != nullptr ? p->attrs : nullptr;
}

static const char *first_value(CLIENT *clnt, const char *name)
{
    return attrlist_getvalue(conn_attrs(clnt), name);
}

// A missing attribute counts as no match, so the switches built on this are off by default. Case
// is ignored: "true" and "TRUE" both match "True".
static int value_is(const char *v, const char *want)
{
    return v != nullptr && strcasecmp(v, want) == 0;
}

/* ---- attributes ---- */

const char *get_index_subspace_from_attrs(attrlist attrs)
{
    return attrlist_getvalue(attrs, "index subspace");
}
const char *get_index_subspace(CLIENT *clnt)
{
    return get_index_subspace_from_attrs(conn_attrs(clnt));
}
void set_index_subspace_in_attrs(attrlist *attrs, const char *subspace)
{
    attrlist_set(attrs, "index subspace", subspace);
}
// The address of the list in the private data is passed, so the setter works on the connection's
// own list and not on a copy of its head. Without private data nothing is stored and no error is
// given.
void set_index_subspace(CLIENT *clnt, const char *subspace)
{
    zq_private *p = zq_get_private(clnt);
    if (p != nullptr) set_index_subspace_in_attrs(&p->attrs, subspace);
}
int get_index_ignore_case_from_attrs(attrlist attrs)
{
    return value_is(attrlist_getvalue(attrs, "index query ignore case"), "True");
}
int get_index_ignore_case(CLIENT *clnt)
{
    return get_index_ignore_case_from_attrs(conn_attrs(clnt));
}
// Off is stored as the word "False" and not by removing the attribute; the getter reads both as 0.
void set_index_ignore_case_in_attrs(attrlist *attrs, int on)
{
    attrlist_set(attrs, "index query ignore case", on ? "True" : "False");
}
void set_index_ignore_case(CLIENT *clnt, int on)
{
    zq_private *p = zq_get_private(clnt);
    if (p != nullptr) set_index_ignore_case_in_attrs(&p->attrs, on);
}
int is_index_subspace_lookup_nested(CLIENT *clnt)
{
    return value_is(first_value(clnt, "index subspace lookup nested"), "True");
}
const char *get_cache_dir_name_from_attrs(attrlist attrs)
{
    return attrlist_getvalue(attrs, "index cache directory name");
}
const char *get_cache_dir_name(CLIENT *clnt)
{
    return get_cache_dir_name_from_attrs(conn_attrs(clnt));
}
// This switch and the cache switch below expect "Yes", unlike the "True" of the index attributes;
// a value of "True" reads as off here.
int has_index_force_recall(CLIENT *clnt)
{
    return value_is(first_value(clnt, "BXR_FORCE_RECALL"), "Yes");
}
int has_zq_mmdb_cache_enabled(CLIENT *clnt)
{
    return value_is(first_value(clnt, "BXR_ZQ_MMDB_CACHE_ENABLED"), "Yes");
}

/* ---- parts of every path ---- */

static errinfo *bad_name(const char *what, const char *name)
{
    return msg_create(140948, 55000, "The %s '%s' cannot be used as a folder name on the Dovrel device.\n",
                      STX_KIND_TEXT, what, STX_KIND_TEXT, name);
}

/* A path cut to its buffer would name another file: it is refused and out cleared. */
static errinfo *fit_path(char *out, size_t size, int n)
{
    // snprintf returns the length the whole text needs without its NUL, so n equal to size is
    // already too long: "/dev/abc" has 8 characters and is refused for a buffer of 8. A negative
    // n, a formatting failure, is refused too.
    if (n >= 0 && (size_t)n < size) return nullptr;
    char head[80] = "";
    if (size > 0) {
        // The start of the cut path is saved for the message before out is cleared. At most 64
        // characters and "..." fit the 80 bytes with room to spare.
        snprintf(head, sizeof head, "%.64s...", out);
        out[0] = '\0';
    }
    return bad_name("path", head);
}

/* Subspaces may hold several levels; none of them may be empty, "." or "..". */
static errinfo *check_subspace(const char *s)
{
    // No subspace is a valid choice; the path builders then leave that level out.
    if (s == nullptr || *s == '\0') return nullptr;
    const char *p = s;
    for (;;) {
        // Each round tests one piece between slashes. "a/b" passes as "a" and "b"; "a//b", "/a"
        // and "a/" fail on an empty piece. Only whole pieces count, so "a..b" passes.
        const char *slash = strchr(p, '/');
        size_t n = slash != nullptr ? (size_t)(slash - p) : strlen(p);
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return bad_name("subspace", s);
        if (slash == nullptr) return nullptr;
        p = slash + 1;
    }
}

// A client name must be exactly one folder level, so unlike a subspace it may hold no slash at
// all. The name must not be null here; callers see to that.
static errinfo *check_client(const char *c)
{
    if (*c == '\0' || strchr(c, '/') != nullptr || strcmp(c, ".") == 0 || strcmp(c, "..") == 0)
        return bad_name("client name", c);
    return nullptr;
}

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char above 127 can be.
static void lower(char *s)
{
    for (; *s != '\0'; s++)
        *s = (char)tolower((unsigned char)*s);
}

/* The client folder name into name (ZQ_PATH_SIZE bytes); keep_case: the current layout's rule applies. */
static errinfo *client_folder(CLIENT *clnt, int current_layout, char *name)
{
    // The connection's client name comes first and the local host name is the fallback. If neither
    // can be had the name is left empty, and check_client at the end turns that into an error.
    const char *c = get_client_name(clnt);
    if (c != nullptr && *c != '\0')
        kp_strlcpy(name, c, ZQ_PATH_SIZE);
    else if (kp_gethostname(name, ZQ_PATH_SIZE) != 0)
        name[0] = '\0';
    bxr_t *t = get_bxr_t_varp();
    // Case survives only in the current layout with appid 1 and si_mode set. Otherwise "Srv1"
    // becomes "srv1", so a change to this rule moves the folder in which existing catalogues are
    // looked up.
    int keep = current_layout && t != nullptr && t->appid == 1 && t->si_mode != 0;
    if (!keep) lower(name);
    return check_client(name);
}

static errinfo *device_path(CLIENT *clnt, const char **dp)
{
    *dp = first_value(clnt, "Server independent device path");
    if (*dp == nullptr) return msg_create(185756, 55000, "Input parameters are invalid.\n");
    return nullptr;
}

// Without a bxr_t the appid is 0, and the path builders then use a folder named "0" and report no
// error.
static int index_appid(void)
{
    bxr_t *t = get_bxr_t_varp();
    return t != nullptr ? t->appid : 0;
}

/* ---- current layout ---- */

errinfo *zq_get_app_path2(CLIENT *clnt, char *out, size_t size)
{
    const char *dp;
    char name[ZQ_PATH_SIZE];
    errinfo *e = device_path(clnt, &dp);
    if (e == nullptr) e = client_folder(clnt, 1, name);
    if (e != nullptr) return e;
    // For device path "/d", client "srv1" and appid 1 this gives "/d/srv1/1", the folder that the
    // version and long term retention folders share.
    return fit_path(out, size, snprintf(out, size, "%s/%s/%d", dp, name, index_appid()));
}

// The builders are stacked: each one fills a local buffer through the one before and adds a level.
// A path cut at a lower level has already become an error there, so it is never extended here. The
// key files of zqkeys.cpp hang below this root.
errinfo *zq_get_root_path2(CLIENT *clnt, char *out, size_t size)
{
    char app[ZQ_PATH_SIZE];
    errinfo *e = zq_get_app_path2(clnt, app, sizeof app);
    if (e == nullptr) e = fit_path(out, size, snprintf(out, size, "%s/%s", app, ZQ_LAYOUT_VERSION));
    return e;
}

errinfo *zq_get_meta_bq_path2(CLIENT *clnt, char *out, size_t size)
{
    char root[ZQ_PATH_SIZE];
    errinfo *e = zq_get_root_path2(clnt, root, sizeof root);
    if (e == nullptr) e = fit_path(out, size, snprintf(out, size, "%s/%s", root, ZQ_META_REC));
    return e;
}

errinfo *zq_get_meta_bq_sub_path2(CLIENT *clnt, char *out, size_t size)
{
    char meta[ZQ_PATH_SIZE];
    const char *sub = get_index_subspace(clnt);
    // The subspace is tested before it is joined, as a ".." in it would lead out of the metadata
    // folder. A null or empty one gives the plain metadata path.
    errinfo *e = check_subspace(sub);
    if (e == nullptr) e = zq_get_meta_bq_path2(clnt, meta, sizeof meta);
    if (e != nullptr) return e;
    if (sub != nullptr && *sub != '\0') return fit_path(out, size, snprintf(out, size, "%s/%s", meta, sub));
    return fit_path(out, size, snprintf(out, size, "%s", meta));
}

errinfo *zq_get_rec_path2(CLIENT *clnt, int64_t savetime, char *out, size_t size)
{
    char sub[ZQ_PATH_SIZE];
    errinfo *e = zq_get_meta_bq_sub_path2(clnt, sub, sizeof sub);
    if (e != nullptr) return e;
    uint64_t t = (uint64_t)savetime;
    // Records are grouped in folders of 10000 seconds: save time 1700000000 goes to the bucket
    // numbered 170000 as "1700000000.rec". The listing methods depend on this form.
    e = fit_path(out, size,
                 snprintf(out, size, "%s/%s%" PRIu64 "/%" PRIu64 ".rec", sub, ZQ_TS10K, t / 10000, t));
    if (e != nullptr) return e;
    // Without the "mmdb zq subspaces" attribute the path is returned as built, with no call to the
    // appliance; a record about to be created needs no existing file.
    attr *a = attrlist_find(conn_attrs(clnt), "mmdb zq subspaces");
    if (a == nullptr || a->values == nullptr) return nullptr;
    int present = 0;
    e = is_file_present(clnt, out, &present);
    if (e != nullptr || present) return e;
    // The listed subspaces are tried in order below the connection's own subspace, and the first
    // one that holds the record wins. Each try overwrites out. An error other than an absent file
    // stops the search.
    for (val *v = a->values; v != nullptr; v = v->next) {
        e = check_subspace(v->text);
        if (e != nullptr) return e;
        e = fit_path(
            out, size,
            snprintf(out, size, "%s/%s/%s%" PRIu64 "/%" PRIu64 ".rec", sub, v->text, ZQ_TS10K, t / 10000, t));
        if (e == nullptr) e = is_file_present(clnt, out, &present);
        if (e != nullptr || present) return e;
    }
    // No error here does not mean that a file was found: out then holds the last path tried.
    return nullptr;
}

// The subspace sits between the ZQ_DATA_SS folder and the bucket, and save time 12345 ends in
// bucket 1 as "12345.ss". The subspace is not checked here, so callers run check_subspace first.
static errinfo *ss_form(const char *root, const char *subspace, int64_t savetime, char *out, size_t size)
{
    uint64_t t = (uint64_t)savetime;
    int n;
    if (subspace != nullptr && *subspace != '\0')
        n = snprintf(out, size, "%s/%s/%s/%s%" PRIu64 "/%" PRIu64 ".ss", root, ZQ_DATA_SS, subspace, ZQ_TS10K,
                     t / 10000, t);
    else
        n = snprintf(out, size, "%s/%s/%s%" PRIu64 "/%" PRIu64 ".ss", root, ZQ_DATA_SS, ZQ_TS10K, t / 10000,
                     t);
    return fit_path(out, size, n);
}

errinfo *zq_get_ss_path3(CLIENT *clnt, const char *subspace, int64_t savetime, char *out, size_t size)
{
    char root[ZQ_PATH_SIZE];
    errinfo *e = check_subspace(subspace);
    if (e == nullptr) e = zq_get_root_path2(clnt, root, sizeof root);
    if (e == nullptr) e = ss_form(root, subspace, savetime, out, size);
    return e;
}

// Uses the subspace set on the connection; zq_get_ss_path3 is the form for a subspace given by the
// caller.
errinfo *zq_get_ss_path2(CLIENT *clnt, int64_t savetime, char *out, size_t size)
{
    return zq_get_ss_path3(clnt, get_index_subspace(clnt), savetime, out, size);
}

// Builds the same path without a connection, from parts the caller supplies. The client name is
// used as given, with no lowering and no host name fallback, so it must already have the spelling
// that client_folder would produce.
errinfo *zq_get_ss_path(const char *devpath, const char *client, int appid, const char *subspace,
                        int64_t savetime, char *out, size_t size)
{
    if (devpath == nullptr || client == nullptr)
        return msg_create(185756, 55000, "Input parameters are invalid.\n");
    errinfo *e = check_client(client);
    if (e == nullptr) e = check_subspace(subspace);
    if (e != nullptr) return e;
    char root[ZQ_PATH_SIZE];
    e = fit_path(root, sizeof root,
                 snprintf(root, sizeof root, "%s/%s/%d/%s", devpath, client, appid, ZQ_LAYOUT_VERSION));
    if (e == nullptr) e = ss_form(root, subspace, savetime, out, size);
    return e;
}

// The long term retention folder lies beside the version folder, directly under the app path, and
// not below the layout root.
errinfo *zq_get_ltr_path2(CLIENT *clnt, char *out, size_t size)
{
    char app[ZQ_PATH_SIZE];
    errinfo *e = zq_get_app_path2(clnt, app, sizeof app);
    if (e == nullptr) e = fit_path(out, size, snprintf(out, size, "%s/%s", app, ZQ_META_LTR));
    return e;
}

// Stops at the client's folder, above the appid level. The 0 passed to client_folder means the
// name is lowered in every case here.
errinfo *zq_get_root_host_path(CLIENT *clnt, char *out, size_t size)
{
    const char *dp;
    char name[ZQ_PATH_SIZE];
    errinfo *e = device_path(clnt, &dp);
    if (e == nullptr) e = client_folder(clnt, 0, name);
    if (e == nullptr) e = fit_path(out, size, snprintf(out, size, "%s/%s", dp, name));
    return e;
}

errinfo *zq_get_stub_path(CLIENT *clnt, int64_t savetime, char *out, size_t size)
{
    const char *dp;
    char name[ZQ_PATH_SIZE];
    errinfo *e = device_path(clnt, &dp);
    if (e != nullptr) return e;
    // client_folder is not used because the case rule differs: a client name from the connection
    // keeps its case here, and only the host name fallback is lowered.
    const char *c = get_client_name(clnt);
    if (c != nullptr && *c != '\0')
        kp_strlcpy(name, c, sizeof name);
    else if (kp_gethostname(name, sizeof name) == 0)
        lower(name);
    else
        name[0] = '\0';
    e = check_client(name);
    if (e == nullptr)
        e = fit_path(out, size, snprintf(out, size, "%s/%s/%" PRIu64, dp, name, (uint64_t)savetime));
    return e;
}

/* ---- version-1 layout ---- */

static char *v1_text(errinfo *e, const char *text, errinfo **err)
{
    if (err != nullptr) *err = e;
    return e == nullptr ? xstrdup(text) : nullptr;
}

char *get_index_root_path_v1(CLIENT *clnt, errinfo **err)
{
    const char *dp;
    char name[ZQ_PATH_SIZE], out[ZQ_PATH_SIZE] = "";
    errinfo *e = device_path(clnt, &dp);
    if (e == nullptr) e = client_folder(clnt, 0, name);
    // Unlike the current layout this path has no version folder below the appid.
    if (e == nullptr && snprintf(out, sizeof out, "%s/%s/%d", dp, name, index_appid()) >= (int)sizeof out)
        e = bad_name("index root path of", name); // a cut path would name another folder
    return v1_text(e, out, err);
}

char *get_index_sub_path_v1(CLIENT *clnt, const char *subspace, errinfo **err)
{
    errinfo *e = check_subspace(subspace);
    if (e != nullptr) return v1_text(e, nullptr, err);
    char *root = get_index_root_path_v1(clnt, err);
    // A null root has already left its error in *err. Without a subspace the root string itself is
    // returned, and its ownership passes to the caller.
    if (root == nullptr || subspace == nullptr || *subspace == '\0') return root;
    char out[ZQ_PATH_SIZE];
    errinfo *fe = fit_path(out, sizeof out, snprintf(out, sizeof out, "%s/%s", root, subspace));
    free(root);
    return v1_text(fe, out, err);
}

// Records of version 1 lie in an "index" folder below the subspace, while get_ss_pathname_v1 puts
// its files in the subspace folder itself.
char *get_index_recpath_v1(CLIENT *clnt, const char *subspace, errinfo **err)
{
    char *sub = get_index_sub_path_v1(clnt, subspace, err);
    if (sub == nullptr) return nullptr;
    char out[ZQ_PATH_SIZE];
    errinfo *fe = fit_path(out, sizeof out, snprintf(out, sizeof out, "%s/index", sub));
    free(sub);
    return v1_text(fe, out, err);
}

char *get_index_recpath2_v1(CLIENT *clnt, errinfo **err)
{
    const char *sub = get_index_subspace(clnt);
    // With a subspace set, or with nested lookup on, the folder above "index" is returned, so that
    // a walk from there also reaches deeper subspaces. Otherwise the walk can start at "index"
    // itself.
    if ((sub != nullptr && *sub != '\0') || is_index_subspace_lookup_nested(clnt))
        return get_index_sub_path_v1(clnt, sub, err);
    return get_index_recpath_v1(clnt, sub, err);
}

// Save time 0 means the current time, so two paths built with 0 can differ by the second; a caller
// that needs the same name twice must pass a fixed time.
static uint64_t v1_time(int64_t savetime)
{
    return savetime != 0 ? (uint64_t)savetime : (uint64_t)time(nullptr);
}

char *get_index_pathname_v1(CLIENT *clnt, const char *subspace, int64_t savetime, errinfo **err)
{
    char *rec = get_index_recpath_v1(clnt, subspace, err);
    if (rec == nullptr) return nullptr;
    char out[ZQ_PATH_SIZE];
    errinfo *fe =
        fit_path(out, sizeof out, snprintf(out, sizeof out, "%s/%" PRIu64 ".rec", rec, v1_time(savetime)));
    free(rec);
    return v1_text(fe, out, err);
}

char *get_ss_pathname_v1(CLIENT *clnt, const char *subspace, int64_t savetime, errinfo **err)
{
    char *sub = get_index_sub_path_v1(clnt, subspace, err);
    if (sub == nullptr) return nullptr;
    char out[ZQ_PATH_SIZE];
    errinfo *fe =
        fit_path(out, sizeof out, snprintf(out, sizeof out, "%s/%" PRIu64 ".ss", sub, v1_time(savetime)));
    free(sub);
    return v1_text(fe, out, err);
}

/* ---- presence ---- */

static int not_found(const errinfo *e)
{
    return e != nullptr && e->code >= 10000 && e->code <= 19999 && e->code % 1000 == 2;
}

errinfo *is_file_present_ex(CLIENT *clnt, const char *path, int extra, int *present)
{
    *present = 0;
    // An empty path is an error and not an absent file, so a caller that failed to build its path
    // does not read the answer as "not there".
    if (path == nullptr || *path == '\0')
        return msg_create(155513, 55000, "Unable to verify the file due to a missing pathname.\n");
    zq_private *p = zq_get_private(clnt);
    if (p == nullptr || p->target == nullptr)
        return msg_create(185756, 55000, "Input parameters are invalid.\n");
    zqinfo *r = (zqinfo *)p->target->info;
    int appid = index_appid();
    // The base mode follows the same appid rule as the key files, and the caller's extra bits are
    // added to it.
    int mode = extra | ((appid == 69 || appid == 70) ? 0660 : 0640);
    zq_centry *ent = nullptr;
    errinfo *e = zq_connection_get(r, r, &ent);
    // The connection entry exists only if the get succeeded, so the access call and the return of
    // the entry are skipped otherwise. The result of the access call comes back through
    // zq_connection_end.
    if (e == nullptr) e = zq_connection_end(r, r, ent, bq_zqcl_access(ent->cd, path, mode));
    if (e == nullptr) {
        *present = 1;
        return nullptr;
    }
    // Only not-found becomes an answer: the error is freed and *present stays 0. Other errors are
    // passed on, so the caller can tell "absent" from "could not be determined".
    if (not_found(e)) {
        err_free(e);
        return nullptr;
    }
    return e;
}

errinfo *is_file_present(CLIENT *clnt, const char *path, int *present)
{
    return is_file_present_ex(clnt, path, 0, present);
}

errinfo *is_dir_entry_zq(fsys_handle *h, const char *path, int *is_dir)
{
    *is_dir = 0;
    if (h == nullptr || h->kind != DEV_TYPE_ZQ || h->info == nullptr || path == nullptr)
        return msg_create(185756, 55000, "Input parameters are invalid.\n");
    zqinfo *r = (zqinfo *)h->info;
    zq_centry *ent = nullptr;
    kpstat st;
    memset(&st, 0, sizeof st);
    errinfo *e = zq_connection_get(r, r, &ent);
    if (e == nullptr) e = zq_connection_end(r, r, ent, bq_zqcl_stat(ent->cd, path, &st));
    // The mask keeps the file type bits of st_mode, where 0x4000 is a directory: 0x41E8, a folder
    // with mode 0750, gives 1. A missing path comes back as an error here, not as 0.
    if (e == nullptr) *is_dir = (st.st.st_mode & 0xF000) == 0x4000;
    return e;
}

errinfo *check_lock(CLIENT *clnt, const char *recpath, int *present)
{
    // The 8 extra bytes leave room for ".lck" behind a path that fills a ZQ_PATH_SIZE buffer.
    char lck[ZQ_PATH_SIZE + 8];
    errinfo *e =
        fit_path(lck, sizeof lck, snprintf(lck, sizeof lck, "%s.lck", recpath != nullptr ? recpath : ""));
    if (e != nullptr) return e;
    // A null or empty recpath is passed on as it is, so that is_file_present reports the missing
    // pathname; otherwise a file called ".lck" would be looked up.
    return is_file_present(clnt, recpath != nullptr && *recpath != '\0' ? lck : recpath, present);
}

/* ---- parsers ---- */

errinfo *get_ts_from_name(const char *text, int64_t *value)
{
    *value = 0;
    // Reading stops at the first character that is not a digit, so "1700000000.rec" gives
    // 1700000000 and the suffix is left to the caller. At least one digit must come first: "-5"
    // and ".rec" are refused.
    if (text == nullptr || !isdigit((unsigned char)text[0]))
        return msg_create(149178, 55000, "Unable to decode name due to incorrect epoch time format '%s'.\n",
                          STX_KIND_TEXT, text != nullptr ? text : "");
    // Counting is unsigned to match the path builders, which print save times as uint64_t.
    uint64_t n = 0;
    for (const char *p = text; isdigit((unsigned char)*p); p++) {
        unsigned d = (unsigned)(*p - '0');
        // The test comes before the multiplication, which would wrap. With n at
        // 1844674407370955161 a next digit of 5 gives the largest 64-bit value and passes; a 6 is
        // refused.
        if (n > (UINT64_MAX - d) / 10)
            return msg_create(149178, 55000,
                              "Unable to decode name due to incorrect epoch time format '%s'.\n",
                              STX_KIND_TEXT, text);
        n = n * 10 + d;
    }
    *value = (int64_t)n;
    return nullptr;
}

static errinfo *bad_output(const char *recpath)
{
    return msg_create(151974, 55000, "The record file '%s' has an invalid output pathname.", STX_KIND_TEXT,
                      recpath != nullptr ? recpath : "");
}

static errinfo *bad_recpath(const char *recpath)
{
    return msg_create(151975, 55000, "The record file '%s' has an invalid pathname.", STX_KIND_TEXT,
                      recpath != nullptr ? recpath : "");
}

/* The subspace of recpath below the folder base: the rest, cut twice at its last slash. */
static errinfo *subspace_below(const char *base, const char *recpath, int v1, char *out, size_t size)
{
    // A record at base + "/a/b/T/5.rec" leaves "a/b/T/5.rec", then "a/b/T", then "a/b". With no
    // subspace, "T/5.rec" leaves "T" and then the empty string. In version 1 the level T is the
    // "index" folder.
    size_t skip = strlen(base);
    if (recpath == nullptr || strlen(recpath) < skip || strncmp(recpath, base, skip) != 0)
        return bad_recpath(recpath);
    const char *rest = recpath + skip;
    if (*rest == '/') rest++;
    if (strncmp(rest, "./", 2) == 0) rest += 2;
    char copy[ZQ_PATH_SIZE];
    if (kp_strlcpy(copy, rest, sizeof copy) >= sizeof copy) return bad_recpath(recpath);
    size_t n = strlen(copy);
    // A slash at the end would be taken for the one before the file name, so version 1 drops it
    // before the cuts.
    if (v1 && n > 0 && copy[n - 1] == '/') copy[n - 1] = '\0';
    char *slash = strrchr(copy, '/');
    // A file directly in the base folder has no bucket or "index" level to cut, so its path does
    // not fit the layout.
    if (slash == nullptr) return bad_recpath(recpath);
    *slash = '\0';
    slash = strrchr(copy, '/');
    if (slash != nullptr)
        *slash = '\0';
    else
        copy[0] = '\0';
    // A cut subspace would name another folder.
    if (kp_strlcpy(out, copy, size) >= size) {
        out[0] = '\0';
        return bad_output(recpath);
    }
    return nullptr;
}

errinfo *get_subspace_from_recpath(CLIENT *clnt, const char *recpath, char *out, size_t size)
{
    // Size 0 must be caught first, as the next statement already writes a byte to out.
    if (size == 0) return bad_output(recpath);
    out[0] = '\0';
    char meta[ZQ_PATH_SIZE];
    errinfo *e = zq_get_meta_bq_path2(clnt, meta, sizeof meta);
    if (e != nullptr) return e;
    return subspace_below(meta, recpath, 0, out, size);
}

errinfo *get_subspace_from_recpath_v1(CLIENT *clnt, const char *recpath, char *out, size_t size)
{
    if (size == 0) return bad_output(recpath);
    out[0] = '\0';
    errinfo *e = nullptr;
    // On failure the root is null and e has been filled through the second argument, so it is
    // returned as it is.
    char *root = get_index_root_path_v1(clnt, &e);
    if (root == nullptr) return e;
    e = subspace_below(root, recpath, 1, out, size);
    free(root);
    return e;
}

char *get_index_root_path2_v1(CLIENT *clnt, errinfo **err)
{
    return get_index_root_path_v1(clnt, err);
}

char *get_index_sub_path2_v1(CLIENT *clnt, errinfo **err)
{
    return get_index_sub_path_v1(clnt, get_index_subspace(clnt), err);
}

char *get_index_pathname2_v1(CLIENT *clnt, int64_t savetime, errinfo **err)
{
    return get_index_pathname_v1(clnt, get_index_subspace(clnt), savetime, err);
}

char *get_ss_pathname2_v1(CLIENT *clnt, int64_t savetime, errinfo **err)
{
    return get_ss_pathname_v1(clnt, get_index_subspace(clnt), savetime, err);
}

char *get_ss_pathname3_v1(CLIENT *clnt, const char *subspace, int64_t savetime, errinfo **err)
{
    return get_ss_pathname_v1(clnt, subspace, savetime, err);
}

// Finds the first place where the version folder is followed by the record metadata folder. The
// closing slash in the pattern requires something below that folder. No connection is needed, so
// the callers also work on paths of other clients.
static const char *meta_marker(const char *recpath)
{
    return recpath != nullptr ? strstr(recpath, "/" ZQ_LAYOUT_VERSION "/" ZQ_META_REC "/") : nullptr;
}

errinfo *zq_get_meta_bq_path3(const char *recpath, char *out, size_t size)
{
    const char *m = meta_marker(recpath);
    // The length runs up to the end of the ZQ_META_REC folder name without the slash after it. One
    // byte more is needed for the NUL, hence n + 1 in the test.
    size_t n = m != nullptr ? (size_t)(m - recpath) + strlen("/" ZQ_LAYOUT_VERSION "/" ZQ_META_REC) : 0;
    if (m == nullptr || n + 1 > size)
        return msg_create(182354, 55000, "The record file '%s' cannot be processed due to incorrect format.",
                          STX_KIND_TEXT, recpath != nullptr ? recpath : "");
    memcpy(out, recpath, n);
    out[n] = '\0';
    return nullptr;
}

errinfo *zq_get_ltr_path_for_path2(const char *recpath, char *out, size_t size)
{
    const char *m = meta_marker(recpath);
    if (m == nullptr || size < ZQ_PATH_SIZE)
        return msg_create(182042, 55000, "The record file '%s' cannot be processed for long term retention.",
                          STX_KIND_TEXT, recpath != nullptr ? recpath : "");
    // The head keeps everything up to and including the slash before the version folder, and m
    // starts at that same slash. "/d/h/1/" is thus followed by the retention folder and then by
    // the rest from the version on.
    int head = (int)(m - recpath) + 1;
    return fit_path(out, size, snprintf(out, size, "%.*s%s%s", head, recpath, ZQ_META_LTR, m));
}

errinfo *zq_get_ltr_path_for_path(CLIENT *clnt, const char *path, char *out, size_t size)
{
    if (out == nullptr) return nullptr;
    char app[ZQ_PATH_SIZE], ltr[ZQ_PATH_SIZE];
    errinfo *e = zq_get_app_path2(clnt, app, sizeof app);
    if (e == nullptr) e = zq_get_ltr_path2(clnt, ltr, sizeof ltr);
    if (e != nullptr) return e;
    size_t n = strlen(app);
    // The character after the prefix must end a folder name: app path "/d/h/1" is a prefix of
    // "/d/h/14/x" too, but there the next character is "4" and the path is refused.
    if (path == nullptr || strncmp(path, app, n) != 0 || (path[n] != '/' && path[n] != '\0'))
        return msg_create(164007, 55000, "The record file '%s' cannot be copied for long term retention.",
                          STX_KIND_TEXT, path != nullptr ? path : "");
    const char *rest = path + n;
    if (*rest == '/') rest++;
    return fit_path(out, size, snprintf(out, size, "%s/%s", ltr, rest));
}

errinfo *get_path_dirname(const char *path, char *out, size_t size)
{
    const char *slash = path != nullptr ? strrchr(path, '/') : nullptr;
    if (slash == nullptr || size == 0)
        return msg_create(124477, 55000,
                          "Unable to extract the directory pathname from the file path '%s'.\n",
                          STX_KIND_TEXT, path != nullptr ? path : "");
    // "/a/b" gives "/a". For "/a" the only slash is the first character, and one character is kept
    // so that the result is "/" and not empty.
    size_t n = slash == path ? 1 : (size_t)(slash - path);
    if (n + 1 > size)
        return msg_create(124477, 55000,
                          "Unable to extract the directory pathname from the file path '%s'.\n",
                          STX_KIND_TEXT, path);
    memcpy(out, path, n);
    out[n] = '\0';
    return nullptr;
}

/* ---- entries ---- */

file_entry *new_file_entry(int64_t key, const char *path, int incomplete)
{
    file_entry *e = (file_entry *)xcalloc(1, sizeof *e);
    e->key = key;
    e->path = xstrdup(path != nullptr ? path : "");
    e->incomplete = incomplete != 0;
    return e;
}

void free_file_entry(file_entry *e)
{
    if (e == nullptr) return;
    free(e->path);
    free(e);
}

// The text is printed only with Debug on, but the inconsistency mark on the connection is set in
// either case. err is read and not freed, so it stays with the caller.
void zq_log_rec_error(CLIENT *clnt, int64_t savetime, const char *recpath, errinfo *err)
{
    if (Debug > 0) {
        debugprintf("Detected an inconsistency in the index record '%s' with save time '%" PRId64 "'.\n",
                    recpath != nullptr ? recpath : "", savetime);
        if (err != nullptr && err->text != nullptr) debugprintf("%s\n", err->text);
    }
    zq_private *p = zq_get_private(clnt);
    if (p != nullptr) p->inconsistency = 1;
}

/* ---- manifest ---- */

void zq_prepare_manifest_path(CLIENT *clnt, char *out, size_t size)
{
    if (size == 0) return;
    // An empty out is the only sign that no manifest path applies, so it is set before the early
    // returns.
    out[0] = '\0';
    const char *dp = first_value(clnt, "Server independent device path");
    if (dp == nullptr) return;
    bxr_t *t = get_bxr_t_varp();
    int appid = index_appid();
    const char *name = nullptr, *id = nullptr;
    // start is declared outside the branches because id may point into it until the final
    // snprintf.
    char start[32];
    if (appid == 68) {
        name = "MSEXCH";
        id = first_value(clnt, "BXR_PARENT_SESSIONID");
    } else if (appid == 14) {
        name = "MSSQL";
        snprintf(start, sizeof start, "%" PRId64, t != nullptr ? t->bxr_sc.ss_start_time : 0);
        id = start;
    } else if (appid == 1) {
        name = "FS";
        id = first_value(clnt, "EBID");
    }
    // This appid takes its name from the environment and needs no trace context. With prefix "p"
    // and EBID "7" the path ends in "appstaging/p.7.manifest.json". If either is missing, out
    // stays empty and the general form is not tried.
    if (appid == 65) {
        const char *prefix = getenv("MANIFEST_FILE_PATH_PREFIX");
        const char *ebid = first_value(clnt, "EBID");
        if (prefix != nullptr && ebid != nullptr)
            err_free(fit_path(out, size,
                              snprintf(out, size, "%s/%s/%s.%s.%s%c%s", dp, "appstaging", prefix, ebid,
                                       "manifest", '.', "json")));
        return;
    }
    // For appid 1 with context "c" and EBID "7" the file is "FS.c.7.manifest.json" below
    // "appstaging". An appid without a name above, or a missing id or context, leaves out empty.
    const char *ctx = t != nullptr ? t->trace_context : nullptr;
    if (name != nullptr && id != nullptr && ctx != nullptr)
        // A cut name would be another file: it stays empty instead.
        err_free(fit_path(out, size,
                          snprintf(out, size, "%s/%s/%s.%s.%s.%s.%s", dp, "appstaging", name, ctx, id,
                                   "manifest", "json")));
}

/* ---- listings ---- */

int zq_bucket_filter(const bxrfx6_qtime *cond, int64_t bucket)
{
    if (cond == nullptr) return 1;
    if (cond->match == BXRFX_TM_RANGE)
        return index_bucket_matches(cond->match, bucket, cond->range.first, cond->range.last);
    return index_bucket_matches(cond->match, bucket, cond->time, 0);
}

// Same cases as zq_bucket_filter, but on the full save time. The bucket test can only narrow by
// folder, so the listing of one folder applies this finer test to its records.
int zq_record_filter(const bxrfx6_qtime *cond, int64_t savetime)
{
    if (cond == nullptr) return 1;
    if (cond->match == BXRFX_TM_RANGE)
        return index_time_matches(cond->match, savetime, cond->range.first, cond->range.last);
    return index_time_matches(cond->match, savetime, cond->time, 0);
}

static void release_entry(void *e)
{
    free_file_entry((file_entry *)e);
}

// The list owns its entries and frees them through release_entry. Callers must not free an entry
// that was inserted, and *dup of insert_entry stays the list's as well.
kp_list *zq_new_entry_list(void)
{
    return kp_list_new(release_entry, nullptr, nullptr, nullptr, KP_CONTAINER_OWNS_VALUES);
}

/*
** Inserts e newest first (in front of the first smaller key); by_path orders
** equal keys by path, greater first. *dup the entry of an equal key (and path
** with by_path); e is then not inserted.
*/
static void insert_entry(kp_list *list, file_entry *e, int by_path, file_entry **dup)
{
    *dup = nullptr;
    // Positions count from 1. Inserting 25 into 30, 20, 10 stops at position 2, in front of 20; if
    // no smaller key is found, pos ends at n + 1 and the entry goes to the end.
    uint32_t n = kp_list_size(list), pos = 1;
    for (; pos <= n; pos++) {
        void *v = nullptr;
        kp_list_nth(list, pos, &v);
        file_entry *o = (file_entry *)v;
        if (o->key < e->key) break;
        if (o->key == e->key) {
            // Without by_path an equal key alone is a duplicate. With it, equal keys may stand
            // side by side, and the new entry goes in front of the first one whose path is
            // smaller.
            int c = by_path ? strcmp(o->path, e->path) : 0;
            if (c == 0) {
                *dup = o;
                return;
            }
            if (c < 0) break;
        }
    }
    kp_list_insert(list, nullptr, e, pos);
}

static int name_ends(const char *name, const char *suffix)
{
    // The length test comes first, since a name shorter than the suffix would make the pointer
    // start before the string.
    size_t n = strlen(name), s = strlen(suffix);
    return n >= s && strcmp(name + n - s, suffix) == 0;
}

static int dot_entry(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// The kind of the target is not tested here, unlike in is_dir_entry_zq; this handle goes to the
// generic fsys calls.
static fsys_handle *conn_target(CLIENT *clnt)
{
    zq_private *p = zq_get_private(clnt);
    return p != nullptr ? p->target : nullptr;
}

/* Opens folder: *dir the stream; *missing 1 (and no error) for a not-found folder when missing is given. */
static errinfo *open_folder(CLIENT *clnt, const char *folder, intptr_t *dir, int *missing)
{
    *dir = 0;
    if (missing != nullptr) *missing = 0;
    fsys_handle *h = conn_target(clnt);
    if (h == nullptr || folder == nullptr)
        return msg_create(185756, 55000, "Input parameters are invalid.\n");
    errinfo *e = fsys_opendir(h, folder, dir);
    // Whether an absent folder is an error is the caller's choice: with missing given it is
    // reported there and *dir stays unopened, so the caller must test it before walking.
    if (e != nullptr && missing != nullptr && not_found(e)) {
        err_free(e);
        *missing = 1;
        return nullptr;
    }
    return e;
}

/* Walks folder calling fn for each entry but "." and ".."; stops at the first error. */
template <typename F> static errinfo *walk_folder(CLIENT *clnt, intptr_t dir, F fn)
{
    fsys_handle *h = conn_target(clnt);
    fsys_dirent *ent = (fsys_dirent *)xmalloc(sizeof *ent);
    errinfo *e = nullptr;
    for (;;) {
        int eof = 0;
        errinfo *re = nullptr;
        // A null result means either the end of the folder or a failure; eof tells which. At the
        // end e stays null.
        if (fsys_readdir(h, dir, ent, &eof, &re) == nullptr) {
            e = eof ? nullptr : re;
            break;
        }
        if (dot_entry(ent->d_name)) continue;
        e = fn(ent->d_name);
        if (e != nullptr) break;
    }
    free(ent);
    // The walk takes over the stream and closes it on every way out, also after fn failed, so
    // callers must not close it themselves. An error of the walk wins over one of the close.
    errinfo *ce = fsys_closedir(h, dir);
    if (e == nullptr) return ce;
    err_free(ce);
    return e;
}

errinfo *zq_get_ts10k_dir_entries(CLIENT *clnt, const char *folder, kp_list *buckets,
                                  const bxrfx6_qtime *cond, zq_entry_filter filter)
{
    intptr_t dir;
    int missing;
    errinfo *e = open_folder(clnt, folder, &dir, &missing);
    // A folder that does not exist adds no buckets and is not an error.
    if (e != nullptr || missing) return e;
    vallist subs = nullptr;
    val *tail = nullptr;
    e = walk_folder(clnt, dir, [&](const char *name) -> errinfo * {
        std::string path = std::string(folder) + "/" + name;
        // A name without the bucket prefix is taken for a subspace level. It is queued and walked
        // after this folder has been closed, so the recursion does not hold a stream open per
        // level.
        if (strncmp(name, ZQ_TS10K, strlen(ZQ_TS10K)) != 0) {
            vallist_append(&subs, &tail, path.c_str());
            return nullptr;
        }
        int64_t b = 0;
        errinfo *te = get_ts_from_name(name + strlen(ZQ_TS10K), &b);
        // Behind the prefix there must be a number; if not, the whole listing ends with the error.
        if (te != nullptr) return te;
        // A null filter rejects everything, whereas a null condition inside the two filters
        // accepts everything.
        if (filter == nullptr || !filter(cond, b)) return nullptr;
        file_entry *fe = new_file_entry(b, path.c_str(), 0), *dup;
        // The same bucket number may occur in several subspaces, so paths are compared as well,
        // and only an identical path is a duplicate.
        insert_entry(buckets, fe, 1, &dup);
        if (dup == nullptr) return nullptr;
        errinfo *de = msg_create(149180, 55000,
                                 "Unable to decode metadata directory '%s' due an unexpected entry '%s'.\n",
                                 STX_KIND_PATH, fe->path, STX_KIND_PATH, dup->path);
        free_file_entry(fe);
        return de;
    });
    for (val *v = subs; e == nullptr && v != nullptr; v = v->next)
        e = zq_get_ts10k_dir_entries(clnt, v->text, buckets, cond, filter);
    vallist_free(subs);
    return e;
}

errinfo *zq_get_dir_rec_entries_range(CLIENT *clnt, const char *folder, kp_list *records,
                                      const bxrfx6_qtime *cond, zq_entry_filter filter)
{
    intptr_t dir;
    // No missing flag is passed: the bucket folder is expected to exist, and its absence is
    // returned as an error.
    errinfo *e = open_folder(clnt, folder, &dir, nullptr);
    if (e != nullptr) return e;
    return walk_folder(clnt, dir, [&](const char *name) -> errinfo * {
        int64_t t = 0;
        errinfo *te = get_ts_from_name(name, &t);
        // A name that does not start with a number is skipped, so one stray file does not make the
        // other records unreadable; the bucket listing above is stricter.
        if (te != nullptr) {
            if (Debug > 0) debugprintf("Skipping '%s/%s': %s", folder, name, nz_text(te));
            err_free(te);
            return nullptr;
        }
        if (filter == nullptr || !filter(cond, t)) return nullptr;
        int lck = name_ends(name, ".lck");
        if (!lck && !name_ends(name, ".rec")) {
            if (Debug > 0) debugprintf("Unexpected file type '%s/%s'.\n", folder, name);
            return nullptr;
        }
        if (lck && Debug > 0) debugprintf("Incomplete index record '%s/%s'.\n", folder, name);
        std::string path = std::string(folder) + "/" + name;
        file_entry *fe = new_file_entry(t, path.c_str(), lck), *dup;
        // Paths are not compared here, so one save time can have one entry. That is how a record
        // and its lock, "5.rec" and "5.rec.lck", meet as duplicates.
        insert_entry(records, fe, 0, &dup);
        if (dup == nullptr) return nullptr;
        // The folder may return the record and its lock in either order, so both are tested.
        int pair = (lck && name_ends(dup->path, ".rec")) || (!lck && name_ends(dup->path, ".lck"));
        if (pair) {
            // The record file and its lock: one entry, incomplete, named by the record file.
            dup->incomplete = 1;
            // If the lock came first, the entry still bears the lock's name, and it now takes over
            // the record's. A lock with no record keeps its ".lck" path and is incomplete from the
            // start.
            if (!lck) {
                free(dup->path);
                dup->path = xstrdup(fe->path);
            }
            free_file_entry(fe);
            return nullptr;
        }
        errinfo *de =
            msg_create(149179, 55000, "Unable to decode metadata '%s' due an unexpected entry '%s'.\n",
                       STX_KIND_PATH, fe->path, STX_KIND_PATH, dup->path);
        free_file_entry(fe);
        return de;
    });
}

errinfo *get_dir_entries_v1(CLIENT *clnt, const char *folder, kp_list *records, int uncommitted)
{
    intptr_t dir;
    int missing;
    errinfo *e = open_folder(clnt, folder, &dir, &missing);
    if (e != nullptr) return e;
    if (missing) {
        if (Debug > 0) debugprintf("%s: '%s' does not exist.\n", __func__, folder);
        return nullptr;
    }
    vallist subs = nullptr;
    val *tail = nullptr;
    auto add = [&](const std::string &path, const char *name) -> errinfo * {
        int64_t t = 0;
        errinfo *te = get_ts_from_name(name, &t);
        // A name with no leading number is still listed, with key 0, which puts it behind the
        // positive save times.
        if (te != nullptr) {
            err_free(te);
            t = 0;
        }
        file_entry *fe = new_file_entry(t, path.c_str(), 0), *dup;
        fe->v1_entry = 1;
        insert_entry(records, fe, 0, &dup);
        if (dup == nullptr) return nullptr;
        errinfo *de =
            msg_create(149181, 55000, "Unable to decode metadata record '%s' due an unexpected entry '%s'.\n",
                       STX_KIND_PATH, fe->path, STX_KIND_PATH, dup->path);
        free_file_entry(fe);
        return de;
    };
    e = walk_folder(clnt, dir, [&](const char *name) -> errinfo * {
        std::string path = std::string(folder) + "/" + name;
        if (uncommitted && name_ends(name, ".lck")) {
            // ".lck" has four characters, so "5.rec.lck" becomes "5.rec". A lock without its
            // record is listed under the record's name; if the record exists, its own entry covers
            // it, and adding it here would make a duplicate.
            std::string rec = path.substr(0, path.size() - 4);
            int present = 0;
            errinfo *pe = is_file_present(clnt, rec.c_str(), &present);
            if (pe != nullptr) return pe;
            if (!present) return add(rec, name);
            return nullptr;
        }
        // The version folder of the current layout can lie under the same app folder as the
        // version-1 tree. It and "keys" must be skipped, or the walk would take their contents for
        // subspaces.
        if (name_ends(name, ".lck") || name_ends(name, ".ss") || strcmp(name, ZQ_LAYOUT_VERSION) == 0 ||
            strcmp(name, "keys") == 0)
            return nullptr;
        if (name_ends(name, ".rec")) return add(path, name);
        // What is left is treated as a subspace folder and walked after this one is closed.
        vallist_append(&subs, &tail, path.c_str());
        return nullptr;
    });
    for (val *v = subs; e == nullptr && v != nullptr; v = v->next) {
        // An error below a subfolder is logged and dropped, so the remaining folders are still
        // listed. Only errors of this folder itself reach the caller, unlike in
        // zq_get_ts10k_dir_entries.
        errinfo *ne = get_dir_entries_v1(clnt, v->text, records, uncommitted);
        if (ne != nullptr && Debug > 0) debugprintf("%s: '%s': %s", __func__, v->text, nz_text(ne));
        err_free(ne);
    }
    vallist_free(subs);
    return e;
}

errinfo *zq_get_meta_dir_entries(CLIENT *clnt, vallist *names)
{
    char meta[ZQ_PATH_SIZE];
    errinfo *e = zq_get_meta_bq_path2(clnt, meta, sizeof meta);
    if (e != nullptr) return e;
    intptr_t dir;
    e = open_folder(clnt, meta, &dir, nullptr);
    if (e != nullptr) return e;
    val *tail = nullptr;
    // The names are taken in the order the folder returns them, without sorting or filtering. They
    // are bare names, in the form that zq_get_xattr_meta_zqent expects as its entry.
    return walk_folder(clnt, dir, [&](const char *name) -> errinfo * {
        vallist_append(names, &tail, name);
        return nullptr;
    });
}

/* ---- moves, copies, clones and removals ---- */

static int already_exists(const errinfo *e)
{
    return e != nullptr && e->code >= 10000 && e->code <= 19999 && e->code % 1000 == 17;
}

static int folder_mode(void)
{
    int appid = index_appid();
    return (appid == 69 || appid == 70) ? 0770 : 0750;
}

static errinfo *no_target(void)
{
    return msg_create(185756, 55000, "Input parameters are invalid.\n");
}

errinfo *zq_fastcopy_to_ltr(CLIENT *clnt, const char *path)
{
    if (path == nullptr || *path == '\0') return nullptr;
    int present = 0;
    errinfo *e = is_file_present(clnt, path, &present);
    // An absent file is not an error: there is nothing to copy, and the caller gets null.
    if (e != nullptr || !present) return e;
    char ltr[ZQ_PATH_SIZE], dir[ZQ_PATH_SIZE];
    e = zq_get_ltr_path_for_path(clnt, path, ltr, sizeof ltr);
    if (e == nullptr) e = get_path_dirname(ltr, dir, sizeof dir);
    if (e != nullptr) return e;
    fsys_handle *h = conn_target(clnt);
    // The clone needs its destination folder, so the folder is made first, and one that already
    // exists is accepted.
    e = fsys_mkdirpath(h, dir, 0770);
    if (already_exists(e)) {
        err_free(e);
        e = nullptr;
    }
    if (e == nullptr) e = fsys_file_clone(h, path, ltr, 0);
    // The tier mark is set on the copy and not on the source, and only after the clone succeeded.
    if (e == nullptr) e = fsys_mark_for_tier_movement(h, ltr);
    return e;
}

errinfo *zq_get_xattr_from_path(CLIENT *clnt, const char *path, const char *name, char *value, size_t size)
{
    fsys_handle *h = conn_target(clnt);
    if (h == nullptr || path == nullptr || name == nullptr || value == nullptr || size == 0)
        return no_target();
    // Cleared before the call, so that a failure does not leave the caller with an old value in
    // the buffer.
    value[0] = '\0';
    return fsys_get_file_xattr_by_pathname(h, path, name, value, size);
}

errinfo *zq_get_xattr_meta_zqent(CLIENT *clnt, const char *entry, const char *name, char *value, size_t size)
{
    char meta[ZQ_PATH_SIZE], path[ZQ_PATH_SIZE];
    // The entry must be a single name directly in the metadata folder; a slash or ".." would
    // address something elsewhere.
    if (entry == nullptr || strchr(entry, '/') != nullptr || dot_entry(entry))
        return bad_name("entry", entry ? entry : "");
    errinfo *e = zq_get_meta_bq_path2(clnt, meta, sizeof meta);
    if (e == nullptr) e = fit_path(path, sizeof path, snprintf(path, sizeof path, "%s/%s", meta, entry));
    if (e == nullptr) e = zq_get_xattr_from_path(clnt, path, name, value, size);
    return e;
}

errinfo *zq_set_xattr_meta_zqent(CLIENT *clnt, const char *entry, const char *name, const void *value,
                                 size_t length)
{
    char meta[ZQ_PATH_SIZE], path[ZQ_PATH_SIZE];
    fsys_handle *h = conn_target(clnt);
    if (h == nullptr || name == nullptr || value == nullptr) return no_target();
    if (entry == nullptr || strchr(entry, '/') != nullptr || dot_entry(entry))
        return bad_name("entry", entry ? entry : "");
    errinfo *e = zq_get_meta_bq_path2(clnt, meta, sizeof meta);
    if (e == nullptr) e = fit_path(path, sizeof path, snprintf(path, sizeof path, "%s/%s", meta, entry));
    // The value goes with an explicit length, so it may be binary and needs no terminating NUL,
    // unlike the text returned by the getters.
    if (e == nullptr) e = fsys_set_file_xattr_by_pathname(h, path, name, value, length);
    return e;
}

errinfo *remove_directory(CLIENT *clnt, const char *folder)
{
    fsys_handle *h = conn_target(clnt);
    if (h == nullptr || folder == nullptr) return no_target();
    errinfo *e = fsys_rmdir(h, folder);
    if (e == nullptr && Debug > 0)
        debugprintf("%s: Empty index record directory '%s' has been removed.\n", __func__, folder);
    return e;
}

errinfo *zq_delete_root_host_path(CLIENT *clnt)
{
    char root[ZQ_PATH_SIZE];
    fsys_handle *h = conn_target(clnt);
    if (h == nullptr) return no_target();
    // This is the client's folder above the appid level, so the removal reaches the catalogues of
    // its other appids too, not just the current one.
    errinfo *e = zq_get_root_host_path(clnt, root, sizeof root);
    if (e == nullptr) e = fsys_remove_path(h, root);
    return e;
}

errinfo *zq_is_cloud_enabled(CLIENT *clnt, int *enabled)
{
    *enabled = 0;
    fsys_handle *h = conn_target(clnt);
    if (h == nullptr) return no_target();
    uint32_t cap = 0;
    errinfo *e = fsys_get_capability(h, &cap);
    // One capability bit, bit 22, decides. *enabled was set to 0 at the start, so it also reads 0
    // when the query fails.
    if (e == nullptr) *enabled = (cap & 0x400000) != 0;
    return e;
}

static std::string joined(const char *folder, const char *name)
{
    return std::string(folder) + "/" + name;
}

/* The names in folder but "." and ".." into names; read before anything in the folder is changed. */
static errinfo *folder_names(CLIENT *clnt, const char *folder, std::vector<std::string> &names)
{
    intptr_t dir;
    errinfo *e = open_folder(clnt, folder, &dir, nullptr);
    if (e != nullptr) return e;
    return walk_folder(clnt, dir, [&](const char *name) -> errinfo * {
        names.emplace_back(name);
        return nullptr;
    });
}

static errinfo *move_tree(CLIENT *clnt, const char *src, const char *dst, int recurse, int copy, int *moved)
{
    fsys_handle *h = conn_target(clnt);
    errinfo *e = nullptr;
    if (recurse) {
        std::vector<std::string> names;
        // The names are collected first because the loop renames entries out of this folder, which
        // could disturb a listing still in progress.
        e = folder_names(clnt, src, names);
        // Files are moved or cloned into the destination folder, so it must be there first.
        if (e == nullptr) {
            e = fsys_mkdirpath(h, dst, folder_mode());
            // An existing destination is accepted, so the source is merged into it.
            if (already_exists(e)) {
                err_free(e);
                e = nullptr;
            }
        }
        for (size_t i = 0; e == nullptr && i < names.size(); i++) {
            std::string sp = joined(src, names[i].c_str()), dp = joined(dst, names[i].c_str());
            int is_dir = 0;
            e = is_dir_entry_zq(h, sp.c_str(), &is_dir);
            if (e != nullptr) break;
            // Files are renamed or cloned one by one. A folder being copied is cloned whole if the
            // destination lacks it and merged by recursion if not; a folder being moved takes the
            // recursion at the end.
            if (!is_dir || copy) {
                if (is_dir) {
                    kpstat st;
                    errinfo *se = fsys_stat(h, dp.c_str(), &st);
                    if (se == nullptr) {
                        e = move_tree(clnt, sp.c_str(), dp.c_str(), 1, 1, moved);
                        continue;
                    }
                    // With another error it is unknown whether the destination exists. Going on
                    // could clone over a present folder, and the clean-up below would then remove
                    // it.
                    if (!not_found(se)) {
                        if (Debug > 0)
                            debugprintf("index_move_dir_to_dest: '%s': %s", dp.c_str(), nz_text(se));
                        e = se;
                        break;
                    }
                    err_free(se);
                }
                // A folder cloned whole adds one to *moved, however many files it holds.
                e = copy ? fsys_file_clone(h, sp.c_str(), dp.c_str(), 0)
                         : fsys_rename(h, sp.c_str(), dp.c_str());
                if (e != nullptr) {
                    if (Debug > 0) debugprintf("index_move_dir_to_dest: '%s': %s", sp.c_str(), nz_text(e));
                    // The folder was not there before: a partly cloned tree is not left behind.
                    if (copy && is_dir) err_free(fsys_remove_path(h, dp.c_str()));
                    break;
                }
                (*moved)++;
                if (Debug > 0) debugprintf("File '%s' has been moved to '%s'.\n", sp.c_str(), dp.c_str());
            } else {
                // The recursion removes sp itself once it is empty; without that the fsys_rmdir of
                // the parent below would fail.
                e = move_tree(clnt, sp.c_str(), dp.c_str(), 1, 0, moved);
            }
        }
        // Entries handled before the error stay at the destination, and the source folder is kept
        // with the rest.
        if (e != nullptr) return e;
    }
    if (copy) return nullptr;
    const char *op = recurse ? "fsys_rmdir" : "fsys_rename";
    // In a recursive move the source should be empty by now, so a plain rmdir is enough, and it
    // fails if something was added meanwhile. Otherwise a single rename moves the whole folder.
    e = recurse ? fsys_rmdir(h, src) : fsys_rename(h, src, dst);
    if (e != nullptr) {
        if (Debug > 0) debugprintf("index_move_dir_to_dest: %s: %s", op, nz_text(e));
        err_free(e);
        // The caller gets this general error with both paths; the storage layer's own text appears
        // only in the debug output above.
        return msg_create(128109, 55000, "Unable to move directory '%s' to '%s'.\n", STX_KIND_PATH, src,
                          STX_KIND_PATH, dst);
    }
    errinfo *m = recurse ? msg_create(142158, 55000, "Directory '%s' has been removed.\n", STX_KIND_PATH, src)
                         : msg_create(142159, 55000, "Directory '%s' has been moved to '%s'.\n",
                                      STX_KIND_PATH, src, STX_KIND_PATH, dst);
    // The recursive case has already counted its entries one by one, so only the single rename is
    // added here.
    if (!recurse) (*moved)++;
    err_print(m);
    err_free(m);
    return nullptr;
}

errinfo *index_move_dir_to_dest(CLIENT *clnt, const char *src, const char *dst, int recurse, int copy,
                                int *moved)
{
    int count = 0;
    // The local count stands in when the caller wants no number, as move_tree increments through
    // the pointer untested. A given counter is not reset, so several calls can add up in it.
    if (moved == nullptr) moved = &count;
    if (conn_target(clnt) == nullptr || src == nullptr || dst == nullptr || *src == '\0' || *dst == '\0')
        return no_target();
    return move_tree(clnt, src, dst, recurse, copy, moved);
}
