// Opening a disk image builder's stream.
#include "agent/backup/vhdx/ImageBuilderStream.h"

#include "agent/backup/bbcapture/BBTrace.h"

#include <exception>

BuiltStream *OpenImageBuilderStream(DiskImageFileSpecifcation &image)
{
    try {
        if (!image.builder) throw std::exception();
        return image.builder->Build();
    } catch (const std::exception &) {
        BB_TRACE(5, "DiskImageFileSpecifcation failure, unable to open the builder stream\n");
        throw std::exception();
    }
}
