/*
** Pooled appliance connection tables: lending, returning and closing
** entries, table set-up and tear-down with the appliance library's loading
** and unloading, and the services built on one borrowed connection.
*/
#include "bxr/lib/storage/zq_ctable.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/storage/libzqp_internal.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// One pool of connections, found by fibre-channel flag, host, user and device path. The storage
// unit is not part of that key, so records differing only there share a table. The entries array
// is allocated once and does not move, so a borrower can hold a pointer into it for as long as the
// table lives.
typedef struct zq_ctable {
    int fc_flag;        /* fibre-channel flag of the first record */
    zq_centry *entries; /* max_open entries */
    int max_open;       /* entry count */
    int max_idle;       /* idle connections kept */
    int reserve;        /* reserve a dedicated connection at initialisation */
    // Raised by table set-up when a dedicated connection was reserved or auto_remove is set, so a
    // table in use can still show 0 here.
    int refs;           /* reference count */
    char *host;         /* host, or the service name with the flag */
    char *user;         /* user */
    char *device_path;  /* device path */
    struct zq_ctable *next, *prev;
} zq_ctable;

// The process-wide state of the tables.
static struct {
    // Released while a connection is being opened, while a returned entry is closed and while a
    // borrower sleeps; during those steps the states ZQ_CE_CONNECTING and ZQ_CE_CLOSING keep the
    // entry from being lent again.
    kp_mutex *mutex;        /* guards every table and entry */
    zq_ctable *head, *tail; /* the tables, appended at the tail */
    int count;              /* number of tables */
    int max_open;           /* default maximum of open connections per table */
    int max_idle;           /* default maximum of idle connections per table */
    int reserve;            /* default reserve-at-initialisation flag */
    // Taken from the set-up call that loads the library; later callers' values are ignored until
    // the library has been unloaded and loaded again.
    int waiting;            /* borrowers wait for a free entry; tables outlive their users */
    int auto_remove;        /* entry returns count references; unused tables go */
    int lib_init;           /* the appliance library is initialised */
} zq_connection_tables;

static kp_once_t Tables_once = KP_ONCE_INIT;
static int Arl_check;

// Clearing the pointer matters as much as the destroy: lock() and unlock() test it, so calls made
// later during exit go through without touching a destroyed mutex.
static void tables_atexit(void)
{
    if (zq_connection_tables.mutex != nullptr) kp_mutex_destroy(zq_connection_tables.mutex);
    zq_connection_tables.mutex = nullptr;
}

// Runs once per process. The members not set here start at zero from static storage, so by default
// no dedicated connection is reserved and unused tables are not removed automatically.
static void zq_connection_tables_once(void)
{
    if (zqcl_dbg(4, 0x8)) debugprintf("%s()\n", __func__);
    zq_connection_tables.mutex = kp_mutex_new();
    zq_connection_tables.max_open = 63;
    zq_connection_tables.max_idle = 1;
    if (zq_connection_tables.mutex == nullptr)
        msg_print(86771, 55170, MSG_DEST_STDERR, "Cannot create new mutex for Dovrel connection tables: %s\n",
                  STX_KIND_ERRTEXT, strerror(errno));
    kp_atexit(tables_atexit);
}

// Has to come before lock(): until it has run the mutex is null and lock() does nothing.
static void once(void)
{
    kp_once(&Tables_once, zq_connection_tables_once);
}

static void lock(void)
{
    if (zq_connection_tables.mutex != nullptr) kp_mutex_lock(zq_connection_tables.mutex);
}

static void unlock(void)
{
    if (zq_connection_tables.mutex != nullptr) kp_mutex_unlock(zq_connection_tables.mutex);
}

static const char *nz(const char *s)
{
    return s != nullptr ? s : "<NULL>";
}

// Entries keep this hash of the address, written in decimal, instead of the pointer. Null gives 0,
// the value that unowned entries carry, so the public calls reject a null owner before comparing
// keys.
uint64_t zq_owner_key(const void *owner)
{
    if (owner == nullptr) return 0;
    char buf[32];
    snprintf(buf, sizeof buf, "%llu", (unsigned long long)(uintptr_t)owner);
    return hashstr(buf, 0);
}

static errinfo *invalid_param(void)
{
    return msg_create(108604, 31013, "Invalid parameter!\n");
}

static const char *table_host(const zqinfo *r)
{
    return r->fc_flag ? r->fc_service : r->host;
}

static bool same_host(const char *a, const char *b)
{
    return similarnames(a, b) != 0;
}

// Under the lock.
static zq_ctable *zq_ctable_find(const zqinfo *r)
{
    // Service names are compared without regard to case, while ordinary host names go through
    // similarnames, which decides whether two names mean the same host. A record without the name
    // its flag asks for matches no table.
    const char *h = table_host(r);
    if (h == nullptr) return nullptr;
    for (zq_ctable *t = zq_connection_tables.head; t != nullptr; t = t->next) {
        // The table stores the flag as 0 or 1, so the record's value is reduced the same way
        // first; a record flag of 4 would otherwise miss its own table.
        if (t->fc_flag != (r->fc_flag != 0)) continue;
        if (kp_strcmp(t->user, r->user) != 0) continue;
        if (r->fc_flag ? strcasecmp(t->host, h) != 0 : !same_host(t->host, h)) continue;
        if (strcasecmp(t->device_path != nullptr ? t->device_path : "",
                       r->device_path != nullptr ? r->device_path : "") != 0)
            continue;
        return t;
    }
    return nullptr;
}

// Tallies t's entries by state into *c; the number of entries that are not free.
static int zq_ctable_count(const zq_ctable *t, zq_ccount *c)
{
    // Idle entries count as open: with two entries in use, one idle and the rest free the result
    // is 3. Callers hold the lock, as the states could change between two steps of the loop.
    memset(c, 0, sizeof *c);
    int used = 0;
    for (int i = 0; i < t->max_open; i++) {
        switch (t->entries[i].state) {
        case ZQ_CE_INUSE:
            c->inuse++;
            break;
        case ZQ_CE_IDLE:
            c->idle++;
            break;
        case ZQ_CE_RESERVED:
            c->reserved++;
            break;
        case ZQ_CE_CONNECTING:
            c->connecting++;
            break;
        case ZQ_CE_CLOSING:
            c->closing++;
            break;
        }
        if (t->entries[i].state != ZQ_CE_FREE) used++;
    }
    return used;
}

