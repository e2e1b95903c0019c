/*
** Shared-memory regions: System V segments, file mappings in the secure
** folder and private regions, with their lock word.
*/
#include "liblocal/kp_shmem.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#define SYSV_KIND "sysv"
#define MMAP_KIND "mmap"
#define POPULATE_STEP 1023

/* ---- lock word, common to every kind ---- */

static int take_lock(shmem_handle *h)
{
    if (h->lock == nullptr) return 0;
    if (__atomic_exchange_n(h->lock, -1, __ATOMIC_ACQ_REL) == 0) {
        h->taken = 1;
        return 1;
    }
    return 0;
}

static void reset_lock(shmem_handle *h)
{
    if (h->lock != nullptr && *h->lock != 0) __atomic_store_n(h->lock, 0, __ATOMIC_RELEASE);
}

static void release_lock(shmem_handle *h)
{
    h->taken = 0;
    reset_lock(h);
}

static void free_handle(shmem_handle *h)
{
    free(h->name);
    free(h);
}

/* ---- System V ---- */

static void sysv_close(shmem_handle *h)
{
    if (h->taken) release_lock(h);
    if (h->locked) shmctl(h->shmid, SHM_UNLOCK, nullptr);
    if (h->addr != nullptr) shmdt(h->addr);
    free_handle(h);
}

static void sysv_remove(shmem_handle *h)
{
    int id = h->shmid;
    sysv_close(h);
    shmctl(id, IPC_RMID, nullptr);
}

static const shmem_ops sysv_ops = {sysv_remove, sysv_close, take_lock, release_lock, reset_lock};

/* ---- file mapping ---- */

static const char *after_colon(const char *name)
{
    const char *c = strchr(name, ':');
    return c ? c + 1 : name;
}

static void file_close(shmem_handle *h)
{
    if (h->taken) release_lock(h);
    if (h->addr != nullptr && h->length != 0) munmap(h->addr, (size_t)h->length);
    if (h->fd > 2) close(h->fd);
    free_handle(h);
}

static void file_remove(shmem_handle *h)
{
    if (h->name != nullptr) unlink(after_colon(h->name));
    file_close(h);
}

static const shmem_ops file_ops = {file_remove, file_close, take_lock, release_lock, reset_lock};

/* ---- private ---- */

static void private_close(shmem_handle *h)
{
    free(h->alloc);
    free_handle(h);
}

static int private_take(shmem_handle *)
{
    return 0; /* no lock word: never shared */
}

static void private_nothing(shmem_handle *) {}

static const shmem_ops private_ops = {private_close, private_close, private_take, private_nothing,
                                      private_nothing};

/* ---- attaching ---- */

static shmem_handle *new_handle(const char *name, uint64_t length, const shmem_ops *ops)
{
    shmem_handle *h = (shmem_handle *)calloc(1, sizeof *h);
    if (h == nullptr) return nullptr;
    h->name = name ? strdup(name) : nullptr;
    h->length = length;
    h->ops = ops;
    h->shmid = -1;
    h->fd = -1;
    return h;
}

static void set_lock_word(shmem_handle *h, uint64_t offset)
{
    h->lock = (volatile int32_t *)((char *)h->addr + ((offset + 15) / 16) * 16);
}

