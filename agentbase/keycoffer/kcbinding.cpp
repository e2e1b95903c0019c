/*
** The credential-store library binding: loader, function table, context
** with its providers, the version probe, the trace hook and the search path.
*/
#include "agentbase/keycoffer/kcbinding.h"

#include "agentbase/keycoffer/kcstable.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dlone.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define KC_TRACE(...)                                                                                        \
    do {                                                                                                     \
        if (KP_DEBUG_ON(3)) debugprintf(__VA_ARGS__);                                                        \
    } while (0)

namespace
{

// One entry of the resolution order with the line traced when it is missing.
struct Resolution {
    const char *name;
    size_t offset;
    const char *failure;
};

#define KC_ENTRY(field, what)                                                                                \
    {                                                                                                        \
#field, offsetof(KeycofferApplication, field), what                                                  \
    }

// internal_setHandle comes first and is called at once; these follow in the library's binding order.
const Resolution k_resolution[KC_FUNCTION_COUNT - 1] = {
    KC_ENTRY(internal_getHandle, "get the keycoffer handle"),
    KC_ENTRY(internal_kcf_getErrorMessage, "get the error message"),
    KC_ENTRY(internal_kcf_shredString, "shred the strings"),
    KC_ENTRY(internal_kcf_shredBuffer, "shred the buffer"),
    KC_ENTRY(internal_kcf_free, "release the keycoffer contents"),
    KC_ENTRY(internal_kcf_containsItem, "query whether the keycoffer contains an item"),
    KC_ENTRY(internal_kcf_createItem, "create a keycoffer item"),
    KC_ENTRY(internal_kcf_retrieveItem, "retrieve a keycoffer item"),
    KC_ENTRY(internal_kcf_getItemLength, "get the item length"),
    KC_ENTRY(internal_kcf_getItem, "get a keycoffer item"),
    KC_ENTRY(internal_kcf_updateItem, "update a keycoffer item"),
    KC_ENTRY(internal_kcf_removeItem, "remove a keycoffer item"),
    KC_ENTRY(internal_kcf_getLibraryVersion, "get the keycoffer library version"),
    KC_ENTRY(internal_kcf_create, "create a keycoffer"),
    KC_ENTRY(internal_kcf_open, "open a keycoffer"),
    KC_ENTRY(internal_kcf_close, "close a keycoffer"),
    KC_ENTRY(internal_kcf_getKeycofferId, "get the keycoffer ID"),
    KC_ENTRY(internal_kcf_getKeycofferMode, "get the keycoffer mode"),
    KC_ENTRY(internal_kcf_setKeycofferMode, "set the keycoffer mode"),
    KC_ENTRY(internal_kcf_setKeycofferPassphrasePolicy, "set the keycoffer passphrase policy"),
    KC_ENTRY(internal_kcf_getKeycofferPassphrasePolicy, "get the keycoffer passphrase policy"),
    KC_ENTRY(internal_kcf_getKeycofferProperty, "get the keycoffer property"),
    KC_ENTRY(internal_kcf_addInstance, "add a host to the keycoffer"),
    KC_ENTRY(internal_kcf_removeInstance, "remove a host from the keycoffer"),
    KC_ENTRY(internal_kcf_listInstances, "list the hosts in the keycoffer"),
    KC_ENTRY(internal_kcf_getSSVMinThreshold, "get the keycoffer minimum threshold"),
    KC_ENTRY(internal_kcf_getSSVMaxThreshold, "get the keycoffer maximum threshold"),
    KC_ENTRY(internal_kcf_setSSVThreshold, "set the keycoffer threshold"),
    KC_ENTRY(internal_kcf_setSSVThresholds, "set the keycoffer thresholds"),
    KC_ENTRY(internal_kcf_registerStableValueProvider, "register a stable value provider"),
    KC_ENTRY(internal_kcf_registerSVInstanceNameProvider, "register an instance name provider"),
    KC_ENTRY(internal_kcf_registerCryptoProvider, "register an encryption provider"),
    KC_ENTRY(internal_kcf_changePassphrase, "change a passphrase"),
    KC_ENTRY(internal_kcf_reKey, "update the keycoffer"),
    KC_ENTRY(internal_kcf_registerIOHandlers, "register keycoffer input-output handlers"),
    KC_ENTRY(internal_kcf_changeKeycofferPassphrasePolicy, "change the keycoffer passphrase policy"),
    KC_ENTRY(internal_kcf_setTraceCallback, "set the trace callback"),
    KC_ENTRY(internal_kcf_createContext, "create the keycoffer context"),
    KC_ENTRY(internal_kcf_freeContext, "release the keycoffer context"),
    KC_ENTRY(internal_kcf_importData, "import the keycoffer data"),
};

// Joins folder and file into buf; false when it does not fit.
bool kc_join(char *buf, const char *folder, const char *file)
{
    size_t n = strlen(folder);
    int w = n > 0 && folder[n - 1] == '/' ? snprintf(buf, KC_PATH_SIZE, "%s%s", folder, file)
                                          : snprintf(buf, KC_PATH_SIZE, "%s%c%s", folder, '/', file);
    return w >= 0 && w < KC_PATH_SIZE;
}

// Releases the application of a binding. A library that another holder
// keeps loaded past its dlclose keeps its process-wide settings too: the
// trace hook goes first, so that no later binding traces without asking.
void unbind_library(keycoffer_application *app)
{
    if (app != nullptr && app->table != nullptr && app->table->internal_kcf_setTraceCallback != nullptr)
        app->table->internal_kcf_setTraceCallback(nullptr);
    release_keycoffer_application(app);
}

// The folder of a binding: the given one, else the appliance library's.
const char *kc_folder(const char *folder)
{
    if (folder != nullptr && *folder != '\0') return folder;
    return find_zq_process_libs();
}

// A face's one conversion: the failure of body as the errinfo its callers take, or null.
template <class Body> errinfo *answered(Body body)
{
    try {
        body();
    } catch (const std::exception &x) {
        return errfailure::to_errinfo(x, KC_ERROR_CODE);
    }
    return nullptr;
}

// The binding's steps: each throws errfailure, which its face below answers as its errinfo.
void create_application(const char *folder, keycoffer_application **app)
{
    static const char fn[] = "create_keycoffer_application";
    if (app == nullptr || *app == nullptr)
        kc_fail(157883, "Error occurred in creating the context for the keycoffer application.\n");
    keycoffer_application *record = *app;
    record->table = static_cast<KeycofferApplication *>(calloc(1, sizeof(KeycofferApplication)));
    if (record->table == nullptr)
        kc_fail(157884, "Error occurred in allocating memory for the internal functions for "
                        "the keycoffer application.\n");
    void *handle = LoadKCLibrary(folder);
    if (handle == nullptr) {
        free(record->table);
        record->table = nullptr;
        kc_fail(157885, "Library '%s' in the directory '%s' cannot be loaded.", STX_KIND_TEXT,
                KC_LIBRARY_NAME, STX_KIND_TEXT, folder != nullptr ? folder : "");
    }
    dlerror();
    void *sym = dlsym(handle, "internal_setHandle");
    const char *failure = dlerror();
    const char *missing = nullptr;
    if (sym == nullptr || failure != nullptr) {
        missing = "";
    } else {
        memcpy(&record->table->internal_setHandle, &sym, sizeof sym);
        record->table->internal_setHandle(record, handle);
        for (const Resolution &r : k_resolution) {
            sym = dlsym(handle, r.name);
            failure = dlerror();
            if (sym == nullptr || failure != nullptr) {
                missing = r.failure;
                break;
            }
            memcpy(reinterpret_cast<char *>(record->table) + r.offset, &sym, sizeof sym);
        }
    }
    if (missing == nullptr) {
        KC_TRACE("%s: The keycoffer application has been successfully created.\n", fn);
        return;
    }
    // Made before the close, which may release the loader's text.
    errfailure made =
        kc_failure(6211, "%s", STX_KIND_TEXT, failure != nullptr ? failure : "symbol not found");
    dlclose(handle);
    if (*missing != '\0') KC_TRACE("%s: The function to %s failed.\n", fn, missing);
    // The handle cell was made by the library that is now closed: free it here.
    free(record->handle_cell);
    free(record->table);
    free(record);
    *app = nullptr;
    throw made;
}

void initialize(const char *folder, keycoffer_init_param **param, int trace)
{
    static const char fn[] = "libzq_keycoffer_initialize";
    const char *dir = kc_folder(folder);
    if (dir == nullptr || strlen(dir) >= KC_PATH_SIZE)
        kc_fail(157886, "Error occurred in allocating memory for the library path.\n");
    if (param == nullptr || *param == nullptr)
        kc_fail(157887, "Keycoffer initialization parameter was not found.\n");
    char *real = realpath(dir, nullptr);
    if (real == nullptr || strlen(real) >= KC_PATH_SIZE) {
        free(real);
        kc_fail(176386, "Error occurred in finding the real path for the library pathname.\n");
    }
    KC_TRACE("%s: Keycoffer application has been initialized with real path %s.\n", fn, real);
    keycoffer_init_param *p = *param;
    p->app = nullptr;
    p->context = nullptr;
    auto *app = static_cast<keycoffer_application *>(calloc(1, sizeof(keycoffer_application)));
    if (app == nullptr) {
        free(real);
        kc_fail(157888, "Error occurred in allocating memory for the keycoffer application.\n");
    }
    try {
        create_application(real, &app);
    } catch (const std::exception &x) { // the step's failure, named within the binding's own message
        const char *why = x.what();
        errfailure out =
            *why != '\0' ? kc_failure(164716, "Error occurred in creating the keycoffer application. %s\n",
                                      STX_KIND_TEXT, why)
                         : kc_failure(164717, "Error occurred in creating the keycoffer application.\n");
        release_keycoffer_application(app);
        free(real);
        throw out;
    }
    if (app->table == nullptr) {
        release_keycoffer_application(app);
        free(real);
        kc_fail(157891, "Error occurred in loading the keycoffer library functions.\n");
    }
    KeycofferApplication *t = app->table;
    if (trace == 1) t->internal_kcf_setTraceCallback(reinterpret_cast<void *>(keycoffer4_trace_to_log));
    void *context = nullptr;
    if (t->internal_kcf_createContext(app, &context) != 0) {
        unbind_library(app);
        free(real);
        kc_fail(157892, "Error occurred in creating the context for the keycoffer library.\n");
    }
    KC_TRACE("%s: Keycoffer library context has been created.\n", fn);
    int msgid = 0;
    const char *form = nullptr;
    if (t->internal_kcf_registerCryptoProvider(context, real, KC_CRYPTO_LIBRARY, KC_CRYPTO_PROVIDER, 0, 0) !=
        0) {
        msgid = 157893;
        form = "Error occurred in registering the encryption provider for the keycoffer library '%s' in '%s' "
               "directory.\n";
    } else if (t->internal_kcf_registerStableValueProvider(context, "SYSTEM", "1.0",
                                                           reinterpret_cast<void *>(libzq_getSVs),
                                                           reinterpret_cast<void *>(libzq_freeSVs)) != 0) {
        msgid = 168524;
        form = "Error occurred in registering the system stable value provider for the keycoffer library "
               "'%s' in "
               "'%s' directory.\n";
    } else if (t->internal_kcf_registerSVInstanceNameProvider(
                   context, "SYSTEM", "1.0", reinterpret_cast<void *>(libzq_getSVInstanceName),
                   reinterpret_cast<void *>(libzq_scrub_buffer)) != 0) {
        msgid = 157895;
        form =
            "Error occurred in registering the instance name provider for the keycoffer library '%s' in '%s' "
            "directory.\n";
    }
    if (form != nullptr) {
        errfailure out = kc_failure(msgid, form, STX_KIND_TEXT, KC_CRYPTO_LIBRARY, STX_KIND_TEXT, real);
        t->internal_kcf_freeContext(context);
        unbind_library(app);
        free(real);
        throw out;
    }
    p->app = app;
    p->context = context;
    KC_TRACE("%s: Keycoffer initialization has been done with library path set to '%s'.\n", fn, real);
    free(real);
}

void library_version(const char *folder, const char *file, const char *function, char **version)
{
    static const char fn[] = "libzq_keycoffer_get_library_version";
    char path[KC_PATH_SIZE];
    if (folder == nullptr || file == nullptr || !kc_join(path, folder, file))
        kc_fail(157896, "Error occurred in allocating memory for library '%s' in the directory '%s'.\n",
                STX_KIND_TEXT, file != nullptr ? file : "", STX_KIND_TEXT, folder != nullptr ? folder : "");
    errfailure::raise(kp_dl_check_one(path));
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (KP_DEBUG_ON(1))
            debugprintf("%s: Library '%s' failed to load due to the error '%s'.\n", fn, path, dlerror());
        kc_fail(168525, "Library '%s' could not be opened.\n", STX_KIND_TEXT, path);
    }
    void *sym = function != nullptr ? dlsym(handle, function) : nullptr;
    if (sym == nullptr) {
        KC_TRACE("%s: Required library version cannot be verified for the library '%s'.\n", fn, path);
    } else {
        const char *(*get)(void);
        memcpy(&get, &sym, sizeof sym);
        const char *text = get();
        if (text != nullptr && *text != '\0' && version != nullptr) *version = strdup(text);
    }
    dlclose(handle);
}

