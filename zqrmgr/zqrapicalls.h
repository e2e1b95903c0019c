// The appliance call record and what travels with it: the command numbers and
// their names, the session layer's result codes and texts, the exception that
// the layer's operations throw, the appliance path pair, and the logging
// interface through which the whole layer writes.
//
// A call record (APICALLS) is filled by one caller, queued to one session
// thread, carried out there and handed back through its completion semaphore.
// The caller writes the arguments before queueing and reads the outputs only
// after completion was posted; the session thread writes outputs, result and
// done before posting. Its reference count is atomic.
#pragma once
#include "quillet/base/countptr.h"
#include "quillet/base/platerror.h"
#include "quillet/base/semaphore.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/base/fileref.h"
#include "zqrmgr/zqrsecret.h"

#include <map>
#include <stdarg.h>
#include <stdexcept>
#include <stdint.h>
#include <string>
#include <vector>

// ---- command numbers ----
enum : uint32_t {
    ZQR_INIT = 0,
    ZQR_SHUTDOWN = 1,
    ZQR_OPEN = 2,
    CLOUD_OPEN = 3,
    ZQR_SET_DEFAULT_STORAGE_UNIT = 4,
    ZQR_DISCONNECT = 5,
    ZQR_EXIT = 6,
    ZQR_OPEN_STREAM = 7,
    ZQR_CLOSE_STREAM = 8,
    ZQR_CREATE_LSU = 9,
    ZQR_DELETE_LSU = 10,
    ZQR_MAKE_DIR = 11,
    ZQR_RENAME = 12,
    ZQR_DELETE_DIR = 13,
    ZQR_CANCEL = 14,
    ZQR_REPLICATE = 15,
    ZQR_FILE_STATS = 16,
    ZQR_FILE_STATS2 = 17,
    ZQR_WRITE = 18,
    ZQR_READ = 19,
    ZQR_CLONE = 20,
    ZQR_CLONE2 = 21,
    ZQR_CLONE_START = 22,
    ZQR_CLONE_STATUS = 23,
    ZQR_LINK_FILE = 24,
    ZQR_UNLINK_FILE = 25,
    ZQR_DIR_CHECK = 26,
    ZQR_RMDIR = 27,
    ZQR_RMDIR_START = 28,
    ZQR_RMDIR_STATUS = 29,
    ZQR_ENUMDIR = 30,
    ZQR_MODUTIME = 31,
    ZQR_GETFSSTATS = 32,
    ZQR_RAWREAD = 33,
    ZQR_RAWWRITE = 34,
    ZQR_GETERRORSTRING = 35,
    ZQR_OPENDIR = 36,
    ZQR_CLOSEDIR = 37,
    ZQR_READDIR = 38,
    ZQR_OPEN_READ_CLONE = 39,
    ZQR_OPEN_MSTREAM = 40,
    CLOUD_OPEN_MSTREAM = 41,
    ZQR_MOPEN = 42,
    ZQR_CLOSE_MSTREAM = 43,
    ZQR_CLOSE_READ_CLONE = 44,
    ZQR_OPEN_MSTREAM_READ = 45,
    ZQR_CLOSE_MSTREAM_READ = 46,
    ZQR_SYNTHESIZE_FILE = 47,
    ZQR_GET_STREAM_COUNT = 48,
    ZQR_GET_UNIT_STREAM_COUNTS = 49, // named "apicmd_unknown" in every message
    ZQR_GET_SYSTEM_INFO = 50,
    ZQR_GET_CAPABILITY = 51,
    ZQR_GET_STORAGE_UNIT_COUNT = 52,
    ZQR_GET_STORAGE_UNIT_LIST = 53,
    ZQR_GET_CHECKSUM_INFO = 54,
    ZQR_RENAME_LSU = 55,
    ZQR_CREATE_SNAPSHOT = 56,
    ZQR_EXPIRE_SNAPSHOT = 57,
    ZQR_RENAME_SNAPSHOT = 58,
    ZQR_LIST_SNAPSHOTS = 59,
    ZQR_OPEN_FILE_STATS = 60,
    ZQR_OPEN_FILE_READ_STATS = 61,
    ZQRINSTANCE_GET_WRITE_STATS = 62,
    ZQRINSTANCE_GET_READ_STATS = 63,
    ZQR_MREPLICATE = 64,
    ZQR_MREPLICATE_ASYNC = 65,
    ZQR_MREPLICATE_STATUS = 66,
    ZQR_COPYSLICE = 67,
    ZQR_GET_FILECOPY_SYNTH_INFO = 68,
    ZQR_FILE_ACCESS = 69,
    ZQR_FILE_CHMOD = 70,
    ZQR_FILE_TRUNCATE = 71,
    ZQR_FILE_GET_SEGMENT_TYPE = 72,
    ZQR_GET_AUTH_TOKEN = 73,
    ZQR_OPEN_VIA_TOKEN = 74,
    ZQR_EXTEND_AUTH_TOKEN = 75,
    ZQR_GET_HA_INFO = 76,
    ZQR_GET_FILE_STORAGE_TIER = 77,
    ZQR_MARK_FILE_TO_CLOUD = 78,
    ZQR_UNMARK_FILE_TO_CLOUD = 79,
    ZQR_RECALL_FILE_START = 80,
    ZQR_RECALL_FILE_STOP = 81,
    ZQR_RECALL_FILE_STATUS = 82,
    ZQR_FILE_STITCH = 83,
    ZQR_FILE_UNSTITCH = 84,
};

