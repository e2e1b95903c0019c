// Call records, command names, result texts, the layer's exception and its log.
#include "zqrmgr/zqrapicalls.h"

#include "platform/quoralink/quoralink.h"
#include "quillet/base/memman.h"
#include "quillet/options/uapp.h"
#include "zqrmgr/jobqueue.h"
#include "zqrmgr/sessionmgr.h"
#include "zqrmgr/zqrapi.h"

#include <atomic>
#include <stdio.h>
#include <string.h>

namespace
{

const char *const command_names[85] = {
    "ZQR_INIT",
    "ZQR_SHUTDOWN",
    "ZQR_OPEN",
    "CLOUD_OPEN",
    "ZQR_SET_DEFAULT_STORAGE_UNIT",
    "ZQR_DISCONNECT",
    "ZQR_EXIT",
    "ZQR_OPEN_STREAM",
    "ZQR_CLOSE_STREAM",
    "ZQR_CREATE_LSU",
    "ZQR_DELETE_LSU",
    "ZQR_MAKE_DIR",
    "ZQR_RENAME",
    "ZQR_DELETE_DIR",
    "ZQR_CANCEL",
    "ZQR_REPLICATE",
    "ZQR_FILE_STATS",
    "ZQR_FILE_STATS2",
    "ZQR_WRITE",
    "ZQR_READ",
    "ZQR_CLONE",
    "ZQR_CLONE2",
    "ZQR_CLONE_START",
    "ZQR_CLONE_STATUS",
    "ZQR_LINK_FILE",
    "ZQR_UNLINK_FILE",
    "ZQR_DIR_CHECK",
    "ZQR_RMDIR",
    "ZQR_RMDIR_START",
    "ZQR_RMDIR_STATUS",
    "ZQR_ENUMDIR",
    "ZQR_MODUTIME",
    "ZQR_GETFSSTATS",
    "ZQR_RAWREAD",
    "ZQR_RAWWRITE",
    "ZQR_GETERRORSTRING",
    "ZQR_OPENDIR",
    "ZQR_CLOSEDIR",
    "ZQR_READDIR",
    "ZQR_OPEN_READ_CLONE",
    "ZQR_OPEN_MSTREAM",
    "CLOUD_OPEN_MSTREAM",
    "ZQR_MOPEN",
    "ZQR_CLOSE_MSTREAM",
    "ZQR_CLOSE_READ_CLONE",
    "ZQR_OPEN_MSTREAM_READ",
    "ZQR_CLOSE_MSTREAM_READ",
    "ZQR_SYNTHESIZE_FILE",
    "ZQR_GET_STREAM_COUNT",
    "apicmd_unknown",
    "ZQR_GET_SYSTEM_INFO",
    "ZQR_GET_CAPABILITY",
    "ZQR_GET_STORAGE_UNIT_COUNT",
    "ZQR_GET_STORAGE_UNIT_LIST",
    "ZQR_GET_CHECKSUM_INFO",
    "ZQR_RENAME_LSU",
    "ZQR_CREATE_SNAPSHOT",
    "ZQR_EXPIRE_SNAPSHOT",
    "ZQR_RENAME_SNAPSHOT",
    "ZQR_LIST_SNAPSHOTS",
    "ZQR_OPEN_FILE_STATS",
    "ZQR_OPEN_FILE_READ_STATS",
    "ZQRINSTANCE_GET_WRITE_STATS",
    "ZQRINSTANCE_GET_READ_STATS",
    "ZQR_MREPLICATE",
    "ZQR_MREPLICATE_ASYNC",
    "ZQR_MREPLICATE_STATUS",
    "ZQR_COPYSLICE",
    "ZQR_GET_FILECOPY_SYNTH_INFO",
    "ZQR_FILE_ACCESS",
    "ZQR_FILE_CHMOD",
    "ZQR_FILE_TRUNCATE",
    "ZQR_FILE_GET_SEGMENT_TYPE",
    "ZQR_GET_AUTH_TOKEN",
    "ZQR_OPEN_VIA_TOKEN",
    "ZQR_EXTEND_AUTH_TOKEN",
    "ZQR_GET_HA_INFO",
    "ZQR_GET_FILE_STORAGE_TIER",
    "ZQR_MARK_FILE_TO_CLOUD",
    "ZQR_UNMARK_FILE_TO_CLOUD",
    "ZQR_RECALL_FILE_START",
    "ZQR_RECALL_FILE_STOP",
    "ZQR_RECALL_FILE_STATUS",
    "ZQR_FILE_STITCH",
    "ZQR_FILE_UNSTITCH",
};

const char *const layer_texts[16] = {
    "No error description available.",
    "Unhandled API exception occurred.",
    "Unable to handle API call.",
    "API call rejected.",
    "Invalid API argument.",
    "Invalid CALL Sequence.",
    "Not found",
    "Uninitialized sessionmgr, ZQR_Init() was not called.",
    "System error, incorrect mode.",
    "Internal system error, required resource is not found and NULL.",
    "Unknown exception caught.",
    "Cancel was seen and executed during replication",
    "Replication failed",
    "Storage unit not set",
    "Invalid offset",
    "Invalid length",
};

std::atomic<bool> process_exception{false};

} // namespace

