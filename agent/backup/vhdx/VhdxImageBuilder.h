// The front of the VHDX image builders that the block save talks to: it
// takes the disk an image is made of, makes the image GUID one of the
// backup's attributes, and hands back the image file record whose builder lays
// out a dynamic image (plain or over a copy of the previous image) or a
// differencing one; afterwards it reports the image's attributes.
//
// Used by the one thread that builds the image. The builders it hands out
// belong to their image file records; it only remembers the last of each
// kind, so the record must outlive the GetImageAttributes call.
#pragma once

#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/StreamBuilder.h"

#include <map>
#include <stdint.h>
#include <string>

class VHDxDiffDiskBuilder;
class VHDxDynamicDiskBuilder;

class VhdxImageBuilder : public DiskImageBuilder
{
  public:
    // source may be null: the image then has fallbackLength bytes and no payload.
    VhdxImageBuilder(SparseStream *source, uint64_t fallbackLength, const Guid &imageGuid);

    // A plain dynamic image; adds "VHDX_GUID" to attributes when absent.
    DiskImageFileSpecifcation *CreateDynamic(std::map<std::string, std::string> &attributes) override;
    // A dynamic image written over previousImage, a copy of the previous
    // image of the volume (blocks it holds keep their places).
    DiskImageFileSpecifcation *CreateDynamicOverCopy(std::map<std::string, std::string> &attributes,
                                                     Stream *previousImage);
    // A differencing image with the given parent locator entries.
    DiskImageFileSpecifcation *CreateDifferencing(const std::map<std::wstring, std::wstring> &parentLocator,
                                                  std::map<std::string, std::string> &attributes);
    // None: null.
    DiskImageFileSpecifcation *CreateImageFile() override { return nullptr; }
    // Copies the last differencing (differencing true) or dynamic builder's
    // attributes into attributes, and its wide ones into *wide when given;
    // keys already there keep their values.
    void GetImageAttributes(bool differencing, std::map<std::string, std::string> &attributes,
                            std::map<std::wstring, std::wstring> *wide = nullptr) const;
    // Adds "VHDX_GUID" = the image GUID's text form when absent.
    void AddGuidAttribute(std::map<std::string, std::string> &attributes) const;

  private:
    uint64_t DiskSize() const;
    DiskImageFileSpecifcation *Dynamic(std::map<std::string, std::string> &attributes, Stream *previousImage);

    SparseStream *source;                        // the disk, or null
    uint64_t fallbackLength;                     // the disk size without a source
    Guid imageGuid;                              // data-write GUID and "VHDX_GUID"
    VHDxDynamicDiskBuilder *dynamic = nullptr;   // the last dynamic builder (its record owns it)
    VHDxDiffDiskBuilder *differencing = nullptr; // the last differencing builder (likewise)
};
