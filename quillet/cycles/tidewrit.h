// The change-journal interface (Tidewrit: a kernel module and its library
// that journal the changes of a mount between backups). The facility does
// not exist on this platform: every entry point shows "Tidewrit API is not
// supported on this platform." through the output's fatal print (the run is
// then marked failed with exit code 171) and answers its failure value, so a
// run in journal mode stops at its start. Only errortext neither prints nor
// fails the run.
//
// Thread safety: no state; any thread.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>

class tidewrit {
public:
    // The text every entry point shows, newline included.
    static const char *const unsupported;

    // Opens the interface handle.
    static void open();
    // Loads the library; false.
    static bool load();
    // Versions of the kernel module and the library; -1.
    static int32_t version(ustring &module, ustring &library);
    // The value handed to the list-mounts initialisation; -1.
    static int32_t listmounts_value();
    // Starts listing the mounts the journal knows; -1.
    static int32_t listmounts_init(int32_t value);
    // The next mount point; -1.
    static int32_t listmounts_next(ustring &mountpoint);
    // A mount's status (configured, tracked, mounted, session id, journal
    // prefix); -1.
    static int32_t mount_status(const ustring &mountpoint, bool &configured, bool &tracked, bool &mounted,
                                uint64_t &session, ustring &prefix);
    // Puts the mount path in read-only mode for a full backup; -1.
    static int32_t begin_full(const ustring &mountpoint);
    // Puts it back in read/write mode; -1.
    static int32_t end_full(const ustring &mountpoint);
    // The text of a return code: the unsupported text, not printed.
    static ustring errortext(int32_t code);
};
