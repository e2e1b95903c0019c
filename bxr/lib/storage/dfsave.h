/*
** Client-direct save: the save stream of one save set is written by the
** client straight into the save file on the appliance or a file device,
** while the media daemon names the file, takes pre-commits and hears of
** errors. Set-up and finish, the record of an open save file, and the
** stream's chunk writer.
*/
#pragma once

#include "bxr/lib/storage/fsys.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_user.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bxr_t;
struct bxr_sc;

/* Bytes of the stream's I/O buffer of a client-direct save. */
#define DFSAVE_IOBUF_SIZE 524288u
/* Interim pre-commit: more than this many bytes since the last check ... */
#define DFSAVE_COMMIT_BYTES 10000000u
/* ... and more than this many seconds since the last interim pre-commit. */
#define DFSAVE_COMMIT_SECS 14
/* Sync interval of file devices at checkpoints when "dfafsync" gives none. */
#define DFSAVE_FSYNC_DEFAULT 15

/*
** The client-direct save record, one per save session, attached to the
** save stream (sc_xdrs.x_public). Its first member is the save-set id: the
** media-daemon calls read only that.
*/
typedef struct dfile_info_t {
    kpui_t ssid;                  /* the save set being written */
    struct bxr_t *varp;           /* the session that owns the record */
    char *pathname;               /* save file on the target (heap) */
    int64_t fd;                   /* descriptor of fsys_open, -1 when not open */
    uint32_t proxy;               /* the file is written by another component */
    char *iobuf;                  /* the stream's I/O buffer (heap) */
    uint32_t iobufsize;           /* DFSAVE_IOBUF_SIZE */
    uint32_t sincecommit;         /* bytes since the last interim pre-commit check */
    uint64_t pos;                 /* current write offset in the file */
    int64_t lastcommit;           /* time of the last interim pre-commit, seconds */
    uint32_t use_zq;              /* the target is the appliance */
    zqinfo *zq;                   /* appliance record (owned), or null */
    aftdinfo *aftd;               /* file-device record (owned), or null */
    uint32_t use_nm;              /* the target is the cloud gateway */
    nminfo *nm;                   /* cloud-gateway record (owned), or null */
    uint32_t remote;              /* the file lies on a remote (NFS) mount */
    spawn_user_context *imptoken; /* impersonation that reached a share (owned), or null */
    int64_t lastsync;             /* time of the last sync, seconds */
    uint64_t lastcheck;           /* time of the last free-space check, seconds */
    uint64_t nwrites;             /* write calls */
    uint64_t nbytes;              /* bytes written */
    int64_t wtime;                /* microseconds spent writing (Debug > 0 or Vflag > 1) */
    uint32_t zq_counted;          /* an appliance session was admitted for the record */
    uint32_t zqcl_locked;         /* the record holds the ZQCL lock */
    uint32_t nm_counted;          /* a cloud session was counted for the record */
    uint32_t nmcl_locked;         /* the record holds the NMCL lock */
    uint32_t nfs_connected;       /* the file-device record holds an NFS connection */
} dfile_info_t;

/* The target handle of rec: appliance, cloud gateway or file device. */
fsys_handle dfile_handle(const dfile_info_t *rec);

/*
** Decides whether the save of ssid (not null) on the stream state sc (not
** null) goes client-direct and, when it does, opens the save file: 1 with
** the record attached to sc->sc_xdrs.x_public, the session's dfa flag and
** the stream's no-marks flag set; 0 when the save takes another road.
** attrs (may be null) is the save session's list of client attributes.
*/
int dfsave_setup(struct bxr_sc *sc, attrlist attrs, const kpui_t *ssid);
/*
** Ends the client-direct save of sc: syncs, closes and pre-commits the file
** when ok (the caller's verdict) is set and nothing failed, else reports the
** abort to the media daemon. 1 when the save ended and was committed, else
** 0 (1 at once when the session is not client-direct). Always releases the
** record.
*/
int dfsave_done(struct bxr_sc *sc, int ok);
/*
** Releases rec (may be null) and everything it holds, and the locks and
** session counts it stands for; clears sc's pointer when it is rec.
*/
void free_dfile_info_t(struct bxr_sc *sc, dfile_info_t *rec);
/*
** For a file-device handle h: prepares its record for path (NFS "host:/path"
** or local) with user and password, and for an NFS path connects; 1 when it
** connected (the caller disconnects with fsys_disconnect), else 0. For a
** local path *imptoken (may be null) takes token2. Other kinds: 0 at once.
** altnames is unused here and may be null.
*/
int dfa_connect(const kpui_t *ssid, fsys_handle *h, const char *path, const char *user, const char *password,
                spawn_user_context **imptoken, vallist altnames, spawn_user_context *token2);

/*
** The save stream's sink (xdrfr_sink_fn form): writes the *len bytes of buf
** and then the len2 bytes of buf2 at the record's offset; both lengths 0 is
** a sync point. Returns the I/O buffer with *len its size, or null (with
** *len 0) when the save failed.
*/
char *bxr_dchunk(XDR *xdrs, char *buf, unsigned int *len, const char *buf2, unsigned int len2);
/* The one-buffer form of bxr_dchunk; buf2 must be null. */
char *bxr_zqchunk(XDR *xdrs, char *buf, unsigned int *len, const char *buf2, unsigned int len2);
/* Asks the media daemon for room on the file device of rec: 1 when granted, else 0 with a message printed. */
int wait_for_more_space(fsys_handle *h, dfile_info_t *rec);
/* 1 when a sync point may be made now for varp's save (null: the calling thread's), else 0. */
int df_can_flush(struct bxr_t *varp);

#ifdef __cplusplus
}
#endif
