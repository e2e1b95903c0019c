/*
** Cluster-map back-end of cluster awareness: the text of the cluster map
** command (or of its cache file) gives the cluster, this node's name and
** the paths each virtual host owns; from it come the path map, the local
** virtual hosts and the mounts of owned paths.
*/
#include "agentbase/cluster/clu.h"
#include "agentbase/cluster/clu_internal.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define LC_COMMAND "/usr/sbin/lcmap"
#define LC_CACHE_NAME "lcmap.out"
/* Root's own folder: the cache is read in place of the command, so no one else may write it. */
#define LC_CACHE_DIR_DEFAULT "/var/cache/"
#define LC_NAME 64
#define LC_VALUE 12288
#define LC_MAX_VHOSTS 256

typedef struct Lc_fspath_vhost {
    char *fspath;    /* as written in the cluster map text, marked form */
    char ipaddr[46]; /* one address of the host */
    char *vhostname;
    struct Lc_fspath_vhost *next;
} Lc_fspath_vhost;

typedef struct lc_name {
    char *name;
    struct lc_name *next;
} lc_name;

typedef struct lc_mount {
    kp_mntent ent; /* copy of the entry; options "" when none */
    char *dir;     /* its folder as written */
    struct lc_mount *next;
} lc_mount;

static int lc_init_done;
static int lc_active;
static char Lc_cluname[LC_NAME];
static char Lc_nodename[LC_NAME];
static char lc_interface_version[LC_NAME];
static int Lc_use_local_vhost_list;
static char lc_instname[LC_NAME];
static Lc_fspath_vhost *lc_map;
static lc_name *lc_local;
static lc_mount *lc_mounts;
static int lc_mounts_built;
static lc_name *lc_walk;
static int lc_walk_first = 1;
static char lc_walk_name[LC_NAME];
static char lc_cache_dir[4096];

void clu_set_lc_cache_dir(const char *dir)
{
    kp_strlcpy(lc_cache_dir, dir != nullptr ? dir : "", sizeof lc_cache_dir);
}

int get_lc_map_cache_fname(char *buffer)
{
    char dir[4096];
    const char *folder =
        lc_cache_dir[0] != '\0' ? lc_cache_dir : clu_fixed_path(LC_CACHE_DIR_DEFAULT, dir, sizeof dir);
    int n = snprintf(buffer, 4096, "%s%s", folder, LC_CACHE_NAME);
    // A cut name is another file: it is never read, written or removed.
    if (n < 0 || n >= 4096) {
        buffer[0] = '\0';
        if (KP_DEBUG_ON(7)) debugprintf("The cache file name in %s is too long\n", folder);
        return -1;
    }
    return 0;
}

static void free_map(void)
{
    while (lc_map != nullptr) {
        Lc_fspath_vhost *n = lc_map->next;
        free(lc_map->fspath);
        free(lc_map->vhostname);
        free(lc_map);
        lc_map = n;
    }
}

static void free_names(lc_name **list)
{
    while (*list != nullptr) {
        lc_name *n = (*list)->next;
        free((*list)->name);
        free(*list);
        *list = n;
    }
}

static void free_mounts(void)
{
    while (lc_mounts != nullptr) {
        lc_mount *n = lc_mounts->next;
        free(lc_mounts->ent.mnt_fsname);
        free(lc_mounts->ent.mnt_dir);
        free(lc_mounts->ent.mnt_type);
        free(lc_mounts->ent.mnt_opts);
        free(lc_mounts->dir);
        free(lc_mounts);
        lc_mounts = n;
    }
    lc_mounts_built = 0;
}

static void create_mntent_list(void)
{
    lc_mounts_built = 1;
    FILE *t = kp_setmntent(kp_mount_mtab_path(), "r");
    if (t == nullptr) return;
    kp_mntent *e;
    while ((e = kp_getmntent(t)) != nullptr) {
        if (e->mnt_dir == nullptr || e->mnt_fsname == nullptr || e->mnt_type == nullptr) continue;
        const char *opts = e->mnt_opts != nullptr ? e->mnt_opts : "";
        if (strstr(e->mnt_type, "ignore") != nullptr || strstr(opts, "ignore") != nullptr) continue;
        lc_mount *m = (lc_mount *)xcalloc(1, sizeof *m);
        m->ent = *e;
        m->ent.mnt_fsname = xstrdup(e->mnt_fsname);
        m->ent.mnt_dir = xstrdup(e->mnt_dir);
        m->ent.mnt_type = xstrdup(e->mnt_type);
        m->ent.mnt_opts = xstrdup(opts);
        m->dir = xstrdup(e->mnt_dir);
        m->next = lc_mounts;
        lc_mounts = m;
    }
    kp_endmntent(t);
}

