/*
** The per-thread and per-process blocks of the backup-server client
** libraries: creation on first use under once-made keys, release at thread
** end, at process exit and at library clean-up, and their small accessors.
*/
#include "bxr/lib/bxr_varp.h"

#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kpinit.h"
#include "rpc/lib/clnt_tcp.h"

#include <stdlib.h>
#include <string.h>

/* The portability library's flag: thread-storage keys are destroyed by their exit handlers. */
extern int Kp_atexit_kp_threadstorage_destroy;

bxr_p *Global_bxr_p_varp = nullptr;
kp_threadstorage *Key_bxr_t_varp = nullptr;
kp_once_t once_bxr_t_varp = KP_ONCE_INIT;
kp_once_t once_bxr_p_varp = KP_ONCE_INIT;
int bxr_t_needs_init = 1;
int bxr_p_needs_init = 1;

/* ---- one key mechanism for bxr_t and the higher libraries' blocks ---- */

static void *bxr_t_make(void)
{
    return bxr_t_init();
}
static void bxr_t_free(void *b)
{
    bxr_t_clean((bxr_t *)b);
}
static const bxr_varp_key bxr_key = {
    &Key_bxr_t_varp, &once_bxr_t_varp, &bxr_t_needs_init,
    bxr_t_make,      bxr_t_free,       "create_thread_key_bxr: unable to create thread-local storage key.\n"};

/* Releases the calling thread's block under k, detaching it from the key first. */
static void release_own(const bxr_varp_key *k)
{
    if (*k->key == nullptr) return;
    void *b = kp_threadstorage_get(*k->key);
    if (b == nullptr) return;
    kp_threadstorage_set(*k->key, nullptr);
    k->clean(b);
}

/* At process exit the exiting thread's block is released (no key destructor runs for it). */
void bxr_varp_key_atexit(const bxr_varp_key *k)
{
    if (*k->key == nullptr) return;
    release_own(k);
    if (Kp_atexit_kp_threadstorage_destroy) {
        kp_threadstorage_destroy(*k->key);
        *k->key = nullptr;
        __atomic_store_n(k->needs_init, 1, __ATOMIC_RELEASE);
        kp_once_reset(k->once);
    }
}

void bxr_varp_key_create(const bxr_varp_key *k)
{
    *k->key = kp_threadstorage_new(k->clean);
    if (*k->key == nullptr) {
        fputs(k->failure, stderr);
        exit(1);
    }
}

static void bxr_t_atexit(void)
{
    bxr_varp_key_atexit(&bxr_key);
}

static void create_thread_key_bxr(void)
{
    bxr_varp_key_create(&bxr_key);
    kp_atexit(bxr_t_atexit);
    __atomic_store_n(&bxr_t_needs_init, 0, __ATOMIC_RELEASE);
}

/* The calling thread's block under k, made on first use. */
void *bxr_varp_key_get(const bxr_varp_key *k, void (*create)(void))
{
    /* The flag is read by every thread while the first one clears it. */
    while (__atomic_load_n(k->needs_init, __ATOMIC_ACQUIRE))
        kp_once(k->once, create);
    void *b = kp_threadstorage_get(*k->key);
    if (b == nullptr) {
        b = k->init();
        kp_threadstorage_set(*k->key, b);
    }
    return b;
}

bxr_t *get_bxr_t_varp(void)
{
    return (bxr_t *)bxr_varp_key_get(&bxr_key, create_thread_key_bxr);
}

bxr_t *getBxrVarp(void)
{
    return get_bxr_t_varp();
}

namespace
{
// A thread in server-independent mode of the file-system index names its
// save sets by their 64-bit save times: backup identifiers it parses take
// that form.
int thread_in_sim_mode()
{
    const bxr_t *t = get_bxr_t_varp();
    return t != nullptr && t->appid == 1 && t->si_mode != 0;
}
const kpui_mode_source thread_mode = {thread_in_sim_mode};
const bool thread_mode_registered = (kpui_set_mode_source(&thread_mode), true);
} // namespace

bxr_sc *bxr_getsc(void)
{
    return &get_bxr_t_varp()->bxr_sc;
}

/* ---- slots of the higher libraries ---- */

