// zqr_slicer: one file of a replication between two appliances. It chooses
// how the file travels (whole by file copy, or cut into slices), cuts it into
// slice records for the replication threads, and after the copies stitches
// the target slices into the target file and removes the slice files. Also
// here: the file and slice records that the replicator, the slicers and the
// replication threads share, and the kinds of replication.
//
// Thread safety: a slicer is planned on the thread that plans the replication
// and later joined and cleaned on the replicator's thread, never by two
// threads at once; the threads get copies of its slice records.
#pragma once
#include "quillet/base/countptr.h"
#include "quillet/base/ustringlist.h"
#include "zqrmgr/zqrapicalls.h"

#include <stdint.h>
#include <vector>

class ZQRInstance;

// How one piece travels.
enum : uint32_t {
    ZQR_REPL_MFR = 0,   // the whole file by file copy
    ZQR_REPL_VSR = 1,   // the whole file by file copy (chosen for synthesis reasons)
    ZQR_REPL_NCR = 2,   // source slice files cut by synthesis, each copied whole
    ZQR_REPL_RANGE = 3, // each region copied straight into a target slice file
};

// dir '/' name.
ustring zqr_slash_join(const ustring &dir, const ustring &name);

// The name of a kind in messages.
const char *zqr_repl_kind_name(uint32_t kind);

// The two trace switches of the replication classes, from the appliance
// diagnostics word: detailed (bit 30) and summary (bit 4, or bit 30).
struct zqr_repl_trace {
    bool detailed;
    bool summary;
    zqr_repl_trace();
};

// A debug line (level 6) of the replication classes on log.
void zqr_repl_debug(ILog *log, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The storage-unit rules of a replication request, logged at level on
// failure: no unit of the four pairs is empty, a source and its working
// directory share a unit, and so do target and targetWork.
bool zqr_repl_units_ok(ILog *log, int level, const zqrpath &source, const zqrpath &target,
                       const zqrpath &sourceWork, const zqrpath &targetWork);

// One source file of a replication, in the order of the name lists.
struct zqr_filerecord {
    ustring sourceUnit; // source storage unit
    ustring name;       // as in the source name list
    uint32_t mtime;     // modification time on the source
    uint64_t size;      // bytes
    ustring fullPath;   // source directory '/' name
    bool fss;           // fixed-size segments (set by getReplicationType)
};

// One piece to copy.
struct zqr_slicerecord {
    ustring sourceUnit; // source storage unit
    ustring targetUnit; // target working storage unit
    ustring sourcePath; // source slice file (NCR), else the full source path
    ustring targetPath; // target slice file (sliced kinds), else the final target path
    uint64_t length;    // bytes
    uint64_t offset;    // of the piece in the source file (0 for whole files)
    uint32_t kind;      // ZQR_REPL_*
    bool first;         // slice #0 of a sliced file
    bool fss;           // the file's FSS flag for sliced files
};

class zqr_slicer : public countptr
{
  public:
    // sliceLength > 0; bits are the control bits (0 to 15).
    zqr_slicer(ILog *log, uint64_t sliceLength, uint32_t bits);
    ~zqr_slicer() override;

    // Keeps the sessions, pairs and the file of index; false (logged) for an
    // empty storage unit or units that must match and differ.
    bool initialize(ZQRInstance *source, ZQRInstance *target, const zqrpath &sourceDir,
                    const zqrpath &baseDir, const zqrpath &sourceWork, const zqrpath &targetWork,
                    std::vector<zqr_filerecord> *files, const stringlist &targetNames, uint32_t index);
    // The kind of this slicer's file; sets its FSS flag.
    uint32_t getReplicationType();
    // Once: cuts the file into records, appended to list only when all were made.
    bool chop(std::vector<zqr_slicerecord> &list, bool go);
    // Once: stitches the target slices into the target file.
    bool join(bool skip);
    // Removes the slice files of side 0 (target) or 1 (source).
    bool clean(int side);

    uint32_t id() const { return m_Id; }
    bool chopFailed() const { return m_ChopFailed; }
    const std::vector<zqr_slicerecord> &slices() const { return m_Slices; }

  private:
    zqr_filerecord &file() { return (*m_Files)[m_Index]; }
    ustring targetFinalPath() const;

    ILog *m_Log;                      // not owned
    uint64_t m_SliceLength;           // bytes of a full slice
    uint32_t m_Bits;                  // control bits
    ZQRInstance *m_Source, *m_Target; // main sessions, not owned
    zqrpath m_SourceDir, m_SourceWork, m_TargetWork;
    stringlist m_TargetNames;             // target name list
    uint32_t m_Index;                     // this file's index
    std::vector<zqr_filerecord> *m_Files; // the replicator's records, not owned
    std::vector<zqr_slicerecord> m_Slices;
    bool m_Chopped, m_Joined, m_ChopFailed;
    uint32_t m_Id; // from 1, process-wide
    zqr_repl_trace m_Trace;
};

typedef refcounter<zqr_slicer> zqr_slicerp;
