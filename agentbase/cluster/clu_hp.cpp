/*
** Serviceguard back-end of cluster awareness: the node status and package
** list from cmviewcl, and the mapping file that names each package's
** address and file systems, kept as a package list, a path map and the
** list of local virtual hosts.
*/
#include "agentbase/cluster/clu.h"
#include "agentbase/cluster/clu_internal.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_list.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"
#include "liblocal/kpinit.h"

#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define HP_CONF_DIR "/opt/cmcluster/conf"
#define HP_BIN_DIR "/opt/cmcluster/bin"
#define HP_MARKER HP_CONF_DIR "/Brellix.clucheck"
#define HP_MAPFILE HP_CONF_DIR "/.bxr_cluster"
#define HP_DELIM_KEY "BXR_CLUSTER_DELIMITER="
#define HP_LINE 1024
#define HP_NAME 64

typedef struct hp_pkg {
    char *pkgname;   /* key */
    char *vhostname; /* lower case, or null */
} hp_pkg;

typedef struct Cmap_fspath_vhost {
    char *fspath; /* key: the expanded path */
    int rw;       /* 1 for every mapped path */
    char *pkgname;
    char *ipaddr; /* as written in the mapping file */
    char *vhostname;
    int active; /* 1 for every mapped path */
} Cmap_fspath_vhost;

typedef struct hp_vhost {
    char *local_vhost; /* key */
} hp_vhost;

static kp_once_t hp_once = KP_ONCE_INIT;
static kp_mutex *hp_cmd_lock;
static kp_list *pkglist, *cmap_hp, *vhostlist;
static char this_phostname[HP_NAME];
static char hp_delim = ':';
static char Lc_all_saved_buff[1024];
static uint32_t hp_walk_pos;
static int hp_walk_first = 1;
static char hp_walk_name[HP_NAME];

static int key_cmp(const void *a, const void *b)
{
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    return strcmp((const char *)a, (const char *)b);
}

static void free_pkg(void *v)
{
    hp_pkg *p = (hp_pkg *)v;
    free(p->pkgname);
    free(p->vhostname);
    free(p);
}

static void free_cmap(void *v)
{
    Cmap_fspath_vhost *c = (Cmap_fspath_vhost *)v;
    free(c->fspath);
    free(c->pkgname);
    free(c->ipaddr);
    free(c->vhostname);
    free(c);
}

static void free_vhost(void *v)
{
    hp_vhost *h = (hp_vhost *)v;
    free(h->local_vhost);
    free(h);
}

static void no_release(void *) {}

/* The text of the last system error and its code 12000 + errno. */
static void print_errno_msg(int id, const char *form)
{
    int err = errno;
    char text[1024];
    kp_error_get_message(text, sizeof text);
    msg_print(id, 12000 + err, 2, form, STX_KIND_ERRTEXT, text);
}

static void get_user_delimiter_char(void);

static void hp_setup(void)
{
    hp_cmd_lock = kp_mutex_new();
    pkglist = kp_list_new(free_pkg, nullptr, key_cmp, no_release, KP_CONTAINER_OWNS_VALUES);
    cmap_hp = kp_list_new(free_cmap, nullptr, key_cmp, no_release, KP_CONTAINER_OWNS_VALUES);
    vhostlist = kp_list_new(free_vhost, nullptr, key_cmp, no_release, KP_CONTAINER_OWNS_VALUES);
    if (hp_cmd_lock == nullptr || pkglist == nullptr || cmap_hp == nullptr || vhostlist == nullptr) {
        print_errno_msg(84694, "Unable to create mutex or list resource for cluster: %s.\n");
        raise(SIGTERM);
        return;
    }
    if (kp_gethostname(this_phostname, sizeof this_phostname) != 0)
        kp_strlcpy(this_phostname, "localhost", sizeof this_phostname);
    get_user_delimiter_char();
}

