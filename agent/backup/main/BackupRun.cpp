// The run context of kelsave, the front state of the process and the
// helpers of the program's start.
#include "agent/backup/main/BackupRun.h"

#include "agent/backup/main/AgentUtilities.h"
#include "agentbase/appcommon/Identifiers.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "quillet/base/errfailure.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace
{

BackupFrontState front_state;

std::string host_name()
{
    char buf[1024] = {0};
    if (kp_getlocalhost(buf, sizeof buf) == nullptr) return "localhost";
    return buf;
}

} // namespace

BackupFrontState &backup_front()
{
    return front_state;
}

void reset_backup_front()
{
    front_state = BackupFrontState{};
    int n = get_num_processors();
    front_state.defaultParallelism = 2 * (n > 0 ? n : 1);
    front_state.localHost = host_name();
}

void setup_run_environment(BackupRunContext &ctx, int argc, char **argv)
{
    BackupFrontState &front = backup_front();
    ctx.argc = argc;
    ctx.argv = argv;
    ctx.programName = argc > 0 ? argv[0] : "kelsave";
    ctx.hostName = front.localHost;
    attrlist_set(&ctx.options, "BXR_DFA_SI", "TRUE");
    attrlist_set(&ctx.options, "BXR_DFA_SI_USE_ZQ", "TRUE");
    attrlist_set(&ctx.options, "TRACE_ID", front.traceId.c_str());
    attrlist_set(&ctx.options, "JOB_ID", front.jobId.c_str());
    attrlist_set(&ctx.options, "log", front.logFileName.c_str());
    attrlist_set(&ctx.options, "DFA_SI_TRACE_CONTEXT", front.traceContext.c_str());
    Vflag = 1;
    ctx.forcedTechnology = TECHNOLOGY_AUTOMATIC;
    // The save core's defaults: one stream, no fixed summary width, success status, verbose.
    ctx.saveOptions.max_streams = 1;
    ctx.saveOptions.summary_width = -1;
    ctx.saveOptions.status = 3;
    ctx.saveOptions.verbose = 1;
    ctx.saveOptions.server_independent = 1;
}

void cleanup_run(BackupRunContext &ctx)
{
    BackupFrontState &front = backup_front();
    if (front.selfService) {
        const char *tmp = find_bxrtmpdir();
        std::string general = std::string(tmp != nullptr ? tmp : ".") + "/" + ERROR_ALERT_FILE_NAME;
        unlink(general.c_str());
    }
    if (front.progressHandle != nullptr) {
        AgentBusHandle *handle = front.progressHandle;
        front.progressHandle = nullptr;
        try {
            agentbus_disconnect(handle);
        } catch (const errfailure &x) {
            msg_print(202257, 50000, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX,
                      "Unable to close the progress handle. Error: %s. \n", STX_KIND_TEXT, x.what());
        }
    }
    free_save_list(ctx.assetList);
    ctx.assetList = nullptr;
    attrlist_free(ctx.clientAttributes);
    ctx.clientAttributes = nullptr;
    attrlist_free(ctx.options);
    ctx.options = nullptr;
    ctx.settings.clear();
}


void print_usage_hint(const char *program)
{
    msg_print_help(186596,
             "Usage: %s [OPTION]... STRING [backup_target]\nEnter '%s --help' for more information.\n",
             STX_KIND_TEXT, program, STX_KIND_TEXT, program);
    fflush(stdout);
}

