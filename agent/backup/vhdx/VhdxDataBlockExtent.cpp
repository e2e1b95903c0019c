// A payload block extent of an image being built.

#include "agent/backup/vhdx/VhdxDataBlockExtent.h"

#include "liblocal/debug.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_numtext.h"

// Turns a position in the image into one inside the block's window by subtracting diskOffset, then
// lets the window do the read.
VhdxDataBlockExtent::VhdxDataBlockExtent(int64_t fileOffset, SubStream *source)
    : BuilderExtent(fileOffset, source->GetLength()), source(source)
{
}

int32_t VhdxDataBlockExtent::Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count)
{
    if (Debug > 4 || (KpTrace & 0x10)) {
        char within[65], at[65];
        debugprintf("%s offset : %s, diskOffset : %s.\n", KP_FUNC,
                    kp_int64str_buf(within, position - diskOffset), kp_int64str_buf(at, position));
    }
    // With diskOffset 4194304, a read at position 4194816 starts at byte 512 of the window.
    source->SetPosition(position - diskOffset);
    return source->Read(buffer, offset, count);
}
