// kelrecover, the recover program: recovers files and folders of
// file-based backups from the data target, mounts and unmounts them, and
// restores block-based backups onto local volumes. The exit status is the
// recover run's (0 success).
#include "agent/recover/RecoverEntry.h"
#include "agentbase/appcommon/ReportedFailure.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_secretguard.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <exception>

int main(int argc, char **argv)
{
    // Before anything else: the password of -h leaves the process list, and no core dump holds it.
    argv = kp_guard_secrets(argc, argv);
    // The destination and the files named are paths: their bytes, whatever the locale.
    set_kpinit_argv_bytes(1);
    // A person at a terminal reads the warnings, the errors and a closing summary; the rest goes to the log.
    msg_brief_offer();
    int status = 1;
    try {
        status = recover_program_main(argc, argv);
    } catch (const ReportedFailure &) {
        // Printed where it was raised: not told twice.
    } catch (const std::exception &e) {
        msg_print(0, 55000, MSG_DEST_STDERR, "kelrecover: %s\n", STX_KIND_TEXT, e.what());
    } catch (...) { // main: any throw still ends by kp_exit with the status
        msg_print(0, 55000, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT,
                  "kelrecover: ended by an unknown failure.");
    }
    kp_exit(status);
}
