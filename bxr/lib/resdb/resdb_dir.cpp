/*
** The directory resource database: one file per resource in ten numbered
** sub-folders, written through a temporary file and the "etrans" marker so
** that an interrupted write is completed (or left whole) at the next load;
** the memory database is the same without a folder.
*/
#include "bxr/lib/resdb/resdb_dir.h"

#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/resdb/rescache.h"
#include "bxr/lib/resdb/reshand.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

const int DIR_CODE = 35017;
const size_t PATH_LIMIT = 12215; // leaves room for "/NN/" and a 48-digit name with "~"

struct folder {
    bool has_path = false;
    std::string path;  // the folder (empty for the memory database)
    std::string trans; // its "etrans" file
    int lockfd = -1;
    reslist *res = nullptr;  // the folder's resources
    vallist types = nullptr; // types held here
    bool typed = false;      // types were given at open
    bool tolerant = false;
    int flags = 0;
    mode_t dmode = 0, fmode = 0;
    int64_t mtime = 0;
    std::set<reslist *> marked; // resources waiting to be written
};

struct dir_state {
    kp_mutex *lock = nullptr;
    std::vector<folder *> folders; // by path ignoring case
    rescache *cache = nullptr;
    int32_t depth = 0;
    int io_disabled = 0;
    int flags = 0;
};

dir_state *dstate(const resdb *db)
{
    return db != nullptr ? (dir_state *)db->priv : nullptr;
}

errinfo *sys_error(int e)
{
    return err_set(ERR_TYPE_SYSTEM, e);
}

bool writable(int flags)
{
    return (flags & 3) != 0;
}

bool rap_code_is(const errinfo *e, int n)
{
    return e != nullptr && e->code >= 30000 && e->code <= 39999 && e->code % 1000 == n;
}

int sub_of(const resid *id)
{
    return (id->rid_bytes[0] ^ id->rid_bytes[1]) % 10;
}

std::string sub_path(const folder *f, int sub)
{
    char b[8];
    snprintf(b, sizeof b, "/%02d/", sub);
    return f->path + b;
}

std::string res_path(const folder *f, const resid *id)
{
    char hex[RESID_HEX_SIZE];
    return sub_path(f, sub_of(id)) + resid_to_hexstring(id, hex);
}

int64_t now()
{
    return (int64_t)time(nullptr);
}

void free_folder(folder *f)
{
    reslist_free(f->res);
    vallist_free(f->types);
    if (f->lockfd >= 0) close(f->lockfd);
    delete f;
}

/* ---- writing ---- */

