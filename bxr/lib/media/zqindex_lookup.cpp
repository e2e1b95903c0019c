/*
** Index lookups and maintenance of the appliance-kept index: record queries
** over the session database or the record cache, the folder walks that feed
** the cache, the savefilename keys, and save-set removal, moves and listings.
*/
#include "bxr/lib/media/zqindex_lookup.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index_zq.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/media/zqrecdb.h"
#include "bxr/lib/media/zqssfiles.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "rpc/lib/xdr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

/* ---- records and lists ---- */

void zq_free_idxrec6(idxrec6 *rec)
{
    if (rec == nullptr) return;
    // Through its own routine: a call through a cast routine pointer is undefined.
    XDR x{};
    // In free mode the routine walks the record and releases what decoding allocated. That also
    // suits a half-decoded record, whose remaining members are still zero from calloc.
    x.x_op = XDR_FREE;
    xdr_idxrec6(&x, rec);
    free(rec);
}

void zq_free_idxrec_list(zq_idxrec_node *list)
{
    while (list != nullptr) {
        // The link is read before the node is freed. The records go with the nodes here, unlike at
        // the end of index_lookup_6_zq, which frees nodes alone.
        zq_idxrec_node *n = list->next;
        zq_free_idxrec6(list->rec);
        free(list);
        list = n;
    }
}

/* Inserts rec by descending save time, before records of the same time. */
static void insert_rec(zq_idxrec_node **list, idxrec6 *rec)
{
    zq_idxrec_node *n = (zq_idxrec_node *)calloc(1, sizeof *n);
    n->rec = rec;
    zq_idxrec_node **at = list;
    // Stops at the first record that is not newer. Inserting 200 into 300, 200, 100 gives 300, new
    // 200, old 200, 100.
    while (*at != nullptr && (*at)->rec->sr_savetime > rec->sr_savetime)
        at = &(*at)->next;
    n->next = *at;
    *at = n;
}

static const char *nz(const char *s)
{
    // Keeps null out of %s arguments, where it would be undefined.
    return s != nullptr ? s : "";
}

static std::string i64(int64_t v)
{
    return std::to_string((long long)v);
}

static int debug_on(int level, unsigned bit)
{
    // Either switch is enough: a debug level above the given one, or the trace bit.
    return Debug > level || (KpTrace & bit) != 0;
}

static int is_true(CLIENT *clnt, const char *name)
{
    zq_private *p = zq_get_private(clnt);
    const char *v = p != nullptr ? attrlist_getvalue(p->attrs, name) : nullptr;
    // Only "True", in any case, switches a feature on; "Yes" does not, and a client of another
    // kind counts as off.
    return v != nullptr && strcasecmp(v, "True") == 0;
}

static int is_errno(const errinfo *e, int code)
{
    // Codes 10000 to 19999 carry an errno in their last three digits: with ENOENT being 2, 15002
    // matches and 55002 does not. Null gives 0, so a result can be passed in unchecked.
    return e != nullptr && e->code >= 10000 && e->code <= 19999 && e->code % 1000 == code;
}

static int thread_appid(void)
{
    bxr_t *t = get_bxr_t_varp();
    // A thread without its own state counts as application 0.
    return t != nullptr ? t->appid : 0;
}

/* ---- the record query ---- */

/*
** The subspace condition: the subspace itself or any subspace nested below it.
** A prefix LIKE would let "db1" match "db10" and treat '_' and '%' as wildcards.
*/
static const char *Subspace_cond = "(subspace = ? OR subspace LIKE ? ESCAPE '\\') ";

/* The LIKE pattern of the subspaces nested below sub, wildcards escaped. */
static std::string nested_pattern(const char *sub)
{
    std::string out;
    // "db_1" becomes "db\_1/%", which matches "db_1/x" but not "dba1/x". The backslash is escaped
    // too, since the condition names it as the escape character.
    for (const char *c = sub; *c != '\0'; c++) {
        if (*c == '%' || *c == '_' || *c == '\\') out += '\\';
        out += *c;
    }
    return out + "/%";
}

static errinfo *bind_err(int msgid, const char *form, const std::string &sql, const std::string &what, int rc)
{
    // Only builds the message; the statement is still open and the caller must finalize it.
    return msg_create(msgid, 55000, form, STX_KIND_TEXT, sql.c_str(), STX_KIND_TEXT, what.c_str(),
                      STX_KIND_INT, inttostr(rc));
}

