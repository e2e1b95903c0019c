// mtfread: walks a System State backup file in Microsoft Tape Format 1.00a:
// checks the descriptor blocks, lists data sets, directories and files, skips
// every data stream and, unless told otherwise, sets the Last Access Date of
// every file descriptor block to zero in place. It extracts nothing.
//
// The file is outside input: every field is read only from bytes that lie in
// the reader's buffer, and a stream that claims to run past the end of the
// file is an error.
//
// Thread safety: one reader belongs to one thread.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>

#include <string>
#include <vector>

struct mtfoptions {
    int32_t verbosity = 0;      // bit 0 block details, bit 1 trace lines
    int32_t debuglevel = 0;
    int32_t printnames = 0;     // debug line per file with its path
    int32_t zeroaccess = 1;     // zero the access dates in place
    uint64_t tapeblocksize = 1024; // 0: the size of the first read

    // The options as the backup run takes them from the debug slot x10.
    static mtfoptions fromslot(int32_t x10);
};

class mtfread
{
  public:
    enum : uint32_t { BUFSIZE = 65536 };

    explicit mtfread(const mtfoptions &options = mtfoptions());
    ~mtfread();
    mtfread(const mtfread &) = delete;
    mtfread &operator=(const mtfread &) = delete;

    // Opens the file for reading and update.
    bool openfile(const ustring &path);
    // True when the media begins with a valid TAPE block and its first data
    // set's SSET was found.
    bool openMedia();
    // Reads every data set; false after an error (<7876>).
    bool processMedia();

    // What the walk saw.
    uint32_t datasets() const { return datasetcount; }
    uint32_t fileheaders() const { return fileheadercount; }
    uint32_t blocksread() const { return blockcount; }
    uint32_t logicalblocksize() const { return lbs; }
    const std::vector<std::string> &files() const { return names; }
    const std::vector<std::string> &directories() const { return dirs; }

    // The text of a TAPE_ADDRESS string of the block at p (avail bytes there):
    // empty for a size of 0 or above 256 or one that lies past avail; Unicode
    // narrowed to its low bytes, zero units becoming '/'.
    static std::string blockstring(const unsigned char *p, uint32_t avail, uint8_t stringtype, uint32_t addroff);
    // A tape string (string type 2: UTF-16 little-endian, else 8-bit) as an
    // 8-bit text in a buffer of 256 bytes that the next conversion on the
    // same thread overwrites. Empty for a length of 0 or above 255; type 2
    // keeps the first byte and the low byte of every further whole unit, a
    // zero one becoming '/'.
    static const char *tapestring(uint8_t stringtype, uint32_t length, const unsigned char *bytes);

  private:
    // At least n bytes from the current position in the buffer; false at the
    // end of the file (the end flag is then set) or on an error.
    bool ensure(uint32_t n);
    // Moves the position forward n bytes (seeking past the buffer); false at
    // or past the end of the file.
    bool consume(uint64_t n);
    // As much of one logical block as the file still holds.
    void ensureblock();
    const unsigned char *cur() const { return buf.data() + pos; }
    uint32_t avail() const { return buflen - pos; }
    // A valid descriptor block at the position (of type want, or any when null).
    bool checkdb(const char *want);
    bool checkstream();
    bool skipheader();
    int skipstream(const char *label);
    int readdataset(bool withsset);
    int processtape();
    int processdirb();
    int processfile();

    mtfoptions opts;
    int fd = -1;
    ustring path;
    std::vector<unsigned char> buf;
    uint32_t buflen = 0;    // bytes held
    uint32_t pos = 0;       // current position in the buffer
    uint64_t bufstart = 0;  // file offset of buf[0]
    uint64_t filesize = 0;
    uint32_t lbs = 0;       // Format Logical Block Size
    bool endflag = false;
    uint16_t compression = 0;
    bool filecompressed = false;
    uint32_t blockcount = 0;
    uint32_t fileheadercount = 0;
    uint32_t datasetcount = 0;
    std::string currentdir;
    std::vector<std::string> names;
    std::vector<std::string> dirs;
};
