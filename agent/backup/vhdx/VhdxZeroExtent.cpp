// A zero run of an image being built.

#include "agent/backup/vhdx/VhdxZeroExtent.h"

VhdxZeroExtent::VhdxZeroExtent(int64_t fileOffset, int64_t length)
    : BuilderExtent(fileOffset, length), zeros(new ZeroStream(length))
{
}

int32_t VhdxZeroExtent::Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count)
{
    zeros->SetPosition(position - diskOffset);
    return zeros->Read(buffer, offset, count);
}
