// The exported interface of libzqvdisk, the appliance's virtual-disk service
// over its REST interface. Every call returns a result code: 0 success, 5000
// an unexpected failure, 5008 a missing argument, 5011 a null session, any
// other value the code of the REST layer's failure (13000 its own request
// failures, 5 a refused login, or the appliance's own code). zqv_errstr gives
// the text last stored under a code.
//
// The programs call zqv_init, zqv_instance_create, zqv_connect_with_user_pwd,
// zqv_get_system_info, zqv_disconnect and zqv_instance_destroy in that order.
// The library allocates a session and releases it in zqv_disconnect; the
// records passed in are the caller's. Calls may come from several threads:
// the error table is locked, a session belongs to one caller at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ZQV_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes set by the export layer itself. */
#define ZQV_OK 0
#define ZQV_ERR_UNEXPECTED 5000   /* a failure caught by an export's exception guard */
#define ZQV_ERR_INVALID_ARG 5008  /* a required argument is missing or unusable */
#define ZQV_ERR_NULL_SESSION 5011 /* the session handle is null */

typedef void *zqv_instance_t; /* opaque; every export ignores it */
typedef void *zqv_session_t;  /* opaque; made by zqv_connect_with_user_pwd */

/* Object ids, filled by the caller; all of one layout. */
typedef struct zqv_pool_obj_id_t {
    int32_t reserved; /* neither read nor written here */
    char name[65];    /* pool name */
    char guid[83];    /* pool guid */
    char extra[65];   /* not used for a pool */
} zqv_pool_obj_id_t;

typedef struct zqv_device_group_obj_id_t {
    int32_t reserved;   /* neither read nor written here */
    char name[65];      /* device-group name */
    char guid[83];      /* device-group guid */
    char pool_name[65]; /* pool of the group */
} zqv_device_group_obj_id_t;

typedef struct zqv_device_obj_id_t {
    int32_t reserved; /* neither read nor written here */
    char name[65];    /* device name */
    char guid[83];    /* device guid */
    char wwn[65];     /* world-wide name, the device's REST identifier */
} zqv_device_obj_id_t;

/* The appliance as a whole. Absent members leave their field as the caller set it. */
typedef struct zqv_system_info {
    char reserved[32];               /* not touched by this library */
    char model[64];                  /* "model" */
    char serialno[64];               /* "serialno" */
    char version[84];                /* "version" */
    char replication_license[64];    /* "REPLICATION" when licensed */
    char block_services_license[64]; /* "BLOCK-SERVICES-AMBRISOL" when licensed */
} zqv_system_info;

/* Stream counters; the library sets write_stream_limit and active_write_streams only. */
typedef struct zqv_stream_counts {
    int32_t read_stream_limit;          /* not set here */
    int32_t active_read_streams;        /* not set here */
    int32_t repl_source_stream_limit;   /* not set here */
    int32_t active_repl_source_streams; /* not set here */
    int32_t repl_target_stream_limit;   /* not set here */
    int32_t active_repl_target_streams; /* not set here */
    int32_t write_stream_limit;         /* 800 */
    int32_t other[8];                   /* not set here */
    int32_t active_write_streams;       /* write streams in use */
} zqv_stream_counts;

/* One key/value metadata entry; key and value are the list's (C allocator). */
typedef struct zqv_vdisk_kvmdata {
    int32_t kind;       /* 2 for every entry read from the appliance */
    char *key;          /* zero-terminated */
    char *value;        /* value_len bytes and a terminating zero */
    uint32_t value_len; /* without the terminating zero */
} zqv_vdisk_kvmdata;

typedef struct zqv_vdisk_kvmdata_list {
    zqv_vdisk_kvmdata *entries;
    uint32_t count;
} zqv_vdisk_kvmdata_list;

/* A static image; named by guid when it is not empty, else by name. */
typedef struct zqv_stimg_obj_id_t {
    int32_t reserved; /* neither read nor written here */
    char name[65];
    char guid[83];
    char pool_name[65];
    char devgrp_name[65];
    char device_name[65];
} zqv_stimg_obj_id_t;

typedef struct zqv_static_image_info {
    int32_t reserved; /* neither read nor written here */
    char name[65];
    char guid[83];
    char pool_name[65];
    char devgrp_name[65];
    char device_name[65];
    uint64_t size; /* sectors: sectors_per_track * num_heads * num_cylinders */
    uint32_t sectors_per_track;
    uint32_t num_heads;
    uint64_t num_cylinders;
    zqv_vdisk_kvmdata_list *properties; /* released by zqv_cleanup_static_image_info */
} zqv_static_image_info;