/* The record query with a low save time (the record cache passes the one it reached). */
static errinfo *lookup_idxrec_db_low(sqlite3 *db, bxrfx6_query *q, CLIENT *clnt, const char *subspace,
                                     uint32_t want, uint32_t *offset, int64_t low, zq_idxrec_node **list,
                                     uint32_t *count)
{
    if (list == nullptr)
        return msg_create(126231, 55000, "Internal error - An output list pointer must be provided.\n");
    // Refused before any SQL is built, so the switch below needs no case for it.
    if (q->qtime.match == BXRFX_TM_NE)
        return msg_create(
            115023, 55000,
            "The index lookup not equal to savetime operation is not supported for a Dovrel session.\n");
    zq_private *p = zq_get_private(clnt);
    int has_name = q->path != nullptr && *q->path != '\0';
    int has_fid = q->fid != nullptr && q->fid->fileid_len != 0;
    const bxrfx6_qtime *t = &q->qtime;
    // For a single-time match lo holds that time and hi stays 0; for a range they are its two
    // ends.
    int64_t lo = t->match == BXRFX_TM_RANGE ? t->range.first : t->time;
    int64_t hi = t->match == BXRFX_TM_RANGE ? t->range.last : 0;
    // Zero or negative times add no condition, so an "equal" query with time 0 is not restricted
    // by time.
    int has_time = t->match != BXRFX_TM_NONE && (lo > 0 || hi > 0);
    // In a range, -1 marks an open end. The range -1 to 500 has has_lo 0 and has_hi 1, and becomes
    // "savetime <= 500" alone.
    int has_lo = t->match == BXRFX_TM_RANGE ? lo != -1 : 1;
    int has_hi = t->match == BXRFX_TM_RANGE && hi != -1;
    if (t->match == BXRFX_TM_RANGE && !has_lo && !has_hi) has_time = 0;
    const char *wild = p != nullptr ? attrlist_getvalue(p->attrs, "index wildcard file name") : nullptr;
    int has_wild = wild != nullptr && *wild != '\0';
    int has_sub = subspace != nullptr && *subspace != '\0';

    // The join is needed only for a subspace condition, because the subspace is stored in
    // tbl_submap. Both tables have a savetime column, which is why the conditions on it carry the
    // table name.
    std::string sql = has_sub ? "SELECT xdr FROM tbl_idx_records JOIN tbl_submap ON "
                                "tbl_submap.savetime=tbl_idx_records.savetime WHERE "
                              : "SELECT xdr FROM tbl_idx_records WHERE ";
    // Tells whether a condition is already in the text, so that the next one is joined with AND.
    int any = 0;
    if (has_name) {
        // Ignoring case takes precedence over the application test. For application 78 the path is
        // used as a LIKE pattern, so '%' and '_' in it act as wildcards.
        if (get_index_ignore_case(clnt))
            sql += "filename = ? COLLATE NOCASE ";
        else if (q->appid == 78)
            sql += "filename LIKE ? ";
        else
            sql += "filename = ? ";
        any = 1;
    }
    if (has_fid) {
        sql += any ? "AND fid = ? " : "fid = ? ";
        any = 1;
    }
    if (has_time) {
        if (any) sql += "AND ";
        switch (t->match) {
        case BXRFX_TM_EQ:
            sql += "tbl_idx_records.savetime = ? ";
            break;
        case BXRFX_TM_GT:
            sql += "tbl_idx_records.savetime > ? ";
            break;
        case BXRFX_TM_LT:
            sql += "tbl_idx_records.savetime < ? ";
            break;
        case BXRFX_TM_GE:
            sql += "tbl_idx_records.savetime >= ? ";
            break;
        case BXRFX_TM_LE:
        case BXRFX_TM_LE2:
            sql += "tbl_idx_records.savetime <= ? ";
            break;
        // Ranges end up here: one bound or two, depending on which ends are open. The bind step
        // below must make the same choice.
        default:
            if (has_lo && has_hi)
                sql += "tbl_idx_records.savetime >= ? AND tbl_idx_records.savetime <= ? ";
            else if (has_lo)
                sql += "tbl_idx_records.savetime >= ? ";
            else
                sql += "tbl_idx_records.savetime <= ? ";
        }
        any = 1;
    }
    // This pattern excludes: records whose names match it are left out of the answer.
    if (has_wild) {
        sql += any ? "AND filename NOT LIKE ? " : "filename NOT LIKE ? ";
        any = 1;
    }
    if (has_sub) {
        if (any) sql += "AND ";
        sql += Subspace_cond;
        any = 1;
    }
    // The low bound is part of every query, so WHERE is never left empty. Newest-first order gives
    // offset and count a fixed meaning from call to call: offset 2 with count 3 delivers the third
    // to fifth newest match.
    if (any) sql += "AND ";
    sql += "tbl_idx_records.savetime >= ? ORDER BY tbl_idx_records.savetime DESC LIMIT ?,?";

    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK)
        return msg_create(152424, 55000, "Error occurred in SQL '%s' prepare statement: '%s' (%d).\n",
                          STX_KIND_TEXT, sql.c_str(), STX_KIND_TEXT, sqlite3_errmsg(db), STX_KIND_INT,
                          inttostr(rc));
    errinfo *e = nullptr;
    // Parameters are numbered by position, so the binds must follow the order in which the text
    // was built: name, file identifier, time, wildcard, subspace twice, low bound, offset, count.
    // With a name and an exact time, these are 1 and 2, and low, offset and count become 3, 4 and
    // 5. A new condition has to go in at the same place in both halves.
    int n = 1;
    std::string pat = has_sub ? nested_pattern(subspace) : "";
    if (has_name && (rc = sqlite3_bind_text(st, n++, q->path, -1, SQLITE_TRANSIENT)) != SQLITE_OK)
        e = bind_err(152422, "Error occurred in SQL '%s' bind operation for file name '%s' (%d).\n", sql,
                     q->path, rc);
    // Bound with its stated length, so the identifier need not end in a zero byte.
    if (e == nullptr && has_fid &&
        (rc = sqlite3_bind_text(st, n++, q->fid->fileid_val, (int)q->fid->fileid_len, SQLITE_TRANSIENT)) !=
            SQLITE_OK)
        e = msg_create(152425, 55000, "Error occurred in SQL '%s' bind operation for file identifier (%d).\n",
                       STX_KIND_TEXT, sql.c_str(), STX_KIND_INT, inttostr(rc));
    if (e == nullptr && has_time) {
        if (t->match != BXRFX_TM_RANGE) {
            if ((rc = sqlite3_bind_int64(st, n++, lo)) != SQLITE_OK)
                e = bind_err(152428, "Error occurred in SQL '%s' bind operation for save time '%s' (%d).\n",
                             sql, i64(lo), rc);
        } else {
            // Only the ends that are not open have a place in the text; binding an open one would
            // shift every later parameter by one.
            if (has_lo && (rc = sqlite3_bind_int64(st, n++, lo)) != SQLITE_OK)
                e = msg_create(
                    152426, 55001, "Error occurred in SQL '%s' bind operation for low save time '%s' (%d).\n",
                    STX_KIND_TEXT, sql.c_str(), STX_KIND_TEXT, i64(lo).c_str(), STX_KIND_INT, inttostr(rc));
            if (e == nullptr && has_hi && (rc = sqlite3_bind_int64(st, n++, hi)) != SQLITE_OK)
                e = bind_err(152427,
                             "Error occurred in SQL '%s' bind operation for high save time '%s' (%d).\n", sql,
                             i64(hi), rc);
        }
    }
    if (e == nullptr && has_wild &&
        (rc = sqlite3_bind_text(st, n++, wild, -1, SQLITE_TRANSIENT)) != SQLITE_OK)
        e = bind_err(152429, "Error occurred in SQL '%s' bind operation for wildcard file name '%s' (%d).\n",
                     sql, wild, rc);
    // The condition has two places: the subspace itself, then the pattern for those nested below
    // it.
    if (e == nullptr && has_sub &&
        ((rc = sqlite3_bind_text(st, n++, subspace, -1, SQLITE_TRANSIENT)) != SQLITE_OK ||
         (rc = sqlite3_bind_text(st, n++, pat.c_str(), -1, SQLITE_TRANSIENT)) != SQLITE_OK))
        e = bind_err(152430, "Error occurred in SQL '%s' bind operation for subspace name '%s' (%d).\n", sql,
                     subspace, rc);
    if (e == nullptr && (rc = sqlite3_bind_int64(st, n++, low)) != SQLITE_OK)
        e = bind_err(152431, "Error occurred in SQL '%s' bind operation for low time '%s' (%d).\n", sql,
                     i64(low), rc);
    if (e == nullptr && (rc = sqlite3_bind_int64(st, n++, (int64_t)*offset)) != SQLITE_OK)
        e = msg_create(152432, 55000, "Error occurred in SQL '%s' bind operation for offset %d (%d).\n",
                       STX_KIND_TEXT, sql.c_str(), STX_KIND_INT, inttostr((int)*offset), STX_KIND_INT,
                       inttostr(rc));
    if (e == nullptr && (rc = sqlite3_bind_int64(st, n++, (int64_t)want)) != SQLITE_OK)
        e = msg_create(152433, 55000, "Error occurred in SQL '%s' bind operation for record count %d (%d).\n",
                       STX_KIND_TEXT, sql.c_str(), STX_KIND_INT, inttostr((int)want), STX_KIND_INT,
                       inttostr(rc));
    uint32_t rows = 0;
    // Once e is set the loop does not step, and rc keeps the last bind result; that is why the
    // check after the loop looks at e first.
    while (e == nullptr && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        const void *blob = sqlite3_column_blob(st, 0);
        int len = sqlite3_column_bytes(st, 0);
        rows++;
        idxrec6 *r = (idxrec6 *)calloc(1, sizeof *r);
        XDR x;
        // An empty blob can come back as a null pointer; it is replaced by an empty buffer of
        // length 0.
        __krzm_xdrmem_create(&x, (char *)(blob != nullptr ? blob : ""), (unsigned)len, XDR_DECODE);
        bool_t ok = xdr_idxrec6(&x, r);
        xdr_destroy(&x);
        if (!ok) {
            // A row that does not decode is a damaged record file, not an empty answer.
            zq_free_idxrec6(r);
            e = msg_create(140345, 55000,
                           "Unable to decode an index record due to an error in data decoding.\n");
            break;
        }
        insert_rec(list, r);
        (*count)++;
    }
    // Anything but SQLITE_DONE means the rows stopped early. After a decode error rc is still
    // SQLITE_ROW, and the test of e keeps the decode message from being replaced.
    if (e == nullptr && rc != SQLITE_DONE)
        e = msg_create(106818, 55000,
                       "SQL statement error occurred in preparing an index record lookup : %d.\n",
                       STX_KIND_INT, inttostr(rc));
    // Moves on only after a complete pass, so a failed one leaves the position unchanged. Records
    // inserted before the failure stay in list, and the caller has to free them.
    if (e == nullptr) *offset += rows;
    sqlite3_finalize(st);
    return e;
}