/* Canonical name into canon (LC_NAME bytes) and the address list (caller frees); -1 when it does not resolve.
 */
static int lookup(const char *host, char *canon, struct addrinfo **res)
{
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    *res = nullptr;
    int rc = kp_getaddrinfo(host, nullptr, &hints, res);
    if (rc != 0 || *res == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("Failed to lookup host %s: %s\n", host, gai_strerror(rc));
        kp_freeaddrinfo(*res);
        *res = nullptr;
        return -1;
    }
    kp_strlcpy(canon, (*res)->ai_canonname != nullptr ? (*res)->ai_canonname : host, LC_NAME);
    return 0;
}

static int add_name(lc_name **list, const char *name)
{
    lc_name **end = list;
    for (; *end != nullptr; end = &(*end)->next)
        if (strcmp((*end)->name, name) == 0) return 0;
    *end = (lc_name *)xcalloc(1, sizeof **end);
    (*end)->name = xstrdup(name);
    return 1;
}

static void add_local_vhost(const char *host)
{
    char canon[LC_NAME];
    struct addrinfo *res;
    if (lookup(host, canon, &res) != 0) return;
    kp_freeaddrinfo(res);
    if (add_name(&lc_local, canon) && strcmp(host, canon) != 0) add_name(&lc_local, host);
}

/* Appends one element per address of name; 1 when something was appended. */
static int record_path(const char *path, const char *name)
{
    if (path[0] != '\0')
        for (Lc_fspath_vhost *e = lc_map; e != nullptr; e = e->next)
            if (strcmp(e->fspath, path) == 0 && strcmp(e->vhostname, name) == 0) return 0;
    char canon[LC_NAME];
    struct addrinfo *res;
    if (lookup(name, canon, &res) != 0) return 0;
    Lc_fspath_vhost **end = &lc_map;
    while (*end != nullptr)
        end = &(*end)->next;
    int added = 0;
    for (struct addrinfo *a = res; a != nullptr; a = a->ai_next) {
        Lc_fspath_vhost *e = (Lc_fspath_vhost *)xcalloc(1, sizeof *e);
        e->fspath = xstrdup(path);
        e->vhostname = xstrdup(name);
        getnameinfo(a->ai_addr, a->ai_addrlen, e->ipaddr, sizeof e->ipaddr, nullptr, 0, NI_NUMERICHOST);
        *end = e;
        end = &e->next;
        added = 1;
    }
    kp_freeaddrinfo(res);
    return added;
}

static int validate_and_massage_fspath(const char *path)
{
    if (Lc_cluname[0] != '\0') return 1;
    char exp[LC_VALUE];
    if (clu_expand_path(path, exp, sizeof exp) != 0) return 0;
    kpstat st;
    if (kp_lstat(exp, &st) != 0) return 0;
    if (S_ISCHR(st.st.st_mode)) return 1;
    if (!lc_mounts_built) create_mntent_list();
    for (lc_mount *m = lc_mounts; m != nullptr; m = m->next)
        if (strcmp(m->dir, exp) == 0) return 1;
    return 0;
}

/*
** Next value of a line at *p: it ends at ';' (*semi set), or at ',' or '"'
** with the blanks after them; one that reaches the end of the line is empty.
*/
static void get_attr_val(const char **p, char *out, size_t size, int *semi)
{
    const char *s = *p;
    size_t n = 0;
    *semi = 0;
    out[0] = '\0';
    while (s[n] != '\0' && s[n] != ';' && s[n] != ',' && s[n] != '"')
        n++;
    if (s[n] == '\0') {
        if (KP_DEBUG_ON(7)) debugprintf("%s: problem reading attribute value.\n", __func__);
        *p = s + n;
        return;
    }
    kp_strlcpy(out, s, n + 1 < size ? n + 1 : size);
    *semi = s[n] == ';';
    s += n + 1;
    if (!*semi)
        while (*s == ' ' || *s == '\t')
            s++;
    *p = s;
}