/* A region owned by root or by us: others' regions are never mapped. */
static int trusted_owner(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

static errinfo *map_failed(const char *name, int err)
{
    if (KP_DEBUG_ON(1)) debugprintf("Unable to map %s: %s\n", name, strerror(err));
    return err_set(1, err);
}

static errinfo *attach_sysv(const char *name, uint64_t length, uint64_t offset, shmem_handle **out)
{
    unsigned id = 0;
    int used = 0;
    const char *text = after_colon(name);
    if (sscanf(text, "semid %u%n", &id, &used) != 1 || text[used] != '\0' || (int)id < 0) {
        if (KP_DEBUG_ON(1)) debugprintf("Unable to parse shmem name %s\n", name);
        return map_failed(name, EINVAL);
    }
    struct shmid_ds ds;
    if (shmctl((int)id, IPC_STAT, &ds) != 0) return map_failed(name, errno);
    if (!trusted_owner(ds.shm_perm.uid) || (uint64_t)ds.shm_segsz < length) return map_failed(name, EACCES);
    shmem_handle *h = new_handle(name, length, &sysv_ops);
    if (h == nullptr) return map_failed(name, ENOMEM);
    h->shmid = (int)id;
    h->addr = shmat((int)id, nullptr, 0);
    if (h->addr == (void *)-1) {
        int err = errno;
        if (KP_DEBUG_ON(1)) debugprintf("shmat on %s failed\n", name);
        h->addr = nullptr;
        free_handle(h);
        return map_failed(name, err);
    }
    h->locked = shmctl((int)id, SHM_LOCK, nullptr) == 0;
    set_lock_word(h, offset);
    *out = h;
    return nullptr;
}

static errinfo *map_file(const char *name, uint64_t length, uint64_t offset, shmem_handle **out)
{
    const char *path = after_colon(name);
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return map_failed(name, errno);
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode) || !trusted_owner(st.st_uid) || (st.st_mode & S_IWOTH))
        err = EACCES;
    else if ((uint64_t)st.st_size < length)
        err = EINVAL; /* a short file would fault on access */
    shmem_handle *h = err ? nullptr : new_handle(name, length, &file_ops);
    if (!err && h == nullptr) err = ENOMEM;
    if (!err) {
        h->fd = fd;
        h->addr = length ? mmap(nullptr, (size_t)length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : nullptr;
        if (h->addr == MAP_FAILED) {
            /* The handle is gone on this path whatever errno says. */
            int mapped = errno ? errno : ENOMEM;
            free_handle(h);
            close(fd);
            return map_failed(name, mapped);
        }
    }
    if (err) {
        close(fd);
        return map_failed(name, err);
    }
    set_lock_word(h, offset);
    *out = h;
    return nullptr;
}

errinfo *shmem_map(const char *name, uint64_t length, uint64_t offset, shmem_handle **out)
{
    if (out == nullptr) return err_set(1, EINVAL);
    *out = nullptr;
    if (name == nullptr) return err_set(1, EINVAL);
    errinfo *e = nullptr;
    const char *colon = strchr(name, ':');
    if (colon != nullptr) {
        std::string kind(name, (size_t)(colon - name));
        if (kind.size() > SHMEM_KIND_MAX) kind.resize(SHMEM_KIND_MAX);
        if (kind == SYSV_KIND)
            e = attach_sysv(name, length, offset, out);
        else if (kind == MMAP_KIND)
            e = map_file(name, length, offset, out);
        else
            return msg_create(28249, 13022, "not compiled to support shmem type `%s' for `%s'\n",
                              STX_KIND_TEXT, kind.c_str(), STX_KIND_TEXT, name);
        if (e != nullptr && KP_DEBUG_ON(1))
            debugprintf("shmem map failed for `%s': %s\n", name, e->text ? e->text : "");
    } else {
        if (name[0] == '/') e = map_file(name, length, offset, out);
        if (name[0] != '/' || e != nullptr) {
            if (e != nullptr) err_free(e);
            e = attach_sysv(name, length, offset, out);
        }
        if (e != nullptr) {
            err_free(e);
            e = msg_create(84743, 13022, "Unable to handle shared memory name '%s'\n", STX_KIND_TEXT, name);
            if (e != nullptr && e->text != nullptr) debugprintf("%s\n", e->text);
        }
    }
    if (e == nullptr && KP_DEBUG_ON(2)) debugprintf("shmem map for `%s' succeeded\n", name);
    return e;
}

/* ---- creating ---- */

static errinfo *create_sysv(uint64_t length, uint64_t offset, shmem_handle **out)
{
    int id = shmget(IPC_PRIVATE, (size_t)length, SHMEM_MODE | IPC_CREAT);
    if (id < 0) {
        int err = errno;
        if (KP_DEBUG_ON(1))
            debugprintf("shmget failed to get %lu memory buffer: %s\n", (unsigned long)length, strerror(err));
        return err_set(1, err);
    }
    char name[64];
    snprintf(name, sizeof name, "%s%csemid %u", SYSV_KIND, ':', (unsigned)id);
    errinfo *e = attach_sysv(name, length, offset, out);
    if (e != nullptr) {
        shmctl(id, IPC_RMID, nullptr);
        return e;
    }
    reset_lock(*out);
    if (!(*out)->locked) (*out)->locked = shmctl(id, SHM_LOCK, nullptr) == 0;
    if (KP_DEBUG_ON(2))
        debugprintf("created %lu byte system V shared memory region id %u\n", (unsigned long)length,
                    (unsigned)id);
    return nullptr;
}

static int create_file(const char *path)
{
    unlink(path);
    return open(path, O_RDWR | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, SHMEM_MODE);
}

