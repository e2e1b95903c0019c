/*
** The guard and data files shared by the snapshot saves of one client's
** paths, their locking and their removal by the last process to end.
*/
#include "bxr/save/simconnect.h"

#include "bxr/lib/storage/bxrdirs.h"
#include "bxr/libasm/asmxlate.h"
#include "liblocal/debug.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace
{

const int LineMax = 12288;

/* The data file this process appended to, "" before. */
char Conndir_data_file[LineMax];

void guard_path(const char *client, char *buf, size_t size)
{
    snprintf(buf, size, "%s%c%s-%s.lck", find_bxrtmpdir(), '/', client, "save_cdir_guard");
}

void data_path(const char *client, char *buf, size_t size)
{
    snprintf(buf, size, "%s%c%s-%s.dat", find_bxrtmpdir(), '/', client, "save_cdir_ents");
}

} // namespace

int sim_lock_file(int fd, int exclusive)
{
    if (fd == -1) {
        if (KP_DEBUG_ON(3)) debugprintf("sim_lock_file(): Invalid file FD\n");
        return -1;
    }
    const char *kind = exclusive ? "EXCLUSIVE" : "SHARED";
    if (KP_DEBUG_ON(3)) debugprintf("Trying %s lock for fd [%d]\n", kind, fd);
    for (;;) {
        int rv = kp_lockfile(fd, exclusive ? KP_LOCK_EXCLUSIVE : KP_LOCK_SHARED);
        if (rv == 0) return 0;
        int err = errno;
        if (KP_DEBUG_ON(7))
            debugprintf("Unable to take %s lock for fd [%d], failed with rv=%d, err=%s\n", kind, fd, rv,
                        strerror(err));
        if (err != EAGAIN) return rv;
        sleep(1);
    }
}

int simulated_conndir_lock_guard_file(const char *client)
{
    char path[LineMax];
    guard_path(client, path, sizeof path);
    int fd = open(path, O_CREAT | O_RDWR, 0644);
    if (fd < 0) {
        debugprintf("simulated_conndir_lock_guard_file(): Failed to open %s\n", path);
        return -1;
    }
    if (sim_lock_file(fd, 0) != 0) {
        msg_print(101245, 12000, MSG_DEST_STDERR,
                  "Couldn't not take shared lock of file [%s], connecting dirs may not be saved",
                  STX_KIND_PATH, path);
        close(fd);
        return -1;
    }
    return fd;
}

int simulated_conndir_update(const char *client, savelist_node *lists)
{
    if (KP_DEBUG_ON(9)) debugprintf("simulated_conndir_update(): Entering..\n");
    char path[LineMax];
    data_path(client, path, sizeof path);
    int fd = open(path, O_APPEND | O_CREAT | O_RDWR, 0644);
    if (fd < 0) {
        msg_print(101246, 12000, MSG_DEST_STDERR,
                  "Couldn't not open file [%s], connecting dirs may not be saved properly", STX_KIND_PATH,
                  path);
        return -1;
    }
    int lrc = sim_lock_file(fd, 1);
    if (lrc != 0) {
        msg_print(101247, 12000, MSG_DEST_STDERR,
                  "Couldn't not take exclusive lock of file [%s], connecting dirs may not be saved properly",
                  STX_KIND_PATH, path);
        close(fd);
        return lrc;
    }
    int rc = 0;
    char line[LineMax];
    for (savelist_node *n = lists; n != nullptr; n = n->next) {
        for (uint32_t i = 0; i < n->count; i++) {
            if (KP_DEBUG_ON(9)) debugprintf("Adding path=%s", n->items[i]);
            int len = snprintf(line, sizeof line, "%s\n", asm_translate_path(n->items[i]));
            if (len >= (int)sizeof line) {
                /* A cut line would name another folder: the path is left out. */
                errno = ENAMETOOLONG;
                msg_print(101248, 15000 + errno, MSG_DEST_STDERR,
                          "Couldn't not write %d bytes to %s; connecting dir %s may not be saved properly",
                          STX_KIND_INT, len, STX_KIND_PATH, path, STX_KIND_PATH, n->items[i]);
                rc = -1;
                continue;
            }
            const char *p = line;
            int left = len;
            while (left > 0) {
                ssize_t w = write(fd, p, (size_t)left);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    if (w == 0) errno = EIO;
                    msg_print(
                        101248, 15000 + errno, MSG_DEST_STDERR,
                        "Couldn't not write %d bytes to %s; connecting dir %s may not be saved properly",
                        STX_KIND_INT, left, STX_KIND_PATH, path, STX_KIND_PATH, line);
                    rc = -1;
                    break;
                }
                p += w;
                left -= (int)w;
            }
        }
    }
    kp_fsync(fd);
    kp_unlockfile(fd);
    close(fd);
    snprintf(Conndir_data_file, sizeof Conndir_data_file, "%s", path);
    return rc;
}

void simulated_conndir_cleanup(int guard_fd, const char *client)
{
    if (guard_fd == -1) {
        if (KP_DEBUG_ON(3)) debugprintf("simulated_conndir_cleanup(): Invalid conndir guard file's fd\n");
        return;
    }
    char guard[LineMax];
    guard_path(client, guard, sizeof guard);
    if (KP_DEBUG_ON(5)) debugprintf("Trying to remove %s & condir file\n", guard);
    kp_unlockfile(guard_fd);
    if (kp_trylockfile(guard_fd, KP_LOCK_EXCLUSIVE) == 0) {
        if (KP_DEBUG_ON(5))
            debugprintf(
                "simulated_conndir_cleanup(): No other processes using condir temp files, removing..\n");
        if (Conndir_data_file[0] != '\0') {
            if (unlink(Conndir_data_file) == 0) {
                if (KP_DEBUG_ON(9)) debugprintf("Removed conndir file [%s]\n", Conndir_data_file);
            } else if (KP_DEBUG_ON(5)) {
                debugprintf("Unable to remove conndir data file %s, err=%s\n", Conndir_data_file,
                            strerror(errno));
            }
        }
        unlink(guard);
        kp_unlockfile(guard_fd);
    } else if (KP_DEBUG_ON(5)) {
        debugprintf("simulated_conndir_cleanup(): Couldn't get exclusive lock, not removing condir files\n");
    }
    close(guard_fd);
    Conndir_data_file[0] = '\0';
}
