/*
** libnm binding and mount: the cloud gateway library opened by name, its 31
** functions resolved into the process-wide table, the lock around library
** calls, status texts as messages, and the mount and unmount of a target.
*/
#include "bxr/lib/storage/libnm_internal.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

// Binds the cloud gateway library at run time and manages the start and end of a session with it.
// bq_nmcl_connect drives the work: bq_nmcl_init creates the mutex once and fills the table, then
// options are set, the library is started and the target is mounted. The table, the mutex and the
// in-flight counter are shared by the whole process, and a non-null libnm.handle is what marks the
// library as loaded. A failing status becomes an errinfo through nmcl_fail, which takes the mutex
// to fetch the text, so it must be called after nmcl_unlock.
libnm_table libnm;
std::atomic<int32_t> Nm_inflight{0};

static_assert(sizeof(libnm_table) == 33 * sizeof(void *), "the function table has 33 slots");

// Created on the first bq_nmcl_init and null again after the exit handler. It guards the table
// while loading and serialises library calls other than the transfers themselves.
static kp_mutex *Nm_mutex;
static kp_once_t Nm_once = KP_ONCE_INIT;
static std::string Nm_library = NMCL_LIB_NAME;
static std::string Nm_config_file = NMCL_CONFIG_FILE;

// Both names are copied, so the caller may release its texts. The library name takes effect at the
// next load, the options file at the next connect.
void bq_nmcl_set_paths(const char *library, const char *config_file)
{
    Nm_library = library != nullptr ? library : NMCL_LIB_NAME;
    Nm_config_file = config_file != nullptr ? config_file : NMCL_CONFIG_FILE;
}

// Does nothing without a mutex, so error texts can still be built before the first bq_nmcl_init
// and after the exit handler has run. nm_mutex_lock is the variant that reports a missing mutex.
void nmcl_lock(void)
{
    if (Nm_mutex != nullptr) kp_mutex_lock(Nm_mutex);
}

void nmcl_unlock(void)
{
    if (Nm_mutex != nullptr) kp_mutex_unlock(Nm_mutex);
}

// Loading must not go ahead unprotected, so a missing mutex is an error here. On a null return the
// caller holds the mutex and has to release it.
static errinfo *nm_mutex_lock(void)
{
    if (Nm_mutex == nullptr)
        return msg_create(154109, 10022, "Unable to protect the global instance as the lock is invalid.");
    kp_mutex_lock(Nm_mutex);
    return nullptr;
}

static void free_library(void)
{
    if (libnm.handle != nullptr) dlclose(libnm.handle);
    libnm.handle = nullptr;
}

// Clearing the whole table turns bq_nmcl_loaded false and lets a later bq_nmcl_init load again. It
// takes no lock itself: load_library calls it with the mutex already held.
void bq_nmcl_free(void)
{
    free_library();
    memset(&libnm, 0, sizeof libnm);
}

// The pointer is set to null after the destroy, which turns later nmcl_lock and nmcl_unlock calls
// into no-ops instead of uses of a dead mutex.
static void bq_nmcl_cleanup_atexit(void)
{
    if (Nm_mutex != nullptr) kp_mutex_destroy(Nm_mutex);
    Nm_mutex = nullptr;
    bq_nmcl_free();
}

// Runs once per process through Nm_once. The exit handler is registered only when there is a
// mutex; without one, each bq_nmcl_init fails in nm_mutex_lock.
static void bq_nmcl_init_alloc_once(void)
{
    Nm_mutex = kp_mutex_new();
    if (Nm_mutex != nullptr)
        kp_atexit(bq_nmcl_cleanup_atexit);
    else
        msg_print(154111, 10000 + errno, MSG_DEST_STDERR, "Unable to acquire a lock.\n");
    Nm_inflight = 0;
    memset(&libnm, 0, sizeof libnm);
}

int bq_nmcl_loaded(void)
{
    return libnm.handle != nullptr;
}

int32_t bq_nmcl_inflight(void)
{
    return Nm_inflight.load();
}

// Memory handed out by the library goes back through its own release function, not free(). The
// call takes no lock, so it can be used with or without Nm_mutex held.
void bq_nmcl_freemem(void *memory)
{
    if (memory != nullptr && libnm.tallowfs_freeMemory != nullptr) libnm.tallowfs_freeMemory(memory);
}

