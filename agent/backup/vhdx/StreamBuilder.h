// The roots of the image builders. A StreamBuilder describes an image as a
// list of extents that produce their bytes on demand; Build sorts them and
// wraps them in a BuiltStream, so that an image of many gigabytes is streamed
// and never assembled. A DiskImageBuilder names the builder of a whole image
// file. Range is the run record the builders share.
//
// Thread safety: a builder runs on the thread that calls it.
#pragma once

#include "agent/backup/vhdx/BuilderExtent.h"

#include <map>
#include <memory>
#include <stdint.h>
#include <string>
#include <vector>

class BuiltStream;

class StreamBuilder
{
  public:
    virtual ~StreamBuilder();
    // Fills the image length in bytes and appends the image's extents (heap objects whose
    // ownership passes to the caller).
    virtual void CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents) = 0;
    // A new built stream over the image, owned by the caller; the extents belong to it from then
    // on. Any failure is logged, the extents made so far deleted, and a plain std::exception thrown.
    virtual BuiltStream *Build();
};

// The image to be built: its format's name and the builder that builds it. The caller owns the
// record and the builder in it.
struct DiskImageFileSpecifcation {
    std::wstring formatName;                // such as L"VHDX"
    std::unique_ptr<StreamBuilder> builder; // builds the image
};

class DiskImageBuilder
{
  public:
    virtual ~DiskImageBuilder();
    // The image file record of a dynamic image; the builder's properties are added to attributes.
    virtual DiskImageFileSpecifcation *CreateDynamic(std::map<std::string, std::string> &attributes) = 0;
    // An image file record of the builder's own choosing, or null when it has none.
    virtual DiskImageFileSpecifcation *CreateImageFile() = 0;
};

// An offset and a length, held by value in vectors of runs.
template <typename O, typename L> struct Range {
    O offset = 0; // first unit of the run
    L length = 0; // units in the run

    Range() = default;
    Range(O offset_, L length_) : offset(offset_), length(length_) {}
    Range(const Range &) = default;
    Range &operator=(const Range &) = default;
    virtual ~Range() = default;
};
