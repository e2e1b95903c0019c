/*
** The key store of the media-database client: the appliance's key files
** reached over the thread's server-independent connection.
*/
#include "bxr/lib/media/mmdb_mkeys.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/zqkeys.h"

/* The thread's appliance connection, or null with *err the refusal or the connection failure. */
static CLIENT *connect(int conn_msg, const char *conn_text, int mode_msg, const char *mode_text, errinfo **err)
{
    mif_t *m = get_mif_t_varp();
    if (!m->server_independent) {
        *err = msg_create(mode_msg, 5, mode_text);
        return nullptr;
    }
    if (!krzm_mmdb_auth(m) || m->clnt == nullptr) {
        *err = msg_create(conn_msg, 5, conn_text);
        return nullptr;
    }
    *err = nullptr;
    return m->clnt;
}

errinfo *mmdb_write_key(int type, const char *name, const char *value)
{
    errinfo *e = nullptr;
    CLIENT *c = connect(165171, "An error occurred getting the client connection when writing an MMDB meta key.", 165172,
                        "mmdb_write_key() cannot be called in Brellix workflows.", &e);
    return c != nullptr ? zq_write_key(c, type, name, value) : e;
}

errinfo *mmdb_read_key(int type, const char *name, char *buf, size_t size, size_t *length)
{
    errinfo *e = nullptr;
    CLIENT *c = connect(165173, "An error occurred getting the client connection when reading an MMDB meta key.", 165174,
                        "mmdb_read_key() cannot be called in Brellix workflows.", &e);
    return c != nullptr ? zq_read_key(c, type, name, buf, size, length) : e;
}

errinfo *mmdb_remove_key(int type, const char *name)
{
    errinfo *e = nullptr;
    CLIENT *c = connect(165175, "An error occurred getting the client connection when removing an MMDB meta key.",
                        165176, "mmdb_remove_key() cannot be called in Brellix workflows.", &e);
    return c != nullptr ? zq_remove_key(c, type, name) : e;
}