errinfo *not_implemented(const char *name)
{
    if (nmcl_dbg(2, 2)) debugprintf("Function %s is not implemented yet.\n", name != nullptr ? name : "");
    return msg_create(153808, 10022, "This functionality is currently not supported.");
}

errinfo *unsupported_platform(const char *program)
{
    return msg_create(153809, 10022, "The '%s' program was called on an unsupported platform.",
                      STX_KIND_PROGRAM, program != nullptr ? program : "");
}

// Returns the status unchanged, so it can be wrapped around a library call. Its only effect is a
// debug line with the exception text when the status is NMCL_STATUS_EXCEPTION.
uint32_t nmcl_check(const char *fn, uint32_t status)
{
    if (status == NMCL_STATUS_EXCEPTION && nmcl_dbg(2, 2)) {
        const char *why = libnm.tallowfs_get_exception != nullptr ? libnm.tallowfs_get_exception() : nullptr;
        debugprintf("Function %s reports exception: %s\n", fn, why != nullptr ? why : "");
    }
    return status;
}

// The library's text of status, newly allocated; the caller holds Nm_mutex or runs without one.
static char *status_text_locked(uint32_t status)
{
    char *text = nullptr;
    std::string out;
    // Falls back to the number when the table is not bound or the library gives no text:
    // 0xC0000034 becomes "status 0xC0000034".
    if (libnm.tallowfs_statusToString != nullptr && libnm.tallowfs_statusToString(status, &text) == 0 &&
        text != nullptr)
        out = text;
    else {
        char buf[32];
        snprintf(buf, sizeof buf, "status 0x%08X", status);
        out = buf;
    }
    // The text was copied into out above, so the library's own buffer can be released before the
    // result is duplicated for the caller, who frees it.
    bq_nmcl_freemem(text);
    return xstrdup(out.c_str());
}

// Takes Nm_mutex for the look-up. Code that already holds it uses status_text_locked directly, as
// print_option_failure does.
errinfo *bq_nmcl_create_error(uint32_t status)
{
    if (status == 0) return nullptr;
    nmcl_lock();
    char *text = status_text_locked(status);
    nmcl_unlock();
    errinfo *e = msg_create(34245, 10022, "%s", STX_KIND_ERRTEXT, text);
    free(text);
    return e;
}

static void trace_error(const char *fn, errinfo *e)
{
    if (e != nullptr && nmcl_dbg(2, 2))
        debugprintf("Error in %s: %s\n", fn, e->text != nullptr ? e->text : "");
}

// The form must have one %s for each path given, followed by one for the status text: a1 null
// means the text alone, a2 null one path and the text. Call it without Nm_mutex held, because
// bq_nmcl_create_error locks it.
errinfo *nmcl_fail(const char *fn, int msgid, const char *form, uint32_t status, const char *a1,
                   const char *a2)
{
    nmcl_check(fn, status);
    errinfo *ce = bq_nmcl_create_error(status);
    // Copied because the text belongs to ce, which is freed before the new message is built.
    char *text = xstrdup(ce != nullptr && ce->text != nullptr ? ce->text : "");
    err_free(ce);
    errinfo *e;
    if (a1 == nullptr)
        e = msg_create(msgid, 10022, form, STX_KIND_ERRTEXT, text);
    else if (a2 == nullptr)
        e = msg_create(msgid, 10022, form, STX_KIND_PATH, a1, STX_KIND_ERRTEXT, text);
    else
        e = msg_create(msgid, 10022, form, STX_KIND_PATH, a1, STX_KIND_PATH, a2, STX_KIND_ERRTEXT, text);
    free(text);
    trace_error(fn, e);
    return e;
}

// For requests turned down before any library status exists, so the form has places for the paths
// only and no lock is taken.
errinfo *nmcl_refuse(const char *fn, int msgid, const char *form, const char *a1, const char *a2)
{
    errinfo *e;
    if (a1 == nullptr)
        e = msg_create(msgid, 10022, form);
    else if (a2 == nullptr)
        e = msg_create(msgid, 10022, form, STX_KIND_PATH, a1);
    else
        e = msg_create(msgid, 10022, form, STX_KIND_PATH, a1, STX_KIND_PATH, a2);
    trace_error(fn, e);
    return e;
}

/* ---- loading ---- */

