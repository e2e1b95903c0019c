// NaturalIdInfo: the natural identifier that a backup's catalogue row carries
// for a file-system asset. It stays the same across backups of one file
// system, so the catalogue can tie the rows of an asset together even when
// the host is renamed in its domain or the asset moves between cluster nodes.
//
// Thread safety: reads the process's file-system table (getfstab), which is
// built once and then shared; callers must not change the mount settings
// while an identifier is computed.
#pragma once

// The buffer size NATURAL_ID_SIZE is the save command's, which asks for identifiers too.
#include "bxr/save/agenthooks.h"

#include <string>

// Writes into naturalId (NATURAL_ID_SIZE bytes) the natural identifier of
// the file-system asset mounted at assetName on host: "R0", "1" and the
// URL-safe Base64 SHA-256 of "FILE_SYSTEM" and, in lower case, the short host
// (the cluster's name for a clustered file system), the file system's UUID
// (read with /sbin/blkid; left out when none is found) and the asset name.
// Returns 1 with the identifier written; 0 with a message printed when host
// or assetName is missing or blkid cannot be run.
int get_naturalId_info(const char *host, const char *assetName, char *naturalId);

// Into uuid the first line of "/sbin/blkid -o value -s UUID device" (run
// without a shell), empty when it names none; false when blkid cannot be run.
bool read_device_uuid(const char *device, std::string &uuid);
