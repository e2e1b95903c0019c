/*
** Process-wide state of the NFS client: initialisation and shutdown, the trace
** mask, the connection list and descriptor table, the open-file descriptor map,
** credentials and host-prefixed paths.
*/
#include "libbqnfs/nfs_lib.h"

#include "libbqnfs/nfs_fh.h"
#include "libbqnfs/nfs_ops.h"
#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_user.h"
#include "liblocal/kpinit.h"

#include <ctype.h>
#include <errno.h>
#include <grp.h>
#include <map>
#include <new>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

const char MNT_TCP_STR[] = "tcp";
const char MNT_UDP_STR[] = "udp";

nfs_options_t Nfs_options;
int Nfs_initialized;
char Nfs_init_error[NFS_INIT_ERROR_SIZE];
kp_mutex *Nfs_init_lock;
kp_mutex *Nfs_signal_lock;
kp_mutex *Nfs_connections_lock;
nfs_conn_t *Nfs_connections;
static kp_once_t Nfs_init_once = KP_ONCE_INIT;

/* The connection-descriptor table. */
static struct {
    kp_mutex *lock; /* the slots and the hint */
    struct {
        int cd;           /* the slot's number while in use, -1 once freed */
        nfs_conn_t *conn; /* the record */
    } slot[NFS_MAX_CD];
    int hint;  /* where the next search starts; -1: at 0 */
    int bound; /* slots made: NFS_MAX_CD once initialised */
} Nfs_cd_table;

/* The file-descriptor map. */
static struct {
    kp_mutex *lock;                      /* the map and the next number */
    int next;                            /* next descriptor number */
    std::map<int, nfs_fd_elem_t *> *map; /* g_map_nfsfdelem */
} Nfs_fd_table;

errinfo *nfs_syserr(int e)
{
    return err_set(ERR_TYPE_SYSTEM, e);
}

static errinfo *mutex_error(const char *subject, int e)
{
    errinfo *err = msg_create(96135, 15000 + e, "Unable to create mutex for %s: %s", STX_KIND_TEXT, subject,
                              STX_KIND_ERRTEXT, strerror(e));
    NFS_TRACE(NFS_TR_ERROR, "%s\n", err->text != nullptr ? err->text : "");
    return err;
}

/* A new mutex in *m, or the message 96135 for subject. */
static errinfo *make_mutex(kp_mutex **m, const char *subject)
{
    if (*m != nullptr) return nullptr;
    errno = 0;
    *m = kp_mutex_new();
    if (*m == nullptr) return mutex_error(subject, errno != 0 ? errno : ENOMEM);
    return nullptr;
}

static void nfs_lib_atexit(void)
{
    nfs_lib_fini();
    if (Nfs_init_lock != nullptr) kp_mutex_destroy(Nfs_init_lock);
    if (Nfs_signal_lock != nullptr) kp_mutex_destroy(Nfs_signal_lock);
    Nfs_init_lock = nullptr;
    Nfs_signal_lock = nullptr;
}

static void nfs_lib_once_init(void)
{
    errinfo *e = make_mutex(&Nfs_init_lock, "NFS initialization");
    if (e == nullptr) {
        e = make_mutex(&Nfs_signal_lock, "NFS signal handling");
        if (e != nullptr) {
            kp_mutex_destroy(Nfs_init_lock);
            Nfs_init_lock = nullptr;
        }
    }
    if (e != nullptr) {
        snprintf(Nfs_init_error, sizeof Nfs_init_error, "%s", e->text != nullptr ? e->text : "");
        err_free(e);
        return;
    }
    kp_atexit(nfs_lib_atexit);
}

