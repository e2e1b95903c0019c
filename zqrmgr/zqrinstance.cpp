// One appliance session: its worker loop and dispatch, and its connection,
// authentication and appliance facts.
#include "zqrmgr/zqrinstance.h"

#include "quillet/base/debug.h"
#include "quillet/base/filetime.h"
#include "quillet/base/memman.h"
#include "quillet/base/upath.h"
#include "quillet/base/lowhash.h"
#include "zqrmgr/sessionmgr.h"
#include "zqrmgr/zqplibrary.h"

#include <errno.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>

#define ZQR_UNIT "zqrmgr/zqrinstance"

namespace
{

std::atomic<int32_t> clone_counter{0};

// Copies text into a fixed field of size bytes (room for size - 1 and a NUL); true when it was cut.
bool put_field(char *field, size_t size, const char *text)
{
    size_t n = strlen(text);
    bool cut = n > size - 1;
    if (cut) n = size - 1;
    memcpy(field, text, n);
    field[n] = 0;
    return cut;
}

const char *ha_mode_name(int32_t v)
{
    switch (v) {
    case 0:
        return "ZQP_HA_MODE_STANDALONE";
    case 1:
        return "ZQP_HA_MODE_ACTIVE_PASSIVE";
    case 2:
        return "ZQP_HA_MODE_ACTIVE_ACTIVE";
    default:
        return "ha_mode_unknown";
    }
}

const char *system_type_name(int32_t v)
{
    switch (v) {
    case 1:
        return "ZQP_STANDALONE";
    case 2:
        return "ZQP_HA_APPLIANCE";
    case 3:
        return "ZQP_CLUSTER";
    default:
        return "system_type_unknown";
    }
}

const char *ha_state_name(int32_t v)
{
    static const char *const names[8] = {"ZQP_HA_STATE_UNKNOWN",   "ZQP_HA_STATE_STANDALONE",
                                         "ZQP_HA_STATE_BOOT",      "ZQP_HA_STATE_OFFLINE",
                                         "ZQP_HA_STATE_ACTIVE_OK", "ZQP_HA_STATE_ONLINE_DEGRADED",
                                         "ZQP_HA_STATE_FAILOVER",  "ZQP_HA_STATE_PASSIVE_OK"};
    return v >= 0 && v < 8 ? names[v] : "ha_state_unknown";
}

const char *ha_health_name(int32_t v)
{
    static const char *const names[4] = {"ZQP_HA_HEALTH_OK", "ZQP_HA_HEALTH_BMC", "ZQP_HA_HEALTH_SLIC",
                                         "ZQP_HA_HEALTH_BAD"};
    return v >= 0 && v < 4 ? names[v] : "ha_health_unknown";
}

const char *ha_role_name(int32_t v)
{
    static const char *const names[3] = {"ZQP_HA_ROLE_UNKNOWN", "ZQP_HA_ROLE_PASSIVE", "ZQP_HA_ROLE_ACTIVE"};
    return v >= 0 && v < 3 ? names[v] : "ha_role_unknown";
}

ustring grouped(double v)
{
    return ustring::fromdouble(0, v);
}

ustring node_text(const char *width, const char *title, const zqp_ha_node_t &n)
{
    std::string fmt = std::string("%") + width +
                      "s\n%-14s %s\n%-14s %s\n%-14s %s\n%-14s %s\n%-14s %s\n%-14s %s\n%-14s %s\n";
    return ustring::sprintf(fmt.c_str(), title, "Mode:", n.enabled ? "enabled" : "disabled", "Serial Number:",
                            ustring(n.serial, (int)strnlen(n.serial, sizeof(n.serial))).c_str(),
                            "ID:", grouped(n.identifier).c_str(), "Health:", ha_health_name(n.health),
                            "State:", ha_state_name(n.state), "Role:", ha_role_name(n.role),
                            "Master:", n.master ? "True" : "False");
}

// The fields both object-storage connection records take from the cloud
// configuration's texts; the caller adds its kind's credentials.
template <class Config> void fill_object_config(Config &rec, const ustring *t, zqp_proxy_t *proxy)
{
    memset(&rec, 0, sizeof(rec));
    rec.endpoint = t[9].c_str();
    rec.buffer = t[4].c_str();
    rec.provider = t[7].c_str();
    rec.storage_class = t[8].c_str();
    rec.region = t[0].c_str();
    rec.bucket = t[1].c_str();
    rec.chunk_size = 4194304;
    rec.base_path = t[5].c_str();
    rec.temp_folder = t[6].c_str();
    rec.flag1 = 1;
    rec.flag2 = 0;
    rec.proxy = proxy;
}

} // namespace

int32_t zqr_clone_counter()
{
    return clone_counter.load();
}

// ---- construction ----

ZQRInstance::ZQRInstance(int32_t number, uint32_t zqpInstance, const zqr_params &params, ILog *log)
    : m_ZqpInstance(zqpInstance), m_Connection(-1), m_KeyCounter(1000), m_Log(log), m_Params(params),
      m_Queue(nullptr), m_WriteFailure(0), m_Exited(false), m_Flushing(false), m_Key(0), m_NextStream(0),
      m_InUse(false), m_Primary(false), m_Clone(false), m_PushTime(0), m_PushCount(0),
      m_InstanceNumber(number), m_CloneNumber(0), m_HaInfoValid(false), m_Capability(0), m_ThroughputCap(0),
      m_StatsStart(0), m_BytesMoved(0), m_BytesBaseline(0), m_BytesSinceCheck(0), m_IdleSeconds(0),
      m_BytesSinceIdle(0), m_KeepAlive(true), m_StopRequested(false), m_NetworkBytes(0),
      m_ConnectFn(zqp_connect_with_config), m_StatFn(zqp_stat)
{
    m_DetailLog = (m_Params.flags & ZQR_FLAG_INSTANCE_DETAIL) != 0;
    memset(&m_SystemInfo, 0, sizeof(m_SystemInfo));
    memset(&m_ZqosVersion, 0, sizeof(m_ZqosVersion));
    memset(&m_HaInfo, 0, sizeof(m_HaInfo));
    memset(m_StreamCounts, 0, sizeof(m_StreamCounts));
    memset(m_UnitStreamCounts, 0, sizeof(m_UnitStreamCounts));
    pthread_mutex_init(&m_ExitLock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_ExitCond, &attr);
    pthread_condattr_destroy(&attr);
    Detail("ZQRInstance::ctor - zqpInstanceHandle 0x%x", m_ZqpInstance);
}