static void hp_once_setup(void)
{
    kp_once(&hp_once, hp_setup);
}

/*
** One logical line into buf (size >= HP_LINE): empty lines skipped, '#' starts
** a comment, a trailing backslash joins the next line, an overlong line is
** cut and its rest dropped. Null at the end when nothing was read.
*/
static char *get_line(FILE *in, char *buf, size_t size)
{
    size_t used = 0;
    buf[0] = '\0';
    for (;;) {
        if (fgets(buf + used, (int)(size - used), in) == nullptr) return used > 0 ? buf : nullptr;
        size_t n = strlen(buf + used);
        int complete = n > 0 && buf[used + n - 1] == '\n';
        if (!complete && used + n + 1 >= size) {
            int c;
            while ((c = fgetc(in)) != EOF && c != '\n') {
            }
            complete = 1;
        }
        if (used == 0 && n < 2 && complete) continue;
        char *hash = strchr(buf + used, '#');
        if (hash != nullptr) {
            *hash = '\0';
            return buf;
        }
        n = strlen(buf + used);
        if (n >= 2 && buf[used + n - 2] == '\\' && buf[used + n - 1] == '\n') {
            used += n - 2;
            buf[used] = '\0';
            if (used + 1 >= size) return buf;
            continue;
        }
        return buf;
    }
}

static void get_user_delimiter_char(void)
{
    char path[4096];
    FILE *f = fopen(clu_fixed_path(HP_MAPFILE, path, sizeof path), "r");
    if (f == nullptr) return;
    char line[4096 + HP_LINE];
    while (get_line(f, line, sizeof line) != nullptr) {
        for (char *k = strstr(line, HP_DELIM_KEY); k != nullptr; k = strstr(k + 1, HP_DELIM_KEY)) {
            if (k != line && !isspace((unsigned char)k[-1]) && k[-1] != ';') continue;
            const char *v = k + strlen(HP_DELIM_KEY);
            char value[4097];
            size_t n = 0;
            if (*v == '"' || *v == '\'') {
                v++;
                while (v[n] != '\0' && v[n] != '\n' && v[n] != '"' && v[n] != '\'' && n < 4096)
                    n++;
            } else {
                while (v[n] != '\0' && strchr(" \t;\n\"'", v[n]) == nullptr && n < 4096)
                    n++;
            }
            memcpy(value, v, n);
            value[n] = '\0';
            /* An empty value names no delimiter: the colon stays. */
            if (n > 0) hp_delim = value[0];
            fclose(f);
            return;
        }
    }
    fclose(f);
}

static int is_executable(const char *path)
{
    return access(path, X_OK) == 0;
}

/* Runs a cmviewcl line under the command lock with LC_ALL=C; read takes its output. */
static int run_cmviewcl(char *const argv[], int (*read)(FILE *out))
{
    char *cmd = command_string(argv, 1, nullptr, 0);
    if (cmd == nullptr) return -1;
    char *line = strcat_realloc(cmd, " 2>/dev/null");
    kp_mutex_lock(hp_cmd_lock);
    const char *old = getenv("LC_ALL");
    snprintf(Lc_all_saved_buff, sizeof Lc_all_saved_buff, "LC_ALL=%s", old != nullptr ? old : "");
    kp_putenv2("LC_ALL=C");
    FILE *p = popen(line, "r");
    int result = -1;
    if (p != nullptr) {
        result = read(p);
        pclose(p);
    }
    kp_putenv2(Lc_all_saved_buff);
    kp_mutex_unlock(hp_cmd_lock);
    free(line);
    return result;
}

/* Next line of command output split at blanks; its field count, or -1 at the end. */
static int next_fields(FILE *out, char *buf, size_t size, char *fields[], int max)
{
    if (get_line(out, buf, size) == nullptr) return -1;
    int n = 0;
    char *save = nullptr;
    for (char *t = strtok_r(buf, " \t\n", &save); t != nullptr && n < max;
         t = strtok_r(nullptr, " \t\n", &save))
        fields[n++] = t;
    return n;
}

