// The iSCSI target server's connection context and the steps of its run:
// start-up and command line, the listening socket and the port report, the
// data-target connection with its password and disk map, the image chain
// served as one disk, and the PDU buffers and socket streams.
//
// Thread safety: the run's context (made by bxriscsi_main) is read by every
// connection's thread; each served connection has a context of its own,
// touched by its thread alone. Shared writes are the image I/O (under
// image_io), the CHAP failure counts (under chap_lock), a session's pending writes
// (under its tasks_lock), session_ended and fault (atomic), and closed,
// set by the signal handler or by a connection that ends the run.
#pragma once

#include "agent/backup/bbcapture/Stream.h"
#include "liblocal/kp_errinfo.h"
#include "rpc/lib/xdr.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdint.h>
#include <string>
#include <vector>

struct fsys_handle;
struct VdfHandle;
class VhdxMergeStream;
class WriteOverlay;
class errfailure;

constexpr int ISCSI_HDR_LEN = 48;        // bytes of a basic header segment
constexpr int ISCSI_DATA_AREA = 263168;  // bytes of a PDU buffer's data area (256 KiB + 1 KiB)
constexpr int ISCSI_LOGIN_AREA = 9216;   // bytes of a data area before the login completes (8 KiB + 1 KiB)
constexpr int ISCSI_SEND_PIECE = 65536;  // bytes put on the socket between two flushes
constexpr size_t ISCSI_TEXT_MAX = 12288; // characters of the target name, disk map paths
constexpr size_t ISCSI_IMAGE_NAME_MAX = 1536; // wide characters of a "-f" name
constexpr size_t ISCSI_LIST_LINE_MAX = 12287; // wide characters of a "-L" line

// One PDU being received or answered.
struct iscsi_buffer {
    uint8_t hdr[ISCSI_HDR_LEN];    // the basic header segment in wire order
    uint8_t *buffer = nullptr;     // the data area
    int32_t len = 0;               // bytes of the data area
    int32_t used_bytes_length = 0; // data segment bytes held, without padding
    int32_t offset = 0;            // where the data segment starts in the data area
};

// A new buffer with a zeroed data area of size bytes; null when memory runs out.
iscsi_buffer *iscsi_buffer_create(int32_t size);
// Frees the data area and the record (null ignored).
void iscsi_buffer_free(iscsi_buffer *b);
// Zeroes the header and the whole data area, used_bytes_length and offset (null ignored).
void iscsi_buffer_reset(iscsi_buffer *b);

// The image source types of "-t".
enum IscsiSourceType {
    ISCSI_SRC_APPLIANCE = 0,
    ISCSI_SRC_CIFS = 1,
    ISCSI_SRC_NFS = 2,
    ISCSI_SRC_CLOUD = 3,
    ISCSI_SRC_APPLIANCE_NOFLAG = 4,
    ISCSI_SRC_QMSF = 5,
    ISCSI_SRC_RAW = 6,
    ISCSI_SRC_CLOUD_TIER = 7
};

// The cloud-tier profile of a recovery request, as the appliance record takes it.
struct iscsi_cloud_profile {
    std::string region, bucket, buffer, connectionPath, provider, storageClass, endpoint;
    std::string proxyHost, proxyUser, proxyPassword, proxyScheme, proxyCertificate, credential;
    long proxyPort = 0;
};

// The data-target connection.
struct dfa_conn {
    int kind = 0;             // 0 appliance, 1 local, 2 NFS, 3 cloud gateway, 5 record only, 6 raw appliance
    char *host = nullptr;     // copy of "-d"
    char *user = nullptr;     // copy of "-u"
    char *password = nullptr; // copy of the password
    int nfs_fd = -1;          // NFS connection descriptor (kind 2)
    void *cloud_mount = nullptr;   // cloud gateway mount (kind 3)
    fsys_handle *target = nullptr; // appliance target (kinds 0, 5, 6)
};

// One opened image file.
struct dfa_handle {
    dfa_conn *conn = nullptr; // the connection it was opened through
    char *path = nullptr;     // copy of the path (UTF-8)
    int64_t size = 0;         // file size, 0 when it cannot be read
    int nfs_fd = -1;          // kind 2
    int cloud_fd = -1;        // kind 3
    int local_fd = -1;        // kind 1
    int zq_fd = -1;           // kinds 0, 6
    int mode = 0;             // the open mode ("-m")
};