ZQRInstance::~ZQRInstance()
{
    Detail("ZQRInstance::dtor %d", m_CloneNumber);
    Detail("ZQRInstance::dtor %d primary stream handle=%d, time=%s, count=%d", m_CloneNumber, (int)m_Key,
           ustring::fromlong((long)m_PushTime.load()).c_str(), (int)m_PushCount.load());
    // The worker reads the queue: it ends before the queue goes.
    m_StopRequested.store(true);
    if (m_Queue) m_Queue->close();
    join();
    delete m_Queue;
    // Streams still open (a shutdown without disconnect) are closed, not just
    // dropped: a write stream's close makes its data final and reports a
    // remembered failure.
    if (m_Connection != -1) CloseAllStreams("ZQRInstance::dtor");
    for (auto &e : m_Streams)
        delete e.second;
    pthread_cond_destroy(&m_ExitCond);
    pthread_mutex_destroy(&m_ExitLock);
}

MEMMAN_POOLED(ZQRInstance)

void ZQRInstance::Detail(const char *fmt, ...)
{
    if (!m_DetailLog || !m_Log) return;
    va_list ap;
    va_start(ap, fmt);
    m_Log->LogV(6, 0, fmt, ap);
    va_end(ap);
}

// ---- worker ----

bool ZQRInstance::Initialize()
{
    Detail("ZQRInstance::Initialize %d", (int)zqr_clone_counter());
    m_Queue = new JobQueue((uint32_t)(m_Params.queueCapacity ? m_Params.queueCapacity : 4));
    if (m_Primary)
        setname(ustring::sprintf("zqrInstanceM:%d", m_InstanceNumber));
    else
        setname(ustring::sprintf("zqrInstanceW:%d:%d", m_InstanceNumber, (int)zqr_clone_counter()));
    start();
    return true;
}

bool ZQRInstance::Shutdown()
{
    Detail("ZQRInstance::Shutdown %d", m_CloneNumber);
    return true;
}

bool ZQRInstance::Invoke(const apicallsp &rec)
{
    if (zqr_process_exception()) {
        m_Log->Log(2, "API in exception state, rejecting API call %s, zqrinstance: %d",
                   ZQR_CommandName(rec->command), m_CloneNumber);
        rec->result = ZQR_RC_REJECTED;
        rec->done = true;
        return false;
    }
    bool write = rec->command == ZQR_WRITE;
    // Extents synthesized after a queued write failed would land at the
    // wrong offset of the file: they fail the same way.
    if (write || rec->command == ZQR_SYNTHESIZE_FILE) {
        uint32_t wf = m_WriteFailure.load();
        if (wf) {
            rec->result = wf;
            m_Log->Log(1, "ZQ write failure result code: %d, description: %s", (int)wf,
                       ZQR_GetErrorString(wf));
            if (!write) rec->done = true;
            return false;
        }
        if (write) rec->addref();
    }
    uint64_t before = filetimenow();
    bool queued = m_Queue && m_Queue->push(rec.get());
    m_PushTime.fetch_add((int64_t)(filetimenow() - before));
    m_PushCount.fetch_add(1);
    if (!queued) {
        // The worker has ended: nobody will take the record.
        rec->result = ZQR_RC_UNABLE;
        rec->done = true;
        if (write) rec->delref();
        return false;
    }
    if (!write) rec->completion.wait();
    return true;
}

bool ZQRInstance::WaitExited(unsigned ms)
{
    struct timespec deadline = zqr_monotonic_deadline(ms);
    pthread_mutex_lock(&m_ExitLock);
    while (!m_Exited.load()) {
        if (pthread_cond_timedwait(&m_ExitCond, &m_ExitLock, &deadline) == ETIMEDOUT) break;
    }
    bool exited = m_Exited.load();
    pthread_mutex_unlock(&m_ExitLock);
    return exited;
}

void ZQRInstance::SeedStreams(uint32_t k)
{
    m_Key = k;
    srand(k);
    m_NextStream = k + ((uint32_t)rand() & 0x0FFFFFFF) + 1;
}

void ZQRInstance::SetKeepAlive(bool on)
{
    mtexscope l(m_StatsMutex);
    m_KeepAlive = on;
    m_IdleSeconds = 0;
    m_BytesSinceIdle = 0;
}

void ZQRInstance::body()
{
    {
        mtexscope l(m_StatsMutex);
        m_StatsStart = filetimenow();
    }
    while (!m_StopRequested.load()) {
        bool closed = false;
        component *c = m_Queue->pop(closed);
        apicallsp rec(dynamic_cast<APICALLS *>(c));
        if (!c && closed) break;
        if (zqr_process_exception()) {
            FailAndDrain(rec.get(), false);
            break;
        }
        if (!rec) {
            mtexscope l(m_StatsMutex);
            // Streams that only wrote a little in an hour get a keep-alive
            // flush from their write object; without write streams the
            // counting simply starts again.
            if (m_KeepAlive && m_BytesSinceIdle > 0x3FFFFF) {
                m_IdleSeconds = 0;
                m_BytesSinceIdle = 0;
            } else if (m_KeepAlive && m_IdleSeconds == 3600) {
                KeepAliveStreams();
                m_IdleSeconds = 0;
                m_BytesSinceIdle = 0;
            }
            if (m_KeepAlive) m_IdleSeconds++;
            continue;
        }
        try {
            // A write queued before this synthesis may have failed after the
            // synthesis was queued: its extents would land at the wrong offset,
            // so the synthesis fails with the write's cause.
            uint32_t wf = rec->command == ZQR_SYNTHESIZE_FILE ? m_WriteFailure.load() : 0;
            if (wf) ZQR_THROW(wf, "ZQRInstance: a write queued before the synthesis failed");
            Throttle(*rec);
            Dispatch(*rec);
        } catch (const ZQRMgrException &e) {
            if (m_DetailLog)
                m_Log->Log(6, "[%s : %d %s ErrorCode: %d ] '%s' (zqrinstance:%d). ", e.file().c_str(),
                           e.line(), ZQR_CommandName(rec->command), (int)e.code(), e.message().c_str(),
                           m_CloneNumber);
            else if (e.code() != 5004 && e.code() != 5006)
                m_Log->Log(2, "Calling %s returned result code:(%d) %s message:%s",
                           ZQR_CommandName(rec->command), (int)e.code(), ZQR_GetErrorString(e.code()),
                           e.message().c_str());
            if (rec->command == ZQR_MOPEN) m_StopRequested.store(true);
            rec->result = e.code();
            if (rec->command == ZQR_WRITE) m_WriteFailure.store(e.code());
        } catch (...) { // the thread's last handler: the call fails and the queue drains
            FailAndDrain(rec.get(), true);
            break;
        }
        rec->finish();
        rec.release();
    }
    // Nothing takes records any more: refuse new ones and answer the queued.
    zqr_refuse_queued(*m_Queue);
    m_Log->Log(6, "ZQRInstance::body: Thread exiting %d.", m_CloneNumber);
    pthread_mutex_lock(&m_ExitLock);
    m_Exited.store(true);
    pthread_cond_broadcast(&m_ExitCond);
    pthread_mutex_unlock(&m_ExitLock);
}

