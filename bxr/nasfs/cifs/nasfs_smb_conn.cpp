// The SMB backend's connection: initialisation, connecting to the share
// through Samba's client functions, and closing it again.
#include "bxr/nasfs/cifs/nasfs_smb_conn.h"

#include "bxr/nasfs/nasfswipe.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace nasfslib
{

namespace
{

const int NASFS_MSG = 3;
const char LOC[] = "bxr/nasfs/cifs/nasfs_smb_conn.cpp"; // the location Samba's allocator records
const int OUT = MSG_DEST_STDOUT;
const int OUT_ERR = MSG_DEST_STDOUT | MSG_DEST_STDERR;
const uint16_t SMB_PORT = 445;
const int SMB_SIGNING_REQUIRED = 3;
// These three are Samba's own numbers for the protocol levels, passed to smbXcli_negprot and
// compared with what smbXcli_conn_protocol returns. They rise with the protocol, so a range or a
// "<=" test works on them, and they have to agree with the Samba version the load accepts.
const int PROTOCOL_NT1 = 5;
const int PROTOCOL_SMB2_02 = 6;
const int PROTOCOL_SMB3_11 = 10;
// Twelve hours: 43200000 / 1000 / 3600 = 12. The value also serves as the layout probe after the
// connection, so it must fit the client state's int field.
const unsigned CLI_TIMEOUT_MS = 43200000;

// The three trace switches nest by Debug level but are independent by KpTrace bit. Debug 3 turns
// on steps and connection lines but no call lines; KpTrace 4 alone turns on steps only.
bool traceCalls()
{
    return Debug > 8 || (KpTrace & 0x100) != 0;
}
bool traceSteps()
{
    return Debug > 2 || (KpTrace & 4) != 0;
}
bool traceConn()
{
    return Debug > 0 || (KpTrace & 1) != 0;
}

// Entry and exit lines of one internal function.
struct traced {
    const char *name;
    // Keeps the pointer, not a copy, so the name has to outlive the object; the callers pass
    // literals. The object needs a variable name at each use, since an unnamed temporary would
    // print its exit line at once.
    explicit traced(const char *n) : name(n)
    {
        if (traceCalls()) debugprintf("Enter: %s.\n", name);
    }
    // Runs on each return path, which is why the functions below need no exit line before their
    // early returns.
    ~traced()
    {
        if (traceCalls()) debugprintf("Exit: %s.\n", name);
    }
};

// Reinterprets Samba's opaque state through the hand-written layout, without any check of its own.
// Code that runs before the probe in nasfs_smb_server_open_internal has passed must not rely on
// the fields read here.
nasfs_cli_state_417 &view(struct cli_state *cli)
{
    return *reinterpret_cast<nasfs_cli_state_417 *>(cli);
}

// Turns a null text into an empty one, because the result is appended to std::string, where a null
// pointer is undefined behaviour.
const char *status_text(nasfs_ntstatus st)
{
    const char *t = nasfs_cifs_fn.nt_errstr(st);
    return t != nullptr ? t : "";
}

// The text is itself the format and no arguments follow, so it must not contain a conversion such
// as %s.
void fail_print(const char *form)
{
    msg_print(NASFS_MSG, ERR_SEV_CRITICAL, OUT_ERR, form);
}

// The start of the reason a connection failed before the server took it.
const char SMB_UNREACHED[] = "Unable to connect to smb server ";

// The reason of a failed open, for the caller that asked for it.
void fail_why(std::string *why, const std::string &text)
{
    // The first reason wins: a text already in why is kept, so a caller wanting this attempt's
    // reason passes an empty string. A null why means nobody asked.
    if (why != nullptr && why->empty()) *why = text;
}

// Connects, probes the layout, negotiates, logs on and attaches to the share, in that order, as
// each step works on the state the one before left in cli. Until the result is filled in, cli and
// credctx belong to this function, so each failure exit has to release whichever of them exists by
// then. On success both pass to the returned record, which nasfs_smb_server_close releases.
nasfs_smb_srvr *nasfs_smb_server_open_internal(SMBCCTX *ctx, const char *server, const char *share,
                                               const char *workgroup, const char *user, const char *password,
                                               std::string *why)
{
    traced t("nasfs_smb_server_open_internal()");
    // Only null is refused; an empty string passes, as the empty workgroup from createConnection
    // does. This exit sets errno and leaves why untouched.
    if (server == nullptr || share == nullptr || workgroup == nullptr || user == nullptr ||
        password == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    struct cli_state *cli = nullptr;
    nasfs_ntstatus st =
        nasfs_cifs_fn.cli_connect_nb(server, nullptr, SMB_PORT, 0x20, nasfs_cifs_fn.smbc_getNetbiosName(ctx),
                                     SMB_SIGNING_REQUIRED, 0, &cli);
    if (st != 0 || cli == nullptr) {
        // The port is spelled out as text here, so a change of SMB_PORT has to be repeated in this
        // message.
        msg_print(NASFS_MSG, ERR_SEV_CRITICAL, OUT_ERR,
                  "Unable to connect to smb server %s, port %d, error %s.\n", STX_KIND_HOST, server,
                  STX_KIND_INT, "445", STX_KIND_ERRTEXT, status_text(st));
        // The opening words are a signal as well as a message: createConnection recognises them
        // and sets unanswered_. Later failures must start differently, as "Unable to connect to
        // the smb share" does.
        fail_why(why, std::string(SMB_UNREACHED) + server + ", error " + status_text(st));
        return nullptr;
    }
    nasfs_cifs_fn.cli_set_timeout(cli, CLI_TIMEOUT_MS);
    // The client state is read directly; its layout is Samba 4.17's, which the time-out just set and
    // the process id Samba put into its SMB1 part (right after the connection) confirm.
    if ((unsigned)view(cli).timeout != CLI_TIMEOUT_MS || view(cli).smb1.pid != (uint32_t)getpid()) {
        fail_print("Unable to use the smb client state: its layout is not that of Samba 4.17.\n");
        fail_why(why, "Unable to use the smb client state: its layout is not that of Samba 4.17");
        nasfs_cifs_fn.cli_shutdown(cli);
        return nullptr;
    }
    if (traceSteps()) debugprintf("negotiating with smb server %s.\n", server);
    // The lowest level offered is SMB 2.02, so a server that speaks only SMB1 fails here. The
    // connection pointer and time-out come out of the probed layout, hence the probe before this
    // call.
    st = nasfs_cifs_fn.smbXcli_negprot(view(cli).conn, (uint32_t)view(cli).timeout, PROTOCOL_SMB2_02,
                                       PROTOCOL_SMB3_11, nullptr, nullptr, nullptr);
    if (st != 0) {
        nasfs_cifs_fn.cli_shutdown(cli);
        msg_print(NASFS_MSG, ERR_SEV_CRITICAL, OUT_ERR, "Unable to negotiate with smb server, error %s.\n",
                  STX_KIND_ERRTEXT, status_text(st));
        fail_why(why, std::string("Unable to negotiate with smb server, error ") + status_text(st));
        return nullptr;
    }
    nasfs_cifs_fn.smb2cli_conn_set_max_credits(view(cli).conn, 8192);

    // The credentials live in an allocation of their own, released when the connection closes.
    void *credctx = nasfs_cifs_fn._talloc_zero(nullptr, 1, "nasfs smb credentials");
    // The credentials are allocated below credctx, so freeing credctx releases them too, and creds
    // is never freed by itself.
    struct cli_credentials *creds =
        credctx == nullptr ? nullptr : nasfs_smb_setup_credentials(credctx, ctx, user, workgroup, password);
    if (creds == nullptr) {
        fail_print("Unable to create smb credentials.\n");
        fail_why(why, "Unable to create smb credentials");
        nasfs_cifs_fn.cli_shutdown(cli);
        if (credctx != nullptr) nasfs_cifs_fn._talloc_free(credctx, LOC);
        return nullptr;
    }
    st = nasfs_cifs_fn.cli_session_setup_creds(cli, creds);
    if (st != 0) {
        // The connection goes before the credentials it was given, the same order as in
        // nasfs_smb_server_close. The status is held in st, so its text can still be printed after
        // the shutdown.
        nasfs_cifs_fn.cli_shutdown(cli);
        nasfs_cifs_fn._talloc_free(credctx, LOC);
        msg_print(NASFS_MSG, ERR_SEV_CRITICAL, OUT_ERR,
                  "Unable to setup session credentials with smb server, error %s.\n", STX_KIND_ERRTEXT,
                  status_text(st));
        fail_why(why, std::string("Unable to setup session credentials with smb server, error ") +
                          status_text(st));
        return nullptr;
    }
    st = nasfs_cifs_fn.cli_tree_connect_creds(cli, share, "?????", creds);
    if (st != 0) {
        msg_print(NASFS_MSG, ERR_SEV_CRITICAL, OUT_ERR, "Unable to connect to the smb share, error %s.\n",
                  STX_KIND_ERRTEXT, status_text(st));
        fail_why(why,
                 std::string("Unable to connect to the smb share ") + share + ", error " + status_text(st));
        nasfs_cifs_fn.cli_shutdown(cli);
        nasfs_cifs_fn._talloc_free(credctx, LOC);
        return nullptr;
    }
    int proto = nasfs_cifs_fn.smbXcli_conn_protocol(view(cli).conn);
    // SMB1 and SMB2 keep their tree connection in different parts of the state. With the range
    // negotiated above, proto is at least 6 and the SMB2 part is taken.
    struct smbXcli_tcon *tcon = proto <= PROTOCOL_NT1 ? view(cli).smb1.tcon : view(cli).smb2.tcon;
    uint32_t fsattr = 0;
    if (nasfs_cifs_fn.cli_get_fs_attr_info(cli, &fsattr) == 0)
        nasfs_cifs_fn.smbXcli_tcon_set_fs_attributes(tcon, 0);
    else if (traceSteps())
        debugprintf(" cli_get_fs_attr_info failed ignoring.\n");

    // Allocated with calloc and released with free in nasfs_smb_server_close, so the record must
    // stay a plain structure without members that need a constructor or destructor.
    auto *srvr = (nasfs_smb_srvr *)calloc(1, sizeof(nasfs_smb_srvr));
    if (srvr == nullptr) {
        fail_print("Unable to allocate memory for smb server.\n");
        fail_why(why, "Unable to allocate memory for smb server");
        nasfs_cifs_fn.cli_shutdown(cli);
        nasfs_cifs_fn._talloc_free(credctx, LOC);
        return nullptr;
    }
    // A one-element list: the member is its own head's last.
    view(cli).prev = cli;
    view(cli).next = nullptr;
    srvr->cli = cli;
    // Checksums 0x12 and 0x30 give 0x22, that is 34, and swapping server and share gives the same,
    // so the number is not a unique key. A result with bit 31 set becomes negative when widened to
    // 64 bits.
    srvr->dev = (int64_t)(int32_t)(nasfs_cifs_fn.str_checksum(server) ^ nasfs_cifs_fn.str_checksum(share));
    srvr->credctx = credctx;
    srvr->creds = creds;
    if (traceSteps()) debugprintf("server connected to: //%s/%s: %p\n", server, share, (void *)srvr);
    return srvr;
}

} // namespace

SMBCCTX *nasfs_smb_context_new()
{
    traced t("nasfs_smb_context_new()");
    SMBCCTX *ctx = nasfs_cifs_fn.smbc_new_context();
    // The result of the initialisation is not consulted: a fresh context serves either way.
    if (ctx != nullptr) nasfs_cifs_fn.smbc_init_context(ctx);
    return ctx;
}

void nasfs_smb_context_free(SMBCCTX *ctx)
{
    traced t("nasfs_smb_context_free()");
    if (ctx == nullptr) return;
    if (traceConn()) debugprintf("%s: calling smbc_free_context.\n", __func__);
    // The zero asks for no forced shutdown. The connection was opened beside the context, not
    // through it, and is closed separately.
    nasfs_cifs_fn.smbc_free_context(ctx, 0);
    if (traceConn()) debugprintf("%s: passed smbc_free_context.\n", __func__);
}

// The context is only read for its options; the result hangs on memctx, whose owner releases it.
// No realm is passed.
struct cli_credentials *nasfs_smb_setup_credentials(void *memctx, SMBCCTX *ctx, const char *user,
                                                    const char *workgroup, const char *password)
{
    traced t("nasfs_smb_setup_credentials()");
    // The context's defaults for a new context: the backend sets none of these options.
    return nasfs_cifs_fn.cli_session_creds_init(
        memctx, user, workgroup, nullptr, password, nasfs_cifs_fn.smbc_getOptionUseKerberos(ctx) != 0,
        nasfs_cifs_fn.smbc_getOptionFallbackAfterKerberos(ctx) != 0,
        nasfs_cifs_fn.smbc_getOptionUseCCache(ctx) != 0, nasfs_cifs_fn.smbc_getOptionUseNTHash(ctx) != 0);
}

nasfs_smb_srvr *nasfs_smb_server_open(SMBCCTX *ctx, const char *server, const char *share,
                                      const char *workgroup, const char *user, const char *password,
                                      std::string *why)
{
    traced t("nasfs_smb_server_open()");
    // Samba's functions take their temporary allocations from the thread's frame.
    void *frame = nasfs_cifs_fn._talloc_stackframe(LOC);
    nasfs_smb_srvr *srvr = nasfs_smb_server_open_internal(ctx, server, share, workgroup, user, password, why);
    if (srvr == nullptr) fail_print("Unable to open smb server connection.\n");
    // Freed on success and failure alike, on the thread that took it. The returned record stays
    // valid, since it and its credentials were not allocated from this frame.
    if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
    return srvr;
}

nasfs_smb_srvr *nasfs_smb_server_conn_open(SMBCCTX *ctx, const char *server, const char *share,
                                           const char *workgroup, const char *user, const char *password,
                                           std::string *why)
{
    traced t("nasfs_smb_server_conn_open()");
    return nasfs_smb_server_open(ctx, server, share, workgroup, user, password, why);
}

// Accepts null, and afterwards the pointer is dangling for the caller. The frame is taken first
// and released last, because the shutdown between them may need temporary allocations.
void nasfs_smb_server_close(nasfs_smb_srvr *srvr)
{
    traced t("nasfs_smb_server_close()");
    if (srvr == nullptr) return;
    void *frame = nasfs_cifs_fn._talloc_stackframe(LOC);
    if (srvr->cli != nullptr) {
        if (traceSteps()) debugprintf("%s: calling cli_shutdown.\n", __func__);
        nasfs_cifs_fn.cli_shutdown(srvr->cli);
        if (traceSteps()) debugprintf("%s: calling cli_shutdown passed.\n", __func__);
        srvr->cli = nullptr;
    }
    if (srvr->credctx != nullptr) nasfs_cifs_fn._talloc_free(srvr->credctx, LOC);
    if (traceSteps()) debugprintf("%s: freeing srvr structure.\n", __func__);
    free(srvr);
    if (frame != nullptr) nasfs_cifs_fn._talloc_free(frame, LOC);
}

void nasfs_smb_server_conn_close(nasfs_smb_srvr *srvr)
{
    traced t("nasfs_smb_server_conn_close()");
    nasfs_smb_server_close(srvr);
}

// Runs when the last shared holder lets go. The context can go first because the connection used
// it only while being opened; both calls accept null.
nasfs_smb_conn_context::~nasfs_smb_conn_context()
{
    nasfs_smb_context_free(ctx);
    nasfs_smb_server_conn_close(srvr);
}

nasfs_cifs::~nasfs_cifs()
{
    nasfsWipe(password_);
}

// Stores the values, reports the missing ones together, then loads the libraries. When the load
// fails, err is left as it was and the reason is kept by nasfs_cifs_load_error.
bool nasfs_cifs::initializeContext(const std::string &server, const std::string &mountpoint,
                                   const std::string &exportpath, const std::string &user,
                                   const std::string &password, std::string &err)
{
    server_ = server;
    mountpoint_ = mountpoint;
    exportpath_ = exportpath;
    user_ = user;
    // Wiped before the assignment, which may move to a new buffer and release the old one with its
    // contents.
    nasfsWipe(password_);
    password_ = password;
    std::string missing;
    if (server_.empty()) missing += " server ";
    if (mountpoint_.empty()) missing += " mountpath ";
    if (exportpath_.empty()) missing += " exportPath ";
    if (user_.empty()) missing += " username ";
    if (password_.empty()) missing += " password ";
    if (!missing.empty()) {
        // With server and user empty the text reads "connection:  server  username  values not
        // passed.", the doubled blanks coming from the padded names.
        err = "Unable to initialize cifs direct connection: " + missing + " values not passed.";
        return false;
    }
    msg_print(NASFS_MSG, ERR_SEV_INFO, OUT,
              "Initalizing cifs context for server %s, share %s, mountpath %s, username %s.\n", STX_KIND_HOST,
              server_.c_str(), STX_KIND_PATH, exportpath_.c_str(), STX_KIND_PATH, mountpoint_.c_str(),
              STX_KIND_USER, user_.c_str());
    return nasfs_cifs_lib_control(true);
}

bool nasfs_cifs::createConnection(std::string &why)
{
    unanswered_ = false;
    if (!exportpath_.empty() && exportpath_[0] == '/') {
        // Removes one slash from the member itself: "/vol1" becomes "vol1", while "//vol1" becomes
        // "/vol1". Later messages show the shortened form.
        exportpath_.erase(0, 1);
        if (traceConn()) debugprintf("cifs export path = %s.\n", exportpath_.c_str());
    }
    // The table is null until a first load succeeds, so this stops a call through a null pointer
    // when initializeContext was skipped or failed.
    if (nasfs_cifs_fn.smbc_new_context == nullptr) {
        why = "the Samba client libraries are not loaded";
        return false;
    }
    // A connection held from before is let go first, not left open behind the new one.
    if (conn_) {
        // Since this comes before the new attempt, a failure further down leaves the object
        // without any connection.
        errinfo *e = nasfs_disconnect();
        if (e != nullptr) err_free(e);
    }
    SMBCCTX *ctx = nasfs_smb_context_new();
    if (ctx == nullptr) {
        why = "Unable to create an smb client context";
        return false;
    }
    if (traceConn())
        debugprintf("server = %s, share = %s, workgrp = %s, user = %s.\n", server_.c_str(),
                    exportpath_.c_str(), "", user_.c_str());
    nasfs_smb_srvr *srvr = nasfs_smb_server_conn_open(ctx, server_.c_str(), exportpath_.c_str(), "",
                                                      user_.c_str(), password_.c_str(), &why);
    if (srvr == nullptr) {
        // True only if why begins with the unreached text, so a refused logon or an unknown share
        // leaves the flag false.
        unanswered_ = why.rfind(SMB_UNREACHED, 0) == 0;
        // Until the shared holder takes it over, the context has no other owner and must be freed
        // by hand.
        nasfs_smb_context_free(ctx);
        return false;
    }
    if (traceConn()) debugprintf("nasfs_smb_server_conn_open success.\n");
    auto c = std::make_shared<nasfs_smb_conn_context>();
    c->ctx = ctx;
    c->srvr = srvr;
    conn_ = c;
    msg_print(NASFS_MSG, ERR_SEV_INFO, OUT,
              "Successfully opened direct cifs connection for server %s, share %s, mountpath %s.\n",
              STX_KIND_HOST, server_.c_str(), STX_KIND_PATH, exportpath_.c_str(), STX_KIND_PATH,
              mountpoint_.c_str());
    return true;
}

errinfo *nasfs_cifs::nasfs_disconnect()
{
    // Having no connection is not an error, so a repeated call does nothing and prints nothing.
    if (!conn_) return nullptr;
    // Closed now unless a directory is still open on it; then when that one closes.
    conn_.reset();
    msg_print(NASFS_MSG, ERR_SEV_INFO, OUT,
              "Successfully closed direct cifs connection for server %s, share %s, mountpath %s.\n",
              STX_KIND_HOST, server_.c_str(), STX_KIND_PATH, exportpath_.c_str(), STX_KIND_PATH,
              mountpoint_.c_str());
    return nullptr;
}

void nasfs_cifs::shutdownLibrary()
{
    // The load state is shared by the whole process, so this affects other objects too. The
    // libraries stay mapped and the function table stays bound, so a connection still held can be
    // closed afterwards.
    nasfs_cifs_lib_control(false);
}

} // namespace nasfslib