errinfo *nfs_lib_init(void)
{
    if (!Nfs_initialized) {
        unsigned int rc = kp_once(&Nfs_init_once, nfs_lib_once_init);
        if (Nfs_init_lock == nullptr || Nfs_signal_lock == nullptr) {
            char text[KP_ERROR_TEXT_SIZE];
            if (rc != 0 && Nfs_init_error[0] == 0)
                kp_error_get_message(text, sizeof text);
            else
                snprintf(text, sizeof text, "%s", Nfs_init_error);
            return msg_create(96134, 13022, "Unable to initialize NFS library: %s", STX_KIND_ERRTEXT, text);
        }
    }
    kp_mutex_lock(Nfs_init_lock);
    errinfo *e = nullptr;
    if (!Nfs_initialized) {
        e = make_mutex(&Nfs_connections_lock, "NFS connections");
        if (e == nullptr) e = make_mutex(&Nfs_cd_table.lock, "NFS connection descriptors");
        if (e == nullptr) e = make_mutex(&Nfs_fd_table.lock, "NFS file descriptors");
        if (e == nullptr && Nfs_fd_table.map == nullptr) {
            Nfs_fd_table.map = new (std::nothrow) std::map<int, nfs_fd_elem_t *>;
            if (Nfs_fd_table.map == nullptr) e = nfs_syserr(ENOMEM);
        }
        if (e == nullptr) {
            for (int i = 0; i < NFS_MAX_CD; i++) {
                Nfs_cd_table.slot[i].cd = -1;
                Nfs_cd_table.slot[i].conn = nullptr;
            }
            Nfs_cd_table.hint = 0;
            Nfs_cd_table.bound = NFS_MAX_CD;
            Nfs_fd_table.next = 0;
            Nfs_options.max_connections = 1;
            Nfs_options.max_filehandles = 1;
            Nfs_options.read_size = 32768;
            Nfs_options.write_size = 32768;
            Nfs_options.max_threads = 4;
            Nfs_initialized = 1;
        }
    }
    kp_mutex_unlock(Nfs_init_lock);
    return e;
}

void nfs_lib_fini(void)
{
    if (Nfs_init_lock == nullptr) return;
    kp_mutex_lock(Nfs_init_lock);
    if (!Nfs_initialized) {
        kp_mutex_unlock(Nfs_init_lock);
        return;
    }
    Nfs_initialized = 0;
    // Cached writes reach the server before the descriptors and entries go.
    for (int fd = nfs_fd_first(0); fd >= 0; fd = nfs_fd_first(fd + 1)) {
        nfs_fd_elem_t *rec = nfs_fd_lookup_map(fd);
        if (rec == nullptr) continue;
        errinfo *e = nfs_close_fn(rec);
        if (e != nullptr) {
            NFS_TRACE(NFS_TR_ERROR, "Error closing NFS fd %d: %s\n", fd, e->text != nullptr ? e->text : "");
            err_free(e);
        }
    }
    for (;;) {
        kp_mutex_lock(Nfs_connections_lock);
        nfs_conn_t *c = Nfs_connections;
        if (c == nullptr) {
            kp_mutex_unlock(Nfs_connections_lock);
            break;
        }
        kp_mutex_lock(c->conn_lock);
        c->users = 1;
        c->cd_refs = 0;
        kp_mutex_unlock(c->conn_lock);
        kp_mutex_unlock(Nfs_connections_lock);
        nfs_conn_destroy(c);
    }
    kp_mutex_destroy(Nfs_connections_lock);
    Nfs_connections_lock = nullptr;
    delete Nfs_fd_table.map;
    Nfs_fd_table.map = nullptr;
    kp_mutex_destroy(Nfs_fd_table.lock);
    Nfs_fd_table.lock = nullptr;
    kp_mutex_destroy(Nfs_cd_table.lock);
    Nfs_cd_table.lock = nullptr;
    Nfs_fd_table.next = 0;
    Nfs_cd_table.bound = 0;
    Nfs_cd_table.hint = 0;
    kp_mutex_unlock(Nfs_init_lock);
}

void nfs_set_trace(void)
{
    if (Debug <= 0 && KpTrace == 0) {
        Nfs_trace = 0;
        return;
    }
    const char *dir = kp_get_debugdir();
    char name[4096];
    snprintf(name, sizeof name, "%s%cnfs_trace", dir != nullptr ? dir : ".", '/');
    FILE *f = fopen(name, "r");
    if (f == nullptr) {
        Nfs_trace = 0;
        debugprintf("File '%s' not found; %s debugging is disabled.\n", name, NFS_LIB_TAG);
        return;
    }
    char line[64];
    if (fgets(line, sizeof line, f) == nullptr) line[0] = 0;
    fclose(f);
    Nfs_trace = (unsigned int)strtoul(line, nullptr, 0);
    debugprintf("File '%s' found; %s trace value set to 0x%x\n", name, NFS_LIB_TAG, Nfs_trace);
}