void csp_version(const char *folder, const char *file, const char *function, const char *prefix, int mount)
{
    static const char fn[] = "get_libcsp_version";
    const char *dir = kc_folder(folder);
    if (dir == nullptr || strlen(dir) >= KC_PATH_SIZE)
        kc_fail(157886, "Error occurred in allocating memory for the library path.\n");
    if (mount == 1) libzq_keycoffer_mount(dir);
    char *version = nullptr;
    library_version(dir, file, function, &version);
    const char *name = file != nullptr ? file : "";
    if (prefix == nullptr || version == nullptr)
        KC_TRACE(
            "%s: The version of the library '%s' in the directory '%s' could not be compared to the expected "
            "version.\n",
            fn, name, dir);
    else if (strncmp(version, prefix, strlen(prefix)) != 0)
        KC_TRACE(
            "%s: Unexpected version '%s' of the library '%s' in the directory '%s' has been found. Expected "
            "version is '%s'.\n",
            fn, version, name, dir, prefix);
    else
        KC_TRACE("%s: Expected version '%s' of the library '%s' in the directory '%s' has been found.\n", fn,
                 version, name, dir);
    free(version);
}

} // namespace

extern "C" {

void *LoadKCLibrary(const char *folder)
{
    static const char fn[] = "LoadKCLibrary";
    if (folder == nullptr) {
        KC_TRACE("%s: Library folder was not given.\n", fn);
        return nullptr;
    }
    char path[KC_PATH_SIZE];
    if (!kc_join(path, folder, KC_LIBRARY_NAME)) {
        KC_TRACE("%s: Library path in the directory '%s' is too long.\n", fn, folder);
        return nullptr;
    }
    // A second file of the library would be a store binding of its own.
    if (errinfo *e = kp_dl_check_one(path); e != nullptr) {
        err_print(e);
        err_free(e);
        return nullptr;
    }
    void *handle = dlopen(path, RTLD_GLOBAL | RTLD_LAZY);
    if (handle != nullptr)
        KC_TRACE("%s: Loaded the library '%s' in the directory '%s'.\n", fn, KC_LIBRARY_NAME, folder);
    return handle;
}

errinfo *create_keycoffer_application(const char *folder, keycoffer_application **app)
{
    return answered([&] { create_application(folder, app); });
}

int release_keycoffer_application(keycoffer_application *app)
{
    if (app == nullptr) return -62;
    if (app->table == nullptr) {
        free(app);
        return -62;
    }
    int (*set_handle)(void *, void *) = app->table->internal_setHandle;
    void *handle = nullptr;
    int status = app->table->internal_getHandle(app, &handle);
    if (status != 0) return status;
    free(app->table);
    app->table = nullptr;
    set_handle(app, nullptr);
    if (handle != nullptr) dlclose(handle);
    free(app);
    return 0;
}

errinfo *libzq_keycoffer_initialize(const char *folder, keycoffer_init_param **param, int trace)
{
    return answered([&] { initialize(folder, param, trace); });
}

void libzq_keycoffer_destroy(keycoffer_init_param *param)
{
    if (param == nullptr) return;
    if (param->app != nullptr && param->app->table != nullptr && param->context != nullptr)
        param->app->table->internal_kcf_freeContext(param->context);
    if (param->app != nullptr) unbind_library(param->app);
    free(param);
}

errinfo *libzq_keycoffer_get_library_version(const char *folder, const char *file, const char *function,
                                             char **version)
{
    return answered([&] { library_version(folder, file, function, version); });
}

void libzq_keycoffer_mount(const char *)
{
    KC_TRACE("%s: Keycoffer library path is not required to be mounted on this platform.\n",
             "libzq_keycoffer_mount");
}

errinfo *get_libcsp_version(const char *folder, const char *file, const char *function, const char *prefix,
                            int mount)
{
    return answered([&] { csp_version(folder, file, function, prefix, mount); });
}

int keycoffer4_trace_to_log(uint64_t thread, const char *time, const char *function, const char *message)
{
    static std::once_flag once;
    static int fd = -1;
    std::call_once(once, [] {
        const char *logs = find_zqmoralogsdir();
        char path[KC_PATH_SIZE];
        if (logs == nullptr || !kc_join(path, logs, KC_TRACE_LOG)) {
            KC_TRACE("%s: Error occurred in allocating memory for the debug log pathname.\n",
                     "keycoffer4_trace_to_log");
            return;
        }
        // Private, and never through a link someone laid in the logs folder.
        fd = open(path, O_CREAT | O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0) return 0;
    char line[1024];
    int n = snprintf(line, sizeof line, "[%ld] %s (%s) %s\n", static_cast<long>(thread),
                     time != nullptr ? time : "", function != nullptr ? function : "",
                     message != nullptr ? message : "");
    if (n < 0) return 0;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    if (len >= 2 && line[len - 1] == '\n' && line[len - 2] == '\n') len--;
    ssize_t w = write(fd, line, len);
    (void)w;
    return 0;
}

void libzq_append_to_system_path(const char *folder)
{
    static const char fn[] = "libzq_append_to_system_path";
    if (folder == nullptr) {
        KC_TRACE("%s: Library path to be appended was not found.\n", fn);
        return;
    }
    const char *old = getenv("LD_LIBRARY_PATH");
    size_t n = strlen(folder);
    if (old != nullptr && strncmp(old, folder, n) == 0 && old[n] == ':') {
        KC_TRACE("%s: System path already starts with the library path '%s'. System path was not modified.\n",
                 fn, folder);
        return;
    }
    bool empty = old == nullptr || *old == '\0';
    size_t size = strlen("LD_LIBRARY_PATH") + n + (empty ? 0 : strlen(old)) + 3;
    char *text = static_cast<char *>(malloc(size));
    if (text == nullptr) {
        KC_TRACE("%s: System path could not be set to '%s' due to a memory allocation error.\n", fn, folder);
        return;
    }
    if (empty)
        snprintf(text, size, "%s=%s%c", "LD_LIBRARY_PATH", folder, ':');
    else
        snprintf(text, size, "%s=%s%c%s", "LD_LIBRARY_PATH", folder, ':', old);
    // putenv keeps the text; the one it replaces is no longer in the environment.
    static char *installed = nullptr;
    if (kp_putenv(text) == 0) {
        KC_TRACE("%s: System path has been set to '%s'.\n", fn, text);
        free(installed);
        installed = text;
    } else {
        KC_TRACE("%s: System path could not be set to '%s'.\n", fn, text);
        free(text);
    }
}

} // extern "C"
