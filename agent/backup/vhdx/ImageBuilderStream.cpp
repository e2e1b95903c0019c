// Opening a disk image builder's stream.
#include "agent/backup/vhdx/ImageBuilderStream.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agentbase/appcommon/ReportedFailure.h"

#include <exception>

// A missing builder is thrown inside the try, so it is logged like a failed Build. Each
// std::exception leaves as a ReportedFailure with its text; other exception types pass through.
BuiltStream *OpenImageBuilderStream(DiskImageFileSpecifcation &image)
{
    try {
        if (!image.builder) throw ReportedFailure("The image has no builder.");
        return image.builder->Build();
    } catch (const std::exception &e) {
        BB_TRACE(5, "DiskImageFileSpecifcation failure, unable to open the builder stream\n");
        throw ReportedFailure(ReportedFailure::textOf(e));
    }
}