typedef struct zqv_static_image_list {
    uint32_t count;
    zqv_static_image_info *entries; /* released by zqv_cleanup_static_image_list */
} zqv_static_image_list;

/* Read/write state of a device, as the REST service names it. */
#define ZQV_DEVICE_NOT_READY 0  /* "not-ready" */
#define ZQV_DEVICE_READ_ONLY 1  /* "read-only" */
#define ZQV_DEVICE_READ_WRITE 2 /* "read-write" */

typedef struct zqv_device_info {
    int32_t reserved; /* neither read nor written here */
    char name[65];
    char guid[83];
    char wwnn[65];
    char pool_name[65];
    char devgrp_name[65];
    uint64_t size; /* sectors: (num_heads * sectors_per_track, 32 bits) * num_cylinders */
    uint32_t sectors_per_track;
    uint32_t num_heads;
    uint64_t num_cylinders;
    zqv_vdisk_kvmdata_list *properties; /* released by zqv_cleanup_device_info */
} zqv_device_info;

typedef struct zqv_device_list {
    uint32_t count;
    zqv_device_info *entries; /* released by zqv_cleanup_device_list */
} zqv_device_list;

typedef struct zqv_device_group_info {
    int32_t reserved; /* neither read nor written here */
    char name[65];
    char guid[83];
    char pool_name[65];
    zqv_vdisk_kvmdata_list *properties; /* released by zqv_cleanup_device_group_info */
} zqv_device_group_info;

typedef struct zqv_device_group_list {
    uint32_t count;
    zqv_device_group_info *entries; /* released by zqv_cleanup_device_group_list */
} zqv_device_group_list;

/* ---- working exports ---- */

/*
** Logs in to the REST interface of host at port with user and password;
** on success *session holds the new session (released by zqv_disconnect) and
** "No error." is stored under 0. instance is ignored and may be null. A
** missing argument, or a user or password that is not valid UTF-8, gives 5008.
*/
ZQV_EXPORT int zqv_connect_with_user_pwd(zqv_instance_t instance, const char *host, uint32_t port,
                                         const char *user, const char *password, zqv_session_t *session);
/* Logs session out and releases it; a failed logout keeps it valid for another try. */
ZQV_EXPORT int zqv_disconnect(zqv_session_t session);
/* Fills model, serial number, version and licences of info; host and port are ignored. */
ZQV_EXPORT int zqv_get_system_info(zqv_session_t session, const char *host, uint32_t port,
                                   zqv_system_info *info);
/* Sets the write-stream limit and the active write streams of counts. */
ZQV_EXPORT int zqv_get_stream_counts(zqv_session_t session, zqv_stream_counts *counts);
/* The text last stored under code, or "Error not set"; valid until that code's text is replaced. */
ZQV_EXPORT const char *zqv_errstr(int32_t code);

/*
** Devices, device groups and static images. A record is filled over what it
** held: clean it (zqv_cleanup_*) before it is filled again. A failed read
** leaves it partly filled; the caller still cleans it.
*/
ZQV_EXPORT int zqv_device_get_info(zqv_session_t session, const zqv_device_obj_id_t *device,
                                   zqv_device_info *info);
/* *state becomes 0, 1 or 2; an answer without a state leaves it as it was. */
ZQV_EXPORT int zqv_device_get_state(zqv_session_t session, const zqv_device_obj_id_t *device,
                                    uint32_t *state);
ZQV_EXPORT int zqv_device_set_state(zqv_session_t session, const zqv_device_obj_id_t *device, uint32_t state);
/* The devices of group in pool; arg is ignored. */
ZQV_EXPORT int zqv_device_get_list(zqv_session_t session, const zqv_pool_obj_id_t *pool,
                                   const zqv_device_group_obj_id_t *group, const void *arg,
                                   zqv_device_list *list);
ZQV_EXPORT int zqv_device_group_get_info(zqv_session_t session, const zqv_device_group_obj_id_t *group,
                                         zqv_device_group_info *info);
/* The groups of pool; arg is ignored. */
ZQV_EXPORT int zqv_device_group_get_list(zqv_session_t session, const zqv_pool_obj_id_t *pool,
                                         const void *arg, zqv_device_group_list *list);
ZQV_EXPORT int zqv_static_image_get_info(zqv_session_t session, const zqv_stimg_obj_id_t *image,
                                         zqv_static_image_info *info);