// An opened VHDX image of the chain.
struct vhdx_image {
    int format = 0;                   // 1 VHDX
    uint32_t logical_sector_size = 0; // of the image
    bool has_parent = false;          // the image lies over a parent
    std::wstring parent_path;         // the parent locator's relative path
    VdfHandle *vdf = nullptr;         // the reader (owns the stream)
};

// The options as given, copied.
struct iscsi_options {
    std::string user, storageUnit, certificate, storageHost, imageFile, imageList, logName, diskMap;
    bool haveFile = false, haveList = false, haveDiskMap = false;
    int type = -1;           // "-t"; -1 when missing
    int mode = -1;           // "-m"
    int reportFd = -1;       // "-P"
    int secretFd = -1;       // "-K": the descriptor the CHAP name and secret come on
    bool serveOn = false;    // "-R": a session's logout leaves the target listening (conformance runs)
    int loginTimeout = 5;    // "-T": seconds a connection has to complete its login
    int idleTimeout = 15;    // "-I": seconds of silence before a NOP-In ping, and then for its answer
    int maxConnections = 64; // "-C": connections served at once; when full, one not logged in makes room
    bool haveType = false;
    bool typeValid = false; // "-t" was a decimal of 0 to 7
};

// Where a connection stands: what it may send next.
enum IscsiPhase {
    ISCSI_PHASE_FREE = 0,      // no Login PDU yet: a Login alone is served
    ISCSI_PHASE_LOGIN = 1,     // logging in: Login PDUs alone
    ISCSI_PHASE_NORMAL = 2,    // full feature phase of a normal session
    ISCSI_PHASE_DISCOVERY = 3, // full feature phase of a discovery session: SendTargets and Logout alone
};

// What one connection has negotiated.
struct iscsi_conn_state {
    int phase = ISCSI_PHASE_FREE;
    bool discovery = false;        // its login asked for a discovery session (fixed by its first Login PDU)
    bool declared_segment = false; // the target's MaxRecvDataSegmentLength went out in a login answer
    int chap_state = 0;            // 0, 1 CHAP chosen, 2 challenged, 3 authenticated
    uint8_t chap_id = 0;
    std::string chap_challenge; // bytes of the challenge sent
    uint32_t cmd_sn_next = 0;   // the session's ExpCmdSN: the CmdSN the next command must carry
    bool ping_out = false;      // a NOP-In ping waits for its NOP-Out
    uint32_t ping_tag = 0;      // its Target Transfer Tag
    std::map<std::string, std::string> answered; // operational keys this login answered: each once
    std::set<std::string> sent;                   // keys this login's responses carried
};

// Commands past ExpCmdSN an initiator may send (MaxCmdSN = ExpCmdSN + this), and the
// transfers that may wait for Data-Out at once.
constexpr uint32_t ISCSI_CMD_WINDOW = 64;
constexpr size_t ISCSI_MAX_PENDING_WRITES = ISCSI_CMD_WINDOW;

// A WRITE or VERIFY whose data still comes in Data-Out PDUs.
struct iscsi_pending_write {
    uint32_t itt = 0;   // the command's Initiator Task Tag: a Data-Out must name it
    uint32_t total = 0; // bytes the transfer moves: the CDB's, cut to the Expected Data Transfer Length
    int64_t start = 0;  // byte offset on the disk
    uint32_t next_r2tsn = 1;
    uint32_t remaining = 0; // total minus the bytes received
    uint32_t burst_end = 0; // where the data the last R2T asked for ends
    uint32_t spare = 0;
    bool compare = false;       // a VERIFY's data, compared with the disk and never written
    bool verify = false;        // a WRITE AND VERIFY's: each piece read back after it is written
    uint64_t same_blocks = 0;   // a WRITE SAME's blocks: the first block, once whole, is copied on
    uint32_t residual = 0;      // of the command, for its SCSI Response
    uint8_t residual_flags = 0; // 02h U, 04h O
};

// The run's context and, copied from it at each accept, the context of one served connection.
// Fields marked (run) are used in the run's context only: a connection reaches them through target.
struct iscsi_connection {
    iscsi_connection() = default;
    iscsi_connection(const iscsi_connection &) = delete;
    iscsi_connection &operator=(const iscsi_connection &) = delete;