// Writes the marked resources of f (only node when given) through temporary files.
errinfo *write_folder(dir_state *s, folder *f, reslist *only)
{
    if (s->depth > 0) {
        f->mtime = RESDB_PENDING;
        return nullptr;
    }
    if (!f->has_path) {
        f->marked.clear();
        f->mtime = now();
        return nullptr;
    }
    if (s->io_disabled != 0) return msg_create(2524, 35020, "Resource database I/O is disabled");
    errinfo *err = resdb_lock(f->path.c_str(), &f->lockfd);
    if (err != nullptr)
        return msg_create(82370, 35017, "Unable to acquire lock for RAP database update: %s",
                          STX_KIND_ERRTEXT, err->text);
    std::vector<std::pair<std::string, std::string>> done; // (final, temporary)
    std::vector<reslist *> written;
    for (reslist *n = f->res; n != nullptr && err == nullptr; n = n->next) {
        if (only != nullptr && n != only) continue;
        if (f->marked.erase(n) == 0) continue;
        written.push_back(n);
        std::string final = res_path(f, &n->rl_id), tmp = final + "~";
        reslist one = *n;
        one.next = nullptr;
        err = resfile_write_path(tmp.c_str(), f->fmode, &one);
        done.emplace_back(final, tmp);
    }
    if (err == nullptr) {
        int fd = open(f->trans.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            err = msg_create(82371, DIR_CODE, "Unable to create RAP transaction file %s: %s", STX_KIND_PATH,
                             f->trans.c_str(), STX_KIND_ERRTEXT, strerror(errno));
        else {
            if (fchmod(fd, 0600) != 0)
                err = msg_create(82372, DIR_CODE, "Unable to set permissions on RAP transaction file %s: %s",
                                 STX_KIND_PATH, f->trans.c_str(), STX_KIND_ERRTEXT, strerror(errno));
            close(fd);
        }
    }
    for (size_t i = 0; err == nullptr && i < done.size(); i++)
        if (rename(done[i].second.c_str(), done[i].first.c_str()) != 0)
            err = msg_create(82373, DIR_CODE, "Unable to rename resource file \"%s\" for update: %s",
                             STX_KIND_PATH, done[i].first.c_str(), STX_KIND_ERRTEXT, strerror(errno));
    if (err == nullptr && chmod(f->trans.c_str(), 0400) != 0)
        err = msg_create(82372, DIR_CODE, "Unable to set permissions on RAP transaction file %s: %s",
                         STX_KIND_PATH, f->trans.c_str(), STX_KIND_ERRTEXT, strerror(errno));
    if (err != nullptr) {
        for (auto &p : done)
            (void)unlink(p.second.c_str());
        for (reslist *n : written) // still to be written by the next write
            f->marked.insert(n);
    } else {
        f->mtime = now();
    }
    resdb_unlock(f->lockfd);
    return err;
}

errinfo *write_pending(dir_state *s)
{
    errinfo *last = nullptr;
    for (folder *f : s->folders)
        if (f->mtime == RESDB_PENDING) {
            errinfo *e = write_folder(s, f, nullptr);
            if (e != nullptr) last = e;
        }
    return last;
}

/* ---- loading ---- */

bool hex_name(const char *name, resid *id)
{
    size_t n = strlen(name);
    if (n == 0 || n % 2 != 0 || n > 48) return false;
    memset(id, 0, sizeof *id);
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0) return false;
        id->rid_bytes[i / 2] = (uint8_t)(id->rid_bytes[i / 2] << 4 | v);
    }
    return true;
}

// Moves an invalid file to "dbg" (or deletes it); only when writing is allowed.
void invalid_file(const folder *f, const std::string &path)
{
    if (!writable(f->flags) || !f->has_path) return;
    if (get_rap_p_varp()->rp_save_invalid_files == 0) {
        (void)unlink(path.c_str());
        return;
    }
    std::string dbg = f->path + "/dbg";
    struct stat st;
    if (stat(dbg.c_str(), &st) != 0 && mkdir(dbg.c_str(), 0700) != 0) {
        (void)unlink(path.c_str());
        return;
    }
    std::string to = dbg + path.substr(path.rfind('/'));
    if (rename(path.c_str(), to.c_str()) != 0) {
        (void)unlink(path.c_str());
        return;
    }
    msg_print(85115, 31021, MSG_DEST_STDERR, "Found invalid resource %s in RAP database\n", STX_KIND_PATH,
              path.c_str());
    msg_print(82368, 31000, MSG_DEST_STDERR, "Invalid resource saved at %s\n", STX_KIND_PATH, to.c_str());
}

std::vector<std::string> plain_files(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d)) {
        std::string p = dir + e->d_name;
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// A folder that must exist (created with its parents when writing is allowed).
errinfo *need_folder(const std::string &path, const folder *f)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? nullptr : sys_error(ENOTDIR);
    if (errno != ENOENT || !writable(f->flags)) return sys_error(errno);
    if (kp_mkdirpath(path.c_str(), f->dmode) == 0) return sys_error(errno);
    return nullptr;
}

void drop_node(reslist **list, reslist *node)
{
    for (reslist **l = list; *l != nullptr; l = &(*l)->next)
        if (*l == node) {
            *l = node->next;
            node->next = nullptr;
            reslist_free(node);
            return;
        }
}

struct loaded {
    reslist *node;
    std::string file; // the file it came from
};