void ZQRInstance::FailAndDrain(APICALLS *rec, bool dispatched)
{
    zqr_set_process_exception();
    m_Log->OnUnhandledFailure();
    ustring who = ustring::sprintf("zqrinstance:%d", m_CloneNumber);
    // A write's handler drops the caller's reference itself.
    zqr_fail_and_drain(*m_Queue, *m_Log, rec, !dispatched, who.c_str());
}

void ZQRInstance::Dispatch(APICALLS &rec)
{
    switch (rec.command) {
    case ZQR_SHUTDOWN:
        m_StopRequested.store(true);
        Shutdown();
        rec.result = 1;
        return;
    case ZQR_WRITE:
        QueuedWrite(rec);
        return;
    case ZQR_MOPEN:
        ConnectWorker(rec);
        return;
    case ZQR_GET_AUTH_TOKEN:
        rec.result =
            GetAuthToken(rec.nameList, rec.tokenEntries, rec.tokenSeconds, rec.tokenOption, rec.buffer);
        return;
    case ZQR_EXTEND_AUTH_TOKEN:
        rec.result = ExtendAuthToken(rec.buffer, rec.tokenSeconds);
        return;
    default:
        break;
    }
    if (!DispatchStream(rec) && !DispatchTier(rec) && !DispatchCopies(rec))
        ZQR_THROW(ZQR_RC_UNABLE, "Bad Command - Thread exiting");
}

bool ZQRInstance::DispatchStream(APICALLS &rec)
{
    switch (rec.command) {
    case ZQR_FILE_STATS2:
        GetFileStats(rec.handle, rec.stream, rec.statOut, rec.statOut2);
        return true;
    case ZQR_READ: {
        ReadStream(rec.stream, rec.buffer);
        mtexscope l(m_StatsMutex);
        m_BytesSinceCheck += rec.buffer.size();
        return true;
    }
    case ZQR_RAWREAD: {
        ReadBlocks(rec.stream, rec.buffer, rec.offset, rec.length, &rec.bytesDone, &rec.flagOut);
        mtexscope l(m_StatsMutex);
        m_BytesSinceCheck += rec.bytesDone;
        return true;
    }
    case ZQR_RAWWRITE: {
        WriteBlocks(rec.stream, rec.buffer, rec.offset, rec.length, &rec.bytesDone);
        mtexscope l(m_StatsMutex);
        m_BytesSinceCheck += rec.bytesDone;
        m_BytesSinceIdle += (uint32_t)rec.bytesDone;
        return true;
    }
    case ZQR_OPEN_MSTREAM:
    case CLOUD_OPEN_MSTREAM:
        OpenMStream(rec.streamPath, rec.openFlags, rec.openMode, &rec.streamOut, rec.streamOptions);
        return true;
    case ZQR_CLOSE_MSTREAM:
        CloseMStream(rec.stream);
        return true;
    case ZQR_OPEN_MSTREAM_READ:
        OpenMStreamRead(rec.streamPath, rec.openFlags, rec.openMode, &rec.streamOut);
        return true;
    case ZQR_CLOSE_MSTREAM_READ:
        CloseMStreamRead(rec.stream);
        return true;
    case ZQR_SYNTHESIZE_FILE: {
        mtexscope l(m_StatsMutex);
        m_IdleSeconds = 0;
    }
        SynthesizeFile(rec.stream2, rec.stream, rec.offset, rec.synthCount, rec.synthLength, rec.extraArg,
                       (int32_t)rec.synthFlags, &rec.bytesDone);
        return true;
    case ZQR_GET_CHECKSUM_INFO:
        GetChecksumInfo(rec.stream, rec.checksumOut[0], (uint32_t *)rec.checksumOut[1],
                        (uint32_t *)rec.checksumOut[2]);
        return true;
    case ZQR_OPEN_FILE_STATS:
        GetOpenFileStats(rec.stream, (uint32_t)rec.openFlags, rec.openStatsOut);
        return true;
    case ZQR_OPEN_FILE_READ_STATS:
        GetOpenFileReadStats(rec.stream, (uint32_t)rec.openFlags, rec.openReadStatsOut);
        return true;
    case ZQRINSTANCE_GET_WRITE_STATS:
        GetZQRInstanceIOStats(rec.stream, true, rec.writeStatsOut);
        return true;
    case ZQRINSTANCE_GET_READ_STATS:
        GetZQRInstanceIOStats(rec.stream, false, rec.readStatsOut);
        return true;
    case ZQR_FILE_CHMOD:
        rec.result = FileChmod(rec.stream, rec.flags);
        return true;
    case ZQR_FILE_TRUNCATE:
        rec.result = FileTruncate(rec.stream, rec.offset);
        return true;
    default:
        return false;
    }
}

