// Loading of the Samba client libraries for the SMB backend: the eleven
// libraries opened by path, the names each must provide, the process-wide
// table of the functions the backend calls, and the thread primitives handed
// to Samba. The private client functions (cli_*, smb2cli_*, smbXcli_*) have
// no published header: their declarations below are written by hand from
// Samba 4.17 (Debian 12), and a load refuses any other major and minor version.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <time.h>

typedef struct _SMBCCTX SMBCCTX;
struct cli_state;
struct cli_credentials;
struct smbXcli_conn;
struct smbXcli_session;
struct smbXcli_tcon;

namespace nasfslib
{

#define NASFS_CIFS_LIBRARY_COUNT 11
#define NASFS_CIFS_SAMBA_VERSION "4.17" /* the version the declarations match */

typedef uint32_t nasfs_ntstatus; // Samba's NTSTATUS (0: success)

// The start of Samba 4.17's client state, as far as the backend reads it.
// The connection checks the time-out field against cli_set_timeout and the
// SMB1 part's process id against getpid.
struct nasfs_cli_state_417 {
    struct cli_state *prev, *next;                               // list of DFS connections
    int rap_error;                                               // not read
    uint32_t raw_status;                                         // not read
    bool map_dos_errors;                                         // not read
    char *server_type, *server_os, *server_domain, *share, *dev; // not read
    int timeout;                                                 // milliseconds
    int initialised, win95;                                      // not read
    uint32_t server_posix_capabilities;                          // not read
    uint32_t requested_posix_capabilities;                       // not read
    bool backup_intent;                                          // not read
    void *pipe_list;                                             // not read
    bool use_oplocks;                                            // not read
    struct smbXcli_conn *conn;                                   // the connection
    struct {
        uint32_t pid;
        uint16_t vc_num;
        struct smbXcli_session *session;
        struct smbXcli_tcon *tcon;
    } smb1; // SMB1 session and tree connection
    struct {
        struct smbXcli_session *session;
        struct smbXcli_tcon *tcon;
        void *open_handles;
    } smb2; // SMB2 session and tree connection
};

// Samba's thread-function table.
struct nasfs_smb_thread_functions {
    int (*create_mutex)(const char *lockname, void **pplock, const char *location);
    void (*destroy_mutex)(void *plock, const char *location);
    int (*lock_mutex)(void *plock, int lock_type, const char *location);
    int (*create_tls)(const char *keyname, void **ppkey, const char *location);
    void (*destroy_tls)(void **pkey, const char *location);
    int (*set_tls)(void *pkey, const void *pval, const char *location);
    void *(*get_tls)(void *pkey, const char *location);
};

// The functions the backend calls, bound by name after a load.
struct nasfs_cifs_functions {
    nasfs_ntstatus (*cli_connect_nb)(const char *host, const void *dest_ss, uint16_t port, int name_type,
                                     const char *myname, int signing_state, int flags,
                                     struct cli_state **pcli);
    unsigned int (*cli_set_timeout)(struct cli_state *cli, unsigned int timeout);
    nasfs_ntstatus (*cli_get_fs_attr_info)(struct cli_state *cli, uint32_t *fs_attr);
    nasfs_ntstatus (*cli_session_setup_creds)(struct cli_state *cli, struct cli_credentials *creds);
    void (*cli_shutdown)(struct cli_state *cli);
    nasfs_ntstatus (*cli_tree_connect_creds)(struct cli_state *cli, const char *share, const char *dev,
                                             struct cli_credentials *creds);
    struct cli_credentials *(*cli_session_creds_init)(void *mem_ctx, const char *username, const char *domain,
                                                      const char *realm, const char *password,
                                                      bool use_kerberos, bool fallback_after_kerberos,
                                                      bool use_ccache, bool password_is_nt_hash);
    nasfs_ntstatus (*cli_resolve_path)(void *ctx, const char *mountpt, struct cli_credentials *creds,
                                       struct cli_state *rootcli, const char *path,
                                       struct cli_state **targetcli, char **pp_targetpath);
    SMBCCTX *(*smbc_new_context)(void);
    SMBCCTX *(*smbc_init_context)(SMBCCTX *context);
    int (*smbc_free_context)(SMBCCTX *context, int shutdown_ctx);
    const char *(*smbc_getNetbiosName)(SMBCCTX *c);
    int (*smbc_getOptionUseKerberos)(SMBCCTX *c);
    int (*smbc_getOptionFallbackAfterKerberos)(SMBCCTX *c);
    int (*smbc_getOptionUseCCache)(SMBCCTX *c);
    int (*smbc_getOptionUseNTHash)(SMBCCTX *c);
    void (*smbXcli_tcon_set_fs_attributes)(struct smbXcli_tcon *tcon, uint32_t fs_attributes);
    int (*smbXcli_conn_protocol)(struct smbXcli_conn *conn);
    // Later versions add trailing arguments; those are passed as null.
    nasfs_ntstatus (*smbXcli_negprot)(struct smbXcli_conn *conn, uint32_t timeout_msec, int min_protocol,
                                      int max_protocol, void *in_ctx, void *mem_ctx, void **out_ctx);
    void (*smb2cli_conn_set_max_credits)(struct smbXcli_conn *conn, uint16_t max_credits);
    nasfs_ntstatus (*smb2cli_query_directory)(struct smbXcli_conn *conn, uint32_t timeout_msec,
                                              struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                              uint8_t level, uint8_t flags, uint32_t file_index,
                                              uint64_t fid_persistent, uint64_t fid_volatile,
                                              const char *mask, uint32_t outbuf_len, void *mem_ctx,
                                              uint8_t **data, uint32_t *data_length);
    nasfs_ntstatus (*smb2cli_create)(struct smbXcli_conn *conn, uint32_t timeout_msec,
                                     struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                     const char *filename, uint8_t oplock_level, uint32_t impersonation_level,
                                     uint32_t desired_access, uint32_t file_attributes, uint32_t share_access,
                                     uint32_t create_disposition, uint32_t create_options, void *blobs,
                                     uint64_t *fid_persistent, uint64_t *fid_volatile, void *cr,
                                     void *mem_ctx, void *ret_blobs, void **psymlink);
    nasfs_ntstatus (*smb2cli_close)(struct smbXcli_conn *conn, uint32_t timeout_msec,
                                    struct smbXcli_session *session, struct smbXcli_tcon *tcon,
                                    uint16_t flags, uint64_t fid_persistent, uint64_t fid_volatile);
    const char *(*nt_errstr)(nasfs_ntstatus status);
    void (*smb_thread_set_functions)(const nasfs_smb_thread_functions *tf);
    void *(*smb_xmalloc)(size_t size);
    char *(*smb_xstrdup)(const char *s);
    void *(*_talloc_stackframe)(const char *location);
    int (*_talloc_free)(void *ptr, const char *location);
    void *(*_talloc_zero)(const void *ctx, size_t size, const char *name);
    int (*str_checksum)(const char *s);
    struct timespec (*interpret_long_date)(const char *p); // p: 8 bytes, little-endian
    size_t (*pull_string_talloc)(void *ctx, const void *base_ptr, uint16_t smb_flags2, char **ppdest,
                                 const void *src, size_t src_len, int flags);
    const char *(*smbc_version)(void);
};
extern nasfs_cifs_functions nasfs_cifs_fn;

// One row of the library table.
struct nasfs_cifs_library {
    std::string path;         // absolute path of the shared library
    void *handle;             // null until opened
    const char *const *names; // the functions it must provide, null-terminated
};

// The path of row (0..10), the platform's default path unless set; a new path takes effect at the next load.
// A row set to a path opens that file alone; an empty path gives the row back its default search.
std::string nasfs_cifs_library_path(int row);
void nasfs_cifs_set_library_path(int row, const std::string &path);
// The eleven Debian paths below libdir (the multiarch library folder); empty: the default search.
void nasfs_cifs_use_library_folder(const std::string &libdir);
// The default search: the platform's path below "/usr/lib64" when that file exists, else
// Debian's name below the multiarch folder (samba/ for the private libraries, ".so.0").
// The two folders, for tests; empty: "/usr/lib64" and the build's multiarch folder.
void nasfs_cifs_set_search_folders(const std::string &platform, const std::string &multiarch);
// The file row is opened from at the next load; empty when no folder looked in holds it,
// with missing the line naming them.
std::string nasfs_cifs_locate_library(int row, std::string &missing);

// With true: loads once (later calls return true at once); with false: unloads. The load state.
bool nasfs_cifs_lib_control(bool load);
bool nasfs_cifs_lib_init();
void nasfs_cifs_lib_free();
// The address resolved for name, or null.
void *nasfs_cifs_lookup_function(const char *name);
// The reason of the last failed load (empty after a success).
std::string nasfs_cifs_load_error();

// Whether smbc_version's text is of the major and minor version the declarations match.
bool nasfs_cifs_version_ok(const std::string &version);

// The thread functions handed to Samba.
int cifs_create_mutex(const char *lockname, void **pplock, const char *location);
void cifs_destroy_mutex(void *plock, const char *location);
int cifs_lock_mutex(void *plock, int lock_type, const char *location);
int cifs_create_tls(const char *keyname, void **ppkey, const char *location);
void cifs_destroy_tls(void **pkey, const char *location);
int cifs_set_tls(void *pkey, const void *pval, const char *location);
void *cifs_get_tls(void *pkey, const char *location);

} // namespace nasfslib
