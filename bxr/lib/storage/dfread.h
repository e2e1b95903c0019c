/*
** The client-direct recover reader: the save-set file opened by df_retrieve
** served as an XDR decoding stream, chunk after chunk of the media daemon's
** chunk list, with a read-ahead buffer and periodic byte-count reports.
*/
#pragma once

#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_rec.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/storage/fsys.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start value of Dfr_buf_sz: 512 KiB and 24 bytes. */
#define DFR_BUF_SZ_DEFAULT 524312u
/* Appliance page: appliance reads and the buffer's data start are multiples of it. */
#define BQ_ZQCL_PAGE_SIZE 32768u
/* Bytes before the page boundary at which the read-ahead buffer begins. */
#define DFR_BUF_LEAD 12u
/* Room for the read-ahead buffer inside the record: the start size plus one page for the placement. */
#define DFR_BUF_AREA (DFR_BUF_SZ_DEFAULT + BQ_ZQCL_PAGE_SIZE)
/* Fill calls between two checks for a byte-count report, and the least seconds between reports. */
#define DFR_REPORT_CALLS 64u
#define DFR_REPORT_SECS 4

/*
** The recover buffer size of the process. An appliance stream rounds it down
** to a multiple of BQ_ZQCL_PAGE_SIZE and refuses values below one page; a
** value above DFR_BUF_SZ_DEFAULT is cut to it, the room the record has.
*/
extern uint64_t Dfr_buf_sz;
/* Read statistics of the process (no lock: statistics only). */
extern uint64_t Dfr_num_reads;
extern uint64_t Dfr_read_usec;

/*
** The stream opener of save sets kept as a directory of section files: the
** caller's; the set-up only calls these three and reads fd.
*/
typedef struct dfa_ssdf_opener {
    fsys_handle target; /* kind and record the set-up made, lent while the stream runs */
    int fd;             /* descriptor of the open stream, -1 when none */
    /* Opens the save set at path on h; *fd the descriptor. */
    errinfo *(*open)(struct dfa_ssdf_opener *o, fsys_handle *h, const char *path, int *fd);
    /* Closes the stream of fd. */
    errinfo *(*close)(struct dfa_ssdf_opener *o, int fd);
    /* Releases the opener's own state (the opener record stays the caller's). */
    void (*release)(struct dfa_ssdf_opener *o);
    void *arg; /* the caller's */
} dfa_ssdf_opener;

/* The reader record of one client-direct recover stream. */
typedef struct drfile_info_t {
    mm_handle *mmd;                   /* byte-count reports go here (not owned), or null */
    time_t lastreport;                /* time of the last byte-count report */
    uint64_t delivered;               /* bytes delivered to the stream so far */
    uint32_t ncalls;                  /* fill calls */
    uint32_t rsid;                    /* recover-session id */
    ssid_t ssid;                      /* the save set */
    char *pathname;                   /* file name (owned, taken from the retrieve reply) */
    int64_t fd;                       /* the open file; -1 for a proxy stream or none */
    int32_t proxy;                    /* proxy stream: another component reads the file */
    rlist_t *rlist;                   /* chunk list (owned) */
    rchnk_t *node;                    /* node of chunks being read, or null at the end */
    uint32_t idx;                     /* current chunk in node */
    uint64_t pos;                     /* current file position of the stream */
    uint64_t bufstart;                /* file offset of buf[0] */
    uint64_t buflen;                  /* valid bytes in buf */
    uint64_t bufsz;                   /* size of buf for this stream */
    unsigned char *buf;               /* the read-ahead buffer inside area */
    XDR xdr;                          /* the decoding stream handed out; x_public is the record */
    int32_t use_zq;                   /* appliance target */
    zqinfo *zq;                       /* appliance record (owned), or null */
    int32_t use_nm;                   /* cloud-gateway target */
    nminfo *nm;                       /* cloud-gateway record (owned), or null */
    int32_t nm_mounted;               /* the stream holds a reference on its gateway mount */
    int32_t nm_counted;               /* the stream holds a cloud session count */
    aftdinfo *aftd;                   /* file-device record (owned), or null */
    int32_t noseek;                   /* never seek */
    int32_t holds_lock;               /* df_retrieve's recover lock of the target kind is held */
    dfa_ssdf_opener *ssdf;            /* stream opener the file is read through (not owned), or null */
    unsigned char marker[4];          /* the end marker: four zero bytes */
    unsigned char area[DFR_BUF_AREA]; /* room of buf */
} drfile_info_t;

/*
** A new client-direct recover stream over fd (may be -1 for a proxy stream)
** with the chunk list and file name of reply (taken over on success: the
** reply's name and rlist become null). kind is the target kind (1 appliance,
** 4 cloud gateway, else file device) and target its record (zqinfo, nminfo
** or aftdinfo, on the heap), taken over on success. mmd may be null. Null on
** failure, reply and target left as they were.
*/
XDR *initial_buf(int64_t fd, dirct_file_rlist_t *reply, mm_handle *mmd, int kind, void *target, int proxy,
                 int noseek);

/*
** The fill routine of the stream: copies usrlen bytes of the stream into
** usrbuf and returns a pointer to further stream bytes with their count in
** *lp (may be 0); null at the end of the data or on failure.
*/
char *get_dfr_buffer(XDR *xdrs, char *usrbuf, unsigned int usrlen, char *prev, unsigned int *lp);

/* Replaces the stream's chunk list by a copy of rlist and moves to its first chunk. */
errinfo *df_read(XDR *xdrs, const rlist_t *rlist);

/*
** Ends a client-direct recover stream: the last byte-count report, the file
** (or the opener's stream, opener may be null) closed, statistics traced, the
** record freed. Any other stream is left alone.
*/
void xdrdfr_detach(XDR *xdrs, dfa_ssdf_opener *opener);

/*
** Releases rec (stream and rec may be null: nothing): the recover lock, the
** target connection and records, the name, the chunk list and the stream.
** h is the target handle to use, or null to build it from rec.
*/
void free_drfile_info_t(XDR *xdrs, fsys_handle *h, drfile_info_t *rec);

/* Prints a read error of the stream; a file in the appliance's cloud tier gets message 183940. */
void dfr_report_read_error(const errinfo *err, fsys_handle *h, drfile_info_t *rec);

/* The reader record of xdrs when it is a client-direct recover stream, else null. */
drfile_info_t *dfr_record(XDR *xdrs);

/* The target handle of rec's target. */
fsys_handle dfr_target(const drfile_info_t *rec);

#ifdef __cplusplus
}
#endif
