// filerefpipe: a pipe file object whose ordered output goes into another file
// object instead of a descriptor. When the media layer opens a container for
// writing on the appliance from a media description, the container writes
// through one of these over the appliance write file. It cannot be read.
// Failures of the target are its own: the error query and commit answer
// what the target answers, so a failed write is never taken for success.
//
// Thread safety: as filepipebase (puts from any thread, dumps under its lock).
#pragma once

#include "quillet/io/filepipe.h"

class filerefpipe : public filepipebase
{
  public:
    // target receives everything written.
    filerefpipe(const fileref &target, bool ntfsconvert, bool macfilter);
    ~filerefpipe() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    ustring desc() const override { return ustring("filerefpipe"); }
    // Appends the chunk to the target.
    void dump(const fileref &chunk) override;
    // A copy of n bytes written at offset of the target; n.
    int32_t writefile(uint32_t n, fileoffset offset, const void *src) override;
    // Not supported: -1.
    int32_t readfile(uint32_t n, fileoffset offset, void *dst) override;
    int32_t readfilenext(uint32_t n, void *dst) override;
    // True when the target has failed or a chunk overlapped written bytes.
    bool iserror(uint32_t level) const override;
    // The target's commit; false when anything failed.
    bool commit() override;
    const fileref &gettarget() const { return target; }

  private:
    fileref target;
};