// A record that has no table gives 0 and a zeroed *c, the same as a table whose entries are all
// free.
int zq_ctable_count_for(const zqinfo *record, zq_ccount *c)
{
    once();
    memset(c, 0, sizeof *c);
    lock();
    zq_ctable *t = zq_ctable_find(record);
    int used = t != nullptr ? zq_ctable_count(t, c) : 0;
    unlock();
    return used;
}

// Only marks the slot as reusable. It closes nothing, so the connection must have been closed, or
// never opened, before this drops the handle.
static void entry_free(zq_centry *e)
{
    e->state = ZQ_CE_FREE;
    e->owner = 0;
    e->cd = -1;
}

// Keeps cd, so the next borrower can use the open connection. The owner is cleared, which makes a
// late close by the previous borrower fail the owner check.
static void entry_idle(zq_centry *e)
{
    e->state = ZQ_CE_IDLE;
    e->owner = 0;
}

char *get_zq_hostname_for_connect(const zqinfo *r)
{
    if (!r->fc_flag) return xstrdup(r->host != nullptr ? r->host : "");
    // The 5 extra bytes are the four characters of the prefix and the terminating null. The caller
    // frees the result.
    char *h = (char *)xmalloc(strlen(nz(r->fc_service)) + 5);
    sprintf(h, "ZFC-%s", nz(r->fc_service));
    if (zqcl_dbg(4, 0x8)) debugprintf("Connecting to fibre channel host %s\n", h);
    return h;
}

// Connects an entry in state 1 outside the lock.
static errinfo *connect_entry(zqinfo *r, zq_centry *e, bool su_as_given)
{
    // Only the thread that claimed the entry may be here: e->cd is written without the lock, which
    // works because the searches pass over entries in state ZQ_CE_CONNECTING. The state itself is
    // left for the caller to settle.
    char *host = get_zq_hostname_for_connect(r);
    errinfo *err;
    if (r->obj != nullptr) {
        zq_obj_settings *o = r->obj;
        zqcl_proxy proxy = {o->proxy_host,     o->proxy_port,   o->proxy_user,
                            o->proxy_password, o->proxy_scheme, o->proxy_cert};
        zqcl_object_config oc;
        memset(&oc, 0, sizeof oc);
        oc.endpoint = o->endpoint;
        oc.provider = o->provider;
        oc.region = o->region;
        oc.bucket = o->bucket;
        oc.storage_class = o->storage_class;
        oc.user = r->user;
        oc.password = r->password;
        oc.cert = o->cert;
        oc.base_path = "";
        oc.target_path = o->conn_path;
        oc.temp_folder = find_bxrtmpdir();
        oc.flag = (uint8_t)o->flag;
        oc.proxy = &proxy;
        oc.credential = o->credential;
        // Starts at -1, so a connect call that fails without setting a handle leaves the entry's
        // cd marked as not connected.
        zqcl_object_conn res = {-1};
        err = bq_zqcl_connect_object_config(&res, host, &oc);
        e->cd = res.cd;
    } else {
        const char *su = r->storage_unit;
        // Borrowed connections fall back to the device path when the record names no storage unit.
        // Dedicated ones pass su_as_given and hand the null on.
        if (su == nullptr && !su_as_given) su = r->device_path;
        err = bq_zqcl_connect_config_with_cert(&e->cd, host, r->user, r->password, su, r->cert);
    }
    free(host);
    return err;
}

// Claims an entry by changing its state under the lock. An idle one comes back ready as in use or
// reserved; a free one comes back as ZQ_CE_CONNECTING, and the caller must then connect it or free
// it again. tries is the number of one-second waits, used only when waiting is set.
static errinfo *zq_ctable_reserve(zqinfo *r, bool reserved, int tries, zq_centry **out)
{
    *out = nullptr;
    // Declared outside the loop so that the counts of the last attempt are still there for the
    // error message.
    zq_ccount c;
    memset(&c, 0, sizeof c);
    int used = 0;
    for (;;) {
        lock();
        // Looked up again in each round, because the table may have been freed while the lock was
        // released for the sleep.
        zq_ctable *t = zq_ctable_find(r);
        if (t == nullptr) {
            unlock();
            return msg_create(
                84170, 55170,
                "The operation cannot proceed since the connection table to Dovrel server %s is missing.",
                STX_KIND_HOST, nz(r->host));
        }
        used = zq_ctable_count(t, &c);
        // Dedicated connections are held to half of the process-wide max_open, with entries still
        // connecting counted in: at the default of 63 the limit is 31. Other borrowers need a free
        // slot or an idle connection.
        bool allowed = reserved ? (c.reserved + c.connecting) < zq_connection_tables.max_open / 2
                                : (used < t->max_open || c.idle > 0);
        zq_centry *got = nullptr;
        if (allowed) {
            used = zq_ctable_count(t, &c);
            if (!(used >= t->max_open && c.idle == 0)) {
                // Idle entries are tried before free ones, so a new connection is opened only when
                // no open one is available.
                for (int i = 0; i < t->max_open && got == nullptr; i++)
                    if (t->entries[i].state == ZQ_CE_IDLE) got = &t->entries[i];
                for (int i = 0; i < t->max_open && got == nullptr; i++)
                    if (t->entries[i].state == ZQ_CE_FREE) got = &t->entries[i];
            }
        }
        if (got != nullptr) {
            // The new state is the claim: once the lock is released other threads see that the
            // entry is neither idle nor free and leave it alone.
            if (got->state == ZQ_CE_FREE)
                got->state = ZQ_CE_CONNECTING;
            else
                got->state = reserved ? ZQ_CE_RESERVED : ZQ_CE_INUSE;
            used = zq_ctable_count(t, &c);
            unlock();
            if (zqcl_dbg(3, 0x4))
                debugprintf(
                    "Connection Statistics for ZQ device %s:%s\n \t\t\tOpen Connections = %d, Reserved = %d, "
                    "Idle = %d, Connecting/Disconnecting = %d\n",
                    nz(r->host), nz(r->storage_unit), used, c.reserved, c.idle, c.connecting + c.closing);
            *out = got;
            return nullptr;
        }
        unlock();
        // Without waiting the first refusal is final. With it, a borrower passing 300 tries gives
        // up after about five minutes, and table set-up with 600 after about ten.
        if (!zq_connection_tables.waiting || tries <= 0) break;
        kp_thread_sleep(1000);
        tries--;
    }
    char n1[16], n2[16], n3[16], n4[16];
    snprintf(n1, sizeof n1, "%d", used);
    snprintf(n2, sizeof n2, "%d", c.reserved);
    snprintf(n3, sizeof n3, "%d", c.idle);
    snprintf(n4, sizeof n4, "%d", c.connecting + c.closing);
    return msg_create(
        84171, 55170,
        "Request for %s connection failed for device %s:%s due to too many connections in use. open "
        "connections = %d, reserved = %d, idle = %d, connecting/disconnecting = %d",
        STX_KIND_TEXT, reserved ? "reserved" : "", STX_KIND_HOST, nz(r->host), STX_KIND_TEXT,
        nz(r->storage_unit), STX_KIND_INT, n1, STX_KIND_INT, n2, STX_KIND_INT, n3, STX_KIND_INT, n4);
}