/* Registered at static initialisation, read by every thread's start and end. */
static bxr_slot_hooks slot_hooks[BXR_SLOTS];

void bxr_register_slot(bxr_slot slot, bxr_slot_hooks hooks)
{
    if ((int)slot < 0 || slot >= BXR_SLOTS) return;
    __atomic_store_n(&slot_hooks[slot].create, hooks.create, __ATOMIC_RELEASE);
    __atomic_store_n(&slot_hooks[slot].destroy, hooks.destroy, __ATOMIC_RELEASE);
}

static void slot_create(bxr_t *t, bxr_slot slot)
{
    void (*fn)(bxr_t *) = __atomic_load_n(&slot_hooks[slot].create, __ATOMIC_ACQUIRE);
    if (fn != nullptr) fn(t);
}

static void slot_destroy(bxr_t *t, bxr_slot slot)
{
    void (*fn)(bxr_t *) = __atomic_load_n(&slot_hooks[slot].destroy, __ATOMIC_ACQUIRE);
    if (fn != nullptr) fn(t);
}

/* ---- the thread block ---- */

void bxr_sc_init(bxr_sc *sc)
{
    memset(sc, 0, sizeof *sc);
    sc->sc_stream_flag = 1;
    sc->ss_cutoff = 0;
    sc->cr_mode = 0;
    sc->index_reserve = 0;
    memset(&sc->bxr_ssid, 0xff, sizeof sc->bxr_ssid);
}

bxr_t *bxr_t_init(void)
{
    bxr_t *t = (bxr_t *)xcalloc(1, sizeof *t);
    t->rm_enabled = 1;
    t->bxr_cid = BXR_CID_NONE;
    t->jobd_seq = BXR_JOBD_SEQ_START;
    t->ssnchn_owned = 1;
    t->end_job_on_close = 1;
    t->send_end_attrs = 1;
    t->read_size = Bxr_read_size;
    t->jobd_timeout[0] = BXR_JOBD_TIMEOUT_SEC;
    t->jobd_timeout[1] = 0;
    t->indication_second = 1;
    t->job_tracking = 1;

    bxr_read_tune *rt = (bxr_read_tune *)xcalloc(1, sizeof *rt);
    rt->resize_pending = 1;
    rt->class_time = (int32_t *)xcalloc(BXR_READ_TUNE_CLASSES, sizeof(int32_t));
    rt->class_reads = (int32_t *)xcalloc(BXR_READ_TUNE_CLASSES, sizeof(int32_t));
    rt->class_per_read = (int32_t *)xcalloc(BXR_READ_TUNE_CLASSES, sizeof(int32_t));
    rt->class_bytes = (uint64_t *)xcalloc(BXR_READ_TUNE_CLASSES, sizeof(uint64_t));
    t->read_tune = rt;

    t->disp_conns = (disp_info *)xcalloc(1, sizeof(disp_info));
    bxr_sc_init(&t->bxr_sc);
    t->client_namespace = BXR_NATIVE_NAMESPACE;
    for (int s = 0; s < BXR_SLOTS; s++)
        slot_create(t, (bxr_slot)s);
    return t;
}

/* Destroys every handle of a dispatcher record and its server name, leaving it zeroed. */
static void disp_info_empty(disp_info *d)
{
    for (CLIENT *&c : d->clnts)
        if (c != nullptr) clnt_destroy_with_auth(&c);
    free(d->server);
    memset(d, 0, sizeof *d);
}