    iscsi_connection *target = this; // the run's context (itself in the run's own)
    std::string host;                // "-h"
    uint16_t port = 0;               // shown in traces
    std::atomic<uint32_t> closed{0}; // 1 once the target stops accepting (run), or this connection ends
    uint32_t discovery_session = 1;  // discovery or normal login
    volatile int sock = -1;          // the accepted socket
    volatile int listen_sock = -1;   // the listening socket (run)
    int wake_pipe[2] = {-1, -1};     // a byte here wakes the accepting thread (run)
    XDR xdr_in{}, xdr_out{};         // streams over sock
    bool xdr_made = false;           // both streams exist
    uint32_t keep_serving = 1;       // cleared when a logout ends the target
    std::string target_name;         // iqn.<pid>.<authority>:BBB
    std::string target_guid;         // text of a random GUID
    int32_t max_recv_data_segment_length = 8192;
    uint32_t max_burst_length = 262144;
    uint32_t first_burst_length = 65536;
    bool immediate_data = true; // the session's ImmediateData: data in a SCSI Command PDU is taken
    uint64_t isid = 0;
    uint16_t cid = 0;
    uint32_t stat_sn = 0;    // next StatSN
    uint32_t exp_cmd_sn = 0; // saved ExpCmdSN
    iscsi_buffer *reqBuffer = nullptr;
    iscsi_buffer *rspBuffer = nullptr;
    std::vector<Stream *> image_streams;     // one per image file
    std::vector<bool> stream_owned;          // stream i belongs to an opened image
    std::vector<std::wstring> image_names;   // from "-f" or "-L"
    dfa_conn *dfa = nullptr;                 // the data-target connection
    dfa_conn *local_dfa = nullptr;           // local files of the disk map's image (types 5, 6)
    std::vector<dfa_handle *> image_handles; // leaf first
    std::wstring local_store;                // disk map "localStore"
    std::wstring raw_disk_path;              // disk map "bxriscsiRawDiskPath"
    VhdxMergeStream *image = nullptr;        // the served disk
    WriteOverlay *overlay = nullptr;         // what the initiator wrote (-m 0 only); image stays unchanged
    vhdx_image *leaf_image = nullptr;        // newest image
    std::vector<vhdx_image *> opened_images; // leaf first
    std::map<uint32_t, iscsi_pending_write> pending_writes; // by Target Transfer Tag (under tasks_lock)
    std::mutex tasks_lock;      // pending_writes: another session's task management clears them too
    uint32_t write_seq = 0;     // the next Target Transfer Tag
    uint32_t block_size = 0;    // logical block size of the disk
    int open_mode = 0;          // "-m"
    std::string trace_id;       // "-A"
    iscsi_options opts;         // the parsed command line
    char *password = nullptr;   // the data-target password (lives until exit)
    int report_fd = -1;         // where the port report goes: the -P descriptor, none without one
    bool port_reported = false; // exactly one report per run
    std::string chap_user;      // CHAP name handed over by the parent (empty: no CHAP)
    std::string chap_secret;    // CHAP secret handed over on the -K descriptor
    iscsi_conn_state conn;      // the connection served
    std::mutex chap_lock;       // guards chap_failures, chap_target_failures and chap_holds (run)
    std::map<std::string, uint32_t>
        chap_failures;                 // wrong CHAP answers by the address they came from (run)
    uint32_t chap_target_failures = 0; // wrong CHAP answers from every address (run)
    // CHAP exchanges that hold a connection until they end, by address (run): challenged ones wait
    // for their answer, refused ones wait out their refusal.
    struct chap_hold_counts {
        uint32_t challenged = 0, waiting = 0;
    };
    std::map<std::string, chap_hold_counts> chap_holds;
    uint32_t chap_holds_total = 0;
    int chap_hold = 0;                   // this connection's: 0 none, 1 challenged, 2 waiting out a refusal
    std::atomic<bool> challenged{false}; // its CHAP answer is awaited or being judged: never closed to make room
    std::atomic<bool> authenticated{false}; // its CHAP answer was right: never closed to make room either
    std::string peer;                    // the address the connection came from
    std::atomic<bool> session_ended{
        false}; // a normal session logged out: the run ends with its last connection (run)
    std::atomic<bool> fault{false};             // serving ended by a fault, not by a stop or a logout (run)
    std::atomic<bool> done{false};              // this connection's thread has finished
    std::atomic<uint32_t> normal_logins{0};     // normal sessions that completed their login (run)
    std::atomic<uint32_t> resets{0};            // logical unit and target resets done (run)
    std::atomic<uint16_t> reset_asc{0};         // the additional sense of the last of them (run)
    uint32_t resets_told = 0;                   // resets this connection's initiator knows of
    std::atomic<uint16_t> cleared_attention{0}; // another session cleared this one's tasks: its sense
    uint32_t logins_at_discovery = 0; // normal_logins when this connection's discovery login completed
    std::atomic<bool> logged_in{
        false};                       // this connection's login has completed (read by the accepting thread)
    std::atomic<bool> heard{false};   // a whole PDU header came (read by the accepting thread)
    int64_t accepted_ms = 0;          // CLOCK_MONOTONIC millisecond of its accept (accepting thread)
    std::atomic<bool> refused{false}; // its CHAP answer was wrong: it waits out the refusal, outside the table
    std::atomic<bool> evicted{false}; // closed to make room for a new connection
    time_t login_deadline = 0;        // CLOCK_MONOTONIC second its login must have completed by
    uint16_t tsih = 0;                // this connection's session, once its login has completed
    uint64_t session_isid = 0;        // the ISID its login named
    std::string initiator_name;       // the InitiatorName its login named
    std::mutex image_io; // one read, write or flush of the disk at a time: the streams keep a position (run)
    std::mutex sessions_lock;                        // guards sessions and last_tsih (run)
    std::map<uint16_t, iscsi_connection *> sessions; // the logged-in sessions by TSIH (run)
    uint16_t last_tsih = 0;                          // the TSIH given last (run)
    // The connection log's period (run): lines of single connections written, and what its summary counts.
    std::atomic<uint32_t> log_lines{0}, log_unlogged{0}, log_accepted{0}, log_evicted{0}, log_refused{0};
};

