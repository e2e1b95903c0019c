// The boot-configuration copy: its temporary folder, the (absent) export and
// the clean-up.
#include "quillet/base/bcdutility.h"

#include "quillet/base/datetime.h"
#include "quillet/base/debug.h"
#include "quillet/base/oqspawn.h"
#include "quillet/base/outputroute.h"

#include <unistd.h>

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

bool CBackupBCDUtility::isBCDBackupIssue(const upath &path, int exitcode) const
{
    ustring text = path.image('/').tolower();
    bool result = text.find(ustring("efi\\microsoft\\boot\\bcd")) >= 0 && (exitcode == 6 || exitcode == 32);
    debug::print("CBackupBCDUtility::isBCDBackupIssue() bcd file path=(%s) : exit code=(%d) and bRet=(%d)",
                 text.c_str(), exitcode, result ? 1 : 0);
    return result;
}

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
        debug::print("CBackupBCDUtility::exportTmpBCD() bcdedit utility exepath=(%s)", exe.c_str());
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
    debug::print(
        "CBackupBCDUtility::exportTmpBCD() Completed with outData=(%s), return_exit_code=(%d) and bRet=(%d)",
        outdata.c_str(), code, (int)exported);
    return exported;
}

bool CBackupBCDUtility::convert2TempBCDPath(const upath &source, upath &result)
{
    if (!exported && !exportTmpBCD()) return false;
    result = upath(tmppath, source.stripdir());
    result.settrailingsep(false);
    debug::print("CBackupBCDUtility::convert2TempBCDPath() pathOld=(%s) pathNew=(%s)",
                 source.image('/').c_str(), result.image('/').c_str());
    return true;
}

bool CBackupBCDUtility::clearTmpBCD()
{
    int rc = rmdir(tmppath.image('/').c_str());
    if (rc == 0) exported = false;
    debug::print("CBackupBCDUtility::clearTmpBCD return (%d)", rc);
    return rc == 0;
}
