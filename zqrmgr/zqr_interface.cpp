/*
 * Keeps backup catalogues in a process-wide map, fetches missing ones from the appliance and opens
 * backup containers for reading with them. A lookup holds the lock only while it touches the map;
 * the fetch runs unlocked and its result goes back in through set_zqr_files. The open calls use
 * that lookup when the caller brings no catalogue, and offer the caller's own to the cache when it
 * does. The second half wraps these calls and other appliance operations as plain functions in one
 * table, which zqr_register_container_services hands to the container code.
 */
#include "zqrmgr/zqr_interface.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/container/ucontainer.h"
#include "zqrmgr/filezqr.h"
#include "zqrmgr/zqrapi.h"
#include "zqrmgr/zqrapi_run.h"
#include "zqrmgr/zqrfs_reader.h"
#include "zqrmgr/zqrprint.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace
{

// Keys compare the client id byte for byte: appliance paths are
// case-sensitive, so two ids differing in case are two clients.
typedef std::pair<std::string, uint64_t> cachekey;

// A function-local static is built on first use and thread-safely, so the lock is ready even for a
// call made during static initialization.
std::mutex &cache_lock()
{
    static std::mutex m;
    return m;
}

// Callers must hold cache_lock for as long as they use the returned map.
std::map<cachekey, zqrfiles_xmlp> &cache()
{
    static std::map<cachekey, zqrfiles_xmlp> c;
    return c;
}

// The length is passed explicitly, so the key holds the whole id even if it contained a NUL.
cachekey key_of(const ustring &clientId, uint64_t backupId)
{
    return cachekey(std::string(clientId.c_str(), (size_t)clientId.length()), backupId);
}

} // namespace

// A cached catalogue is returned even with handle 0; only a miss needs a session. The two folders
// are not part of the key: they matter for a fetch and are ignored on a hit.
zqrfiles_xmlp zqr_interface::get_zqr_files(int32_t handle, const ustring &clientId, uint64_t backupId,
                                           const ustring &appFolder, const ustring &versionFolder)
{
    if (clientId.empty() || backupId == 0) {
        debug::print("%s given clientid:%s, backupid:%s", KP_FUNC, clientId.c_str(),
                     ustring::sprintf("%llu", (unsigned long long)backupId).c_str());
        return zqrfiles_xmlp();
    }
    {
        // The block ends the lock before the fetch, so a slow appliance call does not hold up
        // other lookups. Two threads that miss the same key may both fetch; the first one stored
        // stays in the cache.
        std::lock_guard<std::mutex> g(cache_lock());
        auto it = cache().find(key_of(clientId, backupId));
        if (it != cache().end()) return it->second;
    }
    if (handle == 0) return zqrfiles_xmlp();
    zqrfiles_xmlp cat;
    try {
        cat = zqrfs_reader::fetch_zqr_files(handle, clientId, backupId, appFolder, versionFolder);
    } catch (const ZQRMgrException &e) {
        debug::print("%s caught exception: %s (errorcode %d) in %s, line %d", KP_FUNC, e.message().c_str(),
                     (int)e.code(), e.file().c_str(), (int)e.line());
        // A failed fetch leaves no trace in the cache, so the next call for this backup tries
        // again.
        return zqrfiles_xmlp();
    }
    if (!cat.isnull()) set_zqr_files(clientId, backupId, cat);
    return cat;
}

void zqr_interface::set_zqr_files(const ustring &clientId, uint64_t backupId, const zqrfiles_xmlp &catalogue)
{
    if (clientId.empty() || backupId == 0 || catalogue.isnull()) {
        debug::print("%s xmlp given clientid:%s, backupid:%s, xmlp.isnull():%d", KP_FUNC, clientId.c_str(),
                     ustring::sprintf("%llu", (unsigned long long)backupId).c_str(),
                     catalogue.isnull() ? 1 : 0);
        return;
    }
    std::lock_guard<std::mutex> g(cache_lock());
    // emplace does nothing when the key exists: the first catalogue stays and a later one is
    // dropped silently. Replacing an entry takes clear_zqr_catalogues first.
    cache().emplace(key_of(clientId, backupId), catalogue);
}

void zqr_interface::open_container(fileref &out, int32_t handle, const ustring &storageUnit,
                                   const ustring &clientId, uint64_t backupId, uint32_t streamIndex,
                                   const ustring &appFolder, const ustring &versionFolder,
                                   zqrfiles_xmlp &catalogue)
{
    // Noted before the lookup, which overwrites catalogue. A fetched catalogue has already been
    // stored by get_zqr_files, so only one the caller brought still has to be offered.
    bool given = !catalogue.isnull();
    if (!given) catalogue = get_zqr_files(handle, clientId, backupId, appFolder, versionFolder);
    out.reset(new filezqrread(handle, storageUnit, clientId, backupId, streamIndex, catalogue, appFolder,
                              versionFolder));
    // Comes after the reader is built, so a catalogue whose reader threw in its constructor is not
    // cached from here.
    if (given) set_zqr_files(clientId, backupId, catalogue);
}

