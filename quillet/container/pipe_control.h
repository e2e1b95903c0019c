// pipe_control: lays out a sequential archive stream (a tar-like stream to
// standard output, a stream descriptor or a disk file) entry by entry. Each
// entry's header is written at once; its data regions are reserved as slices
// of the output that the caller fills later, in any order, and the ordered
// pipe below emits the bytes in offset order. The class keeps the running
// offset, pads to its format's block size, can tee the stream and put a
// buffering thread in front of the output, and says how far the layout runs
// ahead of what the output has written. Subclasses build the headers.
//
// Thread safety: addfile runs under the object's lock, so entries from several
// threads each get one contiguous region; the slices may be filled from any
// thread afterwards. The other operations belong to the owner's thread.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/mtex.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"

#include <stdint.h>

class DIRELEM;

class pipe_control : public countptr
{
  public:
    enum : int32_t { FORMAT_DUMP = 0, FORMAT_OVQTAR = 4 };
    // Entry kinds of addfile.
    enum : int { FTYPE_HARDLINK = 1, FTYPE_SYMLINK = 2 };

    pipe_control(int32_t blocksize, int32_t format, const fileref &output);
    ~pipe_control() override;
    pipe_control(const pipe_control &) = delete;
    pipe_control &operator=(const pipe_control &) = delete;

    // Chooses the output: empty target standard output, " path" a disk file,
    // else a stream descriptor text ("&N", ":port", a path). buffermb > 0 puts
    // a buffering thread of that many MiB in front (not for a disk file).
    // False when the descriptor cannot be opened or wrapped.
    virtual bool init_fileref(const ustring &target, int buffermb, int openoptions, bool pipeflag);
    // Copies every later write to a second destination; false when it fails to open.
    virtual bool tee(const ustring &target);
    // Lays out one entry; the slices receive the reserved regions (spare is
    // never written). False when the header cannot be made.
    virtual bool addfile(const DIRELEM &element, const ustring &path, fileref &dataslice, fileref &altslice,
                         fileref &stubslice, fileref &spareslice, int ftype, const ustring &linkname,
                         fileoffset startoffset);
    // A further data slice of the current entry; not supported here (false).
    virtual bool reserve_more_data(const DIRELEM &element, const ustring &path, int ftype, fileoffset size,
                                   fileref &slice);
    // Ends the stream (padding and two zero blocks); end = the final offset.
    virtual void padd_end(fileoffset &end);
    // Bytes laid out beyond what the output has written (0 without output or
    // before it wrote anything).
    virtual fileoffset reserved_bytes_pending();
    virtual bool output_failed();
    // Builds one entry's header and the sizes to reserve (0: none).
    virtual bool fillheader(fileref &header, fileoffset &filesize, fileoffset &altsize, fileoffset &stubsize,
                            const DIRELEM &element, const ustring &path, int ftype, const ustring &linkname,
                            fileoffset startoffset) = 0;

    bool add_to_curroffset(fileoffset n, const char *region);
    bool set_curroffset(fileoffset value);
    void fillblock();
    void fillblock_ovqtar();

    fileoffset curroffset() const { return curroff; }
    int32_t blocksize() const { return blocksz; }
    int32_t format() const { return formatcode; }
    const fileref &output() const { return out; }
    int32_t pendingpad() const { return pendpad; }

  protected:
    // The output becomes an ordered pipe over stream, behind a buffering
    // thread when buffermb > 0 (which: the form, for the trace).
    void setpipe(FILE *stream, bool closeonend, int buffermb, int which);
    // Writes n zero bytes at curroffset and advances over them.
    void writezeros(int64_t n, const char *region);

    int32_t blocksz;
    int32_t formatcode;
    fileref out;
    fileoffset curroff = 0;
    bool skippadding = true;
    bool suppresssignals = false;
    mtex lock;
    int32_t pendpad = 0;
};
