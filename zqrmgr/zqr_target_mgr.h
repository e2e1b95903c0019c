// The data-target managers: the engine's one object per data target. It
// keeps the target's connection settings, brings the session layer up and
// down, opens and closes one appliance connection and hands out the
// appliance file objects on it. zqr_target_mgr serves an appliance,
// cloud_target_mgr a cloud unit. Every failure is one line on the engine's
// output object and the answer false; nothing throws.
//
// Thread safety: after open the operations only read the members, so several
// engine threads may use one manager; the session layer locks for itself.
#pragma once
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "zqrmgr/zqr_params.h"
#include "zqrmgr/zqrapicalls.h"

#include <map>
#include <stdarg.h>
#include <stdint.h>

class base_target_mgr
{
  public:
    virtual ~base_target_mgr();
    virtual bool set_target_information(const ustring &host, const ustring &user, const ustring &password,
                                        const ustring &appId, const ustring &versionNumber) = 0;
    virtual bool initialize() = 0;
    virtual bool deinitialize() = 0;
    virtual bool open() = 0;
    virtual bool open_with_flag(int64_t encryptionType) = 0;
    virtual bool close(bool shutdown) = 0;
    virtual bool make_dir(const ustring &path) = 0;
    virtual bool init_write(fileref &file, const ustring &directory, const ustring &fileName, const ustring &text1,
                            const ustring &text2, const std::map<ustring, ustring> &options, int32_t &handle) = 0;
    virtual bool init_blockwrite(fileref &file, const ustring &directory, const ustring &fileName,
                                 uint64_t expectedSize, const ustring &basePath, int32_t &handle) = 0;
    virtual bool init_read(fileref &file, const ustring &baseDir, uint64_t backupNumber, const ustring &fileName,
                           const ustring &unused, uint64_t openFlags) = 0;
    virtual bool clone_file(const ustring &, const ustring &, const ustring &) { return false; }
    virtual bool get_container_stats(const ustring &, uint64_t &) { return false; }

  protected:
    ustring m_Host, m_User, m_Password, m_AppId, m_VersionNumber;
};

class zqr_target_mgr : public base_target_mgr
{
  public:
    zqr_target_mgr(const zqr_params &params, const ustring &storageUnit);
    ~zqr_target_mgr() override;
    bool set_target_information(const ustring &host, const ustring &user, const ustring &password,
                                const ustring &appId, const ustring &versionNumber) override;
    bool initialize() override;
    bool deinitialize() override;
    bool open() override;
    bool open_with_flag(int64_t encryptionType) override;
    bool close(bool shutdown) override;
    bool make_dir(const ustring &path) override;
    bool init_write(fileref &file, const ustring &directory, const ustring &fileName, const ustring &text1,
                    const ustring &text2, const std::map<ustring, ustring> &options, int32_t &handle) override;
    bool init_blockwrite(fileref &file, const ustring &directory, const ustring &fileName, uint64_t expectedSize,
                         const ustring &basePath, int32_t &handle) override;
    bool init_read(fileref &file, const ustring &baseDir, uint64_t backupNumber, const ustring &fileName,
                   const ustring &unused, uint64_t openFlags) override;
    bool clone_file(const ustring &storageUnit, const ustring &source, const ustring &target) override;
    bool get_container_stats(const ustring &path, uint64_t &size) override;
    bool set_default_storageunit();
    int32_t handle() const { return m_Handle; }

    // The log callback handed to the session layer.
    static void Log(int level, int kind, const char *fmt, va_list args);

  protected:
    bool opened(bool ok, uint32_t code);
    zqr_params m_Params;
    ustring m_StorageUnit;
    int32_t m_Handle;
};

class cloud_target_mgr : public zqr_target_mgr
{
  public:
    cloud_target_mgr(const zqr_params &params, const ustring &storageUnit, const zqr_cloud_config &config);
    ~cloud_target_mgr() override;
    bool initialize() override;
    bool deinitialize() override;
    bool open() override;

  private:
    zqr_cloud_config m_CloudConfig;
};