errinfo *load_files(folder *f, std::vector<loaded> &kept, std::vector<std::string> &legacy, reslist **pool)
{
    errinfo *first = nullptr;
    std::set<std::string> seen;  // resource numbers loaded so far
    std::set<std::string> moved; // misplaced files moved ahead into a later sub-folder
    struct stat st;
    bool trans_open = stat(f->trans.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) != 0;
    for (int sub = 0; sub < 10; sub++) {
        std::string dir = sub_path(f, sub);
        if (trans_open)
            for (auto &name : plain_files(dir)) {
                size_t t = name.find('~');
                if (t != std::string::npos && t == name.size() - 1)
                    (void)rename((dir + name).c_str(), (dir + name.substr(0, t)).c_str());
            }
        for (auto &name : plain_files(dir)) {
            std::string path = dir + name;
            if (moved.count(path) != 0) continue;
            bool old = sub == 0 && strcasestr(name.c_str(), "res") != nullptr;
            resid want;
            if (!old && !hex_name(name.c_str(), &want)) {
                invalid_file(f, path);
                continue;
            }
            if (old && legacy.empty()) { // the old layout: what was read so far is replaced
                kept.clear();
                reslist_free(*pool);
                *pool = nullptr;
            }
            if (old) legacy.push_back(path);
            reslist *got = nullptr;
            errinfo *e = resfile_read_path(path.c_str(), f->tolerant ? 1 : 0, &got);
            if (e != nullptr && first == nullptr)
                first = msg_create(82375, (e->code / 10000) * 10000 + e->code % 1000,
                                   "Unable to load resources from file %s: %s", STX_KIND_PATH, path.c_str(),
                                   STX_KIND_ERRTEXT, e->text);
            bool ok =
                e == nullptr &&
                (old || (got != nullptr && got->next == nullptr && resnum_cmp(&got->rl_id, &want) == 0));
            char hex[RESID_HEX_SIZE];
            std::string num = old || got == nullptr ? std::string() : resid_to_hexstring(&got->rl_id, hex);
            if (ok && !old && !seen.insert(num).second)
                ok = false; // a second file of one number (case of the name)
            if (ok && !old && sub_of(&want) != sub && writable(f->flags)) {
                // Misplaced: later writes go to the right sub-folder, so move it there now or a stale
                // copy would be loaded again next to the new one.
                std::string right = res_path(f, &got->rl_id);
                struct stat rs;
                if (lstat(right.c_str(), &rs) == 0 || rename(path.c_str(), right.c_str()) != 0)
                    ok = false;
                else {
                    path = right;
                    moved.insert(right);
                }
            }
            if (!ok) {
                reslist_free(got);
                if (!old) invalid_file(f, path);
                continue;
            }
            reslist **tail = pool;
            while (*tail != nullptr)
                tail = &(*tail)->next;
            *tail = got;
            for (reslist *n = got; n != nullptr; n = n->next) {
                kept.push_back({n, path});
                if (old) f->marked.insert(n);
            }
        }
        if (sub == 0 && !legacy.empty()) break;
    }
    return first;
}