// ---- result codes of the session layer ----
enum : uint32_t {
    ZQR_RC_NO_DESCRIPTION = 4900, // "No error description available."
    ZQR_RC_UNHANDLED = 4901,      // the call in hand when a session thread failed
    ZQR_RC_UNABLE = 4902,         // drained from a queue, or a command the thread does not handle
    ZQR_RC_REJECTED = 4903,       // the layer is in exception state
    ZQR_RC_INVALID_ARG = 4904,    // bad argument, no instance for the handle (and stream)
    ZQR_RC_SEQUENCE = 4905,       // mode switch out of order
    ZQR_RC_NOT_FOUND = 4906,      // "Not found"
    ZQR_RC_NO_SESSIONMGR = 4907,  // ZQR_Init was not called
    ZQR_RC_WRONG_MODE = 4908,     // multi-stream-only call in single-queue mode
    ZQR_RC_NO_RESOURCE = 4909,    // connect could not create its instance; a stream object is missing
    ZQR_RC_UNKNOWN_EXCEPTION = 4910,
    ZQR_RC_REPL_CANCELLED = 4911,
    ZQR_RC_REPL_FAILED = 4912,
    ZQR_RC_NO_STORAGE_UNIT = 4913,
    ZQR_RC_INVALID_OFFSET = 4914,
    ZQR_RC_INVALID_LENGTH = 4915,
    ZQR_RC_PENDING = 5000, // every API call's code until its record was carried out
    ZQR_RC_NO_MEMORY = 5001,
    ZQR_RC_FAILED = 5009,       // a failure that is not a ZQRMgrException
    ZQR_RC_LIBRARY_LOAD = 5031, // the library could not be loaded and initialised
    ZQR_RC_ALREADY_INIT = 5037,
    ZQR_RC_SHUTDOWN_FAILED = 5040,
    ZQR_RC_OLD_LIBRARY = 5045, // library major version below 3
};

// The constant name of a command; "apicmd_unknown" for 49 and above 84.
const char *ZQR_CommandName(uint32_t command);
// The text of a result code (never null; empty only when asking the library failed).
const char *ZQR_GetErrorString(uint32_t code);