void ZQRInstance::QueuedWrite(APICALLS &rec)
{
    struct release_caller {
        APICALLS &r;
        ~release_caller() { r.delref(); }
    } guard{rec};
    if (m_Flushing.load()) {
        Detail("Flushing");
        return;
    }
    WriteStream(rec.stream, rec.buffer);
    mtexscope l(m_StatsMutex);
    m_BytesSinceCheck += rec.buffer.size();
    m_BytesSinceIdle += rec.buffer.size();
}

void ZQRInstance::Throttle(const APICALLS &rec)
{
    uint64_t threshold, cap;
    {
        mtexscope l(m_StatsMutex);
        cap = m_ThroughputCap;
        if (cap == 0) return;
        threshold = cap < 1000000 ? cap : 1000000;
        if (m_BytesSinceCheck <= threshold) return;
        m_BytesSinceCheck = 0;
    }
    if (rec.command != ZQR_WRITE && rec.command != ZQR_READ && rec.command != ZQR_RAWREAD &&
        rec.command != ZQR_RAWWRITE)
        return;
    uint64_t rate = 0, bytes = 0;
    double seconds = 0;
    MeasureThroughput(true, &rate, &bytes, &seconds);
    int waited = 0;
    while (!zqr_process_exception() && rate > cap) {
        threadbase::sleep(10);
        waited += 10;
        if (waited > 499) {
            MeasureThroughput(true, &rate, &bytes, &seconds);
            waited = 0;
        } else {
            MeasureThroughput(false, &rate, &bytes, &seconds);
        }
    }
}

// ---- throughput ----

void ZQRInstance::MeasureThroughput(bool refresh, uint64_t *rate, uint64_t *bytes, double *seconds)
{
    mtexscope l(m_StatsMutex);
    if (refresh) m_BytesMoved = m_NetworkBytes + StreamNetworkBytes() - m_BytesBaseline;
    double s = (double)(filetimenow() - m_StatsStart) / 10000000.0;
    uint64_t b = m_BytesMoved;
    if (seconds) *seconds = s;
    if (bytes) *bytes = b;
    if (rate) *rate = s >= 1.0 ? (uint64_t)((double)b / s) : b;
}

void ZQRInstance::ResetThroughput()
{
    mtexscope l(m_StatsMutex);
    m_StatsStart = filetimenow();
    m_BytesMoved = 0;
    m_BytesSinceCheck = 0;
    m_BytesBaseline = m_NetworkBytes + StreamNetworkBytes();
}

void ZQRInstance::SetThroughputCap(uint64_t cap)
{
    mtexscope l(m_StatsMutex);
    m_ThroughputCap = cap;
}

void ZQRInstance::AddBytesMoved(uint64_t n)
{
    mtexscope l(m_StatsMutex);
    m_NetworkBytes += n;
    m_BytesSinceCheck += n;
}

// ---- connection ----

