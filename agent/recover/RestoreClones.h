// The clones of a block-based backup that a multi-stream restore reads, one
// per stream: the backup's data file and metadata record file cloned on the
// appliance under new identifiers, each clone's metadata rewritten to
// describe itself, and the list of clones in the restore's context.
//
// Runs on the recover program's main thread before the restore tasks start.
#pragma once

#include "agent/recover/bbrestore/BbbRecoverCtx.h"
#include "liblocal/kp_errinfo.h"

#include <cstdint>
#include <string>
#include <vector>

// Makes streams clones of ctx's backup (ctx->backupId, ctx->saveTime) beside
// its files, listing each in ctx->cloneList as soon as its data file exists,
// so that a later removal finds every clone that was made. The first error
// ends it (the clones made stay listed) and is thrown as errfailure; a quit
// throws the cancel error.
void make_restore_clones(bbb_recover_ctx *ctx, int streams);

// The identifiers of ctx's clones, in list order (for remove_clone_files).
std::vector<uint64_t> restore_clone_ids(const bbb_recover_ctx *ctx);

// The "files" text of a clone's catalogue row: its stub, metadata and data
// paths below tag, rendered without formatting flags.
std::string clone_files_json(const std::string &tag, uint64_t id);