int clu_hp_read_node_status(FILE *out)
{
    char buf[HP_LINE], *f[8];
    int n;
    while ((n = next_fields(out, buf, sizeof buf, f, 8)) >= 0) {
        if (n < 2 || (strcmp(f[0], "NODE") == 0 && strcmp(f[1], "STATUS") == 0)) continue;
        if (strcmp(f[1], "up") == 0) return 1;
    }
    return 0;
}

int clu_is_cluster_host_hp(void)
{
    hp_once_setup();
    char marker[4096], cmd[4096], bin[4096];
    if (access(clu_fixed_path(HP_MARKER, marker, sizeof marker), R_OK) != 0) {
        if (KP_DEBUG_ON(7))
            debugprintf("The cmviewcl program will be bypassed as a cluster system is not configured.\n");
        return 0;
    }
    snprintf(cmd, sizeof cmd, "%s/cmviewcl", clu_fixed_path(HP_BIN_DIR, bin, sizeof bin));
    if (!is_executable(cmd)) return 0;
    char *argv[] = {cmd, (char *)"-l", (char *)"node", (char *)"-n", this_phostname, nullptr};
    return run_cmviewcl(argv, clu_hp_read_node_status) == 1;
}

int clu_hp_read_packages(FILE *out)
{
    char buf[HP_LINE], *f[8];
    int n;
    while ((n = next_fields(out, buf, sizeof buf, f, 8)) >= 0) {
        if (n < 2 || (strcmp(f[0], "PACKAGE") == 0 && strcmp(f[1], "STATUS") == 0)) continue;
        void *found = nullptr;
        if (kp_list_find(pkglist, f[0], &found) == 0) continue;
        hp_pkg *p = (hp_pkg *)xcalloc(1, sizeof *p);
        p->pkgname = xstrdup(f[0]);
        if (kp_list_append(pkglist, p->pkgname, p) != 0) {
            print_errno_msg(84690,
                            "Unable to append a MC ServiceGuard package element to the package list: %s.\n");
            free_pkg(p);
        }
    }
    return 0;
}

static void empty_lists(void)
{
    kp_list_remove_all(pkglist);
    kp_list_remove_all(cmap_hp);
    kp_list_remove_all(vhostlist);
}

/* 1 when dir is the folder of a mounted file system of the mount table. */
static int is_mount_dir(const char *dir)
{
    FILE *t = kp_setmntent(kp_mount_mtab_path(), "r");
    if (t == nullptr) return 0;
    int found = 0;
    kp_mntent *e;
    while (!found && (e = kp_getmntent(t)) != nullptr) {
        if (strstr(e->mnt_type, "ignore") != nullptr || strstr(e->mnt_opts, "ignore") != nullptr) continue;
        char exp[4096];
        if (clu_expand_path(e->mnt_dir, exp, sizeof exp) == 0 && strcmp(exp, dir) == 0) found = 1;
    }
    kp_endmntent(t);
    return found;
}

static int validate_and_massage_fspath(const char *path, char *out, size_t size)
{
    char copy[4096];
    kp_strlcpy(copy, path, sizeof copy);
    if (clu_expand_path(copy, out, size) != 0) return 0;
    kpstat st;
    if (kp_lstat(out, &st) != 0) {
        if (KP_DEBUG_ON(7)) debugprintf("%s not stat()'able - rejecting\n", out);
        return 0;
    }
    if (S_ISCHR(st.st.st_mode)) return 1;
    if (kp_getenv("BXR_MCSG_DISABLE_MNTPT_CHECK") != nullptr) return 1;
    if (!is_mount_dir(out)) {
        if (KP_DEBUG_ON(7)) debugprintf("%s is neither raw device nor fs mount dir - rejecting\n", out);
        return 0;
    }
    return 1;
}

