// kelcon, the controller: one JSON request on standard input, one JSON
// answer on standard output. The exit status is 0 whenever an answer was
// printed.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/controller/agent.h"
#include "agentbase/appcommon/AgentSettings.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/bxr_keysettings.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_secretguard.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    // Requests carry passwords and it reads the credential store: no core dump holds them.
    argv = kp_guard_secrets(argc, argv);
    try {
        agent controller(argc, argv);
        // Help is the usage alone: no log is started and no request is read.
        if (argc == 2 &&
            (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-help") == 0 || strcmp(argv[1], "-h") == 0)) {
            controller.printUsage();
            return fflush(stdout) == 0 ? 0 : 1;
        }
        // An ordinary user beside root's agent (its folders 0700): one line, before a request is read.
        if (geteuid() != 0) {
            bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
            char line[PATH_MAX + 256];
            for (const char *folder : {find_bxrsettingsdir(), find_bxrtmpdir(), find_bxrlogsdir()}) {
                if (bxr_folder_refusal("kelcon", folder, W_OK | X_OK, line, sizeof line) != 0) {
                    fprintf(stderr, "%s\n", line);
                    return 1;
                }
            }
        }
        _kpinit("FWD", argc, argv);
        waitForDebugger();
        printby_utf8();
        kp_set_progname(argv[0]);
        load_backup_alert_table();
        // Standard output is the answer: notes of the settings go to standard error.
        libappcommon::setAgentSettingsNotes(MSG_DEST_STDERR);
        // The obfuscation key the controller shares with the programs it starts.
        // A key not exported does not stop the controller.
        try {
            errfailure::raise(bxr_export_rap_crypt_key());
        } catch (const errfailure &) {
        }
        controller.run();
    } catch (const std::exception &e) {
        // run answers its own failures in the JSON answer: this is one of the start before it.
        fprintf(stderr, "kelcon: %s\n", e.what());
        return -1;
    } catch (...) { // main: any throw ends in -1, not std::terminate
        fputs("kelcon: ended by an unknown failure.\n", stderr);
        return -1;
    }
    return 0;
}
