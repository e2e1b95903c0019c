// zqr_parallelrestoreutils: the files that parallel restore streams read.
// When several restore streams of one process read the same backup file on
// the appliance, each further stream gets a clone of that file of its own,
// made on the appliance by synthesis, so that the streams do not compete for
// one file. The object keeps the files handed out, reuses free ones, and
// deletes the clones when their appliance handle is closed. The session
// manager owns one and calls it around read-stream opens, stream closes and
// handle closes.
//
// Thread safety: every operation holds the object's mutex for its whole run,
// appliance calls included; any thread may call.
#pragma once
#include "quillet/base/countptr.h"
#include "quillet/base/mtex.h"
#include "quillet/base/ustring.h"

#include <map>
#include <stdint.h>

class zqr_parallelrestoreutils : public countptr
{
  public:
    zqr_parallelrestoreutils();
    ~zqr_parallelrestoreutils() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Once only: the three switches.
    void initialize(bool enabled, bool optimized, bool multi);
    // The path the stream is to open for base (the base file, a free earlier
    // file or a new clone); *fileId names this request for associate.
    ustring getRestoreFile(int32_t handle, const ustring &base, uint64_t size, uint32_t *fileId);
    // Records the stream opened for the request fileId.
    void associate(int32_t handle, const ustring &base, int32_t stream, uint32_t fileId);
    // The file of a closing stream becomes free for reuse.
    void releaseRestoreFile(int32_t handle, int32_t stream);
    // Deletes the clones of a closing handle and drops its entries.
    void finalize(int32_t handle);

    // Entries held now (all handles).
    size_t entryCount();

  private:
    struct entry {
        int32_t handle;
        ustring fileName; // the path handed out
        ustring baseFile;
        uint32_t fileId;
        int32_t stream; // 0 until associated and after release
        bool clone;
        bool free;
        uint32_t useCount;
    };
    struct lessnocase {
        bool operator()(const ustring &a, const ustring &b) const { return a.lessnocase(b); }
    };
    typedef std::multimap<ustring, entry, lessnocase> entrymap;

    ustring PossiblyCloneFile(int32_t handle, const ustring &base, uint64_t size, bool firstUse,
                              bool &cloned);
    void debugline(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    mtex m_Lock;
    bool m_Enabled, m_Optimized, m_Multi, m_Initialized;
    uint32_t m_MaxActive, m_Current, m_MaxCloned, m_TotalCloned;
    entrymap m_Entries; // by base path, letter case ignored in the order only
    bool m_Debug;       // diagnostics bit 25 or 4
};

typedef refcounter<zqr_parallelrestoreutils> zqr_parallelrestoreutilsp;
