/*
** libzqp loading and instance: the appliance library's entries taken by
** version group through the one loader (the program's linked entries, or the
** library opened by name), the one instance created, counted and destroyed,
** the error numbers mapped to message codes, and the version and
** multi-thread-safety answers.
*/
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/libzqp_internal.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_process.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

libzqp_state libzqp = {{nullptr, nullptr}, -1, 0, 0, 0, {}};

static kp_mutex *Zqp_mutex;
static int Zqp_mutex_created;
static kp_mutex *Zqp_capabilities_lock;
static kp_once_t Zqp_once = KP_ONCE_INIT;
static int Mtsafe_known;
static int Mtsafe_value;

// The build's product text for a client without its own information.
#define ZQCL_PRODUCT "garrison"
#define ZQCL_BUILD_VERSION "20.2.0.0-54"
#define ZQCL_BUILD_NUMBER "54"

static void clear_state(void)
{
    memset(&libzqp.lib, 0, sizeof libzqp.lib);
    libzqp.instance = -1;
    libzqp.zqp_init_calls = 0;
    libzqp.obj = 0;
    libzqp.create_pid = 0;
    memset(&libzqp.fn, 0, sizeof libzqp.fn);
}

static void libzqp_cleanup_atexit(void)
{
    if (Zqp_mutex != nullptr) kp_mutex_destroy(Zqp_mutex);
    if (Zqp_capabilities_lock != nullptr) kp_mutex_destroy(Zqp_capabilities_lock);
    Zqp_mutex = nullptr;
    Zqp_capabilities_lock = nullptr;
    Zqp_mutex_created = 0;
    Mtsafe_known = 0;
}

static void libzqp_init_alloc_once(void)
{
    Zqp_mutex = kp_mutex_new();
    if (Zqp_mutex == nullptr)
        msg_print(91210, 10000 + errno, MSG_DEST_STDERR, "Failed to acquire lock to initialize ZQCL\n");
    else
        Zqp_mutex_created = 1;
    Zqp_capabilities_lock = kp_mutex_new();
    if (Zqp_capabilities_lock == nullptr)
        msg_print(94745, 10000 + errno, MSG_DEST_STDERR, "Failed to acquire lock for ZQCL capabilities\n");
    clear_state();
    kp_atexit(libzqp_cleanup_atexit);
}

int zqcl_version_at_least(const zqcl_version *v, int a, int b, int c, int d)
{
    int have[4] = {v->major, v->minor, v->patch, v->engineering};
    int want[4] = {a, b, c, d};
    for (int i = 0; i < 4; i++)
        if (have[i] != want[i]) return have[i] > want[i];
    return 1;
}

int zqcl_error_code(int err)
{
    if (err == 5034 || err == 5040 || err == 5913) return 290000 + err % 1000;
    if (err >= 5004 && err <= 5056) {
        switch (err) {
        case 5004:
        case 5049:
            return 10002;
        case 5009:
            return 10005;
        case 5028:
            return 10103;
        case 5043:
            return 10039;
        case 5056:
            return 10017;
        default:
            return 10022;
        }
    }
    return 10022;
}

char *zqcl_errtext(int err)
{
    if (libzqp.fn.zqp_errstr == nullptr) return xstrdup("unknown error");
    const char *t = libzqp.fn.zqp_errstr(err);
    return xstrdup(t != nullptr ? t : "");
}

char *bq_zqcl_get_last_error_info(int err, char **text)
{
    char *out = nullptr;
    if (libzqp.fn.zqp_get_error_info != nullptr) {
        zqp_error_info_t *info = (zqp_error_info_t *)xcalloc(16, sizeof *info);
        int count = 1;
        if (libzqp.fn.zqp_get_error_info(&count, info) == 0 && count >= 1) {
            info[count - 1].text[sizeof info[0].text - 1] = '\0';
            out = xstrdup(info[count - 1].text);
        }
        free(info);
    } else if (zqcl_dbg(9, 0x100)) {
        debugprintf("libQuoralink version does not support get error info function.\n");
    }
    if (out == nullptr) out = zqcl_errtext(err);
    if (text != nullptr) *text = out;
    return out;
}

