/*
** bxrsave: the classic save command. It starts the library, takes the quit
** signals and hands its command line to save_main, whose result is the exit
** code.
*/
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agent/backup/main/SaveHooks.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/bxr_keysettings.h"
#include "bxr/save/savemain.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_secretguard.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <exception>
#include <limits.h>
#include <stdio.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <unistd.h>

// The walk and the session poll the quit flag; nothing else is safe inside the handler.
static void on_quit_signal(int)
{
    Quit = 1;
}

// The library, the signals, the installation's keys and hooks, then the save itself: its
// result, or 0 after the usage asked for.
static int run_save_command(int argc, char **argv)
{
    _kpinit("save", argc, argv);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE})
        sigaction(sig, &sa, nullptr);
    bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    kp_set_progname(argv[0]);
    // Asked for, the usage is the answer: on standard output, and a success, before anything of
    // the installation is read.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-help") == 0)) {
        char name[4096];
        kp_get_progname(name, sizeof name);
        save_usage(name, MSG_DEST_STDOUT);
        return 0;
    }
    // Without a word the save core would save the current folder through a backup server, and
    // this installation has none: the person is told what is missing instead.
    if (argc == 1) {
        fprintf(stderr, "bxrsave: no path to save was given; '%s --help' shows the usage.\n", argv[0]);
        return 1;
    }
    // An ordinary user beside root's agent (its folders 0700): one line, before any of them is read.
    char line[PATH_MAX + 256];
    for (const char *folder : {find_bxrsettingsdir(), find_bxrtmpdir(), find_bxrlogsdir()}) {
        if (geteuid() != 0 && bxr_folder_refusal("bxrsave", folder, W_OK | X_OK, line, sizeof line) != 0) {
            fprintf(stderr, "%s\n", line);
            return 1;
        }
    }
    // Every program of the installation decodes the stored passwords with the same key.
    if (errinfo *e = bxr_export_rap_crypt_key()) {
        msg_print(0, 55000, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, e->text != nullptr ? e->text : "");
        err_free(e);
    }
    krzm_authinit(nullptr, nullptr, 1, nullptr);
    // The catalogue rows of server-independent saves go beside the installation's settings.
    const char *settings = find_bxrsettingsdir();
    if (settings != nullptr && *settings != '\0')
        fwdb_set_local_catalog_path(std::string(settings) + "/fwdb.rec");
    // The save core records its save sets in the catalogue and codes its alerts through these.
    register_save_agent_hooks();
    (void)find_origin(argv[0]);
    return save_main(argc, argv, nullptr, 1, nullptr, nullptr, 0);
}

int main(int argc, char **argv)
{
    // Before anything else: the password of -a leaves the process list, and no core dump holds it.
    argv = kp_guard_secrets(argc, argv);
    // The paths named are saved by their bytes, whatever the locale.
    set_kpinit_argv_bytes(1);
    int result = 1;
    // The save core returns its failures; what the agent layer's hooks throw ends here.
    try {
        result = run_save_command(argc, argv);
    } catch (const std::exception &e) {
        msg_print(0, 55000, MSG_DEST_STDERR, "bxrsave: %s\n", STX_KIND_TEXT, e.what());
    } catch (...) { // main: any throw ends as a failed run, not in std::terminate
        msg_print(0, 55000, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, "bxrsave: ended by an unknown failure.");
    }
    // A result a shell could not see whole (its low byte perhaps zero and so success) becomes 1.
    kp_exit(result >= 0 && result <= 255 ? result : 1);
}