void bxr_t_clean(bxr_t *t)
{
    if (t == nullptr) return;
    bxr_sc *sc = &t->bxr_sc;

    slot_destroy(t, BXR_SLOT_ISAVE);

    free(t->rm_host);
    if (t->rm_handle_given)
        t->rm_clnt = nullptr;
    else
        clnt_destroy_with_auth(&t->rm_clnt);
    /* The handle owns its authentication (rpc/lib/clnt.h): destroying only the handle would leak it. */
    clnt_destroy_with_auth(&t->bxr_clnt);

    if (sc->sc_xdrs.x_ops != nullptr && sc->sc_xdrs.x_ops->x_destroy != nullptr) xdr_destroy(&sc->sc_xdrs);
    free(t->bxr_server);
    free(sc->start_cb_data);
    free(sc->ss_fullname);
    sfhead_free(&sc->sfhead); /* the current header is the save context's copy */

    slot_destroy(t, BXR_SLOT_INDEX);
    clnt_destroy_with_auth(&sc->index_clnt);

    slot_destroy(t, BXR_SLOT_MMD);
    /* Owned like every handle of the block; the clean-up order leaves it out, which would leak it. */
    clnt_destroy_with_auth(&sc->clone_session);

    slot_destroy(t, BXR_SLOT_SVCDB);

    vallist_free(t->servers);

    if (t->read_tune != nullptr) {
        free(t->read_tune->class_time);
        free(t->read_tune->class_reads);
        free(t->read_tune->class_per_read);
        free(t->read_tune->class_bytes);
        free(t->read_tune);
    }
    slot_destroy(t, BXR_SLOT_BQP);

    disp_info *first = t->disp_conns;
    for (disp_info *d = first; d != nullptr;) {
        disp_info *next = d->next;
        disp_info_empty(d);
        if (d != first) free(d);
        d = next;
    }
    free(first);

    attrlist_free(t->dfa_si_attrs);
    attrlist_free(t->si_rs_attrs);
    free(t->p_deviceless_backup_st);
    free(t->traceid);
    free(t->trace_context);
    /* The last storage error's texts are the block's too. */
    msg_free(&t->sqldb_err);
    msg_free(&t->start_err);

    memset(t, 0, sizeof *t);
    free(t);
}

void init_deviceless_backup_st(deviceless_backup_st **place)
{
    deviceless_backup_st *d = (deviceless_backup_st *)xcalloc(1, sizeof *d);
    d->op_type = BXR_DEVICELESS_OP_UNSET;
    *place = d;
}

void destroy_deviceless_backup(void)
{
    bxr_t *t = get_bxr_t_varp();
    free(t->p_deviceless_backup_st);
    t->p_deviceless_backup_st = nullptr;
}

/* ---- the process block ---- */

/* A new mutex, retried until the system gives one. */
static kp_mutex *mutex_new_retried(void)
{
    kp_mutex *m;
    while ((m = kp_mutex_new()) == nullptr)
        kp_thread_sleep(KP_ALLOC_RETRY_MS);
    return m;
}

bxr_p *bxr_p_init(void)
{
    bxr_p *p = (bxr_p *)xcalloc(1, sizeof *p);
    p->bxr_p_lock = mutex_new_retried();
    __atomic_store_n(&Global_bxr_p_varp, p, __ATOMIC_RELEASE);
    p->bxr_p_lock2 = mutex_new_retried();
    p->bxr_p_lock3 = mutex_new_retried();
    return p;
}

void bxr_p_clean(bxr_p *p)
{
    if (p == nullptr) return;
    if (p->bxr_p_lock != nullptr) kp_mutex_destroy(p->bxr_p_lock);
    if (p->bxr_p_lock2 != nullptr) kp_mutex_destroy(p->bxr_p_lock2);
    clnt_destroy_with_auth(&p->p_clnt);
    if (p->bxr_p_lock3 != nullptr) kp_mutex_destroy(p->bxr_p_lock3);
    close_console(&p->console_in, &p->console_out);
    vallist_free(p->tracked_files);
    if (__atomic_load_n(&Global_bxr_p_varp, __ATOMIC_ACQUIRE) == p)
        __atomic_store_n(&Global_bxr_p_varp, (bxr_p *)nullptr, __ATOMIC_RELEASE);
    free(p);
}

/* Library clean-up of the process block: the calling thread's block goes first. */
static void bxr_p_cleanup(void *data)
{
    release_own(&bxr_key);
    bxr_p_clean((bxr_p *)data);
    __atomic_store_n(&bxr_p_needs_init, 1, __ATOMIC_RELEASE);
    kp_once_reset(&once_bxr_p_varp);
}

static void bxr_p_setup(void)
{
    bxr_p *p = bxr_p_init();
    varp_add_data(p, bxr_p_cleanup);
    __atomic_store_n(&bxr_p_needs_init, 0, __ATOMIC_RELEASE);
}

bxr_p *get_bxr_p_varp(void)
{
    while (__atomic_load_n(&bxr_p_needs_init, __ATOMIC_ACQUIRE))
        kp_once(&once_bxr_p_varp, bxr_p_setup);
    return __atomic_load_n(&Global_bxr_p_varp, __ATOMIC_ACQUIRE);
}