// Lends a connection of r's table, opening one if needed, and marks it with the owner's key. The
// table must exist already, as this call does not create it. The borrower gives the entry back
// through zq_connection_end or one of the close calls, with the same owner.
errinfo *zq_connection_get(zqinfo *r, void *owner, zq_centry **entry)
{
    *entry = nullptr;
    if (owner == nullptr) return invalid_param();
    once();
    zq_centry *e = nullptr;
    errinfo *err = zq_ctable_reserve(r, false, 300, &e);
    if (err != nullptr) return err;
    uint64_t key = zq_owner_key(owner);
    if (e->state == ZQ_CE_CONNECTING) {
        // Connecting can take long, so it is done without the lock; the entry's state protects it
        // meanwhile.
        err = connect_entry(r, e, false);
        lock();
        if (err != nullptr) {
            // A failed connect must give the slot back, else it would stay in ZQ_CE_CONNECTING and
            // use up one of the table's places for good.
            entry_free(e);
            unlock();
            return err;
        }
        e->state = ZQ_CE_INUSE;
        e->owner = key;
        unlock();
    } else if (e->state == ZQ_CE_INUSE) {
        lock();
        e->owner = key;
        unlock();
    }
    if (e->owner != key) return msg_create(115809, 31013, "Permission denied!\n");
    if (e->state != ZQ_CE_INUSE) {
        char st[16];
        snprintf(st, sizeof st, "%d", e->state);
        return msg_create(115810, 31013, "Invalid ce %s.\n", STX_KIND_TEXT, st);
    }
    *entry = e;
    return nullptr;
}

// Closes what an entry holds; disconnects when asked. Runs outside the lock on an entry in state 2.
static void zq_ctable_free(zq_ctable *t);

// The caller has set the entry to ZQ_CE_CLOSING under the lock and then released it. A null entry
// skips the closing and leaves just the check whether the table and the library can go. The
// returned error, if there is one, belongs to the caller.
static errinfo *zq_connection_release(zq_ctable *t, zq_centry *e, bool disconnect)
{
    errinfo *result = nullptr;
    if (e != nullptr) {
        if (e->fd != -1) {
            int fd = e->fd;
            // The file fields are cleared before the close call, so the entry does not keep the
            // handle even when closing fails.
            e->fd = -1;
            free(e->path);
            e->path = nullptr;
            errinfo *ce;
            if (e->is_dir) {
                if (zqcl_dbg(4, 0x8)) debugprintf("%s(): closing directory %d\n", __func__, fd);
                ce = bq_zqcl_closedir((zqcl_dir)fd);
            } else {
                if (zqcl_dbg(4, 0x8)) debugprintf("%s(): closing file %d\n", __func__, fd);
                ce = bq_zqcl_close(fd);
            }
            e->is_dir = 0;
            if (ce != nullptr) {
                err_print(ce);
                result = ce;
            }
        }
        if (disconnect && e->cd != -1) {
            int cd = e->cd;
            e->cd = -1;
            if (zqcl_dbg(4, 0x8)) debugprintf("%s(): closing the connection\n", __func__);
            errinfo *de = bq_zqcl_disconnect(cd);
            if (de != nullptr) {
                if (zqcl_dbg(4, 0x8))
                    debugprintf("%s(): bq_zqcl_disconnect failed: '%s'.\n", __func__, nz(de->text));
                // One error is returned: a failed disconnect replaces a failed file close, which
                // has been printed by then.
                if (result != nullptr) err_free(result);
                result = de;
            }
            if (zq_connection_tables.auto_remove) {
                lock();
                if (t != nullptr && t->refs > 0) t->refs--;
                unlock();
            }
        }
        lock();
        // cd tells the two outcomes apart: it is -1 after a disconnect, even a failed one, and
        // then the slot is free; otherwise the open connection goes back as idle.
        if (e->cd == -1)
            entry_free(e);
        else
            entry_idle(e);
        unlock();
    }
    if (zq_connection_tables.auto_remove) {
        lock();
        if (t != nullptr) {
            zq_ccount c;
            // An idle connection still counts as open here and keeps the table. It goes when every
            // entry is free and no reference is left.
            if (zq_ctable_count(t, &c) == 0 && t->refs == 0) zq_ctable_free(t);
        }
        // The library is unloaded after the last table has gone, since freeing a table still
        // closes handles through it.
        if (zq_connection_tables.head == nullptr && zq_connection_tables.lib_init) {
            bq_zqcl_fini();
            zq_connection_tables.lib_init = 0;
        }
        unlock();
    }
    return result;
}