static void owned_paths(const char *p, const char *host)
{
    char value[LC_VALUE], path[LC_VALUE];
    for (;;) {
        int semi;
        get_attr_val(&p, value, sizeof value, &semi);
        size_t len;
        if (value[0] == '\0') {
            path[0] = '\0';
        } else if (kp_mbs_to_mbts(path, value, sizeof path, &len) != 0) {
            if (KP_DEBUG_ON(7)) debugprintf("Could not convert fspath to MBTS\n");
            return;
        }
        if (path[0] != '\0' && !validate_and_massage_fspath(path)) {
            if (KP_DEBUG_ON(1)) debugprintf("%s is not a valid path\n", path);
        } else if (host[0] != '\0') {
            char canon[LC_NAME];
            struct addrinfo *res;
            if (lookup(host, canon, &res) == 0) {
                kp_freeaddrinfo(res);
                if (record_path(path, canon) && strcmp(host, canon) != 0) record_path(path, host);
            }
        }
        if (semi || value[0] == '\0') return;
    }
}

/* Decodes one line; -1 ends the reading with failure. */
static int decode_line(const char *line, char *host, int *local_seen)
{
    if (line[0] == '\0' || line[0] == '#') return 0;
    const char *colon = strchr(line, ':');
    if (colon == nullptr) {
        if (KP_DEBUG_ON(7)) debugprintf("get_attr_name: problem reading attribute name.\n");
        return 0;
    }
    size_t nlen = (size_t)(colon - line);
    const char *p = colon + 1;
    while (*p == ' ' || *p == '\t')
        p++;
    char value[LC_VALUE];
    int semi;
#define IS(name) (nlen == strlen(name) && strncmp(line, name, nlen) == 0)
    if (IS("owned paths")) {
        owned_paths(p, host);
        return 0;
    }
    get_attr_val(&p, value, sizeof value, &semi);
    if (IS("clu_type")) {
        if (strcmp(value, "BXR_LC_TYPE") != 0) return -1;
        lc_active = 1;
    } else if (IS("clu_name")) {
        kp_strlcpy(Lc_cluname, value, sizeof Lc_cluname);
    } else if (IS("interface version")) {
        kp_strlcpy(lc_interface_version, value, sizeof lc_interface_version);
    } else if (IS("nodename")) {
        kp_strlcpy(Lc_nodename, value, sizeof Lc_nodename);
    } else if (IS("hostname")) {
        kp_strlcpy(host, value, LC_NAME);
    } else if (IS("local")) {
        *local_seen = 1;
        Lc_use_local_vhost_list = 1;
        if (strcmp(value, "TRUE") == 0 && host[0] != '\0') add_local_vhost(host);
    }
#undef IS
    return 0;
}

static size_t line_size(void)
{
    const char *v = kp_getenv("BXR_LCMAP_LINE_SIZE");
    long n = v != nullptr ? strtol(v, nullptr, 10) : 0;
    return n < 4096 ? 4096 : (size_t)n;
}

/* One line without its newline; a full buffer ends the line early. -1 at the end of the text. */
static int read_line(FILE *in, char *buf, size_t size)
{
    size_t n = 0;
    int errors = 0, c = 0;
    while (n + 1 < size) {
        c = fgetc(in);
        if (c == EOF) {
            if (ferror(in) && (errno == EINTR || ++errors < 3)) {
                clearerr(in);
                continue;
            }
            break;
        }
        if (c == '\n') break;
        buf[n++] = (char)c;
    }
    buf[n] = '\0';
    return n == 0 && c == EOF ? -1 : 0;
}

int clu_lc_read_map(FILE *in)
{
    size_t size = line_size();
    char *line = (char *)xmalloc(size);
    char host[LC_NAME] = "";
    int local_seen = 0, result = 0;
    while (read_line(in, line, size) == 0)
        if (decode_line(line, host, &local_seen) != 0) {
            result = -1;
            break;
        }
    if (result == 0 && !local_seen)
        for (Lc_fspath_vhost *e = lc_map; e != nullptr; e = e->next)
            add_local_vhost(e->vhostname);
    free(line);
    return result;
}

static void command_path(char *buf, size_t size)
{
    clu_fixed_path(LC_COMMAND, buf, size);
}

