/*
** Key files on the appliance: each call opens, uses and closes its own file
** through the storage target of the connection.
*/
#include "bxr/lib/media/zqkeys.h"

#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/zqconn.h"
#include "bxr/lib/media/zqlayout.h"
#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "liblocal/debug.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_structext.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>

// Without a bxr_t the answer is 0, so file_mode and folder_mode then fall back to the narrower
// 0640 and 0750.
static int key_app(void)
{
    bxr_t *t = get_bxr_t_varp();
    return t != nullptr && (t->appid == 69 || t->appid == 70);
}

static mode_t file_mode(void)
{
    return key_app() ? 0660 : 0640;
}

static mode_t folder_mode(void)
{
    return key_app() ? 0770 : 0750;
}

// Null stands for no private data, no target or a target of another kind. The kind must be tested
// here because path_op casts h->info to zqinfo.
static fsys_handle *target(CLIENT *clnt)
{
    zq_private *p = zq_get_private(clnt);
    return p != nullptr && p->target != nullptr && p->target->kind == DEV_TYPE_ZQ ? p->target : nullptr;
}

/* Runs one path operation of the appliance on a borrowed connection of the target. */
template <typename F> static errinfo *path_op(CLIENT *clnt, F op)
{
    fsys_handle *h = target(clnt);
    if (h == nullptr) return msg_create(185756, 55000, "Input parameters are invalid.\n");
    zqinfo *r = (zqinfo *)h->info;
    zq_centry *ent = nullptr;
    errinfo *e = zq_connection_get(r, r, &ent);
    if (e != nullptr) return e;
    // Once the connection entry is borrowed it has to go through zq_connection_end, whatever op
    // returned; op's error is handed in there and the combined result comes back.
    return zq_connection_end(r, r, ent, op(ent->cd));
}

static errinfo *too_long(const char *name)
{
    return msg_create(165177, 5,
                      "The Dovrel index path exceeds the maximum allowed for the index key '%s'.\n",
                      STX_KIND_TEXT, name);
}

/* The key file's path into *path and the layout root into *root; create: make the key folder. */
static errinfo *key_path(CLIENT *clnt, int type, const char *name, int create, std::string *path,
                         std::string *root)
{
    if (type != ZQ_KEY_TYPE_SSNAME)
        return msg_create(
            165176, 5,
            "The key type '%d' supplied to mmdb_read_key, mmdb_write_key, or mmdb_remove_key is "
            "invalid.\n",
            STX_KIND_INT, inttostr(type));
    if (name == nullptr || target(clnt) == nullptr)
        return msg_create(185756, 55000, "Input parameters are invalid.\n");
    // One byte more than the limit tells a cut root from one that fits.
    char buf[ZQ_KEY_PATH_MAX + 2];
    errinfo *e = zq_get_root_path2(clnt, buf, sizeof buf);
    if (e != nullptr) return e;
    *root = buf;
    // The literals join to "/meta_keys/savesetname", 22 characters, so a root of up to 4073
    // characters passes the next test.
    std::string folder = *root + "/" ZQ_META_KEYS "/" ZQ_KEYS_SSNAME;
    if (folder.size() > ZQ_KEY_PATH_MAX) return too_long(name);
    // Writing needs the folder to exist before the file is opened; reading and removing pass 0 and
    // so leave no new folders behind.
    if (create) {
        e = path_op(clnt, [&](int cd) { return bq_zqcl_mkdirpath(cd, folder.c_str(), folder_mode()); });
        if (e != nullptr) return e;
    }
    char *enc = nullptr;
    if (url_encode(name, &enc) != 0 || enc == nullptr)
        return msg_create(165178, 5, "Memory allocation error when accessing the index key '%s'.\n",
                          STX_KIND_TEXT, name);
    *path = folder + "/" + enc;
    free(enc);
    // The length is tested again because the encoded name joined the path after the folder was
    // tested.
    if (path->size() > ZQ_KEY_PATH_MAX) return too_long(name);
    return nullptr;
}

