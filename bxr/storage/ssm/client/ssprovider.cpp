/*
** The snapshot service provider: library names and the library search,
** loading and verifying a module, the instance table and the forwarding of
** operations to the modules' directory services.
*/
#include "bxr/storage/ssm/client/ssprovider.h"

#include "bxr/lib/rap/rap_i18n.h"
#include "bxr/lib/storage/snapss.h"
#include "bxr/lib/storage/snapsvc.h"
#include "liblocal/debug.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_msgprint.h"

#include <atomic>
#include <ctype.h>
#include <dlfcn.h>
#include <exception>
#include <map>
#include <mutex>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

int ss_module_index = 0;

/* The folders modules are loaded from, by process kind. */
static const char *const SS_PATH_DAEMON = "/opt/quenapps/dbgarrison/lib/lib64:/opt/quenapps/dbgarrison/lib:";
static const char *const SS_PATH_DEFAULT = "/usr/lib/bxr/lib64:/../lib/bxr/lib64:/opt/quenapps/fileward/lib:";

namespace
{

const char *first_text(attrlist attrs, const char *name)
{
    attr *a = attrlist_find(attrs, name);
    return (a != nullptr && a->values != nullptr) ? a->values->text : nullptr;
}

bool server_independent(attrlist attrs)
{
    return attr_to_bool(attrlist_find(attrs, "Server independent client direct"), 0) != 0;
}

// Logs e through the module logger and returns it as a GenError of gcode; e is released.
GenError *logged_error(int32_t gcode, errinfo *e, const char *file, int line)
{
    if (logger != nullptr) logger->log(e, file, line);
    GenError *g = new GenError(gcode, e);
    err_free(e);
    return g;
}

#define SS_LOGGED(gcode, e) logged_error((gcode), (e), __FILE__, __LINE__)

// A loaded module stays open for the life of the process; one handle per path.
std::mutex g_handles_lock;
std::map<std::string, void *> g_handles;

void *module_handle(const std::string &path, std::string *why)
{
    std::lock_guard<std::mutex> hold(g_handles_lock);
    auto it = g_handles.find(path);
    if (it != g_handles.end()) return it->second;
    void *h = dlopen(path.c_str(), RTLD_LAZY);
    if (h == nullptr) {
        const char *e = dlerror();
        *why = e != nullptr ? e : "unknown error";
        return nullptr;
    }
    g_handles[path] = h;
    return h;
}

void *module_symbol(void *handle, const char *name, std::string *why)
{
    dlerror();
    void *p = dlsym(handle, name);
    if (p == nullptr) {
        const char *e = dlerror();
        *why = e != nullptr ? e : "symbol not found";
    }
    return p;
}

std::atomic<SSServiceProvider *> g_provider{nullptr};
Mutex g_provider_lock;

} // namespace

/* ---- GenError ---- */

GenError::GenError() : m_code(0), m_record{} {}

GenError::GenError(int32_t code, const errinfo *e) : m_code(code), m_record{}
{
    err_dup2(e, &m_record);
}

GenError::GenError(const IGenError &g) : m_code(g.getCode()), m_record{}
{
    err_dup2(g.getErrinfo(), &m_record);
}

GenError::~GenError()
{
    msg_free(&m_record);
}

void GenError::assign(int32_t code, const errinfo *e)
{
    m_code = code;
    if (e == &m_record) return;
    msg_free(&m_record);
    memset(&m_record, 0, sizeof m_record);
    err_dup2(e, &m_record);
}

const char *GenError::getText() const
{
    return m_record.text != nullptr ? m_record.text : "NULL";
}

int32_t GenError::getCode() const
{
    return m_code;
}

void GenError::setCode(int32_t code)
{
    m_code = code;
}

const errinfo *GenError::getErrinfo() const
{
    return &m_record;
}

SSServiceProvider::~SSServiceProvider() = default;

/* ---- SSInstance ---- */