static FILE *start_command(const char *cmd)
{
    char *argv[] = {(char *)cmd, nullptr};
    char line[4200];
    if (command_string(argv, 1, line, sizeof line) == nullptr) {
        if (KP_DEBUG_ON(7)) debugprintf("Error formatting command %s ...\n", cmd);
        return nullptr;
    }
    FILE *p = popen(line, "r");
    if (p == nullptr && KP_DEBUG_ON(7)) debugprintf("Error popen'ing buffer %s: %s\n", line, strerror(errno));
    return p;
}

/* 1 when st belongs to root or to this process's user and no one else may write it. */
static int trusted(const struct stat *st)
{
    return (st->st_uid == 0 || st->st_uid == geteuid()) && (st->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/* The cache opened for reading when it and its folder pass the owner and mode checks; null otherwise. */
static FILE *open_cache(const char *path)
{
    char dir[4096];
    kp_strlcpy(dir, path, sizeof dir);
    char *slash = strrchr(dir, '/');
    if (slash != nullptr) slash[slash == dir ? 1 : 0] = '\0';
    struct stat dst, fst;
    if (stat(slash != nullptr ? dir : ".", &dst) != 0 || !trusted(&dst)) {
        if (KP_DEBUG_ON(1))
            debugprintf("clu_init_lc: folder of %s may be written by others - not read\n", path);
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || !trusted(&fst)) {
        if (KP_DEBUG_ON(1)) debugprintf("clu_init_lc: %s may be written by others - not read\n", path);
        close(fd);
        return nullptr;
    }
    if (kp_lockfile(fd, KP_LOCK_SHARED) != 0) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        kp_unlockfile(fd);
        close(fd);
        return nullptr;
    }
    /* A byte-order mark is no part of the text. */
    int c1 = fgetc(f), c2 = fgetc(f), c3 = fgetc(f);
    if (!(c1 == 0xEF && c2 == 0xBB && c3 == 0xBF)) rewind(f);
    return f;
}

static int get_lc_fspath_vhost_map(void)
{
    char cmd[4096], cache[4096];
    command_path(cmd, sizeof cmd);
    if (access(cmd, X_OK) != 0) {
        if (KP_DEBUG_ON(7)) debugprintf("No access to file %s: %s \n", cmd, strerror(errno));
        return -1;
    }
    kpstat st;
    int result = -1;
    if (get_lc_map_cache_fname(cache) != 0 || kp_stat(cache, &st) != 0) {
        FILE *p = start_command(cmd);
        if (p == nullptr) return -1;
        result = clu_lc_read_map(p);
        pclose(p);
    } else {
        FILE *f = open_cache(cache);
        if (f == nullptr) return -1;
        result = clu_lc_read_map(f);
        kp_unlockfile(fileno(f));
        fclose(f);
    }
    return result;
}

void clu_init_lc(void)
{
    Lc_cluname[0] = '\0';
    free_map();
    free_names(&lc_local);
    free_mounts();
    Lc_use_local_vhost_list = 0;
    lc_walk = nullptr;
    if (get_lc_fspath_vhost_map() != 0 && KP_DEBUG_ON(7))
        debugprintf("\nclu_init_lc(): Can't build fspath_vhost_map...\n");
    lc_init_done = 1;
}

static void lc_ready(void)
{
    if (!lc_init_done) clu_init_lc();
}

int clu_is_cluster_host_lc(void)
{
    lc_ready();
    return lc_active;
}

const char *clu_dflt_name_lc(void)
{
    lc_ready();
    return Lc_cluname[0] != '\0' ? Lc_cluname : nullptr;
}

int clu_has_cfs_lc(void)
{
    lc_ready();
    return Lc_cluname[0] != '\0';
}

char *kp_getlocalhost_lc(char *buffer, size_t len)
{
    lc_ready();
    if (Lc_nodename[0] != '\0') {
        kp_strlcpy(buffer, Lc_nodename, len);
        return buffer;
    }
    return kp_getlocalhost(buffer, len);
}

void clu_set_bqinstname_lc(const char *name)
{
    kp_strlcpy(lc_instname, name != nullptr ? name : "", sizeof lc_instname);
}

/* Both names copied, so that the match may cut them. */
static int names_match(const char *a, const char *b, int (*cmp)(const char *, const char *))
{
    char x[LC_NAME], y[LC_NAME];
    kp_strlcpy(x, a, sizeof x);
    kp_strlcpy(y, b, sizeof y);
    return clu_hosts_matchbyname(x, y, cmp);
}

int clu_is_localvirthost_lc(const char *host)
{
    lc_ready();
    if (host == nullptr || host[0] == '\0') return 0;
    if (lc_instname[0] != '\0' && names_match(lc_instname, host, clu_hostname_cmp)) return 1;
    int match = 0;
    if (Lc_use_local_vhost_list) {
        for (lc_name *n = lc_local; n != nullptr && !match; n = n->next)
            match = names_match(host, n->name, clu_hostname_cmp);
    } else {
        for (Lc_fspath_vhost *e = lc_map; e != nullptr && !match; e = e->next)
            match = names_match(host, e->vhostname, clu_hostname_cmp);
    }
    if (!match) return 0;
    if (Kp_ifaddrs_cache_nics) return 1;
    char addr[KP_INET_HOST_SIZE];
    if (kp_inet_htop(host, addr, sizeof addr) == nullptr) kp_strlcpy(addr, host, sizeof addr);
    kp_inet_addr a;
    if (kp_inet_pton(addr, &a) != 0) return 1;
    return kp_is_myaddress(&a);
}

/* The element whose path covers path the longest (first on ties), or null. */
static Lc_fspath_vhost *search_by_max_fspath_lc(const char *path)
{
    Lc_fspath_vhost *best = nullptr;
    size_t best_len = 0;
    for (Lc_fspath_vhost *e = lc_map; e != nullptr; e = e->next) {
        size_t len = preflen(path, e->fspath);
        if (len > best_len) {
            best_len = len;
            best = e;
        }
    }
    return best;
}

static int expand(const char *path, char *out, size_t size)
{
    char copy[LC_VALUE];
    kp_strlcpy(copy, path, sizeof copy);
    return clu_expand_path(copy, out, size);
}

int clu_pathl_getvhosts_lc(const char *path, char **names, size_t len)
{
    lc_ready();
    if (path == nullptr || path[0] == '\0') return 0;
    char exp[LC_VALUE];
    if (expand(path, exp, sizeof exp) != 0) return 0;
    Lc_fspath_vhost *best = search_by_max_fspath_lc(exp);
    if (best == nullptr) return 0;
    int count = 0;
    for (Lc_fspath_vhost *e = lc_map; e != nullptr && count < LC_MAX_VHOSTS; e = e->next) {
        if (strcmp(e->fspath, best->fspath) != 0 || !clu_is_localvirthost_lc(e->vhostname)) continue;
        int taken = 0;
        for (int i = 0; i < count && !taken; i++)
            taken = names_match(names[i], e->vhostname, clu_hostname_cmp);
        if (taken) continue;
        names[count] = (char *)xmalloc(len);
        kp_strlcpy(names[count++], e->vhostname, len);
    }
    return count;
}

char *get_vhost_by_path_lc(const char *path, char *buffer, size_t len)
{
    lc_ready();
    if (path == nullptr || path[0] == '\0') return nullptr;
    if (Lc_cluname[0] != '\0') {
        kp_strlcpy(buffer, Lc_cluname, len);
        return buffer;
    }
    char exp[LC_VALUE];
    Lc_fspath_vhost *best = expand(path, exp, sizeof exp) == 0 ? search_by_max_fspath_lc(exp) : nullptr;
    if (best != nullptr && best->vhostname != nullptr) {
        kp_strlcpy(buffer, best->vhostname, len);
        return buffer;
    }
    if (len > 0) buffer[0] = '\0';
    return nullptr;
}

int match_host_by_path_lc(const char *path, const char *host, size_t len)
{
    lc_ready();
    char node[LC_NAME];
    kp_getlocalhost_lc(node, len < sizeof node ? len : sizeof node);
    if (path != nullptr && path[0] != '\0') {
        char exp[LC_VALUE];
        Lc_fspath_vhost *best = expand(path, exp, sizeof exp) == 0 ? search_by_max_fspath_lc(exp) : nullptr;
        if (best != nullptr) {
            if (best->fspath[0] == '\0') return 0;
            for (Lc_fspath_vhost *e = lc_map; e != nullptr; e = e->next)
                if (strcmp(e->fspath, best->fspath) == 0 && names_match(e->vhostname, host, clu_hostname_cmp))
                    return 1;
            return 0;
        }
    }
    return samehost(host, node);
}

void clu_pathl_getmounts_lc(const char *host, char ***array)
{
    lc_ready();
    *array = nullptr;
    struct addrinfo *res = nullptr;
    char canon[LC_NAME];
    if (Lc_cluname[0] == '\0' || host == nullptr || !names_match(host, Lc_cluname, nullptr) ||
        lookup(host, canon, &res) != 0) {
        if (KP_DEBUG_ON(5)) debugprintf("input host is not valid cluname host - returning null ...\n");
        return;
    }
    kp_freeaddrinfo(res);
    size_t count = 0;
    for (Lc_fspath_vhost *e = lc_map; e != nullptr; e = e->next)
        count++;
    char **out = (char **)xcalloc(count + 1, sizeof *out);
    size_t i = count;
    for (Lc_fspath_vhost *e = lc_map; e != nullptr; e = e->next)
        out[--i] = xstrdup(e->fspath);
    *array = out;
}

kp_mntent *clu_get_vhost_mntent_lc(void **handle)
{
    lc_ready();
    lc_mount *m = (lc_mount *)*handle;
    if (m == nullptr) {
        if (lc_mounts == nullptr) {
            if (KP_DEBUG_ON(7))
                debugprintf("Problems getting the list of mounted filesystems - returning NULL\n");
            return nullptr;
        }
        m = lc_mounts;
    } else {
        m = m->next;
    }
    for (; m != nullptr; m = m->next)
        if (search_by_max_fspath_lc(m->dir) != nullptr) {
            *handle = m;
            return &m->ent;
        }
    *handle = nullptr;
    return nullptr;
}

const char *clu_get_local_vhost_list_lc(int restart)
{
    if (restart || lc_walk_first) {
        lc_walk_first = 0;
        lc_walk = lc_local;
    } else if (lc_walk != nullptr) {
        lc_walk = lc_walk->next;
    }
    if (lc_walk == nullptr) return nullptr;
    kp_strlcpy(lc_walk_name, lc_walk->name, sizeof lc_walk_name);
    return lc_walk_name;
}

int clu_build_cache_lc(void)
{
    char cmd[4096], cache[4096], tmp[4200];
    command_path(cmd, sizeof cmd);
    if (access(cmd, X_OK) != 0) {
        if (KP_DEBUG_ON(7)) debugprintf("No access to file %s: %s \n", cmd, strerror(errno));
        return 0;
    }
    size_t size = line_size();
    FILE *p = start_command(cmd);
    if (p == nullptr) return 0;
    if (get_lc_map_cache_fname(cache) != 0) {
        pclose(p);
        return 0;
    }
    snprintf(tmp, sizeof tmp, "%s.tmp", cache);
    /* A new file of our own: a stale one from an interrupted build goes first, links are never followed. */
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (KP_DEBUG_ON(7)) debugprintf("Error opening cache file %s for write: %s\n", tmp, strerror(errno));
        pclose(p);
        return 0;
    }
    if (kp_lockfile(fd, KP_LOCK_EXCLUSIVE) != 0) {
        if (KP_DEBUG_ON(7)) debugprintf("Error locking lcmap cache file: %s\n", strerror(errno));
        close(fd);
        unlink(tmp);
        pclose(p);
        return 0;
    }
    FILE *out = fdopen(fd, "w");
    char *line = (char *)xmalloc(size);
    int ok = out != nullptr;
    while (ok && read_line(p, line, size) == 0)
        if (line[0] != '\0' && line[0] != '#') ok = fprintf(out, "%s\n", line) >= 0;
    free(line);
    ok = ok && fflush(out) == 0 && fsync(fd) == 0;
    pclose(p);
    kp_unlockfile(fd);
    if (out != nullptr)
        ok = fclose(out) == 0 && ok;
    else
        close(fd);
    if (ok && rename(tmp, cache) == 0) return 1;
    if (KP_DEBUG_ON(7)) debugprintf("Error opening cache file %s for write: %s\n", cache, strerror(errno));
    unlink(tmp);
    return 0;
}

int clu_unlink_cache_file_lc(void)
{
    char cache[4096];
    // No cache can have been made under a name that does not fit.
    if (get_lc_map_cache_fname(cache) != 0) return 0;
    kpstat st;
    return kp_stat_unlink(cache, &st, 1) == 0 ? 0 : 1;
}
