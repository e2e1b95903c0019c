/*
** Shared-memory regions handed between processes on one host by name: a
** System V segment ("sysv:semid <id>") or a file mapping in the secure
** folder ("mmap:<path>"), each with one lock word the two sides use as an
** ownership flag. Regions are made owner-only; a side maps only a region
** that root or its own user owns.
*/
#pragma once

#include <stdint.h>

struct errinfo;
struct shmem_handle;

#define SHMEM_MODE 0600   /* creation mode of segments and files */
#define SHMEM_PAGE 8192   /* alignment of a private region */
#define SHMEM_KIND_MAX 15 /* longest kind before the colon */

/* The operations of one kind of region. */
typedef struct shmem_ops {
    void (*remove)(struct shmem_handle *h);  /* close, then delete the region */
    void (*close)(struct shmem_handle *h);   /* release the lock word if taken, unmap, free the handle */
    int (*take)(struct shmem_handle *h);     /* 1 when the lock word was free and is now ours, else 0 */
    void (*release)(struct shmem_handle *h); /* free the lock word */
    void (*reset)(struct shmem_handle *h);   /* free the lock word whoever holds it */
} shmem_ops;

/* One mapped or created region; belongs to one thread. */
typedef struct shmem_handle {
    char *name;             /* the region's name (heap), null for a private region */
    uint64_t length;        /* bytes */
    void *addr;             /* the mapped region */
    const shmem_ops *ops;   /* operations of its kind */
    int taken;              /* this side holds the lock word */
    volatile int32_t *lock; /* the lock word, null for a private region */
    int locked;             /* System V: locked in memory */
    int shmid;              /* System V segment id, else -1 */
    int fd;                 /* file mapping's descriptor, else -1 */
    void *alloc;            /* private region's allocation */
} shmem_handle;

/*
** Makes a region of length bytes: shared, a System V segment (unless
** "nosysvshmem" is in the debug folder) or else a file named key in the
** secure folder; not shared, private memory. The lock word lies at offset
** rounded up to 16. Null and *out, or an error object (*out null).
*/
struct errinfo *shmem_create(uint32_t key, uint64_t length, uint64_t offset, int shared, shmem_handle **out);

/* Maps the region called name (length bytes, lock word at offset). Null and *out, or an error object. */
struct errinfo *shmem_map(const char *name, uint64_t length, uint64_t offset, shmem_handle **out);

/* Nothing to do on this platform. 0. */
int shmem_secure(void);