/* Writes the ".bxr" skip file into the tmp folder when it has none. */
static void mark_tmp_folder(void)
{
    const char *tmp = kp_get_tmpdir();
    if (tmp == nullptr) return;
    std::string skip = std::string(tmp) + "/.bxr";
    if (access(skip.c_str(), F_OK) == 0) return;
    FILE *f = fopen(skip.c_str(), "we");
    if (f == nullptr) return;
    fputs("skip: * .?*\n", f);
    fclose(f);
}

static errinfo *create_file_region(uint32_t key, uint64_t length, uint64_t offset, shmem_handle **out)
{
    const char *secure = kp_get_securedir();
    if (secure == nullptr) return err_set(1, ENOENT);
    char name[4096];
    snprintf(name, sizeof name, "%s%c%s%c%u", MMAP_KIND, ':', secure, '/', (unsigned)key);
    const char *path = after_colon(name);
    int fd = create_file(path);
    if (fd < 0) {
        find_appdir(nullptr);
        const char *tmp = kp_get_tmpdir();
        if (tmp != nullptr) kp_mkdirpath(tmp, 0755);
        kp_mkdirpath(secure, 0711);
        fd = create_file(path);
        if (fd >= 0) mark_tmp_folder();
    }
    if (fd < 0) {
        int err = errno;
        if (KpTrace & 1) debugprintf("Failed to create %s: %s\n", path, strerror(err));
        return err_set(1, err);
    }
    fchmod(fd, SHMEM_MODE);
    static int nopopulate = -1;
    if (nopopulate < 0) nopopulate = getenv("SHMEM_NOPOPULATE") != nullptr;
    int err = 0;
    if (length > 0) {
        for (int64_t at = (int64_t)length - 1; at >= 0; at -= POPULATE_STEP) {
            if (pwrite(fd, "", 1, (off_t)at) != 1) {
                err = errno;
                break;
            }
            if (nopopulate) break;
        }
    }
    close(fd);
    if (err) {
        if (KpTrace & 1) debugprintf("Failed to initialize %s: %s\n", path, strerror(err));
        unlink(path);
        return err_set(1, err);
    }
    errinfo *e = map_file(name, length, offset, out);
    if (e != nullptr) {
        unlink(path);
        return e;
    }
    if (length > 0) memset((*out)->addr, 0, (size_t)length);
    reset_lock(*out);
    if (KP_DEBUG_ON(2))
        debugprintf("created %lu byte shared memory file in %s\n", (unsigned long)length, path);
    return nullptr;
}

errinfo *shmem_create(uint32_t key, uint64_t length, uint64_t offset, int shared, shmem_handle **out)
{
    if (out == nullptr) return err_set(1, EINVAL);
    *out = nullptr;
    if (!shared) {
        void *a = calloc(1, (size_t)length + SHMEM_PAGE - 1);
        shmem_handle *h = a ? new_handle(nullptr, length, &private_ops) : nullptr;
        if (h == nullptr) {
            free(a);
            msg_print(84744, 15000 + ENOMEM, MSG_DEST_STDERR, "Unable to allocate shared memory: %s.\n",
                      STX_KIND_ERRTEXT, strerror(ENOMEM));
            return err_set(1, ENOMEM);
        }
        h->alloc = a;
        h->addr = (void *)(((uintptr_t)a + SHMEM_PAGE - 1) & ~(uintptr_t)(SHMEM_PAGE - 1));
        *out = h;
        return nullptr;
    }
    const char *debugdir = kp_get_debugdir();
    std::string marker = std::string(debugdir ? debugdir : "") + "/nosysvshmem";
    if (debugdir != nullptr && access(marker.c_str(), F_OK) == 0) {
        if (KpTrace & 1) debugprintf("skipping use of System V shmem\n");
    } else {
        errinfo *e = create_sysv(length, offset, out);
        if (e == nullptr) return nullptr;
        if (KP_DEBUG_ON(2)) debugprintf("sysv shmem create failed: %s\n", e->text ? e->text : "");
        err_free(e);
    }
    errinfo *e = create_file_region(key, length, offset, out);
    if (e != nullptr) {
        if (KP_DEBUG_ON(2)) debugprintf("mmap shmem create failed: %s\n", e->text ? e->text : "");
        if (KP_DEBUG_ON(1)) debugprintf("unable to allocate shared memory: %s\n", e->text ? e->text : "");
    }
    return e;
}

int shmem_secure(void)
{
    return 0;
}
