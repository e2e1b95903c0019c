// Whole-file clones on the appliance, served on the session manager's thread.
#define ZQR_UNIT "zqrmgr/zqrinstance"
#include "zqrmgr/sessionmgr.h"
#include "zqrmgr/zqrguard.h"
#include "zqrmgr/zqrinstance.h"

bool ZQRInstance::Clone(zqrpath &from, zqrpath &to, uint32_t flags)
{
    Detail("ZQRInstance::Clone: from %s to %s", zqr_display_name(from).c_str(), zqr_display_name(to).c_str());
    return CloneGeneric(from, to, flags);
}

bool ZQRInstance::CloneGeneric(zqrpath &from, zqrpath &to, uint32_t flags)
{
    return zqr_guarded("ZQRInstance::CloneGeneric", [&] {
        zqp_path_t lf, lt;
        create_zqp_path_t(from, lf, true);
        create_zqp_path_t(to, lt, true);
        Detail("ZQRInstance::CloneGeneric: from %s:%s to %s:%s", lf.storage_unit, lf.path, lt.storage_unit, lt.path);
        if (!(flags & 0x400)) {
            zqp_stat_t st;
            if (zqp_stat(m_Connection, &lt, &st) == 0)
                ZQR_THROW(ZQR_RC_FAILED, std::string(ustring::sprintf("ZQRInstance::CloneGeneric: zqp_stat failed, destination "
                                                          "[%s:%s] already exists",
                                                          lt.storage_unit, lt.path).c_str()));
        }
        if (flags & 0x1000) CreatePath(to);
        int rc = zqp_clone(m_Connection, &lf, &lt, (flags & 0x400) ? 1 : 0);
        if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::CloneGeneric: zqp_clone failed");
        return true;
    });
}

bool SessionMgr::DispatchClones(APICALLS &rec, ZQRInstance *inst)
{
    if (rec.command != ZQR_CLONE && rec.command != ZQR_CLONE2) return false;
    if (!inst) {
        rec.result = ZQR_RC_INVALID_ARG;
        return true;
    }
    if (rec.command == ZQR_CLONE) inst->Clone(rec.path1, rec.path2, (uint32_t)rec.openFlags);
    else inst->CloneGeneric(rec.path1, rec.path2, (uint32_t)rec.openFlags);
    return true;
}
