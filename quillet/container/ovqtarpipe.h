// ovqtarpipe: the writer of the engine's own tar-like stream. Each entry is a
// 512-byte header block with its own field layout (magic "ovq"), then the
// full path, a NUL and the element's security bytes; around it the stub
// data, alternate data and file data regions that the caller fills through
// the slices of addfile. Regular files are padded to 512 bytes; the stream
// ends with two zero blocks.
//
// Thread safety: as pipe_control.
#pragma once

#include "quillet/container/pipe_control.h"

class ovqtarpipe : public pipe_control
{
  public:
    enum : uint32_t { BLOCK = 512, HEADERBYTES = 209 };

    ovqtarpipe(const fileref &output, uint64_t value1, uint64_t value2, const ustring &pathprefix, bool i18n,
               bool nostreamslices, const ustring &ndmpprefix);
    ~ovqtarpipe() override;

    bool fillheader(fileref &header, fileoffset &filesize, fileoffset &altsize, fileoffset &stubsize,
                    const DIRELEM &element, const ustring &path, int ftype, const ustring &linkname,
                    fileoffset startoffset) override;

    // True when the element is a prepared stream slice (sizes set for it).
    bool check_streamslices(fileoffset &filesize, fileoffset &altsize, fileoffset &stubsize,
                            const DIRELEM &element);
    // True for the record of a dedup-compressed file; size its stream size.
    bool check_ovqtardedup(const DIRELEM &element, fileoffset &size);
    // Fills the 512-byte block.
    void fillovqheader(unsigned char *block, const DIRELEM &element, const ustring &realpath, uint32_t extsize,
                       bool hardlink, const ustring &linkname);
    // Pads f with zeros to a multiple of the block size.
    void fillmyblock(fileref &f);
    // The name under which the first instance of a hard-linked inode is written.
    ustring hardlinktarget(const ustring &path) const;

    const ustring &pathprefix() const { return prefix; }
    // The two values given at construction, kept for the owner.
    uint64_t firstvalue() const { return value1; }
    uint64_t secondvalue() const { return value2; }

  private:
    uint64_t value1;
    uint64_t value2;
    ustring prefix;
    bool i18n;
    bool nostreamslices;
    ustring ndmpprefix;
};