SSInstance::SSInstance(const std::string &type, const std::string &library, SSStorageSubsystem *ss,
                       SSFreeFunction freeFn)
    : m_type(type), m_library(library), m_subsystem(ss), m_dirServices{}, m_free(freeFn)
{
}

SSInstance::~SSInstance()
{
    if (m_free == nullptr) return;
    for (SSDirectoryService *&ds : m_dirServices) {
        if (ds == nullptr) continue;
        SSError *e = ds->shutdown();
        if (e != nullptr) m_free(e);
        m_free(ds);
        ds = nullptr;
    }
    if (m_subsystem != nullptr) m_free(m_subsystem);
    m_subsystem = nullptr;
}

/* ---- names and search ---- */

bool ss_valid_snapshot_type(const char *type)
{
    if (type == nullptr) return false;
    for (const char *p = type; *p != 0; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_') return false;
    return true;
}

std::string ss_library_name(const char *type, attrlist attrs)
{
    std::string lowered = type != nullptr ? type : "";
    for (char &c : lowered)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string prefix = "ss", suffix, part = lowered;
    bool ambrisol = strcasecmp(lowered.c_str(), "ambrisol") == 0;
    if (am_i_zqmora_bxrfhd() || server_independent(attrs)) {
        if (ambrisol) {
            const char *fname = first_text(attrs, "Server independent file name");
            prefix = (fname != nullptr && strcasecmp(fname, "Fileward") == 0) ? "" : "zqb";
            suffix = isAmbrisolRWL(attrs) ? "_rwl" : "_v3";
        } else if (lowered.size() > 15 && lowered.compare(0, 11, "zqbambrisol") == 0) {
            prefix = "";
        }
    } else if (ambrisol && isAmbrisolRWL(attrs)) {
        part = "ovqrwl";
    }
    return "lib" + prefix + part + suffix + ".so";
}

const char *ss_library_path(attrlist attrs)
{
    return (am_i_zqmora_bxrfhd() || server_independent(attrs)) ? SS_PATH_DAEMON : SS_PATH_DEFAULT;
}

GenError *ss_library_search(const char *name, const char *path, std::string *out)
{
    out->clear();
    if (name == nullptr || *name == 0 || strchr(name, '/') != nullptr || strcmp(name, "..") == 0) {
        errinfo *e =
            msg_create(83776, 5000, "Cannot find library [%s]", STX_KIND_PATH, name != nullptr ? name : "");
        return SS_LOGGED(7028, e);
    }
    const char *p = path != nullptr ? path : "";
    while (*p != 0) {
        const char *colon = strchr(p, ':');
        size_t len = colon != nullptr ? static_cast<size_t>(colon - p) : strlen(p);
        if (len > 0) {
            std::string candidate = std::string(p, len) + "/" + name;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                access(candidate.c_str(), X_OK) == 0) {
                if (KP_DEBUG_ON(3)) debugprintf("Returning discovered shlibpath [%s]\n", candidate.c_str());
                *out = candidate;
                return nullptr;
            }
        }
        p += len;
        if (*p == ':') p++;
    }
    // The loader is never handed the bare name: its own search path could
    // supply a library from anywhere, and run its initialisers unchecked.
    if (KP_DEBUG_ON(3))
        debugprintf("Could not find shlibname [%s] in libpath [%s].\n", name, path != nullptr ? path : "");
    errinfo *e = msg_create(83776, 5000, "Cannot find library [%s]", STX_KIND_PATH, name);
    return SS_LOGGED(7028, e);
}

/* ---- provider access ---- */

GenError *getSSServiceProvider(SSServiceProvider **out)
{
    *out = g_provider.load();
    if (*out != nullptr) return nullptr;
    g_provider_lock.lock();
    GenError *g = nullptr;
    try {
        if (g_provider.load() == nullptr) g_provider.store(new SSServiceProviderImpl());
        *out = g_provider.load();
    } catch (const std::exception &ex) {
        errinfo *e =
            msg_create(172797, 5000, "An exception '%s' occurred creating the SSServiceProvider instance",
                       STX_KIND_TEXT, ex.what());
        g = SS_LOGGED(7015, e);
        *out = nullptr;
    }
    g_provider_lock.unlock();
    return g;
}