errinfo *lookup_idxrec_db(sqlite3 *db, bxrfx6_query *q, CLIENT *clnt, const char *subspace, uint32_t want,
                          uint32_t *offset, zq_idxrec_node **list, uint32_t *count)
{
    if (db == nullptr || q == nullptr || offset == nullptr || count == nullptr)
        return err_set(ERR_TYPE_SYSTEM, EINVAL);
    // The low bound 0 lets every positive save time through.
    return lookup_idxrec_db_low(db, q, clnt, subspace, want, offset, 0, list, count);
}

/* ---- savefilename keys ---- */

/* 1 when text has a "." or ".." component: joined to a folder it would name a file outside it. */
static int has_dot_component(const char *text)
{
    // Looks at whole components: "a/../b" and "./a" are caught, "..a/b." is not. Repeated slashes
    // are skipped, so "a//.." is caught as well.
    for (const char *c = text; *c != '\0';) {
        while (*c == '/')
            c++;
        size_t n = strcspn(c, "/");
        if ((n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.')) return 1;
        c += n;
    }
    return 0;
}

static errinfo *bad_folder_name(const char *what, const char *name)
{
    return msg_create(140948, 55000, "The %s '%s' cannot be used as a folder name on the Dovrel device.\n",
                      STX_KIND_TEXT, what, STX_KIND_TEXT, name);
}

errinfo *index_get_savefilename_path(CLIENT *clnt, const char *name, const char *subspace, int v1, char *out,
                                     size_t size)
{
    // Cleared first, so each error return leaves an empty path behind.
    if (size > 0) *out = '\0';
    int has_name = name != nullptr && *name != '\0';
    // The save-file name comes from the backed-up data: it must not lead out of the key folder.
    if (has_name && has_dot_component(name)) return bad_folder_name("save file name", name);
    // A subspace must also be relative, while a leading slash in the file name is accepted because
    // it only follows the key folder.
    if (subspace != nullptr && (*subspace == '/' || has_dot_component(subspace)))
        return bad_folder_name("subspace", subspace);
    std::string p;
    // The two layouts differ in where the subspace goes. Version 1 has it resolved into the record
    // folder and adds "/keys/savefilename". The other builds it here: subspace "db1" and name "f"
    // give root + "/meta_keys/db1/savefilename/f". Without a name the result is the key folder
    // itself.
    if (v1) {
        errinfo *e = nullptr;
        char *rp = get_index_recpath_v1(clnt, subspace, &e);
        if (rp == nullptr) return e;
        p = std::string(rp) + "/keys/savefilename";
        free(rp);
    } else {
        char root[ZQ_PATH_SIZE];
        errinfo *e = zq_get_root_path2(clnt, root, sizeof root);
        if (e != nullptr) return e;
        p = std::string(root) + "/meta_keys";
        if (subspace != nullptr && *subspace != '\0') p += std::string("/") + subspace;
        p += "/savefilename";
    }
    if (has_name) p += std::string("/") + name;
    // Refused rather than cut, since a shortened path could name a different file. The comparison
    // includes equality to leave room for the closing zero.
    if (p.size() >= size) return bad_folder_name("save file name", has_name ? name : "");
    snprintf(out, size, "%s", p.c_str());
    return nullptr;
}

errinfo *index_get_savefilename_from_recdb(CLIENT *clnt, sqlite3 *db, char *out, size_t size)
{
    if (size > 0) *out = '\0';
    int app = thread_appid();
    // For other applications this is not an error: the result is null and out stays empty.
    if (app != 19 && app != 25) return nullptr;
    bxrfx6_query q{};
    // An empty path and a zero time add no conditions, so with a count of 1 the query picks the
    // newest record in the database.
    q.path = const_cast<char *>("");
    q.appid = (uint32_t)app;
    uint32_t off = 0, n = 0;
    zq_idxrec_node *list = nullptr;
    errinfo *e = lookup_idxrec_db(db, &q, clnt, nullptr, 1, &off, &list, &n);
    if (e == nullptr && list != nullptr) snprintf(out, size, "%s", nz(list->rec->sr_filename));
    zq_free_idxrec_list(list);
    return e;
}

/* ---- lookups ---- */

static void trace_cursor(const char *who, CLIENT *clnt, const zq_lookup_last *c)
{
    if (debug_on(2, 4))
        debugprintf(
            "%s client session '%p' last time (name = '%s', offset = '%d', subspace = '%s', ts10k = '%s', "
            "use_v1 = '%d').\n",
            who, (void *)clnt, c->name, (int)c->offset, c->subspace, c->ts10k, (int)c->use_v1);
}

/* The state one lookup call carries through its helpers. */
struct lookup_call {
    // The session's sess_word selects the kind of lookup in index_lookup_recs, and its sess_data
    // is the database that single-file loads go into.
    index_handle *h;
    CLIENT *clnt;
    bxrfx6_query *q;
    // Kept between calls: layout, bucket, file and offset to resume from. Its done flag tells
    // index_lookup_6_zq whether this pass filled the request.
    zq_lookup_last *cur;
    uint32_t want;         /* records wanted by this pass */
    // Not reset when the second layout is tried, so helpers ask for want - got and the version-1
    // pass adds only what is still missing.
    uint32_t got;          /* records delivered by this pass */
    zq_idxrec_node **list; /* the call's result list */
};

static sqlite3 *sess_db(index_handle *h)
{
    return (sqlite3 *)h->sess_data;
}

static const char *conn_subspace(CLIENT *clnt)
{
    // Turns "no subspace" into an empty string, so callers can test the first character and print
    // it.
    const char *s = get_index_subspace(clnt);
    return s != nullptr ? s : "";
}

static errinfo *query_session(lookup_call &c)
{
    errinfo *e =
        lookup_idxrec_db(sess_db(c.h), c.q, c.clnt, nullptr, c.want - c.got, &c.cur->offset, c.list, &c.got);
    // done is set only for a full answer; a short one leaves it 0 and lets the caller try the
    // other layout.
    if (e == nullptr && c.got >= c.want) c.cur->done = 1;
    return e;
}

/* A record path of savetime in the cursor's layout (heap text). */
static errinfo *rec_path(lookup_call &c, int64_t t, std::string &out)
{
    if (c.cur->use_v1) {
        errinfo *e = nullptr;
        char *p = get_index_pathname_v1(c.clnt, get_index_subspace(c.clnt), t, &e);
        if (p == nullptr) return e;
        out = p;
        free(p);
        return nullptr;
    }
    char buf[ZQ_PATH_SIZE];
    errinfo *e = zq_get_rec_path2(c.clnt, t, buf, sizeof buf);
    if (e == nullptr) out = buf;
    return e;
}

// Declared ahead because the exact-time lookup falls back to these walks, which are defined
// further down.
static errinfo *lookup_index_dir(lookup_call &c);
static errinfo *lookup_index_dir_v1(lookup_call &c);

static int nested_walk(CLIENT *clnt)
{
    zq_private *p = zq_get_private(clnt);
    const char *skip =
        p != nullptr ? attrlist_getvalue(p->attrs, "index DB2 skip subspace lookup nested") : nullptr;
    // The skip attribute is tested first and wins over both reasons for a nested walk.
    if (skip != nullptr && (strcasecmp(skip, "True") == 0 || strcasecmp(skip, "Yes") == 0)) return 0;
    return *conn_subspace(clnt) != '\0' || is_index_subspace_lookup_nested(clnt);
}

static errinfo *lookup_index_eq(lookup_call &c, int64_t t)
{
    zq_private *p = zq_get_private(c.clnt);
    std::string ts = i64(t);
    if (p->cur_recfile != nullptr) {
        const char *slash = strrchr(p->cur_recfile, '/');
        const char *base = slash != nullptr ? slash + 1 : p->cur_recfile;
        // The file for this time may still be loaded from the previous call. It is then queried
        // again without a reload, and the cursor's offset continues. The dot test ends the number:
        // for time 170, "170.x" matches and "1700.x" does not.
        if (strncmp(base, ts.c_str(), ts.size()) == 0 && base[ts.size()] == '.') return query_session(c);
        // Forgotten before the load below, so that after a failed load the next call does not take
        // the session database for this file.
        free(p->cur_recfile);
        p->cur_recfile = nullptr;
    }
    std::string path;
    errinfo *e = rec_path(c, t, path);
    if (e != nullptr) return e;
    e = load_file_db_into_memory_db(c.clnt, path.c_str(), 0, c.cur->use_v1 ? 1 : 0, sess_db(c.h));
    if (e == nullptr) {
        p->cur_recfile = strdup(path.c_str());
        snprintf(c.cur->name, sizeof c.cur->name, "%s", path.c_str());
        // A newly loaded file is read from its first row; an offset from another file would skip
        // records.
        c.cur->offset = 0;
        return query_session(c);
    }
    // Only "no such file" leads on to the folder walk. Other errors go to the caller, so a read
    // failure is not taken for a missing record.
    if (!is_errno(e, ENOENT)) return e;
    if (debug_on(0, 1))
        debugprintf("%s: loading of '%s' failed with error: %s\n", __func__, path.c_str(), nz(e->text));
    err_free(e);
    // Null with done still 0 means nothing was found in this layout, which lets index_lookup_6_zq
    // go on.
    if (!nested_walk(c.clnt)) return nullptr;
    return c.cur->use_v1 ? lookup_index_dir_v1(c) : lookup_index_dir(c);
}

/* Loads a key or record file into a fresh memory database (*db; destroy it). */
static errinfo *load_temp(CLIENT *clnt, const char *path, int check, sqlite3 **db)
{
    // When the load fails, *db may already hold a database; both callers destroy it whether or not
    // there was an error.
    errinfo *e = create_sqlite_mem_db(db);
    if (e == nullptr) e = load_file_db_into_memory_db(clnt, path, 0, check, *db);
    return e;
}

static errinfo *savefilename_record(CLIENT *clnt, const char *key, std::string &name)
{
    sqlite3 *db = nullptr;
    errinfo *e = load_temp(clnt, key, 0, &db);
    const char *sql = "SELECT filename FROM tbl_savefilename_records ";
    sqlite3_stmt *st = nullptr;
    int rc = SQLITE_OK;
    if (e == nullptr && (rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr)) != SQLITE_OK)
        e = msg_create(152438, 55000, "Error occurred during an SQL '%s' prepare statement (%d).\n",
                       STX_KIND_TEXT, sql, STX_KIND_INT, inttostr(rc));
    if (e == nullptr) {
        // With several rows the last one wins; with none the name stays empty and no error is
        // raised here.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            name = (const char *)nz((const char *)sqlite3_column_text(st, 0));
        if (rc != SQLITE_DONE)
            e = msg_create(
                115024, 55000,
                "SQL statement error occurred in preparing a record lookup for a save file name  (%d).\n",
                STX_KIND_INT, inttostr(rc));
    }
    sqlite3_finalize(st);
    destroy_sqlite_db(db);
    return e;
}

errinfo *index_get_savefilename_recname(CLIENT *clnt, const char *key, char *out, size_t size)
{
    std::string name;
    errinfo *e = savefilename_record(clnt, key, name);
    // After a failure the output is an empty string, not a partly read name.
    if (size > 0) snprintf(out, size, "%s", e == nullptr ? name.c_str() : "");
    return e;
}

static errinfo *lookup_index_savefilename(lookup_call &c)
{
    int app = (int)c.q->appid;
    if (app != 19 && app != 25)
        return msg_create(149182, 55000,
                          "The savefilename feature is not supported for this application (%d).\n",
                          STX_KIND_INT, inttostr(app));
    char key[ZQ_PATH_SIZE];
    errinfo *e = index_get_savefilename_path(
        c.clnt, c.q->path, c.cur->use_v1 ? get_index_subspace(c.clnt) : conn_subspace(c.clnt), c.cur->use_v1,
        key, sizeof key);
    if (e != nullptr) return e;
    std::string recname, path;
    // The answer takes two files. The key file yields the name of a record file, that name yields
    // the save time, and the time yields the record path in the cursor's layout. The record file
    // goes into a temporary database, so the session database and cur_recfile are left alone.
    e = savefilename_record(c.clnt, key, recname);
    int64_t t = 0;
    if (e == nullptr) e = get_ts_from_name(recname.c_str(), &t);
    if (e == nullptr) e = rec_path(c, t, path);
    sqlite3 *db = nullptr;
    if (e == nullptr) e = load_temp(c.clnt, path.c_str(), c.cur->use_v1, &db);
    if (e == nullptr)
        e = lookup_idxrec_db(db, c.q, c.clnt, nullptr, c.want - c.got, &c.cur->offset, c.list, &c.got);
    destroy_sqlite_db(db);
    // Either file may be the missing one; both cases count as "nothing found", not as a failure.
    if (is_errno(e, ENOENT)) {
        if (debug_on(0, 1))
            debugprintf("%s: loading of index record '%s' for savefilename '%s' failed "
                        "with error: %s\n",
                        __func__, path.c_str(), nz(c.q->path), nz(e->text));
        err_free(e);
        return nullptr;
    }
    return e;
}

static errinfo *insert_submap(sqlite3 *db, const char *sub, int64_t t)
{
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, "INSERT INTO tbl_submap (`subspace`, `savetime`) VALUES (?, ?)", -1, &st,
                                nullptr);
    if (rc != SQLITE_OK)
        return msg_create(
            151781, 55000,
            "SQL statement error occurred in preparing an operation to insert a subspace in cache (%d).\n",
            STX_KIND_INT, inttostr(rc));
    // This row links a save time to its subspace. Without it the joined query on the cache would
    // not find the record, even though the record itself is loaded.
    sqlite3_bind_text(st, 1, sub, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, t);
    rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE)
        return msg_create(
            151782, 55000,
            "SQL statement error occurred during an operation to insert a subspace in cache (%d).\n",
            STX_KIND_INT, inttostr(rc));
    return nullptr;
}

