/*
** Client-direct recover set-up: the process-wide switches and locks, and
** df_retrieve, which connects to the save set's target, opens and probes the
** save file and builds the reading stream. It never fails a recover itself.
*/
#include "bxr/lib/storage/dfrecover.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mmd_devinfo.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/media/mmpred.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/resdb/rpath.h"
#include "bxr/lib/storage/dfa_nm.h"
#include "bxr/lib/storage/dfa_zq.h"
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/libnm.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/nm_ctable.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/xdr_untyped.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

int Dfa_recover_allowed = 1; /* set_do_not_use_dfa; cleared by "nodirectfile" */
int Disabled_by_app;         /* disable_dfa_recover */
int Zq_recover_disabled;     /* disable_dfa_recover_zq */
int Aftd_recover_disabled;   /* disable_dfa_recover_aftd */
int Concurrent_recover = 1;  /* cleared by "no_concurrent_DFA_recover" */
kp_mutex *Zq_recover_lock;   /* made only when concurrent recover is off */
kp_mutex *Nm_recover_lock;
int Dfr_est;        /* the last df_retrieve set up a client-direct stream; stream threads set it at once */
int Init_done;      /* the once-only initialisation completed */
std::mutex Init_mu; /* guards the initialisation, which may have to be retried */

bool trace_on(int level, int bit)
{
    return Debug > level || (KpTrace & bit) != 0;
}

const char *nz(const char *s)
{
    return s != nullptr ? s : "";
}

bool has_value(const char *s)
{
    return s != nullptr && *s != '\0';
}

bool yes(attrlist a, const char *name)
{
    const char *v = attrlist_getvalue(a, name);
    return v != nullptr && strcasecmp(v, "Yes") == 0;
}

