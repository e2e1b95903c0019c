// parsestream_base / parsestream: the reader of a foreign backup stream (tar,
// pax, ovqtar, NDMP dump). The caller asks for the next entry, gets its
// element with its alternate-data and stub-data buffers, then pulls the
// entry's data with getdata or readdata. The base keeps the byte and
// alignment positions, the error state, a one-entry push-back, the entry's
// in-use extents and the latest modification time seen, and interprets the
// engine's own control attributes of an entry. parsestream reads a real input
// (a stream descriptor, a file or a memory region) and can tee every byte it
// reads to a second descriptor. The header formats plug in through
// parse_tar_header and parse_ovqtar_header.
//
// Thread safety: a parser belongs to one reading thread and takes no lock.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"
#include "quillet/direlem/dataextents.h"
#include "quillet/direlem/direlem.h"
#include "quillet/base/fileref.h"

#include <stdint.h>

class paxrec;

namespace streamformat
{
enum : int32_t {
    NONE = 0, TAR = 1, OVQTAR = 4, PAX = 5, OQPAX = 7, SAVESTREAM = 8, NDMP = 9, GARNETTA = 10, QMSF = 11,
    RAW = 12, ZFS = 13, TIDEWRIT = 14
};
// The code of a stream-format name ("tar", "ovqtar", "dump", ...); -1 when unknown.
int32_t fromname(const ustring &name);
// The primary name of a code ("" for codes without one).
ustring name(int32_t code);
} // namespace streamformat

class parsestream_base : public countptr
{
  public:
    explicit parsestream_base(int32_t format);
    ~parsestream_base() override;

    // The next entry; here the pushed-back one (false when there is none).
    virtual bool getentry(DIRELEMp &element, fileref &altdata, fileref &stubdata);
    // Keeps one entry to be returned by the next getentry.
    virtual void pushback(const DIRELEMp &element, const fileref &altdata, const fileref &stubdata);
    virtual bool haspushback() const { return pushedback; }
    virtual bool poppushback(DIRELEMp &element, fileref &altdata, fileref &stubdata);
    virtual bool atstart() const { return bytepos == 0; }
    // Hands over the link target of the last symbolic link read.
    virtual fileref takelinktarget();
    virtual fileoffset entrystart() const { return bytepos; }
    virtual bool hitend() const { return hitendofstream; }
    virtual bool haserror() const { return errorcount > 0; }
    virtual ustring errortext() const { return lasterror; }
    virtual ustring mappath(const ustring &path) const { return path; }
    // Bytes into buffer: the count, 0 at the end of the input, negative on failure.
    virtual int64_t readdata(void *buffer, int64_t count) = 0;
    // readdata in zero-fill mode; a hole comes back as a zero file in data and 0.
    virtual int64_t readwithholes(void *buffer, int64_t count, fileref &data);
    // size bytes into a new memory file; the count read (0 here).
    virtual int64_t getdata(int64_t size, fileref &buffer, const char *label);
    virtual bool hasextents() const { return false; }

    void set_error(const ustring &text);
    void bytes_externally_read(int64_t n);
    void zero_alignpos();
    void align2blocksize();
    // The control attributes of an entry; false when the entry is not a file.
    bool init(DIRELEM &element, paxrec &attributes, int64_t size);
    void set_maxzerofill(int64_t value);
    // Reads from buf instead of the descriptor; refused once reading began.
    bool setmemorysource(const fileref &buf);
    // Takes t into the maximum changed date unless it lies past the start
    // limit (then warned about as a future time stamp).
    void update_changed_date(uint64_t t, const DIRELEM &element);
    // Start of the backup: times beyond it are not taken (0: no check).
    void setstartlimit(uint64_t start);
    ustring changed_date_key(bool second) const;

    int32_t format() const { return formatcode; }
    fileoffset position() const { return bytepos; }
    fileoffset alignposition() const { return alignpos; }
    int32_t maxzerofill() const { return maxzero; }
    uint64_t maxchangeddate() const { return maxchanged; }
    uint32_t errors() const { return errorcount; }

  protected:
    // One read of the input: the memory region when set, else the descriptor.
    int64_t lowread(int fd, void *buffer, int64_t length);
    // System information after a header (bit 0x10): read and skipped.
    virtual bool readsysteminfo(int64_t size, DIRELEM &element);

    bool hitendofstream = false;
    fileoffset bytepos = 0;
    int32_t formatcode;
    uint32_t errorcount = 0;
    ustring lasterror;
    fileoffset alignpos = 0;
    bool do_padding = true;
    bool zerofilled = false;
    bool zerofillmode = false;
    int32_t maxzero = -1;
    fileref linktarget;
    bool sortdirectories = false;
    bool enableextents = false;
    uint64_t maxchanged = 0;
    uint64_t seconddate = 0;
    bool pushedback = false;
    DIRELEMp pushelement;
    fileref pushalt;
    fileref pushstub;
    fileref memsource;
    fileoffset mempos = 0;
    uint64_t futurestart = 0;
    uint64_t futurelimit = 0;
    int32_t blocksz = 512;
    int32_t options = 0;
};

class parsestream : public parsestream_base
{
  public:
    // input: a stream descriptor text or a path ("" standard input); tee: a
    // descriptor text to copy every byte read to ("" none).
    parsestream(const ustring &input, int32_t format, int32_t blocksize, int openoptions, int32_t options,
                const ustring &tee);
    ~parsestream() override;

    bool getentry(DIRELEMp &element, fileref &altdata, fileref &stubdata) override;
    fileoffset entrystart() const override { return entry_start; }
    int64_t readdata(void *buffer, int64_t count) override;
    int64_t getdata(int64_t size, fileref &buffer, const char *label) override;
    bool hasextents() const override { return extents.count() > 0; }
    virtual void seti18n(bool) {}

    // Reads headers until an entry, the end or an error.
    bool readandparseheader(DIRELEMp &element, fileref &altdata, fileref &stubdata);
    // The in-use extents of the current object (with its total size); its
    // data is then read from its start.
    void setextents(const dataextents &e);

    int inputfd() const { return fd; }
    int32_t blocksize() const { return blocksz; }
    fileoffset objectoffset() const { return objdataoff; }

  protected:
    // Header parsers of the tar family and of ovqtar, given one header block.
    // The tar parser answers the typeflag (0 at the end of the archive, 255
    // for a skipped object, 'g' for a global header); the ovqtar parser
    // answers whether it made an entry and says whether it was a stub entry.
    // Without a parser for the format the stream cannot be read: an error.
    virtual int parse_tar_header(const fileref &block, DIRELEMp &element, fileref &altdata);
    virtual bool parse_ovqtar_header(const fileref &block, DIRELEMp &element, fileref &altdata, bool &isstub);
    // The typeflag; 0 at the end or on an error, 255 for an object to skip.
    int parseheader_tar(const fileref &block, DIRELEMp &element, fileref &altdata);
    bool parseheader_ovqtar(const fileref &block, DIRELEMp &element, fileref &altdata, bool &isstub);
    // The engine's pax attributes into element; false when it is not a file.
    bool parse_pax_records(DIRELEM &element, paxrec &attributes, int64_t size);

    enum { maxpaxnesting = 8 }; // extended headers followed in a row
    int paxnesting = 0;         // extended headers being followed now
    int fd = -1;
    bool issocket = false;
    int teefd = -1;
    bool versionwarned = false;
    fileoffset entry_start = -1;
    fileoffset objdataoff = -1;
    dataextents extents;
    size_t cursor = 0;
};
