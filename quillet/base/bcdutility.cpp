// The boot-configuration copy: its temporary folder, the (absent) export and
// the clean-up.
#include "quillet/base/bcdutility.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/datetime.h"
#include "quillet/base/debug.h"
#include "quillet/base/oqspawn.h"
#include "quillet/base/outputroute.h"

#include <unistd.h>

// Hands a backup the path of a temporary copy of the boot store, with the state kept in one shared
// instance. setTmpPath only names the folder; convert2TempBCDPath asks for an export unless the
// exported flag is already set, and clearTmpBCD drops that flag once the folder is gone. Because
// getTmpFolder returns false, the export's command is not run.
CBackupBCDUtility &CBackupBCDUtility::instance()
{
    static CBackupBCDUtility one;
    return one;
}

bool CBackupBCDUtility::getTmpFolder(ustring &) const
{
    return false;
}

bool CBackupBCDUtility::exportfolder(int, ustring &folder)
{
    folder = ustring();
    return instance().getTmpFolder(folder);
}

// Both conditions must hold: a matching path with code 5 gives false. Each call is logged,
// whatever the answer.
bool CBackupBCDUtility::isBCDBackupIssue(const upath &path, int exitcode) const
{
    ustring text = path.image('/').tolower();
    bool result = text.find(ustring("efi\\microsoft\\boot\\bcd")) >= 0 && (exitcode == 6 || exitcode == 32);
    debug::print("%s() bcd file path=(%s) : exit code=(%d) and bRet=(%d)", KP_FUNC, text.c_str(), exitcode,
                 result ? 1 : 0);
    return result;
}

// Neither creates the folder nor touches exported, so a flag set earlier still applies to the new
// path.
void CBackupBCDUtility::setTmpPath(const ustring &folder)
{
    ustring name = ustring::sprintf("%s-%s", "fs_bcd_tmp", datetime::now().to_compact_string(false).c_str());
    tmppath = upath(ustring::pathjoin(folder, name), upath::unixkind);
}

bool CBackupBCDUtility::exportTmpBCD()
{
    ustring folder, outdata;
    int code = 0;
    if (exportfolder(0, folder)) {
        tmppath = upath(folder, upath::unixkind);
        upath target(tmppath, "bcd");
        ustring exe = ustring::concat("%SystemRoot%\\system32\\", "bcdedit.exe");
        debug::print("%s() bcdedit utility exepath=(%s)", KP_FUNC, exe.c_str());
        arglist args;
        args.exename("bcdedit.exe");
        args.add("/export");
        args.addarg(target.image('/'), true, -1);
        fileref out, err;
        code = oqspawn::run_and_wait(upath(exe), args, out, err);
        out.getdata(outdata);
        if (code != 0) {
            outputroute::print(1, "Failed to export bcd file to temporary location");
        } else {
            exported = true;
            outputroute::print(3, "Exported bcd file to temporary location");
        }
    }
    debug::print("%s() Completed with outData=(%s), return_exit_code=(%d) and bRet=(%d)", KP_FUNC,
                 outdata.c_str(), code, (int)exported);
    // Returns the flag, not this call's outcome: after setExported(true) the answer is true even
    // when no folder was available.
    return exported;
}

bool CBackupBCDUtility::convert2TempBCDPath(const upath &source, upath &result)
{
    // On failure result keeps the value the caller passed in.
    if (!exported && !exportTmpBCD()) return false;
    result = upath(tmppath, source.stripdir());
    result.settrailingsep(false);
    debug::print("%s() pathOld=(%s) pathNew=(%s)", KP_FUNC, source.image('/').c_str(),
                 result.image('/').c_str());
    return true;
}

bool CBackupBCDUtility::clearTmpBCD()
{
    // rmdir removes only an empty directory; on failure exported stays as it was, so later
    // conversions still use the same folder.
    int rc = rmdir(tmppath.image('/').c_str());
    if (rc == 0) exported = false;
    debug::print("%s return (%d)", KP_FUNC, rc);
    return rc == 0;
}
