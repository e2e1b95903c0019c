// Storage units, snapshots, file-system statistics and stream counters of a
// session instance. The session manager's thread calls these for the primary
// of a call's handle; each answers true or throws ZQRMgrException with the
// library's code passed through unchanged.
#include "quillet/base/fileref.h"
#include "zqrmgr/zqrguard.h"
#include "zqrmgr/zqrinstance.h"

#include <string.h>
#include <string>

#define ZQR_UNIT "zqrmgr/zqrinstance"

namespace
{

const int32_t UNIT_LIST_ROOM = 100; // names the list request offers room for
const uint32_t UNIT_NAME_SIZE = 51; // bytes per name entry
const uint32_t UNIT_AREA = 5100;    // UNIT_LIST_ROOM entries

static_assert(sizeof(zqp_stream_counts_t) == 9 * sizeof(uint64_t), "appliance stream counters");
static_assert(sizeof(zqp_su_stream_counts_t) == 6 * sizeof(uint64_t), "unit stream counters");
static_assert(sizeof(zqp_statfs_t) <= 7 * sizeof(uint64_t), "file-system statistics");

// One library call of the shared shape: code 0 is success, any other code is
// raised with the operation's failure text.
bool library_call(int rc, const char *failure)
{
    if (rc != 0) ZQR_THROW((uint32_t)rc, failure);
    return true;
}

} // namespace

bool ZQRInstance::SetDefaultStorageUnit(const ustring &name)
{
    if (!name.empty() && name.equalnocase(m_DefaultStorageUnit)) return true;
    if (!m_DefaultStorageUnit.empty())
        ZQR_THROW(ZQR_RC_INVALID_ARG,
                  "ZQRInstance::SetDefaultStorageUnit: The default storage unit has already been set");
    if (name.empty())
        ZQR_THROW(ZQR_RC_INVALID_ARG, "ZQRInstance::SetDefaultStorageUnit: Cannot set storage unit to empty");
    Detail("ZQRInstance::SetDefaultStorageUnit: %s", name.c_str());
    m_DefaultStorageUnit = name;
    return true;
}

bool ZQRInstance::CreateLSU(const ustring &name)
{
    return zqr_guarded("ZQRInstance::CreateLSU", [&] {
        Detail("ZQRInstance::CreateLSU: %s", name.c_str());
        return library_call(zqp_create_storage_unit(m_Connection, name.c_str(), nullptr),
                            "ZQRInstance::CreateLSU: zqp_create_storage_unit failed");
    });
}

bool ZQRInstance::DeleteLSU(const ustring &name)
{
    return zqr_guarded("ZQRInstance::DeleteLSU", [&] {
        Detail("ZQRInstance::DeleteLSU: %s", name.c_str());
        return library_call(zqp_delete_storage_unit(m_Connection, name.c_str(), nullptr),
                            "ZQRInstance::DeleteLSU: zqp_delete_storage_unit failed");
    });
}

bool ZQRInstance::RenameLSU(const ustring &oldName, const ustring &newName)
{
    return zqr_guarded("ZQRInstance::RenameLSU", [&] {
        Detail("ZQRInstance::RenameLSU: %s to %s", oldName.c_str(), newName.c_str());
        return library_call(zqp_rename_storage_unit(m_Connection, oldName.c_str(), newName.c_str()),
                            "ZQRInstance::RenameLSU: zqp_rename_storage_unit failed");
    });
}

bool ZQRInstance::GetFileSystemStats(uint64_t out[7])
{
    return zqr_guarded("ZQRInstance::GetFileSystemStats", [&] {
        Detail("ZQRInstance::GetFileSystemStats");
        return library_call(zqp_statfs(m_Connection, reinterpret_cast<zqp_statfs_t *>(out)),
                            "ZQRInstance::GetFileSystemStats: zqp_statfs failed");
    });
}

bool ZQRInstance::CreateSnapshot(const ustring &unit, const ustring &name, uint64_t time, uint32_t flags)
{
    return zqr_guarded("ZQRInstance::CreateSnapshot", [&] {
        Detail("ZQRInstance::CreateSnapshot: %s", unit.c_str());
        return library_call(zqp_snapshot_create(m_Connection, unit.c_str(), name.c_str(), time, flags),
                            "ZQRInstance::CreateSnapshot: zqp_snapshot_create failed");
    });
}

bool ZQRInstance::ExpireSnapshot(const ustring &unit, const ustring &name, uint64_t time, uint32_t flags)
{
    return zqr_guarded("ZQRInstance::ExpireSnapshot", [&] {
        Detail("ZQRInstance::ExpireSnapshot: %s", unit.c_str());
        return library_call(zqp_snapshot_expire(m_Connection, unit.c_str(), name.c_str(), time, flags),
                            "ZQRInstance::ExpireSnapshot: zqp_snapshot_expire failed");
    });
}

bool ZQRInstance::RenameSnapshot(const ustring &unit, const ustring &oldName, const ustring &newName,
                                 uint32_t flags)
{
    return zqr_guarded("ZQRInstance::RenameSnapshot", [&] {
        Detail("ZQRInstance::RenameSnapshot: %s", unit.c_str());
        return library_call(
            zqp_snapshot_rename(m_Connection, unit.c_str(), oldName.c_str(), newName.c_str(), flags),
            "ZQRInstance::RenameSnapshot: zqp_snapshot_rename failed");
    });
}

