// The block allocation table extent of an image being built.

#include "agent/backup/vhdx/VHDxBATTable.h"

#include "agent/backup/vhdx/VhdxRecords.h"

uint64_t VHDxBATTable::LengthFor(uint64_t entryCount)
{
    return VhdxRoundUp(entryCount * 8, VHDX_MIB);
}

VHDxBATTable::VHDxBATTable(int64_t fileOffset, uint64_t entryCount)
    : BuilderExtent(fileOffset, int64_t(LengthFor(entryCount))), entries(LengthFor(entryCount) / 8, 0)
{
}

void VHDxBATTable::SetEntry(uint64_t index, uint64_t offsetMiB, uint32_t state)
{
    entries.at(index) = (offsetMiB << 20) | (state & 0xff);
}

uint64_t VHDxBATTable::GetEntry(uint64_t index) const
{
    return entries.at(index);
}

void VHDxBATTable::Fill(const uint64_t *words, uint64_t count)
{
    for (uint64_t i = 0; i < count && i < entries.size(); i++)
        entries[i] = words[i];
}

void VHDxBATTable::Open()
{
    uint8_t *serialized = new uint8_t[size_t(length)]();
    for (size_t i = 0; i < entries.size(); i++)
        VhdxPut64(serialized, 8 * i, entries[i]);
    stream.reset(new MemoryStream(true, true, true, length, serialized, 1));
}

int32_t VHDxBATTable::Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count)
{
    stream->SetPosition(position - diskOffset);
    return stream->Read(buffer, offset, count);
}

void VHDxBATTable::Close()
{
    stream.reset();
}
