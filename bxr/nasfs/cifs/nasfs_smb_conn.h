// The SMB backend "nasfs_cifs": one connection to one share through the
// Samba client libraries (signing required, SMB2 or SMB3 only), and the
// records a connection keeps. Directory operations: nasfs_smb_dir.h.
#pragma once

#include "bxr/nasfs/cifs/nasfs_cifs_lib.h"
#include "bxr/nasfs/nasfsbase.h"

#include <memory>
#include <string>

namespace nasfslib
{

// One server connection (zero-filled at creation).
struct nasfs_smb_srvr {
    struct cli_state *cli;         // the connection list's one member: the client state
    int64_t dev;                   // device number of every listed entry
    bool flags[4];                 // not used by the listing
    void *credctx;                 // allocation context holding creds (released at close)
    struct cli_credentials *creds; // the connection's credentials (path resolution uses them)
};

// One live connection, shared between the backend and its open directories;
// closed (library context freed, server record closed) when the last of them
// lets it go, so that a disconnect never pulls it from under an open directory.
struct nasfs_smb_conn_context {
    SMBCCTX *ctx = nullptr;         // the library context
    nasfs_smb_srvr *srvr = nullptr; // the server record
    ~nasfs_smb_conn_context();
};

// A library context (smbc_new_context, then smbc_init_context), or null.
SMBCCTX *nasfs_smb_context_new();
// smbc_free_context with the context and 0; nothing for null.
void nasfs_smb_context_free(SMBCCTX *ctx);
// Opens share on server (port 445, signing required, SMB 2.02 to 3.1.1) with
// the credentials; the server record, or null with the reason printed and,
// where why is given, put there (the server's status text included). The
// caller closes the record with nasfs_smb_server_conn_close.
nasfs_smb_srvr *nasfs_smb_server_conn_open(SMBCCTX *ctx, const char *server, const char *share,
                                           const char *workgroup, const char *user, const char *password,
                                           std::string *why = nullptr);
// The open itself, inside a temporary allocation frame of Samba's allocator.
nasfs_smb_srvr *nasfs_smb_server_open(SMBCCTX *ctx, const char *server, const char *share,
                                      const char *workgroup, const char *user, const char *password,
                                      std::string *why = nullptr);
// Credentials of user in the domain workgroup with password, the options of
// ctx deciding Kerberos, its fallback, the credential cache and NT hashes;
// allocated under memctx (not null), or null.
struct cli_credentials *nasfs_smb_setup_credentials(void *memctx, SMBCCTX *ctx, const char *user,
                                                    const char *workgroup, const char *password);
// Shuts the client state down and frees the record with its credentials; nothing for null.
void nasfs_smb_server_conn_close(nasfs_smb_srvr *srvr);
void nasfs_smb_server_close(nasfs_smb_srvr *srvr);

// The backend of "nasfs_cifs". No lock of its own: one object serves one
// caller at a time. The password is kept only as long as the object and is
// overwritten when replaced or released; no message shows it.
class nasfs_cifs : public Nasfsbase
{
  public:
    ~nasfs_cifs() override;
    bool initializeContext(const std::string &server, const std::string &mountpoint,
                           const std::string &exportpath, const std::string &user,
                           const std::string &password, std::string &err) override;
    void setReadDirBufferSize(NasfsMngr &) override {}
    bool createConnection(std::string &err) override;
    errinfo *nasfs_disconnect() override;
    // path must be the mount point or lie below it at a component boundary.
    errinfo *nasfs_opendir(const std::string &path, void *&dir) override;
    errinfo *nasfs_readdir(nasfs_dirent &entry, kpstat &attrs, bool &eof, void *&dir) override;
    errinfo *nasfs_closedir(void *&dir) override;
    std::string getLastError() override { return error_; }
    void shutdownLibrary() override;

  private:
    std::shared_ptr<nasfs_smb_conn_context> conn_; // empty while not connected
    std::string error_;                            // never written by this backend
    std::string server_;                           // host name or address
    std::string mountpoint_;                       // the local path naming the share's root
    std::string exportpath_;                       // the share name
    std::string user_;                             // user name
    std::string password_;                         // password (wiped)
};

} // namespace nasfslib
