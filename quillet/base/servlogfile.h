// servlogfile: an append-only text log that rotates itself. When the next
// line would take the current file past the size limit, the file is made
// read-only and moved to its name with ".001", older generations move up by
// one number, those beyond the number kept are deleted, and a fresh file is
// started. The sizes of the old generations are kept (newest first), so a
// position in the whole history of the log (bytes since the start of the
// oldest generation) can be turned back into a generation and an offset, and
// the line there read. The diagnostic log writes its service lines through one.
//
// Thread safety: none of its own; the diagnostic log calls it under its
// write lock.
#pragma once

#include "quillet/base/ustring.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <vector>

// One old generation of a rotating log: path followed by ".NNN".
struct loggeneration {
    ustring path;         // the generation's path
    unsigned long number; // the number after its last '.'
};
// The generations of the log at path (entries of its directory beginning
// with its base name whose last extension is decimal digits), lowest number
// first. Throws unix_exception when the directory cannot be listed.
std::vector<loggeneration> loggenerations(const ustring &path);
// Moves each generation below keep up by one number (removing the others,
// highest first), then path, made read-only (0444), to path.001. A failing
// step throws unix_exception.
void rotatelogfiles(const ustring &path, int32_t keep);

class servlogfile
{
  public:
    // Opens path for appending with a size limit (0: no rotation) and the
    // number of old generations kept, and loads the sizes of the generations
    // there are.
    servlogfile(const char *path, int32_t maxsize, int32_t generations);
    // Opens path for appending, without rotation or history.
    explicit servlogfile(const char *path);
    virtual ~servlogfile();
    servlogfile(const servlogfile &) = delete;
    servlogfile &operator=(const servlogfile &) = delete;

    // Formats one line; rotates first when it would take the file past the
    // limit; adds a line feed unless the text ends with one (an empty text
    // writes one line feed). Without an open file nothing is written.
    virtual void printf(const char *fmt, va_list args);
    virtual void flush();
    // printf with its arguments given directly.
    void print(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // One line as it is (a line feed added when missing), with the rotation check.
    void writeline(const ustring &line);
    // The bytes of text as they are: no formatting, rotation check or line feed.
    void write(const ustring &text);
    // Rotates (when the file is open and there is a limit) and opens the
    // current file: 1, or 0 when it cannot be opened (logged).
    int swap();
    // Bytes in the whole history: old generations plus the current file.
    uint64_t position() const { return pos; }
    // The line that starts at global position a, with next set to the
    // position after it (the start of the next generation when a lies at
    // the end of one); false, next = a, when there is none.
    bool lineat(uint64_t a, uint64_t &next, ustring &line);
    // The generation holding global position a: offset in it, its path
    // (empty: the current file) and its size.
    void finderror(uint64_t a, uint64_t &offset, ustring &genpath, uint64_t &gensize);
    // The start of the line holding global position a and the file it is in
    // now; false for a position not written or no longer kept.
    bool find(int64_t a, int64_t &linepos, ustring &filename);
    // Rotation on or off (on at construction).
    void setrotate(bool on) { rotating = on; }
    bool isopen() const { return file != nullptr; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    void rotatelog();
    void loadhistory();
    void put(const char *text, size_t n, bool newline);

    ustring path;                  // the current file
    int32_t maxsize;               // size limit of the current file; 0: no rotation
    int32_t generations;           // old generations kept
    FILE *file;                    // the current file, unbuffered, or null
    uint64_t cursize;              // bytes in the current file
    uint64_t pos;                  // bytes in the whole history
    char linebuf[1024];            // one formatted line
    std::vector<uint64_t> history; // sizes of the old generations, newest first
    bool keephistory;              // rotations record sizes
    uint64_t historytotal;         // sum of history
    bool rotating;                 // rotation allowed
};
