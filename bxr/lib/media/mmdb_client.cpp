/*
** The client cache of the index and media clients, client index folders and
** index save-set names, client policies and index start times.
*/
#include "bxr/lib/media/mmdb_client.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mmdb_cidmap.h"
#include "bxr/lib/media/mmdb_ixname.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/resdb_open.h"
#include "bxr/lib/resdb/serverhost.h"
#include "bxr/lib/resdb/svcdb.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_getdate.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"

#include <ctype.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <time.h>

// Answers questions about clients from resource-database queries and keeps the last client, the
// policy list and computed offsets in the thread's cache. A lookup first makes sure the client is
// cached, by name or alias, then copies the text out to the caller. Queries get their database
// from query_db and hand it back through close_db, which closes only what was opened for that
// query. Policy answers come from choosing one client resource, dating its retention policy and
// turning that date into an offset. Index start times come from walking back through save-set
// records to a full.
#define MAX_OFFSET_TIME 2147483646 /* the latest time an offset may reach */

static cc_t *cache(void)
{
    return get_cc_t_varp();
}

/* ---- cache management ---- */

void set_policy_cache(int flag)
{
    // The lists are cleared only on switching off; switching on keeps whatever is there. While the
    // flag is 0, store_answer adds nothing and get_policies leaves its list to the caller.
    cc_t *cc = cache();
    if (!flag) cc_t_clear(cc, 1);
    cc->cc_policy_cache = (uint32_t)flag;
}

void set_indexpath_db(struct resdb *db)
{
    cc_t *cc = cache();
    // A pending server name is dropped too, since query_db would otherwise open that server in
    // place of db.
    free(cc->cc_indexpath_server);
    cc->cc_indexpath_server = nullptr;
    // Only a database the cache opened itself is closed. A borrowed one is just forgotten, and
    // passing the handle already held turns it into a borrowed one without closing it.
    if (!cc->cc_db_borrowed && cc->cc_indexpath_db != nullptr && cc->cc_indexpath_db != db)
        resdb_close(&cc->cc_indexpath_db);
    cc->cc_indexpath_db = db;
    cc->cc_db_borrowed = db != nullptr;
    // Cached clients and policy answers came from the former database, so they may not outlive the
    // switch.
    cc_t_clear(cc, 1);
}

void set_indexpath_server(const char *server)
{
    cc_t *cc = cache();
    // A borrowed database wins over a server name; set_indexpath_db with null has to end the loan
    // before this call has an effect.
    if (cc->cc_db_borrowed) return;
    resdb_close(&cc->cc_indexpath_db);
    // The copy is made before the old name is freed, so server may point at the stored name
    // itself. Nothing is opened here: query_db does that at the next query.
    char *copy = server != nullptr ? xstrdup(server) : nullptr;
    free(cc->cc_indexpath_server);
    cc->cc_indexpath_server = copy;
    cc->cc_db_borrowed = 0;
    cc_t_clear(cc, 1);
}

/*
** The database for one query: the cache's (opened first when a server is
** pending), else a new one to server (null: the backup server host) with
** *opened set, for the caller to close.
*/
static errinfo *query_db(cc_t *cc, const char *server, resdb **db, bool *opened)
{
    *opened = false;
    *db = nullptr;
    // The pending name is used up by one attempt, whether it works or not. A failed open is
    // therefore reported to one query, and the next one no longer tries that server.
    if (cc->cc_indexpath_server != nullptr) {
        errinfo *e = bxr_resdb_net(cc->cc_indexpath_server, &cc->cc_indexpath_db);
        free(cc->cc_indexpath_server);
        cc->cc_indexpath_server = nullptr;
        if (e != nullptr) return e;
    }
    // The cache's database takes precedence, so the server argument counts only when the cache
    // holds none. *opened stays false and close_db will leave the handle open.
    if (cc->cc_indexpath_db != nullptr) {
        *db = cc->cc_indexpath_db;
        return nullptr;
    }
    errinfo *e = bxr_resdb_net_open(server != nullptr ? server : bxr_getserverhost(), db);
    *opened = e == nullptr && *db != nullptr;
    return e;
}

// Must get the same opened value that query_db set; otherwise the cache's own database would be
// closed under later queries.
static void close_db(resdb **db, bool opened)
{
    if (opened) resdb_close(db);
    *db = nullptr;
}

/* name, with "localhost" replaced by the local host name, into buf. */
static const char *real_name(const char *name, char *buf, size_t size)
{
    // The result may point into buf, so buf has to live as long as the result is used. If the host
    // name cannot be read, "localhost" itself is looked up.
    if (name != nullptr && strcasecmp(name, "localhost") == 0 && kp_gethostname(buf, size) == 0) return buf;
    return name;
}

// Matches the client's own name or one of its aliases, ignoring case, so asking by alias does not
// reload a client already held. A null name is never cached.
static bool is_cached(cc_t *cc, const char *name)
{
    char host[256];
    name = real_name(name, host, sizeof host);
    if (name == nullptr || cc->cc_client == nullptr) return false;
    if (strcasecmp(cc->cc_client, name) == 0) return true;
    attr *a = cc->cc_aliases;
    for (val *v = a != nullptr ? a->values : nullptr; v != nullptr; v = v->next)
        if (strcasecmp(v->text, name) == 0) return true;
    return false;
}