const char *const ZQR_AZURE_PROFILE = "OBJECT_STORAGE_PROFILE_AZURE";

const char *ZQR_CommandName(uint32_t command)
{
    return command < 85 ? command_names[command] : "apicmd_unknown";
}

const char *ZQR_GetErrorString(uint32_t code)
{
    if (code == 9)
        return "File descriptor was unexpectedly closed, possible Dovrel kel panic or the Dovrel system is "
               "at full "
               "capacity.";
    if (code >= 4900 && code <= 4915) return layer_texts[code - 4900];
    if (code == 5011) return "Checksum mismatch detected";
    if (code >= 4916 && code <= 4999) return "No error description available.";
    if (!zqr_sessionmgr_exists()) return "No error description available.";
    try {
        const char *t = zqp_errstr((int)code);
        if (!t || !*t) return "No Quoralink error description available.";
        return t;
    } catch (...) { // a description that cannot be made is empty
        return "";
    }
}

ustring zqrpath_text(const zqrpath &p)
{
    if (p.storageUnit.empty()) return p.path;
    return ustring::sprintf("%s/%s", p.storageUnit.c_str(), p.path.c_str()).replaceall("//", "/");
}

bool zqr_cloud_is_azure(const zqr_cloud_config &c)
{
    return strcasecmp(c.text[7].c_str(), ZQR_AZURE_PROFILE) == 0;
}

bool zqr_cloud_config_complete(const zqr_cloud_config &c)
{
    if (zqr_cloud_is_azure(c)) {
        for (int i : {1, 2, 3, 5, 6, 7, 8})
            if (c.text[i].empty()) return false;
        return true;
    }
    for (int i = 0; i <= 9; i++)
        if (c.text[i].empty()) return false;
    return true;
}

// ---- APICALLS ----

APICALLS::APICALLS()
    : command(0), done(false), openMode(0), snapshotTime(0), snapshotListOut(nullptr), handle(0), handle2(0),
      stream(0), stream2(0), statOut(nullptr), statOut2(nullptr), flags(0), openFlags(0), copyOptions(0),
      encryptionType(0), accessTime(0), modifyTime(0), openStatsOut(nullptr), openReadStatsOut(nullptr),
      result(0), handleOut((uint32_t)-1), streamOut((uint32_t)-1), fsStats{}, length(0), synthCount(0),
      synthLength(0), extraArg(nullptr), synthFlags(0), bytesDone(0), offset(0), dirHandle(0),
      dirHandleOut(0), dirEntry{}, flagOut(false), countOut(0), checksumOut{}, jobId(0), waitSeconds(0),
      jobIdOut(0), segmentTypeOut(nullptr), writeStatsOut(nullptr), readStatsOut(nullptr), replStreams(0),
      replOption(0), replSliceExponent(0), replBidExponent(0), tokenSeconds(0), tokenOption(0),
      replContext(nullptr), streamCountOut(nullptr), unitStreamCountsOut(nullptr), systemInfoOut(nullptr),
      capabilityOut(nullptr), queryFlag(0), progressCallback(nullptr), synthInfoFlagOut(0), synthInfoOut{},
      haInfoOut(nullptr), tierOut(nullptr), recallStatusOut{}, stitchOut(nullptr), completion(0)
{
}

