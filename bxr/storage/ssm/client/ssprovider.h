/*
** The snapshot service provider: finds the storage snapshot module of a
** snapshot type in the fixed library folders, checks its interface
** signature, loads and initialises it once per process and forwards the
** snapshot operations to its directory services, turning every module
** error into a GenError that the caller deletes.
*/
#pragma once

#include "liblocal/fhlogger.h"
#include "bxr/storage/ssm/client/ssinterface.h"

#include <memory>
#include <stdint.h>
#include <string>

/* The library's error object: a code and its own copy of an error record. */
class GenError : public IGenError
{
  public:
    /* Code 0 and a cleared record. */
    GenError();
    /* code and a copy of e (may be null). */
    GenError(int32_t code, const errinfo *e);
    /* The code and a copy of the record of g. */
    explicit GenError(const IGenError &g);
    GenError(const GenError &) = delete;
    GenError &operator=(const GenError &) = delete;
    ~GenError() override;
    void assign(int32_t code, const errinfo *e) override;
    const char *getText() const override;
    int32_t getCode() const override;
    void setCode(int32_t code) override;
    const errinfo *getErrinfo() const override;

  private:
    int32_t m_code;   /* the error's code */
    errinfo m_record; /* own deep copy */
};

/* The provider interface, in slot order (the destructors last). */
class SSServiceProvider
{
  public:
    virtual void init(attrlist attrs, SSMessageCallback callback, void *value) = 0;
    virtual void clearAttributes() = 0;
    virtual GenError *getSnapshotInstance(const char *type, const char *name, SSServiceInstance **out,
                                          int index) = 0;
    virtual GenError *getSnapStorageStackLevel(const char *type, const char *name, void *request) = 0;
    virtual GenError *getServiceAttributes(const char *type, const char *name, void *request,
                                           void **result) = 0;
    virtual GenError *getSourceAttributes(const char *type, const char *source, void *request,
                                          void **result) = 0;
    virtual GenError *initSS(const char *type, const char *library, SSStorageSubsystem **ss,
                             SSFreeFunction *freeFn) = 0;
    virtual GenError *isSnapshotSupported(const char *type, const char *name, const char *source,
                                          void *request, void **result) = 0;
    virtual GenError *getDirService(const char *type, int index, SSDirectoryService **out) = 0;
    virtual GenError *getServiceInstance(const char *type, int index, const char *name,
                                         SSServiceInstance **out) = 0;
    virtual void addAttributes(attrlist attrs) = 0;
    virtual SSMessageCallback getMessageCallback() = 0;
    virtual ~SSServiceProvider();
};

/*
** One loaded module. Destroying it with a known free function shuts down
** and frees every directory service, then the storage subsystem; without
** one the module's objects are left alone.
*/
class SSInstance
{
  public:
    SSInstance(const std::string &type, const std::string &library, SSStorageSubsystem *ss,
               SSFreeFunction freeFn);
    ~SSInstance();
    SSInstance(const SSInstance &) = delete;
    SSInstance &operator=(const SSInstance &) = delete;

    std::string m_type;                                     /* snapshot type */
    std::string m_library;                                  /* library file name */
    SSStorageSubsystem *m_subsystem;                        /* the module's top object */
    SSDirectoryService *m_dirServices[SS_MAX_DIR_SERVICES]; /* per directory index, made on first use */
    SSFreeFunction m_free;                                  /* the module's freeSSObject, or null */
};

/*
** The provider. Thread safety: the instance table is searched and filled
** under the table lock; every other module call runs without a lock of the
** provider. init, clearAttributes and addAttributes are not to be called
** while other threads use the provider.
*/
class SSServiceProviderImpl : public SSServiceProvider
{
  public:
    SSServiceProviderImpl();
    ~SSServiceProviderImpl() override;

    void init(attrlist attrs, SSMessageCallback callback, void *value) override;
    void clearAttributes() override;
    GenError *getSnapshotInstance(const char *type, const char *name, SSServiceInstance **out,
                                  int index) override;
    GenError *getSnapStorageStackLevel(const char *type, const char *name, void *request) override;
    GenError *getServiceAttributes(const char *type, const char *name, void *request, void **result) override;
    GenError *getSourceAttributes(const char *type, const char *source, void *request,
                                  void **result) override;
    GenError *initSS(const char *type, const char *library, SSStorageSubsystem **ss,
                     SSFreeFunction *freeFn) override;
    GenError *isSnapshotSupported(const char *type, const char *name, const char *source, void *request,
                                  void **result) override;
    GenError *getDirService(const char *type, int index, SSDirectoryService **out) override;
    GenError *getServiceInstance(const char *type, int index, const char *name,
                                 SSServiceInstance **out) override;
    void addAttributes(attrlist attrs) override;
    SSMessageCallback getMessageCallback() override;

    /* The provider's attributes (owned by it). */
    attrlist attributes() const { return m_attrs; }
    /* The instance in slot i (0..9), or empty. */
    std::shared_ptr<SSInstance> slot(int i) const;

  private:
    GenError *defaultName(SSDirectoryService *ds, const char *name, std::string *out);
    GenError *convert(SSError *e, SSDirectoryService *ds);

    std::shared_ptr<SSInstance> m_instances[SS_MAX_DIR_SERVICES]; /* loaded modules, filled from the front */
    Mutex m_tableLock;                                            /* guards m_instances */
    attrlist m_attrs;                                             /* owned copy, or null */
    SSMessageCallback m_callback;                                 /* modules' message callback */
    void *m_value;                                                /* passed back with the callback */
};

/*
** The process's provider, created on first use. *out gets it; null on
** success, else a GenError (code 7015) the caller deletes and *out null.
*/
GenError *getSSServiceProvider(SSServiceProvider **out);

/* The module index under which module messages are logged (0 unless init registered one). */
extern int ss_module_index;

/* The message callback modules receive when the caller gives none. */
void ss_default_message_callback(int level, const char *file, int line, const char *text, void *value);

/*
** Whether type is a snapshot type a library name may be made of: letters,
** digits, '-' and '_' only (the empty type passes; it is refused later).
*/
bool ss_valid_snapshot_type(const char *type);

/* The module's file name for type under attrs (may be null): "lib" + prefix + lowered type + suffix + ".so".
 */
std::string ss_library_name(const char *type, attrlist attrs);

/* The ':'-separated folders searched for modules, for this process and attrs. */
const char *ss_library_path(attrlist attrs);

/*
** The full path of library name in the folders of path. Null and *out set
** on success; a GenError (code 7028) when the name holds a '/' or no folder
** holds an executable file of that name: the loader is never handed a bare
** name.
*/
GenError *ss_library_search(const char *name, const char *path, std::string *out);
