/*
** The ad-hoc job log: a temporary tee of standard output and error, moved to
** the job's log file when the process ends.
*/
#include "bxr/lib/storage/adhoclog.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrdirs.h"
#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Plain buffers: the exit handler may run after static objects are gone.
char Temp_path[PATH_MAX];  /* the open temporary log; empty: none */
char Final_path[PATH_MAX]; /* where it goes at exit; empty: nowhere */

void keep(char *slot, const std::string &text)
{
    snprintf(slot, PATH_MAX, "%s", text.c_str());
}

/* Makes a shared folder (sticky, writable by all) unless it exists. */
void make_shared_folder(const std::string &dir)
{
    if (mkdir(dir.c_str(), 01777) == 0) chmod(dir.c_str(), 01777);
}

bool mast_without_force(int force)
{
    return force == 0 && getenv("BXR_MAST") != nullptr;
}

} // namespace

int open_adhoc_log(const char *folder, int force)
{
    if (mast_without_force(force)) {
        if (KP_DEBUG_ON(2)) debugprintf("Tee stdout logging is omitted for this Job\n");
        return -1;
    }
    std::string dir;
    if (folder != nullptr) {
        dir = folder;
    } else {
        const char *t = find_bxrtempadhoclogdir();
        dir = t != nullptr ? t : "/tmp";
        make_shared_folder(dir);
    }
    unsigned int rc = kp_atexit(adhoc_log_exit_handler);
    if (rc != KP_ERROR_SUCCESS) {
        char why[KP_ERROR_TEXT_SIZE];
        msg_print(107993, 55000, MSG_DEST_STDERR,
                  "Failed to register the exit handler of the Adhoc Job log in '%s': %s\n", STX_KIND_PATH,
                  dir.c_str(), STX_KIND_ERRTEXT, kp_error_get_message(why, sizeof why));
        return -1;
    }
    std::string path = dir + "/adhoc-job-XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0) {
        int e = errno;
        kp_unatexit(adhoc_log_exit_handler);
        msg_print(107994, 15000 + e, MSG_DEST_STDERR,
                  "Failed to create the temporary Adhoc Job log file '%s': %s\n", STX_KIND_PATH, path.c_str(),
                  STX_KIND_ERRTEXT, strerror(e));
        return -1;
    }
    close(fd);
    errno = 0;
    if (msg_log_open(path.c_str(), "Adhoc job log", MSG_LOG_OPEN | MSG_LOG_TEE) == nullptr) {
        int e = errno != 0 ? errno : EIO;
        kp_unatexit(adhoc_log_exit_handler);
        unlink(path.c_str());
        msg_print(107995, 15000 + e, MSG_DEST_STDERR, "Failed to open the Adhoc Job log file '%s': %s\n",
                  STX_KIND_PATH, path.c_str(), STX_KIND_ERRTEXT, strerror(e));
        return -1;
    }
    keep(Temp_path, path);
    Final_path[0] = '\0';
    return 0;
}

int set_adhoc_output_path(int force)
{
    if (Temp_path[0] == '\0') {
        if (!mast_without_force(force))
            msg_print(108000, 55000, MSG_DEST_STDERR,
                      "Failed to set Adhoc Job log file name: not an Adhoc Job?\n");
        return -1;
    }
    uint32_t jobid = get_Bxrjobid();
    if (jobid == 0) {
        msg_print(107999, 55000, MSG_DEST_STDERR,
                  "Failed to set Adhoc Job log file name: invalid Job Id. The temporary Adhoc Job log file "
                  "'%s' will "
                  "be stored in the parent log files directory until automated execution of the expired "
                  "logs' purge "
                  "process\n",
                  STX_KIND_PATH, Temp_path);
        return -1;
    }
    const char *logs = find_bxradhoclogdir();
    std::string dir = logs != nullptr ? logs : "/tmp";
    make_shared_folder(dir);
    char prog[256];
    dir += "/";
    dir += kp_get_progname(prog, sizeof prog);
    make_shared_folder(dir);
    std::string final_path = dir + "/" + std::to_string(jobid) + ".log";
    if (final_path.size() >= PATH_MAX) return -1;
    keep(Final_path, final_path);
    return 0;
}

void adhoc_log_exit_handler(void)
{
    if (Temp_path[0] == '\0') return;
    msg_log_close();
    if (Final_path[0] != '\0' && rename(Temp_path, Final_path) != 0) {
        int e = errno;
        msg_print(
            107992, 15000 + e, MSG_DEST_STDERR,
            "Failed to move the Adhoc Job log file from '%s' to '%s'. errno = %s (%d). The temporary Adhoc "
            "Job "
            "log file will be stored in the parent log files directory until automated execution of the "
            "expired logs' purge process\n",
            STX_KIND_PATH, Temp_path, STX_KIND_PATH, Final_path, STX_KIND_ERRTEXT, strerror(e), STX_KIND_INT,
            std::to_string(e).c_str());
    }
    Temp_path[0] = '\0';
    Final_path[0] = '\0';
}