bool ZQRInstance::Connect(const ustring &host, const ustring &user, const zqr_secretp &password,
                          const ustring &unit, const fileref &token)
{
    bool viaToken = (bool)token;
    Detail("ZQRInstance::Connect%s: Connecting to ZQR: %s", viaToken ? " via token" : "", host.c_str());
    m_Name = host;
    bool havePassword = password && !password->empty();
    if (!user.empty() && havePassword && unit.empty() && viaToken)
        ZQR_THROW(ZQR_RC_INVALID_ARG,
                  "ZQRInstance::Connect: Cannot connect using both username/password and token.");
    m_User = user;
    m_Password = password;
    m_Token = token;
    m_DefaultStorageUnit = unit;
    try {
        int rc;
        uint64_t start;
        if (user.empty() && !havePassword && unit.empty() && !viaToken) {
            m_Log->LogKind(
                3, 2,
                "Establishing a connection to the data target system without using full authentication.");
            start = filetimenow();
            rc = zqpi_connect((int)m_ZqpInstance, host.c_str(), 0, &m_Connection);
        } else {
            m_Log->LogKind(6, 0, "zqp_connect version 4 is running.\n");
            zqr_connect_config cfg;
            memset(&cfg, 0, sizeof(cfg));
            // The connect record carries the password: it is wiped on every way out.
            struct wipe_record {
                zqr_connect_config &c;
                ~wipe_record() { zqr_wipe(&c, sizeof(c)); }
            } wipe{cfg};
            std::string component = unit.c_str();
            size_t first = component.find_first_not_of('/');
            component = first == std::string::npos ? std::string() : component.substr(first);
            component = component.substr(0, component.find('/'));
            if (!user.empty() && havePassword && !component.empty()) {
                const char *truncated =
                    "ZQRInstance:: User string is truncated because it is longer than allowable size";
                if (put_field(cfg.user, sizeof(cfg.user), user.c_str())) m_Log->Log(6, "%s", truncated);
                if (put_field(cfg.password, sizeof(cfg.password), password->text()))
                    m_Log->Log(6, "%s", truncated);
                if (put_field(cfg.storage_unit, sizeof(cfg.storage_unit), component.c_str()))
                    m_Log->Log(6, "%s", truncated);
            } else if (!viaToken) {
                ZQR_THROW(
                    ZQR_RC_INVALID_ARG,
                    "ZQRInstance::Connect: Connect using username/password or token. Unknown connect method");
            } else {
                cfg.token = m_Token.data();
                cfg.token_length = (int32_t)m_Token.size();
            }
            int32_t A = m_Params.authMode == 1 ? 1 : m_Params.authMode == 2 ? 2 : 3;
            bool secure = m_Params.secureConnection != 0;
            if (secure && (m_Params.flags & ZQR_FLAG_SKIP_SECURITY)) {
                // A requested secure connection is never downgraded by a debug switch.
                std::string msg =
                    "ZQRInstance::Connect: a secure connection was requested; the x27=2 setting "
                    "may not turn certificate authentication and encryption off, not connecting to " +
                    std::string(host.c_str());
                m_Log->Log(1, "%s", msg.c_str());
                ZQR_THROW(ZQP_ERR_INVALID, msg);
            }
            bool certs = secure && A != 3;
            const char *s = m_Params.encryptionStrength.c_str();
            int32_t E = strcasecmp(s, "NONE") == 0                                    ? 0
                        : (strcasecmp(s, "MEDIUM") == 0 || strcasecmp(s, "LOW") == 0) ? 1
                                                                                      : 2;
            bool encrypt = secure && (E != 0 || certs);
            if (certs && E == 0) E = 1;
            if (encrypt) {
                cfg.encrypt = E != 0 ? 1 : 0;
                cfg.strength = E;
                cfg.auth_mode = 3;
                debug::print("ZQRInstance::Connect ENCRYPTION_STRENGTH = '%d', ENCRYPTION_AUTH_MODE = '%d'\n",
                             E, 3);
            }
            if (certs) {
                cfg.auth_mode = A;
                const char *truncated =
                    "ZQRInstance:: User string is truncated because it is longer than allowable size";
                if (put_field(cfg.server_cert, sizeof(cfg.server_cert), m_Params.serverCertPath.c_str()))
                    m_Log->Log(6, "%s", truncated);
                if (put_field(cfg.client_cert, sizeof(cfg.client_cert), m_Params.clientCertPath.c_str()))
                    m_Log->Log(6, "%s", truncated);
                if (put_field(cfg.client_key, sizeof(cfg.client_key), m_Params.clientKeyPath.c_str()))
                    m_Log->Log(6, "%s", truncated);
                if (put_field(cfg.chain_cert, sizeof(cfg.chain_cert), m_Params.chainCertPath.c_str()))
                    m_Log->Log(6, "%s", truncated);
                ustring text = ustring::sprintf(
                    "Connecting to:\n%-21s %s\n%-21s %d\n%-21s %d\n%-21s %s\n%-21s %s\n%-21s %s\n%-21s %s\n",
                    "Dovrel:", host.c_str(), "encryption strength:", E, "auth_mode:", A, "client_cert",
                    m_Params.clientCertPath.c_str(), "client_key:", m_Params.clientKeyPath.c_str(),
                    "server_cert:", m_Params.serverCertPath.c_str(),
                    "chain_cert:", m_Params.chainCertPath.c_str());
                m_Log->LogKind(3, 2, "%s ", text.c_str());
                m_Log->LogKind(3, 2,
                               "Establishing a connection %s to the data target system with certificate "
                               "authentication (connection mode: A:%d E:%d).",
                               viaToken ? " via token" : "", A, E);
                if (m_Params.clientCertPath.empty() || m_Params.clientKeyPath.empty() ||
                    m_Params.serverCertPath.empty()) {
                    std::string msg =
                        "Connecting to data target system with certificate authentication requested "
                        "but at least one certificate parameter is missing: " +
                        std::string(host.c_str());
                    m_Log->Log(1, "%s ", msg.c_str());
                    ZQR_THROW(ZQP_ERR_INVALID, msg);
                }
            } else if (encrypt) {
                m_Log->LogKind(
                    3, 2,
                    "Establishing a connection%s to the data target system with encryption (connection "
                    "mode: A:%d E:%d).",
                    viaToken ? " via token" : "", cfg.auth_mode, cfg.strength);
            } else {
                m_Log->LogKind(
                    3, 2,
                    "Establishing a connection%s to the data target system with basic authentication "
                    "(connection mode: A:%d E:%d).",
                    viaToken ? " via token" : "", cfg.auth_mode, cfg.strength);
            }
            cfg.timeout = (m_Params.flags & ZQR_FLAG_NO_CONNECT_TIMEOUT) ? 0 : 30;
            start = filetimenow();
            rc = m_ConnectFn((int)m_ZqpInstance, host.c_str(), 0, 4, &cfg, &m_Connection);
        }
        if (rc)
            ZQR_THROW((uint32_t)rc,
                      "ZQRInstance::Connect: Unable to connect to ZQR: " + std::string(host.c_str()));
        double took = (double)(filetimenow() - start) / 10000000.0;
        SessionMgr *mgr = dynamic_cast<SessionMgr *>(m_Log);
        {
            mtexscope l(m_StatsMutex);
            if (mgr && !mgr->GetSlowConnectWarned() && m_Params.slowConnectSeconds != 0 &&
                took > (double)m_Params.slowConnectSeconds) {
                mgr->SetSlowConnectWarned(true);
                m_Log->Log(
                    2,
                    "Connection to the data target system took %f seconds. Check for a valid connection to "
                    "the data target, including ifgroups, routers, and so on.",
                    took);
            }
        }
        if (m_Params.flags & ZQR_FLAG_SINGLE_QUEUE)
            m_Log->LogKind(3, 2, "Data target system information is not available.");
        else if (!m_Clone)
            LearnFacts(!user.empty());
        ResetThroughput();
        return true;
    } catch (const ZQRMgrException &) {
        throw;
    } catch (const std::exception &e) {
        ZQR_THROW(ZQR_RC_FAILED,
                  std::string("ZQRInstance::Connect: unexpected exception raised: ") + e.what());
    }
}

