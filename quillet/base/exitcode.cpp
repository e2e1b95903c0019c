// The table of the engine's exit codes.

#include "quillet/base/exitcode.h"

namespace
{

struct exitcodeentry {
    unsigned code;
    const char *name;
    const char *text;
};

const exitcodeentry exitcodes[] = {
    {0, "EXIT_OK", "success"},
    {151, "EXIT_AUTH_FAIL", "login failed - logins disabled or invalid user-id or password"},
    {152, "EXIT_BAD_FLAGS", "invalid command line flag(s)"},
    {153, "EXIT_LOCKED", "lock error - process already running or error creating local lock file"},
    {154, "EXIT_LOCAL_PERMISSIONS", "local file permissions error"},
    {155, "EXIT_EXCLUDELIST", "error processing exclude list"},
    {156, "EXIT_MOUNTTABLE", "cannot read local mount table"},
    {157, "EXIT_MISC", "miscellaneous error"},
    {158, "EXIT_CONNECT", "cannot establish connection with server (possible network or DNS failure)"},
    {159, "EXIT_INCLUDELIST", "error processing include list"},
    {160, "EXIT_OK_WITH_OPENFILES", "completed with only open file errors"},
    {161, "EXIT_RESTORE_FAIL", "restore failed"},
    {162, "EXIT_TARGETLIST", "error in source or target list"},
    {163, "EXIT_CANCELED", "externally cancelled"},
    {164, "EXIT_CRASHED", "internal failure"},
    {165, "EXIT_INVALIDTICKET", "invalid session ticket issued by server administrator"},
    {166, "EXIT_KILLED", "session cancelled by Server"},
    {167, "EXIT_SSL_ERROR", "error initializing or using encrypted socket connection"},
    {168, "EXIT_AUTH_NO_MACHINE", "login failed - no machine specified for snapup"},
    {169, "EXIT_QMVCANCEL", "externally cancelled by Administrator"},
    {170, "EXIT_OK_WITH_ERRORS", "completed with errors, client log should be examined"},
    {171, "EXIT_ABORT", "externally aborted by INT or TERM signals"},
    {172, "EXIT_SIGINT", "externally cancelled by INT signal"},
    {173, "EXIT_SIGTERM", "externally cancelled by TERM signal"},
    {174, "EXIT_DUMPSTREAM", "error occurred while processing DUMP stream"},
    {175, "EXIT_UNHANDLEDEXCEPTION", "unhandled exception"},
    {176, "EXIT_FATALSIGNAL", "fatal signal"},
    {177, "EXIT_NO_ARCHIVES", "no matching backups selected"},
    {178, "EXIT_DISKFULL", "operation failed because target server is full"},
    {179, "EXIT_ZQRBLOCKLIST", "error processing zqr block list"},
    {180, "EXIT_SCRIPTTIMEOUT", "script terminated due to timeout"},
    {181, "EXIT_REJECT_WORKORDER", "workorder rejected"},
    {182, "EXIT_LIMIT_EXCEEDED", "hard limit exceeded"},
    {183, "EXIT_PROM_TO_FULL", "completed with backup, promoted to full"},
    {184, "EXIT_QUOTA_HARD_LIMIT_EXCEEDED", "size of backup source exceeds the hard limit"},
    {185, "EXIT_QUOTA_SOFT_LIMIT_EXCEEDED", "size of backup source exceeds the soft limit"},
};

const exitcodeentry *findexitcode(unsigned code)
{
    for (const exitcodeentry &e : exitcodes)
        if (e.code == code) return &e;
    return nullptr;
}

} // namespace

ustring exitcode_name(unsigned code)
{
    if (code >= EXIT_PLUGIN_ERROR_00 && code <= EXIT_PLUGIN_ERROR_14)
        return ustring::sprintf("EXIT_PLUGIN_ERROR_%02u/%u", code - EXIT_PLUGIN_ERROR_00, code);
    const exitcodeentry *e = findexitcode(code);
    return ustring::sprintf("%s/%u", e ? e->name : "(other exit)", code);
}

ustring exitcode_text(unsigned code)
{
    if (code >= EXIT_PLUGIN_ERROR_00 && code <= EXIT_PLUGIN_ERROR_14)
        return ustring::sprintf("plugin error %02u", code - EXIT_PLUGIN_ERROR_00);
    const exitcodeentry *e = findexitcode(code);
    if (e == nullptr) return ustring::sprintf("other exit (%u)", code);
    return ustring(e->text);
}