errinfo *zq_write_key(CLIENT *clnt, int type, const char *name, const char *value)
{
    std::string path, root;
    errinfo *e = key_path(clnt, type, name, 1, &path, &root);
    if (e != nullptr) return e;
    if (value == nullptr) value = "";
    fsys_handle *h = target(clnt);
    int fd = -1;
    // O_TRUNC cuts an old value at once, so a shorter new value keeps no tail of it.
    e = fsys_open(h, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, file_mode(), 0, &fd);
    if (e != nullptr) return e;
    size_t len = strlen(value), done = 0;
    // Starting at 1 lets an empty value skip the loop and both error tests below: the result is an
    // empty key file.
    int last = 1;
    // A partial write is continued at its offset: of 10 bytes with 4 written, the next call asks
    // for 6 at offset 4. A result of 0 ends the loop, which would otherwise spin, and is reported
    // as a short write.
    while (done < len) {
        last = fsys_write(h, fd, value + done, (int)(len - done), (int64_t)done);
        if (last <= 0) break;
        done += (size_t)last;
    }
    errinfo *ce = fsys_close(h, fd);
    if (last < 0)
        e = msg_create(165179, 5, "A error occurred writing to the Dovrel meta key file '%s'.\n",
                       STX_KIND_PATH, path.c_str());
    else if (done < len)
        e = msg_create(165180, 5, "Not all requested data was written to the Dovrel meta key file '%s'.\n",
                       STX_KIND_PATH, path.c_str());
    // The file is closed by now on both outcomes. One error can be returned: the write error wins
    // and the close error is freed.
    if (e != nullptr) {
        err_free(ce);
        return e;
    }
    return ce;
}

errinfo *zq_read_key(CLIENT *clnt, int type, const char *name, char *buf, size_t size, size_t *length)
{
    // The outputs are cleared before the checks, so a failed call leaves length 0 and, given a
    // usable buffer, an empty string.
    if (length != nullptr) *length = 0;
    if (buf == nullptr || size < 1) return msg_create(185756, 55000, "Input parameters are invalid.\n");
    buf[0] = '\0';
    std::string path, root;
    errinfo *e = key_path(clnt, type, name, 0, &path, &root);
    if (e != nullptr) return e;
    fsys_handle *h = target(clnt);
    int fd = -1;
    e = fsys_open(h, path.c_str(), O_RDONLY, 0, 0, &fd);
    if (e != nullptr) return e;
    int64_t count = 0;
    // One byte is held back for the NUL: size 16 reads at most 15 bytes, and size 1 reads none.
    errinfo *re = fsys_read(h, fd, buf, (int64_t)(size - 1), 0, &count);
    if (re == nullptr && count >= 0 && (size_t)count <= size - 1) {
        buf[count] = '\0';
        if (length != nullptr) *length = (size_t)count;
    }
    errinfo *ce = fsys_close(h, fd);
    if (re != nullptr) {
        err_free(ce);
        return re;
    }
    return ce;
}

// Storage errors are told apart by their last three digits within 10000 to 19999: 13002 matches
// last 2, while 23002 does not.
static int code_is(const errinfo *e, int last)
{
    return e != nullptr && e->code >= 10000 && e->code <= 19999 && e->code % 1000 == last;
}

errinfo *zq_remove_key(CLIENT *clnt, int type, const char *name)
{
    std::string path, root;
    errinfo *e = key_path(clnt, type, name, 0, &path, &root);
    if (e != nullptr) return e;
    e = path_op(clnt, [&](int cd) { return bq_zqcl_unlink(cd, path.c_str()); });
    // A missing key file counts as removed, and the folder clean-up below still runs for it.
    if (code_is(e, 2)) {
        err_free(e);
        e = nullptr;
    }
    if (e != nullptr) return e;
    // Empty key folders go, innermost first; the layout root and what lies
    // above it stay, as they belong to the rest of the catalogue.
    std::string dir = path;
    // With root "/r" and path "/r/meta_keys/savesetname/k", dir becomes
    // "/r/meta_keys/savesetname", then "/r/meta_keys"; the next slash sits at root.size() and ends
    // the climb.
    for (;;) {
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash <= root.size()) break;
        dir.resize(slash);
        errinfo *re = path_op(clnt, [&](int cd) { return bq_zqcl_rmdir(cd, dir.c_str()); });
        if (re == nullptr) continue;
        if (Debug > 0 && !code_is(re, 39))
            debugprintf("%s: removing directories for path '%s' failed: '%s'\n", __func__, dir.c_str(),
                        re->text != nullptr ? re->text : "");
        err_free(re);
        break;
    }
    // The key itself is gone here, so a folder that could not be removed is at most logged and
    // does not fail the call.
    return nullptr;
}