const char *errtext(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

const char *progname(char *buf, size_t size)
{
    return nz(kp_get_progname(buf, size));
}

bool marker(const char *name, std::string &path)
{
    const char *dir = find_bxrdebugdir();
    if (dir == nullptr) return false;
    path = std::string(dir) + "/" + name;
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void dfr_atexit(void)
{
    if (Zq_recover_lock != nullptr) kp_mutex_destroy(Zq_recover_lock);
    if (Nm_recover_lock != nullptr) kp_mutex_destroy(Nm_recover_lock);
    Zq_recover_lock = Nm_recover_lock = nullptr;
    dfa_rs_list_fini();
}

void wipe_free(char **p)
{
    if (*p != nullptr) {
        explicit_bzero(*p, strlen(*p));
        free(*p);
        *p = nullptr;
    }
}

void print_nomem(int msgid, const char *form)
{
    int e = errno != 0 ? errno : ENOMEM;
    msg_print(msgid, 15000 + e, MSG_DEST_STDERR, form, STX_KIND_TEXT, strerror(e));
}

/* One df_retrieve call: everything it holds until it succeeds or gives up. */
struct retrieve_run {
    uint64_t rsid = 0;
    recstream_info *info = nullptr;
    mm_handle *mmd = nullptr;
    dfa_ssdf_opener *opener = nullptr;
    bxr_t *t = nullptr;
    ssid_t ssid{};
    char idtext[KPUI_STRING_SIZE] = "";
    attrlist rs_attrs = nullptr; /* the recover-session entry's (not owned) */
    attrlist req = nullptr;      /* request attributes (owned) */
    bool native = false;         /* a native (local or UNC) path is wanted */
    bool proxy = false;          /* "Proxy DFA" */
    dfa_setup_reply setup{};     /* set-up reply (owned) */
    bool have_setup = false;
    dirct_file_rlist_t dfr{}; /* retrieve reply (owned) */
    bool have_dfr = false;
    mm_device_info *dev = nullptr; /* device information (owned) */
    bool have_dev = false;
    char *user = nullptr;     /* device user (owned) */
    char *password = nullptr; /* deciphered device password (owned, wiped) */
    zqinfo *zq = nullptr;     /* appliance record until the stream takes it */
    aftdinfo *aftd = nullptr; /* file-device record until the stream takes it */
    bool zq_counted = false;  /* an appliance session was admitted */
    bool zq_locked = false;   /* the ZQ recover lock is held */
    bool zq_connected = false;
    nminfo *nm = nullptr;    /* cloud-gateway record until the stream takes it */
    bool nm_counted = false; /* a cloud session was counted */
    bool nm_locked = false;  /* the NM recover lock is held */
    bool nm_connected = false;
    int64_t fd = -1; /* open file on the appliance or gateway until the stream takes it */
    bool opener_open = false;
    XDR *stream = nullptr;
};

void release_run(retrieve_run &r)
{
    if (r.stream == nullptr && r.zq != nullptr) {
        fsys_handle h = {DEV_TYPE_ZQ, r.zq};
        if (r.fd >= 0) {
            errinfo *e = fsys_close(&h, (int)r.fd);
            if (e != nullptr)
                msg_print(189212, e->code, MSG_DEST_STDERR,
                          "Unable to close file for backup ID '%s': '%s'.\n", STX_KIND_TEXT, r.idtext,
                          STX_KIND_TEXT, errtext(e));
        }
        if (r.zq_connected) {
            errinfo *e = zq_connection_fini(r.zq);
            if (e != nullptr)
                msg_print(189213, e->code, MSG_DEST_STDERR,
                          "Unable to close the connection to ZQ server '%s': '%s'.\n", STX_KIND_TEXT,
                          nz(r.zq->host), STX_KIND_TEXT, errtext(e));
        }
        if (r.zq_locked) kp_mutex_unlock(Zq_recover_lock);
        if (r.opener != nullptr && r.opener_open && r.opener->release != nullptr) r.opener->release(r.opener);
        free_cloud_information(r.zq);
        xfree_zqinfo(r.zq);
        free(r.zq);
        r.zq = nullptr;
    }
    if (r.stream == nullptr && r.zq_counted) dfa_zq_done();
    if (r.nm != nullptr) {
        fsys_handle h = {DEV_TYPE_NM, r.nm};
        if (r.fd >= 0) {
            // A close-upon-handle-close record gives its mount back with the close.
            if (r.nm->close_on_close) r.nm_connected = false;
            errinfo *e = fsys_close(&h, (int)r.fd);
            if (e != nullptr)
                msg_print(189212, e->code, MSG_DEST_STDERR,
                          "Unable to close file for backup ID '%s': '%s'.\n", STX_KIND_TEXT, r.idtext,
                          STX_KIND_TEXT, errtext(e));
            err_free(e);
            r.fd = -1;
        }
        if (r.nm_connected) {
            errinfo *e = nm_connection_fini(r.nm);
            if (e != nullptr)
                msg_print(189214, e->code, MSG_DEST_STDERR,
                          "Unable to close the connection to NM server '%s': '%s'.\n", STX_KIND_TEXT,
                          nz(r.nm->host), STX_KIND_TEXT, errtext(e));
            err_free(e);
        }
        xfree_nminfo(r.nm);
        free(r.nm);
        r.nm = nullptr;
    }
    if (r.nm_locked) kp_mutex_unlock(Nm_recover_lock);
    if (r.nm_counted) dfa_nm_done();
    if (r.stream == nullptr && r.aftd != nullptr) {
        xfree_aftdinfo(r.aftd);
        free(r.aftd);
    }
    if (r.have_dev) __krzm_xdr_free(xdr_untyped<mm_device_info, xdr_mm_device_info>, r.dev);
    free(r.dev);
    free(r.user);
    wipe_free(&r.password);
    attrlist_free(r.req);
    if (r.have_setup) __krzm_xdr_free(xdr_untyped<dfa_setup_reply, xdr_dfa_setup_reply>, &r.setup);
    if (r.have_dfr) __krzm_xdr_free(xdr_untyped<dirct_file_rlist_t, xdr_dirct_file_rlist_t>, &r.dfr);
}

/* Whether the recover information covers more than one save set. */
bool several_savesets(const recstream_info *info)
{
    if (info == nullptr) return false;
    if (info->next != nullptr) return true;
    for (const rlist_t *e = info->rlist; e != nullptr && e->next != nullptr; e = e->next)
        if (memcmp(&e->ssid, &e->next->ssid, sizeof e->ssid) != 0) return true;
    return false;
}

/* Builds the stream; the record moves into it. */
bool build_stream(retrieve_run &r, int64_t fd, int kind, void *target, int noseek)
{
    r.stream = initial_buf(fd, &r.dfr, r.mmd, kind, target, r.proxy, noseek);
    return r.stream != nullptr;
}

/* The appliance record from the device information; false: give up. */
bool make_zq(retrieve_run &r, attrlist attrs)
{
    mm_device_info *d = r.dev;
    char prog[256];
    if (!has_value(d->appl_host) || !has_value(d->ssfile)) {
        if (trace_on(1, 2))
            debugprintf("mm_get_device_info returned no ZQ host or path for backup ID='%s'.\n", r.idtext);
        return false;
    }
    // A value the setting's reader does not know leaves direct access off.
    int disabled = 0;
    if (errinfo *unknown = mm_dfa_zq_disabled(attrs, 0, &disabled)) {
        if (trace_on(1, 2)) debugprintf("%s", unknown->text != nullptr ? unknown->text : "");
        err_free(unknown);
    }
    if (Zq_recover_disabled || disabled) {
        if (trace_on(1, 2))
            debugprintf(
                "DFA recover from ZQ disabled by application client program '%s', skipping DFA-recover.\n",
                progname(prog, sizeof prog));
        return false;
    }
    const char *ci = attrlist_getvalue(attrs, "dovrel client information");
    if (!dfa_zq_init(nullptr, has_value(ci) ? 0x1000000 : 0, ci)) return false;
    r.zq_counted = true;
    const char *minv = attrlist_getvalue(attrs, "Minimum Quoralink version");
    if (has_value(minv)) {
        errinfo *e = bq_zqcl_min_version(minv);
        if (e != nullptr) {
            if (trace_on(1, 2))
                debugprintf("ZQCL version check failed for direct file recover of save-set ID '%s': '%s'.\n",
                            r.idtext, errtext(e));
            return false;
        }
    }
    if (!Concurrent_recover && Zq_recover_lock == nullptr) {
        if (trace_on(1, 2)) debugprintf("cannot initalize zqcl lock. Skipping DFA.\n");
        return false;
    }
    zqinfo *z = (zqinfo *)calloc(1, sizeof *z);
    if (z == nullptr) {
        print_nomem(189206,
                    "Unable to allocate memory for using direct file access to connect to Dovrel: '%s'.\n");
        return false;
    }
    r.zq = z;
    z->cd = -1;
    z->host = xstrdup(d->appl_host);
    z->storage_unit = xstrdup(d->ssfile);
    z->device_path = xstrdup(d->device);
    z->client_info = xstrdup(ci);
    z->user = dfa_login_user(d->user);
    errno = 0;
    z->password = has_value(d->password) ? rapdecrypt(d->password, rap_default_key()) : nullptr;
    z->cert = xstrdup(d->cert);
    if (r.t->si_mode != 0) z->auto_recall = !yes(attrs, "disable auto recall ss");
    if (yes(attrs, "enable fibre channel")) {
        const char *fc = attrlist_getvalue(attrs, "fibre channel hostname");
        if (!has_value(fc)) {
            int e = errno != 0 ? errno : EINVAL;
            msg_print(103114, 15000 + e, MSG_DEST_STDERR,
                      "A fibre channel connection was requested but the fibre channel service name was not "
                      "specified.\n");
            return false;
        }
        z->fc_flag = 1;
        z->fc_service = xstrdup(fc);
    }
    const char *cloud = attrlist_getvalue(attrs, "DFA_SI_USE_CLOUD");
    if (cloud != nullptr && strcasecmp(cloud, "True") == 0) {
        errinfo *e = get_cloud_information(attrs, z);
        if (e != nullptr) {
            err_print(e);
            return false;
        }
    }
    if (Zq_recover_lock != nullptr) {
        kp_mutex_lock(Zq_recover_lock);
        r.zq_locked = true;
    }
    if (kp_atexit_is_executing()) return false;
    int idle = r.t->si_mode != 0 ? (int)get_max_idle_conns(attrs) : 0;
    // The record keeps its password for the connections the table opens later (wiped when freed).
    errinfo *e = zq_connection_init(z, nullptr, 63, idle, 1, 0, Vflag > 1);
    if (e != nullptr) {
        if (trace_on(1, 2))
            debugprintf("df_retrieve cannot init ZQCL for backup ID='%s', errno='%d', err: '%s'.\n", r.idtext,
                        errno, errtext(e));
        return false;
    }
    r.zq_connected = true;
    if (trace_on(1, 2))
        debugprintf("zq_connection_init: Successfully connected to ZQCL for path '%s'.\n",
                    nz(z->storage_unit));
    return true;
}

/* The cloud-gateway record from the device information, mounted; false: give up. */
bool make_nm(retrieve_run &r, attrlist attrs)
{
    mm_device_info *d = r.dev;
    char prog[256];
    if (!has_value(d->dev_host) || !has_value(d->ssfile)) {
        if (trace_on(1, 2))
            debugprintf("mm_get_device_info returned no NM host or path for backup ID='%s'.\n", r.idtext);
        return false;
    }
    r.nm_counted = dfa_nm_init() != 0;
    if (yes(attrs, "Disable DFA-NM")) {
        if (trace_on(1, 2))
            debugprintf("DFA recover from NM disabled by application client program '%s'.\n",
                        progname(prog, sizeof prog));
        return false;
    }
    if (!Concurrent_recover && Nm_recover_lock == nullptr) {
        if (trace_on(1, 2)) debugprintf("Cannot initialize nmcl lock. Skipping DFA.\n");
        return false;
    }
    errno = 0;
    r.nm = dfa_nm_make_record(d, attrs);
    if (r.nm == nullptr) {
        int e = errno != 0 ? errno : ENOMEM;
        msg_print(189207, 15000 + e, MSG_DEST_STDERR, "Unable to allocate memory for NM connection: '%s'.\n",
                  STX_KIND_TEXT, strerror(e));
        return false;
    }
    if (Nm_recover_lock != nullptr) {
        kp_mutex_lock(Nm_recover_lock);
        r.nm_locked = true;
    }
    if (kp_atexit_is_executing()) return false;
    errinfo *e = nm_connection_init(r.nm);
    if (e != nullptr) {
        if (trace_on(1, 2))
            debugprintf("nm_connection_init failed with NM '%s' with error '%s'.\n", nz(r.nm->host),
                        errtext(e));
        err_free(e);
        return false;
    }
    r.nm_connected = true;
    if (trace_on(1, 2)) {
        debugprintf("Successfully connected to NMCL.\n");
        debugprintf("nm_connection_init: Successfully connected to NMCL for path '%s'.\n", nz(r.nm->path));
    }
    return true;
}

/* The cloud road: open the save set on the gateway and build the stream. */
bool nm_open(retrieve_run &r)
{
    fsys_handle h = {DEV_TYPE_NM, r.nm};
    int fd = -1;
    errinfo *e = fsys_open(&h, r.nm->path, O_RDONLY, 0, 0, &fd);
    if (e != nullptr) {
        msg_print(189209, e->code, MSG_DEST_STDERR, "Cannot open file via NMCL for backup ID '%s': '%s'.\n",
                  STX_KIND_TEXT, r.idtext, STX_KIND_TEXT, errtext(e));
        err_free(e);
        return false;
    }
    r.fd = fd;
    if (trace_on(1, 2)) debugprintf("df_retrieve open fd '%d'.\n", fd);
    msg_print(
        189210, 1000, MSG_DEST_STDERR,
        "Successfully established direct file retrieve session for backup ID '%s' with '%s' volume '%s'.\n",
        STX_KIND_TEXT, r.idtext, STX_KIND_TEXT, nz(r.dev->media_type), STX_KIND_TEXT, nz(r.dev->name1));
    if (!build_stream(r, fd, DEV_TYPE_NM, r.nm, 1)) {
        if (trace_on(1, 2))
            debugprintf("df_retrieve cannot read file via NMCL for backup ID='%s', errno='%d'.\n", r.idtext,
                        errno);
        return false;
    }
    drfile_info_t *rec = dfr_record(r.stream);
    rec->holds_lock = r.nm_locked;
    rec->nm_mounted = 1;
    rec->nm_counted = r.nm_counted;
    // The stream owns the record, its mount, the open file, the lock and the session count now.
    r.nm = nullptr;
    r.fd = -1;
    r.nm_locked = false;
    r.nm_counted = false;
    r.nm_connected = false;
    return true;
}

bool no_such_file(const errinfo *e)
{
    return e != nullptr && e->code >= 10000 && e->code <= 19999 && e->code % 1000 == 2;
}

void appliance_report(retrieve_run &r)
{
    mm_device_info *d = r.dev;
    const char *iface = r.zq->fc_flag ? "Fibre Channel" : "IP";
    if (r.t->si_mode != 0) {
        char when[32];
        snprintf(when, sizeof when, "%" PRId64,
                 r.info != nullptr && r.info->rlist != nullptr ? r.info->rlist->first : 0);
        msg_print(
            188734, 1000, MSG_DEST_STDERR,
            "Successfully established the direct file retrieval session for backup ID '%s' with '%s' device "
            "path '%s'.\n",
            STX_KIND_TEXT, when, STX_KIND_TEXT, nz(d->media_type), STX_KIND_TEXT, nz(d->device));
        if (Debug > 2)
            debugprintf(
                "Established the Direct File Retrieval session for backup ID '%s' with '%s' device path "
                "'%s' zq_iface='%s'.\n",
                when, nz(d->media_type), nz(d->device), iface);
    } else {
        msg_print(
            188735, 1000, MSG_DEST_STDERR,
            "Successfully established the direct file retrieval session for backup ID '%s' with '%s' volume "
            "'%s'.\n",
            STX_KIND_TEXT, r.idtext, STX_KIND_TEXT, nz(d->media_type), STX_KIND_TEXT, nz(d->name1));
        if (Debug > 2)
            debugprintf("Established Direct File Retrieval session for backup ID '%s' with '%s' volume '%s' "
                        "zq_iface='%s'.\n",
                        r.idtext, nz(d->media_type), nz(d->name1), iface);
    }
}

/* The appliance road: open the save set and build the stream. */
bool zq_open(retrieve_run &r)
{
    fsys_handle h = {DEV_TYPE_ZQ, r.zq};
    kpstat st;
    errinfo *e = fsys_stat(&h, r.zq->storage_unit, &st);
    if (no_such_file(e) && r.have_setup && r.setup.names != nullptr) {
        free(r.zq->storage_unit);
        r.zq->storage_unit = xstrdup(r.setup.names->text);
        e = fsys_stat(&h, r.zq->storage_unit, &st);
    }
    int fd = -1;
    bool through_opener = false;
    if (e == nullptr && S_ISDIR(st.st.st_mode)) {
        intptr_t dir = 0;
        e = fsys_opendir(&h, r.zq->storage_unit, &dir);
        if (e == nullptr) e = fsys_closedir(&h, dir);
        if (e == nullptr && r.opener != nullptr) {
            if (trace_on(1, 2)) debugprintf("it is cloned for SSDF from ZQ, open a stream.\n");
            r.opener->target = h;
            e = r.opener->open(r.opener, &h, r.zq->storage_unit, &fd);
            if (e != nullptr) {
                msg_print(155718, e->code, MSG_DEST_STDERR, "Failed to open SSDF stream err [%s].\n",
                          STX_KIND_TEXT, errtext(e));
                r.opener->target.info = nullptr;
                return false;
            }
            r.opener_open = true;
            r.opener->fd = fd;
            through_opener = true;
            if (trace_on(1, 2)) debugprintf("SSDF stream opened lgfd [%d].\n", fd);
        }
    } else if (e == nullptr) {
        int flags = O_RDONLY;
        if (r.t->compressed_restore) {
            if (trace_on(1, 2)) debugprintf("df_retrieve, turn on the compressed restore.\n");
            flags |= DFR_OPEN_COMPRESSED;
        }
        e = fsys_open(&h, r.zq->storage_unit, flags, 0, 0, &fd);
        if (e == nullptr) r.fd = fd;
    }
    if (e != nullptr) {
        if (trace_on(0, 1))
            msg_print(189208, e->code, MSG_DEST_STDERR,
                      "Cannot open file via ZQCL for backup ID '%s': '%s'.\n", STX_KIND_TEXT, r.idtext,
                      STX_KIND_TEXT, errtext(e));
        return false;
    }
    appliance_report(r);
    if (!build_stream(r, fd, DEV_TYPE_ZQ, r.zq, through_opener)) {
        if (trace_on(1, 2))
            debugprintf("df_retrieve cannot read file via ZQCL for backup ID='%s', errno='%d'.\n", r.idtext,
                        errno);
        return false;
    }
    drfile_info_t *rec = dfr_record(r.stream);
    rec->holds_lock = r.zq_locked;
    rec->ssdf = through_opener ? r.opener : nullptr;
    r.zq = nullptr; // the stream owns the record, its connection and the session count now
    r.fd = -1;
    return true;
}

/*
** Whether path on the file device h is a folder. The one file interface has
** no path status for file devices: a local path is looked at directly, and
** on NFS a path that opens as a folder is one (it is closed again).
*/
errinfo *aftd_is_dir(fsys_handle *h, const char *path, bool *isdir)
{
    *isdir = false;
    if (((aftdinfo *)h->info)->access_mode != AFTD_ACCESS_NFS) {
        kpstat st;
        if (kp_stat(path, &st) != 0) return err_set(1, errno);
        *isdir = S_ISDIR(st.st.st_mode);
        return nullptr;
    }
    intptr_t dir = 0;
    errinfo *e = fsys_opendir(h, path, &dir);
    if (e != nullptr) {
        err_free(e);
        return nullptr;
    }
    *isdir = true;
    return fsys_closedir(h, dir);
}

/* One file-device candidate; true when the stream was built. */
bool aftd_try(retrieve_run &r, const char *path)
{
    fsys_handle h = {DEV_TYPE_AFTD, r.aftd};
    spawn_user_context *tok = nullptr;
    int connected = dfa_connect(&r.ssid, &h, path, r.user, r.password, &tok, r.setup.names, nullptr);
    bool is_zq_dev =
        r.dev != nullptr && r.dev->media_type != nullptr && strcasecmp(r.dev->media_type, "Dovrel") == 0;
    if (!connected && r.aftd->access_mode != AFTD_ACCESS_NFS && is_zq_dev && access(path, R_OK) != 0) {
        if (trace_on(1, 2)) debugprintf("Unable to access the ZQ cifs with ZQ device credentials.\n");
        char alt[515];
        snprintf(alt, sizeof alt, "%s\\%s", nz(r.dev->appl_host), nz(r.user));
        connected = dfa_connect(&r.ssid, &h, path, alt, r.password, &tok, r.setup.names, nullptr);
    }
    int fd = -1;
    bool through_opener = false;
    bool isdir = false;
    errinfo *e = aftd_is_dir(&h, path, &isdir);
    if (e == nullptr && isdir) {
        if (r.opener != nullptr) {
            if (trace_on(1, 2)) debugprintf("It is cloned for SSDF, open a stream.\n");
            r.opener->target = h;
            e = r.opener->open(r.opener, &h, path, &fd);
            if (e == nullptr) {
                r.opener_open = true;
                r.opener->fd = fd;
                through_opener = true;
                if (trace_on(1, 2)) debugprintf("SSDF stream opened lgfd [%d]\n", fd);
            } else {
                r.opener->target.info = nullptr;
            }
        } else if (e == nullptr) {
            e = msg_create(0, 15000 + EISDIR, "%s", STX_KIND_TEXT, strerror(EISDIR));
        }
    } else if (e == nullptr) {
        e = fsys_open(&h, path, O_RDONLY, 0, 0, &fd);
    }
    if (e == nullptr && !through_opener) {
        char probe;
        int64_t got = -1;
        e = fsys_read(&h, fd, &probe, 1, 0, &got);
        if (e == nullptr && got != 1) e = msg_create(0, 15000 + EIO, "%s", STX_KIND_TEXT, strerror(EIO));
    }
    if (e == nullptr) {
        dirct_file_rlist_t &d = r.dfr;
        free(d.name);
        d.name = xstrdup(path);
        if (build_stream(r, fd, DEV_TYPE_AFTD, r.aftd, through_opener)) {
            drfile_info_t *rec = dfr_record(r.stream);
            rec->ssdf = through_opener ? r.opener : nullptr;
            if (r.t->bbr_dfa_only) r.t->bbr_imptoken = tok;
            r.aftd = nullptr;
            return true;
        }
        if (trace_on(1, 2))
            debugprintf("df_retrieve cannot read file for backup ID='%s', errno='%d'.\n", r.idtext, errno);
    } else if (trace_on(1, 2)) {
        debugprintf("df_retrieve cannot open file for backup ID='%s': '%s'.\n", r.idtext, errtext(e));
    }
    if (through_opener) {
        if (r.opener->close != nullptr) r.opener->close(r.opener, fd);
        r.opener->fd = -1;
        r.opener->target.info = nullptr;
        r.opener_open = false;
    } else if (fd >= 0) {
        errinfo *ce = fsys_close(&h, fd);
        (void)ce;
    }
    if (connected) {
        errinfo *de = fsys_disconnect(&h);
        (void)de;
    } else {
        cifs_disconnect(path);
    }
    free(r.aftd->user);
    r.aftd->user = nullptr;
    wipe_free(&r.aftd->secret);
    return false;
}

/* The file-device road. */
bool aftd_open(retrieve_run &r)
{
    if (r.aftd == nullptr) {
        aftdinfo *a = (aftdinfo *)calloc(1, sizeof *a);
        if (a == nullptr) return false;
        a->nfs_cd = -1;
        a->access_mode = AFTD_ACCESS_LOCAL;
        a->dirsep = '/';
        r.aftd = a;
    }
    std::vector<std::string> cand;
    const char *first = r.dfr.name;
    if (!has_value(first) && r.have_setup && r.setup.names != nullptr) first = r.setup.names->text;
    if (has_value(first)) cand.emplace_back(first);
    if (r.have_setup)
        for (val *v = r.setup.names; v != nullptr; v = v->next)
            if (has_value(v->text) && (cand.empty() || cand.front() != v->text)) cand.emplace_back(v->text);
    if (cand.empty()) {
        if (r.native && trace_on(1, 2))
            debugprintf(
                "A native (local or UNC) path is required for backup ID='%s' but not offered by the device "
                "for '%s' '%s' volume '%s'.\n",
                r.idtext, r.dev != nullptr ? nz(r.dev->media_type) : "",
                r.dev != nullptr ? nz(r.dev->device) : "", r.dev != nullptr ? nz(r.dev->name1) : "");
        return false;
    }
    for (const std::string &p : cand) {
        if (aftd_try(r, p.c_str())) {
            msg_print(
                189211, 1000, MSG_DEST_STDERR,
                "Successfully established direct file retrieve session for backup ID '%s' with %s volume "
                "'%s'.\n",
                STX_KIND_TEXT, r.idtext, STX_KIND_TEXT, r.dev != nullptr ? nz(r.dev->media_type) : "",
                STX_KIND_TEXT, r.dev != nullptr ? nz(r.dev->name1) : "");
            return true;
        }
    }
    return false;
}

/* The proxy road: a stream over no open file, for the component that reads it itself. */
bool proxy_stream(retrieve_run &r)
{
    int kind;
    void *target;
    if (r.zq != nullptr) {
        kind = DEV_TYPE_ZQ;
        target = r.zq;
    } else {
        if (r.aftd == nullptr) {
            aftdinfo *a = (aftdinfo *)calloc(1, sizeof *a);
            if (a == nullptr) return false;
            a->nfs_cd = -1;
            r.aftd = a;
        }
        aftdinfo *a = r.aftd;
        free(a->nfs_cred);
        a->nfs_cred = xstrdup(r.user);
        free(a->user);
        a->user = xstrdup(r.user);
        wipe_free(&a->secret);
        a->secret = xstrdup(r.password);
        a->access_mode =
            r.dfr.name != nullptr && is_nfs_path(r.dfr.name) ? AFTD_ACCESS_NFS : AFTD_ACCESS_LOCAL;
        a->dirsep = '/';
        kind = DEV_TYPE_AFTD;
        target = a;
    }
    if (!build_stream(r, -1, kind, target, 1)) {
        if (trace_on(0, 1)) msg_print(145999, 54000, MSG_DEST_STDERR, "Unable to create XDR carrier.\n");
        return false;
    }
    drfile_info_t *rec = dfr_record(r.stream);
    rec->holds_lock = kind == DEV_TYPE_ZQ && r.zq_locked;
    if (kind == DEV_TYPE_ZQ)
        r.zq = nullptr;
    else
        r.aftd = nullptr;
    return true;
}

bool retrieve(retrieve_run &r)
{
    bxr_t *t = r.t;
    char prog[256];
    r.rs_attrs = dfa_get_rs_attrs(r.rsid);
    if (!Dfa_recover_allowed || Disabled_by_app) {
        if (!yes(r.rs_attrs, "DFA only")) {
            if (trace_on(2, 4)) debugprintf("skipping direct file recover attempt.\n");
            return false;
        }
        if (trace_on(0, 1))
            debugprintf(
                "Proceeding with direct file recover attempt since the application cannot use any other "
                "method ('%s'='%s').\n",
                "DFA only", "Yes");
    }
    if (several_savesets(r.info)) {
        if (trace_on(1, 2)) debugprintf("skipping attempt to use direct file recover on multiple bckups.\n");
        return false;
    }
    attrlist_set(&r.req, "NFS capable", "Yes");
    if (yes(r.rs_attrs, "Native path only")) {
        attrlist_set(&r.req, "Windows path needed", "Yes");
        r.native = true;
    }
    r.proxy = yes(r.rs_attrs, "Proxy DFA");
    dfa_get_si_attrs(r.rs_attrs, &r.req);
    if (t->si_mode != 0 && r.info != nullptr && r.info->rlist != nullptr) {
        char when[32];
        snprintf(when, sizeof when, "%" PRId64, r.info->rlist->first);
        attrlist_set(&r.req, "Server independent savetime", when);
    }
    errinfo *e = mm_direct_file_setup_recover(r.mmd, (uint32_t)r.rsid, r.req, &r.setup);
    if (e == nullptr) {
        r.have_setup = true;
        if (!has_value(r.setup.name)) {
            if (trace_on(1, 2)) debugprintf("mm_direct_file_setup_recover did not return a filename.\n");
            return false;
        }
    } else if (!(e->code >= 20000 && e->code <= 29999 && e->code % 1000 == 10)) {
        if (trace_on(1, 2)) debugprintf("mm_direct_file_setup_recover failed: '%s'.\n", errtext(e));
        return false;
    }
    e = mm_direct_file_retrieve(r.mmd, (uint32_t)r.rsid, &r.dfr);
    if (e != nullptr) {
        if (trace_on(1, 2)) debugprintf("df_retrieve failed: '%s'.\n", errtext(e));
        return false;
    }
    r.have_dfr = true;
    r.ssid = r.dfr.ssid;
    kpui_to_string(&r.ssid, r.idtext, 0);
    if (r.have_setup && has_value(r.setup.name)) {
        free(r.dfr.name);
        r.dfr.name = xstrdup(r.setup.name);
    } else if (!has_value(r.dfr.name)) {
        if (trace_on(1, 2)) debugprintf("mm_direct_file_retrieve did not return a filename.\n");
        return false;
    }
    r.dev = (mm_device_info *)calloc(1, sizeof *r.dev);
    if (r.dev == nullptr) {
        print_nomem(189205,
                    "Unable to allocate memory for using direct file access to recover data: '%s'.\n");
        return false;
    }
    bool file_device = false, have_type = false;
    if (r.info != nullptr) {
        e = mm_get_device_info(r.mmd, r.req, r.dev, r.ssid);
        attrlist_free(r.req);
        r.req = nullptr;
        if (e != nullptr) {
            if (trace_on(1, 2))
                debugprintf("mm_get_dev_info failed with '%s'. Trying standard DFA.\n", errtext(e));
            file_device = true;
        } else {
            r.have_dev = true;
            have_type = has_value(r.dev->media_type);
        }
    } else {
        file_device = true;
    }
    attrlist attrs = r.rs_attrs;
    if (!file_device && !have_type) {
        if (trace_on(1, 2))
            debugprintf("mm_get_device_info returned no device type for backup ID='%s'.\n", r.idtext);
        file_device = true;
    }
    bool zq = false, nm = false;
    if (!file_device) {
        const char *mt = r.dev->media_type;
        if (strcasecmp(mt, "Dovrel") == 0 && !r.native) {
            if (!make_zq(r, attrs)) return false;
            zq = true;
        } else if (strcasecmp(mt, "Nimbrel") == 0) {
            if (!make_nm(r, attrs)) return false;
            nm = true;
        } else {
            if (Aftd_recover_disabled) {
                if (trace_on(1, 2))
                    debugprintf("DFA recover from AFTD disabled by application client program '%s', skipping "
                                "DFA-recover.\n",
                                progname(prog, sizeof prog));
                return false;
            }
            aftdinfo *a = (aftdinfo *)calloc(1, sizeof *a);
            if (a == nullptr) return false;
            a->nfs_cd = -1;
            a->access_mode = AFTD_ACCESS_LOCAL;
            a->dirsep = '/';
            a->nfs_xfer_size = r.dev->n[0];
            r.aftd = a;
            if (strcasecmp(mt, "Dovrel") == 0 && r.native) {
                free(r.dfr.name);
                r.dfr.name = nullptr;
            }
        }
    }
    if (r.have_dev) {
        r.user = xstrdup(r.dev->user);
        if (has_value(r.dev->password)) r.password = rapdecrypt(r.dev->password, rap_default_key());
    }
    // A proxy stream carries no cloud record: a mount made for it is undone with the run.
    if (r.proxy) return proxy_stream(r);
    if (nm) {
        // The record holds its own copy for later mounts; the clear one goes now that the mount is made.
        wipe_free(&r.password);
        return nm_open(r);
    }
    if (zq) {
        // The appliance record holds its own copy; the clear one goes once connected.
        wipe_free(&r.password);
        return zq_open(r);
    }
    return aftd_open(r);
}

} // namespace

int dfr_init(void)
{
    std::lock_guard<std::mutex> g(Init_mu);
    if (Init_done) return 1;
    char prog[256];
    if (Disabled_by_app) {
        Dfa_recover_allowed = 0;
        if (trace_on(0, 1))
            debugprintf("DFA recover is disabled by application client program '%s'.\n",
                        progname(prog, sizeof prog));
        Init_done = 1;
        return 1;
    }
    std::string path;
    if (marker("nodirectfile", path)) {
        Dfa_recover_allowed = 0;
        msg_print(93780, 50000, MSG_DEST_STDERR, "DFA recover is disabled by the file '%s'.\n", STX_KIND_TEXT,
                  path.c_str());
    }
    if (marker("no_concurrent_DFA_recover", path)) {
        if (Concurrent_recover)
            msg_print(93781, 50000, MSG_DEST_STDERR, "Concurrent DFA recover is disabled by the file '%s'.\n",
                      STX_KIND_TEXT, path.c_str());
        Concurrent_recover = 0;
        if (Zq_recover_lock == nullptr) Zq_recover_lock = kp_mutex_new();
        if (Nm_recover_lock == nullptr) Nm_recover_lock = kp_mutex_new();
        if (Zq_recover_lock == nullptr || Nm_recover_lock == nullptr) return 0;
    }
    if (!dfa_rs_list_init()) return 0;
    Init_done = 1;
    kp_atexit(dfr_atexit);
    return 1;
}

int dfr_disabled_by_application(void)
{
    return Disabled_by_app;
}

void dfr_unlock(int kind)
{
    kp_mutex *l = kind == DEV_TYPE_ZQ ? Zq_recover_lock : kind == DEV_TYPE_NM ? Nm_recover_lock : nullptr;
    if (l != nullptr) kp_mutex_unlock(l);
}

void set_do_not_use_dfa(int value)
{
    Dfa_recover_allowed = value;
}

void disable_dfa_recover(void)
{
    Disabled_by_app = 1;
}

int disable_dfa_recover_zq(void)
{
    int old = Zq_recover_disabled;
    Zq_recover_disabled = 1;
    return old;
}

int disable_dfa_recover_aftd(void)
{
    int old = Aftd_recover_disabled;
    Aftd_recover_disabled = 1;
    return old;
}

int is_dfa_recover_disabled(void)
{
    return !Dfa_recover_allowed || Disabled_by_app;
}

int df_alltimes_cached(void)
{
    return 0;
}

int dfr_established(void)
{
    return __atomic_load_n(&Dfr_est, __ATOMIC_RELAXED);
}

XDR **df_retrieve(uint64_t rsid, recstream_info *info, mm_handle *mmd, XDR **out, dfa_ssdf_opener *opener)
{
    bxr_t *t = get_bxr_t_varp();
    if (out != nullptr) *out = nullptr;
    bool si_dfa = t->si_mode != 0 && t->dfa != 0;
    if (t->bbr_dfa_only && t->bbr_native_path) {
        const char *v = si_dfa ? "No" : "Yes";
        errinfo *e = dfa_set_rs_attr(rsid, "DFA only", v);
        if (e == nullptr) e = dfa_set_rs_attr(rsid, "Native path only", v);
        if (e != nullptr) return nullptr;
    }
    t->dfa_retrieve = 0;
    __atomic_store_n(&Dfr_est, 0, __ATOMIC_RELAXED);
    if (!dfr_init()) {
        if (trace_on(0, 1)) debugprintf("Unable to initialize direct file recover setup.\n");
        return nullptr;
    }
    retrieve_run r;
    r.rsid = rsid;
    r.info = info;
    r.mmd = mmd;
    r.opener = opener;
    r.t = t;
    if (out != nullptr && retrieve(r)) {
        *out = r.stream;
        if (trace_on(1, 2))
            debugprintf("%s: direct file access reading for backup ID='%s'.\n", __func__, r.idtext);
        t->dfa_retrieve = 1;
        __atomic_store_n(&Dfr_est, 1, __ATOMIC_RELAXED);
    } else if (r.stream != nullptr) {
        drfile_info_t *rec = dfr_record(r.stream);
        free_drfile_info_t(r.stream, nullptr, rec);
        r.stream = nullptr;
    }
    if (!si_dfa) dfa_remove_rs_info(rsid);
    release_run(r);
    return out != nullptr && *out != nullptr ? out : nullptr;
}