errinfo *load_folder(dir_state *s, folder *f, rescache *cache)
{
    if (s->io_disabled != 0) return msg_create(2524, 31020, "Resource database I/O is disabled");
    errinfo *err = resdb_lock(f->path.c_str(), &f->lockfd);
    if (err != nullptr)
        return msg_create(82374, 30017, "Unable to acquire lock for RAP database retrieve: %s",
                          STX_KIND_ERRTEXT, err->text);
    if (f->path.size() > PATH_LIMIT) err = sys_error(ENAMETOOLONG);
    if (err == nullptr) err = need_folder(f->path, f);
    for (int sub = 0; sub < 10 && err == nullptr; sub++)
        err = need_folder(sub_path(f, sub), f);
    std::vector<loaded> kept;
    std::vector<std::string> legacy;
    reslist *pool = nullptr;
    if (err == nullptr) err = load_files(f, kept, legacy, &pool);
    resdb_unlock(f->lockfd);
    if (err != nullptr && !(f->tolerant && rap_code_is(err, 21))) {
        reslist_free(pool);
        f->marked.clear();
        return err;
    }
    std::set<std::string> keep_legacy; // old files holding resources of other types are saved, not deleted
    for (auto &k : kept) {
        const char *type = attrlist_getvalue(k.node->rl_attrs, "type");
        if (type != nullptr && f->typed && vallist_find(f->types, type) == nullptr) {
            f->marked.erase(k.node);
            drop_node(&pool, k.node);
            if (!legacy.empty())
                keep_legacy.insert(k.file);
            else if ((s->flags & RESDB_OPEN_KEEPFILES) == 0)
                invalid_file(f, k.file);
            continue;
        }
        if (type != nullptr && !f->typed) (void)vallist_addsort(&f->types, type);
    }
    f->res = pool;
    for (reslist *n = f->res; n != nullptr; n = n->next)
        addto_rescache(cache, n);
    if (!legacy.empty() && writable(f->flags)) {
        errinfo *w = write_folder(s, f, nullptr);
        if (w != nullptr) return w;
        for (auto &p : legacy) {
            if (keep_legacy.count(p) != 0) { // its other resources live on only in "dbg"
                std::string dbg = f->path + "/dbg";
                (void)mkdir(dbg.c_str(), 0700);
                if (rename(p.c_str(), (dbg + p.substr(p.rfind('/'))).c_str()) != 0)
                    return msg_create(85130, 35020, "Cannot upgrade resource file");
                continue;
            }
            (void)unlink(p.c_str());
            struct stat st;
            if (lstat(p.c_str(), &st) == 0) return msg_create(85130, 35020, "Cannot upgrade resource file");
        }
    }
    f->mtime = 0;
    return err;
}

/* ---- operations ---- */

// The folder that holds type; a folder opened without types takes any type.
folder *folder_for(dir_state *s, const char *type)
{
    for (folder *f : s->folders)
        if (vallist_find(f->types, type) != nullptr) return f;
    for (folder *f : s->folders)
        if (!f->typed) {
            (void)vallist_addsort(&f->types, type);
            return f;
        }
    return nullptr;
}

reslist *find_in(folder *f, const resid *id)
{
    for (reslist *n = f->res; n != nullptr; n = n->next)
        if (resnum_cmp(&n->rl_id, id) == 0) return n;
    return nullptr;
}

errinfo *null_handle(int msgid, const char *text)
{
    return msg_create(msgid, DIR_CODE, text);
}

#define DIR_NULL(n, what)                                                                                    \
    null_handle(n, "Unable to " what " a directory based resource database for private data: the resource "  \
                   "database handle is null.")

errinfo *create_resource(dir_state *s, resource *r, bool write)
{
    errinfo *err = attrlist_legal(r->res_attrs);
    if (err != nullptr) return err;
    const char *type = attrlist_getvalue(r->res_attrs, "type");
    if (type == nullptr) return err_set(ERR_TYPE_RAP, 3);
    kp_mutex_lock(s->lock);
    if ((uint32_t)r->res_id.rid_seq == 0) resid_set(&r->res_id);
    folder *f = folder_for(s, type);
    if (f == nullptr)
        err = err_set(ERR_TYPE_RAP, 11);
    else if (find_in(f, &r->res_id) != nullptr)
        err = err_set(ERR_TYPE_RAP, 19);
    if (err == nullptr) {
        reslist **tail = &f->res;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = reslist_new(&r->res_id, attrlist_dup(r->res_attrs));
        reslist *node = *tail;
        addto_rescache(s->cache, node);
        if (write) {
            f->marked.insert(node);
            err = write_folder(s, f, node);
            if (err != nullptr) { // nothing stored: memory stays as the files are
                f->marked.erase(node);
                deletefrom_rescache(s->cache, node);
                drop_node(&f->res, node);
            }
        }
    }
    kp_mutex_unlock(s->lock);
    if (err == nullptr) refresh_choices();
    return err;
}

