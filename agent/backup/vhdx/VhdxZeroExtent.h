// A run of zeros that an image lays out on purpose (the unused end of the
// header section, the log region, the rest of the metadata region), so that
// its bytes are written like every other structure of the image. It owns
// its zero stream, as the builders that list it are gone before it is read.
//
// Used by the one thread that reads its image.
#pragma once

#include "agent/backup/vhdx/BuilderExtent.h"
#include "agent/backup/vhdx/ZeroStream.h"

#include <memory>
#include <stdint.h>

class VhdxZeroExtent : public BuilderExtent
{
  public:
    VhdxZeroExtent(int64_t fileOffset, int64_t length);

    void Open() override {}
    int32_t Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count) override;
    void Close() override {}

  private:
    std::unique_ptr<ZeroStream> zeros; // of the extent's length
};