// What the first Login PDU of a connection names.
enum IscsiSessionCheck {
    ISCSI_SESSION_NEW = 0,     // TSIH 0: a new session (or the reinstatement of one)
    ISCSI_SESSION_UNKNOWN = 1, // a TSIH no session has
    ISCSI_SESSION_FULL = 2,    // a TSIH of a session that takes no further connection
};
// Which of the three a login naming tsih and isid is.
IscsiSessionCheck iscsi_session_check(iscsi_connection *c, uint16_t tsih, uint64_t isid);
// Enters c's completed login as a new session with a TSIH of its own, and ends every other
// session of the same initiator name and ISID (session reinstatement). The TSIH.
uint16_t iscsi_session_begin(iscsi_connection *c);
// Removes c's session, if any.
void iscsi_session_end(iscsi_connection *c);
// Makes sure both PDU buffers of c have a data area of at least size bytes (made, or made
// anew larger: their contents are not kept); false when memory runs out.
bool iscsi_connection_buffers(iscsi_connection *c, int32_t size);
// Ends the CHAP exchange connection c holds, if any (at its end, or once authenticated).
void iscsi_chap_release(iscsi_connection *c);
// The address of the peer of socket sd, as text ("" when it cannot be read).
std::string iscsi_peer_address(int sd);
// Answers the Login on socket sd, which the full table cannot serve, with "out of resources"
// (0302h) on a thread of its own, waiting at most seconds for it, and closes sd.
void iscsi_refuse_out_of_resources(int sd, int seconds);

// Holds the run's image I/O lock for one read, write or flush of the served disk.
inline std::unique_lock<std::mutex> iscsi_image_io(const iscsi_connection *c)
{
    return std::unique_lock<std::mutex>(c->target->image_io);
}

// ---- start-up (IscsiStart.cpp) ----

// The exit status of a run that serving ended by a fault (1 and 2 are the command line's).
constexpr int ISCSI_EXIT_FAULT = 3;
// The exit status of a run that could not start serving (it reported port -1).
constexpr int ISCSI_EXIT_START = 4;

// The usage text print_usage writes.
extern const char *const ISCSI_USAGE;
// Writes the usage text to standard output.
void print_usage();
// Parses argv into c's options: 0, or 2 for an unknown option or a missing value.
int parse_target_options(iscsi_connection *c, int argc, char **argv);
// The program's whole run; returns the exit status.
int bxriscsi_main(int argc, char **argv);
// Names the target and opens the data target and the first image; throws errfailure on failure.
void bxriscsi_connection_update(iscsi_connection *c, const iscsi_cloud_profile *profile);
// Ends the run (signal safe): marks the run's context closed and wakes the accepting thread,
// which closes the listener and every connection.
void iscsi_close_connection(iscsi_connection *c);
// After the logout of connection c was answered: without -R a normal session's logout ends the
// run once no other connection is open.
void iscsi_session_logged_out(iscsi_connection *c);
// A context for the connection accepted as sd, with the run's disk, names and options.
iscsi_connection *iscsi_connection_open(iscsi_connection *target, int sd);
// Reads the CHAP name and secret (two lines) from fd and closes it; false when either is missing.
bool iscsi_read_chap_secret(iscsi_connection *c, int fd);
// Writes port as the run's one port report (later calls write nothing).
void iscsi_report_port(iscsi_connection *c, int port);
// Whether a line of one connection goes to the log: true within the period's budget; the others
// are counted in the period's summary line (target: the run's context).
bool iscsi_connection_line(iscsi_connection *target);
// The process's one context (set by bxriscsi_main), for the signal handler.
iscsi_connection *iscsi_current_connection();