errinfo *zqcl_fail(int msgid, const char *form, int err, const char *a1, const char *a2)
{
    char *text = bq_zqcl_get_last_error_info(err, nullptr);
    errinfo *e;
    char num[16];
    snprintf(num, sizeof num, "%d", err);
    if (a1 == nullptr)
        e = msg_create(msgid, zqcl_error_code(err), form, STX_KIND_INT, num, STX_KIND_ERRTEXT, text);
    else if (a2 == nullptr)
        e = msg_create(msgid, zqcl_error_code(err), form, STX_KIND_PATH, a1, STX_KIND_INT, num,
                       STX_KIND_ERRTEXT, text);
    else
        e = msg_create(msgid, zqcl_error_code(err), form, STX_KIND_PATH, a1, STX_KIND_PATH, a2, STX_KIND_INT,
                       num, STX_KIND_ERRTEXT, text);
    free(text);
    return e;
}

errinfo *zqcl_uninit(int msgid, int code, const char *form, const char *a1, const char *a2)
{
    if (a1 == nullptr) return msg_create(msgid, code, form);
    if (a2 == nullptr) return msg_create(msgid, code, form, STX_KIND_PATH, a1);
    return msg_create(msgid, code, form, STX_KIND_PATH, a1, STX_KIND_PATH, a2);
}

/* ---- callbacks ---- */

static int zqcl_log_callback(void *, const char *text, int)
{
    if (zqcl_dbg(9, 0x100)) debugprintf("ZQP LOG: %s\n", text != nullptr ? text : "");
    return 0;
}

static int zqcl_event_callback(void *, const char *text, int)
{
    if (zqcl_dbg(9, 0x100)) debugprintf("ZQP EVENT: %s\n", text != nullptr ? text : "");
    return 0;
}

static int zqcl_exception_callback(void *, const char *, int)
{
    if (zqcl_dbg(1, 0x1)) debugprintf("ZQP PANIC\n");
    return 0;
}

/* ---- resolution ---- */

// Whether a library's entries are taken (from the program's link or from a library opened by name).
static bool loaded(void)
{
    return libzqp.lib.handle != nullptr || libzqp.lib.linked != nullptr;
}

static void unload(void)
{
    zqp_methods_close(&libzqp.lib);
}

// One optional group, whose number spells the version that brings it (2311: 2.3.1.1): the slots
// are taken all, or the load answers with the first missing one.
static errinfo *resolve_group(int group, const zqcl_version *v)
{
    if (!zqcl_version_at_least(v, group / 1000, group / 100 % 10, group / 10 % 10, group % 10)) return nullptr;
    errinfo *e = zqp_methods_group(&libzqp.lib, group, &libzqp.fn);
    if (e != nullptr && zqcl_dbg(1, 0x1))
        debugprintf("get_procaddr_library_%d returned error: %s\n", group, e->text != nullptr ? e->text : "");
    return e;
}

static void clear_optional_slots(void)
{
    libzqp.fn.zqp_get_storage_units_list = nullptr;
    libzqp.fn.zqp_get_stream_counts = nullptr;
    libzqp.fn.zqp_get_system_info = nullptr;
    libzqp.fn.zqp_get_storage_unit_stream_counts = nullptr;
    libzqp.fn.zqp_exception_init = nullptr;
    libzqp.fn.zqp_get_error_info = nullptr;
    libzqp.fn.zqp_rmdir_rf = nullptr;
}

static bool ends_with(const char *s, const char *tail)
{
    size_t n = strlen(s), m = strlen(tail);
    return n >= m && strcmp(s + n - m, tail) == 0;
}

// The client type and description from "<type>|<description>".
static errinfo *parse_client_info(const char *text, zqcl_client_info *ci)
{
    memset(ci, 0, sizeof *ci);
    if (text == nullptr || *text == '\0') {
        ci->type = 6;
        snprintf(ci->description, sizeof ci->description, "%s %s (%s)", ZQCL_PRODUCT, ZQCL_BUILD_VERSION,
                 ZQCL_BUILD_NUMBER);
        return nullptr;
    }
    int type = 0;
    char *desc = (char *)xcalloc(1, strlen(text) + 1);
    int n = sscanf(text, "%d|%[^\n]", &type, desc);
    errinfo *e = nullptr;
    if (n < 1 || strchr(text, '|') == nullptr) {
        e = msg_create(103666, 10022,
                       "The Quoralink client information string is not in the correct format: %s",
                       STX_KIND_TEXT, text);
    } else if (n < 2 || desc[0] == '\0') {
        e = msg_create(102677, 10022,
                       "The Quoralink client information string does not contain a client description: %s",
                       STX_KIND_TEXT, text);
    } else if (type < 0) {
        e = msg_create(103667, 10022,
                       "The Quoralink client type string does not contain a valid client type ID: %s",
                       STX_KIND_TEXT, text);
    } else {
        ci->type = type;
        kp_strlcpy(ci->description, desc, sizeof ci->description);
    }
    free(desc);
    return e;
}

