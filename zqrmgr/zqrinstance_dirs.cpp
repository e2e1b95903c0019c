// Files and directories of the appliance that are not streams: directory
// handles and walks, path creation, tree removal (from the host or as an
// appliance job), unlink, link, rename, times, access checks, statistics,
// segment types, stored checksums and the storage tier of a file.
#include "quillet/base/upath.h"
#include "zqrmgr/zqrguard.h"
#include "zqrmgr/zqrinstance.h"

#include <string.h>
#include <string>

#define ZQR_UNIT "zqrmgr/zqrinstance"

namespace
{

const uint32_t MODE_DIR = 0x4000;
const uint32_t MODE_FILE = 0x8000;
// Backup folders hold copies of every file backed up: their owner alone reaches them.
const int BACKUP_DIR_MODE = 0700;

bool is_dot(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

ustring decimal(uint64_t n)
{
    return ustring::sprintf("%llu", (unsigned long long)n);
}

// A library path record over two texts as they are (valid while they live).
zqp_path_t plain_path(const ustring &unit, const ustring &path)
{
    zqp_path_t p;
    p.storage_unit = unit.c_str();
    p.path = path.c_str();
    return p;
}

// dir, '/', name.
ustring join_path(const ustring &dir, const char *name)
{
    return ustring((dir.tostdstring() + "/" + name).c_str());
}

std::string strip_slashes(const ustring &s)
{
    std::string t = s.tostdstring();
    size_t b = t.find_first_not_of('/');
    if (b == std::string::npos) return std::string();
    size_t e = t.find_last_not_of('/');
    return t.substr(b, e - b + 1);
}

// An open directory handle closed on every way out.
struct dirhandle {
    zqp_dir_t handle = 0;
    bool open = false;
    ~dirhandle()
    {
        if (open) zqp_close_dir(handle);
    }
};

} // namespace

ustring zqr_display_name(const zqrpath &p)
{
    if (p.storageUnit.empty()) return p.path;
    std::string s = p.storageUnit.tostdstring() + "/" + p.path.tostdstring();
    size_t at;
    while ((at = s.find("//")) != std::string::npos)
        s.erase(at, 1);
    return ustring(s.c_str());
}

// ---- directory handles ----

bool ZQRInstance::OpenDir(zqrpath &path, uint32_t *handle)
{
    fill_storage_unit(path.storageUnit);
    if (path.path.empty()) ZQR_THROW(ZQR_RC_INVALID_ARG, "OpenDir arguments are invalid.");
    Detail("Opening directory '%s' from %s", zqr_display_name(path).c_str(), m_Name.c_str());
    zqp_path_t lp;
    create_zqp_path_t(path, lp, true);
    zqp_dir_t h = 0;
    int rc = zqp_open_dir(m_Connection, &lp, &h);
    if (rc != 0) {
        Detail("ZQRInstance::OpenDir: Could not open directory: %s stream: %d",
               zqr_display_name(path).c_str(), (int)h);
        ZQR_THROW((uint32_t)rc, "ZQRInstance::OpenDir: Could not open directory");
    }
    if (handle) *handle = h;
    return true;
}

bool ZQRInstance::ReadDir(uint32_t handle, void *entry)
{
    if (handle == 0) ZQR_THROW(ZQR_RC_INVALID_ARG, "ReadDir arguments are invalid.");
    Detail("Read directory from %s stream: %d", m_Name.c_str(), (int)handle);
    int rc = zqp_readdir(handle, static_cast<zqp_dirent_t *>(entry));
    if (rc != 0) {
        Detail("ZQRInstance::ReadDir: Could not read directory");
        ZQR_THROW((uint32_t)rc, "ZQRInstance::ReadDir: Could not read directory");
    }
    return true;
}

bool ZQRInstance::CloseDir(uint32_t handle)
{
    Detail("Close directory from %s stream: %d", m_Name.c_str(), (int)handle);
    int rc = zqp_close_dir(handle);
    if (rc != 0) {
        Detail("ZQRInstance::CloseDir: Could not close directory");
        ZQR_THROW((uint32_t)rc, "ZQRInstance::CloseDir: Could not close directory");
    }
    return true;
}

// ---- walks ----

bool ZQRInstance::isDirectory(zqrpath &path)
{
    return zqr_guarded("ZQRInstance::isDirectory", [&] {
        if (path.storageUnit.empty())
            ZQR_THROW(
                ZQR_RC_NO_STORAGE_UNIT,
                "ZQRInstance::isDirectory: Failed to check directory because storage unit not specified");
        zqp_path_t lp;
        create_zqp_path_t(path, lp, true);
        zqp_stat_t st;
        memset(&st, 0, sizeof(st));
        int rc = m_StatFn(m_Connection, &lp, &st);
        if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::isDirectory: zqp_stat failed");
        return (st.mode & MODE_DIR) != 0;
    });
}

bool ZQRInstance::hasDirectories(zqrpath &path)
{
    zqp_path_t lp;
    create_zqp_path_t(path, lp, true);
    dirhandle d;
    int rc = zqp_open_dir(m_Connection, &lp, &d.handle);
    if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::hasDirectories: zqp_open_dir failed");
    d.open = true;
    zqp_dirent_t entry;
    memset(&entry, 0, sizeof(entry));
    while (zqp_readdir(d.handle, &entry) == 0) {
        if (is_dot(entry.name)) continue;
        ustring entryPath = join_path(path.path, entry.name);
        zqp_path_t ep = plain_path(path.storageUnit, entryPath);
        zqp_stat_t st;
        memset(&st, 0, sizeof(st));
        rc = m_StatFn(m_Connection, &ep, &st);
        if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::hasDirectories: zqp_stat failed");
        if (st.mode & MODE_DIR) {
            Detail("ZQRInstance::hasDirectories: in dir '%s' located dir '%s'", path.storageUnit.c_str(),
                   entryPath.c_str());
            return true;
        }
    }
    return false;
}

bool ZQRInstance::EnumerateDir(zqrpath &path, const ustring &pattern, stringlist &out, uint32_t flags)
{
    zqp_path_t lp;
    create_zqp_path_t(path, lp, true);
    dirhandle d;
    int rc = zqp_open_dir(m_Connection, &lp, &d.handle);
    if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::EnumerateDir: zqp_open_dir failed");
    d.open = true;
    const bool prefix = (flags & 0x30) != 0;
    const bool exact = (flags & 0x20) != 0;
    const size_t plen = (size_t)pattern.length();
    zqp_dirent_t entry;
    memset(&entry, 0, sizeof(entry));
    while (zqp_readdir(d.handle, &entry) == 0) {
        Detail("ZQRInstance::EnumerateDir: dir entry %s", entry.name);
        if (is_dot(entry.name)) continue;
        if (plen) {
            std::string name(entry.name);
            if (name.size() < plen) continue;
            if (exact && name.size() > plen) continue;
            std::string searched = prefix ? name.substr(0, plen) : name;
            if (searched.find(pattern.c_str()) == std::string::npos) continue;
        }
        ustring entryPath = join_path(path.path, entry.name);
        zqp_path_t ep = plain_path(path.storageUnit, entryPath);
        zqp_stat_t st;
        memset(&st, 0, sizeof(st));
        rc = m_StatFn(m_Connection, &ep, &st);
        if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::EnumerateDir: zqp_stat failed");
        if ((st.mode & MODE_DIR) && (flags & 0x1)) {
            Detail("ZQRInstance::EnumerateDir: in dir '%s' matched dir '%s'", path.storageUnit.c_str(),
                   entryPath.c_str());
            out.push_back(
                ustring::sprintf("%s,%u,%s", strip_slashes(entryPath).c_str(), (unsigned)st.mtime, ".dir"));
        }
        if ((st.mode & MODE_FILE) && (flags & 0x2)) {
            Detail("ZQRInstance::EnumerateDir = in dir '%s' matched file '%s'", path.storageUnit.c_str(),
                   entryPath.c_str());
            out.push_back(ustring::sprintf("%s,%u,%s", entryPath.c_str(), (unsigned)st.mtime, ".file"));
        }
    }
    return true;
}

bool ZQRInstance::DirCheck(zqrpath &path, const stringlist &skip)
{
    zqp_path_t lp;
    create_zqp_path_t(path, lp, true);
    dirhandle d;
    int rc = zqp_open_dir(m_Connection, &lp, &d.handle);
    if (rc != 0)
        ZQR_THROW((uint32_t)rc, std::string("ZQRInstance::DirCheck: zqp_open_dir failed: ") +
                                    path.storageUnit.c_str() + "/" + path.path.c_str());
    d.open = true;
    zqp_dirent_t entry;
    memset(&entry, 0, sizeof(entry));
    while (zqp_readdir(d.handle, &entry) == 0) {
        if (is_dot(entry.name) || skip.contains(ustring(entry.name))) continue;
        ustring entryPath = join_path(path.path, entry.name);
        zqp_path_t ep = plain_path(path.storageUnit, entryPath);
        zqp_stat_t st;
        memset(&st, 0, sizeof(st));
        rc = m_StatFn(m_Connection, &ep, &st);
        if (rc != 0)
            ZQR_THROW((uint32_t)rc, std::string("ZQRInstance::DirCheck: zqp_stat failed: ") +
                                        path.storageUnit.c_str() + "/" + entryPath.c_str());
        if (!(st.mode & MODE_DIR)) continue;
        zqrpath sub{path.storageUnit, join_path(ustring(), entryPath.c_str())};
        Detail("ZQRInstance::DirCheck: Dir %s to %s", path.storageUnit.c_str(), sub.path.c_str());
        try {
            if (hasDirectories(sub)) return true;
        } catch (const ZQRMgrException &e) {
            Detail("%s", e.message().c_str());
            return false;
        }
    }
    return false;
}

// ---- making paths ----

uint32_t ZQRInstance::CheckFileAccess(zqrpath &path, uint32_t mode)
{
    try {
        zqp_path_t lp;
        create_zqp_path_t(path, lp, true);
        Detail("ZQRInstance::CheckFileAccess: Path=%s Mode=%#o", zqr_display_name(path).c_str(),
               (unsigned)mode);
        return (uint32_t)zqp_access(m_Connection, &lp, (int)mode);
    } catch (const ZQRMgrException &e) {
        ZQR_THROW(ZQR_RC_FAILED,
                  std::string("ZQRInstance::CheckFileAccess: unexpected exception raised: ") + e.message());
    } catch (const std::exception &e) {
        ZQR_THROW(ZQR_RC_FAILED,
                  std::string("ZQRInstance::CheckFileAccess: unexpected exception raised: ") + e.what());
    }
}

uint32_t ZQRInstance::ExistenceCode(const ustring &unit, const ustring &path)
{
    try {
        zqrpath p{unit, path};
        return CheckFileAccess(p, 0);
    } catch (...) { // the failure is carried: the failure code
        return ZQR_RC_NO_RESOURCE;
    }
}

bool ZQRInstance::MakeDir(zqrpath &path)
{
    return zqr_guarded("ZQRInstance::MakeDir", [&] {
        fill_storage_unit(path.storageUnit);
        std::string rel = path.path.tostdstring();
        rel.erase(0,
                  rel.find_first_not_of('/') == std::string::npos ? rel.size() : rel.find_first_not_of('/'));
        Detail("ZQRInstance::MakeDir: creating Directory /backup/ost/%s/%s", path.storageUnit.c_str(),
               rel.c_str());
        uint32_t code = ExistenceCode(path.storageUnit, path.path);
        if (code == 0) return true;
        if (code != ZQP_ERR_NOENT)
            ZQR_THROW(code, std::string("Failed to check existence for file '") +
                                zqr_display_name(path).c_str() + "'");
        ustring relText(rel.c_str());
        zqp_path_t whole = plain_path(path.storageUnit, relText);
        int rc = zqp_mkdir(m_Connection, &whole, BACKUP_DIR_MODE);
        if (rc == 0 || rc == ZQP_ERR_EXISTS) return true;
        // Component by component; every prefix keeps its trailing '/'.
        std::string rest = rel + "/";
        std::string prefix;
        size_t slash;
        while ((slash = rest.find('/')) != std::string::npos) {
            prefix += rest.substr(0, slash + 1);
            rest.erase(0, slash + 1);
            ustring prefixText(prefix.c_str());
            code = ExistenceCode(path.storageUnit, prefixText);
            if (code == 0) continue;
            if (code != ZQP_ERR_NOENT)
                ZQR_THROW(code, std::string("Failed to check existence for subpath '") +
                                    zqr_display_name(zqrpath{path.storageUnit, prefixText}).c_str() + "'");
            zqp_path_t part = plain_path(path.storageUnit, prefixText);
            rc = zqp_mkdir(m_Connection, &part, BACKUP_DIR_MODE);
            if (rc != 0 && rc != ZQP_ERR_EXISTS)
                ZQR_THROW((uint32_t)rc, "ZQRInstance::MakeDir: zqp_mkdir failed");
        }
        return true;
    });
}

bool ZQRInstance::CreatePath(zqrpath &path)
{
    if (path.storageUnit.empty())
        ZQR_THROW(ZQR_RC_NO_STORAGE_UNIT,
                  "ZQRInstance::CreatePath: Failed to create path because storage unit not specified");
    if (path.path.empty()) return false;
    ustring parent = upath(path.path, upath::unixkind).parent().image('/');
    zqrpath dir{path.storageUnit, parent};
    try {
        if (isDirectory(dir)) return true;
    } catch (const ZQRMgrException &e) {
        if (e.code() != ZQP_ERR_NOENT) throw;
        MakeDir(dir);
        return true;
    }
    ZQR_THROW(ZQR_RC_FAILED, std::string("Unable to create directory path: ") + parent.c_str());
}

// ---- removing ----

void ZQRInstance::RemoveContents(const ustring &unit, const ustring &path, uint32_t &failures)
{
    zqp_path_t lp = plain_path(unit, path);
    dirhandle d;
    if (zqp_open_dir(m_Connection, &lp, &d.handle) != 0) {
        failures++;
        return;
    }
    d.open = true;
    zqp_dirent_t entry;
    memset(&entry, 0, sizeof(entry));
    while (zqp_readdir(d.handle, &entry) == 0) {
        if (is_dot(entry.name)) continue;
        ustring entryPath = join_path(path, entry.name);
        zqp_path_t ep = plain_path(unit, entryPath);
        zqp_stat_t st;
        memset(&st, 0, sizeof(st));
        if (m_StatFn(m_Connection, &ep, &st) != 0) {
            failures++;
            return;
        }
        ustring gone = join_path(ustring(), entryPath.c_str());
        zqp_path_t gp = plain_path(unit, gone);
        if (st.mode & MODE_DIR) {
            RemoveContents(unit, entryPath, failures);
            if (zqp_rmdir(m_Connection, &gp) != 0) {
                failures++;
                Detail("ZQRInstance::RemoveDirectory: Could not remove path: %s", gone.c_str());
            }
        } else if (zqp_unlink(m_Connection, &gp) != 0) {
            failures++;
            Detail("ZQRInstance::RemoveDirectory: Could not remove File: %s", gone.c_str());
        }
    }
}

bool ZQRInstance::RemoveDirectory(zqrpath &path)
{
    fill_storage_unit(path.storageUnit);
    Detail("Removing directory '%s' from %s", zqr_display_name(path).c_str(), m_Name.c_str());
    uint32_t failures = 0;
    zqp_path_t lp;
    create_zqp_path_t(path, lp, true);
    zqp_stat_t st;
    memset(&st, 0, sizeof(st));
    // A directory that is not there is already removed.
    if (m_StatFn(m_Connection, &lp, &st) == ZQP_ERR_NOENT) return true;
    RemoveContents(path.storageUnit, path.path, failures);
    int rc = zqp_rmdir(m_Connection, &lp);
    if (rc != 0 && rc != ZQP_ERR_NOENT) {
        Detail("ZQRInstance::RemoveDirectory: Could not remove directory: %s",
               zqr_display_name(path).c_str());
        // What is left of the tree must not read as removed.
        ZQR_THROW((uint32_t)rc,
                  ustring::sprintf("ZQRInstance::RemoveDirectory: Could not remove directory: %s "
                                   "(%u entries could not be removed)",
                                   zqr_display_name(path).c_str(), (unsigned)failures)
                      .tostdstring());
    }
    return true;
}

bool ZQRInstance::DeleteDir(zqrpath &path)
{
    return zqr_guarded("ZQRInstance::DeleteDir", [&] {
        zqp_path_t lp;
        create_zqp_path_t(path, lp, true);
        Detail("ZQRInstance::DeleteDir: directory %s:/backup/ost/%s", m_Name.c_str(),
               zqr_display_name(path).c_str());
        int rc = zqp_rmdir(m_Connection, &lp);
        if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::DeleteDir: zqp_rmdir failed");
        return true;
    });
}

bool ZQRInstance::RemoveDirStart(zqrpath &path, uint64_t *job)
{
    Detail("ZQRInstance::RemoveDirStart: '%s'", zqr_display_name(path).c_str());
    zqp_path_t lp = plain_path(path.storageUnit, path.path);
    uint64_t id = 0;
    int rc = zqp_rmdir_rf_start(m_Connection, &lp, &id);
    if (rc != 0) {
        Detail("ZQRInstance::RemoveDirStart: Could not remove path '%s/%s'", path.storageUnit.c_str(),
               path.path.c_str());
        ZQR_THROW((uint32_t)rc, "ZQRInstance::RemoveDirStart: zqp_rmdir_rf_start failed");
    }
    if (job) *job = id;
    return true;
}

bool ZQRInstance::RemoveDirStatus(zqrpath &path, uint64_t job, uint32_t timeout, uint8_t *state)
{
    Detail("ZQRInstance::RemoveDirStatus: '%s' timeout %u", zqr_display_name(path).c_str(),
           (unsigned)timeout);
    zqp_path_t lp = plain_path(path.storageUnit, path.path);
    uint8_t s = 0;
    int rc = zqp_rmdir_rf_status(m_Connection, &lp, job, timeout, &s);
    if (rc != 0) {
        Detail("ZQRInstance::RemoveDirStatus: Could not get remove status for path '%s/%s'",
               path.storageUnit.c_str(), path.path.c_str());
        ZQR_THROW((uint32_t)rc, "ZQRInstance::RemoveDirStatus: zqp_rmdir_rf_status failed");
    }
    if (state) *state = s;
    return true;
}

// ---- single files ----

bool ZQRInstance::UnlinkFile(zqrpath &path)
{
    return zqr_guarded("ZQRInstance::UnlinkFile", [&] {
        zqp_path_t lp;
        create_zqp_path_t(path, lp, true);
        Detail("ZQRInstance::UnlinkFile: %s", zqr_display_name(path).c_str());
        int rc = zqp_unlink(m_Connection, &lp);
        if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::UnlinkFile: zqp_unlink failed");
        return true;
    });
}

bool ZQRInstance::LinkFile(zqrpath &from, zqrpath &to, uint32_t flags)
{
    return zqr_guarded("ZQRInstance::LinkFile", [&] {
        zqp_path_t lf, lt;
        create_zqp_path_t(from, lf, true);
        create_zqp_path_t(to, lt, true);
        Detail("ZQRInstance::LinkFile: %s to %s", zqr_display_name(from).c_str(),
               zqr_display_name(to).c_str());
        if (flags & 0x1000) CreatePath(to);
        int rc = zqp_link(m_Connection, &lf, &lt);
        if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::LinkFile: zqp_link failed");
        return true;
    });
}

bool ZQRInstance::Utime(zqrpath &path, uint64_t accessTime, uint64_t modifyTime)
{
    return zqr_guarded("ZQRInstance::Utime", [&] {
        zqp_path_t lp;
        create_zqp_path_t(path, lp, true);
        Detail("ZQRInstance::Utime: %s", zqr_display_name(path).c_str());
        zqp_utimes_t t;
        t.atime = accessTime;
        t.mtime = modifyTime;
        int rc = zqp_utime(m_Connection, &lp, &t);
        if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::Utime: zqp_utime failed");
        return true;
    });
}

bool ZQRInstance::Rename(zqrpath &from, zqrpath &to)
{
    return zqr_guarded("ZQRInstance::Rename", [&] {
        fill_storage_unit(from.storageUnit);
        Detail("ZQRInstance::Rename: directory %s:/backup/ost/%s to %s", m_Name.c_str(),
               zqr_display_name(from).c_str(), to.path.c_str());
        zqp_path_t lf, lt;
        create_zqp_path_t(from, lf, true);
        create_zqp_path_t(to, lt, true);
        for (int attempt = 0; attempt < 2; attempt++) {
            int rc = zqp_rename(m_Connection, &lf, &lt);
            if (rc == 0) return true;
            if (rc != ZQP_ERR_NOENT) throw ZQRMgrException((uint32_t)rc, ZQR_UNIT, __LINE__);
            CreatePath(to);
        }
        throw ZQRMgrException((uint32_t)ZQP_ERR_NOENT, ZQR_UNIT, __LINE__);
    });
}

bool ZQRInstance::GetFileStats(zqrpath &path, void *statOut, void *compOut)
{
    if (!statOut && !compOut) return true;
    return zqr_guarded("ZQRInstance::GetFileStats", [&] {
        zqp_path_t lp;
        create_zqp_path_t(path, lp, true);
        Detail("ZQRInstance::GetFileStats: %s", zqr_display_name(path).c_str());
        if (statOut) {
            zqp_stat_t *st = static_cast<zqp_stat_t *>(statOut);
            memset(st, 0, sizeof(*st));
            int rc = m_StatFn(m_Connection, &lp, st);
            Detail(
                "ZQRInstance::GetFileStats: File stats:\ndev: \t%u \nino: \t%s \nnlink: \t%u \nmode: \t%u "
                "type: 0x%x "
                "\nuid: \t%u \ngid: \t%u \nrdev: \t%u\nsize: \t%s \nblksize: %s \nblocks: %s \natime: \t0x%x "
                "\nmtim: \t0x%x \nctim: \t0x%x",
                st->dev, decimal(st->ino).c_str(), st->nlink, st->mode & 0777, st->mode & 0x1ffffe00, st->uid,
                st->gid, st->rdev, decimal(st->size).c_str(), decimal(st->blksize).c_str(),
                decimal(st->blocks).c_str(), st->atime, st->mtime, st->ctime);
            if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::GetFileStats: zqp_stat failed");
        }
        if (compOut) {
            int fd = -1;
            int rc = zqp_open_file(m_Connection, &lp, 0, 0444, &fd);
            if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::GetFileStats: zqp_open_file failed");
            zqp_comp_stats_t *cs = static_cast<zqp_comp_stats_t *>(compOut);
            memset(cs, 0, sizeof(*cs));
            rc = zqp_comp_stat(fd, cs);
            if (rc == ZQP_ERR_NOT_FILE) {
                memset(cs, 0, sizeof(*cs));
                Detail("ZQRInstance::GetFileStats: Can't obtain compression stats for a directory.");
                rc = 0;
            }
            Detail("ZQRInstance::GetFileStats: Compression stats:\nOriginal Size: %s \nTotal segments: %s "
                   "\nRedundant "
                   "segments: %s \nSize pre lc: %s \nSize post lc: %s",
                   decimal(cs->words[0]).c_str(), decimal(cs->words[1]).c_str(),
                   decimal(cs->words[2]).c_str(), decimal(cs->words[3]).c_str(),
                   decimal(cs->words[4]).c_str());
            if (rc != 0) {
                zqp_close_file(fd);
                ZQR_THROW((uint32_t)rc, "ZQRInstance::GetFileStats: zqp_comp_stat failed");
            }
            rc = zqp_close_file(fd);
            if (rc != 0) ZQR_THROW((uint32_t)rc, "ZQRInstance::GetFileStats: zqp_close_file failed");
        }
        return true;
    });
}

uint32_t ZQRInstance::FileGetSegmentType(zqrpath &path, uint32_t &type)
{
    return zqr_guarded("ZQRInstance::FileGetSegmentType", [&] {
        zqp_path_t lp;
        create_zqp_path_t(path, lp, true);
        Detail("ZQRInstance::FileGetSegmentType: %s", zqr_display_name(path).c_str());
        uint32_t t = 0;
        int rc = zqp_get_file_segment_type(m_Connection, &lp, &t);
        type = t;
        Detail("ZQRInstance::FileGetSegmentType: %u", (unsigned)t);
        return (uint32_t)rc;
    });
}

uint32_t ZQRInstance::ChecksumFile(zqrpath &path, void *buffer, uint64_t length)
{
    return zqr_guarded("ZQRInstance::ChecksumFile", [&] {
        zqp_path_t lp;
        create_zqp_path_t(path, lp, true);
        int fd = -1;
        int rc = zqp_open_file(m_Connection, &lp, 0, 0444, &fd);
        if (rc != 0)
            ZQR_THROW((uint32_t)rc, std::string("ZQRInstance::ChecksumFile: File '") +
                                        zqr_display_name(path).c_str() + "' could not be opened.");
        uint32_t kind = 0;
        rc = zqp_checksum_file(fd, buffer, &kind, length);
        int closed = zqp_close_file(fd);
        if (closed != 0 && m_Log)
            m_Log->Log(2, "Failed to close file '%s'. Error %d", zqr_display_name(path).c_str(), closed);
        if (rc != 0)
            ZQR_THROW((uint32_t)rc,
                      std::string("ZQRInstance::ChecksumFile: Failed to get checksum for file '") +
                          zqr_display_name(path).c_str() + "'.");
        return kind;
    });
}

// ---- storage tiers ----

template <class Fn> bool ZQRInstance::TierCall(const char *prefix, zqrpath &path, Fn call)
{
    return zqr_guarded(prefix, [&] {
        fill_storage_unit(path.storageUnit);
        Detail("%s: %s, %s", prefix, m_Name.c_str(), zqr_display_name(path).c_str());
        zqp_path_t lp;
        create_zqp_path_t(path, lp, true);
        int rc = call(lp);
        if (rc != 0) throw ZQRMgrException((uint32_t)rc, ZQR_UNIT, __LINE__);
        return true;
    });
}

bool ZQRInstance::GetFileStorageTier(zqrpath &path, int32_t *tier)
{
    return TierCall("ZQRInstance::GetFileStorageTier", path, [&](zqp_path_t &lp) {
        int t = 0;
        int rc = zqp_get_file_storage_tier_location(m_Connection, &lp, &t);
        if (rc == 0 && tier) *tier = t;
        return rc;
    });
}

bool ZQRInstance::MarkFileToCloud(zqrpath &path)
{
    return TierCall("ZQRInstance::MarkFileToCloud", path,
                    [&](zqp_path_t &lp) { return zqp_mark_for_tier_movement(m_Connection, &lp, 0); });
}

bool ZQRInstance::UnMarkFileToCloud(zqrpath &path)
{
    return TierCall("ZQRInstance::UnMarkFileToCloud", path,
                    [&](zqp_path_t &lp) { return zqp_mark_for_tier_movement(m_Connection, &lp, 1); });
}

bool ZQRInstance::RecallFileStart(zqrpath &path)
{
    return TierCall("ZQRInstance::RecallFileStart", path,
                    [&](zqp_path_t &lp) { return zqp_move_to_tier_start(m_Connection, &lp, 0, 1); });
}

bool ZQRInstance::RecallFileStop(zqrpath &path)
{
    return TierCall("ZQRInstance::RecallFileStop", path,
                    [&](zqp_path_t &lp) { return zqp_move_to_tier_stop(m_Connection, &lp, 0, 1); });
}

bool ZQRInstance::RecallFileStatus(zqrpath &path, uint64_t *value, uint8_t *state)
{
    return TierCall("ZQRInstance::RecallFileStatus", path, [&](zqp_path_t &lp) {
        uint64_t v = 0;
        uint8_t s = 0;
        int rc = zqp_move_to_tier_status(m_Connection, &lp, 0, 1, &v, &s);
        if (rc == 0) {
            if (value) *value = v;
            if (state) *state = s;
        }
        return rc;
    });
}

bool ZQRInstance::DispatchTier(APICALLS &rec)
{
    switch (rec.command) {
    case ZQR_GET_FILE_STORAGE_TIER:
        GetFileStorageTier(rec.path1, static_cast<int32_t *>(rec.tierOut));
        return true;
    case ZQR_MARK_FILE_TO_CLOUD:
        MarkFileToCloud(rec.path1);
        return true;
    case ZQR_UNMARK_FILE_TO_CLOUD:
        UnMarkFileToCloud(rec.path1);
        return true;
    case ZQR_RECALL_FILE_START:
        RecallFileStart(rec.path1);
        return true;
    case ZQR_RECALL_FILE_STOP:
        RecallFileStop(rec.path1);
        return true;
    case ZQR_RECALL_FILE_STATUS:
        RecallFileStatus(rec.path1, static_cast<uint64_t *>(rec.recallStatusOut[0]),
                         static_cast<uint8_t *>(rec.recallStatusOut[1]));
        return true;
    default:
        return false;
    }
}
