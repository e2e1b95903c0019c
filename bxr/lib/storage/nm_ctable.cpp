/*
** Shared cloud gateway mounts: the list of counted mounts under one mutex,
** joined and left by the cloud-gateway records of fsys_connect and
** fsys_disconnect; mounting and unmounting run with the mutex held so that
** a second record for the same host waits and then joins.
*/
#include "bxr/lib/storage/nm_ctable.h"

#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/storage/libnm.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

/* One mount of the list (owned by the list). */
typedef struct nm_centry {
    int refs;               /* records using the mount */
    char *host;             /* gateway host (copy) */
    char *user;             /* user (copy) */
    char *password;         /* password (copy), overwritten before release */
    vallist options;        /* copy of the record's option list */
    void *mount;            /* handle of bq_nmcl_connect */
    struct nm_centry *next; /* next entry */
    struct nm_centry *prev; /* previous entry */
} nm_centry;

static kp_mutex *Nm_list_mutex;
static kp_once_t Nm_list_once = KP_ONCE_INIT;
static int Nm_wrapper_ready;
static nm_centry *Nm_head;
static nm_centry *Nm_tail;
static int Nm_count;

static bool trace_on(void)
{
    return Debug > 3 || (KpTrace & 8) != 0;
}

static int tid(void)
{
    return (int)syscall(SYS_gettid);
}

static void list_lock(void)
{
    if (Nm_list_mutex != nullptr) kp_mutex_lock(Nm_list_mutex);
}

static void list_unlock(void)
{
    if (Nm_list_mutex != nullptr) kp_mutex_unlock(Nm_list_mutex);
}

static void nm_connection_tables_atexit(void)
{
    if (Nm_list_mutex != nullptr) kp_mutex_destroy(Nm_list_mutex);
    Nm_list_mutex = nullptr;
}

static void nm_connection_tables_once(void)
{
    if (trace_on()) debugprintf("%s()\n", __func__);
    Nm_list_mutex = kp_mutex_new();
    if (Nm_list_mutex == nullptr)
        msg_print(149427, 55170, 2, "Cannot create new mutex for Nimbrel connection tables: %s\n",
                  STX_KIND_ERRTEXT, strerror(errno));
    kp_atexit(nm_connection_tables_atexit);
}

static void free_entry(nm_centry *c)
{
    free(c->host);
    free(c->user);
    if (c->password != nullptr) {
        explicit_bzero(c->password, strlen(c->password));
        free(c->password);
    }
    vallist_free(c->options);
    free(c);
}

static void unlink_entry(nm_centry *c)
{
    if (c->prev != nullptr)
        c->prev->next = c->next;
    else
        Nm_head = c->next;
    if (c->next != nullptr)
        c->next->prev = c->prev;
    else
        Nm_tail = c->prev;
    Nm_count--;
}

static nm_centry *find_entry(const nminfo *record)
{
    if (record->host == nullptr) return nullptr;
    for (nm_centry *c = Nm_head; c != nullptr; c = c->next)
        if (c->host != nullptr && similarnames(c->host, record->host)) return c;
    return nullptr;
}

// "cacheLocation" and "log_dir", then the comma-separated items of the record's first option value.
static vallist mount_options(const nminfo *record)
{
    vallist out = nullptr;
    vallist_add(&out, (std::string("cacheLocation=") + find_bxrnmcachelocation()).c_str());
    vallist_add(&out, (std::string("log_dir=") + find_bxrnmlogdir()).c_str());
    if (record->options == nullptr) return out;
    // Split a copy: the record may mount again later and needs its whole text then.
    std::string all = record->options->text;
    size_t start = 0;
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty()) {
            if (trace_on()) debugprintf("Adding '%s' to the list.\n", item.c_str());
            vallist_add(&out, item.c_str());
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

errinfo *nm_connection_init(nminfo *record)
{
    if (trace_on()) debugprintf("%d: nm_connection_init()\n", tid());
    kp_once(&Nm_list_once, nm_connection_tables_once);
    list_lock();
    if (!Nm_wrapper_ready) {
        errinfo *e = bq_nmcl_init();
        if (e != nullptr) {
            list_unlock();
            return e;
        }
        Nm_wrapper_ready = 1;
    }
    nm_centry *c = find_entry(record);
    if (c != nullptr) {
        c->refs++;
        record->mount = c->mount;
        if (trace_on()) debugprintf("%d: nm_connection_init, old conn, ref count %d\n", tid(), c->refs);
        list_unlock();
        return nullptr;
    }
    c = (nm_centry *)xcalloc(1, sizeof *c);
    c->host = xstrdup(record->host);
    c->user = xstrdup(record->user);
    c->password = xstrdup(record->password);
    c->options = vallist_dup(record->options);
    vallist opts = mount_options(record);
    errinfo *e = bq_nmcl_connect(&c->mount, c->host, c->user, c->password, opts);
    vallist_free(opts);
    if (e != nullptr) {
        free_entry(c);
        list_unlock();
        return e;
    }
    c->refs = 1;
    if (trace_on()) debugprintf("%d: nm_connection_init, new conn, ref count %d\n", tid(), c->refs);
    c->prev = Nm_tail;
    if (Nm_tail != nullptr)
        Nm_tail->next = c;
    else
        Nm_head = c;
    Nm_tail = c;
    Nm_count++;
    record->mount = c->mount;
    list_unlock();
    return nullptr;
}

errinfo *nm_connection_fini(nminfo *record)
{
    if (trace_on())
        debugprintf("%d: nm_connection_fini(%s:%s): entry\n", tid(),
                    record->host != nullptr ? record->host : "", record->path != nullptr ? record->path : "");
    kp_once(&Nm_list_once, nm_connection_tables_once);
    list_lock();
    nm_centry *c = find_entry(record);
    if (c != nullptr && --c->refs <= 0) {
        bq_nmcl_disconnect(c->mount);
        if (trace_on()) debugprintf("%d: nm_connection_fini, disconnected, ref count = %d\n", tid(), c->refs);
        unlink_entry(c);
        free_entry(c);
        if (trace_on())
            debugprintf("%s: Reset the option nm_close_connection_upon_handle_close to FALSE.\n", __func__);
        record->close_on_close = 0;
    }
    list_unlock();
    return nullptr;
}

void nm_wrapper_init(int)
{
    if (trace_on()) debugprintf("%d: nm_wrapper_init()\n", tid());
    kp_once(&Nm_list_once, nm_connection_tables_once);
    list_lock();
    if (!Nm_wrapper_ready) {
        errinfo *e = bq_nmcl_init();
        if (e == nullptr)
            Nm_wrapper_ready = 1;
        else
            err_free(e);
    }
    list_unlock();
}

void nm_wrapper_fini(void)
{
    if (trace_on()) debugprintf("%d: nm_wrapper_fini()\n", tid());
    kp_once(&Nm_list_once, nm_connection_tables_once);
    list_lock();
    if (Nm_head != nullptr && trace_on()) debugprintf("%d: nm_wrapper_fini, count = %d\n", tid(), Nm_count);
    while (Nm_head != nullptr) {
        nm_centry *c = Nm_head;
        if (c->mount != nullptr) {
            errinfo *e = bq_nmcl_disconnect(c->mount);
            if (e != nullptr) err_print(e);
        }
        unlink_entry(c);
        free_entry(c);
    }
    list_unlock();
}

int nm_connection_count(void)
{
    kp_once(&Nm_list_once, nm_connection_tables_once);
    list_lock();
    int n = Nm_count;
    list_unlock();
    return n;
}