errinfo *remove_resource(dir_state *s, resource *r, bool files)
{
    kp_mutex_lock(s->lock);
    const char *type = attrlist_getvalue(r->res_attrs, "type");
    folder *f = nullptr;
    reslist *n = nullptr;
    if (type != nullptr)
        for (folder *g : s->folders)
            if (vallist_find(g->types, type) != nullptr && (n = find_in(g, &r->res_id)) != nullptr) {
                f = g;
                break;
            }
    for (size_t i = 0; n == nullptr && i < s->folders.size(); i++)
        if ((n = find_in(s->folders[i], &r->res_id)) != nullptr) f = s->folders[i];
    errinfo *err = nullptr;
    if (n != nullptr) {
        std::string path = f->has_path ? res_path(f, &n->rl_id) : std::string();
        deletefrom_rescache(s->cache, n);
        f->marked.erase(n);
        drop_node(&f->res, n);
        if (files && f->has_path && (s->flags & RESDB_OPEN_KEEPFILES) == 0 && unlink(path.c_str()) != 0 &&
            errno != ENOENT)
            err = sys_error(errno);
    }
    kp_mutex_unlock(s->lock);
    refresh_choices();
    if (err == nullptr) {
        attrlist_free(r->res_attrs);
        r->res_attrs = nullptr;
    }
    return err;
}

errinfo *dir_create(resdb *db, resource *r)
{
    dir_state *s = dstate(db);
    if (s == nullptr) return DIR_NULL(85114, "create a resource in");
    return create_resource(s, r, true);
}

errinfo *dir_delete(resdb *db, resource *r)
{
    dir_state *s = dstate(db);
    if (s == nullptr)
        return null_handle(109663, "Unable to delete a resource in a directory based resource database: the "
                                   "resource database handle is null.");
    return remove_resource(s, r, true);
}

errinfo *dir_update(resdb *db, resource *r)
{
    dir_state *s = dstate(db);
    if (s == nullptr)
        return null_handle(109664, "Unable to update a resource in a directory based resource database: the "
                                   "resource database handle is null.");
    errinfo *err = attrlist_legal(r->res_attrs);
    if (err != nullptr) return err;
    const char *type = attrlist_getvalue(r->res_attrs, "type");
    if (type == nullptr) return err_set(ERR_TYPE_RAP, 27);
    kp_mutex_lock(s->lock);
    folder *f = nullptr;
    for (folder *g : s->folders)
        if (vallist_find(g->types, type) != nullptr) {
            f = g;
            break;
        }
    reslist *n = f != nullptr ? querybyid_rescache(s->cache, &r->res_id) : nullptr;
    if (f == nullptr)
        err = err_set(ERR_TYPE_RAP, 11);
    else if (n == nullptr)
        err = err_set(ERR_TYPE_RAP, 12);
    if (err == nullptr) {
        folder *home = f;
        for (folder *g : s->folders) // the folder that holds the cached node
            for (reslist *m = g->res; m != nullptr; m = m->next)
                if (m == n) home = g;
        uint32_t sq = (uint32_t)r->res_id.rid_seq, c = (uint32_t)n->rl_id.rid_seq;
        if (sq != 0 && (int32_t)(c - sq) > 0) {
            err = msg_create(82369, 31018, "Sequence number %lu should be %lu or greater\n", STX_KIND_LONG,
                             std::to_string(sq).c_str(), STX_KIND_LONG, std::to_string(c).c_str());
        } else {
            if (sq != 0 && sq == c) r->res_id.rid_seq = sq == UINT32_MAX ? 1 : sq + 1;
            attrlist old = n->rl_attrs;
            uint64_t oldseq = n->rl_id.rid_seq;
            n->rl_attrs = attrlist_dup(r->res_attrs);
            if (sq != 0) {
                n->rl_id.rid_seq = r->res_id.rid_seq;
                home->marked.insert(n);
                err = write_folder(s, home, n);
                if (err != nullptr) { // the file holds the old content: so does memory
                    home->marked.erase(n);
                    attrlist_free(n->rl_attrs);
                    n->rl_attrs = old;
                    n->rl_id.rid_seq = oldseq;
                    old = nullptr;
                }
            } else {
                r->res_id.rid_seq = n->rl_id.rid_seq;
            }
            attrlist_free(old);
            if (err == nullptr) addto_created(s->cache, n);
        }
    }
    kp_mutex_unlock(s->lock);
    if (err == nullptr) refresh_choices();
    return err;
}