void ZQRInstance::LearnFacts(bool user_given)
{
    int rc = zqp_get_system_info(m_Connection, &m_SystemInfo);
    if (rc) {
        m_Log->LogKind(
            3, 2, "Data target system information is not available because of an error: %s (error code %d)",
            ZQR_GetErrorString((uint32_t)rc), rc);
        memset(&m_ZqosVersion, 0, sizeof(m_ZqosVersion));
        m_ZqosVersion.major = 5;
        m_ZqosVersion.minor = 5;
    } else {
        m_SystemInfo.os_version[sizeof(m_SystemInfo.os_version) - 1] = 0;
        m_SystemInfo.model[sizeof(m_SystemInfo.model) - 1] = 0;
        m_SystemInfo.serial[sizeof(m_SystemInfo.serial) - 1] = 0;
        parse_zqos_version(m_SystemInfo.os_version, m_ZqosVersion);
        const zqp_system_info_t &si = m_SystemInfo;
        // One message a line: each carries the program's prefix and stamp.
        m_Log->LogKind(3, 2, "Connected to data target system: %s", m_Name.c_str());
        m_Log->LogKind(3, 2, "Model:              %s", si.model);
        m_Log->LogKind(3, 2, "ZQOS:               %s", si.os_version);
        m_Log->LogKind(3, 2, "Serial Number:      %s", si.serial);
        m_Log->LogKind(3, 2, "Capacity: total %s (%s), available %s (%s), used %s (%s), used logical %s (%s)",
                       grouped((double)si.total_bytes).c_str(),
                       ustring::fromsize(3, 5, (double)si.total_bytes).c_str(),
                       grouped((double)si.available_bytes).c_str(),
                       ustring::fromsize(3, 5, (double)si.available_bytes).c_str(),
                       grouped((double)si.used_bytes).c_str(), ustring::fromsize(3, 5, (double)si.used_bytes).c_str(),
                       grouped((double)si.used_logical_bytes).c_str(),
                       ustring::fromsize(3, 5, (double)si.used_logical_bytes).c_str());
    }
    m_HaInfoValid = false;
    m_HaInfo.version = 3;
    rc = zqp_get_ha_info(m_Connection, &m_HaInfo);
    if (rc) {
        m_Log->LogKind(3, 2,
                       "Data target HA mode could not be determined because of an error: %s (error code %d)",
                       ZQR_GetErrorString((uint32_t)rc), rc);
    } else {
        m_HaInfoValid = true;
        if (m_HaInfo.mode != 0)
            LogHaInfo();
        else
            m_Log->LogKind(3, 2, "Data target is configured in stand-alone mode.");
    }
    m_Capability = 0;
    if (user_given) {
        rc = zqp_get_capability(m_Connection, &m_Capability);
        if (rc)
            m_Log->LogKind(3, 2, "Can not retrieve Dovrel system capabilities, result code %d, desc: %s", rc,
                           ZQR_GetErrorString((uint32_t)rc));
    }
}

void ZQRInstance::LogHaInfo()
{
    zqp_params_t p;
    memset(&p, 0, sizeof(p));
    p.version = 1;
    int32_t clientBuffers = 0;
    int rc = zqp_get_params((int)m_ZqpInstance, &p);
    if (rc)
        m_Log->LogKind(3, 2, "Data target HA max client buffers is not available because '%s'.",
                       ZQR_GetErrorString((uint32_t)rc));
    else
        clientBuffers = p.client_buffers_mb;
    ustring head = ustring::sprintf("%s\n%-15s %s\n%-14s %3s MB max size\n%-14s %3s MB max size\n%-15s %s\n",
                                    "High Availability Info", "Mode:", ha_mode_name(m_HaInfo.mode),
                                    "Server buffers:", grouped(m_HaInfo.server_buffers).c_str(),
                                    "Client buffers:", grouped(clientBuffers).c_str(),
                                    "System type:", system_type_name(m_HaInfo.system_type));
    ustring local = node_text("25", "Local Node Info", m_HaInfo.local);
    ustring peer = node_text("24", "Peer Node Info", m_HaInfo.peer);
    m_Log->LogKind(3, 2, "%s%s%s", head.c_str(), local.c_str(), peer.c_str());
}

bool ZQRInstance::ConnectWorker(APICALLS &rec)
{
    if (!Connect(m_Name, m_User, m_Password, m_DefaultStorageUnit, m_Token)) {
        rec.result = ZQR_RC_NO_RESOURCE;
        return false;
    }
    return true;
}

bool ZQRInstance::ConnectToCloud(const zqr_cloud_config &config)
{
    Detail("ZQRInstance::Connecting to cloud");
    if (!zqr_cloud_config_complete(config))
        ZQR_THROW(ZQR_RC_INVALID_ARG, "ZQRInstance::ConnectToCloud: Cannot connect to cloud.");
    try {
        if (!m_ConnectFn)
            ZQR_THROW(ZQR_RC_LIBRARY_LOAD,
                      "ZQRInstance::ConnectToCloud: the object-storage library is not available");
        if (CloudInstance *ci = dynamic_cast<CloudInstance *>(this)) ci->m_CloudConfig = config;
        const ustring *t = config.text;
        uint64_t start = filetimenow();
        zqp_proxy_t proxy = {t[14].c_str(), t[15].c_str(), t[10].c_str(),
                             t[11].c_str(), t[12].c_str(), t[13].c_str()};
        int rc;
        if (zqr_cloud_is_azure(config)) {
            zqp_object_config_azure_t rec;
            fill_object_config(rec, t, &proxy);
            rec.credential = t[16].c_str();
            rc = m_ConnectFn((int)m_ZqpInstance, nullptr, 0, 2, &rec, &m_Connection);
        } else {
            zqp_object_config_t rec;
            fill_object_config(rec, t, &proxy);
            rec.user = t[2].c_str();
            rec.password = t[3].c_str();
            rc = m_ConnectFn((int)m_ZqpInstance, nullptr, 0, 1, &rec, &m_Connection);
        }
        if (rc) ZQR_THROW((uint32_t)rc, "ZQRInstance::ConnectToCloud: Unable to connect to Cloud: ");
        m_Log->Log(2, "Connection to the cloud system took %f seconds.",
                   (double)(filetimenow() - start) / 10000000.0);
        ResetThroughput();
        return true;
    } catch (const ZQRMgrException &) {
        throw;
    } catch (const std::exception &e) {
        ZQR_THROW(ZQR_RC_FAILED,
                  std::string("ZQRInstance::ConnectToCloud: unexpected exception raised: ") + e.what());
    }
}

bool ZQRInstance::Disconnect()
{
    Detail("ZQRInstance::Disconnect: %d disconnecting from ZQR: %s", m_CloneNumber, m_Name.c_str());
    if (m_Connection == -1) return true;
    uint32_t closeFailure = CloseAllStreams("ZQRInstance::Disconnect");
    try {
        int rc = zqp_disconnect(m_Connection);
        if (rc)
            ZQR_THROW((uint32_t)rc, "ZQRInstance::Disconnect: Unable to disconnect from ZQR: " +
                                        std::string(m_Name.c_str()));
    } catch (const ZQRMgrException &) {
        throw;
    } catch (const std::exception &e) {
        ZQR_THROW(ZQR_RC_FAILED,
                  std::string("ZQRInstance::Disconnect: unexpected exception raised: ") + e.what());
    }
    // Disconnected either way; the caller still learns that a stream's data
    // may not be final.
    if (closeFailure)
        ZQR_THROW(closeFailure, "ZQRInstance::Disconnect: a stream did not close cleanly on ZQR: " +
                                    std::string(m_Name.c_str()));
    return true;
}

