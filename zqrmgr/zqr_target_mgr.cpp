#include "zqrmgr/zqr_target_mgr.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "zqrmgr/filezqr.h"
#include "zqrmgr/sessionmgr.h"
#include "zqrmgr/zqr_interface.h"
#include "zqrmgr/zqrapi.h"
#include "zqrmgr/zqrprint.h"

#include <string.h>

namespace
{

const char *text(uint32_t code)
{
    const char *t = ZQR_GetErrorString(code);
    return t ? t : "";
}

// Runs op: true, or false once said has told the code of the layer's exception it threw.
template <class Op, class Said> bool attempt(Op op, Said said)
{
    try {
        op();
        return true;
    } catch (const ZQRMgrException &e) {
        said(e.code());
        return false;
    }
}

} // namespace

base_target_mgr::~base_target_mgr() = default;

zqr_target_mgr::zqr_target_mgr(const zqr_params &params, const ustring &storageUnit)
    : m_Params(params), m_StorageUnit(storageUnit), m_Handle(0)
{
    debug::print("%s", KP_FUNC);
}

zqr_target_mgr::~zqr_target_mgr() = default;

bool zqr_target_mgr::set_target_information(const ustring &host, const ustring &user, const ustring &password,
                                            const ustring &appId, const ustring &versionNumber)
{
    debug::print("%s", KP_FUNC);
    m_Host = host;
    m_User = user;
    m_Password = password;
    m_AppId = appId;
    m_VersionNumber = versionNumber;
    return true;
}

bool zqr_target_mgr::initialize()
{
    debug::print("%s", KP_FUNC);
    return attempt([&] { zqrapi::init(&m_Params, zqr_target_mgr::Log); },
                   [](uint32_t rc) {
                       zqr_print(
                           0,
                           "<10536>Failed to initialize ZQR communications manager, ZQR result code: %d "
                           "desc: %s",
                           (int)rc, text(rc));
                   });
}

bool zqr_target_mgr::deinitialize()
{
    debug::print("%s", KP_FUNC);
    return attempt([] { zqrapi::shutdown(); },
                   [](uint32_t rc) {
                       zqr_print(0, "Failed to Shutdown ZQR communications, ZQR result code: %d desc: %s",
                                 (int)rc, text(rc));
                   });
}

bool zqr_target_mgr::opened(bool ok, uint32_t rc)
{
    if (ok && rc == 0) return set_default_storageunit();
    zqr_print(1, "Unable to open the Dovrel server '%s'. Error code: %d. Error: %s.", m_Host.c_str(), (int)rc,
              text(rc));
    return false;
}

bool zqr_target_mgr::open()
{
    debug::print("%s", KP_FUNC);
    uint32_t rc = 0;
    m_Handle = -1;
    bool ok = attempt([&] { zqrapi::open(m_Host, m_User, m_Password, m_StorageUnit, 0, &m_Handle); },
                      [&](uint32_t code) { rc = code; });
    return opened(ok, rc);
}

bool zqr_target_mgr::open_with_flag(int64_t encryptionType)
{
    debug::print("%s()", KP_FUNC);
    uint32_t rc = 0;
    m_Handle = -1;
    bool ok =
        attempt([&] { zqrapi::open(m_Host, m_User, m_Password, m_StorageUnit, encryptionType, &m_Handle); },
                [&](uint32_t code) { rc = code; });
    return opened(ok, rc);
}

bool zqr_target_mgr::set_default_storageunit()
{
    return attempt([&] { zqrapi::set_default_storage_unit(m_Handle, m_StorageUnit); },
                   [&](uint32_t rc) {
                       zqr_print(1,
                                 "Set default LSU '%s' failed on handle: %d, ZQR result code: %d, desc: %s",
                                 m_StorageUnit.c_str(), (int)m_Handle, (int)rc, text(rc));
                   });
}

bool zqr_target_mgr::close(bool shutdown)
{
    debug::print("%s", KP_FUNC);
    ZQR_LogToZQOS(m_Handle, ustring::sprintf("Close and Logoff. Handle[%d] LSU[%s]", (int)m_Handle,
                                             m_StorageUnit.c_str()));
    if (!attempt([&] { zqrapi::close(m_Handle); },
                 [](uint32_t rc) {
                     zqr_print(0, "Failed to close ZQR handle, ZQR result code: %d desc: %s", (int)rc,
                               text(rc));
                 }))
        return false;
    if (!shutdown) return true;
    return attempt([] { zqrapi::shutdown(); },
                   [](uint32_t rc) {
                       zqr_print(0, "Failed to Shutdown ZQR communications, ZQR result code: %d desc: %s",
                                 (int)rc, text(rc));
                   });
}

