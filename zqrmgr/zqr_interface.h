// zqr_interface: the engine's one door to a backup's catalogue. A
// process-wide cache of catalogues keyed by (client id, backup id), a fetch
// from the appliance when the cache lacks one, and the opening of one
// container of a backup for reading as a filezqrread that gets the catalogue.
// Client ids are compared exactly, as the appliance's paths are. Only a
// catalogue read whole is ever cached; entries stay until the process ends
// (or clear_zqr_catalogues).
//
// Thread safety: the cache is guarded by its own mutex; fetches run on the
// calling thread without holding it.
#pragma once
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "quillet/container/zqrfiles_xml.h"

#include <stdint.h>

namespace zqr_interface
{

// The cached catalogue, else (session handle not 0) the one fetched now;
// null when there is none.
zqrfiles_xmlp get_zqr_files(int32_t handle, const ustring &clientId, uint64_t backupId, const ustring &appFolder,
                            const ustring &versionFolder);
// Stores catalogue under the key when the key is new and the values are usable.
void set_zqr_files(const ustring &clientId, uint64_t backupId, const zqrfiles_xmlp &catalogue);
// Opens container streamIndex of the backup; a null catalogue is fetched first.
void open_container(fileref &out, int32_t handle, const ustring &storageUnit, const ustring &clientId,
                    uint64_t backupId, uint32_t streamIndex, const ustring &appFolder, const ustring &versionFolder,
                    zqrfiles_xmlp &catalogue);
// The same attached to the writer of the container being written.
void open_container_at(fileref &out, int32_t handle, const fileref &writer, const ustring &clientId,
                       uint64_t backupId, uint32_t streamIndex, const ustring &appFolder,
                       const ustring &versionFolder, zqrfiles_xmlp &catalogue);

} // namespace zqr_interface

// Empties the process-wide catalogue cache.
void clear_zqr_catalogues();

// Hands the engine's containers the appliance calls of copy-forward
// (opening previous backups' containers, unlinking, linking and cloning).
void zqr_register_container_services();