// A file or directory on the appliance: {storage unit, path}. An empty unit
// stands for the session's default storage unit.
struct zqrpath {
    ustring storageUnit; // storage unit, may be empty
    ustring path;        // path inside the unit
};
// "unit/path" with every run of slashes collapsed, or the path alone for an empty unit.
ustring zqrpath_text(const zqrpath &p);

// The seventeen settings of a cloud-unit connection, in this order: 0 region,
// 1 bucket, 2 user, 3 password, 4 buffer, 5 connection path, 6 temporary
// folder, 7 provider profile, 8 storage class, 9 endpoint, 10 proxy host,
// 11 proxy port, 12 proxy user, 13 proxy password, 14 proxy scheme, 15 proxy
// certificate, 16 credential.
struct zqr_cloud_config {
    ustring text[17];
};
// The profile name that selects the Azure form of a cloud connect (text 7).
extern const char *const ZQR_AZURE_PROFILE;
// True when text 7 names the Azure profile (case ignored).
bool zqr_cloud_is_azure(const zqr_cloud_config &c);
// The texts a cloud connect needs are all present (Azure: 1, 2, 3, 5, 6, 7, 8; else 0 to 9).
bool zqr_cloud_config_complete(const zqr_cloud_config &c);

// One entry given to ZQR_GET_AUTH_TOKEN: permission bits and a path.
struct zqr_token_entry {
    int32_t permission;  // permission bits
    ustring storageUnit; // unit (empty: the session's default)
    ustring path;        // path the token grants
};

// Replication progress: kind, value, address of a stop-flag byte.
typedef void (*zqr_progress_callback)(uint64_t kind, uint64_t value, uint8_t *stop);

