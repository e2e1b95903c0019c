/*
** Snapshots of storage units in our appliance client library: a snapshot is a
** clone of the unit's tree kept under ".zqpstub/snapshots/<unit>/<name>", with
** its times and size in "<name>.info" beside it.
*/
#include "platform/quoralink/ql_internal.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

struct snap_info {
    int64_t created = 0; /* seconds since 1970 */
    int64_t expires = 0; /* 0 = never */
    uint64_t size = 0;   /* bytes of the unit when taken */
};

bool valid_name(const char *n)
{
    return n && *n && n[0] != '.' && strlen(n) < sizeof(((zqp_snapshot_t *)nullptr)->name) && !strchr(n, '/');
}

std::string snap_dir(const std::string &unit)
{
    return ".zqpstub/snapshots/" + unit;
}

int read_info(ql_appliance *a, const std::string &unit, const std::string &name, snap_info *si)
{
    int fd;
    int rc = ql_open_at(a, snap_dir(unit) + "/" + name + ".info", O_RDONLY, 0, &fd);
    if (rc) return rc;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    buf[n > 0 ? n : 0] = '\0';
    long long c = 0, e = 0;
    unsigned long long s = 0;
    sscanf(buf, "created=%lld\nexpires=%lld\nsize=%llu", &c, &e, &s);
    si->created = c;
    si->expires = e;
    si->size = s;
    return 0;
}

int write_info(ql_appliance *a, const std::string &unit, const std::string &name, const snap_info &si)
{
    int fd;
    int rc = ql_open_at(a, snap_dir(unit) + "/" + name + ".info", O_WRONLY | O_CREAT | O_TRUNC, 0600, &fd);
    if (rc) return rc;
    char buf[256];
    int n = snprintf(buf, sizeof(buf), "created=%lld\nexpires=%lld\nsize=%llu\n", (long long)si.created,
                     (long long)si.expires, (unsigned long long)si.size);
    bool ok = write(fd, buf, (size_t)n) == n;
    close(fd);
    return ok ? 0 : ql_fail(ZQP_ERR_SYSCALL, "snapshot information not written");
}

