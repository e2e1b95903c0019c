// The opening of a disk image's stream from its image file record: what the
// image writers copy into the save stream or an appliance file.
#pragma once

#include "agent/backup/vhdx/BuiltStream.h"
#include "agent/backup/vhdx/StreamBuilder.h"

// The stream the image file's builder builds (owned by the caller). A
// builder that fails is logged and thrown as a plain std::exception.
BuiltStream *OpenImageBuilderStream(DiskImageFileSpecifcation &image);
