// ndmp_catalog: the catalog stream of an NDMP dump read. When the process
// that started the engine passed descriptor 3 ("ndmpcontrol mode"), each
// directory entry the dump reader finds is reported to it as one line:
// prefix, "HD ", the directory's number, a blank, the entry name, a blank,
// suffix and the entry's number.
//
// The reader of descriptor 3 takes one entry per line, so an entry name is
// written with its newlines as "\n" and its backslashes as "\\"; every other
// name goes out unchanged, and the name "/" is written as root.
//
// The dump writer reports its entries through the dumpcatalog interface,
// which the catalog stream implements; handing it to a dumpcontext of a run
// with ndmpcontrol set puts every named entry on descriptor 3.
//
// Thread safety: one catalog belongs to the thread reading the dump.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/fbb/dumpcontext.h"

#include <stdint.h>
#include <stdio.h>

class ndmp_catalog : public dumpcatalog
{
  public:
    ndmp_catalog();
    // Closes the stream.
    ~ndmp_catalog() override;
    ndmp_catalog(const ndmp_catalog &) = delete;
    ndmp_catalog &operator=(const ndmp_catalog &) = delete;

    // Texts empty, nothing enabled; when wanted, opens descriptor 3 if it
    // was passed at program start ("<7367>" on success, warnings "<6042>" or
    // "<6039>" when it could not be or was not passed).
    void open(bool wanted);
    // One HD line when enabled; write errors are not checked.
    void direntry(int directory, const ustring &name, int entry);
    // The dump writer's report of one entry: its HD line.
    void add(int32_t directory, const ustring &name, int32_t inode) override { direntry(directory, name, inode); }
    // Closes the stream when there is one and releases the texts.
    void close();
    // Called by the dump reader around opening and closing; nothing to do.
    void openhook() {}
    void closehook() {}

    // The name as the HD line carries it.
    static ustring linename(const ustring &name);

    bool enabled;   // lines are written only when set
    ustring prefix; // put at the start of every line
    ustring suffix; // put before the last number of a line
    FILE *file;     // the stream over descriptor 3, or null
};
