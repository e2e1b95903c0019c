/*
** Start and renewal of the recover session with the backup server.
*/
#include "bxr/browser/recoversession.h"

#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrprog.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <string.h>
#include <unistd.h>

char *recover_client;
char Recover_user[RECOVER_USER_SIZE];
int Recover_index_type;
int Recover_session_option;

errinfo *start_recover_session(const char *server)
{
    // A retrieve, or an index of type 3, may browse without a time limit.
    int64_t limit = Indexbr_retrieve || Recover_index_type == 3 ? 2147483647 : 0;
    errinfo *e = bxr_init(server != nullptr ? server : "");
    if (e != nullptr) return e;
    return bxr_start(recover_client, Recover_user, (uint32_t)Recover_index_type, CTX_BROWSE, 0, limit,
                     nullptr, nullptr, 0, get_recover_attrs(), (uint32_t)Recover_session_option, 0, nullptr);
}

errinfo *rebindbxr(void)
{
    ctxstatus_v2 reply;
    memset(&reply, 0, sizeof reply);
    errinfo *e = bxr_end(&reply);
    if (e != nullptr) err_free(e);
    if (reply.stat.status == 1)
        msg_print(136141, 2, MSG_DEST_STDERR,
                  "Unable to shutdown existing recover session before rebinding to BXR server: %s\n",
                  STX_KIND_TEXT, reply.stat.err.text != nullptr ? reply.stat.err.text : "");
    return start_recover_session(RecoverServer);
}

void return_to_start_dir(void)
{
    const char *dir = asm_cwd_buf();
    if (dir == nullptr || *dir == '\0') return;
    if (chdir(dir) != 0 && KP_DEBUG_ON(1)) debugprintf("Cannot change dir to %s\n", dir);
}