bool ZQRInstance::ListSnapshots(const ustring &unit, void *list, uint32_t flags)
{
    return zqr_guarded("ZQRInstance::ListSnapshots", [&] {
        Detail("ZQRInstance::ListSnapshots: %s", unit.c_str());
        zqp_snapshot_list_t *record = static_cast<zqp_snapshot_list_t *>(list);
        if (!record) {
            Detail("ZQRInstance::ListSnapshots: %s buffer for snapshot list is NULL", unit.c_str());
            return false;
        }
        if (!record->entries) {
            Detail("ZQRInstance::ListSnapshots: %s internal buffer for snapshot list is NULL", unit.c_str());
            return false;
        }
        return library_call(zqp_snapshot_list(m_Connection, unit.c_str(), record, flags),
                            "ZQRInstance::ListSnapshots: zqp_snapshot_list failed");
    });
}

uint32_t ZQRInstance::QueryStorageUnits(stringlist *names)
{
    Detail("ZQRInstance::GetStorageUnitList");
    fileref area;
    area.create_filemem(UNIT_AREA);
    memset(area.data(), 0, UNIT_AREA);
    zqp_su_list_t request;
    memset(&request, 0, sizeof(request));
    request.count = UNIT_LIST_ROOM;
    request.names = reinterpret_cast<char *>(area.data());
    int rc = zqp_get_storage_units_list(m_Connection, &request);
    if (rc != 0)
        ZQR_THROW((uint32_t)rc, "ZQRInstance::GetStorageUnitList: zqp_get_storage_units_list failed");
    if (request.count < 0) request.count = 0;
    if (names) {
        int32_t shown = request.count < UNIT_LIST_ROOM ? request.count : UNIT_LIST_ROOM;
        for (int32_t i = 0; i < shown; i++) {
            const char *entry = request.names + (size_t)i * UNIT_NAME_SIZE;
            names->push_back(ustring(entry, (int)strnlen(entry, UNIT_NAME_SIZE - 1)));
        }
    }
    return (uint32_t)request.count;
}

bool ZQRInstance::GetStorageUnitCount(uint32_t *count)
{
    return zqr_guarded("ZQRInstance::GetStorageUnitList", [&] {
        uint32_t n = QueryStorageUnits(nullptr);
        if (count) *count = n;
        return true;
    });
}

bool ZQRInstance::GetStorageUnitList(stringlist &names, uint32_t *count)
{
    return zqr_guarded("ZQRInstance::GetStorageUnitList", [&] {
        uint32_t n = QueryStorageUnits(&names);
        if (count) *count = n;
        return true;
    });
}

bool ZQRInstance::GetStreamCount(void *out, uint8_t refresh)
{
    return zqr_guarded("ZQRInstance::GetStreamCount", [&] {
        Detail("ZQRInstance::GetStreamCount");
        if (out) memset(out, 0, sizeof(m_StreamCounts));
        if (refresh) {
            int rc =
                zqp_get_stream_counts(m_Connection, reinterpret_cast<zqp_stream_counts_t *>(m_StreamCounts));
            if (rc == ZQP_ERR_INVALID)
                ZQR_THROW((uint32_t)rc,
                          "ZQRInstance::GetStreamCount: Stream count is no supported on this ZQOS.");
            if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::GetStreamCount: failed");
        }
        if (out) memcpy(out, m_StreamCounts, sizeof(m_StreamCounts));
        return true;
    });
}

bool ZQRInstance::GetStorageUnitStreamCounts(const ustring &unit, void *out, uint8_t refresh)
{
    return zqr_guarded("ZQRInstance::GetStorageUnitStreamCounts", [&] {
        Detail("ZQRInstance::GetStorageUnitStreamCounts");
        if (unit.empty()) ZQR_THROW(ZQR_RC_NO_STORAGE_UNIT, ZQR_GetErrorString(ZQR_RC_NO_STORAGE_UNIT));
        if (out) memset(out, 0, sizeof(m_UnitStreamCounts));
        if (refresh) {
            int rc = zqp_get_storage_unit_stream_counts(
                m_Connection, unit.c_str(), reinterpret_cast<zqp_su_stream_counts_t *>(m_UnitStreamCounts),
                0);
            if (rc == ZQP_ERR_INVALID)
                ZQR_THROW((uint32_t)rc,
                          "ZQRInstance::GetStorageUnitStreamCounts: Invalid argument and get the "
                          "storage unit stream counts failed.");
            if (rc == ZQR_RC_OLD_LIBRARY && m_Log)
                m_Log->LogKind(3, 2,
                               "ZQRInstance::GetStorageUnitStreamCounts: Storage Unit Stream counts is not "
                               "supported on this ZQOS.");
            if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::GetStorageUnitStreamCounts: failed");
        }
        if (out) memcpy(out, m_UnitStreamCounts, sizeof(m_UnitStreamCounts));
        return true;
    });
}