// Finds the entry by file or by connection handle, checks the owner and returns the whole
// connection, not just the file. A handle of -1, a missing table or an unknown handle is not an
// error of its own, so closing twice does no harm to the caller.
static errinfo *close_by(zqinfo *r, void *owner, int value, bool by_fd, int force)
{
    if (value == -1) return nullptr;
    if (owner == nullptr) return invalid_param();
    once();
    uint64_t key = zq_owner_key(owner);
    lock();
    zq_ctable *t = zq_ctable_find(r);
    if (t == nullptr) {
        unlock();
        return nullptr;
    }
    zq_centry *e = nullptr;
    for (int i = 0; i < t->max_open && e == nullptr; i++) {
        zq_centry *x = &t->entries[i];
        // An entry that is connecting is passed over because its cd is being written by another
        // thread without the lock.
        if (x->state == ZQ_CE_FREE || x->state == ZQ_CE_CONNECTING) continue;
        if (by_fd ? x->fd == value : x->cd == value) e = x;
    }
    if (e == nullptr) {
        unlock();
        return zq_connection_release(t, nullptr, false);
    }
    if (e->owner != key) {
        unlock();
        return msg_create(115809, 31013, "Permission denied!\n");
    }
    zq_ccount c;
    zq_ctable_count(t, &c);
    // With max_idle 1, the returned connection is kept if no other is idle and disconnected if one
    // already is. force disconnects regardless of that, but counts only when closing by connection
    // handle.
    bool disconnect = (!by_fd && force) || c.idle >= t->max_idle;
    // Set before the lock is released, so that no borrower takes the entry while its file and
    // connection are being closed.
    e->state = ZQ_CE_CLOSING;
    unlock();
    return zq_connection_release(t, e, disconnect);
}

errinfo *zq_ctable_close_cd(zqinfo *r, void *owner, int cd, int force)
{
    if (zqcl_dbg(4, 0x8)) debugprintf("%s(%d)\n", __func__, cd);
    return close_by(r, owner, cd, false, force);
}

errinfo *zq_ctable_close_fd(zqinfo *r, void *owner, int fd)
{
    return close_by(r, owner, fd, true, 0);
}

// Counterpart of zq_connection_get for services that make a few calls on one connection. err is
// the service's own result: if it is set it is returned unchanged, otherwise the outcome of giving
// the connection back is returned.
errinfo *zq_connection_end(zqinfo *r, void *owner, zq_centry *e, errinfo *err)
{
    if (e == nullptr) return err;
    if (err == nullptr) {
        // The services that end this way leave no file open, so the entry is marked as having none
        // and the release closes only the connection, if anything.
        e->fd = -1;
        return zq_ctable_close_cd(r, owner, e->cd, 0);
    }
    // Codes from 290000 to 299999 ending in 040 force a disconnect, so that the connection is not
    // lent again: 291040 does, 291041 does not.
    if (err->code >= 290000 && err->code <= 299999 && err->code % 1000 == 40) {
        if (zqcl_dbg(1, 0x1)) debugprintf("%s: start closing with error: '%s'.\n", __func__, nz(err->text));
        errinfo *ce = zq_ctable_close_cd(r, owner, e->cd, 1);
        if (zqcl_dbg(1, 0x1)) {
            if (ce == nullptr)
                debugprintf("%s: end closing with error: '%s'.\n", __func__, nz(err->text));
            else
                debugprintf("%s: end closing with error: '%s' failed with error: '%s'.\n", __func__,
                            nz(err->text), nz(ce->text));
        }
        err_free(ce);
        return err;
    }
    // After other errors the connection stays open and goes straight back to idle, without being
    // measured against max_idle.
    lock();
    entry_idle(e);
    unlock();
    return err;
}

// Closes and frees t's entries: all, or with owner_only and an owner only those it owns.
static void zqcl_connections_table_reset(void *owner, zq_ctable *t, int owner_only)
{
    // A null owner gives key 0, which switches the owner filter below off and makes the reset
    // cover the whole table.
    uint64_t key = zq_owner_key(owner);
    for (int i = 0; i < t->max_open; i++) {
        zq_centry *e = &t->entries[i];
        if (owner_only && key != 0 && e->owner != key) continue;
        if (e->fd != -1) {
            if (zqcl_dbg(4, 0x8)) debugprintf("%s(): closing file %d\n", __func__, e->fd);
            // Files and directories share the fd field; is_dir says which close call the handle
            // needs. Errors here are printed and dropped so that the remaining entries are still
            // closed.
            errinfo *ce = e->is_dir ? bq_zqcl_closedir((zqcl_dir)e->fd) : bq_zqcl_close(e->fd);
            if (ce != nullptr) {
                err_print(ce);
                err_free(ce);
            }
            e->fd = -1;
        }
        free(e->path);
        e->path = nullptr;
        e->is_dir = 0;
        if (e->cd != -1) {
            if (zqcl_dbg(4, 0x8)) debugprintf("%s(): closing connection\n", __func__);
            errinfo *de = bq_zqcl_disconnect(e->cd);
            if (de != nullptr) {
                err_print(de);
                err_free(de);
            }
        }
        entry_free(e);
    }
}

// Under the lock: resets every entry of t, unlinks it and frees it.
static void zq_ctable_free(zq_ctable *t)
{
    // Comes first because closing the handles needs the entries array, which is freed below.
    // Pointers to entries still held by borrowers are invalid afterwards.
    zqcl_connections_table_reset(nullptr, t, 0);
    if (t->prev)
        t->prev->next = t->next;
    else
        zq_connection_tables.head = t->next;
    if (t->next)
        t->next->prev = t->prev;
    else
        zq_connection_tables.tail = t->prev;
    zq_connection_tables.count--;
    free(t->entries);
    free(t->host);
    free(t->user);
    free(t->device_path);
    free(t);
}

