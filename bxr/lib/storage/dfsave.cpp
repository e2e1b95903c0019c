/*
** Client-direct save set-up and finish: whether a save may go client-direct,
** the connection to its target and the opening of the save file, and the
** sync, close and pre-commit (or the abort report) at its end.
*/
#include "bxr/lib/storage/dfsave.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mmd_devinfo.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/media/mmpred.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/storage/devaccess.h"
#include "bxr/lib/storage/dfa_nm.h"
#include "bxr/lib/storage/dfa_zq.h"
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/nm_ctable.h"
#include "bxr/lib/storage/timeprint.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_rapcrypt.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/xdr_untyped.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

/* ---- process-wide switches and locks ---- */

static kp_once_t Dfsave_once = KP_ONCE_INIT;
// Stays 0 when the lock that the chosen mode needs could not be allocated. dfsave_setup then turns
// down every save in this process, because the once-only initialiser does not run again.
static int Dfsave_ready;         /* the once-only set-up completed */
static int Dfa_save_enabled = 1; /* cleared by "nodirectfile" */
static int Concurrent_dfa = 1;   /* cleared by "no_concurrent_DFA_save" */
static int Concurrent_zq = 1;    /* cleared by it or by "no_concurrent_ZQ_save" */
static int Concurrent_nm = 1;    /* cleared by "no_concurrent_DFA_save" */
// Exists only when Concurrent_dfa is 0. It is taken in dfsave_setup and kept past that call's
// return, through all the writing, until free_dfile_info_t releases it at the end of dfsave_done
// or when the set-up gives up.
static kp_mutex *Dfa_save_lock;  /* serialises every client-direct save */
// Used only while Concurrent_dfa is 1, since the wider lock already covers these saves. The
// zqcl_locked flag in the record tells whether that record holds it.
static kp_mutex *Zqcl_lock;      /* serialises appliance saves */
static kp_mutex *Nmcl_lock;      /* serialises cloud-gateway saves */

static bool dbg(int level)
{
    return KP_DEBUG_ON(level);
}

// Only the existence of the file counts, not its content. Without a debug directory the answer is
// false and path is left unwritten, so path may be printed only after a true result.
static bool marker_present(const char *name, char *path, size_t size)
{
    const char *dir = find_bxrdebugdir();
    if (dir == nullptr) return false;
    snprintf(path, size, "%s/%s", dir, name);
    return access(path, F_OK) == 0;
}

static void dfsave_atexit(void)
{
    // Holds the addresses of the static pointers rather than their values, so that the loop can
    // reset each one after destroying its mutex. Locks that were not created for the chosen mode
    // are still null and are skipped.
    kp_mutex **locks[] = {&Dfa_save_lock, &Zqcl_lock, &Nmcl_lock};
    for (kp_mutex **l : locks)
        if (*l != nullptr) {
            kp_mutex_destroy(*l);
            *l = nullptr;
        }
}

static void dfsave_once_init(void)
{
    char path[4096];
    if (marker_present("nodirectfile", path, sizeof path)) {
        Dfa_save_enabled = 0;
        msg_print(93782, 50000, MSG_DEST_STDERR, "DFA save is disabled by the file '%s'.\n", STX_KIND_PATH,
                  path);
    }
    // The wider marker is looked at first and clears all three switches. The marker for appliances
    // is tested only when the wider one is absent, so at most one of the two messages appears.
    if (marker_present("no_concurrent_DFA_save", path, sizeof path)) {
        Concurrent_dfa = Concurrent_zq = Concurrent_nm = 0;
        msg_print(93783, 50000, MSG_DEST_STDERR, "Concurrent DFA save is disabled by the file '%s'.\n",
                  STX_KIND_PATH, path);
    } else if (marker_present("no_concurrent_ZQ_save", path, sizeof path)) {
        Concurrent_zq = 0;
        msg_print(93784, 50000, MSG_DEST_STDERR,
                  "Concurrent DFA save with Dovrel is disabled by the file '%s'.\n", STX_KIND_PATH, path);
    }
    // One lock at most is created, the widest that the switches ask for. A failed allocation
    // returns before Dfsave_ready is set, which turns client-direct saves off instead of running
    // them without the serialisation that was asked for.
    if (!Concurrent_dfa) {
        if ((Dfa_save_lock = kp_mutex_new()) == nullptr) return;
    } else if (!Concurrent_zq) {
        if ((Zqcl_lock = kp_mutex_new()) == nullptr) return;
    } else if (!Concurrent_nm) {
        if ((Nmcl_lock = kp_mutex_new()) == nullptr) return;
    }
    Dfsave_ready = 1;
    kp_atexit(dfsave_atexit);
}

/* ---- small helpers ---- */

fsys_handle dfile_handle(const dfile_info_t *rec)
{
    // The handle borrows the record's pointer and owns nothing, so it must not outlive the record.
    // A record with neither use flag set counts as a file device, and its info is null until
    // make_aftd_record has filled in aftd.
    fsys_handle h;
    if (rec->use_zq) {
        h.kind = DEV_TYPE_ZQ;
        h.info = rec->zq;
    } else if (rec->use_nm) {
        h.kind = DEV_TYPE_NM;
        h.info = rec->nm;
    } else {
        h.kind = DEV_TYPE_AFTD;
        h.info = rec->aftd;
    }
    return h;
}

// Attributes come in two spellings of truth. This helper accepts only "Yes" in any case, and
// is_true accepts only "True", so the two cannot be swapped: a value of "True" read through this
// one counts as false. A missing attribute is false in both.
static bool yes(attrlist attrs, const char *name)
{
    const char *v = attrlist_getvalue(attrs, name);
    return v != nullptr && strcasecmp(v, "Yes") == 0;
}

static bool is_true(attrlist attrs, const char *name)
{
    const char *v = attrlist_getvalue(attrs, name);
    return v != nullptr && strcasecmp(v, "True") == 0;
}

static bool has_value(const char *s)
{
    return s != nullptr && *s != '\0';
}

static char *dup_or_null(const char *s)
{
    return s != nullptr ? xstrdup(s) : nullptr;
}

// explicit_bzero is used because a plain memset just before free may be dropped by the optimiser,
// leaving the password in freed heap memory. Setting the pointer to null makes a second call on
// the same field harmless.
static void wipe_free(char **p)
{
    if (*p != nullptr) {
        explicit_bzero(*p, strlen(*p));
        free(*p);
        *p = nullptr;
    }
}

static const char *nz(const char *s)
{
    return s != nullptr ? s : "";
}

static const char *errtext(const errinfo *e)
{
    return e != nullptr && e->text != nullptr ? e->text : "";
}

// Accepts a drive letter, colon and backslash, or two leading backslashes. "C:\data" and
// "\\host\share" pass, while "C:data", "C:/data" and "/data" do not. The cast keeps isalpha
// defined for bytes above 127.
static bool is_windows_path(const char *p)
{
    if (p == nullptr) return false;
    if (strlen(p) >= 3 && isalpha((unsigned char)p[0]) && p[1] == ':' && p[2] == '\\') return true;
    return p[0] == '\\' && p[1] == '\\';
}

// The password is overwritten before the XDR free routine releases the strings, since the memory
// can no longer be touched afterwards. The final memset leaves no dangling pointers in a structure
// that is embedded in setup_run.
static void free_devinfo(mm_device_info *d)
{
    if (d->password != nullptr) explicit_bzero(d->password, strlen(d->password));
    __krzm_xdr_free(xdr_untyped<mm_device_info, xdr_mm_device_info>, d);
    memset(d, 0, sizeof *d);
}

/* ---- connection of a file device ---- */