void ss_default_message_callback(int level, const char *file, int line, const char *text, void *)
{
    if (logger == nullptr) return;
    if (level == 0) {
        errinfo *e = msg_create(1, 2000, "%s", STX_KIND_TEXT, text != nullptr ? text : "");
        logger->log(e, file, line);
        err_free(e);
        return;
    }
    if (logger->AcquireLock() != 0) return;
    logger->m_messageLevel = level;
    logger->m_callerLine = static_cast<uint32_t>(line);
    snprintf(logger->m_callerFile, FH_CALLER_FILE_SIZE, "%s", file != nullptr ? file : "");
    logger->debug(ss_module_index, "%s", text != nullptr ? text : "");
}

/* ---- the provider ---- */

#define SS_TRACE(dir, fn) FH_DEBUG(7, dir " %s\n", fn)

SSServiceProviderImpl::SSServiceProviderImpl() : m_attrs(nullptr), m_callback(nullptr), m_value(nullptr) {}

SSServiceProviderImpl::~SSServiceProviderImpl()
{
    clearAttributes();
    for (auto &s : m_instances)
        s.reset();
}

std::shared_ptr<SSInstance> SSServiceProviderImpl::slot(int i) const
{
    if (i < 0 || i >= SS_MAX_DIR_SERVICES) return nullptr;
    return m_instances[i];
}

void SSServiceProviderImpl::init(attrlist attrs, SSMessageCallback callback, void *value)
{
    SS_TRACE("Entering", KP_FUNC);
    clearAttributes();
    m_attrs = attrlist_dup(attrs);
    const char *lvl = first_text(m_attrs, "BXR_FH_SC_DBG_LEVEL");
    if (lvl != nullptr && *lvl != 0 && logger != nullptr) {
        int idx = logger->registerModule(atoi(lvl));
        ss_module_index = idx > 0 ? idx : 0;
    } else {
        ss_module_index = 0;
    }
    m_callback = callback != nullptr ? callback : ss_default_message_callback;
    m_value = value;
    SS_TRACE("Leaving", KP_FUNC);
}

void SSServiceProviderImpl::clearAttributes()
{
    SS_TRACE("Entering", KP_FUNC);
    if (m_attrs != nullptr) attrlist_free(m_attrs);
    m_attrs = nullptr;
    SS_TRACE("Leaving", KP_FUNC);
}

void SSServiceProviderImpl::addAttributes(attrlist attrs)
{
    SS_TRACE("Entering", KP_FUNC);
    for (attr *a = attrs; a != nullptr; a = a->next) {
        attrlist_setlist(&m_attrs, a->name, a->values);
    }
    SS_TRACE("Leaving", KP_FUNC);
}

SSMessageCallback SSServiceProviderImpl::getMessageCallback()
{
    return m_callback;
}

GenError *SSServiceProviderImpl::convert(SSError *e, SSDirectoryService *ds)
{
    if (e == nullptr) return nullptr;
    GenError *g = new GenError(e->code(), e->record());
    SSFreeFunction f = ds != nullptr ? ds->errorFreeFunction() : nullptr;
    if (f != nullptr) f(e);
    return g;
}

GenError *SSServiceProviderImpl::defaultName(SSDirectoryService *ds, const char *name, std::string *out)
{
    if (name != nullptr && *name != 0) {
        *out = name;
        return nullptr;
    }
    char *dflt = nullptr;
    int number = 0;
    GenError *g = convert(ds->defaultName(&dflt, &number), ds);
    if (g != nullptr) return g;
    *out = dflt != nullptr ? dflt : "";
    free(dflt);
    return nullptr;
}