bool zqr_target_mgr::make_dir(const ustring &path)
{
    debug::print("%s", KP_FUNC);
    return attempt(
        [&] {
            zqrapi::make_dir(m_Handle, zqrpath{ustring(), path});
        },
        [&](uint32_t rc) {
            zqr_print(1, "Creating directory '%s' failed on handle: %d, ZQR result code: %d, desc: %s",
                      path.c_str(), (int)m_Handle, (int)rc, text(rc));
        });
}

bool zqr_target_mgr::init_write(fileref &file, const ustring &directory, const ustring &fileName,
                                const ustring &text1, const ustring &text2,
                                const std::map<ustring, ustring> &options, int32_t &handle)
{
    debug::print("%s", KP_FUNC);
    open_filezqrwrite(file, m_Handle, m_StorageUnit, directory, fileName, text1, text2, options);
    handle = m_Handle;
    return true;
}

bool zqr_target_mgr::init_blockwrite(fileref &file, const ustring &directory, const ustring &fileName,
                                     uint64_t expectedSize, const ustring &basePath, int32_t &handle)
{
    debug::print("%s", KP_FUNC);
    open_filezqrblockwrite(file, m_Handle, m_StorageUnit, directory, fileName, expectedSize, basePath);
    handle = m_Handle;
    return true;
}

bool zqr_target_mgr::init_read(fileref &file, const ustring &baseDir, uint64_t backupNumber,
                               const ustring &fileName, const ustring &, uint64_t openFlags)
{
    debug::print("%s", KP_FUNC);
    // The catalogue is fetched over this manager's own connection: another
    // session's handle could belong to another appliance or user.
    zqrfiles_xmlp cat =
        zqr_interface::get_zqr_files(m_Handle, baseDir, backupNumber, m_AppId, m_VersionNumber);
    cat = zqrfiles_xmlp();
    zqr_print(3, "calling from initTargetRead 1");
    open_filezqrread(file, m_Handle, m_StorageUnit, baseDir, 0, fileName, "2.0", "1.0", openFlags);
    return true;
}

bool zqr_target_mgr::clone_file(const ustring &storageUnit, const ustring &source, const ustring &target)
{
    debug::print("%s", KP_FUNC);
    return attempt(
        [&] {
            zqrapi::clone2(m_Handle, zqrpath{storageUnit, source}, zqrpath{storageUnit, target}, 1024);
        },
        [&](uint32_t rc) {
            zqr_print(1, "ZQR clone from '%s' to '%s' failed. ZQR result code: %d, desc: %s", source.c_str(),
                      target.c_str(), (int)rc, text(rc));
        });
}

bool zqr_target_mgr::get_container_stats(const ustring &path, uint64_t &size)
{
    debug::print("%s", KP_FUNC);
    zqp_stat_t st;
    memset(&st, 0, sizeof(st));
    return attempt(
        [&] {
            zqrapi::get_file_stats(m_Handle, zqrpath{ustring(), path}, &st, nullptr);
            size = st.size;
        },
        [&](uint32_t rc) {
            zqr_print(1, "Getting container stats for '%s' failed. ZQR result code: %d, desc: %s",
                      path.c_str(), (int)rc, text(rc));
        });
}

void zqr_target_mgr::Log(int level, int kind, const char *fmt, va_list args)
{
    (void)kind;
    va_list copy;
    va_copy(copy, args);
    ustring line = ustring::sprintfva(fmt, copy);
    va_end(copy);
    if (line.empty()) {
        zqr_print(3, "fmt='%s'", fmt);
        return;
    }
    if (level == 6) {
        debug::print("%s", line.c_str());
        return;
    }
    output *o = output::global();
    if (o && level >= 0 && level <= 7) o->vmessage(level, 1, true, false, fmt, args);
}

// ---- cloud_target_mgr ----

cloud_target_mgr::cloud_target_mgr(const zqr_params &params, const ustring &storageUnit,
                                   const zqr_cloud_config &config)
    : zqr_target_mgr(params, storageUnit), m_CloudConfig(config)
{
}

cloud_target_mgr::~cloud_target_mgr() = default;

bool cloud_target_mgr::initialize()
{
    debug::print("%s", KP_FUNC);
    return attempt([&] { zqrapi::init_cloud(&m_Params, zqr_target_mgr::Log); },
                   [](uint32_t rc) {
                       zqr_print(
                           0,
                           "<10536>Failed to initialize Cloud communications manager, Cloud result code: %d "
                           "desc: %s",
                           (int)rc, text(rc));
                   });
}

bool cloud_target_mgr::deinitialize()
{
    debug::print("%s", KP_FUNC);
    return zqr_target_mgr::deinitialize();
}

bool cloud_target_mgr::open()
{
    debug::print("%s", KP_FUNC);
    m_Handle = -1;
    uint32_t rc = 0;
    if (attempt([&] { zqrapi::cloud_open(m_CloudConfig, &m_Handle); }, [&](uint32_t code) { rc = code; }))
        return set_default_storageunit();
    zqr_print(1, "Unable to open the cloud connection. Error code: %d. Error: %s.", (int)rc, text(rc));
    return false;
}
