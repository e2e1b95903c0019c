/*
** Remote path resolution from the mount table: the longest mount point above
** the path's absolute form decides, and an NFS ("host:path") or share
** ("//host/path") device turns the path into its remote form.
*/
#include "bxr/lib/resdb/rpath.h"

#include "liblocal/kp_alloc.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

/* The absolute form of path with the links of its existing part resolved; false when resolution fails. */
static bool absolute_form(const char *path, std::string *out)
{
    std::string p = path;
    size_t cut = p.size();
    for (;;) {
        std::string lead = cut == 0 && p[0] == '/' ? std::string("/") : p.substr(0, cut);
        kpstat st;
        if (!lead.empty() && kp_lstat(lead.c_str(), &st) == 0) {
            // The existing part's own link is followed too (a link into a mount); a dangling one is kept.
            char buf[12288];
            const char *full = fullpath2(lead.c_str(), buf, sizeof buf, FULLPATH_FOLLOW);
            if (full == nullptr) full = fullpath(lead.c_str());
            if (full == nullptr) return false;
            std::string rest = p.substr(cut);
            *out = full;
            if (!out->empty() && out->back() == '/' && !rest.empty() && rest[0] == '/') out->pop_back();
            *out += rest;
            return true;
        }
        if (cut == 0) break;
        size_t slash = p.rfind('/', cut - 1);
        if (slash == std::string::npos) break;
        cut = slash;
    }
    // Nothing of a relative path exists: it lies below the current folder.
    const char *cwd = fullpath(".");
    if (cwd == nullptr) return false;
    *out = cwd;
    if (out->empty() || out->back() != '/') *out += '/';
    *out += p;
    return true;
}

/* Length of mount point dir when it lies above path at a component boundary, else 0. */
static size_t match_length(const char *dir, const std::string &path)
{
    size_t n = strlen(dir);
    if (n == 0) return 0;
    if (strcmp(dir, "/") == 0) return path[0] == '/' ? 1 : 0;
    if (path.compare(0, n, dir) != 0) return 0;
    return path.size() == n || path[n] == '/' ? n : 0;
}

int bxr_rpath(char **path, char **host, int verbosity)
{
    if (path == nullptr || *path == nullptr || **path == '\0') return 0;
    std::string abs;
    if (!absolute_form(*path, &abs)) return 0;
    const char *table = kp_mount_mtab_path();
    FILE *f = kp_setmntent(table, "r");
    if (f == nullptr) {
        errinfo *e = msg_create(86927, 55000, "Unable to open mount table '%s'.\n", STX_KIND_PATH, table);
        err_print(e);
        err_free(e);
        return 0;
    }
    std::string device;
    size_t best = 0;
    for (kp_mntent *m; (m = kp_getmntent(f)) != nullptr;) {
        size_t n = m->mnt_dir != nullptr ? match_length(m->mnt_dir, abs) : 0;
        if (n > 0 && n >= best) {
            best = n;
            device = m->mnt_fsname != nullptr ? m->mnt_fsname : "";
        }
    }
    kp_endmntent(f);
    if (best == 0) return 0;
    std::string rhost, rpath;
    size_t colon = device.find(':');
    if (device.compare(0, 2, "//") == 0) {
        size_t slash = device.find('/', 2);
        rhost = device.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        rpath = slash == std::string::npos ? "" : device.substr(slash);
    } else if (colon != std::string::npos && colon > 0) {
        rhost = device.substr(0, colon);
        rpath = device.substr(colon + 1);
    } else {
        return 0;
    }
    if (rhost.empty()) return 0;
    std::string rest = abs.substr(best);
    std::string remote = rpath;
    if (!rest.empty() && rest[0] != '/') {
        if (!remote.empty() && remote.back() != '/') remote += '/';
    } else if (!rest.empty() && !remote.empty() && remote.back() == '/') {
        remote.pop_back();
    }
    remote += rest;
    if (remote.empty()) remote.push_back('/'); // not = "/", which GCC 12 warns of wrongly (-Wrestrict)
    if (verbosity == 1) {
        errinfo *e = msg_create(4181, 1000, "Path %s is within %s:%s\n", STX_KIND_PATH, abs.c_str(),
                                STX_KIND_HOST, rhost.c_str(), STX_KIND_PATH, rpath.c_str());
        err_print(e);
        err_free(e);
    } else if (verbosity != 0) {
        errinfo *e = msg_create(4182, 1000, "Path %s is within %s:%s (remote path %s)\n", STX_KIND_PATH,
                                abs.c_str(), STX_KIND_HOST, rhost.c_str(), STX_KIND_PATH, rpath.c_str(),
                                STX_KIND_PATH, remote.c_str());
        err_print(e);
        err_free(e);
    }
    *path = xstrdup(remote.c_str());
    if (host != nullptr) *host = get_primaryhostname(rhost.c_str());
    return 1;
}

void cifs_disconnect(const char *) {}

int cifs_connect(const char *)
{
    return 0;
}