GenError *SSServiceProviderImpl::getSnapshotInstance(const char *type, const char *name,
                                                     SSServiceInstance **out, int index)
{
    SS_TRACE("Entering", KP_FUNC);
    if (type != nullptr && *type != 0 && attrlist_find(m_attrs, "BXR_SNAP_TYPE") == nullptr)
        attrlist_set(&m_attrs, "BXR_SNAP_TYPE", type);
    GenError *g = getServiceInstance(type, index, name, out);
    SS_TRACE("Leaving", KP_FUNC);
    return g;
}

GenError *SSServiceProviderImpl::getServiceInstance(const char *type, int index, const char *name,
                                                    SSServiceInstance **out)
{
    SS_TRACE("Entering", KP_FUNC);
    *out = nullptr;
    SSDirectoryService *ds = nullptr;
    GenError *g = getDirService(type, index, &ds);
    std::string use;
    if (g == nullptr) g = defaultName(ds, name, &use);
    if (g == nullptr) g = convert(ds->serviceInstance(use.c_str(), out), ds);
    SS_TRACE("Leaving", KP_FUNC);
    return g;
}

GenError *SSServiceProviderImpl::getSnapStorageStackLevel(const char *type, const char *name, void *request)
{
    SS_TRACE("Entering", KP_FUNC);
    errinfo *e = msg_create(78096, 0, "Instantiating storage subsystem for vendor = %s", STX_KIND_TEXT,
                            type != nullptr ? type : "");
    if (logger != nullptr) logger->log(e, __FILE__, __LINE__);
    err_free(e);
    SSDirectoryService *ds = nullptr;
    GenError *g = getDirService(type, 0, &ds);
    std::string use;
    if (g == nullptr) g = defaultName(ds, name, &use);
    if (g == nullptr) g = convert(ds->storageStackLevel(use.c_str(), request), ds);
    e = msg_create(78097, 0, "Finished instantiating storage subsystem for vendor = %s", STX_KIND_TEXT,
                   type != nullptr ? type : "");
    if (logger != nullptr) logger->log(e, __FILE__, __LINE__);
    err_free(e);
    SS_TRACE("Leaving", KP_FUNC);
    return g;
}

GenError *SSServiceProviderImpl::getServiceAttributes(const char *type, const char *name, void *request,
                                                      void **result)
{
    SS_TRACE("Entering", KP_FUNC);
    SSDirectoryService *ds = nullptr;
    GenError *g = getDirService(type, 0, &ds);
    std::string use;
    if (g == nullptr) g = defaultName(ds, name, &use);
    if (g == nullptr) g = convert(ds->serviceAttributes(use.c_str(), request, result), ds);
    SS_TRACE("Leaving", KP_FUNC);
    return g;
}

GenError *SSServiceProviderImpl::getSourceAttributes(const char *type, const char *source, void *request,
                                                     void **result)
{
    SS_TRACE("Entering", KP_FUNC);
    SSDirectoryService *ds = nullptr;
    GenError *g = getDirService(type, 0, &ds);
    if (g == nullptr) g = convert(ds->sourceAttributes(source, request, result), ds);
    SS_TRACE("Leaving", KP_FUNC);
    return g;
}

GenError *SSServiceProviderImpl::isSnapshotSupported(const char *type, const char *name, const char *source,
                                                     void *request, void **result)
{
    SS_TRACE("Entering", KP_FUNC);
    SSDirectoryService *ds = nullptr;
    GenError *g = getDirService(type, 0, &ds);
    std::string use;
    if (g == nullptr) g = defaultName(ds, name, &use);
    if (g == nullptr) {
        g = convert(ds->snapshotSupported(source, use.c_str(), request, result), ds);
        if (g != nullptr && g->getCode() == 8) g->setCode(7016);
    }
    SS_TRACE("Leaving", KP_FUNC);
    return g;
}