static void add_update_by_fspath_cmap_hp(const char *path, const hp_pkg *pkg, const char *ip)
{
    char exp[4096];
    if (!validate_and_massage_fspath(path, exp, sizeof exp)) {
        if (KP_DEBUG_ON(7)) debugprintf("fspath invalid - bypassing\n");
        return;
    }
    void *found = nullptr;
    if (kp_list_find(cmap_hp, exp, &found) == 0) {
        if (KP_DEBUG_ON(7)) debugprintf("not overriding current owner ...\n");
        return;
    }
    Cmap_fspath_vhost *c = (Cmap_fspath_vhost *)xcalloc(1, sizeof *c);
    c->fspath = xstrdup(exp);
    c->rw = 1;
    c->pkgname = xstrdup(pkg->pkgname);
    c->ipaddr = xstrdup(ip);
    c->vhostname = xstrdup(pkg->vhostname);
    c->active = 1;
    if (kp_list_append(cmap_hp, c->fspath, c) != 0) {
        print_errno_msg(84691, "Unable to append a host-path pair in cluster to the host-path list: %s.\n");
        free_cmap(c);
    }
}

/* Lower-cased canonical name of address into out, or the address as written. */
static void vhost_of_address(const char *ip, char *out, size_t size)
{
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (kp_getaddrinfo(ip, nullptr, &hints, &res) == 0 && res != nullptr && res->ai_canonname != nullptr)
        kp_strlcpy(out, res->ai_canonname, size);
    else
        kp_strlcpy(out, ip, size);
    kp_freeaddrinfo(res);
    for (char *p = out; *p != '\0'; p++)
        *p = (char)tolower((unsigned char)*p);
}

static void parse_mapping_line(char *line)
{
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (strstr(line, HP_DELIM_KEY) != nullptr) return;
    char *d = strchr(line, hp_delim);
    if (d == nullptr || d == line) return;
    *d = '\0';
    const char *pkgname = line;
    char *ip = d + 1, *rest;
    if (*ip == '[') {
        ip++;
        char *close = strchr(ip, ']');
        if (close == nullptr) return;
        *close = '\0';
        rest = close + 1;
        if (*rest != hp_delim) return;
        rest++;
    } else {
        char *d2 = strchr(ip, hp_delim);
        if (d2 == nullptr) return;
        *d2 = '\0';
        rest = d2 + 1;
    }
    if (*ip == '\0') return;
    void *found = nullptr;
    if (kp_list_find(pkglist, pkgname, &found) != 0) {
        if (KP_DEBUG_ON(2)) debugprintf("Cluster pkgname \"%s\" not in valid list, skipping\n", pkgname);
        return;
    }
    hp_pkg *pkg = (hp_pkg *)found;
    char vhost[HP_NAME];
    vhost_of_address(ip, vhost, sizeof vhost);
    if (pkg->vhostname == nullptr) pkg->vhostname = xstrdup(vhost);
    for (char *p = rest; p != nullptr;) {
        char *next = strchr(p, hp_delim);
        if (next != nullptr) *next++ = '\0';
        if (*p != '\0') add_update_by_fspath_cmap_hp(p, pkg, ip);
        p = next;
    }
}

void clu_hp_read_mapping(FILE *in)
{
    char line[HP_LINE];
    while (get_line(in, line, sizeof line) != nullptr)
        parse_mapping_line(line);
}

static int parse_bxr_cluster_file(void)
{
    char path[4096];
    clu_fixed_path(HP_MAPFILE, path, sizeof path);
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        if (KP_DEBUG_ON(7)) debugprintf("no %s file found/accessible - bypassing\n", path);
        return -1;
    }
    clu_hp_read_mapping(f);
    fclose(f);
    return 0;
}