// ---- facts ----

bool ZQRInstance::GetSystemInfo(void *out, uint8_t refresh)
{
    Detail("ZQRInstance::GetSystemInfo");
    if (out) memset(out, 0, sizeof(zqp_system_info_t));
    if (refresh) {
        int rc = zqp_get_system_info(m_Connection, &m_SystemInfo);
        if (rc == ZQP_ERR_INVALID)
            ZQR_THROW((uint32_t)rc, "ZQRInstance::GetSystemInfo: System info is not supported on this ZQOS.");
        if (rc) ZQR_THROW((uint32_t)rc, "ZQRInstance::GetSystemInfo: failed");
    }
    if (out) memcpy(out, &m_SystemInfo, sizeof(m_SystemInfo));
    return true;
}

bool ZQRInstance::GetCapability(void *out, uint8_t refresh)
{
    Detail("ZQRInstance::GetCapability");
    if (refresh) {
        int rc = zqp_get_capability(m_Connection, &m_Capability);
        if (rc == ZQP_ERR_INVALID)
            ZQR_THROW((uint32_t)rc,
                      "ZQRInstance::GetCapability: Capability info is not supported on this ZQOS.");
        if (rc) ZQR_THROW((uint32_t)rc, "ZQRInstance::GetCapability: failed");
    }
    if (out) memcpy(out, &m_Capability, sizeof(m_Capability));
    return true;
}

bool ZQRInstance::GetHAInfo(void *out, uint8_t refresh)
{
    Detail("ZQRInstance::GetHAInfo");
    if (out) memset(out, 0, sizeof(zqp_ha_info_t));
    if (!m_HaInfoValid || refresh) {
        if (!m_HaInfoValid) m_HaInfo.version = 3;
        int rc = zqp_get_ha_info(m_Connection, &m_HaInfo);
        if (rc == ZQP_ERR_HA_UNSUPPORTED)
            ZQR_THROW((uint32_t)rc, "ZQRInstance::GetHAInfo: HA info is not supported on this ZQOS.");
        if (rc == ZQP_ERR_VERSION)
            ZQR_THROW((uint32_t)rc,
                      ustring::sprintf(
                          "ZQRInstance::GetHAInfo: Version number '%d' of HA info struct is not supported "
                          "by the client Quoralink library.",
                          m_HaInfo.version)
                          .tostdstring());
        if (rc)
            ZQR_THROW((uint32_t)rc,
                      ustring::sprintf("ZQRInstance::GetHAInfo: failed: %s", ZQR_GetErrorString((uint32_t)rc))
                          .tostdstring());
        m_HaInfoValid = true;
    }
    if (out) memcpy(out, &m_HaInfo, sizeof(m_HaInfo));
    return true;
}

ustring ZQRInstance::SystemVersionText()
{
    zqp_system_info_t si;
    GetSystemInfo(&si, 0);
    return ustring(si.os_version, (int)strnlen(si.os_version, sizeof(si.os_version)));
}

bool ZQRInstance::ZqosSupports(int kind) const
{
    const zqr_version_record &v = m_ZqosVersion;
    if (kind == 1) return v.major > 5 || (v.major == 5 && v.minor > 6);
    if (kind == 2 || kind == 3) return v.major > 5;
    return false;
}

bool ZQRInstance::ZqosCompatible()
{
    uint8_t answer = 0;
    int rc = zqp_zqos_compatible(m_Connection, &answer);
    if (rc) ZQR_THROW((uint32_t)rc, "ZQRInstance::ZqosCompatible: Failed to check ZQOS compatible.");
    return answer == 1;
}

bool ZQRInstance::LogToZQOS(const ustring &text)
{
    ustring cut = text.length() > 4096 ? text.substr(0, 4096) : text;
    int rc = zqp_log_to_zqos(m_Connection, cut.c_str());
    if (rc) m_Log->Log(2, "Log to ZQOS failed with error %d on connection handle %d", rc, m_Connection);
    return rc == 0;
}

// ---- tokens ----

uint32_t ZQRInstance::GetAuthToken(const stringlist &hosts, const std::vector<zqr_token_entry> &perms,
                                   uint32_t seconds, uint8_t option, fileref &token)
{
    Detail("ZQRInstance::GetAuthToken for %d secs", (int)seconds);
    if (hosts.size() > 16)
        ZQR_THROW(ZQR_RC_INVALID_ARG, ustring::sprintf("Maximum number of client hostnames reached. %d > %d",
                                                       (int)hosts.size(), 16)
                                          .tostdstring());
    if (perms.size() > 4)
        ZQR_THROW(
            ZQR_RC_INVALID_ARG,
            ustring::sprintf("Maximum number of path reached. %d > %d", (int)perms.size(), 4).tostdstring());
    try {
        zqp_token_request_t req;
        memset(&req, 0, sizeof(req));
        std::vector<char> hostArray((size_t)hosts.size() * 256, 0);
        Detail("ZQRInstance::GetAuthToken: Client Hostname Size:%d", (int)hosts.size());
        for (uint32_t i = 0; i < hosts.size(); i++) {
            strncpy(&hostArray[(size_t)i * 256], hosts[i].c_str(), 254);
            Detail("ZQRInstance::GetAuthToken: [%d] Client Hostname:%s", (int)i, hosts[i].c_str());
        }
        std::vector<zqrpath> paths(perms.size());
        std::vector<zqp_token_path_t> pathArray(perms.size());
        Detail("ZQRInstance::GetAuthToken: Path perm Size:%d", (int)perms.size());
        for (size_t i = 0; i < perms.size(); i++) {
            paths[i].storageUnit = perms[i].storageUnit;
            paths[i].path = perms[i].path;
            memset(&pathArray[i], 0, sizeof(pathArray[i]));
            pathArray[i].permission = (uint32_t)perms[i].permission;
            create_zqp_path_t(paths[i], pathArray[i].path, true);
            Detail("ZQRInstance::GetAuthToken: [%d] Perm:%#x Path:%s", (int)i, (unsigned)perms[i].permission,
                   zqrpath_text(paths[i]).c_str());
        }
        req.host_count = (int32_t)hosts.size();
        req.hosts = hostArray.empty() ? nullptr : hostArray.data();
        req.path_count = (int32_t)perms.size();
        req.paths = pathArray.empty() ? nullptr : pathArray.data();
        req.lifetime = (int32_t)seconds;
        req.kind = (option && ZqosSupports(3)) ? 6 : 2;
        Detail("ZQRInstance::GetAuthToken: Get the token.");
        uint8_t *bytes = nullptr;
        uint32_t length = 0;
        int rc = zqp_get_token(m_Connection, 1, &req, &bytes, &length);
        if (bytes) {
            token.create_filemem_copy(bytes, length);
            zqr_wipe(bytes, length);
            free(bytes);
        }
        Detail("ZQRInstance::GetAuthToken: token size %u", (unsigned)length);
        return (uint32_t)rc;
    } catch (const ZQRMgrException &) {
        throw;
    } catch (const std::exception &e) {
        ZQR_THROW(ZQR_RC_FAILED,
                  std::string("ZQRInstance::GetAuthToken: unexpected exception raised: ") + e.what());
    }
}