static errinfo *process_cache(CLIENT *clnt, rec_cache **cache)
{
    // Both callers hold the cache lock here and keep it for as long as they use the returned
    // cache.
    return get_cache(get_cache_dir_name(clnt), "idx", cache);
}

/* Runs the query on the cache (from_recs: first check the cache can answer the query's time). */
static errinfo *lookup_rec_cache(lookup_call &c, int64_t low, int from_recs)
{
    const char *sub = conn_subspace(c.clnt);
    if (debug_on(2, 4))
        debugprintf("%s: nr_req_recs = '%d', subspace = '%s', client = '%p'.\n", "lookup_rec_cache",
                    (int)(c.want - c.got), sub, (void *)c.clnt);
    errinfo *e = lock_cache("lookup_rec_cache");
    if (e != nullptr) return e;
    rec_cache *cache = nullptr;
    e = process_cache(c.clnt, &cache);
    // After load_recs_cache has filled the cache the query runs unconditionally; only a first
    // attempt has to prove that the cache reaches far enough.
    int usable = !from_recs;
    if (e == nullptr && from_recs) {
        const bxrfx6_qtime *t = &c.q->qtime;
        // The upper end of the query's time, because the cache is tested from its newest entry. An
        // open range end is -1 and fails the bound > 0 test below.
        int64_t bound = t->match == BXRFX_TM_RANGE ? t->range.last : t->time;
        int ok_match = t->match == BXRFX_TM_LT || t->match == BXRFX_TM_LE || t->match == BXRFX_TM_LE2 ||
                       t->match == BXRFX_TM_RANGE;
        // The "1 " keeps the WHERE clause valid when there is no subspace to restrict it.
        std::string sql = std::string("SELECT savetime FROM tbl_submap WHERE ") +
                          (*sub != '\0' ? Subspace_cond : "1 ") + "ORDER BY savetime DESC";
        sqlite3_stmt *st = nullptr;
        int rc = sqlite3_prepare_v2(cache->db, sql.c_str(), -1, &st, nullptr);
        if (rc != SQLITE_OK)
            e = msg_create(
                152304, 55000,
                "SQL statement error occurred in preparing an operation to query subspace in cache (%d).\n",
                STX_KIND_INT, inttostr(rc));
        std::string pat = nested_pattern(sub);
        if (e == nullptr && *sub != '\0' &&
            ((rc = sqlite3_bind_text(st, 1, sub, -1, SQLITE_TRANSIENT)) != SQLITE_OK ||
             (rc = sqlite3_bind_text(st, 2, pat.c_str(), -1, SQLITE_TRANSIENT)) != SQLITE_OK))
            e = bind_err(152439, "Error occurred in SQL '%s' bind operation for subspace '%s' (%d).\n", sql,
                         sub, rc);
        // Only the newest cached time is read. If it is 500, a query up to 400 can be answered
        // here, while one up to 600 cannot, because newer files may not be loaded yet. No row at
        // all leaves usable at 0, and the caller walks the folders instead.
        if (e == nullptr && (rc = sqlite3_step(st)) == SQLITE_ROW)
            usable = ok_match && bound > 0 && sqlite3_column_int64(st, 0) >= bound;
        sqlite3_finalize(st);
    }
    if (e == nullptr && usable)
        e = lookup_idxrec_db_low(cache->db, c.q, c.clnt, *sub != '\0' ? sub : nullptr, c.want - c.got,
                                 &c.cur->offset, low, c.list, &c.got);
    // Reached after errors as well, so the lock is not left held. An earlier error takes
    // precedence over one from unlocking.
    errinfo *ue = unlock_cache("lookup_rec_cache");
    if (ue != nullptr) {
        if (debug_on(0, 1))
            debugprintf("%s: unlock cache failed with error '%s'.\n", "lookup_rec_cache", nz(ue->text));
        if (e == nullptr) return ue;
    }
    return e;
}