/* Builds the package list and the path map; 0 when the map holds a path. */
static int get_cmap_hp(void)
{
    empty_lists();
    if (kp_getenv("KRZM_BYPASS_CMGETCONF") != nullptr) return 0;
    char marker[4096];
    kpstat st;
    if (kp_stat(clu_fixed_path(HP_MARKER, marker, sizeof marker), &st) != 0) {
        const char *argv0 = kp_get_argv0();
        const char *folder = argv0 != nullptr ? find_origin(argv0) : nullptr;
        if (folder != nullptr) {
            char svr[4096];
            snprintf(svr, sizeof svr, "%sBrellix.clustersvr", folder);
            if (kp_stat(svr, &st) == 0)
                msg_print(
                    84692, 52000, 2,
                    "Did not find Brellix cluster configuration file %s, Brellix is not fully configured for "
                    "cluster system.\n",
                    STX_KIND_PATH, marker);
        }
        return -1;
    }
    kp_list_remove_all(pkglist);
    char cmd[4096], bin[4096];
    snprintf(cmd, sizeof cmd, "%s/cmviewcl", clu_fixed_path(HP_BIN_DIR, bin, sizeof bin));
    if (!is_executable(cmd)) return -1;
    char *argv[] = {cmd, (char *)"-l", (char *)"package", nullptr};
    if (run_cmviewcl(argv, clu_hp_read_packages) != 0) return -1;
    parse_bxr_cluster_file();
    return kp_list_size(cmap_hp) > 0 ? 0 : -1;
}

static void build_local_vhost_tab(void)
{
    uint32_t n = kp_list_size(cmap_hp);
    for (uint32_t i = 1; i <= n; i++) {
        void *v = nullptr;
        if (kp_list_nth(cmap_hp, i, &v) != 0) continue;
        const char *name = ((Cmap_fspath_vhost *)v)->vhostname;
        void *found = nullptr;
        if (kp_list_find(vhostlist, name, &found) == 0) continue;
        hp_vhost *h = (hp_vhost *)xcalloc(1, sizeof *h);
        h->local_vhost = xstrdup(name);
        if (kp_list_append(vhostlist, h->local_vhost, h) != 0) {
            print_errno_msg(84693, "Unable to append a host in cluster to the host list: %s.\n");
            free_vhost(h);
            return;
        }
    }
}

void clu_init_hp(void)
{
    hp_once_setup();
    empty_lists();
    get_cmap_hp();
    build_local_vhost_tab();
}

/* The host's first address must be local when the interface cache is off. */
static int address_is_local(const char *host)
{
    if (Kp_ifaddrs_cache_nics) return 1;
    char addr[KP_INET_HOST_SIZE];
    if (kp_inet_htop(host, addr, sizeof addr) == nullptr) kp_strlcpy(addr, host, sizeof addr);
    kp_inet_addr a;
    if (kp_inet_pton(addr, &a) != 0) return 1;
    return kp_is_myaddress(&a);
}

/* Canonical name of name into out; 0, or -1 when it does not resolve. */
static int canonical_name(const char *name, char *out, size_t size)
{
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    int rc = kp_getaddrinfo(name, nullptr, &hints, &res);
    if (rc == 0 && res != nullptr)
        kp_strlcpy(out, res->ai_canonname != nullptr ? res->ai_canonname : name, size);
    kp_freeaddrinfo(res);
    return rc == 0 && res != nullptr ? 0 : -1;
}