int dfa_connect(const kpui_t *ssid, fsys_handle *h, const char *path, const char *user, const char *password,
                spawn_user_context **imptoken, vallist altnames, spawn_user_context *token2)
{
    (void)altnames;
    // Returns 1 only when an NFS connection was made, which the caller must later undo with
    // fsys_disconnect. A 0 covers local paths as well as failures, so open_aftd does not take it
    // as an error and lets the attempt to open the file decide.
    if (h == nullptr || h->kind != DEV_TYPE_AFTD || h->info == nullptr) return 0;
    aftdinfo *a = (aftdinfo *)h->info;
    char idtext[KPUI_STRING_SIZE];
    // open_aftd calls this once for each candidate name on the same record, so fields left by the
    // previous name are freed before they are set again.
    free(a->nfs_cred);
    a->nfs_cred = dup_or_null(user);
    if (path != nullptr && is_nfs_path(path)) {
        a->access_mode = AFTD_ACCESS_NFS;
        a->dirsep = '/';
        dev_access_info *info = (dev_access_info *)xcalloc(1, sizeof *info);
        errinfo *e = get_dev_access_info(path, info, 1);
        if (e != nullptr) {
            if (dbg(2))
                debugprintf("Direct file setup cannot parse NFS path for ssid=%s: %s\n",
                            kpui_to_string(ssid, idtext, 0), errtext(e));
            err_free(e);
            free(info);
            return 0;
        }
        free(a->nfs_server);
        a->nfs_server = xstrdup(info->host);
        // The clear password lives in the record only for the connect.
        a->secret = dup_or_null(password);
        e = fsys_connect(h, info->path);
        // Wiped before the result is looked at, so the failure path and the success path both
        // leave the record without the clear password.
        wipe_free(&a->secret);
        free(info);
        if (e != nullptr) {
            if (dbg(2))
                debugprintf("Direct file setup cannot connect to NFS path for ssid=%s: %s\n",
                            kpui_to_string(ssid, idtext, 0), errtext(e));
            err_free(e);
            return 0;
        }
        return 1;
    }
    a->access_mode = AFTD_ACCESS_LOCAL;
    a->dirsep = '/';
    free(a->user);
    a->user = dfa_login_user(user);
    // A local path makes no connection. The caller's token is merely passed on, and open_aftd
    // gives a null one, so its record then has no impersonation to end.
    if (imptoken != nullptr) *imptoken = token2;
    return 0;
}

/* ---- the record ---- */

static void release_lock(kp_mutex *l)
{
    if (l != nullptr) kp_mutex_unlock(l);
}

// Undoes whatever the record's flags say was done: locks held, library use counted, NFS connected,
// impersonation begun. Code that undoes one of these earlier must clear its flag, or it is undone
// twice here. The descriptor is not closed here; dfsave_done does that before it frees the record.
// Dfa_save_lock is left alone on purpose, as that is the business of free_dfile_info_t.
static void free_record(dfile_info_t *rec)
{
    if (rec != nullptr) {
        if (rec->use_zq) {
            if (rec->zqcl_locked) release_lock(Zqcl_lock);
            if (rec->zq_counted) dfa_zq_done();
        }
        if (rec->zq != nullptr) {
            xfree_zqinfo(rec->zq);
            free(rec->zq);
        }
        if (rec->use_nm) {
            if (rec->nmcl_locked) release_lock(Nmcl_lock);
            if (rec->nm_counted) dfa_nm_done();
        }
        if (rec->nm != nullptr) {
            xfree_nminfo(rec->nm);
            free(rec->nm);
        }
        if (rec->aftd != nullptr) {
            // The disconnect needs the aftd record, so it comes before xfree_aftdinfo, and it also
            // comes before the impersonation ends.
            if (rec->nfs_connected) {
                fsys_handle h = {DEV_TYPE_AFTD, rec->aftd};
                err_free(fsys_disconnect(&h));
            }
        }
        if (rec->imptoken != nullptr) kp_impersonation_end(&rec->imptoken);
        if (rec->aftd != nullptr) {
            xfree_aftdinfo(rec->aftd);
            free(rec->aftd);
        }
        free(rec->pathname);
        free(rec->iobuf);
        free(rec);
    }
}

// Besides freeing the record this gives up Dfa_save_lock when saves are serialised, so it must be
// called exactly once for each set-up that took the lock. A null sc skips the session link, which
// is how give_up uses it for a record that was not yet attached.
void free_dfile_info_t(bxr_sc *sc, dfile_info_t *rec)
{
    free_record(rec);
    // The link is cleared only if it points at this record, or if no record was given, so a
    // different record attached to the session stays in place.
    if (sc != nullptr && (rec == nullptr || sc->sc_xdrs.x_public == rec)) sc->sc_xdrs.x_public = nullptr;
    if (!Concurrent_dfa) release_lock(Dfa_save_lock);
}

/* ---- set-up ---- */

namespace
{

// What one set-up holds until it succeeds or gives up.
struct setup_run {
    // Default member values make a fresh setup_run valid for give_up and finish_run at any step:
    // null pointers and zero flags mean there is nothing to undo. The structure has no destructor,
    // so each exit taken after resources were acquired must go through abandon or, on success,
    // finish_run.
    bxr_t *t = nullptr;
    bxr_sc *sc = nullptr;
    const kpui_t *ssid = nullptr;
    char idtext[KPUI_STRING_SIZE] = {};
    attrlist req = nullptr;
    dfa_setup_reply reply = {};
    mm_device_info dev = {};
    // Set only after mm_get_device_info succeeded. It keeps finish_run from freeing a structure
    // that the call may have left half filled.
    int have_dev = 0;
    dfile_info_t *rec = nullptr;
    char *user = nullptr;     // device user name
    char *password = nullptr; // deciphered device password
    char *failed = nullptr;   // the name reported with mm_direct_file_save_error on giving up
    // Records that Dfa_save_lock is held while there is no record yet. Once the record exists the
    // duty to unlock moves to free_dfile_info_t and this goes back to 0, so that the lock is
    // released once.
    int dfa_locked = 0;
    int nm_locked = 0;
};

} // namespace

// A null name leaves failed null, and give_up then makes no report to the media daemon. The name
// is copied because callers pass strings owned by the device information or the reply.
static void set_failed(setup_run &r, const char *name)
{
    free(r.failed);
    r.failed = dup_or_null(name);
}

static int give_up(setup_run &r)
{
    // A name is present only when the set-up stopped for a reason that came after the daemon had
    // named the file. If the daemon cannot take the report, sc_error is set, so the whole session
    // fails and not just the client-direct attempt.
    if (has_value(r.failed)) {
        dfile_info_t key = {};
        key.ssid = *r.ssid;
        if (!mm_direct_file_save_error(r.sc->bxr_mm_handle, &key, r.failed)) {
            r.sc->sc_error = 1;
            msg_print(189223, 52000, MSG_DEST_STDERR,
                      "bxrmmd is unable to recreate file (backup ID '%s') for backup.\n", STX_KIND_TEXT,
                      r.idtext);
        } else if (dbg(1)) {
            debugprintf("active file %s recreated by mmd.\n", r.failed);
        }
    }
    if (r.nm_locked) release_lock(Nmcl_lock);
    if (r.rec != nullptr) {
        // The DFA save lock, when taken, is released by free_dfile_info_t.
        free_dfile_info_t(nullptr, r.rec);
        r.rec = nullptr;
    } else if (r.dfa_locked) {
        release_lock(Dfa_save_lock);
    }
    return 0;
}

// Frees the working data of a set-up on success and on failure alike. It does not touch r.rec,
// which by then belongs to the session or was freed by give_up.
static void finish_run(setup_run &r)
{
    wipe_free(&r.password);
    free(r.user);
    free(r.failed);
    attrlist_free(r.req);
    free(r.reply.name);
    vallist_free(r.reply.names);
    if (r.have_dev) free_devinfo(&r.dev);
}

static int abandon(setup_run &r)
{
    // Must run before finish_run, because it reads r.failed, which finish_run frees.
    give_up(r);
    finish_run(r);
    return 0;
}

static void print_nomem(int msgid, const char *form)
{
    // errno is read first, before another call can change it. The message code carries it as an
    // offset: ENOMEM, 12 on Linux, gives 15012.
    int e = errno != 0 ? errno : ENOMEM;
    msg_print(msgid, 15000 + e, MSG_DEST_STDERR, form, STX_KIND_TEXT, strerror(e));
}