/*
** A storage node of the appliance is down (library error 913): when the thread
** tolerates it, the record file is skipped and the skip noted for the caller.
*/
static int node_down_tolerated(const errinfo *e)
{
    // 290913 qualifies; 55913 does not, because it lies outside the library's range.
    if (e == nullptr || e->code < 290000 || e->code > 299999 || e->code % 1000 != 913) return 0;
    bxr_t *t = get_bxr_t_varp();
    if (t == nullptr || !t->zq_nodedown_ok) return 0;
    // The only trace of the skipped file: the lookup itself goes on as if the file were not there.
    t->zq_nodedown_seen = 1;
    return 1;
}

/* Feeds the record files of entries into the cache, then queries it. */
static errinfo *load_recs_cache(lookup_call &c, kp_list *entries)
{
    uint32_t n = kp_list_size(entries), start = 0;
    if (c.cur->name[0] != '\0') {
        // n stands for "not found" while the cursor's file is searched. kp_list_nth counts from 1,
        // hence the i + 1.
        start = n;
        for (uint32_t i = 0; i < n; i++) {
            void *v = nullptr;
            kp_list_nth(entries, i + 1, &v);
            if (strcmp(((file_entry *)v)->path, c.cur->name) == 0) {
                start = i;
                break;
            }
        }
        // The file to resume at is no longer listed. The position is cleared and this list adds
        // nothing.
        if (start == n) {
            c.cur->name[0] = '\0';
            return nullptr;
        }
    }
    const bxrfx6_qtime *t = &c.q->qtime;
    // Starts at the low end of a range and then follows the key of each file that is loaded or
    // already cached. The closing query stops there, so older records that other lookups left in
    // the cache, possibly with gaps between them, stay out of the answer.
    int64_t low = t->match == BXRFX_TM_RANGE && t->range.first > 0 ? t->range.first : 0;
    uint32_t missing = c.want - c.got, taken = 0, pos = start;
    errinfo *e = lock_cache("load_recs_cache");
    if (e != nullptr) return e;
    rec_cache *cache = nullptr;
    e = process_cache(c.clnt, &cache);
    for (; e == nullptr && pos < n; pos++) {
        void *v = nullptr;
        kp_list_nth(entries, pos + 1, &v);
        file_entry *fe = (file_entry *)v;
        // An incomplete entry is passed over before it is counted, so it uses up none of the
        // wanted number.
        if (fe->incomplete) continue;
        taken++;
        int cached = 0;
        e = is_rec_cached(cache->db, fe->key, &cached);
        if (e != nullptr) break;
        // A cached file moves the low bound but does not end the loop; only a fresh load is
        // checked against the wanted number.
        if (cached) {
            low = fe->key;
            continue;
        }
        e = load_file_db_into_memory_db(c.clnt, fe->path, 1, c.cur->use_v1, cache->db);
        // A file that fails with this message is dropped and the walk continues; other errors end
        // it unless the thread tolerates a node being down.
        if (e != nullptr && e->stx.msgnum == 155512) {
            if (debug_on(0, 1))
                debugprintf("%s: Load of %s failed with error: %s.\n", "load_recs_cache", fe->path,
                            nz(e->text));
            err_free(e);
            e = nullptr;
            continue;
        }
        if (e != nullptr && node_down_tolerated(e)) {
            if (debug_on(0, 1))
                debugprintf("%s: Load of %s failed with error: %s.\n", "load_recs_cache", fe->path,
                            nz(e->text));
            err_free(e);
            e = nullptr;
            continue;
        }
        if (e != nullptr) break;
        char sub[ZQ_PATH_SIZE] = "";
        // Version-1 files are entered with an empty subspace; for the other layout it is taken
        // from the path.
        if (!c.cur->use_v1) e = get_subspace_from_recpath(c.clnt, fe->path, sub, sizeof sub);
        if (e == nullptr) e = insert_submap(cache->db, sub, fe->key);
        low = fe->key;
        // Loading stops once enough files were taken. With 2 records missing and files 500, 400
        // and 300, none cached, 500 and 400 are loaded, low becomes 400, and 300 is left for the
        // next call.
        if (e == nullptr && taken >= missing) {
            // break skips the loop's own increment; without this step the next call would resume
            // at the file just loaded.
            pos++;
            break;
        }
    }
    // Released before lookup_rec_cache, which takes the same lock itself.
    errinfo *ue = unlock_cache("load_recs_cache");
    if (e == nullptr)
        e = ue;
    else
        err_free(ue);
    if (e != nullptr) return e;
    e = lookup_rec_cache(c, low, 0);
    if (e != nullptr) return e;
    // The first file not yet taken becomes the resume point. An empty name means the list is used
    // up or the request was not filled.
    if (c.got >= c.want && pos < n) {
        void *v = nullptr;
        kp_list_nth(entries, pos + 1, &v);
        snprintf(c.cur->name, sizeof c.cur->name, "%s", ((file_entry *)v)->path);
    } else {
        c.cur->name[0] = '\0';
    }
    return nullptr;
}