// Replaces the cached client. The cache is emptied first and filled only on success, so after a
// failure the client fields are empty and callers must test them for null.
static void load_client(cc_t *cc, const char *name, const kpui_t *id)
{
    cc_t_clear(cc, 0);
    char host[256];
    name = real_name(name, host, sizeof host);
    if (name == nullptr) return;
    resdb *db;
    bool opened;
    errinfo *e = query_db(cc, nullptr, &db, &opened);
    reslist *found = nullptr;
    if (e == nullptr) {
        // The argument list is a series of attribute names, each followed by its values and a
        // null, with one more null to end the list. Here the names have no values, as they only
        // say what to return.
        attrlist wanted = attrlist_build("index path", nullptr, "name", nullptr, "aliases", nullptr,
                                         "client OS type", nullptr, nullptr);
        attrlist q = attrlist_build("type", "BXR client", nullptr, "name", name, nullptr, nullptr);
        e = resdb_query(db, q, wanted, 1, &found);
        attrlist_free(q);
        // The alias query runs only when no resource has this name, so a client's own name wins
        // over another client's alias.
        if (e == nullptr && found == nullptr) {
            q = attrlist_build("type", "BXR client", nullptr, "aliases", name, nullptr, nullptr);
            e = resdb_query(db, q, wanted, 1, &found);
            attrlist_free(q);
        }
        attrlist_free(wanted);
    }
    close_db(&db, opened);
    // A failure is not remembered: cc_client stays null, so the next question about this name
    // queries again. The error text is shown only in debug mode.
    if (e != nullptr || found == nullptr) {
        if (e != nullptr && Debug > 0)
            debugprintf("client %s: %s\n", name, e->text != nullptr ? e->text : "");
        err_free(e);
        reslist_free(found);
        return;
    }
    const char *rname = attrlist_getvalue(found->rl_attrs, "name");
    // The name from the resource is kept, not the one asked for, which may be an alias. The
    // fallback copy matters because name may point into the local host buffer.
    cc->cc_client = xstrdup(rname != nullptr && *rname != '\0' ? rname : name);
    const char *path = attrlist_getvalue(found->rl_attrs, "index path");
    // An empty index path counts as none, and the default folder is worked out from the resource's
    // name, so every alias leads to the same folder.
    if (path != nullptr && *path != '\0') {
        cc->cc_index_path = xstrdup(path);
    } else {
        char buf[CC_TEXT_SIZE];
        if (get_dflt_index_path(cc->cc_client, buf, sizeof buf) != nullptr) cc->cc_index_path = xstrdup(buf);
    }
    const char *os = attrlist_getvalue(found->rl_attrs, "client OS type");
    if (os != nullptr) cc->cc_ostype = xstrdup(os);
    attr *al = attrlist_find(found->rl_attrs, "aliases");
    // Duplicated because the query result that owns the attribute is freed below.
    if (al != nullptr && al->values != nullptr) cc->cc_aliases = attr_dup(al);
    if (id != nullptr) cc->cc_client_id = *id;
    cc->cc_path_is_full = 0;
    reslist_free(found);
}

// Does not report failure; the caller sees it as null fields in cc. A null name also ends up
// emptying the cache, through load_client.
static void ensure_cached(cc_t *cc, const char *name)
{
    if (!is_cached(cc, name)) load_client(cc, name, nullptr);
}

void reload_client_cache(const char *client, const kpui_t *id)
{
    cc_t *cc = cache();
    cc_t_clear(cc, 0);
    if (!is_cached(cc, client)) load_client(cc, client, id);
    // Skipped when the load found no client. The server gets the resource's own name with its
    // aliases, and an error from it is dropped, so the reload itself still counts.
    if (cc->cc_client != nullptr) {
        errinfo *e = update_clients_list_cache(cc->cc_client,
                                               cc->cc_aliases != nullptr ? cc->cc_aliases->values : nullptr);
        err_free(e);
    }
}

/* ---- client information ---- */

static char *copy_out(const char *text, char *out, size_t size)
{
    // Missing and empty text both give null, so a caller never gets an empty string as an answer.
    if (text == nullptr || *text == '\0' || out == nullptr) return nullptr;
    kp_strlcpy(out, text, size);
    return out;
}

char *get_client_ostype(const char *client, char *out)
{
    cc_t *cc = cache();
    ensure_cached(cc, client);
    return copy_out(cc->cc_ostype, out, CC_TEXT_SIZE);
}