errinfo *dir_append(resdb *, resource *)
{
    return msg_create(8056, 32017, "unsupported function called: dirdb_append");
}

errinfo *dir_retrieve(resdb *db, resource *r)
{
    dir_state *s = dstate(db);
    if (s == nullptr) return DIR_NULL(85118, "retrieve the attributes of a resource from");
    kp_mutex_lock(s->lock);
    reslist *n = querybyid_rescache(s->cache, &r->res_id);
    if (n != nullptr) {
        attrlist_free(r->res_attrs);
        r->res_attrs = attrlist_dup(n->rl_attrs);
        r->res_id = n->rl_id;
    }
    kp_mutex_unlock(s->lock);
    return n != nullptr ? nullptr : err_set(ERR_TYPE_RAP, 12);
}

errinfo *dir_retlist(resdb *db, residlist *ids, attrlist wanted, reslist **out)
{
    dir_state *s = dstate(db);
    if (s == nullptr)
        return null_handle(85119,
                           "Unable to retrieve the resource list for the given resource IDs from a directory "
                           "based resource database for private data: the resource database handle is null.");
    if (out == nullptr)
        return null_handle(85120,
                           "Unable to retrieve the resource list for the given resource IDs from a directory "
                           "based resource database for private data: the resource list pointer passed is "
                           "null.");
    kp_mutex_lock(s->lock);
    for (residlist *i = ids; i != nullptr; i = i->next) {
        reslist *n = querybyid_rescache(s->cache, &i->ril_id);
        if (n == nullptr) continue;
        resource copy = {resdb_wanted_copy(n->rl_attrs, wanted), n->rl_id};
        reslist_add(out, &copy);
    }
    kp_mutex_unlock(s->lock);
    return nullptr;
}

// Scans nodes for matches (at most max into *tail) and moves the last match forward.
void scan_and_reorder(reslist **nodes, int count, attrlist query, uint32_t max, residlist ***tail,
                      const std::function<void(int, int)> &swap)
{
    uint32_t found = 0;
    int last = -1;
    for (int i = 0; i < count && found < max; i++) {
        if (!query_match(query, nodes[i]->rl_attrs)) continue;
        **tail = resid_new(&nodes[i]->rl_id);
        *tail = &(**tail)->next;
        found++;
        last = i;
    }
    if (last <= 0) return;
    int other = last - 1;
    if (last > 50 && last != count - 1) other = last - 1 - (int)(random() % (long)(last / 2));
    swap(last, other);
}

errinfo *dir_getids(resdb *db, attrlist query, uint32_t max, residlist **out)
{
    dir_state *s = dstate(db);
    if (s == nullptr)
        return null_handle(85121,
                           "Unable to retrieve the resource IDs for the resources that match a query from a "
                           "directory based resource database for private data: the resource database handle "
                           "is null.");
    if (out == nullptr)
        return null_handle(85122,
                           "Unable to retrieve the resource IDs for the resources that match a query from a "
                           "directory based resource database for private data: the resource ID list pointer "
                           "passed is null.");
    kp_mutex_lock(s->lock);
    residlist **tail = out;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    attr *type = attrlist_find(query, "type");
    if (type != nullptr && type->values != nullptr && type->values->next == nullptr) {
        reslist **nodes = nullptr;
        std::string name = type->values->text;
        int count = querybytype_rescache(s->cache, name.c_str(), &nodes);
        scan_and_reorder(nodes, count, query, max, &tail,
                         [&](int i, int j) { rescache_swap_type(s->cache, name.c_str(), i, j); });
    } else if (type == nullptr && attrlist_find(query, "types created") != nullptr) {
        reslist **nodes = nullptr;
        int count = querybycreated_rescache(s->cache, &nodes);
        scan_and_reorder(nodes, count, query, max, &tail,
                         [&](int i, int j) { rescache_swap_created(s->cache, i, j); });
    } else if (type != nullptr && type->values == nullptr && query->next == nullptr) {
        oneofeachtype(s->cache, out);
    } else {
        uint32_t found = 0;
        for (folder *f : s->folders)
            for (reslist *n = f->res; n != nullptr && found < max; n = n->next) {
                if (!query_match(query, n->rl_attrs)) continue;
                *tail = resid_new(&n->rl_id);
                tail = &(*tail)->next;
                found++;
            }
    }
    kp_mutex_unlock(s->lock);
    return nullptr;
}