static errinfo *fail_num(int msgid, const char *form, int err)
{
    char num[16];
    snprintf(num, sizeof num, "%d", err);
    char *text = zqcl_errtext(err);
    errinfo *e = msg_create(msgid, zqcl_error_code(err), form, STX_KIND_INT, num, STX_KIND_ERRTEXT, text);
    free(text);
    return e;
}

static errinfo *print_and_return(errinfo *e)
{
    if (e != nullptr) err_print(e);
    return e;
}

errinfo *bq_zqcl_init_ex(const char *path, int size, const char *client_info)
{
    if (!Zqp_mutex_created) kp_once(&Zqp_once, libzqp_init_alloc_once);
    if (Zqp_mutex == nullptr) return msg_create(91211, 10022, "Failed to lock to initialize ZQCL\n");
    kp_mutex_lock(Zqp_mutex);
    const char *lib = path != nullptr ? path : ZQCL_LIB_NAME;
    errinfo *e = nullptr;
    bool reload = false;
    if (loaded()) {
        reload = libzqp.instance < 0;
        libzqp.zqp_init_calls++;
    } else {
        clear_state();
        libzqp.obj = ends_with(lib, ZQCL_OBJ_LIB_NAME) ? 1 : 0;
        e = zqp_methods_open(lib, libzqp.obj, &libzqp.lib, &libzqp.fn);
        if (e != nullptr) {
            if (zqcl_dbg(1, 0x1))
                debugprintf("load_library returned error: %s\n", e->text != nullptr ? e->text : "");
            if (libzqp.zqp_init_calls < 1) clear_state();
            // The caller names a second file of the library: it is the one line the user reads.
            if (e->stx.msgnum != 207020) err_print(e);
            kp_mutex_unlock(Zqp_mutex);
            return e;
        }
        libzqp.zqp_init_calls++;
    }
    if (libzqp.instance >= 0) {
        if (zqcl_dbg(3, 0x4))
            debugprintf("ZQCL library previously loaded, libzqp.instance=%d\n", libzqp.instance);
        kp_mutex_unlock(Zqp_mutex);
        return nullptr;
    }
    zqcl_client_info ci;
    e = parse_client_info(client_info, &ci);
    if (e == nullptr) {
        char prog[256];
        kp_get_progname(prog, sizeof prog);
        int rc = libzqp.fn.zqp_init(prog);
        if (rc != 0) e = fail_num(107480, "Global ZQCL init failed [%d] (%s).", rc);
    }
    if (e == nullptr) {
        // The library's record keeps one character less than ours.
        zqp_client_info_t li;
        memset(&li, 0, sizeof li);
        li.type = ci.type;
        kp_strlcpy(li.description, ci.description, sizeof li.description);
        int rc = libzqp.fn.zqp_instance_create(size > 0 ? size : 16777216, &li, &libzqp.instance);
        if (rc != 0) {
            libzqp.instance = -1;
            e = fail_num(107481, "Initializing the ZQCL library failed during instance creation [%d] (%s).",
                         rc);
        } else {
            libzqp.create_pid = getpid();
            if (zqcl_dbg(3, 0x4))
                debugprintf("%s: Created libzqp.instance = %d, libzqp.create_pid=%d\n", __func__,
                            libzqp.instance, (int)libzqp.create_pid);
        }
    }
    if (e != nullptr && libzqp.instance < 0) {
        // A start that made no instance is no user: counted, it would keep the library loaded
        // for good, and the next start would take it for a reload and skip the version groups.
        if (libzqp.zqp_init_calls > 0) libzqp.zqp_init_calls--;
        if (libzqp.zqp_init_calls < 1) {
            unload();
            Mtsafe_known = 0;
            clear_state();
        }
    }
    if (e == nullptr && libzqp.obj) {
        static const char *const obj_entries[] = {"zqp_connect_with_config", "zqp_set_log_path",
                                                  "zqp_set_log_path_ext"};
        for (size_t i = 0; e == nullptr && i < sizeof obj_entries / sizeof obj_entries[0]; i++)
            e = zqp_methods_entry(&libzqp.lib, obj_entries[i], &libzqp.fn);
        if (e != nullptr && zqcl_dbg(1, 0x1))
            debugprintf("get_procaddr_obj_library returned error: %s\n", e->text != nullptr ? e->text : "");
    }
    if (e == nullptr && !libzqp.obj && Debug > 8) {
        int rc = libzqp.fn.zqp_log_init(libzqp.instance, nullptr, zqcl_log_callback);
        const char *which = "libzqp.log_init_fn";
        if (rc == 0) {
            rc = libzqp.fn.zqp_event_init(libzqp.instance, nullptr, zqcl_event_callback);
            which = "libzqp.event_init_fn";
        }
        if (rc != 0) {
            char *t = zqcl_errtext(rc);
            debugprintf("ZQCL errors found on calling %s [%d] (%s).", which, rc, t);
            free(t);
            if (!reload)
                e = fail_num(107481,
                             "Initializing the ZQCL library failed during instance creation [%d] (%s).", rc);
        }
        if (e == nullptr && !get_timestamps_dprintf()) set_timestamps_dprintf(1);
    }
    zqcl_version v;
    memset(&v, 0, sizeof v);
    if (e == nullptr) {
        e = bq_zqcl_version(&v);
        if (e != nullptr && zqcl_dbg(1, 0x1)) debugprintf("%s\n", e->text != nullptr ? e->text : "");
    }
    if (e == nullptr && zqcl_dbg(1, 0x1))
        debugprintf("libQuoralink version: major: %d, minor: %d, patch: %d, engineering: %d, build: %s\n",
                    v.major, v.minor, v.patch, v.engineering, v.build);
    if (e == nullptr && !reload && !libzqp.obj) {
        clear_optional_slots();
        static const int groups[] = {2222, 2311, 2500, 2600, 3000, 3200, 3300, 3430};
        for (size_t i = 0; e == nullptr && i < sizeof groups / sizeof groups[0]; i++) {
            e = resolve_group(groups[i], &v);
            if (e == nullptr && groups[i] == 2222 && Debug > 0 && libzqp.fn.zqp_exception_init != nullptr) {
                int rc = libzqp.fn.zqp_exception_init(libzqp.instance, zqcl_exception_callback);
                if (rc != 0) {
                    e = fail_num(107482, "Initializing the ZQCL library failed [%d] (%s).", rc);
                    break;
                }
            }
        }
    }
    if (e == nullptr) {
        if (zqcl_dbg(3, 0x4)) debugprintf("SUCCESS: loaded library instance\n");
        if (Zqp_capabilities_lock != nullptr) kp_mutex_lock(Zqp_capabilities_lock);
        if (!Mtsafe_known) {
            Mtsafe_value = zqcl_version_at_least(&v, 2, 4, 0, 2);
            if (zqcl_dbg(9, 0x100)) debugprintf("ZQCL MT-safe: %s\n", Mtsafe_value ? "<TRUE>" : "<FALSE>");
            Mtsafe_known = 1;
        }
        if (Zqp_capabilities_lock != nullptr) kp_mutex_unlock(Zqp_capabilities_lock);
    }
    print_and_return(e);
    kp_mutex_unlock(Zqp_mutex);
    return e;
}

