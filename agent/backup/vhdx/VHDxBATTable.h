// The block allocation table of an image being built: one 64-bit word per
// entry (state in bits 0-2, file offset in MiB from bit 20), served as an
// extent at 2 MiB whose length is the table raised to whole MiB.
//
// Used by the one thread that builds and reads its image.
#pragma once

#include "agent/backup/vhdx/BuilderExtent.h"
#include "agent/backup/vhdx/MemoryStream.h"

#include <memory>
#include <stdint.h>
#include <vector>

class VHDxBATTable : public BuilderExtent
{
  public:
    // A zero table of entryCount entries at fileOffset.
    VHDxBATTable(int64_t fileOffset, uint64_t entryCount);

    // Entry index = (offset in MiB << 20) | (state & 0xff).
    void SetEntry(uint64_t index, uint64_t offsetMiB, uint32_t state);
    uint64_t GetEntry(uint64_t index) const;
    // The table's words (BAT length / 8 of them).
    const std::vector<uint64_t> &Entries() const { return entries; }
    // Copies words into the table, as many as both hold.
    void Fill(const uint64_t *words, uint64_t count);
    // Entry count × 8 raised to whole MiB.
    static uint64_t LengthFor(uint64_t entryCount);

    void Open() override;
    int32_t Read(int64_t position, uint8_t *buffer, int32_t offset, int32_t count) override;
    void Close() override;

  private:
    std::vector<uint64_t> entries;        // every word of the region, zero past the entry count
    std::unique_ptr<MemoryStream> stream; // over the table as stored, while open
};