errinfo *dir_modtime(resdb *db, int64_t *t)
{
    dir_state *s = dstate(db);
    if (s == nullptr) return DIR_NULL(85123, "retrieve the latest modify time from");
    if (t == nullptr)
        return null_handle(
            85124, "Unable to retrieve the latest modify time from a directory based resource database "
                   "for private data: the modify time pointer passed is null.");
    kp_mutex_lock(s->lock);
    *t = 0;
    for (folder *f : s->folders)
        if (f->mtime > *t) *t = f->mtime;
    kp_mutex_unlock(s->lock);
    return nullptr;
}

errinfo *dir_close(resdb *db)
{
    dir_state *s = dstate(db);
    if (s == nullptr)
        return null_handle(85113,
                           "Unable to close the directory based resource database for private data: the "
                           "resource database handle is null.");
    destroy_rescache(s->cache);
    for (folder *f : s->folders)
        free_folder(f);
    kp_mutex_destroy(s->lock);
    delete s;
    db->priv = nullptr;
    return nullptr;
}

errinfo *dir_disable_io(resdb *db, int on)
{
    dir_state *s = dstate(db);
    if (s == nullptr) return DIR_NULL(85125, "prevent on-disk file I/O from");
    s->io_disabled = on;
    return nullptr;
}

errinfo *dir_begin(resdb *db)
{
    dir_state *s = dstate(db);
    if (s == nullptr) return DIR_NULL(85126, "begin an update transaction on");
    kp_mutex_lock(s->lock);
    s->depth++;
    kp_mutex_unlock(s->lock);
    return nullptr;
}

errinfo *dir_end(resdb *db)
{
    dir_state *s = dstate(db);
    if (s == nullptr) return DIR_NULL(85127, "end an update transaction on");
    kp_mutex_lock(s->lock);
    errinfo *err = nullptr;
    if (s->depth == 0)
        err = null_handle(85128,
                          "Unable to end an update transaction on a directory based resource database for "
                          "private data: the directory is not in transaction.");
    else if (--s->depth == 0)
        err = write_pending(s);
    kp_mutex_unlock(s->lock);
    return err;
}

errinfo *dir_check_idle(resdb *db)
{
    dir_state *s = dstate(db);
    if (s == nullptr)
        return null_handle(85129,
                           "Unable to verify no outstanding transactions in progress on a directory based "
                           "resource database for private data: the resource database handle is null.");
    kp_mutex_lock(s->lock);
    errinfo *err = nullptr;
    if (s->depth != 0) {
        s->depth = 0;
        err = write_pending(s);
    }
    kp_mutex_unlock(s->lock);
    return err;
}

errinfo *dir_private(resdb *, int, void *)
{
    return err_set(ERR_TYPE_RAP, 1);
}

const resdb_ops dir_ops = {dir_create,  dir_delete, dir_update,     dir_append, dir_retrieve,
                           dir_retlist, dir_getids, dir_modtime,    dir_close,  dir_disable_io,
                           dir_begin,   dir_end,    dir_check_idle, dir_private};

errinfo *new_handle(resdb **db)
{
    auto *s = new dir_state();
    s->lock = kp_mutex_new();
    s->cache = init_rescache();
    auto *h = (resdb *)calloc(1, sizeof(resdb));
    if (h == nullptr || s->lock == nullptr) {
        if (s->lock != nullptr) kp_mutex_destroy(s->lock);
        destroy_rescache(s->cache);
        delete s;
        free(h);
        return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    }
    h->priv = s;
    h->ops = &dir_ops;
    *db = h;
    return nullptr;
}