char *get_index_path(const char *client, char *out, int full)
{
    cc_t *cc = cache();
    ensure_cached(cc, client);
    // The absolute path replaces the cached one, and the flag saves the work next time. After
    // that, calls with full 0 get the absolute form too. If the path cannot be resolved, the
    // stored one is returned and the next full call tries again.
    if (full && cc->cc_index_path != nullptr && !cc->cc_path_is_full) {
        char buf[CC_TEXT_SIZE];
        if (fullpath2(cc->cc_index_path, buf, sizeof buf, 0) != nullptr) {
            free(cc->cc_index_path);
            cc->cc_index_path = xstrdup(buf);
            cc->cc_path_is_full = 1;
        }
    }
    return copy_out(cc->cc_index_path, out, CC_TEXT_SIZE);
}

char *index_path_to_host(const char *dir, char *out, size_t size)
{
    if (dir == nullptr || out == nullptr || size == 0) return nullptr;
    // The variable holds one client:folder pair, split at its first colon. With "web1:/idx/a", dir
    // "/idx/a" gives "web1" without a query; the folder must match character for character. A name
    // too long for out is cut.
    const char *map = getenv("BXR_INDEX_PATH_MAP");
    const char *colon = map != nullptr ? strchr(map, ':') : nullptr;
    if (colon != nullptr && strcmp(colon + 1, dir) == 0) {
        size_t n = (size_t)(colon - map);
        if (n >= size) n = size - 1;
        memcpy(out, map, n);
        out[n] = '\0';
        return out;
    }
    // Otherwise the last part of dir is taken as a client name and looked up: "/idx/web1" asks for
    // "web1". A dir ending in a slash has no last part and gives null.
    const char *slash = strrchr(dir, '/');
    const char *last = slash != nullptr ? slash + 1 : dir;
    if (*last == '\0') return nullptr;
    cc_t *cc = cache();
    ensure_cached(cc, last);
    if (cc->cc_client == nullptr || cc->cc_index_path == nullptr || !is_cached(cc, last)) return nullptr;
    // The folder's own spelling is returned, so the result can be an alias or differ in case from
    // the resource's name.
    kp_strlcpy(out, last, size);
    return out;
}

int enum_hosts(char ***out)
{
    *out = nullptr;
    cc_t *cc = cache();
    resdb *db;
    bool opened;
    errinfo *e = query_db(cc, nullptr, &db, &opened);
    reslist *all = nullptr;
    if (e == nullptr) {
        attrlist wanted = attrlist_build("name", nullptr, "index path", nullptr, nullptr);
        attrlist q = attrlist_build("type", "BXR client", nullptr, nullptr);
        e = resdb_query(db, q, wanted, BXR_ALL_RESOURCES, &all);
        attrlist_free(q);
        attrlist_free(wanted);
    }
    close_db(&db, opened);
    // A failed query is not reported: the caller gets a null array and the count 0, the same as
    // with no clients.
    err_free(e);
    int n = 0;
    char **names = nullptr;
    for (reslist *r = all; r != nullptr; r = r->next) {
        const char *name = attrlist_getvalue(r->rl_attrs, "name");
        if (name == nullptr) continue;
        // One client can have several resources, so names repeat. The comparison respects case, so
        // names that differ only in case are listed separately.
        bool seen = false;
        for (int i = 0; i < n && !seen; i++)
            seen = strcmp(names[i], name) == 0;
        if (seen) continue;
        // Two more than n: one place for the new name and one for the closing null.
        char **grown = (char **)realloc(names, (size_t)(n + 2) * sizeof *names);
        char *copy = grown != nullptr ? strdup(name) : nullptr;
        // Taken over even if strdup failed, because realloc has already given up the old block.
        // Running out of memory ends the list early, and n counts only the names stored.
        if (grown != nullptr) names = grown;
        if (copy == nullptr) break;
        names[n++] = copy;
        names[n] = nullptr;
    }
    reslist_free(all);
    *out = names;
    return n;
}

/* ---- index save-set names and folders ---- */

char *get_index_ss_name(const char *client, char *out)
{
    // Uses the client id rather than the name, so an unknown id gives null here, while
    // get_index_ss_name_readable needs no lookup.
    char id[KPUI_STRING_SIZE];
    if (out == nullptr || get_client_id_str(client, id) == nullptr) return nullptr;
    snprintf(out, CC_TEXT_SIZE, "index:%s", id);
    return out;
}

char *get_index_ss_name_readable(const char *client, char *out)
{
    if (out == nullptr || client == nullptr) return nullptr;
    snprintf(out, CC_TEXT_SIZE, "index:%s", client);
    return out;
}

