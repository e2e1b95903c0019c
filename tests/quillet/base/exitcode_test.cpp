// The engine's exit codes: every name and text of the one table, the plugin
// range, numbers without a name, and the platform error texts that read the
// same table.
#include "quillet/base/exitcode.h"
#include "quillet/base/platerror.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

TEST(exitcode, names_and_texts_of_the_table)
{
    struct row {
        unsigned code;
        const char *name;
        const char *text;
    } rows[] = {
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
    for (const row &r : rows) {
        EXPECT_EQ(std::string(exitcode_name(r.code).c_str()),
                  std::string(r.name) + "/" + std::to_string(r.code));
        EXPECT_STREQ(exitcode_text(r.code).c_str(), r.text);
    }
    EXPECT_STREQ(exitcode_name(200).c_str(), "EXIT_PLUGIN_ERROR_00/200");
    EXPECT_STREQ(exitcode_text(200).c_str(), "plugin error 00");
    EXPECT_STREQ(exitcode_name(214).c_str(), "EXIT_PLUGIN_ERROR_14/214");
    EXPECT_STREQ(exitcode_text(214).c_str(), "plugin error 14");
    for (unsigned code : {1u, 150u, 186u, 199u, 215u}) {
        EXPECT_EQ(std::string(exitcode_name(code).c_str()), "(other exit)/" + std::to_string(code));
        EXPECT_EQ(std::string(exitcode_text(code).c_str()), "other exit (" + std::to_string(code) + ")");
    }
}

TEST(exitcode, platform_errors_read_the_same_table)
{
    for (unsigned code = 151; code <= 214; code++) {
        platerror e(platerror::GIVEN, (long)code);
        EXPECT_EQ(std::string(e.describe().c_str()),
                  "code " + std::to_string(code) + ": " + exitcode_text(code).c_str());
    }
}

} // namespace
