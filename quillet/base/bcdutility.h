// CBackupBCDUtility: the temporary copy of a Windows boot configuration store
// that a system-state backup reads instead of the locked original. On this
// platform only the naming of the temporary folder and its clean-up take
// effect: there is no folder to export into, so the export does nothing.
//
// Thread safety: one process-wide instance, used by the backup's main thread.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/upath.h"

class CBackupBCDUtility
{
  public:
    // The process-wide instance, made on first use with an empty path.
    static CBackupBCDUtility &instance();

    // tmppath = folder/"fs_bcd_tmp-<local compact time>".
    void setTmpPath(const ustring &folder);
    // Exports the store into the platform's folder; false here (there is none).
    bool exportTmpBCD();
    // The path of the copy of source (exporting first when needed); false when there is no copy.
    bool convert2TempBCDPath(const upath &source, upath &result);
    // Removes the temporary folder; true when it was removed.
    bool clearTmpBCD();
    bool isExported() const { return exported; }
    void setExported(bool value) { exported = value; }
    // A copy of the temporary folder's path.
    upath tmpPath() const { return tmppath; }
    // True when a failed copy of path with exit code is the known boot
    // store case: the path's "/"-joined text, lower-cased, holds
    // "efi\microsoft\boot\bcd" and the code is 6 or 32.
    bool isBCDBackupIssue(const upath &path, int exitcode) const;
    // The folder to export into; false here, with folder left as it is.
    bool getTmpFolder(ustring &folder) const;
    // The platform's folder for the copy; none on this platform (folder emptied).
    static bool exportfolder(int instance, ustring &folder);

    upath tmppath; // the temporary location of the copy
    bool exported; // a successful export was made

  private:
    CBackupBCDUtility() : exported(false) {}
};