// The appliance record; false when the set-up gives up.
static bool make_zq_record(setup_run &r, attrlist attrs)
{
    mm_device_info &d = r.dev;
    if (!has_value(d.appl_host) || !has_value(d.ssfile)) {
        if (dbg(1))
            debugprintf("mm_get_device_info returned no ZQ host or path for backup ID='%s'.\n", r.idtext);
        return false;
    }
    // A value the setting's reader does not know leaves direct access off.
    int disabled = 0;
    if (errinfo *unknown = mm_dfa_zq_disabled(attrs, 0, &disabled)) {
        if (dbg(1)) debugprintf("%s", unknown->text != nullptr ? unknown->text : "");
        err_free(unknown);
    }
    if (disabled) {
        char prog[256];
        if (dbg(1))
            debugprintf("DFA save to ZQ disabled by application client program '%s'.\n",
                        nz(kp_get_progname(prog, sizeof prog)));
        return false;
    }
    // Checkpoint restart rules out this device kind. Unlike the quiet refusals above, the name is
    // recorded with set_failed, so give_up asks the daemon to deal with the file it has already
    // set up.
    if (r.sc->cr_mode != 0) {
        msg_print(189218, 50000, MSG_DEST_STDERR,
                  "Disabling DFA with Dovrel device for backup ID '%s' since checkpoint restart is used.\n",
                  STX_KIND_TEXT, r.idtext);
        set_failed(r, d.ssfile);
        return false;
    }
    if (!has_value(d.user)) {
        msg_print(0, 15022, MSG_DEST_STDERR,
                  "The Dovrel Client Direct process could not obtain the username.\n");
        return false;
    }
    if (!has_value(d.password)) {
        msg_print(0, 15022, MSG_DEST_STDERR,
                  "The Dovrel Client Direct process could not obtain the password.\n");
        return false;
    }
    // Cleared so that a value left by some earlier call is not reported as the reason for a failed
    // decryption. If rapdecrypt sets no errno, EINVAL stands in, which gives code 15022 on Linux.
    errno = 0;
    char *pw = rapdecrypt(d.password, rap_default_key());
    if (pw == nullptr) {
        int e = errno != 0 ? errno : EINVAL;
        msg_print(0, 15000 + e, MSG_DEST_STDERR, "ZQ device '%s' has no password set for ZQ connection.\n",
                  STX_KIND_TEXT, nz(d.device));
        return false;
    }
    zqinfo *z = (zqinfo *)calloc(1, sizeof *z);
    if (z == nullptr) {
        wipe_free(&pw);
        print_nomem(0, "Unable to allocate memory for ZQ connection: '%s'.\n");
        return false;
    }
    // The calloc above left 0 here, which could be mistaken for a real connection number, so -1
    // marks the record as not connected.
    z->cd = -1;
    z->host = xstrdup(d.appl_host);
    z->storage_unit = xstrdup(d.ssfile);
    z->device_path = dup_or_null(d.device);
    z->user = dfa_login_user(d.user);
    // Ownership of the clear password moves to the record here. From this point xfree_zqinfo is
    // responsible for it, and pw must not be freed separately.
    z->password = pw;
    z->cert = dup_or_null(d.cert);
    z->file_tag = dup_or_null(attrlist_getvalue(attrs, "zq file tag"));
    z->file_tag_value = is_true(attrs, "zq file tag value");
    // The record is attached before the fibre channel check below, so a failure there needs no
    // clean-up of its own: abandon reaches the appliance data through free_record. With use_zq
    // set, dfile_handle selects it.
    r.rec->zq = z;
    r.rec->use_zq = 1;
    if (yes(attrs, "enable fibre channel")) {
        const char *fc = attrlist_getvalue(attrs, "fibre channel hostname");
        if (!has_value(fc)) {
            int e = errno != 0 ? errno : EINVAL;
            msg_print(103114, 15000 + e, MSG_DEST_STDERR,
                      "A fibre channel connection was requested but the fibre channel service name was not "
                      "specified.\n");
            set_failed(r, d.ssfile);
            return false;
        }
        z->fc_flag = 1;
        z->fc_service = xstrdup(fc);
    }
    z->client_info = dup_or_null(attrlist_getvalue(attrs, "dovrel client information"));
    return true;
}

// The cloud-gateway record; false when the set-up gives up.
static bool make_nm_record(setup_run &r, attrlist attrs)
{
    mm_device_info &d = r.dev;
    if (!has_value(d.dev_host) || !has_value(d.ssfile)) {
        if (dbg(1))
            debugprintf("mm_get_device_info returned no NM host or path for backup ID='%s'.\n", r.idtext);
        return false;
    }
    if (yes(attrs, "Disable DFA-NM")) {
        char prog[256];
        if (dbg(1))
            debugprintf("DFA save to NM disabled by application client program '%s'.\n",
                        nz(kp_get_progname(prog, sizeof prog)));
        return false;
    }
    if (r.sc->cr_mode != 0) {
        msg_print(
            189219, 50000, MSG_DEST_STDERR,
            "Disabling Direct File Access (DFA) with the Nimbrel device for backup ID '%s' since checkpoint "
            "restart is used.\n",
            STX_KIND_TEXT, r.idtext);
        set_failed(r, d.ssfile);
        return false;
    }
    nminfo *n = dfa_nm_make_record(&d, attrs);
    if (n == nullptr) {
        print_nomem(0, "Unable to allocate memory for the Nimbrel connection: '%s'.\n");
        return false;
    }
    // Both fields are set together, since free_record frees nm by its pointer but looks at the
    // lock and the use count only when use_nm is set.
    r.rec->nm = n;
    r.rec->use_nm = 1;
    return true;
}

// The file-device record (or the empty one of a device of no known type).
static bool make_aftd_record(setup_run &r, bool known)
{
    if (known) {
        struct rlimit rl;
        // The limit is raised only when it is not already infinite. The comma expression stores
        // RLIM_INFINITY in rl and then calls setrlimit, so a failure of either system call ends up
        // in this branch. Only the soft limit is changed, and the hard limit keeps the value just
        // read; with a lower hard limit setrlimit fails and direct saving is given up.
        if (getrlimit(RLIMIT_FSIZE, &rl) != 0 ||
            (rl.rlim_cur != RLIM_INFINITY &&
             (rl.rlim_cur = RLIM_INFINITY, setrlimit(RLIMIT_FSIZE, &rl) != 0))) {
            int e = errno;
            msg_print(189220, 12000 + e, MSG_DEST_STDERR,
                      "Disabling DFA with '%s' device because the file size limit cannot be set to infinity: "
                      "'%s'.\n",
                      STX_KIND_TEXT, nz(r.dev.media_type), STX_KIND_TEXT, strerror(e));
            set_failed(r, r.reply.name);
            return false;
        }
    }
    aftdinfo *a = (aftdinfo *)calloc(1, sizeof *a);
    if (a == nullptr) {
        print_nomem(189221, "Unable to allocate memory for AFTD handling: '%s'.\n");
        return false;
    }
    a->nfs_cd = -1;
    a->access_mode = AFTD_ACCESS_LOCAL;
    a->dirsep = '/';
    // n[0] is the device block size, the same value that dfsave_setup later tests for read_size.
    // Without device information it stays 0 from calloc.
    if (known) a->nfs_xfer_size = r.dev.n[0];
    r.rec->aftd = a;
    return true;
}

// Called between two candidate names, so that the login data of a failed attempt is gone from
// memory before the next one is tried.
static void wipe_aftd_login(aftdinfo *a)
{
    wipe_free(&a->user);
    wipe_free(&a->secret);
    wipe_free(&a->nfs_cred);
}

// Opens name on h as the save file (or, with "*SSID directory", checks the folder): true when it opened.
static bool open_target(fsys_handle *h, const char *name, bool as_dir, int flags, int *fd, errinfo **err)
{
    *fd = -1;
    // For a folder, opening and closing it proves that it can be reached, and nothing is created.
    // The result is then true while fd remains -1.
    if (as_dir) {
        intptr_t dir = 0;
        *err = fsys_opendir(h, name, &dir);
        if (*err != nullptr) return false;
        err_free(fsys_closedir(h, dir));
        return true;
    }
    *err = fsys_open(h, name, flags, 0600, 0, fd);
    // False can come with a null err when the open gave no descriptor, so callers print through
    // errtext, which accepts null.
    return *err == nullptr && *fd >= 0;
}