uint32_t ZQRInstance::ExtendAuthToken(const fileref &token, uint32_t seconds)
{
    if (m_DetailLog) {
        hashcode digest;
        token.hash(digest);
        Detail("ZQRInstance::ExtendAuthToken %s for %d secs", digest.hexdigest().c_str(), (int)seconds);
    }
    if (!token || token.size() == 0) ZQR_THROW(ZQR_RC_INVALID_ARG, "ZQR auth token is empty");
    try {
        zqp_token_extend_t rec;
        memset(&rec, 0, sizeof(rec));
        rec.token = token.data();
        return (uint32_t)zqp_extend_token(m_Connection, &rec, seconds, 1);
    } catch (const std::exception &e) {
        ZQR_THROW(ZQR_RC_FAILED,
                  std::string("ZQRInstance::ExtendAuthToken: unexpected exception raised: ") + e.what());
    }
}

// ---- clones and paths ----

void ZQRInstance::CloneZQRInstance(ZQRInstance *target)
{
    if (!m_Primary || !target || target->m_Primary || target->m_Clone) {
        m_Log->Log(2,
                   "ZQRInstance::CloneZQRInstance: Cloning a primary or an existing clone is not allowed.");
        return;
    }
    int32_t n = ++clone_counter;
    target->m_Clone = true;
    target->m_CloneNumber = n;
    target->m_Name = m_Name;
    target->m_User = m_User;
    target->m_Password = m_Password; // the same holder: the password is not copied
    target->m_Token = m_Token;
    target->m_DefaultStorageUnit = m_DefaultStorageUnit;
    target->m_Capability = m_Capability;
    target->m_ZqosVersion = m_ZqosVersion;
}

void ZQRInstance::CloneCloudInstance(ZQRInstance *target)
{
    CloudInstance *self = dynamic_cast<CloudInstance *>(this);
    CloudInstance *t = dynamic_cast<CloudInstance *>(target);
    if (!m_Primary || !self || !t || t->m_Primary || t->m_Clone) {
        m_Log->Log(2,
                   "ZQRInstance::CloneCloudInstance: Cloning a primary or an existing clone is not allowed.");
        return;
    }
    for (int i = 0; i <= 9; i++)
        t->m_CloudConfig.text[i] = self->m_CloudConfig.text[i];
    t->m_DefaultStorageUnit = m_DefaultStorageUnit;
    t->m_Clone = true;
    t->m_CloneNumber = ++clone_counter;
    t->m_Capability = m_Capability;
    t->m_ZqosVersion = m_ZqosVersion;
    for (int i = 10; i <= 15; i++)
        t->m_CloudConfig.text[i] = self->m_CloudConfig.text[i];
    if (zqr_cloud_is_azure(self->m_CloudConfig)) t->m_CloudConfig.text[16] = self->m_CloudConfig.text[16];
}

void ZQRInstance::fill_storage_unit(ustring &unit)
{
    if (!unit.empty()) return;
    if (m_DefaultStorageUnit.empty())
        ZQR_THROW(ZQR_RC_NO_STORAGE_UNIT, "ZQRInstance::fill_storage_unit: No default storage unit");
    unit = m_DefaultStorageUnit;
}

void ZQRInstance::create_zqp_path_t(zqrpath &p, zqp_path_t &out, bool fill)
{
    if (fill)
        fill_storage_unit(p.storageUnit);
    else if (p.storageUnit.empty())
        ZQR_THROW(
            ZQR_RC_NO_STORAGE_UNIT,
            "ZQRInstance::create_zqp_path_t: Storage unit not specified and cannot call fill_storage_unit()");
    out.storage_unit = p.storageUnit.c_str();
    const char *path = p.path.c_str();
    if (*path == '/') path++;
    out.path = path;
}

// ---- cloud instance ----

CloudInstance::CloudInstance(int32_t number, uint32_t zqpInstance, const zqr_params &params, ILog *log)
    : ZQRInstance(number, zqpInstance, params, log)
{
    const zqp_methods &lib = zqr_object_library();
    m_Log->Log(6, lib.zqp_init != nullptr ? "CloudInstance loaded successfully" : "loading failed");
    m_ConnectFn = lib.zqp_connect_with_config;
    m_StatFn = lib.zqp_stat;
}

CloudInstance::~CloudInstance()
{
    // The worker may still be in a call of this cloud instance: it ends first.
    m_StopRequested.store(true);
    if (m_Queue) m_Queue->close();
    join();
}

bool CloudInstance::ConnectWorker(APICALLS &rec)
{
    (void)rec;
    return ConnectToCloud(m_CloudConfig);
}
