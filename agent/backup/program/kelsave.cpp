// kelsave: the backup program. It starts logging and its signals, reads its
// work order and verifies its options, checks its data target, prepares the
// catalogue there, reserves a save-set identifier for every asset, backs
// the file-based assets up through the engine and the block-based ones
// through the save core into VHDX images, and ends with the summary,
// the final status on the agent bus, the catalogue and the response file.
#include "agent/backup/bbcapture/BlockSave.h"
#include "agent/backup/bbcapture/WriteTracker.h"
#include "agent/backup/main/BackupRun.h"
#include "agent/backup/main/ErrorAlert.h"
#include "agent/backup/main/SaveHooks.h"
#include "agent/backuprun/EngineHooks.h"
#include "agent/backuprun/RunDriver.h"
#include "agent/backuprun/WorkOrder.h"
#include "agentbase/agentbus/progress.h"
#include "agentbase/appcommon/AgentSettings.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/bxr_keysettings.h"
#include "liblocal/debug.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_secretguard.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"
#include "quillet/base/exitcode.h"
#include "quillet/fbb/techselector.h"
#include "quillet/options/uapp.h"
#include "quillet/run/client.h"

#include <atomic>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

// The value by which kelsave authenticates itself to the backup server's
// services: the default of the setting SAVE_SERVICE_KEY.
const unsigned char SERVICE_KEY[32] = {'k', 'e', 'l', 's', 'a', 'v', 'e', '-', 'f', 'i', 'l',
                                       'e', '-', 'b', 'a', 'c', 'k', 'u', 'p', '-', 's', 'e',
                                       'r', 'v', 'i', 'c', 'e', '-', 'k', 'e', 'y', '1'};

} // namespace

// The routed reaction to SIGINT, SIGTERM and SIGPIPE. The engine's frame has
// already handed the signal to its interrupt handler on its dispatch thread
// (that handler takes locks, so it never runs inside the signal handler);
// what is left is the quit flag the loops poll.
// Called on the signal thread, never in a handler. Said at once: a stop
// taken in the run's last steps ends nothing that the engine would report.
// The first stop signal taken (SIGINT or SIGTERM), else 0.
std::atomic<int> stop_signal{0};

void on_quit_signal(int sig)
{
    Quit = 1;
    int none = 0;
    if (sig == SIGINT || sig == SIGTERM) stop_signal.compare_exchange_strong(none, sig);
    if (sig == SIGINT || sig == SIGTERM)
        msg_print(0, 50000, MSG_DEST_STDOUT, "The run was asked to stop (%s).\n", STX_KIND_TEXT,
                  sig == SIGINT ? "SIGINT" : "SIGTERM");
}

