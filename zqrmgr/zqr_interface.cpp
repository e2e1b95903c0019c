#include "zqrmgr/zqr_interface.h"
#include "quillet/base/debug.h"
#include "zqrmgr/filezqr.h"
#include "zqrmgr/zqrfs_reader.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace
{

// Keys compare the client id byte for byte: appliance paths are
// case-sensitive, so two ids differing in case are two clients.
typedef std::pair<std::string, uint64_t> cachekey;

std::mutex &cache_lock()
{
    static std::mutex m;
    return m;
}

std::map<cachekey, zqrfiles_xmlp> &cache()
{
    static std::map<cachekey, zqrfiles_xmlp> c;
    return c;
}

cachekey key_of(const ustring &clientId, uint64_t backupId)
{
    return cachekey(std::string(clientId.c_str(), (size_t)clientId.length()), backupId);
}

} // namespace

zqrfiles_xmlp zqr_interface::get_zqr_files(int32_t handle, const ustring &clientId, uint64_t backupId,
                                           const ustring &appFolder, const ustring &versionFolder)
{
    if (clientId.empty() || backupId == 0) {
        debug::print("zqr_interface::get_zqr_files given clientid:%s, backupid:%s", clientId.c_str(),
                     ustring::sprintf("%llu", (unsigned long long)backupId).c_str());
        return zqrfiles_xmlp();
    }
    {
        std::lock_guard<std::mutex> g(cache_lock());
        auto it = cache().find(key_of(clientId, backupId));
        if (it != cache().end()) return it->second;
    }
    if (handle == 0) return zqrfiles_xmlp();
    zqrfiles_xmlp cat;
    try {
        cat = zqrfs_reader::fetch_zqr_files(handle, clientId, backupId, appFolder, versionFolder);
    } catch (const zqrfs_readerexception &e) {
        debug::print("zqr_interface::get_zqr_files caught exception: %s (errorcode %d) in %s, line %d",
                     e.message.c_str(), (int)e.code, e.file.c_str(), (int)e.line);
        return zqrfiles_xmlp();
    }
    if (!cat.isnull()) set_zqr_files(clientId, backupId, cat);
    return cat;
}

void zqr_interface::set_zqr_files(const ustring &clientId, uint64_t backupId, const zqrfiles_xmlp &catalogue)
{
    if (clientId.empty() || backupId == 0 || catalogue.isnull()) {
        debug::print("zqr_interface::set_zqr_files xmlp given clientid:%s, backupid:%s, xmlp.isnull():%d",
                     clientId.c_str(), ustring::sprintf("%llu", (unsigned long long)backupId).c_str(),
                     catalogue.isnull() ? 1 : 0);
        return;
    }
    std::lock_guard<std::mutex> g(cache_lock());
    cache().emplace(key_of(clientId, backupId), catalogue);
}

void zqr_interface::open_container(fileref &out, int32_t handle, const ustring &storageUnit,
                                   const ustring &clientId, uint64_t backupId, uint32_t streamIndex,
                                   const ustring &appFolder, const ustring &versionFolder, zqrfiles_xmlp &catalogue)
{
    bool given = !catalogue.isnull();
    if (!given) catalogue = get_zqr_files(handle, clientId, backupId, appFolder, versionFolder);
    out.reset(new filezqrread(handle, storageUnit, clientId, backupId, streamIndex, catalogue, appFolder,
                              versionFolder));
    if (given) set_zqr_files(clientId, backupId, catalogue);
}

void zqr_interface::open_container_at(fileref &out, int32_t handle, const fileref &writer, const ustring &clientId,
                                      uint64_t backupId, uint32_t streamIndex, const ustring &appFolder,
                                      const ustring &versionFolder, zqrfiles_xmlp &catalogue)
{
    bool given = !catalogue.isnull();
    if (!given) catalogue = get_zqr_files(handle, clientId, backupId, appFolder, versionFolder);
    out.reset(new filezqrread(handle, writer, clientId, backupId, streamIndex, catalogue, appFolder, versionFolder));
    if (given) set_zqr_files(clientId, backupId, catalogue);
}

void clear_zqr_catalogues()
{
    std::lock_guard<std::mutex> g(cache_lock());
    cache().clear();
}
