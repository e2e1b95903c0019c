// The run context of kelsave, the front state of the process and the
// helpers of the program's start.
#include "agent/backup/main/BackupRun.h"

#include "agent/common/appcommon/Identifiers.h"
#include "bxr/lib/storage/bxrdirs.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"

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
        errinfo *e = agentbus_disconnect(front.progressHandle);
        front.progressHandle = nullptr;
        if (e != nullptr) {
            msg_print(202257, 50000, MSG_DEST_STDOUT | MSG_DEST_NOPREFIX,
                      "Unable to close the progress handle. Error: %s. \n", STX_KIND_TEXT,
                      e->text != nullptr ? e->text : "");
            agentbus_free_error(e);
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

void print_usage()
{
    const char *prog = front_state.programName.c_str();
    const int dest = MSG_DEST_STDOUT | MSG_DEST_NOPREFIX;
    msg_print(186454, 50000, dest,
              "Usage: %s [OPTION]... STRING [backup_target]\nSTRING can be a file path string, key=value "
              "string, or "
              "a flag string. \n\n",
              STX_KIND_TEXT, prog);
    msg_print(186137, 50000, dest, "-a  [key=value]\n");
    msg_print(202259, 50000, dest, "\t%s=hostname \t\tData target hostname is mandatory.\n", STX_KIND_TEXT,
              "DFA_SI_ZQ_HOST");
    msg_print(202260, 50000, dest, "\t%s=username \t\tData target username is mandatory.\n", STX_KIND_TEXT,
              "DFA_SI_ZQ_USER");
    msg_print(186140, 50000, dest, "\t%s=device_path \t\tA device path is mandatory.\n", STX_KIND_TEXT,
              "DFA_SI_DEVICE_PATH");
    const char *store = find_fwdquoralinkkeycofferdir();
    msg_print(
        202143, 50000, dest,
        "\t%s=keycoffer_path \tIf credentials were not added in the default keycoffer path, a keycoffer path "
        "is mandatory. Default keycoffer path is %s.\n",
        STX_KIND_TEXT, "DFA_SI_ZQ_KEYCOFFER_PATH", STX_KIND_TEXT, store != nullptr ? store : "");
    msg_print(
        200698, 50000, dest,
        "\t%s=Local|Remote|None \tSpecifies the catalog to which transactions are written, whether local, "
        "remote, or neither. By default, transactions are written to both local and remote catalogs.\n",
        STX_KIND_TEXT, "DFA_SI_CATALOG");
    msg_print(186593, 50000, dest,
              "-l  INCR|FULL \t\t\t\t\tSpecifies the backup level. A full backup is performed by default.\n");
    msg_print(186594, 50000, dest, "-LL \t\t\t\t\t\tSpecifies to output the backup savetime to stdout.\n");
    msg_print(186852, 50000, dest,
              "[backup_target] \t\t\t\tSpecifies the backup target, such as local disk C:\\\\ or D:\\\\ on "
              "Windows or "
              "mounted directory /data on Linux.\n");
}