// Loads the library if needed, finds or creates r's table, then reserves a dedicated connection if
// the table asks for one and stores its handle in r->cd. A failed reservation is returned as the
// error, but the table stays in the list.
static errinfo *zq_connections_table_init(zqinfo *r, void *owner, const char *flags, int max_open,
                                          int max_idle, int reserve, int waiting, int raise_debug)
{
    if (zqcl_dbg(4, 0x8)) debugprintf("%s()\n", __func__);
    if (owner == nullptr) return invalid_param();
    once();
    lock();
    // Done under the lock, so two threads setting up their first tables cannot both load the
    // library.
    if (!zq_connection_tables.lib_init) {
        int saved = Debug;
        // Debug is raised just for the library's start and put back right after, whether the start
        // succeeded or not.
        if (raise_debug && Debug < 1) Debug = 1;
        errinfo *e;
        if (r->obj != nullptr)
            e = bq_zqcl_obj_init(flags, 0, r->client_info, find_bxrlogsdir(), r->obj->trace_id, nullptr);
        else
            e = bq_zqcl_init_ex(flags != nullptr ? flags : zq_get_quoralink_lib(), 0, r->client_info);
        Debug = saved;
        if (e != nullptr) {
            unlock();
            return e;
        }
        zq_connection_tables.lib_init = 1;
        zq_connection_tables.waiting = waiting;
    }
    zq_ctable *t = zq_ctable_find(r);
    if (t == nullptr) {
        t = (zq_ctable *)xcalloc(1, sizeof *t);
        t->fc_flag = r->fc_flag != 0;
        // The limits take effect only when the table is created; later callers share it with the
        // values it has. A max_open below 1 or a negative max_idle or reserve selects the default,
        // whereas a max_idle of 0 is accepted and keeps no idle connections.
        t->max_open = max_open < 1 ? zq_connection_tables.max_open : max_open;
        t->max_idle = max_idle < 0 ? zq_connection_tables.max_idle : max_idle;
        t->reserve = reserve < 0 ? zq_connection_tables.reserve : reserve;
        t->entries = (zq_centry *)xcalloc((size_t)t->max_open, sizeof *t->entries);
        for (int i = 0; i < t->max_open; i++) {
            // The zeroed memory is not enough for the handles: 0 would be taken for an open one,
            // as the closing code tests for -1.
            t->entries[i].cd = -1;
            t->entries[i].fd = -1;
        }
        t->host = xstrdup(nz(table_host(r)));
        t->user = r->user != nullptr ? xstrdup(r->user) : nullptr;
        t->device_path = r->device_path != nullptr ? xstrdup(r->device_path) : nullptr;
        t->prev = zq_connection_tables.tail;
        if (zq_connection_tables.tail)
            zq_connection_tables.tail->next = t;
        else
            zq_connection_tables.head = t;
        zq_connection_tables.tail = t;
        zq_connection_tables.count++;
    }
    bool want_reserve = t->reserve != 0;
    // Must be released here, because zq_ctable_reserve takes the lock itself and may sleep.
    unlock();
    errinfo *err = nullptr;
    bool got_reserved = false;
    if (want_reserve) {
        zq_centry *e = nullptr;
        err = zq_ctable_reserve(r, true, 600, &e);
        // An idle connection that was taken over is already in state ZQ_CE_RESERVED and needs no
        // connect.
        if (err == nullptr && e->state == ZQ_CE_CONNECTING) {
            err = connect_entry(r, e, true);
            lock();
            if (err != nullptr) {
                entry_free(e);
            } else {
                e->fd = -1;
                e->state = ZQ_CE_RESERVED;
            }
            unlock();
        }
        if (err == nullptr && e != nullptr) {
            lock();
            e->owner = zq_owner_key(owner);
            r->cd = e->cd;
            unlock();
            got_reserved = true;
            if (zqcl_dbg(4, 0x8))
                debugprintf("zq_connection_init(%s:%s)\n", nz(r->host), nz(r->storage_unit));
        }
    }
    lock();
    // The lock was given up in between, so the table is looked up again instead of relying on the
    // earlier pointer. Users without a dedicated connection are counted only with auto_remove.
    t = zq_ctable_find(r);
    if (t != nullptr && (got_reserved || zq_connection_tables.auto_remove)) t->refs++;
    unlock();
    return err;
}

// The record's own address is the owner, so the later calls must pass the same record and not a
// copy of it.
errinfo *zq_connection_init(zqinfo *r, const char *flags, int max_open, int max_idle, int reserve,
                            int waiting, int raise_debug)
{
    return zq_connections_table_init(r, r, flags, max_open, max_idle, reserve, waiting, raise_debug);
}

// Ownership follows r->owner instead of the record's address, so the matching calls need that same
// owner.
errinfo *zq_connection_init_ext(zqinfo_ext *r, const char *flags, int max_open, int max_idle, int reserve,
                                int waiting, int raise_debug)
{
    return zq_connections_table_init(&r->zq, r->owner, flags, max_open, max_idle, reserve, waiting,
                                     raise_debug);
}

// Closes the dedicated connection, resets the table's entries, drops one reference and frees the
// table when that was the last. If closing the dedicated connection fails, it stops there with
// r->cd and the rest unchanged.
static errinfo *fini_owner(zqinfo *r, void *owner)
{
    if (zqcl_dbg(4, 0x8)) debugprintf("zq_connection_fini(%s:%s): entry\n", nz(r->host), nz(r->storage_unit));
    if (owner == nullptr) return invalid_param();
    once();
    if (r->cd != -1) {
        errinfo *e = zq_ctable_close_cd(r, owner, r->cd, 1);
        if (e != nullptr) return e;
        r->cd = -1;
    }
    lock();
    zq_ctable *t = zq_ctable_find(r);
    if (t != nullptr) {
        // With waiting set, just this owner's entries are closed. Without it the reset covers the
        // whole table, other owners' entries included; zq_connection_leave is the variant that
        // spares them.
        zqcl_connections_table_reset(owner, t, zq_connection_tables.waiting != 0);
        if (zqcl_dbg(4, 0x8))
            debugprintf("zq_connection_fini(%s:%s): ref count %d\n", nz(r->host), nz(r->storage_unit),
                        t->refs);
        int was = t->refs;
        if (t->refs > 0) t->refs--;
        // A count of 0 also ends the table, as users are not counted in every mode. With waiting
        // set the table is kept for later borrowers and the library stays loaded.
        if (was <= 1) {
            if (zq_connection_tables.waiting) {
                unlock();
                return nullptr;
            }
            zq_ctable_free(t);
        }
    }
    if (!zq_connection_tables.waiting && zq_connection_tables.head == nullptr &&
        zq_connection_tables.lib_init) {
        bq_zqcl_fini();
        zq_connection_tables.lib_init = 0;
        if (zqcl_dbg(4, 0x8))
            debugprintf("zq_connection_fini(%s:%s): unloading quoralink\n", nz(r->host), nz(r->storage_unit));
    }
    unlock();
    return nullptr;
}