int clu_is_localvirthost_hp(const char *host)
{
    hp_once_setup();
    if (host == nullptr || host[0] == '\0') return 0;
    char name[HP_NAME];
    kp_strlcpy(name, host, sizeof name);
    for (char *p = name; *p != '\0'; p++)
        *p = (char)tolower((unsigned char)*p);
    int built = 0;
    if (kp_list_size(cmap_hp) == 0) {
        if (get_cmap_hp() != 0) {
            empty_lists();
            return 0;
        }
        built = 1;
    }
    int answer = 0;
    char canon[KP_INET_HOST_SIZE];
    if (canonical_name(name, canon, sizeof canon) != 0) {
        if (KP_DEBUG_ON(7)) debugprintf("%s is not a valid hostname\n", name);
    } else {
        uint32_t n = kp_list_size(pkglist);
        for (uint32_t i = 1; i <= n && !answer; i++) {
            void *v = nullptr;
            if (kp_list_nth(pkglist, i, &v) != 0) continue;
            const char *vh = ((hp_pkg *)v)->vhostname;
            if (vh == nullptr) continue;
            char vcanon[KP_INET_HOST_SIZE];
            if (strcasecmp(canon, vh) == 0 ||
                (canonical_name(vh, vcanon, sizeof vcanon) == 0 && strcasecmp(canon, vcanon) == 0))
                answer = 1;
        }
        if (answer) answer = address_is_local(name);
    }
    if (built) empty_lists();
    return answer;
}

/* The map element whose path covers path the longest (first on ties), or null. */
static Cmap_fspath_vhost *search_by_max_fspath_cmap_hp(const char *path)
{
    Cmap_fspath_vhost *best = nullptr;
    size_t best_len = 0;
    uint32_t n = kp_list_size(cmap_hp);
    for (uint32_t i = 1; i <= n; i++) {
        void *v = nullptr;
        if (kp_list_nth(cmap_hp, i, &v) != 0) continue;
        size_t len = preflen(path, ((Cmap_fspath_vhost *)v)->fspath);
        if (len > best_len) {
            best_len = len;
            best = (Cmap_fspath_vhost *)v;
        }
    }
    return best;
}

char *get_vhost_by_path_hp(const char *path, char *buffer, size_t len)
{
    hp_once_setup();
    if (path == nullptr || path[0] == '\0') return nullptr;
    char copy[4096], exp[4096];
    kp_strlcpy(copy, path, sizeof copy);
    if (clu_expand_path(copy, exp, sizeof exp) != 0) return nullptr;
    kpstat st;
    if (kp_lstat(exp, &st) != 0) return nullptr;
    int built = 0;
    if (kp_list_size(cmap_hp) == 0) {
        if (get_cmap_hp() != 0) {
            empty_lists();
            return nullptr;
        }
        built = 1;
    }
    Cmap_fspath_vhost *best = search_by_max_fspath_cmap_hp(exp);
    char *answer = nullptr;
    if (best != nullptr) {
        kp_strlcpy(buffer, best->vhostname, len);
        answer = buffer;
    }
    if (built) empty_lists();
    return answer;
}

kp_mntent *clu_get_vhost_mntent_hp(void **handle)
{
    hp_once_setup();
    FILE *t = (FILE *)*handle;
    if (t == nullptr) {
        t = kp_setmntent(kp_mount_mtab_path(), "r");
        if (t == nullptr) return nullptr;
        *handle = t;
    }
    kp_mntent *e;
    while ((e = kp_getmntent(t)) != nullptr) {
        if (strstr(e->mnt_type, "ignore") != nullptr || strstr(e->mnt_opts, "ignore") != nullptr) continue;
        char exp[4096];
        void *found = nullptr;
        if (clu_expand_path(e->mnt_dir, exp, sizeof exp) == 0 && kp_list_find(cmap_hp, exp, &found) == 0)
            return e;
    }
    kp_endmntent(t);
    *handle = nullptr;
    return nullptr;
}

const char *clu_get_local_vhost_list_hp(int restart)
{
    hp_once_setup();
    if (restart || hp_walk_first) {
        hp_walk_first = 0;
        hp_walk_pos = 0;
    }
    void *v = nullptr;
    if (kp_list_nth(vhostlist, ++hp_walk_pos, &v) != 0) return nullptr;
    kp_strlcpy(hp_walk_name, ((hp_vhost *)v)->local_vhost, sizeof hp_walk_name);
    return hp_walk_name;
}