GenError *SSServiceProviderImpl::initSS(const char *type, const char *library, SSStorageSubsystem **ss,
                                        SSFreeFunction *freeFn)
{
    SS_TRACE("Entering", KP_FUNC);
    *ss = nullptr;
    *freeFn = nullptr;
    GenError *g = nullptr;
    if (type == nullptr || *type == 0) {
        g = SS_LOGGED(7012, msg_create(57749, 5000, "No snapshot type specified"));
        SS_TRACE("Leaving", KP_FUNC);
        return g;
    }
    if (!ss_valid_snapshot_type(type)) {
        g = SS_LOGGED(7028, msg_create(57750, 5000, "Invalid snapshot type [%s]", STX_KIND_TEXT, type));
        SS_TRACE("Leaving", KP_FUNC);
        return g;
    }
    std::string path;
    g = ss_library_search(library, ss_library_path(m_attrs), &path);
    if (g != nullptr) {
        SS_TRACE("Leaving", KP_FUNC);
        return g;
    }
    FH_DEBUG(3, "Checking for SCM lib [%s]", path.c_str());
    std::string why;
    void *h = module_handle(path, &why);
    void *sig = h != nullptr ? module_symbol(h, SS_FN_SIGNATURE, &why) : nullptr;
    if (sig == nullptr) {
        g = SS_LOGGED(7028, msg_create(173312, 5000,
                                       "Unable to find address for routine [GetISnapshotSignature] in "
                                       "library [%s]: %s",
                                       STX_KIND_PATH, path.c_str(), STX_KIND_ERRTEXT, why.c_str()));
        SS_TRACE("Leaving", KP_FUNC);
        return g;
    }
    const char *have = reinterpret_cast<SSGetSignatureFn>(sig)();
    if (have == nullptr || strcmp(have, SS_INTERFACE_SIGNATURE) != 0) {
        g = SS_LOGGED(7028,
                      msg_create(173313, 5000,
                                 "The library [%s] is incompatible, library signature: '%s', expected "
                                 "signature '%s'",
                                 STX_KIND_PATH, path.c_str(), STX_KIND_TEXT,
                                 have != nullptr ? have : "<null>", STX_KIND_TEXT, SS_INTERFACE_SIGNATURE));
        SS_TRACE("Leaving", KP_FUNC);
        return g;
    }
    void *setlog = module_symbol(h, SS_FN_SETLOGGER, &why);
    if (setlog != nullptr) {
        FH_DEBUG(9, "Setting up logger variable in SCM\n");
        reinterpret_cast<SSSetLoggerFn>(setlog)(logger, need_timestamps());
    } else {
        FH_DEBUG(9, "Note: Function \"%s\" is not defined in \"%s\": %s\n", SS_FN_SETLOGGER, path.c_str(),
                 why.c_str());
    }
    void *freefn = module_symbol(h, SS_FN_FREE, &why);
    if (freefn != nullptr)
        *freeFn = reinterpret_cast<SSFreeFunction>(freefn);
    else
        FH_DEBUG(9, "Note: Function \"freeSSObject\" is not defined in \"%s\": %s\n", path.c_str(),
                 why.c_str());
    void *inst = module_symbol(h, SS_FN_INSTANTIATE, &why);
    if (inst == nullptr) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            g = SS_LOGGED(7028,
                          msg_create(83776, 5000, "Cannot find library [%s]", STX_KIND_PATH, path.c_str()));
        else
            g = SS_LOGGED(7028, msg_create(100703, 5000,
                                           "Unable to find address for routine [%s] in library [%s]: %s",
                                           STX_KIND_TEXT, SS_FN_INSTANTIATE, STX_KIND_PATH, path.c_str(),
                                           STX_KIND_ERRTEXT, why.c_str()));
        SS_TRACE("Leaving", KP_FUNC);
        return g;
    }
    SSError *me = reinterpret_cast<SSInstantiateFn>(inst)(ss);
    if (me != nullptr) {
        g = new GenError(me->code(), me->record());
        if (*freeFn != nullptr) (*freeFn)(me);
    }
    SS_TRACE("Leaving", KP_FUNC);
    return g;
}