errinfo *zq_connection_fini(zqinfo *r)
{
    return fini_owner(r, r);
}

errinfo *zq_connection_fini_ext(zqinfo_ext *r)
{
    return fini_owner(&r->zq, r->owner);
}

// Takes one record out of a table that others go on using. Unlike zq_connection_fini it frees the
// table only with auto_remove on and waiting off, once no references remain.
errinfo *zq_connection_leave(zqinfo *r)
{
    if (zqcl_dbg(4, 0x8)) debugprintf("%s(%s:%s): entry\n", __func__, nz(r->host), nz(r->storage_unit));
    once();
    // A dedicated connection was counted when it was reserved.
    bool reserved = r->cd != -1;
    if (reserved) {
        errinfo *e = zq_ctable_close_cd(r, r, r->cd, 1);
        if (e != nullptr) return e;
        r->cd = -1;
    }
    lock();
    zq_ctable *t = zq_ctable_find(r);
    if (t != nullptr) {
        // The other records' entries, open files among them, stay theirs.
        zqcl_connections_table_reset(r, t, 1);
        if ((reserved || zq_connection_tables.auto_remove) && t->refs > 0) t->refs--;
        if (zqcl_dbg(4, 0x8))
            debugprintf("%s(%s:%s): ref count %d\n", __func__, nz(r->host), nz(r->storage_unit), t->refs);
        // Only tables that count their users know when the last has gone.
        if (zq_connection_tables.auto_remove && !zq_connection_tables.waiting && t->refs == 0)
            zq_ctable_free(t);
    }
    if (zq_connection_tables.auto_remove && !zq_connection_tables.waiting &&
        zq_connection_tables.head == nullptr && zq_connection_tables.lib_init) {
        bq_zqcl_fini();
        zq_connection_tables.lib_init = 0;
        if (zqcl_dbg(4, 0x8))
            debugprintf("%s(%s:%s): unloading quoralink\n", __func__, nz(r->host), nz(r->storage_unit));
    }
    unlock();
    return nullptr;
}

// Gives the handle of an open file by its exact, case-sensitive path, whoever owns it, or -1.
// Entries holding a directory are skipped.
int zq_ctable_fd_by_path(const zqinfo *r, const char *path)
{
    if (r == nullptr || path == nullptr) return -1;
    once();
    lock();
    int fd = -1;
    zq_ctable *t = zq_ctable_find(r);
    for (int i = 0; t != nullptr && i < t->max_open && fd == -1; i++) {
        zq_centry *x = &t->entries[i];
        if (x->state != ZQ_CE_FREE && !x->is_dir && x->fd != -1 && x->path != nullptr &&
            strcmp(x->path, path) == 0)
            fd = x->fd;
    }
    unlock();
    return fd;
}

// name must have room for 4096 bytes. It is emptied first and stays empty, with no error, when fd
// is not found in the table; a file that belongs to another owner gives an error instead of its
// path.
errinfo *zq_get_filename_by_fd(zqinfo **record, void *owner, int fd, char *name)
{
    if (zqcl_dbg(4, 0x8)) debugprintf("%s(%d)\n", __func__, fd);
    if (owner == nullptr) return msg_create(164622, 31013, "The parameter is invalid.\n");
    name[0] = '\0';
    if (fd == -1 || record == nullptr || *record == nullptr) return nullptr;
    once();
    uint64_t key = zq_owner_key(owner);
    lock();
    zq_ctable *t = zq_ctable_find(*record);
    errinfo *e = nullptr;
    for (int i = 0; t != nullptr && i < t->max_open; i++) {
        zq_centry *x = &t->entries[i];
        if (x->state == ZQ_CE_FREE || x->fd != fd) continue;
        if (x->owner != key)
            e = msg_create(164623, 31013, "Permission is denied.\n");
        else
            kp_strlcpy(name, x->path != nullptr ? x->path : "", 4096);
        break;
    }
    unlock();
    return e;
}

// Recalls the file behind an open handle: the path kept in the table entry is looked up first,
// which also checks the owner, then passed to zq_move_to_active_tier without a way to cancel.
errinfo *zq_ctable_recall_fd(fsys_handle *h, void *owner, int fd)
{
    if (zqcl_dbg(4, 0x8)) debugprintf("%s(%d)\n", __func__, fd);
    if (owner == nullptr) return msg_create(164622, 31013, "The parameter is invalid.\n");
    char *name = (char *)xmalloc(4096);
    zqinfo *r = (zqinfo *)h->info;
    errinfo *e = zq_get_filename_by_fd(&r, owner, fd, name);
    if (e == nullptr) e = zq_move_to_active_tier(h, name, nullptr);
    free(name);
    return e;
}

/* The start and end of a recall: posted, or only traced in server-independent runs. */
static void announce_recall(int msgid, const char *form, const char *path, const char *how)
{
    // A null how means the start of the recall, anything else its end. The message object is still
    // this function's after posting, hence the err_free.
    bxr_t *t = get_bxr_t_varp();
    if (t != nullptr && t->si_mode) {
        if (Debug > 0 || (KpTrace & 1) != 0) {
            if (how != nullptr)
                debugprintf("The data recall operation for file '%s' completed %s.\n", path, how);
            else
                debugprintf("Starting the data recall operation of file '%s' from the cloud.\n", path);
        }
        return;
    }
    errinfo *e = how != nullptr ? msg_create(msgid, 30000, form, STX_KIND_PATH, path, STX_KIND_TEXT, how)
                                : msg_create(msgid, 30000, form, STX_KIND_PATH, path);
    msg_post(2, e);
    err_free(e);
}