static errinfo *nmcl_resolve_function(const char *name, void **slot)
{
    if (nmcl_dbg(2, 2)) debugprintf("Getting function address for %s...\n", name);
    // Clears an older error, so that the dlerror() after a failed dlsym describes this symbol. The
    // slot is written only on success.
    dlerror();
    void *p = dlsym(libnm.handle, name);
    if (p == nullptr) {
        const char *why = dlerror();
        return msg_create(153805, 10002, "Unable to retrieve the address of '%s': %s", STX_KIND_TEXT, name,
                          STX_KIND_ERRTEXT, why != nullptr ? why : "symbol not found");
    }
    if (nmcl_dbg(2, 2)) debugprintf("%s loaded at address %p\n", name, p);
    *slot = p;
    return nullptr;
}

// Runs with Nm_mutex held. RTLD_NOW makes unresolved symbols fail here rather than in the middle
// of a later call. Because of RTLD_NODELETE a reload finds the library's static data as it was
// left, not freshly initialised.
static errinfo *load_library(void)
{
    memset(&libnm, 0, sizeof libnm);
    // Kept mapped after dlclose: exit handlers and memory the library leaves behind stay valid.
    libnm.handle = dlopen(Nm_library.c_str(), RTLD_GLOBAL | RTLD_NOW | RTLD_NODELETE);
    if (libnm.handle == nullptr)
        return msg_create(
            154110, 10002,
            "Unable to load the library at '%s'. Refer to the product \t\t\trelease notes to ensure "
            "that Nimbrel is supported on this \t\t\tplatform.",
            STX_KIND_PATH, Nm_library.c_str());
    errinfo *e = nullptr;
// Expands to one guarded look-up per slot: after the first failure the remaining ones are skipped,
// and the table is cleared below, so a half-filled table is never left behind.
#define NMCL_RESOLVE(n)                                                                                      \
    if (e == nullptr) e = nmcl_resolve_function(#n, (void **)&libnm.n);
    NMCL_SLOTS(NMCL_RESOLVE)
#undef NMCL_RESOLVE
    if (e != nullptr) bq_nmcl_free();
    return e;
}

// May be called repeatedly and from several threads; a failed load leaves the handle null, so the
// next call tries again.
errinfo *bq_nmcl_init(void)
{
    kp_once(&Nm_once, bq_nmcl_init_alloc_once);
    errinfo *e = nm_mutex_lock();
    if (e != nullptr) {
        err_print(e);
        return e;
    }
    // Tested under the mutex: two threads arriving together would otherwise both load and clear
    // the table under each other.
    if (libnm.handle != nullptr) {
        nmcl_unlock();
        return nullptr;
    }
    e = load_library();
    if (e != nullptr) {
        if (nmcl_dbg(1, 1))
            debugprintf("%s load_library returned error: %s\n", "bq_nmcl_init",
                        e->text != nullptr ? e->text : "");
    } else if (nmcl_dbg(2, 2)) {
        debugprintf("%s: loaded Nimbrel Client Library\n", "bq_nmcl_init");
    }
    nmcl_unlock();
    return e;
}

/* ---- mount ---- */

// Splits "key=value[=...]" into key and value; false when the text has no '='.
static bool split_option(const char *text, std::string *key, std::string *value)
{
    const char *eq = strchr(text, '=');
    if (eq == nullptr) return false;
    key->assign(text, eq - text);
    // The value ends at a second '=': "a=b=c" gives key "a" and value "b".
    const char *end = strchr(eq + 1, '=');
    value->assign(eq + 1, end != nullptr ? (size_t)(end - eq - 1) : strlen(eq + 1));
    // Keeps the value at 12287 characters at most, which leaves room for a terminator in a buffer
    // of NMCL_OPTION_MAX.
    if (value->size() >= NMCL_OPTION_MAX) value->resize(NMCL_OPTION_MAX - 1);
    return true;
}

// An entry that is empty or starts with a blank or a tab is passed over by the option readers.
static bool option_entry(const val *v)
{
    return v->text[0] != '\0' && v->text[0] != ' ' && v->text[0] != '\t';
}

// The value of the first option entry with key, or false.
static bool nmcl_find_option(vallist options, const char *key, std::string *value)
{
    // The first match wins and the value is left untouched when nothing matches. In contrast,
    // assign_options hands repeated keys to the library one after the other, in list order.
    for (const val *v = options; v != nullptr; v = v->next) {
        if (!option_entry(v)) continue;
        std::string k, val;
        if (split_option(v->text, &k, &val) && k == key) {
            *value = val;
            return true;
        }
    }
    return false;
}

// The environment's folder, else the option's with the per-user suffix; false when neither is set.
static bool folder_option(const char *env, vallist options, const char *key, uid_t uid, std::string *out)
{
    // A folder from the environment is used exactly as given, without the per-user suffix.
    if (env != nullptr) {
        *out = env;
        return true;
    }
    std::string value;
    if (!nmcl_find_option(options, key, &value)) return false;
    *out = value;
    // Gives each non-root user a folder of its own: "/cache" for uid 1000 becomes
    // "/cache/0000001000". If the result does not fit in the buffer, the plain value set above
    // stays in use.
    if (uid != 0) {
        char buf[NMCL_OPTION_MAX];
        int n = snprintf(buf, sizeof buf, "%s%c%010u", value.c_str(), '/', (unsigned)uid);
        if (n >= 1 && n <= NMCL_OPTION_MAX - 1)
            *out = buf;
        else if (nmcl_dbg(2, 2))
            debugprintf("Use the default cache path '%s' for the user with uid: %d\n", value.c_str(),
                        (int)uid);
    }
    return true;
}

// Prints message 156110 for an option the library refused (Nm_mutex held).
static void print_option_failure(const std::string &key, const std::string &value, uint32_t status)
{
    nmcl_check("tallowfs_setOption", status);
    char *text = status_text_locked(status);
    msg_print(156110, 10000, MSG_DEST_STDERR, "Unable to set option '%s' to '%s': '%s'\n", STX_KIND_TEXT,
              key.c_str(), STX_KIND_TEXT, value.c_str(), STX_KIND_ERRTEXT, text);
    free(text);
}

// Needs Nm_mutex held. An option the library refuses is printed and the rest are still tried, so a
// bad entry does not fail the connect.
static void assign_options(vallist options)
{
    for (const val *v = options; v != nullptr; v = v->next) {
        if (!option_entry(v)) continue;
        std::string key, value;
        if (!split_option(v->text, &key, &value) || value.empty()) continue;
        // These two were set by bq_nmcl_connect with the environment and the per-user suffix
        // applied; passing the raw list values would undo that.
        if (key == "cacheLocation" || key == "log_dir") continue;
        uint32_t st = libnm.tallowfs_setOption(key.c_str(), value.c_str());
        if (st != 0) print_option_failure(key, value, st);
    }
}

// Runs with Nm_mutex held and before tallowfs_init. The file is optional. It is read after the
// option list, so the library receives its values last.
void read_tallowfs_config_file(void)
{
    FILE *f = fopen(Nm_config_file.c_str(), "r");
    if (f == nullptr) {
        if (nmcl_dbg(2, 2)) debugprintf("NM Config file does not exist or cannot be opened\n");
        return;
    }
    char *word = (char *)xmalloc(NMCL_OPTION_MAX);
    for (;;) {
        // Reads words separated by white space, not lines. The width is NMCL_OPTION_MAX - 1,
        // leaving one byte for the terminator; a longer word arrives in pieces.
        int n = fscanf(f, "%12287s", word);
        if (n != 1) {
            if (ferror(f))
                msg_print(172643, 10000, MSG_DEST_STDERR,
                          "Unable to read TallowFS configuration from file : '%s'\n", STX_KIND_PATH,
                          Nm_config_file.c_str());
            break;
        }
        std::string key, value;
        // The dashes are removed after the split, so "--name=8" and "name=8" both set "name" to
        // "8".
        bool split = split_option(word, &key, &value);
        // "--=value" names no option: the library must not be handed an empty key.
        if (split && key.compare(0, 2, "--") == 0) key.erase(0, 2);
        if (!split || key.empty()) {
            msg_print(172644, 10000, MSG_DEST_STDERR,
                      "Unable to parse TallowFS configuration line for key: '%s'\n", STX_KIND_TEXT, word);
            continue;
        }
        if (value.empty()) {
            msg_print(172645, 10000, MSG_DEST_STDERR,
                      "Unable to parse TallowFS configuration line for value: '%s'\n", STX_KIND_TEXT, word);
            continue;
        }
        uint32_t st = libnm.tallowfs_setOption(key.c_str(), value.c_str());
        // A word that cannot be parsed is skipped, but an option the library refuses ends the
        // reading; options set before it remain.
        if (st != 0) {
            print_option_failure(key, value, st);
            break;
        }
    }
    free(word);
    fclose(f);
}

// Reads an option back after the start; the status of the read.
static uint32_t verify_option(const char *name)
{
    char *value = nullptr;
    // The library allocates value, so it is released below whatever the status was.
    uint32_t st = nmcl_check("tallowfs_getOption", libnm.tallowfs_getOption(name, &value));
    if (st == 0 && nmcl_dbg(2, 2))
        debugprintf("Verified that option '%s' is set to '%s'.\n", name, value != nullptr ? value : "");
    bq_nmcl_freemem(value);
    return st;
}

static errinfo *connect_error(uint32_t status)
{
    return nmcl_fail("bq_nmcl_connect", 153844, "Unable to connect to the Nimbrel appliance: %s", status,
                     nullptr, nullptr);
}

// The order matters: load, set options, start, check the two folders, mount. A failure after the
// start shuts the library down again before the error is returned.
errinfo *bq_nmcl_connect(void **mount, const char *hosts, const char *user, const char *password,
                         vallist options)
{
    const char *env_cache = kp_getenv("NM_CACHE_LOCATION");
    const char *env_log = kp_getenv("NM_LOG_DIR_LOCATION");
    uid_t uid = getuid();
    // Cleared first, so every failing return leaves the caller with a null handle.
    if (mount != nullptr) *mount = nullptr;
    errinfo *e = bq_nmcl_init();
    if (e != nullptr) return e;
    std::string cache, log;
    if (!folder_option(env_cache, options, "cacheLocation", uid, &cache))
        return msg_create(170134, 10022, "Unable to set the Nimbrel cache location");
    if (!folder_option(env_log, options, "log_dir", uid, &log))
        return msg_create(170135, 10022, "Unable to set the Nimbrel log location");

    nmcl_lock();
    // Names and values are matched by position and the loop below runs to 5, so all three must
    // change together. Unlike the caller's options, a refusal of one of these fails the connect.
    const char *names[] = {"cacheLocation", "log_dir", "serverDiscoveryHostnames", "chunkTransferAttempts",
                           "chunkTransferRetryDelayMs"};
    const char *values[] = {cache.c_str(), log.c_str(), hosts != nullptr ? hosts : "", "10", "5000"};
    for (int i = 0; i < 5; i++) {
        uint32_t st = nmcl_check("tallowfs_setOption", libnm.tallowfs_setOption(names[i], values[i]));
        if (st != 0) {
            if (nmcl_dbg(2, 2)) debugprintf("Failed to set %s\n", names[i]);
            nmcl_unlock();
            return connect_error(st);
        }
    }
    assign_options(options);
    read_tallowfs_config_file();
    uint32_t st = nmcl_check("tallowfs_init", libnm.tallowfs_init());
    if (st == 0) {
        st = verify_option("cacheLocation");
        if (st == 0) st = verify_option("log_dir");
        // The library is running at this point, so a failed check has to stop it before the error
        // is reported.
        if (st != 0) libnm.tallowfs_shutdown();
    }
    if (st != 0) {
        nmcl_unlock();
        return connect_error(st);
    }
    tallowfs_mount_t handle = nullptr;
    st = nmcl_check("tallowfs_mount",
                    libnm.tallowfs_mount(NMCL_DEFAULT_HOST, "cloud", user != nullptr ? user : "",
                                         password != nullptr ? password : "", &handle));
    // Released before the result is examined, since bq_nmcl_disconnect and connect_error both take
    // the mutex themselves.
    nmcl_unlock();
    if (st != 0) {
        // The handle is valid only on success: never hand a stray one to the unmount.
        bq_nmcl_disconnect(nullptr);
        return connect_error(st);
    }
    msg_print(153845, 10000, MSG_DEST_STDERR, "Mount was successful.\n");
    if (mount != nullptr) *mount = handle;
    return nullptr;
}

// A null mount skips the unmount and only shuts the library down, which is how bq_nmcl_connect
// undoes a start whose mount failed. The library stays loaded, and failing statuses are not
// returned.
errinfo *bq_nmcl_disconnect(void *mount)
{
    if (libnm.handle == nullptr) return nullptr;
    nmcl_lock();
    if (mount != nullptr) nmcl_check("tallowfs_unmount", libnm.tallowfs_unmount((tallowfs_mount_t)mount));
    nmcl_check("tallowfs_shutdown", libnm.tallowfs_shutdown());
    nmcl_unlock();
    return nullptr;
}
