// servlogfile: the service log, a rotating file of the diagnostic log's
// service lines (errors, warnings, numbered information). It keeps the global
// byte position of everything written since it was made, across the
// generations it rotated into, so that a line can be found again by its
// position: in the current file or in the generation (N.001 newest) it was
// rotated into.
//
// Thread safety: none of its own; the diagnostic log calls it under its
// write lock.
#pragma once

#include "quillet/base/debug.h"
#include "quillet/base/ustring.h"

#include <stdint.h>
#include <vector>

class servlogfile
{
  public:
    // Opens name for appending; limit in bytes, generations kept.
    servlogfile(const char *name, int32_t limit, int32_t generations);
    ~servlogfile();
    servlogfile(const servlogfile &) = delete;
    servlogfile &operator=(const servlogfile &) = delete;

    // Writes one formatted line (a line end is added when missing).
    void write(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void writeline(const ustring &line);
    void flush();
    void setrotate(bool on) { file.setrotate(on); }
    // Bytes written since the log was made.
    int64_t position() const;
    // The line holding global position pos: true with the line's own global
    // position and the file it is in now; false for a position never written
    // or in a generation no longer kept.
    bool find(int64_t pos, int64_t &linepos, ustring &filename) const;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    ustring name;                // the current file
    int32_t generations;         // generations kept
    debug::logfile file;         // the owned, rotating file
    uint64_t opensize;           // the current file's size when this object began writing it
    uint64_t firstbase;          // the first file's size when it was opened here
    std::vector<int64_t> starts; // global position where each file began, oldest first
};