/* ---- connection descriptors ---- */

errinfo *nfs_cd_new(nfs_conn_t *conn, int *cd)
{
    *cd = -1;
    if (Nfs_cd_table.lock == nullptr) return nfs_syserr(EINVAL);
    kp_mutex_lock(Nfs_cd_table.lock);
    int n = Nfs_cd_table.hint < 0 ? 0 : Nfs_cd_table.hint;
    while (n < NFS_MAX_CD && Nfs_cd_table.slot[n].cd != -1)
        n++;
    if (n >= NFS_MAX_CD) {
        Nfs_cd_table.hint = -1;
        kp_mutex_unlock(Nfs_cd_table.lock);
        return nfs_syserr(EMFILE);
    }
    Nfs_cd_table.slot[n].cd = n;
    Nfs_cd_table.slot[n].conn = conn;
    kp_mutex_lock(conn->conn_lock);
    conn->cd_refs++;
    kp_mutex_unlock(conn->conn_lock);
    Nfs_cd_table.hint = n + 1 >= NFS_MAX_CD ? -1 : n + 1;
    kp_mutex_unlock(Nfs_cd_table.lock);
    *cd = n;
    return nullptr;
}

static nfs_conn_t *cd_lookup_locked(int cd)
{
    if (cd < 0 || cd >= NFS_MAX_CD || Nfs_cd_table.slot[cd].cd != cd) return nullptr;
    return Nfs_cd_table.slot[cd].conn;
}

nfs_conn_t *nfs_cd_lookup(int cd)
{
    if (Nfs_cd_table.lock == nullptr) return nullptr;
    kp_mutex_lock(Nfs_cd_table.lock);
    nfs_conn_t *c = cd_lookup_locked(cd);
    kp_mutex_unlock(Nfs_cd_table.lock);
    return c;
}

void nfs_cd_remove(int cd)
{
    if (Nfs_cd_table.lock == nullptr) return;
    kp_mutex_lock(Nfs_cd_table.lock);
    nfs_conn_t *c = cd_lookup_locked(cd);
    if (c != nullptr) {
        if (Nfs_cd_table.hint == -1 || Nfs_cd_table.hint > cd) Nfs_cd_table.hint = cd;
        Nfs_cd_table.slot[cd].cd = -1;
        Nfs_cd_table.slot[cd].conn = nullptr;
        kp_mutex_lock(c->conn_lock);
        c->cd_refs--;
        kp_mutex_unlock(c->conn_lock);
    }
    kp_mutex_unlock(Nfs_cd_table.lock);
}

/* ---- connections ---- */

void nfs_conn_link(nfs_conn_t *conn)
{
    kp_mutex_lock(Nfs_connections_lock);
    conn->index = Nfs_connections != nullptr ? (uint16_t)(Nfs_connections->index + 1) : 0;
    conn->prev = nullptr;
    conn->next = Nfs_connections;
    if (Nfs_connections != nullptr) Nfs_connections->prev = conn;
    Nfs_connections = conn;
    kp_mutex_unlock(Nfs_connections_lock);
}

void nfs_conn_destroy(nfs_conn_t *conn)
{
    if (conn == nullptr) return;
    int linked = Nfs_connections_lock != nullptr;
    if (linked) kp_mutex_lock(Nfs_connections_lock);
    kp_mutex_lock(conn->conn_lock);
    int before = conn->users--;
    if (conn->cd_refs != 0 || before != 1) {
        kp_mutex_unlock(conn->conn_lock);
        if (linked) kp_mutex_unlock(Nfs_connections_lock);
        return;
    }
    if (conn->prev != nullptr)
        conn->prev->next = conn->next;
    else if (Nfs_connections == conn)
        Nfs_connections = conn->next;
    if (conn->next != nullptr) conn->next->prev = conn->prev;
    conn->next = conn->prev = nullptr;
    if (linked) kp_mutex_unlock(Nfs_connections_lock);
    nfs_fh_destroy_all(conn);
    clnt_destroy_with_auth(&conn->client);
    kp_mutex_unlock(conn->conn_lock);
    free(conn->host);
    free(conn->transport);
    free(conn->user);
    free(conn->group);
    for (nfs_export_t *x = conn->exports; x != nullptr;) {
        nfs_export_t *next = x->next;
        free(x->path);
        free(x);
        x = next;
    }
    kp_mutex_destroy(conn->conn_lock);
    if (conn->rpc_lock != nullptr) kp_mutex_destroy(conn->rpc_lock);
    free(conn);
}

