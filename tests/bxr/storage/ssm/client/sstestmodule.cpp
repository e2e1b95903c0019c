// A storage snapshot module for the tests: built as a shared library (three
// variants: a good one, one with a wrong signature, one without
// freeSSObject). It appends one line per call to the file named by
// SSTEST_RECORD, and its attributes steer its answers:
//   SSTEST_FAIL_SSINIT      the storage subsystem's initialisation fails (code 33)
//   SSTEST_INSTANCES        extra service-instance names besides "COW"
//   SSTEST_NO_COW           "COW" gives no instance and no error
//   SSTEST_INIT_FAIL        the instance's initialisation fails (code 40)
//   SSTEST_INVALID          handle whose validation answers code 21
//   SSTEST_VALIDATE_FAIL    handle whose validation answers code 30
//   SSTEST_DELETE_FAIL      handle whose physical delete fails (code 50)
//   SSTEST_UNSUPPORTED      isSnapshotSupported answers code 8
#include "bxr/storage/ssm/client/ssinterface.h"
#include "liblocal/kp_structext.h"

#include <memory>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Callers enter through the exported C functions: instantiateSS gives a TestSubsystem, its
// getDirService gives a TestDirService, and that one's serviceInstance gives a TestInstance for a
// known name. Attributes flow down the same way, since the directory service copies the list given
// to its initialize and each instance copies it again. The answers are null for success or an
// SSError from module_error. The counters and the logger pointer here are shared by the whole
// library and read back through the sstest functions.
FHLogger *g_logger = nullptr;
int g_timestamps = -1;
int g_instantiated = 0;
int g_dirservices = 0;
// Counts objects that went through free_object only; one deleted directly leaves it as it was.
int g_freed = 0;

#ifdef SSTEST_NO_FREE
// Without freeSSObject nobody frees the module's objects: keep them reachable.
std::mutex g_keep_lock;
// The vector itself is on the heap and never deleted, so no static destructor drops the pointers
// at exit.
std::vector<SSObject *> *g_keep = new std::vector<SSObject *>();
template <class T> T *kept(T *o)
{
    std::lock_guard<std::mutex> h(g_keep_lock);
    g_keep->push_back(o);
    return o;
}
#else
template <class T> T *kept(T *o)
{
    return o;
}
#endif

