// The Samba client libraries opened by path, their names resolved into one
// process-wide map, the backend's function table bound from it, and the
// portability library's locks and thread storage handed to Samba.
#include "bxr/nasfs/cifs/nasfs_cifs_lib.h"

#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_thread.h"

#include <boost/thread/mutex.hpp>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <set>
#include <string.h>
#include <sys/stat.h>

namespace nasfslib
{

nasfs_cifs_functions nasfs_cifs_fn;

namespace
{

const int NASFS_MSG = 3;
const int CIFS_LOAD_CODE = 53000;

bool traceLoad()
{
    return Debug > 2 || (KpTrace & 4) != 0;
}

const char *const ROW1[] = {"smb_thread_set_functions",  "smb_xmalloc", "smb_xstrdup", "_talloc_stackframe",
                            "samba_tevent_context_init", nullptr};
// smbc_version is resolved beyond the table's names: the load checks the version with it.
const char *const ROW2[] = {"smbc_new_context",
                            "smbc_setFunctionAuthData",
                            "smbc_init_context",
                            "smbc_free_context",
                            "smbc_getFunctionAddCachedServer",
                            "smbc_getFunctionPurgeCachedServers",
                            "smbc_getFunctionOpendir",
                            "smbc_setFunctionOpendir",
                            "smbc_getFunctionReaddirPlus2",
                            "smbc_setFunctionReaddirPlus2",
                            "smbc_getFunctionClosedir",
                            "smbc_setFunctionClosedir",
                            "smbc_setLogCallback",
                            "smbc_setDebug",
                            "smbc_getOptionUseKerberos",
                            "smbc_getOptionFallbackAfterKerberos",
                            "smbc_getOptionUseCCache",
                            "smbc_getOptionUseNTHash",
                            "smbc_setConfiguration",
                            "smbc_set_credentials_with_fallback",
                            "smbc_getFunctionCheckServer",
                            "smbc_getNetbiosName",
                            "smbc_getTimeout",
                            "smbc_setTimeout",
                            "smbc_version",
                            nullptr};
const char *const ROW3[] = {"cli_connect_nb",         "cli_set_timeout",         "cli_get_fs_attr_info",
                            "cli_set_case_sensitive", "cli_session_setup_creds", "cli_shutdown",
                            "cli_tree_connect_creds", "cli_session_creds_init",  "cli_resolve_path",
                            "cli_smb2_list_send",     "cli_smb2_list_recv",      nullptr};
const char *const ROW4[] = {"cli_credentials_set_smb_encryption", nullptr};
const char *const ROW5[] = {"smbXcli_tcon_set_fs_attributes",
                            "smbXcli_conn_protocol",
                            "smbXcli_negprot",
                            "smb2cli_conn_set_max_credits",
                            "smb2cli_query_directory_send",
                            "smb2cli_query_directory_recv",
                            "smb2cli_query_directory",
                            "smb2cli_create_send",
                            "smb2cli_create_recv",
                            "smb2cli_close_send",
                            "smb2cli_close_recv",
                            "smb2cli_close",
                            "smb2cli_create",
                            nullptr};
const char *const ROW6[] = {"lp_client_min_protocol", "lp_client_max_protocol", "str_checksum",
                            "interpret_long_date", nullptr};
const char *const ROW7[] = {"_talloc_free", "talloc_named_const",     "_talloc_zero",
                            "_talloc",      "_talloc_get_type_abort", nullptr};
const char *const ROW8[] = {
    "tevent_req_set_callback", "_tevent_req_callback_data", "_tevent_req_create",
    "tevent_req_post",         "_tevent_req_nomem",         "_tevent_req_notify_callback",
    "_tevent_req_done",        "_tevent_req_data",          nullptr};
const char *const ROW9[] = {"_tevent_req_nterror", "tevent_req_poll_ntstatus", nullptr};
const char *const ROW10[] = {"pull_string_talloc", nullptr};
const char *const ROW11[] = {"nt_errstr", nullptr};

// The table's names, below the platform's folder "/usr/lib64".
const char *const PLATFORM_NAMES[NASFS_CIFS_LIBRARY_COUNT] = {"libsamba-util.so.0",
                                                              "libsmbclient.so.0",
                                                              "samba/liblibsmb-samba4.so",
                                                              "libsamba-credentials.so.1",
                                                              "samba/libcli-smb-common-samba4.so",
                                                              "libsmbconf.so.0",
                                                              "libtalloc.so.2",
                                                              "libtevent.so.0",
                                                              "libtevent-util.so.0",
                                                              "samba/libCHARSET3-samba4.so",
                                                              "libsamba-errors.so.1"};
// Debian's names of the same libraries, below its multiarch folder.
const char *const DEBIAN_NAMES[NASFS_CIFS_LIBRARY_COUNT] = {"libsamba-util.so.0",
                                                            "libsmbclient.so.0",
                                                            "samba/liblibsmb-samba4.so.0",
                                                            "libsamba-credentials.so.1",
                                                            "samba/libcli-smb-common-samba4.so.0",
                                                            "libsmbconf.so.0",
                                                            "libtalloc.so.2",
                                                            "libtevent.so.0",
                                                            "libtevent-util.so.0",
                                                            "samba/libCHARSET3-samba4.so.0",
                                                            "libsamba-errors.so.1"};
const char PLATFORM_FOLDER[] = "/usr/lib64";
const char MULTIARCH_FOLDER[] = KP_MULTIARCH_LIBDIR;

// Under loadMutex: the folders a row without a path of its own is looked for in.
std::string platformFolder = PLATFORM_FOLDER;
std::string multiarchFolder = MULTIARCH_FOLDER;

std::string platformPath(int row)
{
    return platformFolder + "/" + PLATFORM_NAMES[row];
}

nasfs_cifs_library libraries[NASFS_CIFS_LIBRARY_COUNT] = {
    {"", nullptr, ROW1}, {"", nullptr, ROW2},  {"", nullptr, ROW3}, {"", nullptr, ROW4},
    {"", nullptr, ROW5}, {"", nullptr, ROW6},  {"", nullptr, ROW7}, {"", nullptr, ROW8},
    {"", nullptr, ROW9}, {"", nullptr, ROW10}, {"", nullptr, ROW11}};
// Under loadMutex: the rows given a path of their own, which alone is opened,
// and the file each row was opened from.
bool ownPath[NASFS_CIFS_LIBRARY_COUNT];
std::string opened[NASFS_CIFS_LIBRARY_COUNT];

std::string dirOf(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

bool present(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Under loadMutex: the file row's library is opened from; empty when no
// folder looked in holds it, with missing the line that names them.
std::string locate(int row, std::string &missing)
{
    if (ownPath[row]) return libraries[row].path;
    // The platform's layout first; a file there is opened even if it then fails.
    std::string first = platformPath(row);
    if (present(first)) return first;
    std::string second = multiarchFolder + "/" + DEBIAN_NAMES[row];
    if (present(second)) return second;
    missing = "Looked in " + dirOf(first) + " and " + dirOf(second) +
              ": neither holds it (Debian's packages libsmbclient and samba-libs install the Samba client "
              "libraries).";
    return "";
}

std::map<std::string, void *> &symbols()
{
    static std::map<std::string, void *> m; // nasfs_cifs_symbols; never emptied
    return m;
}

boost::mutex &loadMutex()
{
    static boost::mutex m;
    return m;
}
bool loaded = false;   // under loadMutex
std::string lastError; // under loadMutex

nasfs_smb_thread_functions threadFunctions; // lives as long as the process

// Samba creates its locks and keys once per load and never releases them; an
// unload leaves them behind. They are kept here, reachable for the process's
// life, and a new load gets new keys (so no thread sees a value of the old one).
std::mutex &keptLock()
{
    static std::mutex m;
    return m;
}
std::set<void *> &kept()
{
    static std::set<void *> s;
    return s;
}
void keep(void *p)
{
    if (p == nullptr) return;
    std::lock_guard<std::mutex> g(keptLock());
    kept().insert(p);
}
void forget(void *p)
{
    std::lock_guard<std::mutex> g(keptLock());
    kept().erase(p);
}

// A thread's allocation frames (Samba 4.17's record), freed at the thread's
// exit as Samba's own thread-storage destructor does.
struct talloc_stackframe_417 {
    int talloc_stacksize;       // frames in use
    int talloc_stack_arraysize; // room of the array
    void **talloc_stack;        // the frames, oldest first
};

void freeThreadFrames(void *value)
{
    auto *ts = static_cast<talloc_stackframe_417 *>(value);
    if (ts == nullptr) return;
    if (nasfs_cifs_fn._talloc_free != nullptr) {
        // Newest first: freeing a frame pops it (and shrinks the count).
        for (int i = ts->talloc_stacksize - 1; i >= 0; i--)
            if (ts->talloc_stack[i] != nullptr)
                nasfs_cifs_fn._talloc_free(ts->talloc_stack[i], "thread exit");
        // The array is an allocation of Samba's allocator, the record one of malloc.
        if (ts->talloc_stack != nullptr) nasfs_cifs_fn._talloc_free(ts->talloc_stack, "thread exit");
    }
    free(ts);
}

} // namespace
bool nasfs_cifs_version_ok(const std::string &version);
namespace
{

errinfo *loadError(const char *form, const std::string &what)
{
    return msg_create(NASFS_MSG, CIFS_LOAD_CODE, form, STX_KIND_PATH, what.c_str());
}

errinfo *nasfs_cifs_resolve_symbols(void *handle, const char *const *names)
{
    for (; *names != nullptr; names++) {
        void *addr = dlsym(handle, *names);
        dlerror();
        if (addr == nullptr) return loadError("Unable to get smb function pointer for %s.\n", *names);
        symbols()[*names] = addr;
    }
    return nullptr;
}

void nasfs_cifs_so_load_free()
{
    if (traceLoad()) debugprintf("nasfs_cifs_so_load_free enter.\n");
    for (int row = 0; row < NASFS_CIFS_LIBRARY_COUNT; row++) {
        nasfs_cifs_library &lib = libraries[row];
        if (lib.handle == nullptr) continue;
        if (traceLoad()) debugprintf("calling dlclose for %s, %p handle.\n", opened[row].c_str(), lib.handle);
        dlclose(lib.handle);
        lib.handle = nullptr;
    }
    if (traceLoad()) debugprintf("nasfs_cifs_so_load_free exit.\n");
}

errinfo *nasfs_cifs_so_load()
{
    for (int row = 0; row < NASFS_CIFS_LIBRARY_COUNT; row++) {
        nasfs_cifs_library &lib = libraries[row];
        std::string missing;
        std::string path = locate(row, missing);
        if (path.empty())
            return msg_create(NASFS_MSG, CIFS_LOAD_CODE, "Unable to load %s dynamically. %s", STX_KIND_PATH,
                              platformPath(row).c_str(), STX_KIND_TEXT, missing.c_str());
        // RTLD_NODELETE: Samba registers thread-storage destructors and exit handlers and keeps
        // allocations in its globals, none of which survive unmapping; a closed library stays mapped
        // and a new load finds the same one.
        lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
        opened[row] = path;
        dlerror();
        if (lib.handle == nullptr) return loadError("Unable to load %s dynamically.", path);
        if (traceLoad()) debugprintf("setting dlhandle for %s, %p handle.\n", path.c_str(), lib.handle);
        errinfo *e = nasfs_cifs_resolve_symbols(lib.handle, lib.names);
        if (e != nullptr) return e;
    }
    // The private functions' declarations match one version; another would corrupt memory.
    auto version = (const char *(*)(void))nasfs_cifs_lookup_function("smbc_version");
    std::string v = version != nullptr && version() != nullptr ? version() : "";
    if (!nasfs_cifs_version_ok(v))
        return msg_create(NASFS_MSG, CIFS_LOAD_CODE,
                          "The Samba client libraries are version %s; the SMB backend's declarations match "
                          "version %s only.",
                          STX_KIND_TEXT, v.c_str(), STX_KIND_TEXT, NASFS_CIFS_SAMBA_VERSION);
    return nullptr;
}

template <class F> void bind(F &slot, const char *name)
{
    slot = (F)nasfs_cifs_lookup_function(name);
}

void nasfs_cifs_bind_functions()
{
    memset(&nasfs_cifs_fn, 0, sizeof nasfs_cifs_fn);
    nasfs_cifs_functions &f = nasfs_cifs_fn;
#define NASFS_BIND(n) bind(f.n, #n)
    NASFS_BIND(cli_connect_nb);
    NASFS_BIND(cli_set_timeout);
    NASFS_BIND(cli_get_fs_attr_info);
    NASFS_BIND(cli_session_setup_creds);
    NASFS_BIND(cli_shutdown);
    NASFS_BIND(cli_tree_connect_creds);
    NASFS_BIND(cli_session_creds_init);
    NASFS_BIND(cli_resolve_path);
    NASFS_BIND(smbc_new_context);
    NASFS_BIND(smbc_init_context);
    NASFS_BIND(smbc_free_context);
    NASFS_BIND(smbc_getNetbiosName);
    NASFS_BIND(smbc_getOptionUseKerberos);
    NASFS_BIND(smbc_getOptionFallbackAfterKerberos);
    NASFS_BIND(smbc_getOptionUseCCache);
    NASFS_BIND(smbc_getOptionUseNTHash);
    NASFS_BIND(smbXcli_tcon_set_fs_attributes);
    NASFS_BIND(smbXcli_conn_protocol);
    NASFS_BIND(smbXcli_negprot);
    NASFS_BIND(smb2cli_conn_set_max_credits);
    NASFS_BIND(smb2cli_query_directory);
    NASFS_BIND(smb2cli_create);
    NASFS_BIND(smb2cli_close);
    NASFS_BIND(nt_errstr);
    NASFS_BIND(smb_thread_set_functions);
    NASFS_BIND(smb_xmalloc);
    NASFS_BIND(smb_xstrdup);
    NASFS_BIND(_talloc_stackframe);
    NASFS_BIND(_talloc_free);
    NASFS_BIND(_talloc_zero);
    NASFS_BIND(str_checksum);
    NASFS_BIND(interpret_long_date);
    NASFS_BIND(pull_string_talloc);
    NASFS_BIND(smbc_version);
#undef NASFS_BIND
}

void nasfs_cifs_set_thread_functions()
{
    threadFunctions = {cifs_create_mutex, cifs_destroy_mutex, cifs_lock_mutex, cifs_create_tls,
                       cifs_destroy_tls,  cifs_set_tls,       cifs_get_tls};
    // The libraries stay mapped, so Samba keeps the table of the first load; a second call would only
    // replace (and lose) the locks it made for it.
    static bool handedOver = false;
    if (handedOver) return;
    handedOver = true;
    if (traceLoad()) debugprintf("calling smb_thread_set_functions() .\n");
    nasfs_cifs_fn.smb_thread_set_functions(&threadFunctions);
}

} // namespace

bool nasfs_cifs_version_ok(const std::string &version)
{
    std::string want = std::string(NASFS_CIFS_SAMBA_VERSION) + ".";
    return version.compare(0, want.size(), want) == 0 || version == NASFS_CIFS_SAMBA_VERSION;
}

std::string nasfs_cifs_library_path(int row)
{
    boost::mutex::scoped_lock g(loadMutex());
    if (row < 0 || row >= NASFS_CIFS_LIBRARY_COUNT) return std::string();
    return ownPath[row] ? libraries[row].path : platformPath(row);
}

void nasfs_cifs_set_library_path(int row, const std::string &path)
{
    boost::mutex::scoped_lock g(loadMutex());
    if (row < 0 || row >= NASFS_CIFS_LIBRARY_COUNT) return;
    ownPath[row] = !path.empty();
    libraries[row].path = path;
}

void nasfs_cifs_use_library_folder(const std::string &libdir)
{
    for (int i = 0; i < NASFS_CIFS_LIBRARY_COUNT; i++)
        nasfs_cifs_set_library_path(i, libdir.empty() ? "" : libdir + "/" + DEBIAN_NAMES[i]);
}

void nasfs_cifs_set_search_folders(const std::string &platform, const std::string &multiarch)
{
    boost::mutex::scoped_lock g(loadMutex());
    platformFolder = platform.empty() ? PLATFORM_FOLDER : platform;
    multiarchFolder = multiarch.empty() ? MULTIARCH_FOLDER : multiarch;
}

std::string nasfs_cifs_locate_library(int row, std::string &missing)
{
    boost::mutex::scoped_lock g(loadMutex());
    missing.clear();
    return row >= 0 && row < NASFS_CIFS_LIBRARY_COUNT ? locate(row, missing) : std::string();
}

void *nasfs_cifs_lookup_function(const char *name)
{
    auto it = symbols().find(name);
    return it == symbols().end() ? nullptr : it->second;
}

std::string nasfs_cifs_load_error()
{
    boost::mutex::scoped_lock g(loadMutex());
    return lastError;
}

bool nasfs_cifs_lib_init()
{
    errinfo *e = nasfs_cifs_so_load();
    if (e != nullptr) {
        lastError = e->text != nullptr ? e->text : "";
        msg_print(NASFS_MSG, ERR_SEV_CRITICAL, MSG_DEST_STDOUT | MSG_DEST_STDERR,
                  "Unable to initialize cifs library. Error is '%s'\n", STX_KIND_ERRTEXT, lastError.c_str());
        err_free(e);
        // Nothing of a failed load stays open: the next initialisation starts afresh.
        nasfs_cifs_so_load_free();
        return false;
    }
    lastError.clear();
    nasfs_cifs_bind_functions();
    nasfs_cifs_set_thread_functions();
    msg_print(NASFS_MSG, ERR_SEV_INFO, MSG_DEST_STDOUT | MSG_DEST_STDERR,
              "Successfully intialized cifs internal library and functions.\n");
    return true;
}

void nasfs_cifs_lib_free()
{
    nasfs_cifs_so_load_free();
}

bool nasfs_cifs_lib_control(bool load)
{
    boost::mutex::scoped_lock g(loadMutex());
    if (load) {
        if (!loaded) loaded = nasfs_cifs_lib_init();
        return loaded;
    }
    if (loaded) {
        nasfs_cifs_lib_free();
        loaded = false;
    }
    return true;
}

int cifs_create_mutex(const char *lockname, void **pplock, const char *)
{
    if (traceLoad()) debugprintf("%s() lockname = %s.\n", __func__, lockname != nullptr ? lockname : "");
    if (pplock != nullptr) {
        *pplock = kp_mutex_new();
        keep(*pplock);
    }
    return 0;
}

void cifs_destroy_mutex(void *plock, const char *)
{
    if (plock == nullptr) return;
    forget(plock);
    kp_mutex_destroy((kp_mutex *)plock);
}

int cifs_lock_mutex(void *plock, int lock_type, const char *)
{
    if (plock == nullptr) return 0;
    if (lock_type == 1)
        kp_mutex_lock((kp_mutex *)plock);
    else if (lock_type == 2)
        kp_mutex_unlock((kp_mutex *)plock);
    return 0;
}

int cifs_create_tls(const char *keyname, void **ppkey, const char *)
{
    if (traceLoad()) debugprintf("%s() keyname = %s.\n", __func__, keyname != nullptr ? keyname : "");
    if (keyname != nullptr && ppkey != nullptr) {
        // Samba's per-thread allocation frames would outlive their thread: they go with it.
        bool frames = strcmp(keyname, "talloc_stackframe") == 0;
        *ppkey = kp_threadstorage_new(frames ? freeThreadFrames : nullptr);
        keep(*ppkey);
    }
    return 0;
}

void cifs_destroy_tls(void **pkey, const char *)
{
    if (traceLoad()) debugprintf("%s() keyname = %p.\n", __func__, pkey != nullptr ? *pkey : nullptr);
    if (pkey != nullptr && *pkey != nullptr) {
        forget(*pkey);
        kp_threadstorage_destroy((kp_threadstorage *)*pkey);
        *pkey = nullptr;
    }
}

int cifs_set_tls(void *pkey, const void *pval, const char *)
{
    if (traceLoad()) debugprintf("%s() keyname = %p, val = %p.\n", __func__, pkey, pval);
    // A null value clears the thread's slot, so that nothing freed stays reachable from it.
    if (pkey != nullptr) kp_threadstorage_set((kp_threadstorage *)pkey, (void *)pval);
    return 0;
}

void *cifs_get_tls(void *pkey, const char *location)
{
    if (traceLoad())
        debugprintf("%s() keyname = %p, location = %s.\n", __func__, pkey,
                    location != nullptr ? location : "");
    void *v = pkey != nullptr ? kp_threadstorage_get((kp_threadstorage *)pkey) : nullptr;
    if (traceLoad()) debugprintf("%s() pkey, val returning = %p .\n", __func__, v);
    return v;
}

} // namespace nasfslib
