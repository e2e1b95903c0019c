// Two services of the recover program for block-based backups that do not
// fit the single-backup road: a backup whose only copies lie on tape is
// first staged to a disk pool by the clone command bxrclone, run as a job of
// the jobs daemon on the server; and files chosen from several backups are
// recovered by one child recover program per backup, all reading the same
// recovery list.
//
// The clone job's wait ends when the job reports completion (state 70), when
// the daemon closes the channel, when a quit is pending, or when the job has
// sent nothing for the idle limit (an hour unless set): a stuck job cannot
// hold a recovery for ever. A child recover gets the appliance password in
// its environment, never on its command line. A run fails when any child
// fails, cannot be started or is ended by a signal, and no child is started
// without its recovery list.
//
// Thread safety: both run on the recover program's main thread; the idle
// limit is process-wide and unlocked.
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_vallist.h"

#include <stdint.h>
#include <string>
#include <vector>

// Seconds the clone job's wait goes on without any message of the job.
constexpr unsigned BBB_CLONE_IDLE_LIMIT_DEFAULT = 3600;

// Sets the clone job's idle limit in seconds (0: the wait gives up at its
// first quiet poll); bbb_clone_idle_limit answers the limit in force: the
// setting BXR_CLONE_IDLE_LIMIT (seconds) when set, else this value.
void bbb_set_clone_idle_limit(unsigned seconds);
unsigned bbb_clone_idle_limit();

// 1 when ss has a usable clone (neither incomplete nor suspect) whose first
// fragment's volume lies in pool (exact name): *outCloneId (may be null) its
// id. 0 when there is none, ss or pool is null, or ss has no clones.
int bbb_find_clone_on_pool(const ss_t *ss, const char *pool, int64_t *outCloneId);

// Copies backup backupId to pool by a bxrclone job of the jobs daemon on
// server and waits for it. Returns when the job completed or the daemon
// closed the channel; else throws errfailure of the error.
void bbb_run_clone_job(const char *server, const char *backupId, const char *pool);

// The argument vector of the child recovers: the fixed entries, the save-set
// id and "TASK_ID" slots that each child fills, and the vector as execve
// takes it.
struct ChildRecoverArgs {
    std::vector<std::string> args; // the entries, in order
    size_t ssidSlot = 5;           // index of the save-set id
    size_t taskSlot = 0;           // index of the "TASK_ID=" pair; 0 outside server-independent mode
    // The vector with a null at its end; valid while args is not changed.
    std::vector<char *> argv();
};

// The child recover vector for server (the "-c" or "-s" value), listFile
// ("-k") and relocation (may be null or empty: no "-d"). In server-
// independent mode the program is kelrecover with the session's "-h" pairs,
// else recover. The save-set id and task id slots are left empty.
ChildRecoverArgs build_child_recover_args(const char *server, const char *relocation, const char *listFile);

// Recovers the listed files from each backup of saveSetIds (in list order)
// by one child recover each, all with the same list: listInput is a list
// file, or "stdin" (any case) for standard input, which is copied into a
// 0600 file of the temporary folder first (removed at the end). taskIds:
// save-set id text -> task id. The children's output is forwarded; a quit
// stops them all once. Returns when every child ended with status 0, else
// throws errfailure of the error 103320.
void bbb_recover_multiple_backups(const char *server, vallist saveSetIds, const char *relocation,
                                  const char *listInput, attrlist taskIds);