void zqr_interface::open_container_at(fileref &out, int32_t handle, const fileref &writer,
                                      const ustring &clientId, uint64_t backupId, uint32_t streamIndex,
                                      const ustring &appFolder, const ustring &versionFolder,
                                      zqrfiles_xmlp &catalogue)
{
    bool given = !catalogue.isnull();
    if (!given) catalogue = get_zqr_files(handle, clientId, backupId, appFolder, versionFolder);
    // Differs from open_container only in giving the reader the writer in place of a storage unit.
    out.reset(new filezqrread(handle, writer, clientId, backupId, streamIndex, catalogue, appFolder,
                              versionFolder));
    if (given) set_zqr_files(clientId, backupId, catalogue);
}

void clear_zqr_catalogues()
{
    std::lock_guard<std::mutex> g(cache_lock());
    cache().clear();
}

// ---- the appliance services of the engine's containers ----

namespace
{

// The containers' operations answer codes and never throw: a previous
// backup that cannot be opened leaves the file empty (the caller's 69).
template <class Fn> void opening(fileref &out, Fn fn)
{
    try {
        fn();
        return;
    } catch (const ZQRMgrException &e) {
        zqr_print(1, "%s", e.message().c_str());
    } catch (const std::exception &e) {
        zqr_print(1, "%s", e.what());
    }
    // Reached only from the handlers, since success returns above. It drops whatever fn may have
    // left in out, so the caller sees an empty file.
    out = fileref();
}

void svc_open_container_at(fileref &out, int handle, const fileref &transport, const ustring &client,
                           uint64_t backupid, unsigned containerid, const ustring &arg1, const ustring &arg2)
{
    opening(out, [&] {
        // Once this finds a catalogue, open_container_at treats it as given, and its own store
        // then meets an existing key and changes nothing.
        zqrfiles_xmlp catalogue = zqr_interface::get_zqr_files(handle, client, backupid, arg1, arg2);
        zqr_interface::open_container_at(out, handle, transport, client, backupid, containerid, arg1, arg2,
                                         catalogue);
    });
}

// The two unnamed arguments are part of the table's signature but unused: the path alone picks the
// file.
void svc_open_path(fileref &out, int handle, const fileref &transport, const ustring &, const ustring &,
                   const ustring &path)
{
    opening(out, [&] { open_filezqrread_at(out, handle, transport, path); });
}

// The services answer codes, as the engine's containers take them.
bool svc_unlink(int handle, const ustring &path, uint32_t *rc)
{
    return zqrapi::face(rc, [&] { zqrapi::unlink_file(handle, zqrpath{ustring(), path}); });
}

bool svc_link(int handle, const ustring &from, const ustring &to, uint32_t *rc)
{
    return zqrapi::face(rc, [&] {
        zqrapi::link_file(handle, zqrpath{ustring(), from}, zqrpath{ustring(), to}, 0);
    });
}

bool svc_clone(int handle, const ustring &from, const ustring &to, uint32_t *rc)
{
    return zqrapi::face(rc, [&] {
        zqrapi::clone(handle, zqrpath{ustring(), from}, zqrpath{ustring(), to}, 0);
    });
}

// A container opened for synthesis hands out no bytes: the reuse checks
// read through a reader of their own, in place (no restore clone).
void svc_open_read(fileref &out, int handle, const ustring &path)
{
    opening(out, [&] {
        open_filezqrread(out, handle, ustring(), path, 0, ustring(), ustring(), ustring(),
                         ZQRFS_OPEN_IN_PLACE);
    });
}

// The pieces' checksums are appended in order to one context, as if their
// bytes had been fed there.
bool svc_combine(uint32_t type, const uint32_t *sums, const uint64_t *lengths, size_t count, uint32_t *sum,
                 uint32_t *rc)
{
    // Null arrays are accepted when count is 0; the result is then the final value of a fresh
    // context.
    if (sum == nullptr || (count > 0 && (sums == nullptr || lengths == nullptr))) {
        if (rc) *rc = ZQR_RC_INVALID_ARG;
        return false;
    }
    return zqrapi::face(rc, [&] {
        // Allocated outside the inner try: if this throws there is no context to release.
        zqp_checksum_ctx_t *ctx = zqrapi::checksum_alloc(type);
        // The context goes whatever the sums did; a failed free changes no sum.
        auto release = [&] {
            try {
                zqrapi::checksum_free(ctx);
            } catch (const ZQRMgrException &) { // nothing more to undo
            }
        };
        try {
            for (size_t i = 0; i < count; i++)
                zqrapi::checksum_combine(ctx, sums[i], lengths[i]);
            zqrapi::checksum_final(ctx, sum);
        } catch (const ZQRMgrException &) {
            // Frees first and then rethrows, so that the original failure reaches zqrapi::face.
            release();
            throw;
        }
        release();
    });
}

// Filled by position, so the order must follow the members of ucontainer::zqrservices. svc_link
// and svc_clone have the same signature; swapping them would compile without a word.
const ucontainer::zqrservices services = {
    svc_open_container_at, svc_open_path,      svc_unlink,    svc_link,   svc_clone,
    ZQR_GetErrorString,    ZQR_ChecksumRegion, svc_open_read, svc_combine};

} // namespace

void zqr_register_container_services()
{
    // Only the address is handed over. The table has static storage, so the pointer stays good
    // after this returns.
    ucontainer::set_zqrservices(&services);
}
