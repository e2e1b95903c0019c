// ContainerChunker: moves an asset on to its next container once the current
// one has reached the run's container size (the chunkersize option, bytes).
// It runs just before a directory is walked. The directories above that one
// are still open in the old container, so it ends them there (innermost
// first) and begins them again in the new one (outermost first): every
// container then holds a well-nested tree. The closed container's row in the
// asset's file index gets its name, folder and final size.
//
// One record per directory cycle, made on its first rollover check; it holds
// three borrowed pointers and owns nothing.
//
// Thread safety: createChunk runs on the directory cycle's thread under its
// cycle lock; the file-index row is written under the context's container-row
// lock.
#pragma once

#include <stdint.h>

class context;
class nbackdir;
class workelem;

class ContainerChunker
{
  public:
    // ctx: the run's context; info: the directory cycle's workelem (asset
    // name, element, current container); directory: the cycle about to walk.
    ContainerChunker(context *ctx, workelem *info, nbackdir *directory);

    // True when the walk may go on: no switch was due, or the next container
    // is open and info (and the asset's record) hold it. False when ending or
    // beginning a directory failed; the run is already marked fatal. A failed
    // file-index update fails the asset and throws FbbException.
    bool createChunk();

    // Whether a container of size bytes has reached the limit (never when
    // limit is 0).
    static bool full(uint64_t size, uint64_t limit) { return limit != 0 && size >= limit; }

  private:
    context *ctx;
    workelem *info;
    nbackdir *directory;
};
