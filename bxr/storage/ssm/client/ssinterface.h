/*
** The interface between the snapshot service provider and the storage
** snapshot modules it loads: the objects that cross between them, laid out
** in a fixed field order, the module objects' operations by position, the
** four exported functions and the interface signature both sides agree on.
** The provider and every module build against this one header.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <memory>
#include <stdint.h>
#include <string>

class FHLogger;

/* The interface signature a module's GetISnapshotSignature must return, exactly. */
#define SS_INTERFACE_SIGNATURE "7c1e5a93d04b6f28e9a3c5170bd48e62"

/* Names of the module's exported functions. */
#define SS_FN_SIGNATURE "GetISnapshotSignature"
#define SS_FN_SETLOGGER "setFHlogger"
#define SS_FN_FREE "freeSSObject"
#define SS_FN_INSTANTIATE "instantiateSS"

/* The directory indexes a module may serve (and the provider's instance slots). */
#define SS_MAX_DIR_SERVICES 10

/* The message callback modules receive: (level, file, line, text, callback value). */
typedef void (*SSMessageCallback)(int level, const char *file, int line, const char *text, void *value);

/* Base of every object exchanged with modules; only its two destructors are virtual. */
class SSObject
{
  public:
    SSObject() = default;
    virtual ~SSObject();
};

/* The function that frees an object a module created. */
typedef void (*SSFreeFunction)(SSObject *object);

/* The error interface of the library, in this slot order after the destructors. */
class IGenError
{
  public:
    virtual ~IGenError();
    /* Sets the code and replaces the record by a copy of e (may be null). */
    virtual void assign(int32_t code, const errinfo *e) = 0;
    /* The record's text, or "NULL". */
    virtual const char *getText() const = 0;
    virtual int32_t getCode() const = 0;
    virtual void setCode(int32_t code) = 0;
    /* The record (owned by the object). */
    virtual const errinfo *getErrinfo() const = 0;
};

/* A module call's error: code after the table pointer, then its own error record. */
class SSError : public SSObject
{
  public:
    /* Record from message 92370 "Untranslated Message: SSError Default Constructor", code 0. */
    SSError();
    /* A copy of e (may be null). */
    SSError(int32_t code, const errinfo *e);
    explicit SSError(const IGenError &g);
    SSError(const SSError &) = delete;
    SSError &operator=(const SSError &) = delete;
    ~SSError() override;
    void assign(int32_t code, const errinfo *e);
    void copyTo(SSError &other) const;
    void clear();
    const char *text() const;
    const errinfo *record() const { return &m_record; }
    int32_t code() const { return m_code; }
    void setCode(int32_t code) { m_code = code; }

  private:
    int32_t m_code;   /* the error's code */
    errinfo m_record; /* own deep copy */
};

/* Owns one copy of an error record and frees it when destroyed. */
class cpp_errinfo
{
  public:
    /* A copy of e (may be null). */
    explicit cpp_errinfo(const errinfo *e);
    ~cpp_errinfo();
    cpp_errinfo(const cpp_errinfo &) = delete;
    cpp_errinfo &operator=(const cpp_errinfo &) = delete;
    const errinfo *get() const { return &m_record; }

  private:
    errinfo m_record; /* own deep copy */
};

/* The answer of an operation an object does not support: code 16, message 182490 with the name. */
SSError *ss_not_supported(const char *operation);

/* A provider's version record. */
class SSProviderVersion : public SSObject
{
  public:
    SSProviderVersion() = default;
    ~SSProviderVersion() override;
    char *m_text1 = nullptr; /* heap, freed here */
    int32_t m_major = 0;
    int32_t m_minor = 0;
    int32_t m_patch = 0;
    char *m_text2 = nullptr; /* heap, freed here */
};

/* One physical snapshot: the handle text and the snapshot description buffer of its save set. */
class SCSnapshotHandle : public SSObject
{
  public:
    SCSnapshotHandle(const char *handle, const char *buffer);
    ~SCSnapshotHandle() override;
    std::string m_handle;
    std::string m_buffer;
    int32_t m_value = 0;
};

class SCSnapshotCapability : public SSObject
{
  public:
    ~SCSnapshotCapability() override;
};

class SCSnapshotCapabilityList : public SSObject
{
  public:
    ~SCSnapshotCapabilityList() override; /* deletes the second, then the first */
    SSObject *m_first = nullptr;
    SSObject *m_second = nullptr;
};

