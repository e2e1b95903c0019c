/*
** The objects exchanged between the snapshot service provider and the
** storage snapshot modules: the module error, version, handle, capability
** and initialisation records.
*/
#include "bxr/storage/ssm/client/ssinterface.h"
#include "liblocal/kp_structext.h"

#include <stdlib.h>
#include <string.h>

SSObject::~SSObject() = default;

IGenError::~IGenError() = default;

SSError::SSError() : m_code(0), m_record{}
{
    errinfo *e = msg_create(92370, 2000, "Untranslated Message: SSError Default Constructor");
    err_dup2(e, &m_record);
    err_free(e);
}

SSError::SSError(int32_t code, const errinfo *e) : m_code(code), m_record{}
{
    err_dup2(e, &m_record);
}

SSError::SSError(const IGenError &g) : m_code(g.getCode()), m_record{}
{
    err_dup2(g.getErrinfo(), &m_record);
}

SSError::~SSError()
{
    clear();
}

void SSError::assign(int32_t code, const errinfo *e)
{
    if (e == &m_record) {
        m_code = code;
        return;
    }
    msg_free(&m_record);
    memset(&m_record, 0, sizeof m_record);
    m_code = code;
    err_dup2(e, &m_record);
}

void SSError::copyTo(SSError &other) const
{
    other.assign(m_code, &m_record);
}

void SSError::clear()
{
    m_code = 0;
    msg_free(&m_record);
    memset(&m_record, 0, sizeof m_record);
}

const char *SSError::text() const
{
    return m_record.text != nullptr ? m_record.text : "NULL";
}

cpp_errinfo::cpp_errinfo(const errinfo *e) : m_record{}
{
    err_dup2(e, &m_record);
}

cpp_errinfo::~cpp_errinfo()
{
    msg_free(&m_record);
}

SSError *ss_not_supported(const char *operation)
{
    errinfo *e = msg_create(182490, 5000, "Operation \"%s\" is not supported", STX_KIND_TEXT,
                            operation != nullptr ? operation : "");
    cpp_errinfo held(e);
    err_free(e);
    return new SSError(16, held.get());
}

SSProviderVersion::~SSProviderVersion()
{
    free(m_text1);
    free(m_text2);
}

SCSnapshotHandle::SCSnapshotHandle(const char *handle, const char *buffer)
    : m_handle(handle != nullptr ? handle : ""), m_buffer(buffer != nullptr ? buffer : "")
{
}

SCSnapshotHandle::~SCSnapshotHandle() = default;

SCSnapshotCapability::~SCSnapshotCapability() = default;

SCSnapshotCapabilityList::~SCSnapshotCapabilityList()
{
    delete m_second;
    delete m_first;
}

SSAttrListHolder::~SSAttrListHolder()
{
    if (m_owned && m_list != nullptr) attrlist_free(m_list);
}

SCInitStruct::SCInitStruct() : m_attrs(std::make_shared<SSAttrListHolder>()) {}

SCInitStruct::~SCInitStruct() = default;

SSError *SSServiceInstance::initialize(SCInitStruct *)
{
    return ss_not_supported("initialize");
}
SSError *SSServiceInstance::validate(const char *)
{
    return ss_not_supported("validate");
}
void SSServiceInstance::release() {}
#define SS_RESERVED(cls, n)                                                                                  \
    SSError *cls::reserved##n()                                                                              \
    {                                                                                                        \
        return ss_not_supported(#cls "::reserved" #n);                                                       \
    }
SS_RESERVED(SSServiceInstance, 5)
SS_RESERVED(SSServiceInstance, 6)
SS_RESERVED(SSServiceInstance, 7)
SS_RESERVED(SSServiceInstance, 8)
SS_RESERVED(SSServiceInstance, 9)
SS_RESERVED(SSServiceInstance, 10)
SS_RESERVED(SSServiceInstance, 11)
SS_RESERVED(SSServiceInstance, 12)
SS_RESERVED(SSServiceInstance, 13)
SS_RESERVED(SSServiceInstance, 14)
SS_RESERVED(SSServiceInstance, 15)
SS_RESERVED(SSServiceInstance, 16)
SS_RESERVED(SSServiceInstance, 17)
SS_RESERVED(SSServiceInstance, 18)
SS_RESERVED(SSServiceInstance, 19)
SS_RESERVED(SSServiceInstance, 20)
SS_RESERVED(SSServiceInstance, 21)
SS_RESERVED(SSServiceInstance, 22)
SS_RESERVED(SSServiceInstance, 23)
SS_RESERVED(SSServiceInstance, 24)
SS_RESERVED(SSServiceInstance, 25)
SS_RESERVED(SSServiceInstance, 26)
SS_RESERVED(SSServiceInstance, 27)
SS_RESERVED(SSServiceInstance, 28)
SS_RESERVED(SSServiceInstance, 29)
SS_RESERVED(SSServiceInstance, 30)
SS_RESERVED(SSServiceInstance, 31)
SS_RESERVED(SSServiceInstance, 32)
SSError *SSServiceInstance::deletePhysicalSnapshot()
{
    return ss_not_supported("deletePhysicalSnapshot");
}
SS_RESERVED(SSDirectoryService, 4)
SS_RESERVED(SSDirectoryService, 9)
SS_RESERVED(SSStorageSubsystem, 3)
SS_RESERVED(SSStorageSubsystem, 4)
SS_RESERVED(SSStorageSubsystem, 5)
SS_RESERVED(SSStorageSubsystem, 6)