/*
** Walks the bucket folders of buckets (ordered, newest first) from the
** cursor's ts10k on, one group of equal bucket numbers at a time, into the
** record cache until the wanted count is reached.
*/
static errinfo *lookup_ts10k_dirs(lookup_call &c, kp_list *buckets)
{
    errinfo *e = nullptr;
    uint32_t n = kp_list_size(buckets), i = 0;
    // Resumes at the remembered bucket. If that path is gone, i ends up at n and the walk delivers
    // nothing.
    if (c.cur->ts10k[0] != '\0') {
        for (i = 0; i < n; i++) {
            void *v = nullptr;
            kp_list_nth(buckets, i + 1, &v);
            if (strcmp(((file_entry *)v)->path, c.cur->ts10k) == 0) break;
        }
    }
    while (e == nullptr && i < n) {
        void *v = nullptr;
        kp_list_nth(buckets, i + 1, &v);
        file_entry *first = (file_entry *)v;
        kp_list *recs = zq_new_entry_list();
        uint32_t j = i;
        // Buckets with the same number are collected into one list before loading. With keys 17,
        // 17, 16 the first round takes the first two and j stops at 2, where the next round
        // starts.
        for (; e == nullptr && j < n; j++) {
            kp_list_nth(buckets, j + 1, &v);
            file_entry *b = (file_entry *)v;
            if (b->key != first->key) break;
            e = zq_get_dir_rec_entries_range(c.clnt, b->path, recs, &c.q->qtime, zq_record_filter);
        }
        if (e == nullptr) e = load_recs_cache(c, recs);
        kp_list_destroy(recs);
        if (e != nullptr) break;
        if (c.got >= c.want) {
            // The first bucket of the group is remembered, not the last one read, so that the next
            // call rebuilds the same group and then finds its file by name.
            snprintf(c.cur->ts10k, sizeof c.cur->ts10k, "%s", first->path);
            c.cur->done = 1;
            break;
        }
        // The name belonged to the finished group; kept, it would be searched for in the next list
        // and not be found.
        c.cur->name[0] = '\0';
        i = j;
    }
    return e;
}

static errinfo *lookup_index_dir(lookup_call &c)
{
    char meta[ZQ_PATH_SIZE];
    errinfo *e = zq_get_meta_bq_sub_path2(c.clnt, meta, sizeof meta);
    if (e != nullptr) return e;
    kp_list *buckets = zq_new_entry_list();
    // The query's time goes along with zq_bucket_filter, and later with zq_record_filter, so the
    // folder listings can be narrowed before any file is loaded.
    e = zq_get_ts10k_dir_entries(c.clnt, meta, buckets, &c.q->qtime, zq_bucket_filter);
    if (e == nullptr) e = lookup_ts10k_dirs(c, buckets);
    kp_list_destroy(buckets);
    return e;
}

static errinfo *lookup_index_dir_v1(lookup_call &c)
{
    errinfo *e = nullptr;
    char *folder = get_index_recpath2_v1(c.clnt, &e);
    if (folder == nullptr) return e;
    kp_list *recs = zq_new_entry_list();
    e = get_dir_entries_v1(c.clnt, folder, recs, 0);
    free(folder);
    if (e == nullptr) e = load_recs_cache(c, recs);
    kp_list_destroy(recs);
    // This layout has one folder and no buckets, so done is set here and not in lookup_ts10k_dirs.
    if (e == nullptr && c.got >= c.want) c.cur->done = 1;
    return e;
}

static int one_save_time(const bxrfx6_qtime *t, int64_t *time)
{
    if (t->match == BXRFX_TM_EQ) {
        *time = t->time;
        return 1;
    }
    // A range such as 500 to 500 is treated like an exact time and gets the direct file lookup.
    // The test above 0 keeps a range with both ends open (-1 to -1) out.
    if (t->match == BXRFX_TM_RANGE && t->range.last > 0 && t->range.last == t->range.first) {
        *time = t->range.first;
        return 1;
    }
    return 0;
}

static errinfo *index_lookup_recs(lookup_call &c)
{
    switch (c.h->sess_word) {
    case BXRFX_STYPE_READ:
    case BXRFX_STYPE_DELETE_SS: {
        int64_t t = 0;
        // From the narrowest way to the widest: one known time opens one file, the savefilename
        // feature goes through a key file, and the rest uses cache and folders.
        if (one_save_time(&c.q->qtime, &t)) return lookup_index_eq(c, t);
        if (is_true(c.clnt, "index enable savefilename feature")) return lookup_index_savefilename(c);
        if (c.cur->use_v1) return lookup_index_dir_v1(c);
        // The cache is tried first because it needs no folder listing; when it cannot answer or
        // falls short, the folder walk fetches what is still missing.
        errinfo *e = lookup_rec_cache(c, 0, 1);
        if (e != nullptr) return e;
        if (c.got < c.want) return lookup_index_dir(c);
        c.cur->done = 1;
        return nullptr;
    }
    case BXRFX_STYPE_SAVE: {
        // One answer: the first call delivers the session's records, the next one ends the lookup.
        if (c.cur->use_v1) return nullptr;
        errinfo *e = lookup_idxrec_db(sess_db(c.h), c.q, c.clnt, nullptr, c.want - c.got, &c.cur->offset,
                                      c.list, &c.got);
        // Here use_v1 only marks that the answer was given. On the next call the test above
        // returns at once with done at 0, and index_lookup_6_zq then frees the cursor and ends the
        // lookup.
        c.cur->use_v1 = 1;
        c.cur->done = 1;
        return e;
    }
    default:
        return msg_create(106821, 55000, "Unable to perform the %d operation.\n", STX_KIND_INT,
                          inttostr((int)c.h->sess_word));
    }
}

static void trace_query(const char *who, CLIENT *clnt, const bxrfx6_query *q, uint32_t in, uint32_t out)
{
    if (!debug_on(2, 4)) return;
    if (q->qtime.match == BXRFX_TM_RANGE)
        debugprintf("%s client '%s'('%p'), query->time.op '%d', query->time.lo '%s', query->time.hi '%s', "
                    "nr_in_recs '%d', nr_out_recs '%d'.\n",
                    who, nz(get_client_name(clnt)), (void *)clnt, (int)q->qtime.match,
                    i64(q->qtime.range.first).c_str(), i64(q->qtime.range.last).c_str(), (int)in, (int)out);
    else
        debugprintf("%s%s client '%s'('%p'), query->name '%s', query->time.op '%d', query->time '%s', "
                    "nr_in_recs '%d', nr_out_recs '%d'.\n",
                    q->qtime.match == BXRFX_TM_NONE ? "WARNING: " : "", who, nz(get_client_name(clnt)),
                    (void *)clnt, nz(q->path), (int)q->qtime.match, i64(q->qtime.time).c_str(), (int)in,
                    (int)out);
}

