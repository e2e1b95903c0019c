/*
** Start and renewal of the recover session with the backup server.
*/
#include "bxr/browser/recoversession.h"

#include "agentbase/cluster/clu.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/resdb/serverhost.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

// Holds the values a server session starts from and starts, renews and drops that session.
// bind_recover_server settles client and server, stores index type and option, then calls
// start_recover_session, which reads these globals. rebindbxr ends the running session and goes
// through the same start, so a binding has to come first. recover_client and RecoverServer are
// heap strings: they are freed on replacement and set to null when dropped.
char *recover_client;
char Recover_user[RECOVER_USER_SIZE];
int Recover_index_type;
int Recover_session_option;

/* The user name sent to the server, filled once. */
static void fill_user(void)
{
    // A filled buffer ends the call here, so the passwd lookup is not repeated; a user id without
    // an entry yields the placeholder text.
    if (Recover_user[0] != '\0') return;
    struct passwd *pw = getpwuid(getuid());
    kp_strlcpy(Recover_user, pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "<unknown user>",
               RECOVER_USER_SIZE - 1);
}

/* The index client of the owner of path; path gets the path as that client knows it. */
static errinfo *client_of_path(const char *server, char *path)
{
    // Paired with clu_pathl_free on both ways out of this function; a new early return needs that
    // call too.
    clu_pathl_create(server, nullptr);
    char host[BROWSE_PATH_SIZE] = "";
    char native[BROWSE_PATH_SIZE];
    to_index_path(path != nullptr ? path : "/", native);
    errinfo *e = determine_host_by_path(native, host, sizeof host);
    if (e != nullptr) {
        msg_post(MSG_DEST_STDERR, e);
        clu_pathl_free();
        return e;
    }
    char *index = nullptr;
    e = bxr_findindex(host, native, 0, &index);
    if (e == nullptr) {
        // The former client is freed only once a new one is in hand, so a failed lookup leaves the
        // old value in place.
        free(recover_client);
        recover_client = index;
        // The caller's buffer is rewritten in place. A null path was looked up as "/" and has
        // nothing to receive.
        if (path != nullptr) to_browse_path(native, path);
    }
    clu_pathl_free();
    return e;
}

errinfo *bind_recover_server(const char *client, const char *server, char *path, int index_type,
                             int session_option)
{
    fill_user();
    kp_ts_srand(0);
    if (client != nullptr) {
        char *copy = strdup(client);
        if (copy != nullptr) {
            free(recover_client);
            recover_client = copy;
        }
    } else {
        errinfo *e = client_of_path(server, path);
        if (e != nullptr) return e;
    }
    if (recover_client != nullptr) {
        char *found = nullptr;
        if (server != nullptr) {
            found = strdup(server);
        } else {
            char self[256] = "";
            kp_gethostname(self, sizeof self);
            found = bxr_findserver(recover_client, self, 0);
        }
        free(RecoverServer);
        RecoverServer = found;
    }
    // A name still null here, also when bxr_findserver returned none, is reported as ENOMEM before
    // a session is tried.
    if (recover_client == nullptr || RecoverServer == nullptr) {
        errno = ENOMEM;
        return err_set(ERR_TYPE_SYSTEM, ENOMEM);
    }
    Recover_index_type = index_type;
    Recover_session_option = session_option;
    errinfo *e = start_recover_session(RecoverServer);
    if (e != nullptr) {
        std::string text = e->text != nullptr ? e->text : "";
        // Only the last newline becomes a space, as the message format adds its own: "refused\n"
        // prints as "refused " and one line end.
        size_t nl = text.rfind('\n');
        if (nl != std::string::npos) text[nl] = ' ';
        msg_print(53362, 2, MSG_DEST_STDERR, "Cannot start session with server %s: %s\n", STX_KIND_TEXT,
                  RecoverServer, STX_KIND_TEXT, text.c_str());
        free(recover_client);
        recover_client = nullptr;
        free(RecoverServer);
        RecoverServer = nullptr;
    }
    return e;
}

void free_recover_session(void)
{
    free(recover_client);
    recover_client = nullptr;
    free(RecoverServer);
    RecoverServer = nullptr;
    set_recover_attrs(nullptr);
}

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
    // The returned error is dropped; the warning below depends on the status in reply, and the new
    // start follows in either case.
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
    // An empty saved folder means there is nowhere to return to, so the process stays where it is.
    if (dir == nullptr || *dir == '\0') return;
    if (chdir(dir) != 0 && KP_DEBUG_ON(1)) debugprintf("Cannot change dir to %s\n", dir);
}