// Adds one folder to s and loads it.
errinfo *add_folder(dir_state *s, attr *a, int flags, mode_t mode)
{
    auto *f = new folder();
    f->has_path = true;
    f->path = a->name;
    while (f->path.size() > 1 && f->path.back() == '/')
        f->path.pop_back();
    f->trans = f->path + "/etrans";
    f->tolerant = (flags & RESDB_OPEN_TOLERANT) != 0;
    f->flags = flags | RESDB_OPEN_NOLOCK;
    f->dmode = mode;
    f->fmode = mode & ~(mode_t)0111;
    f->types = vallist_dup(a->values);
    f->typed = a->values != nullptr;
    size_t at = 0;
    while (at < s->folders.size() && strcasecmp(s->folders[at]->path.c_str(), f->path.c_str()) < 0)
        at++;
    if (at < s->folders.size() && strcasecmp(s->folders[at]->path.c_str(), f->path.c_str()) == 0) {
        free_folder(f);
        return err_set(ERR_TYPE_RAP, 3);
    }
    s->folders.insert(s->folders.begin() + (long)at, f);
    return load_folder(s, f, s->cache);
}

} // namespace

errinfo *resdb_dir(attrlist folders, int flags, mode_t mode, resdb **db)
{
    if (db == nullptr)
        return msg_create(85111, DIR_CODE,
                          "Unable to create a directory based resource database handle: the "
                          "resource database handle pointer passed is null.");
    if (!((flags & RESDB_OPEN_ADD) != 0 && *db != nullptr && (*db)->ops == &dir_ops)) {
        errinfo *e = new_handle(db);
        if (e != nullptr) return e;
    }
    dir_state *s = dstate(*db);
    s->flags = flags;
    errinfo *first = nullptr;
    kp_mutex_lock(s->lock);
    for (attr *a = folders; a != nullptr; a = a->next) {
        errinfo *e = add_folder(s, a, flags, mode);
        if (e == nullptr) continue;
        if (first == nullptr) first = e;
        if ((flags & RESDB_OPEN_TOLERANT) == 0) break;
    }
    kp_mutex_unlock(s->lock);
    if (first != nullptr && (flags & RESDB_OPEN_TOLERANT) == 0) resdb_close(db);
    return first;
}

errinfo *resdb_mem(vallist types, resdb **db)
{
    if (db == nullptr)
        return msg_create(85112, DIR_CODE,
                          "Unable to create an in-memory RAP database: the resource database "
                          "handle pointer passed is null.");
    errinfo *e = new_handle(db);
    if (e != nullptr) return e;
    auto *f = new folder();
    f->types = vallist_dup(types);
    f->typed = types != nullptr;
    f->flags = 2;
    dstate(*db)->folders.push_back(f);
    return nullptr;
}

errinfo *resdb_server_open(vallist types, const char *folder_path, int flags, int iface, resdb **db)
{
    if (iface != 2) return msg_create(113654, 35001, "Requested RAP interface is not supported.");
    if (folder_path == nullptr) return err_set(ERR_TYPE_RAP, 17);
    attrlist one = nullptr;
    attrlist_add(&one, folder_path, nullptr);
    for (val *v = types; v != nullptr; v = v->next)
        attrlist_add(&one, folder_path, v->text);
    errinfo *e = resdb_dir(one, flags, 0700, db);
    attrlist_free(one);
    return e;
}

int resdb_is_dirdb(const resdb *db)
{
    return db != nullptr && db->ops == &dir_ops;
}

errinfo *dirdb_res_create(resdb *db, resource *r)
{
    if (!resdb_is_dirdb(db))
        return msg_create(88563, DIR_CODE,
                          "Unable to create a resource because the resource database is not "
                          "directory based.");
    dir_state *s = dstate(db);
    if (s == nullptr) return DIR_NULL(85114, "create a resource in");
    return create_resource(s, r, false);
}

errinfo *dirdb_res_delete(resdb *db, resource *r)
{
    if (!resdb_is_dirdb(db))
        return msg_create(88564, DIR_CODE,
                          "Unable to delete a resource because the resource database is not "
                          "directory based.");
    dir_state *s = dstate(db);
    if (s == nullptr)
        return null_handle(85116,
                           "Unable to delete a resource from a directory based resource database for private "
                           "data: the resource database handle is null.");
    return remove_resource(s, r, false);
}