// The bytes of a CHAP challenge (its identifier first); false when none could be drawn.
// A harness may point it at a fixed source; the program draws from the system.
extern bool (*iscsi_chap_random)(uint8_t *bytes, size_t n);

// ---- socket and port report (IscsiSocket.cpp) ----

// Listens on 127.0.0.1 (or host's addresses when that fails) and reports the port; the socket or -1.
int bxriscsi_listen(iscsi_connection *c, const char *host, uint16_t *port);
// The loopback attempt of bxriscsi_listen: the listening socket or -1.
int bxriscsi_loopback(iscsi_connection *c);
// bxriscsi_listen with the context's host and port; the socket or -1.
int start_server(iscsi_connection *c);
// Accepts one connection on the listening socket: the socket or -1.
int bxriscsi_accept(iscsi_connection *c);

// ---- data target (IscsiDataTarget.cpp) ----

// Loads the disk map at path (null: nothing loaded). Refuses (throws errfailure) a file others may
// read or another user owns, and one that is no disk map.
void load_disk_map(iscsi_connection *c, const char *path);
// The password (malloc) for type, or null after its message.
char *get_image_password(int type, const char *diskMapPath, iscsi_connection *c);
// Opens c->dfa for the first image name and stores the open mode; throws errfailure when the
// connection cannot be made.
void bxriscsi_dfa_init(iscsi_connection *c, const char *host, const char *user, const char *password,
                       int type, int mode, const char *storageHost, const char *devicePath,
                       const char *certificate, const iscsi_cloud_profile *profile);
// A new connection record, or null after its messages.
dfa_conn *dfa_conn_open(const char *storageHost, const char *imagePath, const char *user,
                        const char *password, int type, const char *devicePath, const char *certificate,
                        const iscsi_cloud_profile *profile);
// Releases the record (null: a debug line).
void dfa_conn_close(dfa_conn *conn);

// ---- images (IscsiImages.cpp) ----

// Each of these throws errfailure, with the words of the refusal, where it cannot do its part.
void add_image_file(iscsi_connection *c, const char *path);
void add_image_list(iscsi_connection *c, const char *path);
dfa_handle *dfa_open(dfa_conn *conn, const char *path, int mode);
void dfa_fstat(dfa_handle *h);
Stream *dfa_open_stream(dfa_handle *h);
void dfa_close(dfa_handle *h);
void open_image_handle(iscsi_connection *c, const char *path);
void create_image_steam(iscsi_connection *c);
void release_images(iscsi_connection *c);
// The parent's path for leafName and the locator's text, or "" when it would
// leave the folder tree of the leaf's storage unit (the leaf's folder's third ancestor).
std::string iscsi_parent_path(const std::string &leafName, const std::string &locator);

// The four image openings, one per stream kind; null after the reason was posted (stream kept by the caller).
vhdx_image *vhdx_image_open_dfa(Stream *stream, const wchar_t *parentPath);
vhdx_image *vhdx_image_open_nfs(Stream *stream);
vhdx_image *vhdx_image_open_cloud(Stream *stream);
vhdx_image *vhdx_image_open_local(Stream *stream);
// Closes and deletes the image's stream and frees the record (null ignored).
void vhdx_image_free(vhdx_image *image);

// ---- transport (IscsiTransport.cpp) ----

// Makes the connection's socket streams; throws errfailure when they cannot be made.
void iscsi_create_xdr(iscsi_connection *c);
// Releases the streams of the connection.
void iscsi_destroy_xdr(iscsi_connection *c);
// Sends the response buffer; throws errfailure (the connection is closed, or the write failed).
void iscsi_msg_send(iscsi_connection *c);
// Posts the errinfo x carries to dest, as msg_post does.
void iscsi_post_failure(int dest, const errfailure &x);