GenError *SSServiceProviderImpl::getDirService(const char *type, int index, SSDirectoryService **out)
{
    SS_TRACE("Entering", KP_FUNC);
    *out = nullptr;
    GenError *g = nullptr;
    try {
        if (index < 0 || index >= SS_MAX_DIR_SERVICES) {
            g = SS_LOGGED(7028, msg_create(57751, 5000, "Invalid snapshot directory index [%d]", STX_KIND_INT,
                                           std::to_string(index).c_str()));
        } else if (!ss_valid_snapshot_type(type)) {
            g = SS_LOGGED(7028, msg_create(57750, 5000, "Invalid snapshot type [%s]", STX_KIND_TEXT,
                                           type != nullptr ? type : ""));
        }
        if (g != nullptr) {
            SS_TRACE("Leaving", KP_FUNC);
            return g;
        }
        std::string lib = ss_library_name(type, m_attrs);
        std::shared_ptr<SSInstance> inst;
        bool full = true;
        m_tableLock.lock();
        try {
            for (auto &s : m_instances) {
                if (s && s->m_library == lib) {
                    inst = s;
                    full = false;
                    break;
                }
                if (!s) {
                    full = false;
                    SSStorageSubsystem *ss = nullptr;
                    SSFreeFunction fn = nullptr;
                    g = initSS(type, lib.c_str(), &ss, &fn);
                    if (g != nullptr) {
                        errinfo *e = msg_create(57752, 5000, "failed to instantiate storage subsystem");
                        if (logger != nullptr) logger->log(e, __FILE__, __LINE__);
                        err_free(e);
                        break;
                    }
                    s = std::make_shared<SSInstance>(type, lib, ss, fn);
                    inst = s;
                    SSError *me = logger != nullptr ? ss->initialize(m_attrs, m_callback, logger, m_value)
                                                    : ss->initialize(m_attrs, nullptr, nullptr, nullptr);
                    if (me != nullptr) {
                        errinfo *e =
                            msg_create(91521, 5000, "failed to initialize storage subsystem for \"%s\"",
                                       STX_KIND_TEXT, type);
                        if (logger != nullptr) logger->log(e, __FILE__, __LINE__);
                        err_free(e);
                        g = new GenError(me->code(), me->record());
                        if (fn != nullptr) fn(me);
                    }
                    break;
                }
            }
        } catch (...) { // unlocks the table whatever was thrown, then passes it on
            m_tableLock.unlock();
            throw;
        }
        m_tableLock.unlock();
        if (g == nullptr && full)
            g = SS_LOGGED(7028, msg_create(57753, 5000, "No free slot to load the snapshot library [%s]",
                                           STX_KIND_PATH, lib.c_str()));
        if (g != nullptr) {
            SS_TRACE("Leaving", KP_FUNC);
            return g;
        }
        if (inst->m_dirServices[index] != nullptr) {
            *out = inst->m_dirServices[index];
            SS_TRACE("Leaving", KP_FUNC);
            return nullptr;
        }
        SSDirectoryService *ds = nullptr;
        SSError *me = inst->m_subsystem->getDirService(index, &ds);
        if (me != nullptr) {
            g = new GenError(me->code(), me->record());
            if (inst->m_free != nullptr) inst->m_free(me);
        } else if (ds != nullptr) {
            inst->m_dirServices[index] = ds;
            me = ds->initialize(m_attrs);
            if (me != nullptr) {
                g = new GenError(me->code(), me->record());
                if (inst->m_free != nullptr) inst->m_free(me);
            } else {
                *out = ds;
            }
        } else {
            g = SS_LOGGED(7028, msg_create(57752, 5000, "failed to instantiate storage subsystem"));
        }
    } catch (const std::exception &ex) {
        delete g;
        g = SS_LOGGED(7015, msg_create(172798, 5000,
                                       "An exception '%s' occurred getting the snapshot directory service",
                                       STX_KIND_TEXT, ex.what()));
    }
    SS_TRACE("Leaving", KP_FUNC);
    return g;
}