void print_usage()
{
    const char *prog = front_state.programName.c_str();
    msg_print_help(186454,
             "Usage: %s [OPTION]... STRING [backup_target]\nSTRING can be a file path string, key=value "
             "string, or "
             "a flag string. \n\n",
             STX_KIND_TEXT, prog);
    msg_print_help(186137, "-a  [key=value]\n");
    msg_print_help(202259, "\t%s=hostname \t\tData target hostname is mandatory.\n", STX_KIND_TEXT,
             "DFA_SI_ZQ_HOST");
    msg_print_help(202260, "\t%s=username \t\tData target username is mandatory.\n", STX_KIND_TEXT,
             "DFA_SI_ZQ_USER");
    msg_print_help(186140, "\t%s=device_path \t\tA device path is mandatory.\n", STX_KIND_TEXT,
             "DFA_SI_DEVICE_PATH");
    const char *store = find_fwdquoralinkkeycofferdir();
    msg_print_help(
        202143,
        "\t%s=keycoffer_path \tIf credentials were not added in the default keycoffer path, a keycoffer path "
        "is mandatory. Default keycoffer path is %s.\n",
        STX_KIND_TEXT, "DFA_SI_ZQ_KEYCOFFER_PATH", STX_KIND_TEXT, store != nullptr ? store : "");
    msg_print_help(
        200698,
        "\t%s=Local|Remote|None \tSpecifies the catalog to which transactions are written, whether local, "
        "remote, or neither. By default, transactions are written to both local and remote catalogs.\n",
        STX_KIND_TEXT, "DFA_SI_CATALOG");
    msg_print_help(
        0,
        "\t%s=fbb|bbb \t\tBacks the targets up file by file (fbb) or block by block (bbb). Without it the "
        "technology is chosen per target; a folder that is not a mount point needs fbb.\n",
        STX_KIND_TEXT, "DFA_SI_TECHNOLOGY");
    msg_print_help(0,
             "\t%s=GB \t\tThe size in GB (units of 2^30 bytes) at which a file-based backup moves on to "
             "its next container; 0 keeps each asset in one container. The default is 50.\n",
             STX_KIND_TEXT, "DFA_SI_CONTAINER_SIZE");
    msg_print_help(0,
             "\t%s=password \t\tTaken only in a run the managing service starts (%s set, the password in "
             "Base64); on the command line other users of this host can read it.\n",
             STX_KIND_TEXT, "DFA_SI_ZQ_PASSWORD", STX_KIND_TEXT, "BXR_MAST");
    msg_print_help(0, "\t%s=path \t\tThe file of the data target's certificate.\n", STX_KIND_TEXT,
             "DFA_SI_ZQ_CERT_LOC");
    msg_print_help(0,
             "\t%s=name \t\t\tThe client name the backups are kept under on the data target, %s; the "
             "backup is file based.\n",
             STX_KIND_TEXT, "DFA_SI_ZQTAG", STX_KIND_TEXT, CLIENT_NAME_RULE);
    msg_print_help(0, "\t%s=TRUE|FALSE \tKeeps the backup's metadata file on this host. The default is TRUE.\n",
             STX_KIND_TEXT, "DFA_SI_RETAIN_METAREC");
    msg_print_help(0, "\t%s, %s, %s=TRUE \tWindows only.\n", STX_KIND_TEXT,
             "DFA_SI_EXCLUDE_NON_CRITICAL_DYNAMIC_DISK", STX_KIND_TEXT,
             "DFA_SI_DR_IGNORE_THIRD_PARTY_SERVICES", STX_KIND_TEXT, "DFA_SI_IGNORE_MISSING_VSS_FILES");
    msg_print_help(0, "\tname=value \t\t\tAny other pair is passed on to the run as an attribute.\n");
    msg_print_help(186593,
             "-l  INCR|FULL \t\t\t\t\tSpecifies the backup level. A full backup is performed by default.\n");
    msg_print_help(0,
             "    \t\t\t\t\t\tTaken only in a run the managing service starts (%s set); otherwise -l is "
             "ignored and the backup is performed at the ad hoc level.\n",
             STX_KIND_TEXT, "BXR_MAST");
    msg_print_help(186594, "-LL \t\t\t\t\t\tSpecifies to output the backup savetime to stdout.\n");
    msg_print_help(0, "-L  \t\t\t\t\t\tOnce: accepts remote paths as block-based targets.\n");
    msg_print_help(0, "-I  <work_order> \t\t\t\tReads the work order (a JSON file) that names the assets and their "
                "options; the response file is written beside it.\n");
    msg_print_help(0,
                   "-c  <client> \t\t\t\t\tThe client name handed to the save core of a block-based backup; "
                   "refused for a file-based one, which is kept under this host's name or DFA_SI_ZQTAG's.\n");
    msg_print_help(0, "-M  <count> \t\t\t\t\tThe maximum number of streams and of assets backed up at once.\n");
    msg_print_help(0, "-z  \t\t\t\t\t\tBlock-based mode of the save core.\n");
    msg_print_help(0, "-E  \t\t\t\t\t\tTurns on the data target's metadata optimisation.\n");
    msg_print_help(0, "-o  <options> \t\t\t\t\tOption text handed to the save core.\n");
    msg_print_help(0, "-D  <level> \t\t\t\t\tDebug level of the log.\n");
    msg_print_help(0, "-H  <any> \t\t\t\t\tManual mode: nothing is published on the agent bus.\n");
    msg_print_help(0,
             "-j  \t\t\t\t\t\tThe password comes from the hand-over file of the managing service (with %s "
             "set).\n",
             STX_KIND_TEXT, "BXR_MAST");
    msg_print_help(0, "-X  <fd> \t\t\t\t\tThe input descriptor of a multi-stream child.\n");
    msg_print_help(0, "-Y  <fd> \t\t\t\t\tThe output descriptor of a multi-stream child.\n");
    msg_print_help(186852,
             "[backup_target] \t\t\t\tSpecifies the backup target, such as local disk C:\\\\ or D:\\\\ on "
             "Windows or "
             "mounted directory /data on Linux.\n");
    msg_print_help(
        0,
        "\nThe data target password comes from the environment: %s=password, or %s=n to read its first line "
        "from the open descriptor n; without either, from the credential store.\n",
        STX_KIND_TEXT, "DFA_SI_ZQ_PASSWORD", STX_KIND_TEXT, "DFA_SI_ZQ_PASSWORD_FD");
    fflush(stdout);
}