// One queued appliance call. Fields not named by a command stay at their start values.
class APICALLS : public component
{
  public:
    APICALLS();
    ~APICALLS() override;
    APICALLS(const APICALLS &) = delete;
    APICALLS &operator=(const APICALLS &) = delete;
    // Records come from the memory manager as "APICALLS".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint32_t command;                         // command number
    bool done;                                // carried out or rejected
    zqr_cloud_config cloudConfig;             // CLOUD_OPEN
    ustring zqrName;                          // appliance host (ZQR_OPEN, ZQR_OPEN_VIA_TOKEN)
    ustring zqrUser;                          // appliance user (ZQR_OPEN)
    zqr_secretp zqrPassword;                  // appliance password (ZQR_OPEN), shared, never copied
    zqrpath streamPath;                       // file of the stream open calls
    std::map<ustring, ustring> streamOptions; // options of the stream open calls
    zqrpath path1;                            // one-path calls; source of two-path calls
    zqrpath path2;                            // destination of two-path calls; pattern of ZQR_ENUMDIR
    uint32_t openMode;                        // direction of a stream open (0 to 3)
    ustring storageUnit;        // ZQR_SET_DEFAULT_STORAGE_UNIT, old name of ZQR_RENAME_LSU, snapshots
    ustring targetStorageUnit;  // unit created or deleted, new name, unit of ZQR_OPEN, unit of 49
    zqrpath replSource;         // replication source (64, 65)
    zqrpath replDest;           // replication destination (64, 65)
    ustring snapshotName;       // 56, 57, 58
    ustring newSnapshotName;    // 58
    uint64_t snapshotTime;      // 56, 57
    void *snapshotListOut;      // 59
    int32_t handle;             // session handle
    uint32_t handle2;           // destination session of replication
    uint32_t stream;            // stream handle
    uint32_t stream2;           // source stream of ZQR_SYNTHESIZE_FILE
    void *statOut;              // ZQR_FILE_STATS, ZQR_FILE_STATS2
    void *statOut2;             // second area of the same
    uint32_t flags;             // mode or option word
    uint64_t openFlags;         // flags of the open, clone, link, enumerate and stats calls
    uint64_t copyOptions;       // ZQR_COPYSLICE (bit 0)
    int64_t encryptionType;     // connect option: 1 "NONE", 2 "HIGH"
    uint64_t accessTime;        // ZQR_MODUTIME
    uint64_t modifyTime;        // ZQR_MODUTIME
    stringlist nameList;        // ZQR_DIR_CHECK, ZQR_GET_AUTH_TOKEN
    void *openStatsOut;         // ZQR_OPEN_FILE_STATS
    void *openReadStatsOut;     // ZQR_OPEN_FILE_READ_STATS
    uint32_t result;            // result code, 0 at start
    uint32_t handleOut;         // session handle returned by the connects; -1 at start
    uint32_t streamOut;         // stream handle returned by the opens; -1 at start
    stringlist listOut;         // ZQR_ENUMDIR, ZQR_GET_STORAGE_UNIT_LIST
    uint64_t fsStats[7];        // ZQR_GETFSSTATS
    uint64_t length;            // ZQR_RAWREAD, ZQR_RAWWRITE
    uint64_t synthCount;        // regions of ZQR_SYNTHESIZE_FILE
    uint64_t synthLength;       // expected length of synthesis; length of a stitch
    void *extraArg;             // region descriptor(s)
    uint32_t synthFlags;        // option of ZQR_SYNTHESIZE_FILE
    uint64_t bytesDone;         // bytes moved by the raw calls and synthesis; 0 at start
    uint64_t offset;            // offset of the raw calls, synthesis and stitch; new length of truncate
    uint32_t dirHandle;         // ZQR_CLOSEDIR, ZQR_READDIR
    uint32_t dirHandleOut;      // ZQR_OPENDIR
    uint8_t dirEntry[1032];     // ZQR_READDIR
    bool flagOut;               // yes/no output; false at start
    uint32_t countOut;          // storage unit count
    void *checksumOut[3];       // ZQR_GET_CHECKSUM_INFO
    uint64_t jobId;             // input of the status calls
    uint32_t waitSeconds;       // time-out of the status calls
    uint64_t jobIdOut;          // id of a started clone or removal
    void *segmentTypeOut;       // ZQR_FILE_GET_SEGMENT_TYPE
    void *writeStatsOut;        // ZQRINSTANCE_GET_WRITE_STATS
    void *readStatsOut;         // ZQRINSTANCE_GET_READ_STATS
    uint32_t replStreams;       // replication: worker pairs
    uint32_t replOption;        // replication: passed on
    uint32_t replSliceExponent; // replication: slice count exponent
    uint32_t replBidExponent;   // replication: backups searched exponent
    ustring replWorkPath;       // replication work path
    stringlist replList1;       // replication name list 1
    stringlist replList2;       // replication name list 2
    uint32_t tokenSeconds;      // token lifetime (73, 75)
    uint8_t tokenOption;        // option of ZQR_GET_AUTH_TOKEN
    void **replContext;         // where the replication context pointer is kept
    fileref buffer;             // data, token
    void *streamCountOut;       // ZQR_GET_STREAM_COUNT
    void *unitStreamCountsOut;  // command 49
    void *systemInfoOut;        // ZQR_GET_SYSTEM_INFO
    void *capabilityOut;        // ZQR_GET_CAPABILITY
    uint8_t queryFlag;          // refresh option of the fact queries
    zqr_progress_callback progressCallback;    // replication progress, or none
    ustring hostName;                          // ZQR_GET_FILECOPY_SYNTH_INFO
    uint8_t synthInfoFlagOut;                  // ZQR_GET_FILECOPY_SYNTH_INFO
    uint64_t synthInfoOut[2];                  // ZQR_GET_FILECOPY_SYNTH_INFO
    std::vector<zqr_token_entry> tokenEntries; // ZQR_GET_AUTH_TOKEN
    void *haInfoOut;                           // ZQR_GET_HA_INFO
    void *tierOut;                             // ZQR_GET_FILE_STORAGE_TIER
    void *recallStatusOut[2];                  // ZQR_RECALL_FILE_STATUS
    void *stitchOut;                           // ZQR_FILE_STITCH
    semaphore completion;                      // posted once when carried out or rejected

