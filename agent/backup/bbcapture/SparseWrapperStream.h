// SparseWrapperStream: a sparse view of another stream over an extent list
// (a volume's used or changed ranges). Reads and positioning go to the
// wrapped stream; the allocation questions are answered from the list.
#pragma once

#include "agent/backup/bbcapture/Stream.h"

class SparseWrapperStream : public SparseStream
{
  public:
    // wrapped is borrowed and never null; extents is copied (it may be empty).
    SparseWrapperStream(Stream *wrapped, int32_t reserved, const std::vector<DiskExtent> &extents);

    bool CanRead() override { return wrapped->CanRead(); }
    void SetPosition(int64_t p) override { wrapped->SetPosition(p); }
    int64_t GetPosition() override { return wrapped->GetPosition(); }
    int64_t GetLength() override { return wrapped->GetLength(); }
    bool CanSeek() override { return wrapped->CanSeek(); }
    bool CanWrite() override { return wrapped->CanWrite(); }
    // Leaves the wrapped stream open.
    void Close() override {}
    void Flush() override { wrapped->Flush(); }
    int32_t Read(uint8_t *buffer, int32_t offset, int32_t count) override
    {
        return wrapped->Read(buffer, offset, count);
    }
    int64_t Seek(int64_t offset, int32_t origin) override { return wrapped->Seek(offset, origin); }
    void SetLength(int64_t n) override { wrapped->SetLength(n); }
    int32_t Write(const uint8_t *buffer, int32_t offset, int32_t count) override
    {
        return wrapped->Write(buffer, offset, count);
    }
    // The own list when it is not empty; else, once, the wrapped sparse stream's allocation or the
    // whole wrapped stream as one range, kept as the own list from then on.
    std::vector<DiskExtent> GetAllocatedExtents() override;
    // The own list.
    std::vector<DiskExtent> &GetExtentList() override { return extents; }

  private:
    Stream *wrapped;                 // borrowed
    [[maybe_unused]] int32_t reserved; // always 0; kept as the constructor was given it
    std::vector<DiskExtent> extents; // owned copy
};