// Starts the recall and polls until it is done, so the caller is blocked for the whole time. Once
// started, the recall is ended with a stop call on each way out of the loop: cancelled, failed or
// complete.
errinfo *zq_move_to_active_tier(fsys_handle *h, const char *path, const volatile int *cancel)
{
    zqinfo *r = (zqinfo *)h->info;
    zq_centry *ent = nullptr;
    int cd = r->cd;
    // A dedicated connection is used directly. Otherwise one is borrowed, and ent being set
    // records that it has to be given back at the end.
    if (cd == -1) {
        errinfo *e = zq_connection_get(r, r, &ent);
        if (e != nullptr) return e;
        cd = ent->cd;
    }
    int capable = 0;
    errinfo *e = bq_zqcl_is_zqct_capable(cd, &capable);
    if (e == nullptr && !capable)
        e = msg_create(
            159503, 5,
            "A Move to Active Tier request occurred on an appliance that does not support Cloud Tiering.");
    if (e == nullptr) e = bq_zqcl_move_to_tier_start(cd, path);
    if (e == nullptr) {
        announce_recall(164610, "Starting the data recall operation of file '%s' from the cloud.", path,
                        nullptr);
        unsigned int delay = 200;
        for (;;) {
            // Read before each pause, so a request made during a pause takes effect after the next
            // status call. The result is then that of the stop call.
            if (cancel != nullptr && *cancel) {
                e = bq_zqcl_move_to_tier_stop(cd, path);
                break;
            }
            zqcl_pause(delay);
            uint64_t value = 0;
            int state = 0;
            e = bq_zqcl_move_to_tier_status(cd, path, &value, &state);
            if (e != nullptr) {
                // The status error is the one reported; an error from the stop call is dropped.
                err_free(bq_zqcl_move_to_tier_stop(cd, path));
                break;
            }
            // The pause grows with each round, 200, 400, 600 and so on, and stays at 2000 from the
            // tenth on, so short recalls are noticed early and long ones cause few calls.
            if (delay < 2000) delay += 200;
            if (state == 1) {
                e = bq_zqcl_move_to_tier_stop(cd, path);
                break;
            }
        }
        announce_recall(164611, "The data recall operation for file '%s' completed %s.", path,
                        e == nullptr ? "successfully" : "with errors");
    }
    if (ent != nullptr) return zq_connection_end(r, r, ent, e);
    return e;
}

// Checks that the device path can be reached. A pooled connection may have gone stale while idle,
// so certain errors lead to one retry on a new connection.
errinfo *zq_verify_device_path(fsys_handle *h)
{
    zqinfo *r = (zqinfo *)h->info;
    zq_centry *e = nullptr;
    errinfo *err = zq_connection_get(r, r, &e);
    if (err != nullptr) return err;
    kpstat st;
    err = bq_zqcl_stat(e->cd, r->device_path, &st);
    // The ending 034 counts only for codes from 290000 to 299999, while 103 and 004 count for any
    // code: 295034 and 12103 are retried, 12034 is not.
    if (err != nullptr && ((err->code >= 290000 && err->code <= 299999 && err->code % 1000 == 34) ||
                           err->code % 1000 == 103 || err->code % 1000 == 4)) {
        if (zqcl_dbg(1, 0x1))
            debugprintf("%s: stat for device path '%s' failed: %s. To retry.\n", __func__, nz(r->device_path),
                        nz(err->text));
        err_free(err);
        errinfo *de = bq_zqcl_disconnect(e->cd);
        err_free(de);
        // The entry stays claimed by this owner while its handle is replaced, so zq_connection_end
        // can find it by the new cd.
        e->cd = -1;
        char *host = get_zq_hostname_for_connect(r);
        err = bq_zqcl_connect_config_with_cert(&e->cd, host, r->user, r->password,
                                               r->storage_unit != nullptr ? r->storage_unit : r->device_path,
                                               r->cert);
        free(host);
        if (err != nullptr) {
            lock();
            // The old connection is closed and there is no new one, so the slot is freed here
            // instead of going through zq_connection_end.
            entry_free(e);
            unlock();
            return err;
        }
        err = bq_zqcl_stat(e->cd, r->device_path, &st);
    }
    errinfo *end = zq_connection_end(r, r, e, err);
    return end;
}

errinfo *zq_set_retention_time(zqinfo *r, const char *path, int64_t time)
{
    zq_centry *e = nullptr;
    errinfo *err = zq_connection_get(r, r, &e);
    if (err != nullptr) {
        if (zqcl_dbg(1, 0x1)) debugprintf("zq_connection_get: %s.\n", nz(err->text));
        return err;
    }
    // The library's functions are reached through pointers, and one that it does not provide is
    // null; that is reported as not supported instead of being called.
    if (libzqp.fn.zqp_set_retention_time == nullptr) {
        err = msg_create(155911, 10022,
                         "Setting the retention time of '%s' failed (not supported by the library).",
                         STX_KIND_PATH, nz(path));
    } else {
        zqp_path_t p = zqcl_path(path);
        int rc = libzqp.fn.zqp_set_retention_time(e->cd, &p, (uint64_t)time);
        if (rc != 0)
            err =
                zqcl_fail(155912, "Setting the retention time of '%s' failed [%d] (%s).", rc, path, nullptr);
    }
    if (err != nullptr && zqcl_dbg(1, 0x1)) debugprintf("bq_zqcl_set_retention_time: %s.\n", nz(err->text));
    return zq_connection_end(r, r, e, err);
}

// The appliance record of the thread's current catalogue session: its media-database client, else
// the save session's index client, when that is a connection to the appliance.
static errinfo *current_session_zqinfo(zqinfo **out)
{
    CLIENT *c = get_mif_t_varp()->clnt;
    if (c == nullptr) {
        bxr_sc *sc = bxr_getsc();
        c = sc != nullptr ? sc->index_clnt : nullptr;
    }
    if (c == nullptr) return msg_create(171562, 55000, "zq_log_to_zqos: unable to get client information\n");
    // The private data is read only after the client is known to be an appliance connection, and
    // info is cast below only when the target's kind says that it is an appliance record.
    zq_private *p = is_zq_connection(c) ? zq_get_private(c) : nullptr;
    if (p == nullptr || p->target == nullptr || p->target->kind != DEV_TYPE_ZQ || p->target->info == nullptr)
        return msg_create(171563, 55000, "zq_log_to_zqos: unable to get ZQ information\n");
    *out = static_cast<zqinfo *>(p->target->info);
    return nullptr;
}

