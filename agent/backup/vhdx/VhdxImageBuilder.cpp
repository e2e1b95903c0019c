// The VHDX image builder front.

#include "agent/backup/vhdx/VhdxImageBuilder.h"

#include "agent/backup/vhdx/VHDxDiffDiskBuilder.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "liblocal/kp_encoding.h"

// Prepares image file records in three forms that share the disk size, the image GUID and the
// "VHDX" format name and differ in the builder attached. Each create call also puts the GUID into
// the caller's attributes and remembers its builder, so GetImageAttributes has something to report
// only after a create call of the matching kind.
VhdxImageBuilder::VhdxImageBuilder(SparseStream *source, uint64_t fallbackLength, const Guid &imageGuid)
    : source(source), fallbackLength(fallbackLength), imageGuid(imageGuid)
{
}

uint64_t VhdxImageBuilder::DiskSize() const
{
    return source != nullptr ? uint64_t(source->GetLength()) : fallbackLength;
}

void VhdxImageBuilder::AddGuidAttribute(std::map<std::string, std::string> &attributes) const
{
    wchar_t wide[GUID_TEXT_SIZE] = {};
    GuidToWString(&imageGuid, wide);
    // A character takes at most four bytes in UTF-8, so four times the wide size holds any GUID
    // text and its terminator.
    char text[4 * GUID_TEXT_SIZE] = {};
    size_t length = 0;
    kp_wcs_to_utf8s(text, wide, sizeof text, &length);
    attributes.emplace("VHDX_GUID", text);
}

DiskImageFileSpecifcation *VhdxImageBuilder::Dynamic(std::map<std::string, std::string> &attributes,
                                                     Stream *previousImage)
{
    uint64_t size = DiskSize();
    AddGuidAttribute(attributes);
    auto *record = new DiskImageFileSpecifcation;
    dynamic = new VHDxDynamicDiskBuilder(source, VHDX_BLOCK_SIZE, size, 4 * GetVhdxLogicalSectorSize(),
                                         imageGuid, previousImage);
    record->formatName = L"VHDX";
    // The record takes ownership here while dynamic keeps a plain pointer to the same builder.
    // Destroying the record leaves that pointer dangling, and a later dynamic create call replaces
    // it.
    record->builder.reset(dynamic);
    return record;
}

DiskImageFileSpecifcation *VhdxImageBuilder::CreateDynamic(std::map<std::string, std::string> &attributes)
{
    return Dynamic(attributes, nullptr);
}

DiskImageFileSpecifcation *
VhdxImageBuilder::CreateDynamicOverCopy(std::map<std::string, std::string> &attributes, Stream *previousImage)
{
    return Dynamic(attributes, previousImage);
}

DiskImageFileSpecifcation *
VhdxImageBuilder::CreateDifferencing(const std::map<std::wstring, std::wstring> &parentLocator,
                                     std::map<std::string, std::string> &attributes)
{
    uint64_t size = DiskSize();
    AddGuidAttribute(attributes);
    auto *record = new DiskImageFileSpecifcation;
    differencing = new VHDxDiffDiskBuilder(source, VHDX_BLOCK_SIZE, size, 4 * GetVhdxLogicalSectorSize(),
                                           parentLocator, imageGuid);
    record->formatName = L"VHDX";
    record->builder.reset(differencing);
    return record;
}

// Without a builder of the wanted kind both maps stay untouched. Because emplace does not
// overwrite, a "VHDX_GUID" that the create call put into the same map survives the copy.
void VhdxImageBuilder::GetImageAttributes(bool wantDifferencing,
                                          std::map<std::string, std::string> &attributes,
                                          std::map<std::wstring, std::wstring> *wide) const
{
    const BbbPropertyStore *store = nullptr;
    if (wantDifferencing && differencing != nullptr)
        store = &differencing->Properties();
    else if (!wantDifferencing && dynamic != nullptr)
        store = &dynamic->Properties();
    if (store == nullptr) return;
    for (const auto &entry : store->narrow)
        attributes.emplace(entry.first, entry.second);
    if (wide != nullptr)
        for (const auto &entry : store->wide)
            wide->emplace(entry.first, entry.second);
}