uint64_t tree_size(ql_appliance *a, const std::string &rel)
{
    struct stat st;
    if (ql_lstat(a, rel, &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return (uint64_t)st.st_size;
    uint64_t total = 0;
    std::vector<ql_entry> entries;
    ql_list(a, rel, &entries);
    for (const ql_entry &e : entries) total += tree_size(a, rel + "/" + e.name);
    return total;
}

int mkdir_in(ql_appliance *a, const std::string &rel)
{
    int dirfd;
    std::string leaf;
    int rc = ql_open_parent(a, rel, &dirfd, &leaf);
    if (rc) return rc;
    if (mkdirat(dirfd, leaf.c_str(), 0700) != 0 && errno != EEXIST)
        rc = ql_fail(ql_errno_code(errno), "'%s': %s", rel.c_str(), strerror(errno));
    ql_close_parent(a, dirfd);
    return rc;
}

/* Starts a snapshot call: connection, unit check; 0 or a code. */
int snap_call(ql_call *call, stub_fn *fn, int cd, const char *unit, const char *name, ql_conn **c, const char *extra)
{
    zqp_path_t p = {unit, ""};
    char more[200];
    snprintf(more, sizeof(more), "name=%s %s", name ? name : "(null)", extra ? extra : "");
    ql_rpath rp;
    int rc = ql_conn_call(call, fn, cd, &p, c, &rp, more);
    if (rc == 0 && rp.parts.size() != 1) rc = ql_fail(ZQP_ERR_INVALID, "no storage unit named");
    struct stat st;
    if (rc == 0) rc = ql_lstat((*c)->app, rp.rel, &st);
    if (rc == 0 && !S_ISDIR(st.st_mode)) rc = ql_fail(ZQP_ERR_NOENT, "'%s' is not a storage unit", unit);
    return rc;
}

} // namespace

extern "C" {

int zqp_snapshot_create(int cd, const char *unit, const char *name, uint64_t expire_time, uint32_t flags)
{
    STUB_FN(fn, "zqp_snapshot_create");
    ql_call call;
    ql_conn *c;
    char extra[64];
    QL_ARGS(extra, "expire=%llu flags=%u", (unsigned long long)expire_time, flags);
    int rc = snap_call(&call, &fn, cd, unit, name, &c, extra);
    if (rc == 0 && !valid_name(name)) rc = ql_fail(ZQP_ERR_INVALID, "invalid snapshot name");
    snap_info si;
    if (rc == 0 && read_info(c->app, unit, name, &si) == 0) rc = ql_fail(ZQP_ERR_EXISTS, "snapshot '%s' exists", name);
    if (rc == 0) rc = mkdir_in(c->app, ".zqpstub/snapshots");
    if (rc == 0) rc = mkdir_in(c->app, snap_dir(unit));
    if (rc == 0) rc = ql_clone_tree(c->app, unit, snap_dir(unit) + "/" + name, false);
    if (rc == 0) {
        si.created = ql_now();
        si.expires = (int64_t)expire_time;
        si.size = tree_size(c->app, unit);
        rc = write_info(c->app, unit, name, si);
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_snapshot_expire(int cd, const char *unit, const char *name, uint64_t expire_time, uint32_t flags)
{
    STUB_FN(fn, "zqp_snapshot_expire");
    ql_call call;
    ql_conn *c;
    char extra[64];
    QL_ARGS(extra, "expire=%llu flags=%u", (unsigned long long)expire_time, flags);
    int rc = snap_call(&call, &fn, cd, unit, name, &c, extra);
    snap_info si;
    if (rc == 0 && !valid_name(name)) rc = ql_fail(ZQP_ERR_INVALID, "invalid snapshot name");
    if (rc == 0) rc = read_info(c->app, unit, name, &si);
    if (rc == 0) {
        si.expires = expire_time ? (int64_t)expire_time : ql_now();
        /* An expired snapshot keeps its entry but gives its space back. */
        if (si.expires <= ql_now()) ql_remove_tree(c->app, snap_dir(unit) + "/" + name);
        rc = write_info(c->app, unit, name, si);
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_snapshot_rename(int cd, const char *unit, const char *old_name, const char *new_name, uint32_t flags)
{
    STUB_FN(fn, "zqp_snapshot_rename");
    ql_call call;
    ql_conn *c;
    char extra[128];
    QL_ARGS(extra, "new=%s flags=%u", new_name ? new_name : "(null)", flags);
    int rc = snap_call(&call, &fn, cd, unit, old_name, &c, extra);
    snap_info si, other;
    if (rc == 0 && (!valid_name(old_name) || !valid_name(new_name))) rc = ql_fail(ZQP_ERR_INVALID, "invalid snapshot name");
    if (rc == 0) rc = read_info(c->app, unit, old_name, &si);
    if (rc == 0 && read_info(c->app, unit, new_name, &other) == 0)
        rc = ql_fail(ZQP_ERR_EXISTS, "snapshot '%s' exists", new_name);
    if (rc == 0) {
        int dirfd;
        std::string leaf;
        std::string d = snap_dir(unit);
        rc = ql_open_parent(c->app, d + "/x", &dirfd, &leaf);
        if (rc == 0) {
            if (renameat(dirfd, old_name, dirfd, new_name) != 0 && errno != ENOENT)
                rc = ql_fail(ql_errno_code(errno), "rename snapshot: %s", strerror(errno));
            if (rc == 0 && renameat(dirfd, (std::string(old_name) + ".info").c_str(), dirfd,
                                    (std::string(new_name) + ".info").c_str()) != 0)
                rc = ql_fail(ql_errno_code(errno), "rename snapshot: %s", strerror(errno));
            ql_close_parent(c->app, dirfd);
        }
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

int zqp_snapshot_list(int cd, const char *unit, zqp_snapshot_list_t *list, uint32_t flags)
{
    STUB_FN(fn, "zqp_snapshot_list");
    ql_call call;
    ql_conn *c;
    char extra[32];
    QL_ARGS(extra, "flags=%u", flags);
    int rc = snap_call(&call, &fn, cd, unit, "-", &c, extra);
    if (rc == 0 && (!list || !list->entries)) rc = ql_fail(ZQP_ERR_INVALID, "no list area");
    if (rc == 0) {
        std::vector<ql_entry> entries;
        std::vector<std::string> names;
        if (ql_list(c->app, snap_dir(unit), &entries) == 0)
            for (const ql_entry &e : entries)
                if (e.name.size() > 5 && e.name.compare(e.name.size() - 5, 5, ".info") == 0)
                    names.push_back(e.name.substr(0, e.name.size() - 5));
        std::sort(names.begin(), names.end());
        int n = 0;
        for (const std::string &name : names) {
            snap_info si;
            if (n >= ZQP_SNAPSHOT_MAX || read_info(c->app, unit, name, &si) != 0) continue;
            zqp_snapshot_t *e = &list->entries[n++];
            memset(e, 0, sizeof(*e));
            snprintf(e->name, sizeof(e->name), "%s", name.c_str());
            e->create_time = si.created;
            e->delete_time = si.expires;
            e->size = si.size;
            e->status = si.expires && si.expires <= ql_now() ? 1 : 0;
        }
        list->count = n;
    }
    ql_conn_release(c);
    return ql_finish(&call, rc);
}

} // extern "C"