errinfo *bq_zqcl_init(void)
{
    return bq_zqcl_init_ex(nullptr, 0, nullptr);
}

errinfo *bq_zqcl_obj_init(const char *path, int size, const char *client_info, const char *logdir,
                          const char *trace_context, char **logname)
{
    if (logname != nullptr) *logname = nullptr;
    errinfo *e = bq_zqcl_init_ex(path != nullptr ? path : ZQCL_OBJ_LIB_NAME, size, client_info);
    if (e != nullptr) return e;
    int rc = 0;
    if (trace_context != nullptr && *trace_context != '\0' && libzqp.fn.zqp_set_log_path_ext != nullptr) {
        if (zqcl_dbg(3, 0x4)) debugprintf("trace_context: %s\n", trace_context);
        char name[1024] = {0};
        rc = libzqp.fn.zqp_set_log_path_ext(logdir, trace_context, name, 0);
        if (rc == 0) {
            if (zqcl_dbg(3, 0x4)) debugprintf("QuoralinkObj log file name: %s\n", name);
            if (logname != nullptr) *logname = xstrdup(name);
        }
    } else if (libzqp.fn.zqp_set_log_path != nullptr) {
        rc = libzqp.fn.zqp_set_log_path(logdir);
    }
    if (rc != 0 && zqcl_dbg(1, 0x1)) debugprintf("log_path failed with error: %d\n", rc);
    const char *level = Debug >= 9 ? "DEBUG" : Debug >= 5 ? "WARN" : "ERROR";
    rc = libzqp.fn.zqp_log_init(libzqp.instance, level, zqcl_log_callback);
    if (rc != 0 && zqcl_dbg(1, 0x1)) debugprintf("log_init failed with error: %d\n", rc);
    set_timestamps_dprintf(1);
    return nullptr;
}