// The file is opened in append mode and closed for each line, so a line is on file as soon as the
// call returns. Without the variable, or if the file can't be opened, the line is dropped
// silently.
void record(const std::string &line)
{
    const char *path = getenv("SSTEST_RECORD");
    if (path == nullptr) return;
    FILE *f = fopen(path, "a");
    if (f == nullptr) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// Gives the first value's text only. Callers that just test for null treat an attribute as set
// whatever its text, so a value of "0" switches it on too.
const char *value(attrlist attrs, const char *name)
{
    attr *a = attrlist_find(attrs, name);
    return (a != nullptr && a->values != nullptr) ? a->values->text : nullptr;
}

// Looks through every value by exact comparison, so one attribute can name several handles: with
// the values h1 and h2, handle h2 matches on the second pass.
bool has_value(attrlist attrs, const char *name, const std::string &v)
{
    attr *a = attrlist_find(attrs, name);
    for (val *x = a != nullptr ? a->values : nullptr; x != nullptr; x = x->next)
        if (v == x->text) return true;
    return false;
}

// The text is passed as an argument to "%s", so a percent sign in it is not taken as a format.
SSError *module_error(int code, const std::string &text)
{
    errinfo *e = msg_create(0, 5000, "%s", STX_KIND_TEXT, text.c_str());
    SSError *r = kept(new SSError(code, e));
    err_free(e);
    return r;
}

// Marked maybe_unused because nothing refers to it when SSTEST_NO_FREE is defined.
[[maybe_unused]] void free_object(SSObject *o)
{
    g_freed++;
    delete o;
}

class TestInstance : public SSServiceInstance
{
  public:
    TestInstance(const std::string &name, attrlist attrs) : m_name(name), m_attrs(attrlist_dup(attrs)) {}
    ~TestInstance() override
    {
        attrlist_free(m_attrs);
        record("instance-deleted " + m_name);
    }
    SSError *initialize(SCInitStruct *init) override
    {
        attrlist a = init->m_attrs ? init->m_attrs->m_list : nullptr;
        std::string line = "instance-init " + m_name;
        for (const char *n :
             {"BXR_SNAP_TYPE", "BXR_SNAP_TECH", "AMBRISOLRWL_APPLIANCE_NAME", "rwl password"}) {
            const char *v = value(a, n);
            // A missing value is written as "-", so the line has all four fields whatever the
            // caller passed.
            line += std::string(" ") + n + "=" + (v != nullptr ? v : "-");
        }
        // validate, release and deletePhysicalSnapshot use the handle stored here; without one
        // they work with an empty string.
        if (init->m_handle) {
            m_handle = init->m_handle->m_handle;
            line += " handle=" + m_handle + " buffer=" + init->m_handle->m_buffer;
        }
        record(line);
        // The switch counts in either list, the directory service's or the one passed with this
        // call. The line is already recorded, so a refused initialisation shows in the file too.
        if (value(m_attrs, "SSTEST_INIT_FAIL") != nullptr || value(a, "SSTEST_INIT_FAIL") != nullptr)
            return module_error(40, "instance init refused");
        return nullptr;
    }
    SSError *validate(const char *operation) override
    {
        record("validate " + m_handle + " " + (operation != nullptr ? operation : ""));
        // Checked first: a handle named by both attributes answers 21, not 30.
        if (has_value(m_attrs, "SSTEST_INVALID", m_handle)) return module_error(21, "snapshot is gone");
        if (has_value(m_attrs, "SSTEST_VALIDATE_FAIL", m_handle))
            return module_error(30, "array unreachable");
        return nullptr;
    }
    void release() override { record("release " + m_handle); }
    SSError *deletePhysicalSnapshot() override
    {
        record("delete-physical " + m_handle);
        if (has_value(m_attrs, "SSTEST_DELETE_FAIL", m_handle))
            return module_error(50, "array refused delete");
        return nullptr;
    }

  private:
    std::string m_name;
    attrlist m_attrs;
    std::string m_handle;
};

class TestDirService : public SSDirectoryService
{
  public:
    explicit TestDirService(int index) : m_index(index) {}
    ~TestDirService() override { attrlist_free(m_attrs); }
    SSError *initialize(attrlist attrs) override
    {
        // Must run before serviceInstance, which reads its switches from this copy.
        m_attrs = attrlist_dup(attrs);
        record("dir-init " + std::to_string(m_index));
        return nullptr;
    }
    SSError *shutdown() override
    {
        record("dir-shutdown " + std::to_string(m_index));
        return nullptr;
    }
    SSError *storageStackLevel(const char *name, void *) override
    {
        record(std::string("stack-level ") + name);
        return nullptr;
    }
    // The name comes from strdup, so it is malloc storage to be released with free, not delete.
    SSError *defaultName(char **name, int *number) override
    {
        *name = strdup("COW");
        *number = 1;
        return nullptr;
    }
    SSError *serviceInstance(const char *name, SSServiceInstance **out) override
    {
        record(std::string("service-instance ") + name);
        // Without its "COW" the module answers no instance and no error.
        if (strcmp(name, "COW") == 0 && value(m_attrs, "SSTEST_NO_COW") != nullptr) return nullptr;
        // "COW" needs no attribute; other names must be among the values of SSTEST_INSTANCES. For
        // an unknown name the error is returned and *out is not written.
        bool known = strcmp(name, "COW") == 0 || has_value(m_attrs, "SSTEST_INSTANCES", name);
        if (!known) return module_error(12, std::string("no service instance named ") + name);
        *out = new TestInstance(name, m_attrs);
        return nullptr;
    }
    SSError *snapshotSupported(const char *source, const char *name, void *, void **result) override
    {
        record(std::string("supported ") + (source ? source : "") + " " + name);
        if (value(m_attrs, "SSTEST_UNSUPPORTED") != nullptr) return module_error(8, "not supported here");
        *result = nullptr;
        return nullptr;
    }
    SSError *serviceAttributes(const char *name, void *, void **result) override
    {
        record(std::string("service-attributes ") + name);
        *result = nullptr;
        return nullptr;
    }
    SSError *sourceAttributes(const char *source, void *, void **result) override
    {
        record(std::string("source-attributes ") + (source ? source : ""));
        *result = nullptr;
        return nullptr;
    }
    // The same function that freeSSObject calls, so objects freed either way land in g_freed.
    SSFreeFunction errorFreeFunction() override
    {
#ifdef SSTEST_NO_FREE
        return nullptr;
#else
        return free_object;
#endif
    }

  private:
    int m_index;
    attrlist m_attrs = nullptr;
};

class TestSubsystem : public SSStorageSubsystem
{
  public:
    SSError *initialize(attrlist attrs, SSMessageCallback callback, FHLogger *log, void *value) override
    {
        record(std::string("ss-init logger=") + (log != nullptr ? "set" : "null"));
        // Called before the refusal below, so the message arrives even when initialisation fails;
        // the caller's value is handed back unchanged.
        if (callback != nullptr) callback(5, "sstestmodule.cpp", 1, "module says hello", value);
        // The parameter named value hides the helper function, hence the leading "::".
        if (::value(attrs, "SSTEST_FAIL_SSINIT") != nullptr) return module_error(33, "subsystem refused");
        return nullptr;
    }
    // Each call makes a new object, even for an index asked before, and the counter counts calls.
    SSError *getDirService(int index, SSDirectoryService **out) override
    {
        g_dirservices++;
        record("get-dir-service " + std::to_string(index));
        *out = kept(new TestDirService(index));
        return nullptr;
    }
};

} // namespace

extern "C" {

__attribute__((visibility("default"))) const char *GetISnapshotSignature(void)
{
#ifdef SSTEST_WRONG_SIGNATURE
    return "00000000000000000000000000000000";
#else
    return SS_INTERFACE_SIGNATURE;
#endif
}

__attribute__((visibility("default"))) void setFHlogger(FHLogger *log, int timestamps)
{
    g_logger = log;
    g_timestamps = timestamps;
}

#ifndef SSTEST_NO_FREE
// Compiled out as a whole under SSTEST_NO_FREE, so a symbol lookup for it finds nothing.
__attribute__((visibility("default"))) void freeSSObject(SSObject *o)
{
    free_object(o);
}
#endif

__attribute__((visibility("default"))) SSError *instantiateSS(SSStorageSubsystem **out)
{
    g_instantiated++;
    record("instantiate");
    *out = kept(new TestSubsystem());
    return nullptr;
}

// What the tests read back.
__attribute__((visibility("default"))) void sstest_counts(int *instantiated, int *dirservices, int *freed)
{
    *instantiated = g_instantiated;
    *dirservices = g_dirservices;
    *freed = g_freed;
}

// Returns the pointer last given to setFHlogger, or null before any call, so a test can compare it
// with its own.
__attribute__((visibility("default"))) FHLogger *sstest_logger(void)
{
    return g_logger;
}
}