/* ---- accessors of the thread block ---- */

int get_client_namespace(void)
{
    return (int)get_bxr_t_varp()->client_namespace;
}

void set_client_namespace(int ns)
{
    get_bxr_t_varp()->client_namespace = (uint32_t)ns;
}

int is_magic1(void)
{
    return (int)get_bxr_t_varp()->magic1;
}

int is_immediate_save(void)
{
    return get_bxr_t_varp()->bxr_sc.isave != nullptr ? 1 : 0;
}

const char *get_bxr_server(void)
{
    return get_bxr_t_varp()->bxr_server;
}

void set_curr_mm_vers(uint64_t vers)
{
    get_bxr_t_varp()->mm_vers = vers;
}

uint64_t get_curr_mm_vers(void)
{
    return get_bxr_t_varp()->mm_vers;
}

void set_ZeroSavetimes(int on)
{
    get_bxr_t_varp()->zero_savetimes = (uint32_t)on;
}

uint32_t get_Bxrjobid(void)
{
    return get_bxr_t_varp()->jobid;
}

char *setBxrVarp(const char *host)
{
    bxr_t *t = get_bxr_t_varp();
    /* Copy first: host may be the block's own rm_host. */
    char *copy = xstrdup(host);
    free(t->rm_host);
    t->rm_host = copy;
    return copy;
}

int set_bxr_t_varp_for_recv_mmd(char **host, struct sockaddr *address, int *sock)
{
    if (host == nullptr || *host == nullptr || **host == '\0' || address == nullptr || sock == nullptr ||
        *sock < 0)
        return 0;
    bxr_t *t = get_bxr_t_varp();
    if (t->rm_clnt != nullptr) return 1;
    CLIENT *c = __krzm_clnttcp_create(address, 390109, 2, sock, 0, 0);
    if (c == nullptr) return 0;
    /* No time limit of its own: the caller's connection decides. */
    CLNT_CONTROL(c, CLSET_TIMEOUT, nullptr);
    t->rm_clnt = c;
    t->rm_handle_given = 0;
    char *copy = xstrdup(*host);
    free(t->rm_host);
    t->rm_host = copy;
    return 1;
}

int set_bxr_t_varp_for_nwt(const bxr_t *parent)
{
    if (parent == nullptr) return 0;
    bxr_t *t = get_bxr_t_varp();
    char *server = xstrdup(parent->bxr_server);
    free(t->bxr_server);
    t->bxr_server = server;
    t->si_mode = parent->si_mode;
    t->bxr_sc.index_namespace = parent->bxr_sc.index_namespace;
    t->appid = parent->appid;
    t->dfa = parent->dfa;
    t->fastcopy = parent->fastcopy;
    t->ds_segmentation = parent->ds_segmentation;
    return 1;
}

int set_bxr_server_bxrvarp(const char *opts_server, const char *server)
{
    const char *name = nullptr;
    if (opts_server != nullptr && opts_server[0] != '\0')
        name = opts_server;
    else if (server != nullptr && server[0] != '\0')
        name = server;
    if (name == nullptr) return 0;
    bxr_t *t = get_bxr_t_varp();
    char *copy = xstrdup(name);
    free(t->bxr_server);
    t->bxr_server = copy;
    return 1;
}

/* ---- accessors of the process block ---- */

/* The process block: the published one when it exists, else a new one. */
static bxr_p *proc_block(void)
{
    bxr_p *p = __atomic_load_n(&Global_bxr_p_varp, __ATOMIC_ACQUIRE);
    return p != nullptr ? p : get_bxr_p_varp();
}

void set_bxr_localdb(struct resdb *db)
{
    proc_block()->localdb = db;
}

struct resdb *get_bxr_localdb(void)
{
    return proc_block()->localdb;
}

void set_ignore_user_token(int on)
{
    proc_block()->ignore_user_token = (uint32_t)on;
}

int get_ignore_user_token(void)
{
    return (int)proc_block()->ignore_user_token;
}

void set_get_res_rdz_handler(bxr_rdz_handler fn)
{
    proc_block()->get_res_rdz_handler = fn;
}