namespace
{

// An ordinary user beside root's agent: its settings folder (0700) is root's
// alone, and every later step would fail on it with a reason of its own.
// True, with one line naming the folder, when this user cannot read it.
bool refuse_unreadable_agent_folder()
{
    if (geteuid() == 0) return false;
    bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    char line[PATH_MAX + 256];
    if (bxr_folder_refusal("kelsave", find_bxrsettingsdir(), R_OK | X_OK, line, sizeof line) == 0) return false;
    fprintf(stderr, "%s\n", line);
    return true;
}

// Usage and help come before the host's names are looked up: they must
// answer on a host whose names do not resolve. True when answered.
bool answer_usage_or_help(int argc, char **argv)
{
    backup_front().programName = argv[0];
    if (argc == 1) {
        print_usage_hint(argv[0]);
        return true;
    }
    if (strcmp(argv[argc - 1], "--help") == 0 || strcmp(argv[argc - 1], "-h") == 0) {
        print_usage();
        return true;
    }
    return false;
}

// The front state afresh, the command line the alerts name, the backup server's type.
void start_backup_front(int argc, char **argv)
{
    char commandLine[1024];
    memset(commandLine, 0, sizeof commandLine);
    reset_backup_front();
    backup_front().programName = argv[0];
    format_command_line(commandLine, argc, argv);
    set_error_alert_context(nullptr, nullptr, argc, argv);
    bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
}

// True, with the reason printed, when the host is in maintenance.
bool refuse_maintenance_mode()
{
    try {
        check_maintenance_mode();
    } catch (const errfailure &x) {
        msg_print(0, 50000, MSG_DEST_STDOUT, "%s", STX_KIND_TEXT, x.what());
        return true;
    }
    return false;
}

// The service key and the shared obfuscation key are settings of the installation.
void take_service_keys()
{
    unsigned char key[sizeof SERVICE_KEY];
    // Each setting missing is said; the run goes on with what there is.
    for (int setting = 0; setting < 2; setting++)
        try {
            errfailure::raise(setting == 0 ? bxr_key_setting("SAVE_SERVICE_KEY", SERVICE_KEY, key, sizeof key)
                                           : bxr_export_rap_crypt_key());
        } catch (const errfailure &x) {
            msg_print(0, 55000, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, x.what());
        }
    krzm_authinit(nullptr, nullptr, 1, key);
    explicit_bzero(key, sizeof key);
}

// The work order, the second pass and the run on one context; the run's exit code.
int run_one_backup(int argc, char **argv)
{
    int result = 1;
    BackupRunContext ctx;
    BackupWork work;
    try {
        setup_run_environment(ctx, argc, argv);
        read_work_order(ctx, work);
        verify_input_parameters(ctx);
        std::string entry;
        libappcommon::readNewAuthSettings(entry);
        if (!entry.empty()) kp_putenv2(entry.c_str());
        result = run_backup(ctx, work);
    } catch (const std::exception &) {
        // Reported: read_work_order and verify_input_parameters print theirs before they
        // rethrow, run_backup prints its own and returns.
        result = 1;
    } catch (...) { // main's guard: any throw still ends as a failed run after cleanup_run
        msg_print(0, 55000, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, "kelsave: ended by an unknown failure.");
        result = 1;
    }
    cleanup_run(ctx);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything else: the password of -a leaves the process list, and no core dump holds it.
    argv = kp_guard_secrets(argc, argv);
    // Help and the usage hint answer whoever asks.
    bool help = argc == 1 || strcmp(argv[argc - 1], "--help") == 0 || strcmp(argv[argc - 1], "-h") == 0;
    if (!help && refuse_unreadable_agent_folder()) return 1;
    printby_utf8();
    // A person at a terminal reads the warnings, the errors and a closing summary; the rest goes to the log.
    msg_brief_offer();
    // The assets named are paths: their bytes, whatever the locale.
    set_kpinit_argv_bytes(1);
    // A stop that comes before its signals are routed waits for them: it
    // never ends the run unsaid.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    _kpinit("FWD", argc, argv);
    // The engine's frame takes the signal on its own thread, then the quit flag is set.
    for (int sig : {SIGINT, SIGTERM, SIGPIPE})
        uapp::routesignal(sig, on_quit_signal);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    set_quit_signal_reaction(on_quit_signal);
    load_backup_alert_table();
    // Block-based assets go through the save core into the block save.
    bbcapture::register_block_save();
    // The save core records its save sets in the catalogue and codes its alerts through these.
    register_save_agent_hooks();
    // The file-based engine reads the work order, records its backups and codes its alerts through these.
    register_engine_agent_hooks();
    // A machine without the write-tracking driver may name a stand-in library; it is then the control device.
    std::string driver;
    if (writetracker_driver_from_setting(&driver) == 1) set_bbb_control_device(driver.c_str());
    if (answer_usage_or_help(argc, argv)) return 0;
    start_backup_front(argc, argv);

    if (!preparse_options(argc, argv)) return 1;
    if (refuse_maintenance_mode()) return 1;
    take_service_keys();
    kp_set_progname(argv[0]);
    (void)find_origin(argv[0]);
    set_ZeroSavetimes(1);

    int result = run_one_backup(argc, argv);
    // A stop that comes as the run ends is told, never dropped: the signals
    // wait while their thread ends, and one left unread is taken here.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    uapp::stopsignals();
    int late = uapp::unroutedsignal();
    sigset_t pending;
    if (late == 0 && sigpending(&pending) == 0)
        late = sigismember(&pending, SIGTERM) == 1 ? SIGTERM : sigismember(&pending, SIGINT) == 1 ? SIGINT : 0;
    if (late == SIGINT || late == SIGTERM) on_quit_signal(late);
    if (result == 0) tell_finished_despite_stop();
    // A run that a stop ended before its engine took it ends as stopped,
    // as one the engine stopped does.
    if (stop_signal != 0 && result != 0 && result != EXIT_SIGINT && result != EXIT_SIGTERM)
        result = stop_signal == SIGINT ? EXIT_SIGINT : EXIT_SIGTERM;
    // ... and closes as one: the last line says how it ended.
    if ((result == EXIT_SIGINT || result == EXIT_SIGTERM) && !client::closed())
        msg_print(0, 50000, MSG_DEST_STDOUT, "%s\n", STX_KIND_TEXT, client::closingline(result, 0, 0).c_str());
    // The run's result is the exit code: the engine's own code passes on as
    // it is (172 for a backup stopped by SIGINT, whose closing line prints it
    // as 10022). One a shell could not see whole, its low byte perhaps zero
    // and so success, becomes 1.
    kp_exit(result >= 0 && result <= 255 ? result : 1);
}
