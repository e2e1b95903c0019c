#include "agent/recover/RecoverUtilities.h"

#include "bxr/browser/browsetree.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"

#include <string.h>
#include <string>

namespace
{

const size_t PATH_LIMIT = BROWSE_PATH_SIZE - 1;

} // namespace

char *recover_path_buffer()
{
    static char buffer[BROWSE_PATH_SIZE];
    return buffer;
}

bool make_full_path(const char *name)
{
    const char *cwd = asm_cwd_buf();
    const char *n = name != nullptr ? name : "";
    const size_t cwdLength = cwd != nullptr ? strlen(cwd) : 0;
    if (cwdLength + strlen(n) > PATH_LIMIT) {
        msg_print(39581, 2, 2, "%s%s: file name too long\n", STX_KIND_TEXT, cwd != nullptr ? cwd : "",
                  STX_KIND_TEXT, n);
        return false;
    }
    char joined[BROWSE_PATH_SIZE];
    native_to_browse(cwd != nullptr ? cwd : "", joined);
    // The converted folder may be longer than the one measured above.
    const size_t have = strlen(joined);
    if (have + strlen(n) > PATH_LIMIT) {
        msg_print(39581, 2, 2, "%s%s: file name too long\n", STX_KIND_TEXT, joined, STX_KIND_TEXT, n);
        return false;
    }
    memcpy(joined + have, n, strlen(n) + 1);
    canon_dirsep(joined, recover_path_buffer(), '/');
    return true;
}

bool make_canonical_path(const char *name)
{
    const char *n = name != nullptr ? name : "";
    if (*n != '/') return make_full_path(n);
    if (strlen(n) > PATH_LIMIT) {
        msg_print(39580, 2, 2, "%s: file name too long\n", STX_KIND_TEXT, n);
        return false;
    }
    canon_dirsep(n, recover_path_buffer(), '/');
    return true;
}

void clamp_stream_count(int32_t &count, int64_t items)
{
    if ((int64_t)count > items) count = items <= 0 ? 0 : (int32_t)items;
    if (count <= 0) count = 1;
    if (count > MAX_RECOVERY_STREAMS) count = MAX_RECOVERY_STREAMS;
    if (count == 1)
        msg_print(201484, 0, 1, "Running recovery in single stream mode. The stream count is 1. \n");
    else
        msg_print(201485, 0, 1, "Running recovery in multi stream mode. The stream count is %d.\n",
                  STX_KIND_INT, std::to_string(count).c_str());
}

int print_recovery_summary(bool success, RecoveryResult &result, int64_t startTime)
{
    if (success)
        msg_print(199434, 50000, 129,
                  "File level recovery is finished: the recovery of file based backup is completed.\n");
    else
        msg_print(199433, 50000, 129, "Unable to perform recovery of file based backup.\n");
    const int64_t end = (int64_t)kp_time(nullptr);
    result.startTime = ustring(std::to_string(startTime));
    result.endTime = ustring(std::to_string(end));
    const int64_t spent = end - startTime;
    result.duration = spent > 0 ? (uint64_t)spent : 0;
    // The printed total counts a run that took no measurable time as one second.
    const int64_t d = spent < 1 ? 1 : spent;
    msg_print(200972, 50000, 129,
              "Total time taken for file-based recovery of all backups is: %d hours %02d minutes %02d "
              "seconds.\n",
              STX_KIND_INT, std::to_string(d / 3600).c_str(), STX_KIND_INT,
              std::to_string(d % 3600 / 60).c_str(), STX_KIND_INT, std::to_string(d % 60).c_str());
    msg_print(200142, 50000, 1,
              "Recovery Stats: Start time %s; duration: %s; end time: %s; data transferred: %s \n",
              STX_KIND_TEXT, result.startTime.c_str(), STX_KIND_TEXT, std::to_string(result.duration).c_str(),
              STX_KIND_TEXT, result.endTime.c_str(), STX_KIND_TEXT,
              std::to_string(result.dataTransferred).c_str());
    return success ? 0 : -1;
}

const char *auto_answer_yes(const char *message, int *, int *, const char *, const char *)
{
    msg_print(4690, 2, 130, "%s\n", STX_KIND_TEXT, message != nullptr ? message : "");
    return "yes";
}