/* The folder name of client: lower-cased, a long name cut and kept apart by a digest. */
static void folder_name(const char *client, char *out)
{
    // out needs CC_INDEX_NAME_MAX + 1 bytes. Lower-casing comes before the digest, so spellings
    // that differ only in case share one folder.
    size_t len = strlen(client);
    std::string lower(client, len);
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    if (len <= CC_INDEX_NAME_MAX) {
        memcpy(out, lower.c_str(), len + 1);
        return;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    EVP_Digest(lower.data(), lower.size(), md, &mdlen, EVP_sha256(), nullptr);
    // With the limits 63 and 8 this keeps 54 characters; the dash and 8 hex digits bring the name
    // to exactly 63. Changing either constant changes the folder names of long-named clients,
    // whose existing folders would no longer be found.
    size_t keep = CC_INDEX_NAME_MAX - 1 - CC_NAME_DIGEST;
    memcpy(out, lower.data(), keep);
    out[keep] = '-';
    // Each digest byte gives two digits, so four bytes are used. Each snprintf also writes a
    // closing null that the next one overwrites, and the last one ends the string.
    for (int i = 0; i < CC_NAME_DIGEST / 2; i++)
        snprintf(out + keep + 1 + 2 * i, 3, "%02x", md[i]);
}

static char *index_folder(const char *client, const char *base, char *out, size_t size)
{
    if (client == nullptr || base == nullptr || out == nullptr || size == 0) return nullptr;
    char name[CC_INDEX_NAME_MAX + 1];
    folder_name(client, name);
    snprintf(out, size, "%s%c%s", base, '/', name);
    return out;
}

// Worked out once by get_dflt_index_path and kept for the life of the process, so a later change
// of the index folder goes unnoticed.
static char *Dflt_index_dir; /* the installation's index folder, absolute when possible */

char *get_dflt_index_path(const char *client, char *out, size_t size)
{
    if (Dflt_index_dir == nullptr) {
        const char *dir = find_bxrindexdir();
        // Nothing is stored on this path, so a later call looks for the folder again.
        if (dir == nullptr) return nullptr;
        char buf[CC_TEXT_SIZE];
        const char *full = fullpath2(dir, buf, sizeof buf, 0);
        Dflt_index_dir = xstrdup(full != nullptr ? full : dir);
    }
    return index_folder(client, Dflt_index_dir, out, size);
}

char *get_index_path_from_dbdir(const char *client, const char *folder, char *out, size_t size)
{
    return index_folder(client, folder, out, size);
}

char *idx_path_adjust_host_to_fs(const char *host, char *out, size_t size)
{
    return host != nullptr && out != nullptr && size > 0 ? (kp_strlcpy(out, host, size), out) : nullptr;
}

char *idx_path_revert_host_from_fs(const char *name, char *out, size_t size)
{
    // The same copy serves both directions because the mapping changes nothing; if one direction
    // ever changes the name, the other has to undo it.
    return idx_path_adjust_host_to_fs(name, out, size);
}

/* ---- policies ---- */

uint32_t bxr_time_to_offset(time64_t date, time64_t t)
{
    // date may not be after t, because the difference is taken as unsigned.
    uint32_t d = (uint32_t)(t - date);
    // Offsets under a day stay exact; only longer ones are stretched to the end of their day.
    if (d <= 86399) return d;
    // Caps the time before it is narrowed to time_t.
    auto capped = [](time64_t x) { return (time_t)(x > MAX_OFFSET_TIME ? MAX_OFFSET_TIME : x); };
    time_t first = capped(t + d);
    struct tm lt1;
    localtime_r(&first, &lt1);
    // Adds what is left of the local day. If t + d falls on 14:30:00, this is 9 * 3600 + 29 * 60 +
    // 59 = 34199 seconds, which leads to 23:59:59.
    d += (uint32_t)((23 - lt1.tm_hour) * 3600 + (59 - lt1.tm_min) * 60 + (59 - lt1.tm_sec));
    time_t second = capped(t + d);
    struct tm lt2;
    localtime_r(&second, &lt2);
    // Corrects for a clock change between the two times. When summer time ends that day, the sum
    // lands on 22:59:59 and an hour is added; when it starts that day, an hour is taken off.
    d += (uint32_t)(3600 * ((lt1.tm_isdst > 0) - (lt2.tm_isdst > 0)));
    // The stretched time can pass the limit again, so the offset is cut to end exactly there.
    if (t + (time64_t)d > MAX_OFFSET_TIME) return (uint32_t)(MAX_OFFSET_TIME - t);
    return d;
}

/* The date of one "BXR policy" resource at t. */
static time64_t policy_date(attrlist policy, time64_t t)
{
    const char *n = attrlist_getvalue(policy, "number of periods");
    const char *p = attrlist_getvalue(policy, "period");
    // An incomplete policy gets date 0, the earliest there is. In find_policy it passes as not
    // after t, and with t = 1700000000 bxr_time_to_offset then gives the capped offset 447483646.
    if (n == nullptr || *n == '\0' || p == nullptr || *p == '\0') return 0;
    long count = strtol(n, nullptr, 10);
    // Minutes and hours are plain arithmetic: 12 Hours is t - 43200. Other periods depend on the
    // calendar and go to the date parser.
    if (strcasecmp(p, "Minutes") == 0) return t - 60 * (time64_t)count;
    if (strcasecmp(p, "Hours") == 0) return t - 3600 * (time64_t)count;
    char expr[256];
    snprintf(expr, sizeof expr, "%s %s", n, p);
    time64_t date = bxr_getdatefrom(expr, t);
    // The parser may read "3 Months" as a time ahead of t. Such a date is mirrored to the same
    // distance before t: for t = 1000000 and date = 1259200 the result is 740800.
    return date < t ? date : 2 * t - date;
}

/* The first policy named name (ignoring case) whose date at t is not after t, or null; *date its date. */
static reslist *find_policy(reslist *policies, const char *name, time64_t t, time64_t *date)
{
    for (reslist *p = policies; p != nullptr; p = p->next) {
        const char *pn = attrlist_getvalue(p->rl_attrs, "name");
        if (pn == nullptr || strcasecmp(pn, name) != 0) continue;
        time64_t d = policy_date(p->rl_attrs, t);
        // Only a negative count of minutes or hours gives a date after t; such a policy is passed
        // over and a later one of the same name may serve. *date is written only on a match.
        if (d <= t) {
            *date = d;
            return p;
        }
    }
    return nullptr;
}

/* Current choice or candidate by retention: the one whose policy's date is earlier. */
static reslist *weigh(reslist *current, reslist *candidate, reslist *policies)
{
    if (current == nullptr) return candidate;
    const char *cp = attrlist_getvalue(current->rl_attrs, "retention policy");
    const char *np = attrlist_getvalue(candidate->rl_attrs, "retention policy");
    // A resource without a retention policy gives way to any candidate, and one with a policy is
    // never replaced by one without. With equal policies the resource found first stays.
    if (cp == nullptr) return candidate;
    if (np == nullptr) return current;
    if (strcasecmp(cp, np) == 0) return current;
    // Both policies are dated from the same moment, so the earlier date means the longer
    // retention: one year beats one month. A policy missing from the list keeps date 0 and so
    // ranks as longest.
    time64_t now = kp_time(nullptr), cd = 0, nd = 0;
    bool cf = false, nf = false;
    for (reslist *p = policies; p != nullptr && !(cf && nf); p = p->next) {
        const char *pn = attrlist_getvalue(p->rl_attrs, "name");
        if (pn == nullptr) continue;
        if (!cf && strcasecmp(pn, cp) == 0) {
            cd = policy_date(p->rl_attrs, now);
            cf = true;
        } else if (!nf && strcasecmp(pn, np) == 0) {
            nd = policy_date(p->rl_attrs, now);
            nf = true;
        }
    }
    return nd < cd ? candidate : current;
}

static bool holds(reslist *r, const char *name, const char *value)
{
    attr *a = attrlist_find(r->rl_attrs, name);
    return a != nullptr && attr_hasval(a, value);
}

/* The client resource whose save-set patterns match ssname best. */
static reslist *choose_resource(reslist *clients, reslist *policies, const char *ssname, const char **group,
                                const char *client)
{
    // group is changed for the caller too: if no resource of the client belongs to it, it becomes
    // null and the choice runs over all resources.
    if (*group != nullptr) {
        bool any = false;
        for (reslist *r = clients; r != nullptr && !any; r = r->next)
            any = holds(r, "group", *group);
        if (!any) {
            if (Debug > 0)
                debugprintf(
                    "Failed to find a client resource for Client %s that belongs to the group %s that "
                    "saveset %s belongs to. Setting grname = NULL. \n",
                    client, *group, ssname);
            *group = nullptr;
        }
    }
    // Indexed by kind of match, strongest first: 1 exact, 2 ignoring case, 3 pattern, 4 "All", 5
    // prefix, 6 no match at all. Index 0 is unused.
    reslist *chosen[7] = {nullptr};
    size_t prefix_len = 0;
    // Once a stronger kind has a winner, weaker matches are no longer tested and kind stays 0, so
    // they change nothing.
    auto stronger_chosen = [&](int kind) {
        for (int k = 1; k < kind; k++)
            if (chosen[k] != nullptr) return true;
        return false;
    };
    for (reslist *r = clients; r != nullptr; r = r->next) {
        if (*group != nullptr && !holds(r, "group", *group)) continue;
        attr *ss = attrlist_find(r->rl_attrs, "save set");
        // A resource without save-set values never enters this loop and so cannot be chosen.
        for (val *v = ss != nullptr ? ss->values : nullptr; v != nullptr; v = v->next) {
            const char *p = v->text;
            int kind = 0;
            if (strcmp(ssname, p) == 0)
                kind = 1;
            else if (!stronger_chosen(2) && strcasecmp(ssname, p) == 0)
                kind = 2;
            else if (!stronger_chosen(3) && fmatch(p, ssname))
                kind = 3;
            else if (!stronger_chosen(4) && strcmp(p, "All") == 0)
                kind = 4;
            else if (!stronger_chosen(5) && *p != '\0' && strncmp(ssname, p, strlen(p)) == 0)
                kind = 5;
            else if (!stronger_chosen(6))
                kind = 6;
            // The longest prefix wins: for "/home/docs/a", "/home/docs" (10) beats "/home" (5).
            // Retention decides only between prefixes of equal length.
            if (kind == 5) {
                size_t len = strlen(p);
                if (chosen[5] == nullptr || len > prefix_len) {
                    chosen[5] = r;
                    prefix_len = len;
                } else if (len == prefix_len) {
                    chosen[5] = weigh(chosen[5], r, policies);
                }
            } else if (kind == 6) {
                if (chosen[6] != r) chosen[6] = weigh(chosen[6], r, policies);
            } else if (kind != 0) {
                chosen[kind] = weigh(chosen[kind], r, policies);
            }
            // Kinds 1 to 3 settle this resource, and its remaining patterns are not read. After
            // kinds 4 to 6 the loop goes on, since a stronger pattern may follow.
            if (kind >= 1 && kind <= 3) break;
        }
    }
    for (int k = 1; k <= 6; k++)
        if (chosen[k] != nullptr) return chosen[k];
    return nullptr;
}

static policy_entry *find_answer(cc_t *cc, const char *client, const char *ssname, const char *group)
{
    for (policy_entry *p = cc->cc_policy_results; p != nullptr; p = p->next) {
        if (strcasecmp(p->client, client) != 0) continue;
        // An entry with an empty group answers for the client whatever the save set and group
        // asked for.
        if (*p->group == '\0') return p;
        bool ss_eq = (p->ssname == nullptr && ssname == nullptr) ||
                     (p->ssname != nullptr && ssname != nullptr && strcmp(p->ssname, ssname) == 0);
        bool gr_eq = group != nullptr && strcasecmp(p->group, group) == 0;
        if (ss_eq && gr_eq) return p;
    }
    return nullptr;
}

static void store_answer(cc_t *cc, const char *client, const char *group, const char *ssname, uint32_t browse,
                         uint32_t retention)
{
    // Without the policy cache nothing is kept. Entries do not record the reference time, so a
    // later hit returns the offset worked out for the first one.
    if (!cc->cc_policy_cache) return;
    policy_entry *p = (policy_entry *)xcalloc(1, sizeof *p);
    p->client = xstrdup(client);
    p->group = xstrdup(group != nullptr ? group : "");
    p->ssname = group != nullptr && ssname != nullptr ? xstrdup(ssname) : nullptr;
    p->browse_offset = browse;
    p->retention_offset = retention;
    p->next = cc->cc_policy_results;
    cc->cc_policy_results = p;
}

static errinfo *query_clients(resdb *db, const char *client, reslist **out)
{
    attrlist wanted = attrlist_build("group", nullptr, "save set", nullptr, "browse policy", nullptr,
                                     "retention policy", nullptr, "name", nullptr, nullptr);
    attrlist q = attrlist_build("type", "BXR client", nullptr, "name", client, nullptr, nullptr);
    // Unlike load_client this asks for all resources, since a client may have several with
    // different groups, save sets and policies. Aliases are again tried only when the name finds
    // nothing.
    errinfo *e = resdb_query(db, q, wanted, BXR_ALL_RESOURCES, out);
    attrlist_free(q);
    if (e == nullptr && *out == nullptr) {
        q = attrlist_build("type", "BXR client", nullptr, "aliases", client, nullptr, nullptr);
        e = resdb_query(db, q, wanted, BXR_ALL_RESOURCES, out);
        attrlist_free(q);
    }
    attrlist_free(wanted);
    return e;
}

/* The policies: the cached list, else a query (kept when the cache is on); *owned when the caller frees. */
static errinfo *get_policies(cc_t *cc, resdb *db, reslist **out, bool *owned)
{
    *owned = false;
    if (cc->cc_policy_cache && cc->cc_policies != nullptr) {
        *out = cc->cc_policies;
        return nullptr;
    }
    attrlist q = attrlist_build("type", "BXR policy", nullptr, nullptr);
    errinfo *e = resdb_query(db, q, nullptr, BXR_ALL_RESOURCES, out);
    attrlist_free(q);
    if (e != nullptr) return e;
    // The list now belongs to the cache and *owned stays false; a caller that freed it would leave
    // the cache with a dead pointer.
    if (cc->cc_policy_cache) {
        reslist_free(cc->cc_policies);
        cc->cc_policies = *out;
    } else {
        *owned = true;
    }
    return nullptr;
}

void bxr_get_client_policies(const char *client, const char *server, const char *ssname, const char *group,
                             time64_t reftime, cc_id_to_name_fn id_to_name, uint32_t *browse,
                             uint32_t *retention)
{
    cc_t *cc = cache();
    char *converted = nullptr;
    // An index save set follows the policies of the client whose index it holds, so the id after
    // the colon is turned into a name that replaces client. If that fails, the client passed in is
    // used.
    if (ssname != nullptr && ssname_may_be_index(ssname)) {
        const char *colon = strchr(ssname, ':');
        kpui_t id;
        if (colon != nullptr && id_to_name != nullptr &&
            string_to_kpui(colon + 1, &id, nullptr) == KPUI_TYPE_NAME) {
            errinfo *e = id_to_name(&id, &converted);
            if (e != nullptr) {
                if (Debug > 0)
                    debugprintf("Failed to convert index host for saveset %s : %s", ssname,
                                e->text != nullptr ? e->text : "");
                err_free(e);
                free(converted);
                converted = nullptr;
            } else if (converted != nullptr) {
                // client now points into converted, which is why converted is freed only on the
                // way out.
                client = converted;
            }
        }
    }
    // Drops a leading part in angle brackets before matching: "<1>/home" becomes "/home". A name
    // with nothing after the bracket is left as it is.
    if (ssname != nullptr && ssname[0] == '<') {
        const char *gt = strchr(ssname, '>');
        if (gt != nullptr && gt[1] != '\0') ssname = gt + 1;
    }
    const char *ss = ssname != nullptr ? ssname : "";
    policy_entry *hit = client != nullptr ? find_answer(cc, client, ssname, group) : nullptr;
    if (hit != nullptr) {
        *browse = *retention = hit->retention_offset;
        free(converted);
        return;
    }
    *browse = *retention = (uint32_t)kp_indefinite_timeoffset();
    // Both outputs already hold the indefinite offset, so every early return from here on leaves a
    // defined answer. Nothing needs freeing, since a converted name would have made client
    // non-null.
    if (client == nullptr) return;
    resdb *db;
    bool opened;
    errinfo *e = query_db(cc, server, &db, &opened);
    if (e != nullptr || db == nullptr) {
        if (e != nullptr && Debug > 0)
            debugprintf("bxr_resdb_net_open failed: %s\n", e->text != nullptr ? e->text : "");
        if (e == nullptr) msg_print(85376, 0, MSG_DEST_STDERR, "Client failed to connect to RAP.\n");
        err_free(e);
        free(converted);
        return;
    }
    // A copy, because the fallback below may replace the name with the host's.
    std::string name = client;
    reslist *policies = nullptr, *clients = nullptr;
    bool owned = false;
    bool multi = false;
    e = get_policies(cc, db, &policies, &owned);
    if (e != nullptr) {
        err_free(e);
        // Stored without group or save set, so with the cache on the indefinite offset answers all
        // later questions for this client, with no new attempt.
        store_answer(cc, name.c_str(), nullptr, nullptr, *browse, *retention);
    } else {
        e = query_clients(db, name.c_str(), &clients);
        reslist *winner = nullptr;
        bool decided = false;
        if (e != nullptr || clients == nullptr) {
            err_free(e);
            if (Debug > 0)
                debugprintf("Check client resource for Client %s failed. Using Server's Client. \n",
                            name.c_str());
            char host[256];
            // A client without resources is judged by those of the local host, unless that is the
            // client just tried.
            if (kp_gethostname(host, sizeof host) == 0 && strcmp(name.c_str(), host) != 0) {
                reslist_free(clients);
                clients = nullptr;
                e = query_clients(db, host, &clients);
                err_free(e);
                if (e == nullptr && clients != nullptr) {
                    // From here the answer belongs to the host's name and is looked up and stored
                    // under it, not under the client asked for.
                    name = host;
                    policy_entry *h = find_answer(cc, name.c_str(), ssname, group);
                    if (h != nullptr) {
                        *browse = *retention = h->retention_offset;
                        decided = true;
                    }
                }
            }
            // Neither name has a resource, so the indefinite offset is stored as the answer.
            if (clients == nullptr && !decided) {
                store_answer(cc, name.c_str(), nullptr, nullptr, *browse, *retention);
                decided = true;
            }
        }
        // clients is not null here: each path above that left it null has set decided.
        if (!decided) {
            multi = clients->next != nullptr;
            winner = choose_resource(clients, policies, ss, &group, name.c_str());
            const char *rp =
                winner != nullptr ? attrlist_getvalue(winner->rl_attrs, "retention policy") : nullptr;
            time64_t date;
            // No winner, no policy name or an unknown policy leaves the indefinite offset in
            // place.
            if (rp != nullptr && find_policy(policies, rp, reftime, &date) != nullptr) {
                *retention = bxr_time_to_offset(date, reftime);
                if (Debug > 0)
                    debugprintf("Per Media policy '%s', setting retention = %u.\n", rp, *retention);
            }
            *browse = *retention;
            // With a single resource the answer cannot depend on group or save set, so it is
            // stored without them and serves every later question. With several, both are kept
            // with it.
            store_answer(cc, name.c_str(), multi ? (group != nullptr ? group : "") : nullptr,
                         multi ? ssname : nullptr, *browse, *retention);
        }
    }
    reslist_free(clients);
    if (owned) reslist_free(policies);
    close_db(&db, opened);
    free(converted);
}

errinfo *get_pool_retention_offset(const char *pool, time64_t reftime, uint32_t *offset)
{
    cc_t *cc = cache();
    const char *pname = pool != nullptr ? pool : "";
    // A null pool is looked up and stored as the empty name.
    for (pool_offset_entry *p = cc->cc_pool_offsets; p != nullptr; p = p->next)
        if (strcasecmp(p->pool, pname) == 0) {
            *offset = p->retention_offset;
            return nullptr;
        }
    resdb *db;
    bool opened;
    errinfo *e = query_db(cc, nullptr, &db, &opened);
    if (e != nullptr || db == nullptr) {
        *offset = 0;
        return e != nullptr ? e : msg_create(85376, 0, "Client failed to connect to RAP.\n");
    }
    reslist *policies = nullptr;
    bool owned = false;
    e = get_policies(cc, db, &policies, &owned);
    if (e != nullptr) {
        close_db(&db, opened);
        return e;
    }
    attrlist wanted = attrlist_build("retention policy", nullptr, nullptr);
    attrlist q = attrlist_build("type", "BXR pool", nullptr, "name", pname, nullptr, nullptr);
    reslist *found = nullptr;
    e = resdb_query(db, q, wanted, 1, &found);
    attrlist_free(q);
    attrlist_free(wanted);
    // A missing pool and a failed query are treated alike: a message, offset 0 and no error to the
    // caller. With the cache on, the 0 is stored, so the message is not repeated for each save
    // set.
    if (e != nullptr || found == nullptr) {
        err_free(e);
        e = nullptr;
        msg_print(86784, 85002, MSG_DEST_STDERR, "Unable to find pool '%s' for policy assignment.",
                  STX_KIND_TEXT, *pname != '\0' ? pname : "?");
        *offset = 0;
    } else {
        const char *rp = attrlist_getvalue(found->rl_attrs, "retention policy");
        time64_t date;
        if (rp == nullptr || *rp == '\0')
            *offset = 0;
        else if (find_policy(policies, rp, reftime, &date) != nullptr)
            *offset = bxr_time_to_offset(date, reftime);
    }
    if (cc->cc_policy_cache) {
        pool_offset_entry *p = (pool_offset_entry *)xcalloc(1, sizeof *p);
        p->pool = xstrdup(pname);
        p->retention_offset = *offset;
        p->next = cc->cc_pool_offsets;
        cc->cc_pool_offsets = p;
    }
    reslist_free(found);
    if (owned) reslist_free(policies);
    close_db(&db, opened);
    return nullptr;
}

/* ---- index start times ---- */

time64_t get_asof_time(const ss_t *ss, time64_t *second)
{
    // *second is written only when ss has a backup time; otherwise the caller's value stays.
    if (ss == nullptr) return 0;
    time64_t t = 0;
    if (!get_backup_time_from_ss(ss, 0, &t)) t = 0;
    if (second != nullptr && t != 0) {
        time64_t s = 0;
        *second = get_backup_time_from_ss(ss, 1, &s) ? s : 0;
    }
    return t;
}

int is_anchored_by_full(const char *client, time64_t *time, time64_t *asof, const char *ssname, int level,
                        time64_t *second)
{
    // Walks back in time, one record per pass, until a full is found or no record is left. *asof
    // must be 0 on entry to be filled, and takes the time of the first fitting record, not of the
    // full. On failure *time and *asof keep what the walk reached, which get_index_stime relies
    // on.
    for (;;) {
        ss_lst *l = fetchss_name(0, client, ssname, *time, level, 0);
        ss_t *ss = l != nullptr ? l->ss : nullptr;
        if (ss == nullptr) {
            ss_lst_free(l);
            return 0;
        }
        // Other records are stepped over but still move *time back. Asked at level 5, a level 3
        // record is skipped, a level 9 record can supply *asof, and a level 0 record ends the
        // walk.
        if (ss->ss_level >= 0 && (ss->ss_flags & (0x400u | 0x10000u)) == 0 &&
            (ss->ss_flags & SSF_ENDED) != 0 && !kp_is_forever_timeoffset((int32_t)ss->ss_retent) &&
            (ss->ss_level == 0 || ss->ss_level > level)) {
            if (*asof == 0) *asof = get_asof_time(ss, second);
            if (ss->ss_level == 0) {
                *time = ss->ss_time;
                ss_lst_free(l);
                return 1;
            }
            // After the first fitting record the rest of the chain is searched from level 1.
            level = 1;
        }
        // A record not older than the time asked for would be found again for ever.
        bool older = ss->ss_time < *time;
        *time = ss->ss_time;
        // ss belongs to l, so its time has to be read before this.
        ss_lst_free(l);
        if (!older) return 0;
    }
}

time64_t get_index_stime(const char *client, const char *clientname, int level, time64_t time,
                         time64_t *second)
{
    // Level -1 starts now and level 0 at the beginning of time; neither needs a look at earlier
    // backups.
    if (level == -1) return kp_time(nullptr);
    if (level == 0) return 0;
    char name[CC_TEXT_SIZE];
    if (get_index_ss_name(clientname, name) == nullptr) return 0;
    time64_t t = time, asof = 0;
    if (is_anchored_by_full(client, &t, &asof, name, level, second)) return asof;
    // The walk may have set *second before it failed to reach a full, so it is reset before the
    // next try.
    if (second != nullptr) *second = 0;
    char folder[CC_TEXT_SIZE];
    if (get_index_path(clientname, folder, 0) == nullptr) return 0;
    // Second try, with the index folder as the save-set name. It goes on from the time the first
    // walk reached and, if that walk already found a start time, keeps it and searches from level
    // 1 as that walk would have.
    if (is_anchored_by_full(client, &t, &asof, folder, asof != 0 ? 1 : level, second)) return asof;
    if (second != nullptr) *second = 0;
    return 0;
}