/* ---- file descriptors ---- */

errinfo *nfs_fd_add_map(nfs_fh_elem_t *fh, int flags, nfs_fd_elem_t **out)
{
    *out = nullptr;
    if (Nfs_fd_table.lock == nullptr) return nfs_syserr(EBADF);
    nfs_fd_elem_t *rec = (nfs_fd_elem_t *)calloc(1, sizeof *rec);
    if (rec == nullptr) return nfs_syserr(ENOMEM);
    kp_mutex_lock(Nfs_fd_table.lock);
    // The counter stops at its end: numbers are never reused, so none names two files.
    if (Nfs_fd_table.next >= NFS_FD_LAST) {
        kp_mutex_unlock(Nfs_fd_table.lock);
        free(rec);
        return nfs_syserr(EMFILE);
    }
    rec->fd = Nfs_fd_table.next++;
    rec->fh = fh;
    rec->flags = flags;
    try {
        (*Nfs_fd_table.map)[rec->fd] = rec;
    } catch (const std::bad_alloc &) { /* the map's new node is all that can fail */
        kp_mutex_unlock(Nfs_fd_table.lock);
        free(rec);
        return nfs_syserr(ENOMEM);
    }
    kp_mutex_unlock(Nfs_fd_table.lock);
    kp_mutex_lock(fh->lock);
    fh->open_fds++;
    kp_mutex_unlock(fh->lock);
    *out = rec;
    return nullptr;
}

nfs_fd_elem_t *nfs_fd_lookup_map(int fd)
{
    if (Nfs_fd_table.lock == nullptr) return nullptr;
    kp_mutex_lock(Nfs_fd_table.lock);
    nfs_fd_elem_t *rec = nullptr;
    if (Nfs_fd_table.map != nullptr) {
        auto it = Nfs_fd_table.map->find(fd);
        if (it != Nfs_fd_table.map->end()) rec = it->second;
    }
    kp_mutex_unlock(Nfs_fd_table.lock);
    return rec;
}

nfs_fd_elem_t *nfs_fd_lookup(int fd)
{
    return nfs_fd_lookup_map(fd);
}

int nfs_fd_first(int from)
{
    if (Nfs_fd_table.lock == nullptr) return -1;
    kp_mutex_lock(Nfs_fd_table.lock);
    int fd = -1;
    if (Nfs_fd_table.map != nullptr) {
        auto it = Nfs_fd_table.map->lower_bound(from);
        if (it != Nfs_fd_table.map->end()) fd = it->first;
    }
    kp_mutex_unlock(Nfs_fd_table.lock);
    return fd;
}

void nfs_fd_remove_map(nfs_fd_elem_t *rec)
{
    if (rec == nullptr) return;
    nfs_fh_elem_t *fh = rec->fh;
    nfs_conn_t *conn = fh->conn;
    kp_mutex_lock(conn->conn_lock);
    kp_mutex_lock(fh->lock);
    fh->open_fds--;
    nfs_fh_use(fh);
    nfs_fh_remove(fh, 0);
    kp_mutex_unlock(conn->conn_lock);
    kp_mutex_lock(Nfs_fd_table.lock);
    Nfs_fd_table.map->erase(rec->fd);
    kp_mutex_unlock(Nfs_fd_table.lock);
    free(rec);
}

/* ---- credentials ---- */

static errinfo *user_error(const char *user, const char *text)
{
    return msg_create(96140, 15022, "Unable to determine user number (uid) for NFS user name '%s': %s",
                      STX_KIND_USER, user, STX_KIND_ERRTEXT, text);
}