errinfo *index_lookup_6_zq(index_handle *h, bxrfx_last **cursor, bxrfx6_query *q, uint32_t *count,
                           idxrec6p **recs)
{
    // count carries the wanted number in and the delivered number out, so it is read before being
    // cleared.
    uint32_t want = count != nullptr ? *count : 0;
    if (count != nullptr) *count = 0;
    if (recs != nullptr) *recs = nullptr;
    if (h == nullptr || h->clnt == nullptr || cursor == nullptr || q == nullptr || count == nullptr ||
        recs == nullptr || zq_get_private(h->clnt) == nullptr)
        return err_set(ERR_TYPE_SYSTEM, EINVAL);
    zq_lookup_last *cur = (zq_lookup_last *)*cursor;
    // A null cursor starts a new lookup; one from an earlier call keeps its position and loses
    // only the done mark.
    if (cur != nullptr)
        cur->done = 0;
    else
        cur = (zq_lookup_last *)calloc(1, sizeof *cur);
    // A request for 0 records means the default batch of 1000.
    if (want == 0) want = 1000;
    snprintf(cur->subspace, sizeof cur->subspace, "%s", conn_subspace(h->clnt));
    trace_cursor("index_lookup_6_zq:", h->clnt, cur);
    zq_idxrec_node *list = nullptr;
    lookup_call c{h, h->clnt, q, cur, want, 0, &list};
    errinfo *e = index_lookup_recs(c);
    // A pass that reached the count keeps the cursor; otherwise the version-1 layout follows once.
    if (e == nullptr && !cur->done) {
        // The cursor was already in the version-1 layout, so nothing is left to try. A null cursor
        // on return tells the caller that the lookup is over, even if this call delivered records.
        if (cur->use_v1) {
            free(cur);
            cur = nullptr;
        } else {
            cur->use_v1 = 1;
            // Both name places in the first layout and would not be found in the other one.
            cur->name[0] = '\0';
            cur->ts10k[0] = '\0';
            e = index_lookup_recs(c);
            if (e == nullptr && !cur->done) {
                free(cur);
                cur = nullptr;
            }
        }
    }
    if (e != nullptr) {
        // A failed lookup cannot be resumed: cursor and collected records are released, and the
        // caller keeps a null cursor and a count of 0.
        free(cur);
        *cursor = nullptr;
        if (debug_on(0, 1)) debugprintf("%s: failed with error '%s'\n", __func__, nz(e->text));
        zq_free_idxrec_list(list);
        return e;
    }
    trace_query("index_lookup_6_zq:", h->clnt, q, want, c.got);
    if (c.got > 0) {
        // The array takes over the records in list order, newest first; from here they belong to
        // the caller.
        idxrec6 **arr = (idxrec6 **)calloc(c.got, sizeof *arr);
        uint32_t i = 0;
        for (zq_idxrec_node *n = list; n != nullptr && i < c.got; n = n->next)
            arr[i++] = n->rec;
        *count = i;
        *recs = arr;
    }
    // Frees the nodes alone, since the records now belong to the array.
    while (list != nullptr) {
        zq_idxrec_node *n = list->next;
        free(list);
        list = n;
    }
    *cursor = (bxrfx_last *)cur;
    return nullptr;
}