static bool open_zq(setup_run &r, attrlist attrs, bool as_dir, int *fd)
{
    zqinfo *z = r.rec->zq;
    if (!dfa_zq_init(nullptr, z->client_info != nullptr ? 0x1000000 : 0, z->client_info)) return false;
    // From here a dfa_zq_done is owed. The early returns below leave that call, and the release of
    // Zqcl_lock, to free_record, which goes by these flags.
    r.rec->zq_counted = 1;
    const char *minv = attrlist_getvalue(attrs, "Minimum Quoralink version");
    if (has_value(minv)) {
        errinfo *e = bq_zqcl_min_version(minv);
        if (e != nullptr) {
            if (dbg(1))
                debugprintf("ZQCL version check failed for Client Direct save of backup ID '%s': '%s'.\n",
                            r.idtext, errtext(e));
            err_free(e);
            return false;
        }
    }
    // Taken only in the mode where appliance saves alone are serialised. The lock stays held after
    // a successful return until free_record releases it, so a second appliance save waits here for
    // the whole length of the first.
    if (Concurrent_dfa && !Concurrent_zq && Zqcl_lock != nullptr) {
        kp_mutex_lock(Zqcl_lock);
        r.rec->zqcl_locked = 1;
    }
    int idle = r.t->si_mode ? (int)get_max_idle_conns(attrs) : 0;
    errinfo *e = zq_connection_init(z, nullptr, 63, idle, 0, 0, Vflag > 1);
    if (e != nullptr) {
        if (dbg(1))
            debugprintf("zq_connection_init failed with ZQR '%s' on mount point '%s' with error '%s'.\n",
                        nz(z->host), nz(z->device_path), errtext(e));
        err_free(e);
        msg_print(181285, 50000, MSG_DEST_STDERR, "Unable to connect to Dovrel Device '%s'.\n", STX_KIND_TEXT,
                  nz(z->host));
        return false;
    }
    if (dbg(1)) debugprintf("Successfully connected to Dovrel Device.\n");
    fsys_handle h = dfile_handle(r.rec);
    if (!open_target(&h, z->storage_unit, as_dir, O_WRONLY | O_CREAT | O_TRUNC, fd, &e)) {
        if (dbg(1))
            debugprintf("fsys_open failed for pathname '%s' with error '%s'.\n", z->storage_unit, errtext(e));
        err_free(e);
        // Once the connection is up, a failed open undoes everything here in reverse order:
        // connection, lock, use count. Clearing both flags stops free_record from doing the last
        // two again when abandon runs.
        e = zq_connection_fini(z);
        if (e != nullptr && dbg(1)) debugprintf("dfsave_setup zqcl disconnect error '%s'.\n", errtext(e));
        err_free(e);
        if (r.rec->zqcl_locked) {
            release_lock(Zqcl_lock);
            r.rec->zqcl_locked = 0;
        }
        dfa_zq_done();
        r.rec->zq_counted = 0;
        return false;
    }
    free(r.rec->pathname);
    r.rec->pathname = xstrdup(z->storage_unit);
    return true;
}

static bool open_nm(setup_run &r, int *fd)
{
    nminfo *n = r.rec->nm;
    // The result of the initialiser is kept as the flag that says whether dfa_nm_done is owed.
    // Unlike in open_zq, a zero does not stop the set-up here; the connection attempt below
    // decides.
    r.rec->nm_counted = (uint32_t)dfa_nm_init();
    if (Concurrent_dfa && !Concurrent_nm && Nmcl_lock != nullptr) {
        kp_mutex_lock(Nmcl_lock);
        r.rec->nmcl_locked = 1;
    }
    errinfo *e = nm_connection_init(n);
    if (e != nullptr) {
        if (dbg(1))
            debugprintf("nm_connection_init failed with NM '%s' with error '%s'.\n", nz(n->host), errtext(e));
        err_free(e);
        return false;
    }
    if (dbg(1)) debugprintf("Successfully connected to NMCL.\n");
    fsys_handle h = dfile_handle(r.rec);
    // The folder check is not offered for this device kind, so as_dir is fixed to false and a
    // successful return comes with a real descriptor.
    if (!open_target(&h, n->path, false, O_WRONLY | O_CREAT | O_TRUNC, fd, &e)) {
        if (dbg(1)) debugprintf("fsys_open failed for pathname '%s' with error '%s'.\n", n->path, errtext(e));
        err_free(e);
        e = nm_connection_fini(n);
        if (e != nullptr && dbg(1)) debugprintf("dfsave_setup nmcl disconnect error '%s'.\n", errtext(e));
        err_free(e);
        if (r.rec->nmcl_locked) {
            release_lock(Nmcl_lock);
            r.rec->nmcl_locked = 0;
        }
        // The count is given back only if it was taken, and then cleared so that free_record does
        // not give it back a second time.
        if (r.rec->nm_counted) dfa_nm_done();
        r.rec->nm_counted = 0;
        return false;
    }
    free(r.rec->pathname);
    r.rec->pathname = xstrdup(n->path);
    return true;
}

static bool open_aftd(setup_run &r, bool as_dir, int *fd)
{
    fsys_handle h = dfile_handle(r.rec);
    vallist names = nullptr;
    // The main name goes first and the alternates follow in the daemon's order. The first one that
    // opens wins, so the order of this list decides which path is used.
    vallist_add(&names, r.reply.name);
    for (val *v = r.reply.names; v != nullptr; v = v->next)
        vallist_add(&names, v->text);
    bool ok = false;
    for (val *v = names; v != nullptr && !ok; v = v->next) {
        spawn_user_context *tok = nullptr;
        int connected = dfa_connect(r.ssid, &h, v->text, r.user, r.password, &tok, r.reply.names, nullptr);
        errinfo *e = nullptr;
        // Write-only, created when missing, emptied when present, readable by the owner only.
        if (open_target(&h, v->text, as_dir, O_WRONLY | O_CREAT | O_TRUNC, fd, &e)) {
            ok = true;
            // These are stored only for the name that opened. They make free_record disconnect and
            // end the impersonation later, while a failed name is disconnected below at once.
            r.rec->nfs_connected = (uint32_t)connected;
            r.rec->imptoken = tok;
            free(r.rec->pathname);
            r.rec->pathname = xstrdup(v->text);
            break;
        }
        err_free(e);
        if (dbg(1)) debugprintf("dfsave_setup cannot open file for backup ID='%s'.\n", r.idtext);
        if (connected) err_free(fsys_disconnect(&h));
        wipe_aftd_login(r.rec->aftd);
    }
    vallist_free(names);
    return ok;
}