/* Holds one attribute list; frees it when it owns it. */
class SSAttrListHolder
{
  public:
    SSAttrListHolder() = default;
    /* Takes list; owned says whether the holder frees it. */
    SSAttrListHolder(attrlist list, bool owned) : m_list(list), m_owned(owned) {}
    ~SSAttrListHolder();
    SSAttrListHolder(const SSAttrListHolder &) = delete;
    SSAttrListHolder &operator=(const SSAttrListHolder &) = delete;
    attrlist m_list = nullptr;
    bool m_owned = true;
};

/* The argument of a service instance's initialisation. Not copyable. */
class SCInitStruct : public SSObject
{
  public:
    SCInitStruct();
    SCInitStruct(const SCInitStruct &) = delete;
    SCInitStruct &operator=(const SCInitStruct &) = delete;
    ~SCInitStruct() override;
    std::shared_ptr<SCSnapshotHandle> m_handle;
    std::shared_ptr<SSAttrListHolder> m_attrs; /* made with an empty list */
    std::shared_ptr<void> m_third;
    int64_t m_value1 = 0;
    int64_t m_value2 = 0;
    uint8_t m_flag = 0;
};

/*
** A service instance of a module. Operations by position: 1 deleting
** destructor, 2 initialise, 3 validate, 4 release after a delete attempt,
** 33 delete the physical snapshot; the positions between are reserved and
** answer "not supported".
*/
class SSServiceInstance : public SSObject
{
  public:
    virtual SSError *initialize(SCInitStruct *init);  /* 2 */
    virtual SSError *validate(const char *operation); /* 3 */
    virtual void release();                           /* 4 */
    virtual SSError *reserved5();
    virtual SSError *reserved6();
    virtual SSError *reserved7();
    virtual SSError *reserved8();
    virtual SSError *reserved9();
    virtual SSError *reserved10();
    virtual SSError *reserved11();
    virtual SSError *reserved12();
    virtual SSError *reserved13();
    virtual SSError *reserved14();
    virtual SSError *reserved15();
    virtual SSError *reserved16();
    virtual SSError *reserved17();
    virtual SSError *reserved18();
    virtual SSError *reserved19();
    virtual SSError *reserved20();
    virtual SSError *reserved21();
    virtual SSError *reserved22();
    virtual SSError *reserved23();
    virtual SSError *reserved24();
    virtual SSError *reserved25();
    virtual SSError *reserved26();
    virtual SSError *reserved27();
    virtual SSError *reserved28();
    virtual SSError *reserved29();
    virtual SSError *reserved30();
    virtual SSError *reserved31();
    virtual SSError *reserved32();
    virtual SSError *deletePhysicalSnapshot(); /* 33 */
};

/*
** A directory service of a module. Operations by position: 2 initialise,
** 3 shut down, 5 storage stack level, 6 default name, 7 service instance,
** 8 snapshot supported, 10 service attributes, 11 source attributes,
** 12 the function that frees this service's module errors.
*/
class SSDirectoryService : public SSObject
{
  public:
    virtual SSError *initialize(attrlist attrs) = 0;                                 /* 2 */
    virtual SSError *shutdown() = 0;                                                 /* 3 */
    virtual SSError *reserved4();                                                    /* 4 */
    virtual SSError *storageStackLevel(const char *name, void *request) = 0;         /* 5 */
    virtual SSError *defaultName(char **name, int *number) = 0;                      /* 6 */
    virtual SSError *serviceInstance(const char *name, SSServiceInstance **out) = 0; /* 7 */
    virtual SSError *snapshotSupported(const char *source, const char *name, void *request,
                                       void **result) = 0;                                   /* 8 */
    virtual SSError *reserved9();                                                            /* 9 */
    virtual SSError *serviceAttributes(const char *name, void *request, void **result) = 0;  /* 10 */
    virtual SSError *sourceAttributes(const char *source, void *request, void **result) = 0; /* 11 */
    virtual SSFreeFunction errorFreeFunction() = 0;                                          /* 12 */
};

/* A module's storage subsystem. Operations by position: 2 initialise, 7 get a directory service. */
class SSStorageSubsystem : public SSObject
{
  public:
    virtual SSError *initialize(attrlist attrs, SSMessageCallback callback, FHLogger *log,
                                void *value) = 0; /* 2 */
    virtual SSError *reserved3();
    virtual SSError *reserved4();
    virtual SSError *reserved5();
    virtual SSError *reserved6();
    virtual SSError *getDirService(int index, SSDirectoryService **out) = 0; /* 7 */
};

/* The module's exported functions. */
extern "C" {
typedef const char *(*SSGetSignatureFn)(void);
typedef void (*SSSetLoggerFn)(FHLogger *log, int timestamps);
typedef void (*SSFreeObjectFn)(SSObject *object);
typedef SSError *(*SSInstantiateFn)(SSStorageSubsystem **out);
}