/* Whether text is a number alone (digits, no sign or other mark) that fits a uid; its value in *id. */
static int cred_number(const char *text, uint32_t *id)
{
    if (text[0] == 0) return 0;
    uint64_t v = 0;
    for (const char *p = text; *p != 0; p++) {
        if (!isdigit((unsigned char)*p)) return 0;
        v = v * 10 + (uint64_t)(*p - '0');
        if (v > UINT32_MAX) return 0;
    }
    *id = (uint32_t)v;
    return 1;
}

errinfo *nfs_parse_cred(nfs_conn_t *conn, const char *user, const char *group)
{
    errinfo *uerr = nullptr;
    int user_numeric = 0;
    conn->user_unmapped = 0;
    if (user != nullptr && user[0] != 0) {
        const char *colon = strchr(user, ':');
        if (colon != nullptr) {
            if (cred_number(colon + 1, &conn->uid)) {
                user_numeric = 1;
                if (colon != user) conn->user = strndup(user, (size_t)(colon - user));
            } else {
                errno = EINVAL;
                uerr = user_error(user, colon == user ? "Unknown user" : strerror(errno));
            }
        } else if (cred_number(user, &conn->uid)) {
            user_numeric = 1;
        } else {
            conn->user = strdup(user);
            struct passwd pw, *res = nullptr;
            char buf[4096];
            int rc = kp_getpwnam_r(user, &pw, buf, sizeof buf, &res);
            if (rc == 0 && res != nullptr) {
                conn->uid = (uint32_t)res->pw_uid;
            } else if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
                // The NAS's own user, not one of this host: kept by name, the calls carry the defaults.
                conn->uid = (uint32_t)geteuid();
                conn->user_unmapped = 1;
                NFS_TRACE(NFS_TR_WARN, "NFS user name '%s' is not a user of this host: not mapped\n", user);
            } else {
                uerr = user_error(user, strerror(rc));
            }
            if (uerr != nullptr) {
                free(conn->user);
                conn->user = nullptr;
            }
        }
    } else {
        conn->uid = (uint32_t)geteuid();
    }
    conn->gid = (uint32_t)-1;
    if (group == nullptr || group[0] == 0) {
        conn->gid = (uint32_t)getegid();
        return uerr;
    }
    if (uerr != nullptr) return uerr;
    const char *colon = strchr(group, ':');
    const char *lookup = nullptr;
    if (colon != nullptr) {
        if (isdigit((unsigned char)colon[1]))
            conn->gid = (uint32_t)strtoul(colon + 1, nullptr, 10);
        else if (user_numeric)
            conn->gid = conn->uid;
        if (colon != group) conn->group = strndup(group, (size_t)(colon - group));
    } else if (isdigit((unsigned char)group[0])) {
        conn->gid = (uint32_t)strtoul(group, nullptr, 10);
    } else {
        // A group name is looked up whatever form the user had; a user given by number
        // only lends its number as the fall-back when the name is unknown.
        if (user_numeric) conn->gid = conn->uid;
        conn->group = strdup(group);
        lookup = group;
    }
    if (lookup != nullptr) {
        struct group gr, *res = nullptr;
        char buf[4096];
        int rc = kp_getgrnam_r(lookup, &gr, buf, sizeof buf, &res);
        if (rc == 0 && res != nullptr)
            conn->gid = (uint32_t)res->gr_gid;
        else if (rc == 0)
            NFS_TRACE(NFS_TR_WARN, "Unknown group '%s' for NFS access\n", group);
        else if (rc > 0)
            NFS_TRACE(NFS_TR_ERROR, "Unable to identify group '%s' for NFS access: %s\n", group,
                      strerror(rc));
        else
            NFS_TRACE(NFS_TR_ERROR, "Unable to identify group '%s' for NFS access: error %d (errno %d)\n",
                      group, rc, errno);
    }
    return nullptr;
}

const char *nfs_skip_host(const char *path)
{
    if (path == nullptr || path[0] == '/') return path;
    const char *colon = strchr(path, ':');
    if (colon == nullptr || colon[1] != '/') return path;
    const char *slash = strchr(path, '/');
    if (slash != nullptr && slash < colon) return path;
    return colon + 1;
}

int nfs_err_is_notfound(const errinfo *e)
{
    return e != nullptr && ERR_CODE_TYPE(e->code) == ERR_TYPE_SYSTEM && ERR_CODE_NUMBER(e->code) == ENOENT;
}