errinfo *index_lookup_zq(index_handle *h, bxrfx_last **cursor, bxrfx_query *q, uint32_t *count,
                         idxrec6p **recs)
{
    if (q == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    bxrfx6_query q6{};
    q6.path = q->name;
    q6.fid = q->fid;
    // The older query form has no application of its own, so the thread's is used. Of the time,
    // only the operator and the single value are carried over.
    q6.appid = (uint32_t)thread_appid();
    q6.qtime.match = q->qtime.match;
    q6.qtime.time = q->qtime.time;
    return index_lookup_6_zq(h, cursor, &q6, count, recs);
}

errinfo *index_lookup_1_zq(index_handle *h, bxrfx_query *q, idxrec6 **rec)
{
    if (rec != nullptr) *rec = nullptr;
    bxrfx_last *cur = nullptr;
    uint32_t n = 1;
    idxrec6p *a = nullptr;
    errinfo *e = index_lookup_zq(h, &cur, q, &n, &a);
    // One record is all that is wanted, so the position for a further call is dropped at once.
    free(cur);
    if (e == nullptr && n == 1 && rec != nullptr)
        *rec = a[0];
    else
        for (uint32_t i = 0; i < n; i++)
            zq_free_idxrec6(a[i]);
    free(a);
    return e;
}

errinfo *index_lookup_ss_db_zq(index_handle *h, const char *name, int64_t savetime, ss_lst **list)
{
    if (h == nullptr || h->sess_data == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    return lookup_ss_db(sess_db(h), name, savetime, nullptr, list);
}

/* ---- unsupported ---- */

errinfo *index_purge_zq(const char *server, purgelist_node *list)
{
    (void)server;
    (void)list;
    // Printed and reported as success, so a caller that purges several indexes is not stopped; the
    // search below returns an error instead.
    msg_print(106827, 52000, 2, "The index purge operation is not supported for Dovrel indexes.\n");
    return nullptr;
}

errinfo *index_search_6_zq(index_handle *h, bxrfx_last **, bxrfx6_search *, uint32_t *, idxrec6p **)
{
    // A usable handle gets the "not supported" message, a missing one EBADF.
    if (h != nullptr && h->clnt != nullptr)
        return msg_create(106822, 55000,
                          "The index search operation is not supported for a Dovrel session.\n");
    return err_set(ERR_TYPE_SYSTEM, EBADF);
}

/* ---- client names and statistics ---- */

errinfo *index_get_client_names_app_zq(CLIENT *clnt, int appid, vallist *names)
{
    zq_private *p = zq_get_private(clnt);
    if (p == nullptr || names == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    const char *dev = attrlist_getvalue(p->attrs, "Server independent device path");
    if (dev == nullptr) return msg_create(185756, 55000, "Input parameters are invalid.\n");
    intptr_t dir = 0;
    errinfo *e = fsys_opendir(p->target, dev, &dir);
    if (e != nullptr) return e;
    fsys_dirent *ent = (fsys_dirent *)calloc(1, sizeof *ent);
    // The list may already hold names; the new ones are appended after its last entry.
    val *tail = nullptr;
    for (val *v = *names; v != nullptr; v = v->next)
        tail = v;
    for (;;) {
        int eof = 0;
        errinfo *re = nullptr;
        if (fsys_readdir(p->target, dir, ent, &eof, &re) == nullptr) {
            // A null entry means either the end or a failure, and eof tells which. Without it a
            // read error would look like a complete listing.
            e = eof ? nullptr : re;
            break;
        }
        const char *n = ent->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0) continue;
        std::string path = std::string(dev) + "/" + n;
        int isdir = 0;
        e = is_dir_entry_zq(p->target, path.c_str(), &isdir);
        if (e != nullptr) break;
        // Each folder directly below the device path counts as a client; plain files are passed
        // over.
        if (!isdir) continue;
        // With an application given, a client counts only if it has an entry of that number: for
        // client "c1" and 19 this is dev + "/c1/19".
        if (appid != 0) {
            std::string app = path + "/" + std::to_string(appid);
            int present = 0;
            errinfo *ae = is_file_present(clnt, app.c_str(), &present);
            if (ae != nullptr) {
                if (debug_on(4, 0x10))
                    debugprintf("%s: is_dir_entry_zq '%s' failed: %s\n", __func__, app.c_str(), nz(ae->text));
                err_free(ae);
                // A failed check drops this one client, not the whole listing.
                continue;
            }
            if (!present) continue;
        }
        vallist_append(names, &tail, n);
    }
    free(ent);
    // Closed on every way out of the loop. The first error is returned, and names appended before
    // it stay in the list.
    errinfo *ce = fsys_closedir(p->target, dir);
    if (e == nullptr) return ce;
    err_free(ce);
    return e;
}

errinfo *index_get_client_names_zq(CLIENT *clnt, vallist *names)
{
    // Application 0 switches the per-application check off.
    return index_get_client_names_app_zq(clnt, 0, names);
}

/* Runs one operation of the appliance library on a borrowed connection of the target. */
template <typename F> static errinfo *zq_target_op(CLIENT *clnt, F op)
{
    // Checked here so that op can rely on a target of the right kind; the cast of info below
    // depends on it.
    zq_private *p = zq_get_private(clnt);
    if (p == nullptr || p->target == nullptr || p->target->kind != DEV_TYPE_ZQ)
        return msg_create(185756, 55000, "Input parameters are invalid.\n");
    zqinfo *r = (zqinfo *)p->target->info;
    zq_centry *ent = nullptr;
    errinfo *e = zq_connection_get(r, r, &ent);
    if (e != nullptr) return e;
    // op runs first, and its result is handed to zq_connection_end together with the borrowed
    // entry, so the entry is given back after a failed operation too.
    return zq_connection_end(r, r, ent, op(ent->cd));
}

errinfo *index_get_stats_zq(index_handle *h, uint64_t *orig, uint64_t *before, uint64_t *after)
{
    if (h == nullptr)
        return msg_create(106816, 55002, "Error occurred in establishing a connection to the file index.\n");
    if (orig == nullptr || before == nullptr || after == nullptr)
        return msg_create(106817, 55002, "Unable to allocate memory for the stream size.\n");
    *orig = *before = *after = 0;
    bxr_t *t = get_bxr_t_varp();
    // The save set is taken from the thread's own state: its index handle and its save time.
    index_handle *run = t != nullptr ? t->bxr_sc.index_handle : nullptr;
    if (run == nullptr || run->clnt == nullptr)
        return msg_create(106816, 55002, "Error occurred in establishing a connection to the file index.\n");
    char path[ZQ_PATH_SIZE];
    errinfo *e = zq_get_ss_path2(run->clnt, t->bxr_sc.savetime, path, sizeof path);
    if (e != nullptr) return e;
    // For application 78 the path is opened as a folder. Opening and closing it shows that it is
    // there, and the three totals stay 0.
    if (t->appid == 78)
        return zq_target_op(run->clnt, [&](int cd) {
            zqcl_dir d = 0;
            errinfo *oe = bq_zqcl_opendir(cd, path, &d);
            if (oe == nullptr) oe = bq_zqcl_closedir(d);
            return oe;
        });
    fsys_handle *fh = zq_get_private(run->clnt)->target;
    fsys_compstat st;
    memset(&st, 0, sizeof st);
    int fd = -1;
    e = fsys_open(fh, path, O_RDONLY, 0, 0, &fd);
    if (e != nullptr) return e;
    e = fsys_comp_stat(fh, fd, &st);
    // Closed even when the statistics call failed; that earlier error is the one returned.
    errinfo *ce = fsys_close(fh, fd);
    if (e == nullptr)
        e = ce;
    else
        err_free(ce);
    if (e != nullptr) return e;
    *orig = st.total[0];
    *before = st.total[1];
    *after = st.total[2];
    return nullptr;
}

/* ---- moving and copying application folders ---- */

errinfo *index_move_app_zq(CLIENT *clnt, int from, int to, int flag, int *progress)
{
    bxr_t *t = get_bxr_t_varp();
    if (t == nullptr || zq_get_private(clnt) == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    // The path builder has no application parameter, so the thread's number is switched for each
    // of the two calls. It is restored before the first step that can leave the function, so no
    // error path keeps the wrong one.
    int saved = t->appid;
    errinfo *e = nullptr;
    t->appid = from;
    char *src = get_index_root_path_v1(clnt, &e);
    t->appid = to;
    // Skipped when the first path failed, so that its error is not overwritten.
    char *dst = src != nullptr ? get_index_root_path_v1(clnt, &e) : nullptr;
    t->appid = saved;
    int present = 0;
    if (e == nullptr) e = is_file_present(clnt, src, &present);
    // A missing source folder is not an error: there is nothing to move, and progress is left
    // untouched.
    if (e == nullptr && present) {
        if (progress != nullptr) *progress = 0;
        e = index_move_dir_to_dest(clnt, src, dst, flag, 0, progress);
        if (e == nullptr && debug_on(0, 1))
            debugprintf("%s: input app '%d' ('%s') has been renamed to '%d' ('%s').\n", __func__, from, src,
                        to, dst);
    }
    free(src);
    free(dst);
    return e;
}

errinfo *index_copy_meta_ltr_zq(CLIENT *clnt, int appid, int flag, int *progress)
{
    char ltr[ZQ_PATH_SIZE], app[ZQ_PATH_SIZE];
    errinfo *e = zq_get_ltr_path2(clnt, ltr, sizeof ltr);
    if (e == nullptr) e = zq_get_app_path2(clnt, app, sizeof app);
    int present = 0;
    if (e == nullptr) e = is_file_present(clnt, ltr, &present);
    // Covers two outcomes: a real error, or null when there is no ltr folder and so nothing to do.
    if (e != nullptr || !present) return e;
    if (progress != nullptr) *progress = 0;
    e = index_move_dir_to_dest(clnt, ltr, app, flag, 1, progress);
    if (e == nullptr && debug_on(0, 1))
        debugprintf("%s: app '%d' metadata copied from '%s' to '%s'.\n", __func__, appid, ltr, app);
    return e;
}

/* ---- deleting save sets ---- */

/* Removes one save set in one layout: the unfinished steps when its lock file exists, else the finished ones.
 */
static errinfo *remove_one(CLIENT *clnt, int64_t t, int v1)
{
    std::string rec;
    errinfo *e = nullptr;
    if (v1) {
        char *p = get_index_pathname2_v1(clnt, t, &e);
        if (p == nullptr) return e;
        rec = p;
        free(p);
    } else {
        char p[ZQ_PATH_SIZE];
        e = zq_get_rec_path2(clnt, t, p, sizeof p);
        if (e != nullptr) return e;
        rec = p;
    }
    int lck = 0;
    // A lock file means the save set was not finished, and that decides which removal runs. An
    // error from this check is returned before anything is removed.
    e = check_lock(clnt, rec.c_str(), &lck);
    if (e != nullptr) return e;
    return lck ? remove_ss_files_i(clnt, nullptr, t, v1) : remove_ss_files_c(clnt, t, v1);
}

errinfo *index_delete_ss_zq(index_handle *h, bxrfx_times times, int wait)
{
    (void)wait;
    if (h == nullptr || h->clnt == nullptr) return err_set(ERR_TYPE_SYSTEM, EINVAL);
    const char *client = get_client_name(h->clnt);
    // Refused before the loop, so no save set is touched without a client name.
    if (client == nullptr || *client == '\0')
        return msg_create(106250, 55000,
                          "Error occurred in an index deletion due to an invalid client hostname.");
    for (uint32_t i = 0; i < times.times64_t_len; i++) {
        int64_t t = times.times64_t_val[i];
        errinfo *e = remove_one(h->clnt, t, 0);
        // Only "not found" leads to the version-1 layout; any other error could mean the files
        // exist but were not removed. If both layouts lack the save set, the second error is
        // returned.
        if (is_errno(e, ENOENT)) {
            if (debug_on(0, 1))
                debugprintf("%s: rec files for savetime '%s' cannot be found, trying v1: '%s'\n", __func__,
                            i64(t).c_str(), nz(e->text));
            err_free(e);
            e = remove_one(h->clnt, t, 1);
        }
        // The first failure ends the run: save sets earlier in the list are already gone, later
        // ones are untouched.
        if (e != nullptr) return e;
    }
    return nullptr;
}