/* Every static image of the appliance; the six arguments between are ignored. */
ZQV_EXPORT int zqv_static_image_get_list(zqv_session_t session, const void *arg1, const void *arg2,
                                         const void *arg3, const void *arg4, const void *arg5,
                                         const void *arg6, zqv_static_image_list *list);
/* Makes an image of src_device and fills image with its names; arg1 and arg2 are ignored. */
ZQV_EXPORT int zqv_static_image_create(zqv_session_t session, const zqv_device_obj_id_t *src_device,
                                       const void *arg1, const void *arg2, zqv_stimg_obj_id_t *image);
ZQV_EXPORT int zqv_static_image_destroy(zqv_session_t session, const zqv_stimg_obj_id_t *image);
ZQV_EXPORT int zqv_static_image_instantiate(zqv_session_t session, const zqv_stimg_obj_id_t *image,
                                            const zqv_device_obj_id_t *dst_device);
ZQV_EXPORT int zqv_static_image_uninstantiate(zqv_session_t session, const zqv_device_obj_id_t *device);
/* Key/value metadata: key and value of each entry of list are sent as JSON strings. */
ZQV_EXPORT int zqv_static_image_kvmdata_set(zqv_session_t session, const zqv_stimg_obj_id_t *image,
                                            const zqv_vdisk_kvmdata_list *list);
ZQV_EXPORT int zqv_device_group_kvmdata_set(zqv_session_t session, const zqv_device_group_obj_id_t *group,
                                            const zqv_vdisk_kvmdata_list *list);
ZQV_EXPORT int zqv_device_kvmdata_set(zqv_session_t session, const zqv_device_obj_id_t *device,
                                      const zqv_vdisk_kvmdata_list *list);
/* Clears the keys of list on device (values are not used). */
ZQV_EXPORT int zqv_device_kvmdata_remove(zqv_session_t session, const zqv_device_obj_id_t *device,
                                         const zqv_vdisk_kvmdata_list *list);

/* Release what the library allocated inside a record (not the record); null accepted; safe twice. */
ZQV_EXPORT void zqv_cleanup_device_info(zqv_device_info *info);
ZQV_EXPORT void zqv_cleanup_device_list(zqv_device_list *list);
ZQV_EXPORT void zqv_cleanup_device_group_info(zqv_device_group_info *info);
ZQV_EXPORT void zqv_cleanup_device_group_list(zqv_device_group_list *list);
ZQV_EXPORT void zqv_cleanup_static_image_info(zqv_static_image_info *info);
ZQV_EXPORT void zqv_cleanup_static_image_list(zqv_static_image_list *list);