APICALLS::~APICALLS() {}

MEMMAN_POOLED(APICALLS)

void APICALLS::finish()
{
    done = true;
    completion.post();
}

// ---- ZQRMgrException ----

ZQRMgrException::ZQRMgrException(uint32_t code, const char *file, int32_t line)
    : ufailure(code, ZQR_GetErrorString(code)), m_File(file ? file : ""), m_Line(line)
{
    const char *t = ZQR_GetErrorString(code);
    if (*t) m_Message = t;
}

ZQRMgrException::ZQRMgrException(uint32_t code, const std::string &message, const char *file, int32_t line)
    : ufailure(code, message), m_Message(message), m_File(file ? file : ""), m_Line(line)
{
    // The details are a courtesy: asking for them never fails the exception.
    try {
        stringlist details = zqrapi::error_info(10);
        if (details.size() > 0)
            m_Message = ustring::sprintf("%s\n%s", message.c_str(), details.join(' ').c_str()).tostdstring();
    } catch (...) { // no details to add
    }
}

ZQRMgrException::ZQRMgrException(given, uint32_t code, const std::string &text, const char *file, int32_t line)
    : ufailure(code, text), m_Message(text), m_File(file ? file : ""), m_Line(line)
{
}

ZQRMgrException ZQRMgrException::coded(uint32_t code, const ustring &detail, const char *file, int32_t line)
{
    const char *t = ZQR_GetErrorString(code);
    if (!t || !*t) return ZQRMgrException(given(), code, detail.tostdstring(), file, line);
    return ZQRMgrException(given(), code, std::string(t) + " " + detail.c_str(), file, line);
}

ZQRMgrException ZQRMgrException::plain(uint32_t code, const ustring &message, const char *file, int32_t line)
{
    return ZQRMgrException(given(), code, message.tostdstring(), file, line);
}

// ---- ILog ----

ILog::~ILog() {}

void ILog::LogV(int level, int kind, const char *fmt, va_list args)
{
    if (m_LogCallback) {
        m_LogCallback(level, kind, fmt, args);
        return;
    }
    ustring text = ustring::sprintfva(fmt, args);
    if (!text.empty()) uapp::outputprint(6, "%s", text.c_str());
}

void ILog::Log(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    LogV(level, 0, fmt, ap);
    va_end(ap);
}

void ILog::LogKind(int level, int kind, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    LogV(level, kind, fmt, ap);
    va_end(ap);
}

bool zqr_process_exception()
{
    return process_exception.load();
}

void zqr_set_process_exception()
{
    process_exception.store(true);
}

void zqr_answer_record(APICALLS &rec, uint32_t code, bool writeRefHeld)
{
    rec.result = code;
    rec.finish();
    if (rec.command == ZQR_WRITE && writeRefHeld) rec.delref();
}

void zqr_fail_and_drain(JobQueue &queue, ILog &log, APICALLS *rec, bool writeRefHeld, const char *who)
{
    if (rec) {
        log.Log(0,
                "API call %s, unhandled API exception occurred, failing this call and all future calls. (%s)",
                ZQR_CommandName(rec->command), who);
        apicallsp hold(rec);
        zqr_answer_record(*rec, ZQR_RC_UNHANDLED, writeRefHeld);
        if (rec->command == ZQR_SHUTDOWN) return;
    }
    for (;;) {
        bool closed = false;
        component *c = queue.pop(closed);
        if (!c) {
            if (closed)
                log.Log(6, "API queue is terminted. (%s)", who);
            else
                log.Log(6, "API call timed out. (%s)", who);
            return;
        }
        apicallsp r(dynamic_cast<APICALLS *>(c));
        if (!r) continue;
        log.Log(2, "Failing API call %s (%s)", ZQR_CommandName(r->command), who);
        zqr_answer_record(*r, ZQR_RC_UNABLE);
        if (r->command == ZQR_SHUTDOWN) return;
    }
}

void zqr_refuse_queued(JobQueue &queue)
{
    queue.close();
    for (;;) {
        bool closed = false;
        component *c = queue.popwait(closed, 0);
        if (!c) return;
        apicallsp r(dynamic_cast<APICALLS *>(c));
        if (r) zqr_answer_record(*r, ZQR_RC_UNABLE);
    }
}