// Returns 1 when the session has a client-direct record attached and t->dfa is set, else 0 with
// the locks and memory of this attempt released. After a 0, sc_error may still be set if the
// daemon could not be told of the failure, so callers have to look at both.
int dfsave_setup(bxr_sc *sc, attrlist attrs, const kpui_t *ssid)
{
    kp_once(&Dfsave_once, dfsave_once_init);
    if (!Dfsave_ready) {
        if (dbg(1)) debugprintf("Unable to initialize Client Direct save setup.\n");
        return 0;
    }
    if (sc == nullptr || ssid == nullptr) return 0;
    setup_run r;
    r.t = get_bxr_t_varp();
    r.sc = sc;
    r.ssid = ssid;
    kpui_to_string(ssid, r.idtext, 0);

    // 1. The lock the marker files asked for must exist.
    if (Concurrent_dfa) {
        if (!Concurrent_zq && Zqcl_lock == nullptr) {
            if (dbg(1))
                debugprintf(
                    "Unable to initialize ZQCL lock. Skipping attempt to use Client Direct save for backup "
                    "ID '%s'.\n",
                    r.idtext);
            return 0;
        }
        if (!Concurrent_nm && Nmcl_lock == nullptr) {
            if (dbg(1))
                debugprintf(
                    "Unable to initialize NMCL lock. Skipping attempt to use Client Direct save for backup "
                    "ID '%s'.\n",
                    r.idtext);
            return 0;
        }
    } else if (Dfa_save_lock == nullptr) {
        if (dbg(1))
            debugprintf(
                "Unable to initialize DFA save lock. Skipping attempt to use Client Direct save for backup "
                "ID '%s'.\n",
                r.idtext);
        return 0;
    }
    // 2.
    if (!Dfa_save_enabled) {
        // The marker file is a preference, not an absolute ban. An application that sends "DFA
        // only" has no other way to save, so it is let through even though direct saving was
        // switched off.
        if (yes(attrs, "DFA only")) {
            if (dbg(1))
                debugprintf("Proceeding with Client Direct save attempt since the application cannot use any "
                            "other method.\n");
        } else {
            if (dbg(1))
                debugprintf("Skipping attempt to use Client Direct save for backup ID '%s'.\n", r.idtext);
            return 0;
        }
    }
    // 3.
    if (!Concurrent_dfa) {
        // Blocks until the previous client-direct save has ended. This comes before the requests
        // to the media daemon, so a waiting save has not yet asked for a file. Every return from
        // here on has to go through abandon or hand the lock to the record.
        kp_mutex_lock(Dfa_save_lock);
        r.dfa_locked = 1;
    }
    // 4.
    attrlist_set(&r.req, "NFS capable", "Yes");
    bool want_windows = attrlist_getvalue(attrs, "Windows path needed") != nullptr;
    if (want_windows) attrlist_set(&r.req, "Windows path needed", "Yes");
    dfa_get_si_attrs(attrs, &r.req);
    if (r.t->si_mode) {
        attrlist_set(&r.req, "auth index", sc->bxr_idxname);
        char when[32];
        snprintf(when, sizeof when, "%lld", (long long)sc->savetime);
        attrlist_set(&r.req, "Server independent savetime", when);
    }
    bool ssid_dir = attrlist_getvalue(attrs, "*SSID directory") != nullptr;
    bool proxy = attrlist_getvalue(attrs, "Proxy DFA") != nullptr;

    // 5.
    dfile_info_t key = {};
    key.ssid = *ssid;
    errinfo *e = mm_direct_file_setup_save(sc->bxr_mm_handle, &key, r.req, &r.reply);
    // Matches error codes in the 20000s whose last three digits are 010: 24010 qualifies, 24011
    // does not. For these the simpler mm_direct_file_save is tried, which supplies a name but no
    // alternates. The reply is zeroed first so that nothing from the failed call is taken as an
    // answer.
    if (e != nullptr && e->code >= 20000 && e->code <= 29999 && e->code % 1000 == 10) {
        err_free(e);
        memset(&r.reply, 0, sizeof r.reply);
        e = mm_direct_file_save(sc->bxr_mm_handle, &key, &r.reply.name);
    }
    if (e != nullptr) {
        if (dbg(1))
            debugprintf("mm_direct_file_setup_save failed for backup ID='%s': '%s'.\n", r.idtext, errtext(e));
        err_free(e);
        // finish_run frees the name and the list in the reply, so they are set to null rather than
        // trusting what a failed call left there.
        memset(&r.reply, 0, sizeof r.reply);
        return abandon(r);
    }
    if (!has_value(r.reply.name)) {
        if (dbg(1))
            debugprintf(
                "mm_direct_file_setup_save did not return filename for backup ID='%s', device does not "
                "support DFA.\n",
                r.idtext);
        return abandon(r);
    }
    // 6.
    r.rec = (dfile_info_t *)calloc(1, sizeof *r.rec);
    char *iobuf = r.rec != nullptr ? (char *)malloc(DFSAVE_IOBUF_SIZE) : nullptr;
    if (r.rec == nullptr || iobuf == nullptr) {
        print_nomem(189216, "Unable to allocate memory for direct file or I/O buffer: '%s'.\n");
        // Either allocation may be the one that failed. Freeing the bare record and setting it to
        // null sends give_up down its dfa_locked branch, which is still the one that owns the lock
        // at this point.
        free(r.rec);
        r.rec = nullptr;
        return abandon(r);
    }
    r.rec->ssid = *ssid;
    // calloc made this 0, which is a valid descriptor. -1 means no open file, and dfsave_done
    // relies on that.
    r.rec->fd = -1;
    r.rec->iobuf = iobuf;
    r.rec->iobufsize = DFSAVE_IOBUF_SIZE;
    if (r.dfa_locked) r.dfa_locked = 0; // from here free_dfile_info_t releases it

    // 7.
    bool known = false;
    e = mm_get_device_info(sc->bxr_mm_handle, r.req, &r.dev, *ssid);
    if (e != nullptr) {
        if (dbg(1))
            debugprintf("mm_get_device_info failed for backup ID='%s': '%s'.\n", r.idtext, errtext(e));
        err_free(e);
        // A failed query does not end the set-up. The zeroed structure makes later reads yield
        // null, known stays false, and the target is handled as a plain file device with no user,
        // password or block size.
        memset(&r.dev, 0, sizeof r.dev);
    } else {
        r.have_dev = 1;
        if (!has_value(r.dev.media_type)) {
            if (dbg(1))
                debugprintf("mm_get_device_info returned no device type for backup ID='%s'.\n", r.idtext);
        } else {
            known = true;
        }
    }
    // 8.
    bool ok = true;
    // The device type picks the record, and with it the branch taken by dfile_handle from here on.
    // Any other type, or none, is treated as a file device.
    if (known && strcasecmp(r.dev.media_type, "Dovrel") == 0) {
        ok = make_zq_record(r, attrs);
    } else if (known && strcasecmp(r.dev.media_type, "Nimbrel") == 0) {
        ok = make_nm_record(r, attrs);
    } else {
        ok = make_aftd_record(r, known);
    }
    if (!ok) {
        return abandon(r);
    }
    // 9.
    if (known) {
        r.user = dup_or_null(r.dev.user);
        if (has_value(r.dev.password)) r.password = rapdecrypt(r.dev.password, rap_default_key());
        unsigned long bs = r.dev.n[0];
        if (dbg(1)) debugprintf("Device attribute block size is '%lu'.\n", bs);
        // Only block sizes from 65537 to 524176 replace the session's read size. For example
        // 262144 is taken over, while 65536 and 524288 leave read_size as it was.
        if (bs >= 65537 && bs <= 524176) r.t->read_size = (uint32_t)bs;
    }
    // 10.
    if (want_windows && !is_windows_path(r.reply.name)) {
        // The main name is not usable on Windows, so the first alternate in a Windows form
        // replaces it. Where none exists the set-up gives up, because the application said it
        // needs such a path.
        val *alt = r.reply.names;
        while (alt != nullptr && !is_windows_path(alt->text))
            alt = alt->next;
        if (alt == nullptr) {
            if (dbg(1))
                debugprintf(
                    "A Windows local or UNC path is required for backup ID='%s' but not offered by the "
                    "device for '%s' '%s' volume '%s'.\n",
                    r.idtext, nz(r.dev.device), nz(r.dev.media_type), nz(r.dev.name1));
            return abandon(r);
        }
        // A copy is needed because the alternate still belongs to reply.names, and finish_run
        // frees that list and reply.name separately.
        char *chosen = xstrdup(alt->text);
        free(r.reply.name);
        r.reply.name = chosen;
    }
    int fd = -1;
    if (proxy) {
        // 11. Another component writes the file; only the target's description is handed out.
        r.rec->proxy = 1;
        // No file is opened and no connection made, so the login data is put in the record for
        // whoever does the writing. Here the clear password does stay in the record, unlike after
        // dfa_connect, until the record is freed.
        if (r.rec->aftd != nullptr) {
            aftdinfo *a = r.rec->aftd;
            free(a->nfs_cred);
            a->nfs_cred = dup_or_null(r.user);
            wipe_free(&a->secret);
            a->secret = dup_or_null(r.password);
            a->access_mode = is_nfs_path(r.reply.name) ? AFTD_ACCESS_NFS : AFTD_ACCESS_LOCAL;
            a->dirsep = '/';
        }
        // The appliance's target is its storage unit; the other kinds use the name from the reply,
        // which may be the Windows form chosen above.
        r.rec->pathname = xstrdup(r.rec->use_zq ? r.rec->zq->storage_unit : r.reply.name);
    } else {
        // 12.
        bool opened = r.rec->use_zq   ? open_zq(r, attrs, ssid_dir, &fd)
                      : r.rec->use_nm ? open_nm(r, &fd)
                                      : open_aftd(r, ssid_dir, &fd);
        if (!opened) {
            return abandon(r);
        }
        // 13.
        if (!r.t->si_mode)
            msg_print(
                189222, 1000, MSG_DEST_STDERR,
                "Successfully established '%s' save session for backup ID '%s' ('%s':'%s') with '%s' volume "
                "'%s'.\n",
                STX_KIND_LITERAL, "84041:Client direct", STX_KIND_TEXT, r.idtext, STX_KIND_TEXT,
                sc->bxr_idxname, STX_KIND_TEXT, sc->ss_name, STX_KIND_TEXT, nz(r.dev.media_type),
                STX_KIND_VOLUME, nz(r.dev.name1));
    }
    // 14.
    sc->no_marks = 1;
    if (dbg(2)) debugprintf("using DFA save for backup ID='%s'.\n", r.idtext);
    dfile_info_t *old = (dfile_info_t *)sc->sc_xdrs.x_public;
    // The replaced record must not release the lock this save holds.
    if (old != nullptr && old != r.rec) free_record(old);
    // bxr_dchunk refuses a record without varp, and fail_session follows it without a check, so it
    // has to be set before the record is attached to the session.
    r.rec->varp = r.t;
    r.rec->fd = fd;
    // Starting at the current time, not at zero, makes the first interim report wait a full
    // DFSAVE_COMMIT_SECS as well.
    r.rec->lastcommit = (int64_t)time(nullptr);
    sc->sc_xdrs.x_public = r.rec;
    if (sc->bxr_mm_handle != nullptr && sc->bxr_mm_handle->clnt != nullptr)
        (void)CLNT_CONTROL(sc->bxr_mm_handle->clnt, CLSET_NODELAY, (void *)1);
    r.t->dfa = 1;
    // The session owns the record now. Clearing the pointer records that hand-over, and finish_run
    // below frees only the working data.
    r.rec = nullptr;
    finish_run(r);
    return 1;
}