/*
** ---- exports that do nothing: they ignore their arguments and return 0 ----
** One line each: X(name, parameters). zqv_instance_create leaves *instance
** as the caller set it.
*/
#define ZQV_NOOP_EXPORTS(X)                                                                                  \
    X(zqv_get_version, (char *version, size_t size))                                                         \
    X(zqv_init, (const char *program))                                                                       \
    X(zqv_shutdown, (void))                                                                                  \
    X(zqv_instance_create, (zqv_instance_t * instance))                                                      \
    X(zqv_instance_destroy, (zqv_instance_t instance))                                                       \
    X(zqv_log_init, (const char *path, int level))                                                           \
    X(zqv_log_to_zqos, (int enable))                                                                         \
    X(zqv_get_error_info, (int32_t code, char *text, size_t size))                                           \
    X(zqv_get_last_error_message, (char *text, size_t size))                                                 \
    X(zqv_get_last_error_message_instance, (zqv_instance_t instance, char *text, size_t size))               \
    X(zqv_set_client_tag, (zqv_session_t session, const char *tag))                                          \
    X(zqv_reset_client_tag, (zqv_session_t session))                                                         \
    X(zqv_is_end_of_list, (const void *list))                                                                \
    X(zqv_static_image_kvmdata_remove, (zqv_session_t session, const void *image, const void *arg))          \
    X(zqv_static_image_attach, (zqv_session_t session, const void *image, const void *arg))                  \
    X(zqv_static_image_detach, (zqv_session_t session, const void *image, const void *arg))                  \
    X(zqv_static_image_import, (zqv_session_t session, const void *image, const void *arg))                  \
    X(zqv_static_image_export, (zqv_session_t session, const void *image, const void *arg))                  \
    X(zqv_static_image_set_size, (zqv_session_t session, const void *image, const void *arg))                \
    X(zqv_static_image_set_basefile, (zqv_session_t session, const void *image, const void *arg))            \
    X(zqv_pool_create, (zqv_session_t session, const zqv_pool_obj_id_t *pool, const void *arg))              \
    X(zqv_pool_rename, (zqv_session_t session, const zqv_pool_obj_id_t *pool, const void *arg))              \
    X(zqv_pool_delete, (zqv_session_t session, const zqv_pool_obj_id_t *pool, const void *arg))              \
    X(zqv_pool_get_list, (zqv_session_t session, const void *filter, void *list))                            \
    X(zqv_pool_get_info, (zqv_session_t session, const zqv_pool_obj_id_t *pool, void *info))                 \
    X(zqv_pool_kvmdata_set, (zqv_session_t session, const zqv_pool_obj_id_t *pool, const void *arg))         \
    X(zqv_pool_kvmdata_remove, (zqv_session_t session, const zqv_pool_obj_id_t *pool, const void *arg))      \
    X(zqv_device_group_create,                                                                               \
      (zqv_session_t session, const zqv_device_group_obj_id_t *group, const void *arg))                      \
    X(zqv_device_group_rename,                                                                               \
      (zqv_session_t session, const zqv_device_group_obj_id_t *group, const void *arg))                      \
    X(zqv_device_group_delete,                                                                               \
      (zqv_session_t session, const zqv_device_group_obj_id_t *group, const void *arg))                      \
    X(zqv_device_group_kvmdata_remove,                                                                       \
      (zqv_session_t session, const zqv_device_group_obj_id_t *group, const void *arg))                      \
    X(zqv_device_create_with_state,                                                                          \
      (zqv_session_t session, const zqv_device_obj_id_t *device, const void *arg))                           \
    X(zqv_device_create, (zqv_session_t session, const zqv_device_obj_id_t *device, const void *arg))        \
    X(zqv_device_delete, (zqv_session_t session, const zqv_device_obj_id_t *device, const void *arg))        \
    X(zqv_device_test_and_set_state,                                                                         \
      (zqv_session_t session, const zqv_device_obj_id_t *device, const void *arg))                           \
    X(zqv_sirr_dst_prepare, (zqv_session_t session, const void *arg, void *out))                             \
    X(zqv_sirr_src_copy_phase_start, (zqv_session_t session, const void *arg, void *out))                    \
    X(zqv_sirr_src_copy_phase_get_status, (zqv_session_t session, const void *arg, void *out))               \
    X(zqv_sirr_dst_finalize, (zqv_session_t session, const void *arg, void *out))                            \
    X(zqv_sirr_abort, (zqv_session_t session, const void *arg, void *out))                                   \
    X(zqv_sirr_get_list, (zqv_session_t session, const void *arg, void *out))                                \
    X(zqv_sirr_get_info, (zqv_session_t session, const void *arg, void *out))

/* These return nothing and do nothing. */
#define ZQV_VOID_NOOP_EXPORTS(X)                                                                             \
    X(zqv_init_show_cookie, (int show))                                                                      \
    X(zqv_cleanup_pool_info, (void *info))                                                                   \
    X(zqv_cleanup_pool_list, (void *list))                                                                   \
    X(zqv_cleanup_sirr_list, (void *list))

#define ZQV_DECLARE_NOOP(name, params) ZQV_EXPORT int name params;
#define ZQV_DECLARE_VOID_NOOP(name, params) ZQV_EXPORT void name params;
ZQV_NOOP_EXPORTS(ZQV_DECLARE_NOOP)
ZQV_VOID_NOOP_EXPORTS(ZQV_DECLARE_VOID_NOOP)
#undef ZQV_DECLARE_NOOP
#undef ZQV_DECLARE_VOID_NOOP

/* Writes 1 ("compatible") into *compatible (null ignored) and returns 0; the rest is ignored. */
ZQV_EXPORT int zqv_zqos_compatible(zqv_session_t session, const char *host, const char *version,
                                   const void *arg, unsigned char *compatible);

/* The name of the environment variable that permits login retries: "ZQVDISK_RETRY". */
ZQV_EXPORT extern const char *ZQVDISK_RETRY_ENV_VAR1;

#ifdef __cplusplus
}

#include <map>
#include <string>

namespace boost
{
class thread_group;
}

/* Result code to the text last stored under it; guarded by the library's lock. */
ZQV_EXPORT extern std::map<int32_t, std::string> error_Table;
/* The worker threads of the library's listings. */
ZQV_EXPORT extern boost::thread_group threads;
#endif