errinfo *zq_log_to_zqos(const char *text, zqinfo *r)
{
    // Without a record the log goes to the appliance of the current catalogue session; if there is
    // none, the call ends with that error before a connection is borrowed.
    if (r == nullptr) {
        errinfo *err = current_session_zqinfo(&r);
        if (err != nullptr) return err;
    }
    zq_centry *e = nullptr;
    errinfo *err = zq_connection_get(r, r, &e);
    if (err != nullptr) return err;
    if (libzqp.fn.zqp_log_to_zqos == nullptr || libzqp.fn.zqp_log_to_zqos(e->cd, text) != 0) {
        if (zqcl_dbg(3, 0x4)) debugprintf("%s: unable to send log to zq\n", __func__);
        err = msg_create(171563, 55000, "zq_log_to_zqos: unable to send log to zq\n");
    }
    return zq_connection_end(r, r, e, err);
}

void set_arl_check(int on)
{
    Arl_check = on != 0;
}

// Asks for the retention settings of the storage unit on connection cd and notes an expiry time in
// the bxr_t state. Failures are silent, because the caller gets no result.
void zq_arl_check(zqinfo *r, int cd)
{
    bxr_t *t = get_bxr_t_varp();
    if (!Arl_check || t->arl_checked) return;
    // Set before the query, so a library without the function or a failed call is not tried again
    // for this state.
    t->arl_checked = 1;
    if (libzqp.fn.zqp_get_retention_info == nullptr) return;
    zqp_retention_info_t info;
    memset(&info, 0, sizeof info);
    info.kind = 2;
    const char *su = r->storage_unit != nullptr ? r->storage_unit : r->device_path;
    // Leading slashes are skipped and the name ends at the next one, so "/unit1/dir" gives
    // "unit1". The copy is cut to leave one byte, and the zeroed structure supplies the
    // terminator.
    while (su != nullptr && *su == '/')
        su++;
    size_t n = 0;
    while (su != nullptr && su[n] != '\0' && su[n] != '/' && n < sizeof info.storage_unit - 1)
        n++;
    if (su != nullptr) memcpy(info.storage_unit, su, n);
    if (libzqp.fn.zqp_get_retention_info(cd, &info) != 0) return;
    if (zqcl_dbg(1, 0x1))
        debugprintf("ZQ retention settings: su flags 0x%x, alr %d, ald %ld\n", (unsigned)info.flags,
                    (int)info.alr, (long)info.ald);
    if (info.flags & 0x100000) {
        // ald is a duration added to the present time: at time 1000 with ald 3600 the expiry is
        // 4600.
        t->arl_expire = kp_time(nullptr) + (int64_t)info.ald;
        char when[64];
        snprintf(when, sizeof when, "%lld", (long long)t->arl_expire);
        msg_print(3, 0, 9, "ZQ auto lock expire time set to retention: %s\n", STX_KIND_TIME, when);
    }
}

// Frees the tables with their connections, whoever owns them and whatever their reference count.
// The library stays loaded; zq_cleanup unloads it as well.
void zq_wrapper_fini(void)
{
    once();
    if (zq_connection_tables.head == nullptr) return;
    lock();
    // Ends because zq_ctable_free unlinks the table it is given and so moves head on.
    while (zq_connection_tables.head != nullptr)
        zq_ctable_free(zq_connection_tables.head);
    unlock();
}

// Existing tables are dropped first, since a table keeps the limits it was created with and would
// not take up the new defaults.
void zq_wrapper_init(int max_open, int max_idle, int auto_remove)
{
    zq_wrapper_fini();
    once();
    // The limits are taken together or not at all: 10 and 2 are accepted, 5 and 5 leave the former
    // values. auto_remove is set in either case.
    if (max_open > 0 && max_idle >= 0 && max_idle < max_open) {
        zq_connection_tables.max_open = max_open;
        zq_connection_tables.max_idle = max_idle;
        // Any value other than 0 means yes here, so tables created with a negative reserve
        // argument will now hold a dedicated connection.
        zq_connection_tables.reserve = max_open;
    }
    zq_connection_tables.auto_remove = auto_remove;
    if (zqcl_dbg(4, 0x8))
        debugprintf("%s(): setting max_open_con to %d and max_idle_con to %d\n", __func__,
                    zq_connection_tables.max_open, zq_connection_tables.max_idle);
}

void zq_wrapper_reset(int max_open, int max_idle)
{
    once();
    // The inherited mutex may be held by a thread that does not exist here.
    zq_connection_tables.mutex = kp_mutex_new();
    while (zq_connection_tables.head != nullptr) {
        zq_ctable *t = zq_connection_tables.head;
        // The handles are forgotten before the table is freed, so that the reset inside
        // zq_ctable_free finds nothing to close and the inherited connections are left alone.
        for (int i = 0; i < t->max_open; i++) {
            t->entries[i].cd = -1;
            t->entries[i].fd = -1;
        }
        zq_ctable_free(t);
    }
    if (max_open > 0) zq_connection_tables.max_open = max_open;
    if (max_idle >= 0) zq_connection_tables.max_idle = max_idle;
    // Keeps the idle limit below the open limit: 4 and 9 become 4 and 3.
    if (zq_connection_tables.max_idle >= zq_connection_tables.max_open)
        zq_connection_tables.max_idle = zq_connection_tables.max_open - 1;
}

// Applies to waiting mode, where the fini calls leave the library loaded. Clearing lib_init and
// waiting lets the next set-up call load the library again and choose the mode anew.
void zq_libshared_cleanup(void)
{
    once();
    if (!zq_connection_tables.waiting) return;
    lock();
    if (zqcl_dbg(3, 0x4)) debugprintf("Performing ZQCL cleanup\n");
    bq_zqcl_fini();
    zq_connection_tables.lib_init = 0;
    if (zqcl_dbg(3, 0x4)) debugprintf("%s: unloading quoralink\n", __func__);
    zq_connection_tables.waiting = 0;
    unlock();
}

void zq_cleanup(void)
{
    if (zqcl_dbg(3, 0x4)) debugprintf("ZQCL cleanup start.\n");
    // The tables go before the library is unloaded, because freeing them closes files and
    // connections through it.
    zq_wrapper_fini();
    if (zq_connection_tables.lib_init) {
        bq_zqcl_fini();
        zq_connection_tables.lib_init = 0;
    }
    if (zqcl_dbg(3, 0x4)) debugprintf("ZQCL cleanup end.\n");
}
