// The multi-stream image backup of one volume: a full backup written as 2
// to 4 parallel plexes, each in a save session of its own, then either
// synthesized on the appliance into the save set's one image or recorded
// in the save set's attributes. The block save falls back to one stream
// when this fails.
//
// Thread safety: runs on the block save's thread; the plexes run on
// emitter threads of their own.
#pragma once

#include "agent/backup/bbcapture/DiskExtent.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>
#include <string>
#include <vector>

class CMbsSynthesize;

// Backs up the volume at devicePath (volumeSize bytes, its allocated
// extents) as streamCount plexes. attrs receives the save set's
// attributes, imageSize the bytes of the image; jobAttrs gives the pool and
// the policy names. Throws errfailure on failure (nothing of the plexes is
// then taken as the save set's image).
void StartBlockMultiStreamBackup(const char *serverName, const char *clientName, const char *poolName,
                                 int32_t option, uint64_t volumeSize, uint8_t streamCount,
                                 const char *saveSetName, const char *volumeGuid, const char *devicePath,
                                 const std::vector<DiskExtent> &extents, attrlist *attrs, uint64_t *imageSize,
                                 attrlist jobAttrs);

// Joins the plexes at plexPaths (appliance paths, plex order) into the save
// set's image with synthesizer, whose target is already open; imageSize gets
// the image's bytes and attrs, when given, the image's attributes. Throws
// errfailure: 155204 without plexes, the synthesizer's own error as it is,
// 155205 with the text of an exception.
void SynthesizeBlockPlexes(CMbsSynthesize *synthesizer, const std::vector<std::string> &plexPaths,
                           uint64_t *imageSize, attrlist *attrs);
