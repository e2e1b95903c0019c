// Sub-assets of large assets: the discovery that cuts one asset, the
// sub-asset records built from its chunks and the work folder it uses.
// (The discovery's header is not included here: its progress type shares a
// name with the run start's progress callback.)
#pragma once

#include "quillet/base/ustring.h"

#include <functional>
#include <stdint.h>
#include <string>
#include <vector>

class context;
class savesetinfo;
struct subasset_chunk;

// The discovery's progress callback: files and bytes seen, a folder's path.
typedef std::function<void(uint64_t files, uint64_t bytes, const std::string &folder)> walkprogress;

// Cuts the asset at path (map key key) by a discovery of its folders into
// chunks of about chunkersize bytes (threshold: container threshold in
// percent) and builds its sub-assets when there are several; a stopped run or
// a cancelled asset builds none and sets the asset's status. Failures are
// reported and leave the asset whole. The work folder is removed again as far
// as this call made it. True when the asset has sub-assets afterwards.
bool cut_asset(const ustring &path, savesetinfo &asset, const ustring &key, uint64_t chunkersize,
               int32_t threshold, context *ctx, const walkprogress &progress);

// Builds a sub-asset record in parent's map for each chunk, in the list's
// order: named key "_" index, its filters entered (the backstate's exclude
// list, or an inclusion list in the context's filters with the
// system-state-only option). ctx may be null: no filter is entered and a
// disaster-recovery parent's expected bytes are not added.
void build_sub_assets(const std::vector<subasset_chunk> &chunks, savesetinfo &parent, const ustring &key,
                      context *ctx);
// The same for a list of sub-asset root paths.
void build_sub_assets(const std::vector<ustring> &paths, savesetinfo &parent, const ustring &key,
                      context *ctx);

// The discovery work folder of the asset with key below tmpdir: a folder
// named by the key's SHA-1, so that no key ("/", "..", one with slashes)
// names tmpdir itself or a folder outside it. Ends in "/".
ustring subasset_workfolder(const ustring &tmpdir, const ustring &key);
