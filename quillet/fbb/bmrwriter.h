// bmrwriter: one entry of a disaster-recovery asset's writer list, as the
// backup front end hands it over: the writer's name and the file holding its
// metadata (JSON text written by the writer).
//
// Thread safety: a plain value; readmetadata only reads the file.
#pragma once

#include "quillet/base/ustring.h"

class bmrwriter
{
  public:
    bmrwriter() = default;
    bmrwriter(const ustring &name, const ustring &file) : name(name), file(file) {}

    // The text of the metadata file; false (text unchanged) when it cannot be read.
    bool readmetadata(ustring &text) const;

    ustring name; // the writer's name ("HostInfo", "CriticalVolumesMapping", "NTDS" ...)
    ustring file; // its metadata file
};
