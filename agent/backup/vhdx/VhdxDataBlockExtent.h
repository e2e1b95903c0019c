// One payload block of an image being built: the block's bytes of the
// source disk, read through a window onto the source when the image is read.
//
// Used by the one thread that reads its image.
#pragma once

#include "agent/backup/vhdx/BuilderExtent.h"
#include "agent/backup/vhdx/SubStream.h"

#include <memory>
#include <stdint.h>

class VhdxDataBlockExtent : public BuilderExtent
{
  public:
    // The block at fileOffset; its length is the window's. Takes the window.
    VhdxDataBlockExtent(int64_t fileOffset, SubStream *source);

    void Open() override {}
    int32_t Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count) override;
    void Close() override {}

  private:
    std::unique_ptr<SubStream> source; // the block's window onto the source disk
};