/* ---- finish ---- */

static void print_err(int msgid, int code, const char *form, const char *id, const errinfo *e)
{
    msg_print(msgid, code, MSG_DEST_STDERR, form, STX_KIND_TEXT, id, STX_KIND_TEXT, errtext(e));
}

// Ends what dfsave_setup began. A session that is not client-direct returns 1 at once, so callers
// may call this without checking first. Otherwise the result is 1 only if the caller's ok, the
// sync, the close and, outside si_mode, the pre-commit all succeeded. With a record present it is
// freed whatever the outcome, and must not be used afterwards.
int dfsave_done(bxr_sc *sc, int ok)
{
    bxr_t *t = get_bxr_t_varp();
    if (!t->dfa) return 1;
    if (sc == nullptr) return 0;
    dfile_info_t *rec = (dfile_info_t *)sc->sc_xdrs.x_public;
    if (rec == nullptr) return 0;
    char idtext[KPUI_STRING_SIZE];
    kpui_to_string(&rec->ssid, idtext, 0);
    // 1.
    fsys_handle h = dfile_handle(rec);
    int fd = (int)rec->fd;
    // The descriptor is taken out of the record before the close, so the record passed to the
    // daemon below no longer refers to an open file.
    rec->fd = -1;
    uint64_t size = 0;
    int result;
    if (rec->proxy) {
        // 2.
        if (t->end_proxy_arg == nullptr) {
            msg_print(146000, 15022, MSG_DEST_STDERR, "The size of proxied data written has not been set.\n");
            result = 0;
        } else {
            // In proxy mode no bytes went through this process, so the size comes from the caller,
            // who must have pointed end_proxy_arg at a 64-bit count before this call.
            size = *(const uint64_t *)t->end_proxy_arg;
            result = ok;
        }
    } else if (fd < 0) {
        result = 0;
    } else {
        // 3.
        errinfo *e = nullptr;
        // Up to five tries with half a second between them, so at most two seconds of waiting. The
        // error of the previous try is freed at the top of the loop, which leaves e set afterwards
        // only when all five failed.
        for (int attempt = 1; attempt <= 5; attempt++) {
            err_free(e);
            e = fsys_fsync(&h, fd);
            if (e == nullptr) break;
            if (attempt < 5) usleep(500000);
        }
        if (e != nullptr) {
            sc->sc_error = 1;
            print_err(189224, e->code, "Unable to sync file system for backup ID '%s': '%s'.\n", idtext, e);
            err_free(e);
        }
        kpstat st;
        memset(&st, 0, sizeof st);
        e = fsys_fstat(&h, fd, &st);
        // The size handed to the pre-commit is what the target itself reports, not the writer's
        // own byte count. Statistics are written only after the size is known.
        if (e == nullptr) {
            size = st.kp_st_size64;
            e = fsys_write_stat(&h, fd, &t->run_stats[0]);
            // Only the appliance keeps write statistics.
            if (e != nullptr && h.kind != DEV_TYPE_ZQ) {
                err_free(e);
                e = nullptr;
            }
        }
        if (e != nullptr) {
            sc->sc_error = 1;
            print_err(189225, e->code, "Unable to obtain file system information for backup ID '%s': '%s'.\n",
                      idtext, e);
            err_free(e);
        }
        if (dbg(3)) debugprintf("Closing the dfa pathname for backup ID='%s'.\n", idtext);
        // Closing is attempted even when the sync or the size query failed, so the descriptor is
        // not leaked. Each failure sets sc_error, which turns the result into 0 below.
        e = fsys_close(&h, fd);
        if (e != nullptr) {
            sc->sc_error = 1;
            print_err(189226, e->code, "Unable to close file system for backup ID '%s': '%s'.\n", idtext, e);
            err_free(e);
        }
        result = sc->sc_error ? 0 : ok;
    }
    // 4.
    if (sc->cr_mode == 0 && (sc->sc_error || !result)) {
        msg_print(188739, 52000, MSG_DEST_STDERR, "Backup ID '%s' (client '%s': backup '%s') is aborted.\n",
                  STX_KIND_TEXT, idtext, STX_KIND_TEXT, sc->bxr_idxname, STX_KIND_TEXT, sc->ss_name);
        // Passing a null name together with the record reports the backup as aborted, whereas
        // give_up passes the name of a file to be recreated.
        if (!mm_direct_file_save_error(sc->bxr_mm_handle, rec, nullptr)) {
            sc->sc_error = 1;
            msg_print(
                188740, 52000, MSG_DEST_STDERR,
                "Aborted backup ID '%s' (client '%s': backup '%s') may not have been removed properly.\n",
                STX_KIND_TEXT, idtext, STX_KIND_TEXT, sc->bxr_idxname, STX_KIND_TEXT, sc->ss_name);
        }
        result = 0;
    }
    // 5.
    if (result && !t->si_mode) {
        int done = 0;
        for (int attempt = 1; attempt <= 20 && !done; attempt++) {
            done = mm_direct_file_precommit(sc->bxr_mm_handle, rec, size, 0);
            if (!done && attempt < 20) sleep(2);
        }
        result = done;
    }
    // 6.
    if (!result && dbg(2)) debugprintf("Backup ID='%s', dfsave_done failed'\n", idtext);
    if (Debug > 0 || Vflag > 1) {
        debugprintf("Backup ID='%s': Total_writes='%llu' for Total_bytes='%llu'.\n", idtext,
                    (unsigned long long)rec->nwrites, (unsigned long long)rec->nbytes);
        // More than one million microseconds guarantees that secs is at least 1, so the division
        // cannot be by zero. With wtime 2500000 and 10485760 bytes, secs is 2 and the average is
        // 10240 / 2 = 5120 KB/sec.
        if (rec->wtime > 1000000) {
            int64_t secs = rec->wtime / 1000000;
            debugprintf("\tTotal write time='%lld'usec, Avg='%llu'KB/sec.\n", (long long)rec->wtime,
                        (unsigned long long)((rec->nbytes + 1023) / 1024 / (uint64_t)secs));
        }
        print_time_hh_mm_ss_usec(rec->wtime);
    }
    // 7.
    free_dfile_info_t(sc, rec);
    // Cleared after the record is gone, so a second call returns 1 at the top instead of looking
    // for a record.
    t->dfa = 0;
    return result;
}

