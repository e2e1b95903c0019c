/*
** Media-database queries of server-independent mode over the record files
** on the appliance: range, times and ids fetches, placeholders for record
** files that cannot be read, backup status, retention lock and tiering.
*/
#include "bxr/lib/media/zqmmdb.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index_zq.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/media/zqindex_lookup.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/media/zqrecdb.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/debug.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "rpc/lib/xdr.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>

static const char *nz(const char *s)
{
    return s != nullptr ? s : "";
}

// The returned temporary lives until the end of the full expression, so i64(t).c_str() may be
// passed inside one call but must not be kept in a pointer for later.
static std::string i64(int64_t v)
{
    return std::to_string((long long)v);
}

static const char *etext(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

static int debug_on(void)
{
    return Debug > 0 || (KpTrace & 1) != 0;
}

// Yields null both when the connection has no private data and when the attribute is not set, so
// callers can't tell the two apart.
static const char *conn_attr(CLIENT *clnt, const char *name)
{
    zq_private *p = zq_get_private(clnt);
    return p != nullptr ? attrlist_getvalue(p->attrs, name) : nullptr;
}

// The value is compared without regard to case, so "yes" passes for "Yes". An attribute that is
// not set counts as no match.
static int conn_is(CLIENT *clnt, const char *name, const char *value)
{
    const char *v = conn_attr(clnt, name);
    return v != nullptr && strcasecmp(v, value) == 0;
}

static int is_errno(const errinfo *e, int code)
{
    // System errors carry the errno in the last three digits of a code from 10000 to 19999. With
    // ENOENT as 2, both 10002 and 11002 match, while 290002 fails the range test.
    return e != nullptr && e->code >= 10000 && e->code <= 19999 && e->code % 1000 == code;
}

/* The appliance library's error numbered n (its codes are 290000 + n). */
static int is_zq_error(const errinfo *e, int n)
{
    // For n = 34 the code 290034 passes: 290034 / 10000 is 29 and 290034 % 1000 is 34. n must stay
    // below 1000.
    return e != nullptr && e->code / 10000 == 29 && e->code % 1000 == n;
}

// The XDR_FREE pass releases what the members point to, and the struct itself is freed afterwards.
// Everything hung on an ss_t must therefore come from the heap, which is why the placeholders use
// strdup and attrlist_set.
static void free_ss(ss_t *ss)
{
    if (ss == nullptr) return;
    XDR x{};
    x.x_op = XDR_FREE;
    xdr_ss_t(&x, ss);
    free(ss);
}

// The list takes ownership of ss. Prepending reverses the order of arrival: candidates visited
// newest first, such as 300, 200, 100, end up in the list as 100, 200, 300.
static void push_front(ss_lst **list, ss_t *ss)
{
    ss_lst *n = (ss_lst *)calloc(1, sizeof *n);
    n->ss = ss;
    n->next = *list;
    *list = n;
}

/* The lowercased host (at most 63 characters) equals the connection's client name. */
static int host_matches(CLIENT *clnt, const char *host, char *low, size_t size)
{
    // low needs room for 64 bytes or its true size in size. It is filled even when the answer is
    // 0, and zq_fetchss_times relies on that to print it in its error message. A null host is
    // compared as an empty name.
    snprintf(low, size < 64 ? size : 64, "%s", nz(host));
    for (char *c = low; *c != '\0'; c++)
        *c = (char)tolower((unsigned char)*c);
    const char *cn = get_client_name(clnt);
    return cn != nullptr && strcasecmp(low, cn) == 0;
}

/* ---- placeholders and attributes ---- */

static ss_t *incomplete_placeholder(CLIENT *clnt, int64_t t)
{
    // Stands in for a record that is locked or can't be loaded yet. The flags hold exactly
    // ZQ_SS_INCOMPLETE because later code compares them with == rather than testing a bit. With no
    // attribute list, the placeholder passes every filter in is_record_filtered.
    ss_t *ss = (ss_t *)calloc(1, sizeof *ss);
    ss->ss_flags = ZQ_SS_INCOMPLETE;
    ss->ss_host = strdup(nz(get_client_name(clnt)));
    ss->ss_time = t;
    return ss;
}

// Stands in for a save set whose record file itself can't be read from the active tier. It carries
// the record path so that zq_move_sst can report it. Since it does have an attribute list, a
// filter on any attribute other than "record file name" drops it.
static ss_t *cloud_placeholder(int64_t t, const char *recpath)
{
    ss_t *ss = (ss_t *)calloc(1, sizeof *ss);
    ss->ss_flags = ZQ_SS_META_CLOUD;
    ss->ss_time = t;
    attrlist_set(&ss->ss_al, "record file name", recpath);
    return ss;
}

// The flag is cleared before the tier is asked for, so it stays 0 on failure of the query. Only a
// tier value of 2 sets it; the caller owns the returned error.
errinfo *zq_is_file_in_cloud(CLIENT *clnt, const char *path, int *flag)
{
    if (flag == nullptr || path == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *flag = 0;
    zq_private *p = zq_get_private(clnt);
    if (p == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    int tier = 0;
    errinfo *e = fsys_get_file_storage_tier_location(p->target, path, &tier);
    if (e == nullptr && tier == 2) *flag = 1;
    return e;
}

/* The data path of a save-set record: the current layout for "index record version" "2.0". */
static errinfo *record_data_path(CLIENT *clnt, ss_t *ss, std::string &out)
{
    const char *ver = attrlist_getvalue(ss->ss_al, "index record version");
    const char *sub = attrlist_getvalue(ss->ss_al, "index subspace");
    // A record without "index record version" is taken as version 1. add_subspace_to_ss must
    // therefore set that attribute, and the subspace, before it asks for the data path. out is
    // left untouched on failure.
    if (ver != nullptr && strcmp(ver, ZQ_LAYOUT_VERSION) == 0) {
        char buf[ZQ_PATH_SIZE];
        errinfo *e = zq_get_ss_path3(clnt, sub, ss->ss_time, buf, sizeof buf);
        if (e == nullptr) out = buf;
        return e;
    }
    errinfo *e = nullptr;
    char *p = get_ss_pathname_v1(clnt, sub, ss->ss_time, &e);
    if (p == nullptr) return e;
    out = p;
    free(p);
    return nullptr;
}

/* "index subspace", "index record version", the tier location and "save file name" of a fetched record. */
static errinfo *add_subspace_to_ss(CLIENT *clnt, ss_t *ss, const char *recpath, int v1, const char *sfname)
{
    std::string sub;
    errinfo *e = nullptr;
    char buf[ZQ_PATH_SIZE] = "";
    if (v1) {
        e = get_subspace_from_recpath_v1(clnt, recpath, buf, sizeof buf);
    } else {
        // Set before the data path is built below, as record_data_path picks the layout by this
        // attribute. Without it a current record would be looked up under the version-1 path.
        attrlist_set(&ss->ss_al, "index record version", ZQ_LAYOUT_VERSION);
        e = get_subspace_from_recpath(clnt, recpath, buf, sizeof buf);
    }
    if (e == nullptr) sub = buf;
    // Nothing further can be derived without the subspace, so this error ends the work at once,
    // unlike a tier error, which is held back until the save file name has been filled in.
    if (e != nullptr) return e;
    if (!sub.empty()) attrlist_set(&ss->ss_al, "index subspace", sub.c_str());
    errinfo *tier_err = nullptr;
    // The tier is looked up only on request, as it costs a query to the appliance per record.
    // Incomplete placeholders are left out of the lookup.
    if (conn_is(clnt, "index get tier location for record", "Yes") && ss->ss_flags != ZQ_SS_INCOMPLETE) {
        std::string data;
        int cloud = 0;
        tier_err = record_data_path(clnt, ss, data);
        if (tier_err == nullptr) tier_err = zq_is_file_in_cloud(clnt, data.c_str(), &cloud);
        attrlist_set(&ss->ss_al, "index record cloud tier location", cloud ? "True" : "False");
    }
    if (sfname != nullptr && *sfname != '\0') {
        char key[ZQ_PATH_SIZE];
        e = index_get_savefilename_path(clnt, sfname, sub.c_str(), v1, key, sizeof key);
        if (e == nullptr) attrlist_set(&ss->ss_al, "save file name", key);
        // The first error wins: a failure of the tier query is kept and a later one from the save
        // file name is freed. Either makes the caller drop the record.
        if (tier_err == nullptr)
            tier_err = e;
        else
            err_free(e);
    }
    return tier_err;
}

// Returns 1 to drop the record. All filter attributes must match: with two of them, one mismatch
// or one attribute absent from the record is enough. A record with no attribute list at all is
// kept, whatever the filter asks for.
static int is_record_filtered(ss_t *ss, attrlist filter)
{
    if (filter == nullptr || ss == nullptr || ss->ss_al == nullptr) return 0;
    for (attr *a = filter; a != nullptr; a = a->next) {
        int ok;
        // This name is not looked up in the record. It tests the snapshot flag, and the value
        // given with it is ignored.
        if (strcmp(a->name, "fetch snapshots only") == 0) {
            ok = (ss->ss_flags & ZQ_SS_SNAPSHOT) != 0;
        } else {
            attr *r = attrlist_find(ss->ss_al, a->name);
            ok = r != nullptr && vallist_match(a->values, r->values);
        }
        if (!ok) {
            if (Debug > 8 || (KpTrace & 0x100) != 0)
                debugprintf("%s: no match for ssname '%s', savetime '%s', attrname "
                            "'%s', attrvalue '%s'\n",
                            KP_FUNC, nz(ss->ss_name), i64(ss->ss_time).c_str(), a->name,
                            a->values != nullptr ? nz(a->values->text) : "");
            return 1;
        }
    }
    return 0;
}

/* ---- recall ---- */

static errinfo *recall_if_cloud(CLIENT *clnt, const char *path)
{
    int cloud = 0;
    errinfo *e = zq_is_file_in_cloud(clnt, path, &cloud);
    if (e != nullptr || !cloud) return e;
    return fsys_move_to_active_tier(zq_get_private(clnt)->target, path, nullptr);
}

/* ---- one pass ---- */

struct fetch_pass {
    // State of one pass over one layout. list and found point at variables of zq_fetchss_range and
    // are shared by its passes, so found counts the records of earlier pages and of the other
    // layout as well.
    CLIENT *clnt;
    const char *ssname;
    attrlist filter;
    // A copy, so that paging can move the end and raise the count while the caller's range stays
    // as it was.
    mmdb_range range; /* the working range */
    int v1;
    ss_lst **list;
    uint64_t *found;
    // Receives the point to resume from when the count is reached: the save time just below the
    // last record taken, or 0 when no candidate was left.
    int64_t *last_end; /* null: a count reached is an error */
    int cached;        /* the answer came from the record cache */
};

// Answers a query for a single save time from the record cache alone. A time the cache does not
// hold adds nothing and is no error, so the query then ends as not found without a look at the
// record files.
static errinfo *cached_answer(fetch_pass &f)
{
    // The path is built before the lock is taken, so the early returns here can't leave the cache
    // locked. From the lock on, every step is guarded by e and control runs on to the unlock.
    int64_t t = f.range.mr_start;
    std::string rp;
    if (!f.v1) {
        char buf[ZQ_PATH_SIZE];
        errinfo *e = zq_get_rec_path2(f.clnt, t, buf, sizeof buf);
        if (e != nullptr) return e;
        rp = buf;
    } else {
        errinfo *e = nullptr;
        char *p = get_index_pathname_v1(f.clnt, get_index_subspace(f.clnt), t, &e);
        if (p == nullptr) return e;
        rp = p;
        free(p);
    }
    errinfo *e = lock_cache("get_ss_lst");
    if (e != nullptr) return e;
    // Tells zq_fetchss_range to stop after this pass; the version-1 layout is not searched once
    // the cache has been consulted.
    f.cached = 1;
    rec_cache *cache = nullptr;
    int line = __LINE__;
    e = get_cache(get_cache_dir_name(f.clnt), "idx", &cache);
    int held = 0;
    // The comma keeps both assignments under the if, so line names the last step that was tried
    // and appears in the debug message below.
    if (e == nullptr) e = is_rec_cached(cache->db, t, &held), line = __LINE__;
    ss_lst *l = nullptr;
    if (e == nullptr && held) e = lookup_ss_db(cache->db, f.ssname, t, rp.c_str(), &l), line = __LINE__;
    errinfo *ue = unlock_cache("get_ss_lst");
    // An error of the lookup takes precedence over one of the unlock, which is freed instead.
    if (e == nullptr)
        e = ue;
    else
        err_free(ue);
    if (e != nullptr) {
        if (debug_on())
            debugprintf(
                "m_iface_zq::get_ss_lst: Error during loading information from cache at line %d. The error "
                "is %s\n",
                line, etext(e));
        zq_free_ss_list(l);
        return e;
    }
    if (l != nullptr && l->ss != nullptr) {
        ss_t *ss = l->ss;
        // Detaches the save set from its node, so that freeing l below doesn't release the record
        // handed to the result list.
        l->ss = nullptr;
        errinfo *ae = is_record_filtered(ss, f.filter)
                          ? nullptr
                          : add_subspace_to_ss(f.clnt, ss, rp.c_str(), f.v1, nullptr);
        // The filter runs a second time because add_subspace_to_ss may have set or replaced
        // attributes that the filter names, such as "index subspace".
        if (ae != nullptr || is_record_filtered(ss, f.filter)) {
            if (debug_on())
                debugprintf("m_iface_zq::get_ss_lst: dropped cached save set '%s'.\n", i64(t).c_str());
            err_free(ae);
            free_ss(ss);
        } else {
            push_front(f.list, ss);
            (*f.found)++;
        }
    }
    zq_free_ss_list(l);
    return nullptr;
}

// Fills cands with the record files worth loading, newest first. Entries belong to the list and go
// with it. The result is only a candidate set: a file may turn out to be absent, and version-1
// listings are not limited to the range.
static errinfo *collect_candidates(fetch_pass &f, kp_list *cands)
{
    int64_t s = f.range.mr_start, t = f.range.mr_end;
    int uncommitted = conn_is(f.clnt, "index enable get uncommitted rec", "True");
    // One save time in one known folder needs no listing, since its path can be computed. With
    // nested lookup the subspace is unknown, so even a single time goes through the folder listing
    // below.
    if (s == t && !is_index_subspace_lookup_nested(f.clnt)) {
        if (f.v1) {
            errinfo *e = nullptr;
            char *p = get_index_pathname_v1(f.clnt, get_index_subspace(f.clnt), s, &e);
            if (p == nullptr) return e;
            kp_list_push(cands, new_file_entry(s, p, 0));
            free(p);
            return nullptr;
        }
        char rp[ZQ_PATH_SIZE];
        errinfo *e = zq_get_rec_path2(f.clnt, s, rp, sizeof rp);
        int lck = 0;
        // The lock file marks a record still being written, and get_ss_lst then skips it or shows
        // a placeholder. The record file itself is not tested here; if it is absent, its load
        // fails with ENOENT and the candidate is passed over.
        if (e == nullptr) e = check_lock(f.clnt, rp, &lck);
        if (e == nullptr) kp_list_push(cands, new_file_entry(s, rp, lck));
        return e;
    }
    if (f.v1) {
        errinfo *e = nullptr;
        char *folder = get_index_recpath2_v1(f.clnt, &e);
        if (folder == nullptr) return e;
        e = get_dir_entries_v1(f.clnt, folder, cands, uncommitted);
        free(folder);
        return e;
    }
    // The same condition is used twice: scaled to pick the buckets that can overlap the range,
    // then unscaled on the save times within each bucket. Buckets outside the range are never
    // opened.
    bxrfx6_qtime cond{};
    cond.match = BXRFX_TM_RANGE;
    cond.range.first = s;
    cond.range.last = t;
    char meta[ZQ_PATH_SIZE];
    errinfo *e = zq_get_meta_bq_sub_path2(f.clnt, meta, sizeof meta);
    if (e != nullptr) return e;
    kp_list *buckets = zq_new_entry_list();
    e = zq_get_ts10k_dir_entries(f.clnt, meta, buckets, &cond, zq_bucket_filter);
    uint32_t n = kp_list_size(buckets);
    for (uint32_t i = 0; e == nullptr && i < n; i++) {
        void *v = nullptr;
        // Positions in a kp_list count from 1, hence i + 1.
        kp_list_nth(buckets, i + 1, &v);
        e = zq_get_dir_rec_entries_range(f.clnt, ((file_entry *)v)->path, cands, &cond, zq_record_filter);
    }
    kp_list_destroy(buckets);
    return e;
}

// Recalls a file and prints the outcome in either case, then returns the error for the caller to
// handle. form_arg is the save time as text. keypath is printed only when key is set, so callers
// with key 0 may pass null. A file that needed no recall is also reported as successful.
static errinfo *recall_reported(CLIENT *clnt, const char *path, const std::string &form_arg, int key,
                                const char *keypath)
{
    errinfo *e = recall_if_cloud(clnt, path);
    const char *res = e == nullptr ? "successfully" : "with errors";
    if (key)
        msg_print(0, 51000, 8,
                  "A recall operation for the file '%s' that belongs to index '%s' completed %s.\n",
                  STX_KIND_PATH, keypath, STX_KIND_TEXT, form_arg.c_str(), STX_KIND_TEXT, res);
    else
        msg_print(0, 51000, 8, "A recall operation for index file '%s' completed %s.\n", STX_KIND_TEXT,
                  form_arg.c_str(), STX_KIND_TEXT, res);
    return e;
}

// Runs one pass over one layout: gathers candidates, loads each into a memory database, turns it
// into a save set or placeholder, filters it, completes its attributes and prepends it to the
// shared list. A record that can't be read is skipped or replaced; an error in e ends the pass.
static errinfo *get_ss_lst(fetch_pass &f)
{
    if (debug_on())
        debugprintf("%s: start ssname '%s', mr->mr_count '%s', mr_start_time '%s', mr_end_time "
                    "'%s', out_recs '%s', filter_attrs '%s'\n",
                    KP_FUNC, nz(f.ssname), i64((int64_t)f.range.mr_count).c_str(),
                    i64(f.range.mr_start).c_str(), i64(f.range.mr_end).c_str(),
                    i64((int64_t)*f.found).c_str(), f.filter != nullptr ? "yes" : "no");
    // This test comes before any folder is looked at, so with the cache enabled a single-time
    // query never reaches the listing, not even with nested lookup.
    if (f.range.mr_start == f.range.mr_end && has_zq_mmdb_cache_enabled(f.clnt)) return cached_answer(f);
    kp_list *cands = zq_new_entry_list();
    errinfo *e = collect_candidates(f, cands);
    sqlite3 *db = nullptr;
    if (e == nullptr) e = create_sqlite_mem_db(&db);
    int uncommitted = conn_is(f.clnt, "index enable get uncommitted rec", "True");
    int recall = has_index_force_recall(f.clnt);
    uint32_t n = kp_list_size(cands);
    for (uint32_t i = 0; e == nullptr && i < n; i++) {
        void *v = nullptr;
        kp_list_nth(cands, i + 1, &v);
        file_entry *fe = (file_entry *)v;
        int64_t t = fe->key;
        ss_t *ss = nullptr;
        std::string sfname;
        // The version-1 listing returns all records below its folder, so the range has to be
        // applied here. Current records were already filtered while listing.
        if (f.v1 && !index_time_matches(BXRFX_TM_RANGE, t, f.range.mr_start, f.range.mr_end)) continue;
        // A locked record is never loaded: it is left out unless uncommitted records were asked
        // for. The placeholder also makes the recall and load steps below fall away, as both
        // require ss to be null.
        if (fe->incomplete) {
            if (!uncommitted) continue;
            ss = incomplete_placeholder(f.clnt, t);
        }
        if (ss == nullptr && recall) {
            // The recall must precede the load, which needs the file on the active tier. Its
            // failure ends the whole query, whereas a failed load affects just one record.
            e = recall_reported(f.clnt, fe->path, i64(t), 0, nullptr);
            if (e != nullptr) break;
        }
        if (ss == nullptr) {
            // The error is held apart from e on purpose: e would stop the loop, while one
            // unreadable record must not hide the others.
            errinfo *le = load_file_db_into_memory_db(f.clnt, fe->path, 0, f.v1, db);
            if (le != nullptr) {
                if (is_errno(le, ENOENT)) {
                    // A single save time's record file that is not there: no candidate, no inconsistency.
                    err_free(le);
                    continue;
                }
                // Two load errors still yield a result: message 155512 becomes an incomplete
                // placeholder and appliance error 34 a cloud placeholder. Anything else is logged
                // as an inconsistency and the record is left out.
                if (le->stx.msgnum == 155512)
                    ss = incomplete_placeholder(f.clnt, t);
                else if (is_zq_error(le, 34))
                    ss = cloud_placeholder(t, fe->path);
                else
                    zq_log_rec_error(f.clnt, t, fe->path, le);
                err_free(le);
                if (ss == nullptr) continue;
            } else {
                ss_lst *l = nullptr;
                e = lookup_ss_db(db, f.ssname, t, fe->path, &l);
                // The name is read from the database just loaded, so this has to happen before the
                // next candidate is loaded. Otherwise sfname stays empty and no "save file name"
                // is set.
                if (e == nullptr && (uncommitted || recall)) {
                    char name[ZQ_PATH_SIZE];
                    e = index_get_savefilename_from_recdb(f.clnt, db, name, sizeof name);
                    if (e == nullptr) sfname = name;
                }
                if (e == nullptr && recall && !sfname.empty()) {
                    char key[ZQ_PATH_SIZE];
                    e = index_get_savefilename_path(f.clnt, sfname.c_str(), get_index_subspace(f.clnt), f.v1,
                                                    key, sizeof key);
                    if (e == nullptr) e = recall_reported(f.clnt, key, i64(t), 1, key);
                }
                // The save set is taken out of its node before the list is freed, and is from here
                // on owned by this loop until push_front takes it. The error check follows so that
                // it is freed on that path too.
                if (l != nullptr) {
                    ss = l->ss;
                    l->ss = nullptr;
                }
                zq_free_ss_list(l);
                if (e != nullptr) {
                    free_ss(ss);
                    break;
                }
                // The record file was readable but holds no save set of the requested name and
                // time.
                if (ss == nullptr) continue;
            }
        }
        if (is_record_filtered(ss, f.filter)) {
            if (debug_on())
                debugprintf("%s: filtered ssname '%s', savetime '%s', filename '%s'\n", KP_FUNC,
                            nz(ss->ss_name), i64(t).c_str(), fe->path);
            free_ss(ss);
            continue;
        }
        errinfo *ae = add_subspace_to_ss(f.clnt, ss, fe->path, f.v1, sfname.c_str());
        if (ae != nullptr) {
            if (debug_on())
                debugprintf("zq_fetchss_range: add_subspace_to_ss for ('%s', '%s') failed: '%s'\n",
                            nz(ss->ss_name), i64(t).c_str(), etext(ae));
            err_free(ae);
            free_ss(ss);
            continue;
        }
        push_front(f.list, ss);
        (*f.found)++;
        // A count of 0 means no limit. As found runs on across pages, mr_count is a running total
        // and not the size of one page.
        if (f.range.mr_count != 0 && *f.found >= f.range.mr_count) {
            if (f.last_end == nullptr) {
                e = msg_create(149183, 55000,
                               "The '%s' range parameter was not specified for this Dovrel query session.\n",
                               STX_KIND_TEXT, "last end");
                break;
            }
            *f.last_end = i + 1 < n ? t - 1 : 0;
            break;
        }
    }
    destroy_sqlite_db(db);
    kp_list_destroy(cands);
    if (debug_on())
        debugprintf("%s: end ssname '%s', mr->mr_count '%s', mr_start_time '%s', mr_end_time "
                    "'%s', out_recs '%s'\n",
                    KP_FUNC, nz(f.ssname), i64((int64_t)f.range.mr_count).c_str(),
                    i64(f.range.mr_start).c_str(), i64(f.range.mr_end).c_str(),
                    i64((int64_t)*f.found).c_str());
    return e;
}

/* ---- range, times, ids ---- */

void zq_free_ssr_rslt(ssr_rslt *r)
{
    if (r == nullptr) return;
    zq_free_ss_list(r->ss_list);
    msg_free(&r->err);
    free(r);
}

// Searches the current layout and then version 1, page by page, and returns a heap result to be
// released with zq_free_ssr_rslt. The status starts as failed, so a connection without private
// data gives a failed result whose error is empty; callers have to allow for that.
ssr_rslt *zq_fetchss_range(CLIENT *clnt, const char *host, const char *ssname, attrlist filter,
                           mmdb_range *range)
{
    ssr_rslt *r = (ssr_rslt *)calloc(1, sizeof *r);
    r->status = MMDB_STATUS_FAILED;
    if (clnt == nullptr || zq_get_private(clnt) == nullptr) return r;
    if (debug_on())
        debugprintf("%s: start hostname '%s', ssname '%s', mr->mr_count '%s', "
                    "mr_start_time '%s', mr_end_time '%s\n",
                    KP_FUNC, nz(host), nz(ssname), range ? i64((int64_t)range->mr_count).c_str() : "",
                    range ? i64(range->mr_start).c_str() : "", range ? i64(range->mr_end).c_str() : "");
    errinfo *e = nullptr;
    char low[64];
    ss_lst *list = nullptr;
    uint64_t found = 0;
    if (range == nullptr) {
        e = msg_create(149183, 55000,
                       "The '%s' range parameter was not specified for this Dovrel query session.\n",
                       STX_KIND_TEXT, "Server independent device path");
    } else if (!host_matches(clnt, host, low, sizeof low)) {
        e = msg_create(
            149184, 55000,
            "The '%s' client host name parameter was specified incorrectly for this Dovrel range query "
            "session.\n",
            STX_KIND_HOST, nz(host));
    } else {
        mmdb_range work = *range;
        for (;;) {
            int64_t last_end = 0;
            fetch_pass cur{clnt, ssname, filter, work, 0, &list, &found, &last_end, 0};
            e = get_ss_lst(cur);
            if (e != nullptr || cur.cached) break;
            // Version 1 is searched only while there is room for more records. With a count of 10
            // and 10 already found, the pass is skipped.
            if (work.mr_count == 0 || work.mr_count > found) {
                fetch_pass old{clnt, ssname, filter, work, 1, &list, &found, &last_end, 0};
                errinfo *ve = get_ss_lst(old);
                if (ve != nullptr) {
                    // A version-1 error counts only if nothing has been found in either layout.
                    // Otherwise the records at hand are returned and the error is just logged.
                    if (found == 0) {
                        e = ve;
                        break;
                    }
                    if (debug_on())
                        debugprintf("%s: %d returning not fatal error %s\n", KP_FUNC, __LINE__, etext(ve));
                    err_free(ve);
                }
                if (work.mr_count == 0 || work.mr_count > found) break;
            }
            // Paging goes on only for a caller whose count equals ZQ_FETCH_PAGE; with any other
            // count one round is all. After the first full page the limit becomes twice the page
            // size, because found keeps its value, and the end moves to last_end.
            work.mr_count += ZQ_FETCH_PAGE;
            work.mr_end = last_end;
            if (range->mr_count != ZQ_FETCH_PAGE || last_end == 0) break;
        }
    }
    if (e != nullptr) {
        // An error on any page discards the records of the earlier pages too, so a failed status
        // never comes with a partial list.
        zq_free_ss_list(list);
        err_dup2(e, &r->err);
        if (debug_on()) debugprintf("%s: %d returning error %s\n", KP_FUNC, __LINE__, etext(e));
        err_free(e);
    } else if (list != nullptr) {
        r->status = MMDB_STATUS_OK;
        r->ss_list = list;
    } else {
        r->status = MMDB_STATUS_NOTFOUND;
    }
    if (debug_on())
        debugprintf("%s: end hostname '%s', ssname '%s', mr->mr_count '%s', mr_start_time "
                    "'%s', mr_end_time '%s, nr_out_recs '%s', out_ssr_rslt->status '%d'\n",
                    KP_FUNC, nz(host), nz(ssname), range ? i64((int64_t)range->mr_count).c_str() : "",
                    range ? i64(range->mr_start).c_str() : "", range ? i64(range->mr_end).c_str() : "",
                    i64((int64_t)found).c_str(), (int)r->status);
    return r;
}

/* Records e (may be null: cleared) as the thread's last media-database error. */
static void set_thread_error(const errinfo *e)
{
    mif_t *m = get_mif_t_varp();
    if (m == nullptr) return;
    // The old texts are released before the struct is zeroed, or they would leak. The new error is
    // copied in, so the caller still owns e and must free it.
    msg_free(&m->err);
    memset(&m->err, 0, sizeof m->err);
    if (e != nullptr) err_dup2(e, &m->err);
}

/* The save set of one save time into *out (null when there is none). */
static errinfo *zq_get_ss_by_ts(CLIENT *clnt, sqlite3 *db, int64_t t, ss_lst **out)
{
    *out = nullptr;
    char rp[ZQ_PATH_SIZE];
    errinfo *e = zq_get_rec_path2(clnt, t, rp, sizeof rp);
    if (e != nullptr) return e;
    std::string path = rp;
    e = load_file_db_into_memory_db(clnt, rp, 0, 0, db);
    if (is_errno(e, ENOENT)) {
        if (debug_on()) debugprintf("lookup_index_eq: loading of '%s' failed with error: %s\n", rp, etext(e));
        err_free(e);
        const char *sub = get_index_subspace(clnt);
        if (sub != nullptr && *sub != '\0') {
            // A range of exactly t with a count of 1. The range query covers both layouts and,
            // with nested lookup, the subspace folders, so no separate version-1 attempt is needed
            // in this branch.
            mmdb_range one{t, t, 1};
            ssr_rslt *r = zq_fetchss_range(clnt, get_client_name(clnt), nullptr, nullptr, &one);
            // Only the failed status is an error here. Not found leaves the list null and returns
            // null, which the caller reads as no such save set. An empty error in the result is
            // replaced by EIO so that the failure isn't lost.
            if (r->status == MMDB_STATUS_FAILED) {
                // The caller must tell a failed read from a missing save set.
                e = r->err.code != 0 ? err_dup(&r->err) : err_set(ERR_TYPE_SYSTEM, EIO);
                if (debug_on())
                    debugprintf("%s: retrieving of savetime '%s' failed with error: '%s'.\n", __func__,
                                i64(t).c_str(), etext(e));
            } else {
                *out = r->ss_list;
                // Taken out of the result before it is freed, as ownership of the list passes to
                // the caller.
                r->ss_list = nullptr;
            }
            zq_free_ssr_rslt(r);
            return e;
        }
        errinfo *ve = nullptr;
        char *v1 = get_index_pathname_v1(clnt, nullptr, t, &ve);
        if (v1 == nullptr) return ve;
        path = v1;
        free(v1);
        e = load_file_db_into_memory_db(clnt, path.c_str(), 0, 1, db);
        if (is_errno(e, ENOENT)) {
            if (debug_on())
                debugprintf("lookup_index_eq: loading of '%s' failed with error: %s\n", path.c_str(),
                            etext(e));
            err_free(e);
            // Absent from both layouts: success with *out still null.
            return nullptr;
        }
    }
    if (e != nullptr) {
        // An unreadable record file is an inconsistency of the index, and a failure of this query.
        zq_log_rec_error(clnt, t, path.c_str(), e);
        return e;
    }
    e = lookup_ss_db(db, nullptr, t, path.c_str(), out);
    if (e != nullptr && debug_on())
        debugprintf("zq_fetchss_times: lookup_ss_db for (%s) failed: %s\n", path.c_str(), etext(e));
    return e;
}

// Returns null both for nothing found and for failure, and only the thread's last error tells them
// apart, so it is cleared first. The result belongs to the caller and is in reverse order of
// times: 100, 200 gives 200, 100.
ss_lst *zq_fetchss_times(CLIENT *clnt, const char *host, uint32_t count, int64_t *times)
{
    set_thread_error(nullptr);
    if (clnt == nullptr || zq_get_private(clnt) == nullptr) return nullptr;
    if (debug_on())
        debugprintf("%s: start hostname '%s', times64_t_len '%d\n", KP_FUNC, nz(host), (int)count);
    char low[64];
    errinfo *e = nullptr;
    ss_lst *result = nullptr;
    if (!host_matches(clnt, host, low, sizeof low)) {
        e = msg_create(
            149185, 55000,
            "The '%s' client host name parameter was specified incorrectly for this Dovrel time query "
            "session.\n",
            STX_KIND_HOST, low);
    } else {
        sqlite3 *db = nullptr;
        e = create_sqlite_mem_db(&db);
        const char *sub = get_index_subspace(clnt);
        // One failing time stops the loop and the save sets already collected are freed below; a
        // time without a save set is simply passed over.
        for (uint32_t i = 0; e == nullptr && times != nullptr && i < count; i++) {
            ss_lst *l = nullptr;
            e = zq_get_ss_by_ts(clnt, db, times[i], &l);
            while (l != nullptr) {
                ss_lst *next = l->next;
                // Records found by their direct path have not been through add_subspace_to_ss, so
                // the connection's subspace is added here.
                if (l->ss != nullptr && sub != nullptr && *sub != '\0')
                    attrlist_set(&l->ss->ss_al, "index subspace", sub);
                l->next = result;
                result = l;
                l = next;
            }
        }
        destroy_sqlite_db(db);
    }
    if (e != nullptr) {
        if (debug_on()) debugprintf("%s: failed with error : %s.\n", KP_FUNC, etext(e));
        set_thread_error(e);
        err_free(e);
        zq_free_ss_list(result);
        result = nullptr;
    }
    if (debug_on()) debugprintf("%s: end hostname '%s', times64_t_len '%d\n", KP_FUNC, nz(host), (int)count);
    return result;
}

// Each id carries its save time in its private 64-bit part, so the lookup is handed to
// zq_fetchss_times and its errors also end up in the thread's last error. A null connection
// returns before that error is cleared.
ss_lst *zq_fetchss_ids(CLIENT *clnt, uint32_t count, kpui_t *ids)
{
    if (clnt == nullptr) return nullptr;
    // At least one element is requested, so that a count of 0 doesn't depend on what calloc
    // returns for a size of zero.
    int64_t *times = (int64_t *)calloc(count > 0 ? count : 1, sizeof *times);
    for (uint32_t i = 0; ids != nullptr && i < count; i++)
        times[i] = (int64_t)kpui_get_private64(&ids[i]);
    ss_lst *l = zq_fetchss_times(clnt, get_client_name(clnt), count, times);
    free(times);
    return l;
}

/* ---- tiering ---- */

errinfo *zq_move_sst(CLIENT *clnt, ss_t *ss)
{
    if (clnt == nullptr || ss == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    const char *rec = attrlist_getvalue(ss->ss_al, "record file name");
    // Both flag tests use equality, so they catch the placeholders made by the fetches and not a
    // full record that has further flags. The cloud placeholder is refused because its metadata
    // must be readable for the move; the incomplete one is skipped as a success.
    if (ss->ss_flags == ZQ_SS_META_CLOUD) {
        if (debug_on())
            debugprintf("zq_move_ssts: detected moved saveset record, savetime = '%s', recfile = '%s'.\n",
                        i64(ss->ss_time).c_str(), nz(rec));
        return msg_create(
            164406, 55000,
            "Metadata for save time '%s' is in the cloud. Either delete this metadata by deleting the "
            "save set from the cloud, or recall the metadata from the cloud. Then restart the save set "
            "move to the cloud.",
            STX_KIND_TEXT, i64(ss->ss_time).c_str());
    }
    if (ss->ss_flags == ZQ_SS_INCOMPLETE) {
        if (debug_on())
            debugprintf("zq_move_ssts: detected incomplete saveset, savetime = '%s'.\n",
                        i64(ss->ss_time).c_str());
        return nullptr;
    }
    std::string data;
    errinfo *e = record_data_path(clnt, ss, data);
    if (e == nullptr) e = fsys_mark_for_tier_movement(zq_get_private(clnt)->target, data.c_str());
    // The data file is marked first, and the index files are copied to long-term retention only if
    // that worked. The first failure turns the remaining rounds into no-ops, and a name the record
    // doesn't carry is skipped.
    for (const char *name : {"record file name", "save file name"}) {
        const char *p = attrlist_getvalue(ss->ss_al, name);
        if (e != nullptr || p == nullptr || *p == '\0') continue;
        e = zq_fastcopy_to_ltr(clnt, p);
    }
    return e;
}

// Recalls the data file only; the record and save files are recalled by get_ss_lst when forced
// recall is on.
errinfo *zq_recall_sst(CLIENT *clnt, ss_t *ss)
{
    if (clnt == nullptr || ss == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    std::string data;
    errinfo *e = record_data_path(clnt, ss, data);
    if (e == nullptr) e = recall_if_cloud(clnt, data.c_str());
    return e;
}

/* ---- data path, subspace, status and retention ---- */

errinfo *zq_mi_get_ss_path2(attrlist attrs, char *out, size_t size, int v1)
{
    if (out == nullptr || size == 0) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    *out = '\0';
    const char *dev = attrlist_getvalue(attrs, "Server independent device path");
    if (dev == nullptr || *dev == '\0')
        return msg_create(116703, 55000,
                          "The '%s' input parameter was not specified for the Dovrel session.\n",
                          STX_KIND_TEXT, "Server independent device path");
    char host[65] = "";
    const char *client = attrlist_getvalue(attrs, "auth index");
    if (client == nullptr || *client == '\0') {
        gethostname(host, 64);
        // gethostname need not terminate a name that it had to cut, so the last of the 65 bytes is
        // set by hand.
        host[64] = '\0';
        client = host;
    }
    const char *st = attrlist_getvalue(attrs, "Server independent savetime");
    if (st == nullptr || *st == '\0')
        return msg_create(116703, 55000,
                          "The '%s' input parameter was not specified for the Dovrel session.\n",
                          STX_KIND_TEXT, "Server independent savetime");
    int64_t t = 0;
    errinfo *e = get_ts_from_name(st, &t);
    // get_ts_from_name accepts a leading number, so the rest has to be checked as well. For
    // "123abc" it yields 123, but strspn stops at the "a" and the text is refused; a sign or
    // leading blank is refused the same way.
    if (e != nullptr || st[strspn(st, "0123456789")] != '\0') {
        err_free(e);
        return msg_create(116704, 55000,
                          "Unable to set the '%s' input parameter '%s' as it is not a valid number.\n",
                          STX_KIND_TEXT, "Server independent savetime", STX_KIND_TEXT, st);
    }
    const char *fbb = attrlist_getvalue(attrs, "*FileBasedBackup");
    if (fbb != nullptr && strcasecmp(fbb, "Yes") == 0) {
        snprintf(out, size, "%s", nz(attrlist_getvalue(attrs, "*SAVESET_ZQ_PATH")));
        return nullptr;
    }
    bxr_t *bt = get_bxr_t_varp();
    int appid = bt != nullptr ? bt->appid : 0;
    const char *sub = attrlist_getvalue(attrs, "index subspace");
    if (v1) {
        // The version-1 data file: <device>/<client>/<app>[/<subspace>]/<time>.ss.
        std::string p = std::string(dev) + "/" + client + "/" + std::to_string(appid);
        if (sub != nullptr && *sub != '\0') p += std::string("/") + sub;
        if (strchr(client, '/') != nullptr || strstr(p.c_str(), "/../") != nullptr)
            return msg_create(140948, 55000, "The name '%s' is not valid for an index folder.\n",
                              STX_KIND_PATH, p.c_str());
        snprintf(out, size, "%s/%s.ss", p.c_str(), i64(t).c_str());
        return nullptr;
    }
    return zq_get_ss_path(dev, client, appid, sub, t, out, size);
}

// The subspace is stored on the connection and read by later fetches there, so it has to be set
// before them.
void zq_mmdb_set_subspace(CLIENT *clnt, const char *subspace)
{
    if (clnt != nullptr) set_index_subspace(clnt, subspace);
}

errinfo *zq_mm_set_backup_status(index_handle *h, int64_t savetime, int status, attrlist attrs)
{
    // Any status other than 5 is accepted and ignored, as is a null handle: both return null,
    // which callers see as success.
    if (status != 5 || h == nullptr) return nullptr;
    ss_lst *l = nullptr;
    errinfo *e = index_lookup_ss_db_zq(h, nullptr, savetime, &l);
    if (e != nullptr) return e;
    if (l == nullptr || l->ss == nullptr) {
        zq_free_ss_list(l);
        return msg_create(116706, 55000, "The save set could not be found in the indexes.\n");
    }
    // The update is a read, change and write back of the whole save set, so it has to be looked up
    // first. The looked-up list stays owned here and is freed after the write, whether or not that
    // succeeded.
    attrlist_merge(&attrs, &l->ss->ss_al);
    e = index_update_ss_zq(h, l->ss);
    zq_free_ss_list(l);
    return e;
}

// Takes everything from the thread's state: index handle, save time and lock time. These must be
// set before the call; without a handle or a connection with private data it returns EINVAL.
errinfo *mm_si_set_zq_retention_lock(void)
{
    bxr_t *t = get_bxr_t_varp();
    index_handle *h = t != nullptr ? t->bxr_sc.index_handle : nullptr;
    zq_private *p = h != nullptr ? zq_get_private(h->clnt) : nullptr;
    if (p == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    char path[ZQ_PATH_SIZE] = "";
    errinfo *e = zq_get_ss_path2(h->clnt, t->bxr_sc.savetime, path, sizeof path);
    // An empty path without an error returns null, so nothing is locked and the caller sees
    // success.
    if (e != nullptr || *path == '\0') return e;
    return zq_set_retention_time((zqinfo *)p->target->info, path, t->retention_lock_time);
}
