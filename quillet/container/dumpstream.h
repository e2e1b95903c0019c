// NDMP dump streams (BSD dump records with NetApp ACL words): the output pipe
// of a dump stream, the converter of a stored dump file record back into the
// plain file, and the decoder of the owner inode of an NT-stream directory.
//
// Thread safety: each object belongs to one thread.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/container/pipe_control.h"
#include "quillet/io/fileref.h"

#include <stdint.h>

namespace dumpstream
{
// The output pipe of a dump stream: it makes no entry headers (addfile is
// refused), the stream passes through as reserved data slices.
class pipectrl : public pipe_control
{
  public:
    explicit pipectrl(const fileref &output) : pipe_control(1024, FORMAT_DUMP, output) {}

    bool fillheader(fileref &header, fileoffset &filesize, fileoffset &altsize, fileoffset &stubsize,
                    const DIRELEM &element, const ustring &path, int ftype, const ustring &linkname,
                    fileoffset startoffset) override;
    // The next size bytes of the output as a slice at the current offset.
    bool reserve_more_data(const DIRELEM &element, const ustring &path, int ftype, fileoffset size,
                           fileref &slice) override;
};

// The owner inode of a directory named "..._ntstreams_<digits>": base 32,
// least significant digit first; 0 for no such name, a bad digit (warned
// about) or a sum that turns negative.
int32_t ntstreams_owner(const ustring &name);
} // namespace dumpstream

// Turns a stored file record (headers, continuation headers and the blocks
// present) back into the plain file: the caller feeds each header to
// parsefileheader and follows get_next_action.
class crossplatform_ctl
{
  public:
    enum : int { ACTION_COPY = 0, ACTION_HOLE = 1, ACTION_HEADER = 2, ACTION_DONE = 3 };

    explicit crossplatform_ctl(const ustring &path);

    // One 1024-byte header of the record (its first c_count block entries are
    // used); size out is its di_size. False for
    // a buffer not in memory, shorter than a header, or of another inode.
    bool parsefileheader(const fileref &header, int32_t inode, int64_t &size);
    // The next step: copy or hole of nbytes from backuploc to fileloc, read
    // the next header at backuploc, or done.
    int get_next_action(int64_t &backuploc, int64_t &fileloc, int32_t &nbytes);
    void dump() const;

    void set_backup_size(int64_t n) { m_backup_size = n; }
    int64_t backup_loc() const { return m_backup_loc; }
    int64_t outfile_size() const { return m_outfile_size; }

  private:
    int64_t m_backup_size = 0;
    int64_t m_backup_loc = 0;
    int64_t m_outfile_size = 0;
    int64_t m_outfile_loc = 0;
    int32_t m_hdr_loc = 512; // no header parsed yet
    int32_t m_count = 0;
    unsigned char m_addr[512] = {};
    ustring m_path;
};