/* ---- the data writer ---- */

static kp_once_t Fsync_once = KP_ONCE_INIT;
static int Fsync_interval = DFSAVE_FSYNC_DEFAULT; /* seconds between checkpoint syncs on file devices */
static int Fsync_from_file;                       /* "dfafsync" gave the interval */

// A first line that is no number, or is out of range, selects the default, yet still counts as
// given by the file, so df_can_flush prints the interval in use. "abc" parses as 0 and yields the
// default. An empty file changes nothing.
static void fsync_interval_init(void)
{
    const char *dir = find_bxrdebugdir();
    if (dir == nullptr) return;
    char path[4096];
    snprintf(path, sizeof path, "%s/dfafsync", dir);
    FILE *f = fopen(path, "r");
    if (f == nullptr) return;
    char line[64];
    if (fgets(line, sizeof line, f) != nullptr) {
        long v = strtol(line, nullptr, 10);
        Fsync_from_file = 1;
        Fsync_interval = v >= 1 && v <= 0x7FFFFFFF ? (int)v : DFSAVE_FSYNC_DEFAULT;
    }
    fclose(f);
}

static int64_t now_usec(void)
{
    // The monotonic clock does not jump when the system time is set, so the differences added to
    // wtime cannot turn negative.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static void fail_session(dfile_info_t *rec)
{
    // This flag is the only way a write error reaches the rest of the save. Once it is set,
    // bxr_dchunk returns null on entry, and dfsave_done aborts the backup unless checkpoint
    // restart is in use.
    rec->varp->bxr_sc.sc_error = 1;
}

static const char *ssid_text(const dfile_info_t *rec, char *buf)
{
    return kpui_to_string(&rec->ssid, buf, 0);
}

// The error number of an fsys error object: the last three digits of a code from 10000 to 19999, else 0.
static int errinfo_errno(const errinfo *e)
{
    // Turns an error object back into a system error number. Code 12028 gives 28, which is ENOSPC
    // on Linux and sends bxr_dchunk into its recovery for a full file system. A code such as 24010
    // gives 0, since its last digits are no errno.
    if (e == nullptr) return 0;
    return e->code >= 10000 && e->code <= 19999 ? e->code % 1000 : 0;
}

static void print_errno(int msgid, const char *form, const dfile_info_t *rec, int err)
{
    char id[KPUI_STRING_SIZE];
    msg_print(msgid, 55000, MSG_DEST_STDERR, form, STX_KIND_TEXT, ssid_text(rec, id), STX_KIND_TEXT,
              err != 0 ? strerror(err) : "", STX_KIND_INT, inttostr(err));
}

static void print_no_space(const dfile_info_t *rec)
{
    char id[KPUI_STRING_SIZE];
    msg_print(86698, 55000, MSG_DEST_STDERR, "File system has no more space for save-set ID '%s'.\n",
              STX_KIND_TEXT, ssid_text(rec, id));
}

// Asks the media daemon for more room and returns 1 once it agrees, 0 when the save cannot go on.
// A missing varp is tolerated here, with a null handle then passed to the daemon call. Callers
// react to 0 by failing the session.
int wait_for_more_space(fsys_handle *h, dfile_info_t *rec)
{
    if (rec == nullptr) {
        msg_print(86713, 55000, MSG_DEST_STDERR,
                  "Unable to wait for available space on file system: the DFA save set file information is "
                  "missing.\n");
        return 0;
    }
    char id[KPUI_STRING_SIZE];
    if (dbg(2))
        debugprintf("Waiting for more available space on filesystem to write to file for ssid=%s\n",
                    ssid_text(rec, id));
    kpstatvfs st;
    memset(&st, 0, sizeof st);
    errinfo *e = fsys_statvfs(h, rec->pathname, &st);
    if (e != nullptr) {
        int err = errinfo_errno(e);
        msg_print(189227, 55000, MSG_DEST_STDERR,
                  "Unable to obtain information on mounted file system for backup ID '%s': %s (errno=%d)\n",
                  STX_KIND_TEXT, ssid_text(rec, id), STX_KIND_TEXT, errtext(e), STX_KIND_INT, inttostr(err));
        err_free(e);
        return 0;
    }
    mm_handle *mh = rec->varp != nullptr ? rec->varp->bxr_sc.bxr_mm_handle : nullptr;
    // f_bfree counts all free blocks, f_bavail only those open to ordinary users. With 1000 free
    // blocks of which 50 are reserved, a remote file system is reported as 950 and a local one as
    // 1000. The remote flag was filled in by fsync_needed.
    uint64_t blocks = rec->remote ? st.f_bavail : st.f_bfree;
    if (!mm_direct_file_more_room(mh, rec, blocks)) {
        msg_print(86715, 55000, MSG_DEST_STDERR, "Unable to get more file system space for bxrmmd.\n");
        return 0;
    }
    if (dbg(3)) {
        const char *client = rec->varp != nullptr ? rec->varp->bxr_sc.bxr_idxname : nullptr;
        const char *name = rec->varp != nullptr ? rec->varp->bxr_sc.ss_name : nullptr;
        debugprintf("Exiting wait_for_more_space: ssid %s, client %s save set name %s\n", ssid_text(rec, id),
                    has_value(client) ? client : "?", has_value(name) ? name : "?");
    }
    return 1;
}

// After room was freed on a full file device: the file is opened again and positioned at the write offset.
static bool reopen_at_pos(fsys_handle *h, dfile_info_t *rec)
{
    // The result of the close is ignored because the device was full and an error is to be
    // expected. Setting fd to -1 means that if the reopen fails, dfsave_done sees no open file and
    // does not close a stale descriptor.
    err_free(fsys_close(h, (int)rec->fd));
    rec->fd = -1;
    int fd = -1;
    // Opened without O_CREAT and O_TRUNC, unlike in the set-up. Truncating here would throw away
    // everything already written before rec->pos.
    errinfo *e = fsys_open(h, rec->pathname, O_WRONLY, 0600, 0, &fd);
    if (e != nullptr || fd < 0) {
        int err = errinfo_errno(e);
        char id[KPUI_STRING_SIZE];
        msg_print(86700, 55000, MSG_DEST_STDERR, "Cannot re-open file for save-set ID '%s': %s (errno=%d)\n",
                  STX_KIND_TEXT, ssid_text(rec, id), STX_KIND_TEXT, errtext(e), STX_KIND_INT, inttostr(err));
        err_free(e);
        return false;
    }
    rec->fd = fd;
    // Bytes from a partly finished write may lie beyond pos. Going back to pos makes the repeated
    // write overwrite them, so the file ends up without gaps or duplicates.
    if (fsys_lseek(h, (int64_t)rec->pos, fd, (int64_t)rec->pos, SEEK_SET) != (int64_t)rec->pos) {
        print_errno(86701, "Cannot seek offset in save set file for save-set ID '%s': %s (errno=%d)\n", rec,
                    errno);
        return false;
    }
    err_free(fsys_fsync(h, fd));
    return true;
}

static void interim_precommit(dfile_info_t *rec)
{
    mm_handle *mh = rec->varp->bxr_sc.bxr_mm_handle;
    // A progress report goes one-way: its answer says nothing.
    (void)mm_direct_file_precommit(mh, rec, rec->pos, 1);
}

// Writes the caller's one or two buffers in full and returns the record's own buffer for the next
// chunk, with its size in *len. On input *len is the length of buf. Null means the session has
// failed or has no usable record, and *len is then 0. Two zero lengths ask for a sync point: file
// devices are synced and progress is reported, with no data written.
char *bxr_dchunk(XDR *xdrs, char *buf, unsigned int *len, const char *buf2, unsigned int len2)
{
    svc_time_reset();
    unsigned int len1 = len != nullptr ? *len : 0;
    // Zeroed before the first check, so each early return already reports no room to the caller.
    if (len != nullptr) *len = 0;
    dfile_info_t *rec = xdrs != nullptr ? (dfile_info_t *)xdrs->x_public : nullptr;
    if (rec == nullptr || rec->varp == nullptr) return nullptr;
    bxr_sc *sc = &rec->varp->bxr_sc;
    if (sc->sc_error) return nullptr;
    fsys_handle h = dfile_handle(rec);
    bool file_device = h.kind == DEV_TYPE_AFTD;
    bool sync_point = len1 == 0 && len2 == 0;
    bool timed = Debug > 0 || Vflag > 1;
    struct iovec iov[2];
    // A length with a null pointer counts as no data, so such a call writes nothing, and because
    // its length is not zero it is no sync point either.
    const char *b1 = len1 != 0 ? buf : nullptr;
    const char *b2 = len2 != 0 ? buf2 : nullptr;
    uint64_t left1 = b1 != nullptr ? len1 : 0, left2 = b2 != nullptr ? len2 : 0;
    bool once = sync_point; // a sync point runs the loop body once, writing nothing
    while ((left1 + left2 > 0 || once) && !sc->sc_error) {
        once = false;
        int n = 0;
        // Rebuilt on each pass, because a short write may have used up the first buffer entirely.
        // The second one then moves to slot 0 and n drops to 1.
        if (left1 > 0) iov[n++] = {(void *)b1, (size_t)left1};
        if (left2 > 0) iov[n++] = {(void *)b2, (size_t)left2};
        int64_t written = 0;
        int err = 0;
        if (!sync_point) {
            int64_t t0 = timed ? now_usec() : 0;
            written = fsys_writev(&h, (int)rec->fd, iov, n, (int64_t)rec->pos);
            if (written < 0) err = errno;
            if (timed) rec->wtime += now_usec() - t0;
            if (written == 0) {
                // Nothing taken and no error (a target that cannot write): retrying would never end.
                written = -1;
                err = EIO;
            }
        }
        if (written >= 0) {
            bool do_sync = sync_point;
            // After each successful write the helper decides whether a sync is due and whether
            // space is running low. On low space the daemon is asked for room now, before a write
            // actually fails.
            if (file_device && !sync_point) {
                int lowspace = 0;
                uint64_t freeblocks = 0;
                do_sync = fsync_needed(&h, rec->pathname, &rec->lastcheck, &lowspace, &rec->remote,
                                       &freeblocks) != 0;
                if (lowspace && !wait_for_more_space(&h, rec)) {
                    print_no_space(rec);
                    fail_session(rec);
                    break;
                }
            }
            if (do_sync && file_device) {
                errinfo *e = fsys_fsync(&h, (int)rec->fd);
                if (e != nullptr) {
                    // A failed sync makes the write count as not done. pos, nbytes and the buffer
                    // pointers stay where they were, so if the cause was a full device, the same
                    // bytes are written again at the same offset after recovery.
                    err = errinfo_errno(e);
                    if (err == 0) err = EIO;
                    err_free(e);
                    written = -1;
                } else {
                    rec->lastsync = (int64_t)svc_time();
                }
            }
        }
        if (written >= 0) {
            uint64_t w = (uint64_t)written;
            rec->nbytes += w;
            rec->nwrites += 1;
            rec->sincecommit += (uint32_t)w;
            rec->pos += w;
            // The remaining counts are unsigned, so a target that claims more bytes than it was
            // given must not get as far as the subtraction below, where they would wrap to huge
            // values.
            if (w > left1 + left2) break;
            // A short write is split across the buffers in order. With 100 and 50 bytes left and
            // 120 written, from1 is 100, which finishes the first buffer, and the remaining 20
            // leave 30 in the second for the next pass.
            uint64_t from1 = w < left1 ? w : left1;
            b1 += from1;
            left1 -= from1;
            w -= from1;
            b2 += w;
            left2 -= w;
            continue;
        }
        if (err == EAGAIN) continue;
        char id[KPUI_STRING_SIZE];
        // Only a full disk or an exhausted quota on a file device can be cured by waiting for
        // room. Any other error, and every error on an appliance or gateway, ends the session.
        if (!file_device || (err != EDQUOT && err != ENOSPC)) {
            print_errno(86699,
                        "Unable to write data into multiple buffers for save-set ID '%s': %s (errno=%d)\n",
                        rec, err);
            fail_session(rec);
            break;
        }
        if (dbg(2))
            debugprintf("Filesystem full for ssid=%s: Total_bytes = %llu, pos = %llu\n", ssid_text(rec, id),
                        (unsigned long long)rec->nbytes, (unsigned long long)rec->pos);
        if (!wait_for_more_space(&h, rec)) {
            print_no_space(rec);
            fail_session(rec);
            break;
        }
        // The loop then starts again with the unchanged buffers and position. A sync point has no
        // data left, so for it the loop ends here, and the sync made during the reopen takes the
        // place of the failed one.
        if (!reopen_at_pos(&h, rec)) {
            fail_session(rec);
            break;
        }
    }
    int64_t now = (int64_t)time(nullptr);
    if (!sc->sc_error) {
        // A sync point reports progress at once and restarts both the byte counter and the clock.
        if (sync_point) {
            rec->sincecommit = 0;
            rec->lastcommit = now;
            interim_precommit(rec);
        } else if (rec->sincecommit > DFSAVE_COMMIT_BYTES) {
            // Both limits must be passed before a report is sent. The byte counter restarts even
            // if too little time has gone by, so on a fast stream the clock is looked at again
            // only after another DFSAVE_COMMIT_BYTES.
            rec->sincecommit = 0;
            if (now - rec->lastcommit > DFSAVE_COMMIT_SECS) {
                rec->lastcommit = now;
                interim_precommit(rec);
            }
        }
    }
    if (sc->sc_error) return nullptr;
    if (len != nullptr) *len = rec->iobufsize;
    return rec->iobuf;
}

char *bxr_zqchunk(XDR *xdrs, char *buf, unsigned int *len, const char *buf2, unsigned int len2)
{
    (void)buf2;
    (void)len2;
    // Only the first buffer is passed on; buf2 and len2 play no part. A zero length in *len
    // therefore becomes a sync point, whatever len2 holds.
    return bxr_dchunk(xdrs, buf, len, nullptr, 0);
}

int df_can_flush(bxr_t *varp)
{
    kp_once(&Fsync_once, fsync_interval_init);
    static kp_once_t told = KP_ONCE_INIT;
    // A separate once-control keeps the notice to a single line per process, however often this
    // function is asked. It runs after the interval was read, since it prints that value.
    kp_once(&told, [] {
        if (Fsync_from_file)
            msg_print(86717, 1000, MSG_DEST_STDERR, "DFA fsync interval is set to %d seconds.\n",
                      STX_KIND_INT, inttostr(Fsync_interval));
    });
    bxr_t *t = varp != nullptr ? varp : get_bxr_t_varp();
    if (!t->dfa) return 1;
    const dfile_info_t *rec = (const dfile_info_t *)t->bxr_sc.sc_xdrs.x_public;
    // The interval limits syncs only on file devices. Appliance and gateway records, and sessions
    // without a record, may flush at any time, as may sessions that are not client-direct.
    if (rec == nullptr || rec->use_zq || rec->use_nm) return 1;
    // lastsync is updated by bxr_dchunk after each successful sync. With an interval of 60 and a
    // last sync at 1000, time 1059 gives 999 and the answer is no, while 1060 gives 1000 and the
    // answer is yes.
    return (int64_t)svc_time() - Fsync_interval >= rec->lastsync;
}