    // Marks the record done and posts completion (exactly once per taken record).
    void finish();
};

typedef refcounter<APICALLS> apicallsp;

// The one exception of the appliance layer, its containers' writers and
// readers and its file classes: a result code, a message and where it was
// thrown. what() is the text the failure was raised with; message() may add
// the library's latest details to it.
class ZQRMgrException : public ufailure
{
  public:
    // The message is the text of the code.
    ZQRMgrException(uint32_t code, const char *file, int32_t line);
    // The given message, followed by the library's latest error details when it has any.
    ZQRMgrException(uint32_t code, const std::string &message, const char *file, int32_t line);
    // "<text of the code> <detail>", or the detail alone for a code without text.
    static ZQRMgrException coded(uint32_t code, const ustring &detail, const char *file, int32_t line);
    // The message exactly as given (a misuse of the file classes: code 5000).
    static ZQRMgrException plain(uint32_t code, const ustring &message, const char *file, int32_t line);
    uint32_t code() const { return (uint32_t)ufailure::code(); }
    std::string message() const { return m_Message; }
    std::string file() const { return m_File; }
    int32_t line() const { return m_Line; }

  private:
    struct given {};
    ZQRMgrException(given, uint32_t code, const std::string &text, const char *file, int32_t line);

    std::string m_Message; // message text
    std::string m_File;    // throwing source unit
    int32_t m_Line;        // line in it
};

// Runs op; a ZQRMgrException it throws goes on as coded(its code, detail()),
// from unit and line: the caller's words, made only on a failure.
template <class Op, class Detail> void zqr_worded(Op op, Detail detail, const char *unit, int32_t line)
{
    try {
        op();
    } catch (const ZQRMgrException &e) {
        throw ZQRMgrException::coded(e.code(), detail(), unit, line);
    }
}

// Throws a ZQRMgrException from this unit and line.
#define ZQR_THROW(code, msg) throw ZQRMgrException((code), (msg), ZQR_UNIT, __LINE__)

// The engine's log callback: level, kind, format, arguments.
typedef void (*zqr_log_callback)(int level, int kind, const char *fmt, va_list args);

// The logging interface of the layer. Levels: 0 fatal, 1 error, 2 warning,
// 3 information, 6 detail.
class ILog
{
  public:
    ILog() : m_LogCallback(nullptr) {}
    virtual ~ILog();
    // Hook of an unhandled failure on a session thread; nothing here.
    virtual void OnUnhandledFailure() {}
    // Writes through the callback (kind 0), or without one on output channel 6.
    void Log(int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    // The same with a message kind.
    void LogKind(int level, int kind, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    void LogV(int level, int kind, const char *fmt, va_list args);

    zqr_log_callback m_LogCallback; // installed by the API's initialisation
};

// The process exception flag: set once by the first unhandled failure on any session thread.
bool zqr_process_exception();
void zqr_set_process_exception();

class JobQueue;

// Answers a record taken from a queue with code: result, done, one post, and
// for a write the reference its issuer took for the session thread (unless
// the write's handler already dropped it).
void zqr_answer_record(APICALLS &rec, uint32_t code, bool writeRefHeld = true);

// The unhandled-failure path of a session thread: the record in hand (may be
// null) fails with 4901, then the queue is drained with 4902 until it is
// empty for a second, closed, or a ZQR_SHUTDOWN was answered. who names the
// thread in the messages ("sessionmgr", "zqrinstance:3").
void zqr_fail_and_drain(JobQueue &queue, ILog &log, APICALLS *rec, bool writeRefHeld, const char *who);

// Closes the queue of an ending session thread and answers what is left in it
// with 4902, so that no caller waits for a thread that is gone.
void zqr_refuse_queued(JobQueue &queue);