errinfo *bq_zqcl_fini_and_unload_lib(int unload_lib)
{
    if (Zqp_mutex != nullptr) kp_mutex_lock(Zqp_mutex);
    bool done = false;
    if (loaded() && libzqp.instance >= 0) {
        int64_t before = libzqp.zqp_init_calls;
        if (before > 0) libzqp.zqp_init_calls--;
        if (before > 1) {
            done = true;
        } else {
            if (zqcl_dbg(3, 0x4)) debugprintf("calling instance_destroy_fn\n");
            libzqp.fn.zqp_instance_destroy(libzqp.instance);
            if (zqcl_dbg(3, 0x4)) debugprintf("calling shutdown_fn\n");
            libzqp.fn.zqp_shutdown();
            libzqp.instance = -1;
        }
    }
    if (!done && loaded() && libzqp.zqp_init_calls < 1) {
        libzqp.zqp_init_calls = 0;
        if (unload_lib == 1) {
            unload();
            Mtsafe_known = 0;
            clear_state();
        }
        libzqp.instance = -1;
    }
    if (Zqp_mutex != nullptr) kp_mutex_unlock(Zqp_mutex);
    return nullptr;
}

errinfo *bq_zqcl_fini(void)
{
    return bq_zqcl_fini_and_unload_lib(1);
}

int bq_zqcl_free(void)
{
    char prog[256];
    if (Debug >= 0)
        debugprintf("ERROR in program=%s: DO NOT CALL bq_zqcl_free directly\n",
                    kp_get_progname(prog, sizeof prog));
    unload();
    clear_state();
    return 0;
}

errinfo *bq_zqcl_version(zqcl_version *v)
{
    memset(v, 0, sizeof *v);
    if (libzqp.instance < 0)
        return msg_create(79162, 10022,
                          "Accessing the library version failed (ZQCL library not initialized).");
    zqp_version_t zv;
    memset(&zv, 0, sizeof zv);
    int rc = libzqp.fn.zqp_get_version(&zv);
    if (rc != 0) return fail_num(107479, "Accessing the library version failed [%d] (%s).", rc);
    v->major = zv.major;
    v->minor = zv.minor;
    v->patch = zv.patch;
    v->engineering = zv.engineering;
    memcpy(v->build, zv.build, sizeof v->build);
    v->build[sizeof v->build - 1] = '\0';
    if (zqcl_dbg(3, 0x4))
        debugprintf("zqcl_version %d.%d.%d.%d\n", v->major, v->minor, v->patch, v->engineering);
    return nullptr;
}

int bq_zqcl_get_instance(void)
{
    return libzqp.instance;
}

pid_t bq_zqcl_get_instance_pid(void)
{
    return libzqp.create_pid;
}

int bq_zqcl_is_obj(void)
{
    return libzqp.obj;
}

int bq_zqcl_is_mtsafe_ex(const char *path, int size, const char *client_info)
{
    if (!Mtsafe_known) {
        errinfo *e = bq_zqcl_init_ex(path, size, client_info);
        if (e == nullptr) bq_zqcl_fini_and_unload_lib(0);
        err_free(e);
    }
    return Mtsafe_known ? Mtsafe_value : 0;
}

int bq_zqcl_is_mtsafe(void)
{
    return bq_zqcl_is_mtsafe_ex(nullptr, 0, nullptr);
}

const char *zq_get_quoralink_lib(void)
{
    static char *cached;
    if (cached == nullptr) {
        char *full = path_concat(find_zq_process_libs(), ZQCL_LIB_NAME);
        kpstat st;
        if (kp_stat(full, &st) != 0) {
            free(full);
            full = xstrdup(ZQCL_LIB_NAME);
        }
        cached = full;
        if (zqcl_dbg(3, 0x4))
            debugprintf("%s: Using the libQuoralink path: '%s'\n", "zq_get_quoralink_lib", cached);
    }
    return cached;
}

const char *zq_get_quoralinkobj_lib(void)
{
    static char *cached;
    if (cached == nullptr) {
        char *full = path_concat(find_zq_process_libs(), ZQCL_OBJ_LIB_NAME);
        kpstat st;
        if (kp_stat(full, &st) != 0) {
            free(full);
            full = xstrdup(ZQCL_OBJ_LIB_NAME);
        }
        cached = full;
        if (zqcl_dbg(3, 0x4))
            debugprintf("%s: Using the libQuoralink path: '%s'\n", "zq_get_quoralinkobj_lib", cached);
    }
    return cached;
}

void *bq_zqcl_fn(const char *name)
{
    return zqp_methods_find(&libzqp.fn, name);
}
