/*
** The clone device cache: the devices, jukeboxes and loaded volumes of a
** target pool that can take clones, gathered once from the server's
** resources and the media database, grouped by device kind and by whether a
** volume is mounted, so that the save sets of a clone request can be split
** over them.
*/
#pragma once

#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/resdb/resdb.h"
#include "liblocal/kp_vallist.h"

/* One stand-alone device with a usable loaded volume. */
typedef struct dev_cache_entry {
    struct dev_cache_entry *next; /* following entry, or null */
    struct dev_cache_entry *prev; /* preceding entry, or null */
    uint32_t svc_type;            /* 0 regular, 1 NDMP, 4 appliance, 6 appliance cloud tier */
    uint32_t svc_class;           /* 1 NDMP, 4 either appliance kind, 0 otherwise */
    char *snode;                  /* storage node host (owned), or null */
    char *device;                 /* device name (owned) */
    char *rdz;                    /* the restricted data zone listing the device (owned), or null */
    vallist sslist;               /* save-set ids assigned by the validation (owned) */
    vol_t *vol;                   /* the loaded volume (owned) */
    uint32_t nss;                 /* number of assigned save sets */
} dev_cache_entry;

struct jb_cache_entry;

/* One usable volume in a jukebox. */
typedef struct jb_vol_entry {
    struct jb_vol_entry *next; /* following entry, or null */
    struct jb_vol_entry *prev; /* preceding entry, or null */
    vallist sslist;            /* assigned save-set ids (owned) */
    vol_t *vol;                /* the volume (owned) */
    uint32_t nss;              /* number of assigned save sets */
    struct jb_cache_entry *jb; /* the jukebox holding it */
} jb_vol_entry;

/* A list of jukebox volumes in ascending v_amount2 order. */
typedef struct jb_vol_list {
    jb_vol_entry *head; /* first entry, or null */
    jb_vol_entry *tail; /* last entry, or null */
    int count;          /* entries */
} jb_vol_list;

/* One jukebox. */
typedef struct jb_cache_entry {
    struct jb_cache_entry *next; /* following entry, or null */
    struct jb_cache_entry *prev; /* preceding entry, or null */
    char *name;                  /* jukebox name (owned) */
    char *snode;                 /* storage node of the device that made the entry (owned), or null */
    char *rdz;                   /* its zone (owned), or null */
    vallist devices;             /* the pool's devices in this jukebox (owned) */
    jb_vol_list vols;            /* its usable volumes */
    uint32_t nusable;            /* usable volumes (the count of vols) */
    uint32_t nempty;             /* empty slots */
    vallist sslist;              /* save-set ids to be labelled into an empty slot (owned) */
    uint32_t nss;                /* number of those */
} jb_cache_entry;

/* A list of devices in ascending v_amount2 order of their volumes. */
typedef struct dev_cache_list {
    dev_cache_entry *head; /* first entry, or null */
    dev_cache_entry *tail; /* last entry, or null */
    int count;             /* entries */
} dev_cache_list;

/* A list of jukeboxes in the order they were first met. */
typedef struct jb_cache_list {
    jb_cache_entry *head; /* first entry, or null */
    jb_cache_entry *tail; /* last entry, or null */
    int count;            /* entries */
} jb_cache_list;

/* The cache of one pool (cleared by the build, released by free_dev_vol_cache_ctx). */
typedef struct dev_vol_cache_ctx {
    int any_matched;               /* an entry passed the validation's storage-node and zone tests */
    int nentries;                  /* entries added to all lists */
    int n_ndmp_mounted;            /* entries of ndmp_mounted */
    int n_ndmp_unmounted;          /* entries of ndmp_unmounted */
    int n_ndmp_jukeboxes;          /* entries of ndmp_jukeboxes */
    int n_zq_mounted;              /* entries of zq_mounted */
    int n_zq_unmounted;            /* entries of zq_unmounted */
    int n_dev_mounted;             /* entries of dev_mounted */
    int n_dev_unmounted;           /* entries of dev_unmounted */
    int n_jukeboxes;               /* entries of jukeboxes */
    dev_cache_list zq_mounted;     /* appliance disk devices showing a volume name */
    dev_cache_list zq_unmounted;   /* the same without a volume name */
    dev_cache_list dev_mounted;    /* other stand-alone devices showing a volume name */
    dev_cache_list dev_unmounted;  /* the same without a volume name */
    jb_cache_list jukeboxes;       /* tape jukeboxes of non-NDMP devices */
    dev_cache_list ndmp_mounted;   /* NDMP stand-alone devices showing a volume name */
    dev_cache_list ndmp_unmounted; /* the same without a volume name */
    jb_cache_list ndmp_jukeboxes;  /* jukeboxes of NDMP devices */
} dev_vol_cache_ctx;

/* Turns a device's "volume id" text into *id; non-zero on success. */
typedef int (*volid_parser)(const char *text, volid_t *id);

/*
** Fills cache (cleared first) with the devices of pool that can take
** clones, optionally only those of storage node snode (may be null).
** Queries go through db, or without it to server's database. Nothing is
** done without db and server, cache or parser; problems leave items out
** and never fail the build.
*/
void build_pool_dev_vol_cache(resdb *db, const char *server, const char *pool, const char *snode,
                              dev_vol_cache_ctx *cache, volid_parser parser);
/* Releases every entry of cache with what it owns, then cache itself (heap; null ignored). */
void free_dev_vol_cache_ctx(dev_vol_cache_ctx *cache);
/* Clears any_matched and every assignment of every entry; the entries stay. */
void reset_dev_cache_ctx_sslist(dev_vol_cache_ctx *cache);
