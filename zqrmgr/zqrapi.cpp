// The ZQR_* members: argument checks, routing of call records and result codes.
#include "zqrmgr/zqrapi.h"

#include "platform/quoralink/quoralink.h"
#include "quillet/base/filetime.h"
#include "quillet/base/lowhash.h"
#include "zqrmgr/sessionmgr.h"
#include "zqrmgr/zqr_interface.h"
#include "zqrmgr/zqr_parallelrestoreutils.h"
#include "zqrmgr/zqrapi_run.h"
#include "zqrmgr/zqrinstance.h"

#include <new>
#include <string.h>
#include <vector>

#define ZQR_UNIT "zqrmgr/zqrapi"

using namespace zqrapi;

namespace
{

// Process-wide state of the API; ZQR_Init, ZQR_Shutdown and the mode switch
// run while no other member is in flight, so no lock guards it.
zqr_params saved_params;
zqr_log_callback saved_callback = nullptr;
bool verbose = false;
bool no_connection_yet = true;

void init_manager(bool cloud, const zqr_params *params, zqr_log_callback callback)
{
    saved_params = params ? *params : zqr_params();
    saved_callback = callback;
    verbose = (saved_params.flags & ZQR_FLAG_SNAPSHOT_VERBOSE) != 0;
    if (zqr_sessionmgr()) refuse(ZQR_RC_ALREADY_INIT);
    SessionMgr *m = nullptr;
    uint32_t result = 0;
    try {
        m = cloud ? new Cloud_SessionMgr(saved_params) : new SessionMgr(saved_params);
        zqr_set_sessionmgr(m);
        ZQR_SetLogCallback(callback);
        zqr_register_container_services();
        m->start();
        apicallsp rec = new_record(ZQR_INIT);
        m->Invoke(rec);
        result = rec->result;
    } catch (...) { // every failure of the start leaves as its code, without the manager
        uint32_t code = code_of_current_exception(ZQR_RC_UNKNOWN_EXCEPTION);
        zqr_set_sessionmgr(nullptr);
        delete m;
        refuse(code);
    }
    // A manager whose library refused to start stays, for the shutdown.
    if (result) refuse(result);
}

// Carries a connect's record; out (may be null) gets the handle, also of a refused connect.
int32_t connect(const apicallsp &rec, int32_t *out = nullptr)
{
    SessionMgr &m = manager();
    int32_t handle = -1;
    uint32_t result = layer([&] {
        m.Invoke(rec);
        no_connection_yet = false;
        handle = (int32_t)rec->handleOut;
        return rec->result;
    });
    if (out) *out = handle;
    if (result) refuse(result);
    return handle;
}

} // namespace

void zqrapi::refuse(uint32_t code)
{
    throw ZQRMgrException(code, ZQR_UNIT, __LINE__);
}

void zqrapi::raise_current(uint32_t otherwise)
{
    uint32_t code = otherwise;
    try {
        throw;
    } catch (const ZQRMgrException &) {
        code_of_current_exception(otherwise);
        throw;
    } catch (...) { // what is not the layer's own leaves as its code
        code = code_of_current_exception(otherwise);
    }
    throw ZQRMgrException(code, ZQR_UNIT, __LINE__);
}

bool zqr_api_verbose()
{
    return verbose;
}

void zqrapi::init(const zqr_params *params, zqr_log_callback callback)
{
    init_manager(false, params, callback);
}

void zqrapi::init_cloud(const zqr_params *params, zqr_log_callback callback)
{
    init_manager(true, params, callback);
}

bool ZQR_Init(const zqr_params *params, zqr_log_callback callback, uint32_t *rc)
{
    return face(rc, [&] { init(params, callback); });
}

bool ZQR_InitCloud(const zqr_params *params, zqr_log_callback callback, uint32_t *rc)
{
    return face(rc, [&] { init_cloud(params, callback); });
}

void zqrapi::shutdown()
{
    SessionMgr *m = &manager();
    uint32_t result = 0;
    try {
        apicallsp rec = new_record(ZQR_SHUTDOWN);
        m->Invoke(rec);
        result = rec->result;
        m->join();
        zqr_set_sessionmgr(nullptr);
        delete m;
    } catch (...) { // every failure of the shutdown leaves as its code, the manager gone
        uint32_t code = code_of_current_exception(ZQR_RC_SHUTDOWN_FAILED);
        zqr_set_sessionmgr(nullptr);
        delete m;
        refuse(code);
    }
    if (result) refuse(result);
}

bool ZQR_Shutdown(uint32_t *rc)
{
    return face(rc, [] { zqrapi::shutdown(); });
}

bool ZQR_SwitchClientMode(int mode, uint32_t *rc)
{
    set_rc(rc, 0);
    return guarded(rc, [&] {
        if (mode == 0) return !SessionMgr::AlternateClientMode() || fail(rc, ZQR_RC_SEQUENCE);
        if (mode != 1 || SessionMgr::AlternateClientMode()) return true;
        if (!no_connection_yet) return fail(rc, ZQR_RC_SEQUENCE);
        uint64_t t0 = filetimenow();
        try {
            zqrapi::shutdown();
        } catch (const ZQRMgrException &e) {
            return fail(rc, e.code());
        }
        uint64_t t1 = filetimenow();
        SessionMgr::SetAlternateClientMode(true);
        zqr_params p = saved_params;
        try {
            init(&p, saved_callback);
        } catch (const ZQRMgrException &e) {
            return fail(rc, e.code());
        }
        uint64_t t2 = filetimenow();
        if (SessionMgr *m = zqr_sessionmgr())
            m->Log(3, "%s (%sms, %sms)", "Switched the data target client to its alternate mode.",
                   ustring::fromulong((t1 - t0) / 10000).c_str(),
                   ustring::fromulong((t2 - t1) / 10000).c_str());
        return true;
    });
}

int32_t zqrapi::open(const ustring &host, const ustring &user, const ustring &password,
                     const ustring &storageUnit, int64_t encryptionType, int32_t *out)
{
    manager();
    if (host.empty() || user.empty() || password.empty() || storageUnit.empty()) refuse(ZQR_RC_INVALID_ARG);
    apicallsp rec = layer([&] {
        apicallsp r = new_record(ZQR_OPEN);
        r->zqrName = host;
        r->zqrUser = user;
        r->zqrPassword = zqr_make_secret(password.c_str());
        r->targetStorageUnit = storageUnit;
        if (encryptionType != 0) r->encryptionType = encryptionType;
        return r;
    });
    return connect(rec, out);
}

bool ZQR_Open(const ustring &host, const ustring &user, const ustring &password, const ustring &storageUnit,
              int64_t encryptionType, int32_t *handle, uint32_t *rc)
{
    if (handle) *handle = -1;
    return face(rc, [&] { zqrapi::open(host, user, password, storageUnit, encryptionType, handle); });
}

bool ZQR_Open(const ustring &host, const ustring &user, const ustring &password, const ustring &storageUnit,
              int32_t *handle, uint32_t *rc)
{
    if (handle) *handle = -1;
    return face(rc, [&] { zqrapi::open(host, user, password, storageUnit, 0, handle); });
}

bool ZQR_Open(const ustring &host, int32_t *handle, uint32_t *rc)
{
    if (handle) *handle = -1;
    return face(rc, [&] {
        manager();
        if (host.empty()) refuse(ZQR_RC_INVALID_ARG);
        apicallsp rec = layer([&] {
            apicallsp r = new_record(ZQR_OPEN);
            r->zqrName = host;
            return r;
        });
        connect(rec, handle);
    });
}

int32_t zqrapi::cloud_open(const zqr_cloud_config &config, int32_t *out)
{
    manager();
    if (!zqr_cloud_config_complete(config)) refuse(ZQR_RC_INVALID_ARG);
    apicallsp rec = layer([&] {
        apicallsp r = new_record(CLOUD_OPEN);
        r->cloudConfig = config;
        return r;
    });
    return connect(rec, out);
}

bool ZQR_CloudOpen(const zqr_cloud_config &config, int32_t *handle, uint32_t *rc)
{
    if (handle) *handle = -1;
    return face(rc, [&] { cloud_open(config, handle); });
}

bool ZQR_OpenViaToken(const ustring &host, const fileref &token, int32_t *handle, uint32_t *rc)
{
    if (handle) *handle = -1;
    return face(rc, [&] {
        SessionMgr &m = manager();
        if (host.empty() || !token) refuse(ZQR_RC_INVALID_ARG);
        bool invalid = layer([&] {
            if (!(token.size() == 1 && token.data() && token.data()[0] == 0)) return false;
            hashcode digest;
            token.hash(digest);
            m.Log(1, "Using invalid token:%s", digest.hexdigest().c_str());
            return true;
        });
        if (invalid) refuse(ZQR_RC_INVALID_ARG);
        apicallsp rec = layer([&] {
            apicallsp r = new_record(ZQR_OPEN_VIA_TOKEN);
            r->zqrName = host;
            r->buffer = token;
            return r;
        });
        connect(rec, handle);
    });
}

void zqrapi::close(int32_t handle)
{
    SessionMgr &m = manager();
    if (handle < 0) refuse(ZQR_RC_INVALID_ARG);
    // The clones made for this connection's restore streams go before the connection.
    if (zqr_parallelrestoreutilsp utils = m.RestoreUtils()) utils->finalize(handle);
    call_manager(ZQR_DISCONNECT, [&](APICALLS &r) { r.handle = handle; });
}

bool ZQR_Close(int32_t handle, uint32_t *rc)
{
    return face(rc, [&] { zqrapi::close(handle); });
}

bool ZQR_GetAuthToken(int32_t handle, const stringlist &hosts, const std::vector<zqr_token_entry> &entries,
                      uint32_t seconds, uint8_t option, fileref &token, uint32_t *rc)
{
    SessionMgr *m = begin(rc);
    if (!m) return false;
    if (entries.empty()) return fail(rc, ZQR_RC_INVALID_ARG);
    return via_worker(
        m, handle, false, 0, ZQR_GET_AUTH_TOKEN, rc,
        [&](APICALLS &r) {
            r.nameList = hosts;
            r.tokenEntries = entries;
            r.tokenSeconds = seconds;
            r.tokenOption = option;
        },
        [&](APICALLS &r) { token = r.buffer; });
}

bool ZQR_ExtendAuthToken(int32_t handle, const fileref &token, uint32_t seconds, uint32_t *rc)
{
    SessionMgr *m = begin(rc);
    if (!m) return false;
    if (!token || token.size() == 0) return fail(rc, ZQR_RC_INVALID_ARG);
    return via_worker(m, handle, false, 0, ZQR_EXTEND_AUTH_TOKEN, rc, [&](APICALLS &r) {
        r.buffer = token;
        r.tokenSeconds = seconds;
    });
}

bool ZQR_ZqosCompatible(int32_t handle, uint32_t *rc)
{
    SessionMgr *m = begin(rc);
    if (!m) return false;
    return guarded(rc, [&] {
        ZQRInstance *inst = m->FindByHandle(handle);
        if (!inst) return fail(rc, ZQR_RC_INVALID_ARG);
        bool ok = inst->ZqosCompatible();
        set_rc(rc, 0);
        return ok;
    });
}

const char *ZQR_ChecksumTypeText(uint32_t kind, uint32_t code)
{
    if (code != 0) return "fail";
    switch (kind) {
    case ZQP_CKSUM_NONE:
        return "none";
    case ZQP_CKSUM_XOR:
        return "xor";
    case ZQP_CKSUM_CRC32:
        return "crc32";
    default:
        return "unknown";
    }
}

bool ZQR_ChecksumFile(int32_t handle, const zqrpath &location, void *buffer, ustring *type, uint64_t length,
                      uint32_t *rc)
{
    SessionMgr *m = begin(rc);
    if (!m) return false;
    if (location.path.empty() || !buffer || !type || length == 0) return fail(rc, ZQR_RC_INVALID_ARG);
    bool ok = guarded(rc, [&] {
        ZQRInstance *inst = m->FindByHandle(handle);
        if (!inst) return fail(rc, ZQR_RC_INVALID_ARG);
        zqrpath where = location;
        *type = ZQR_ChecksumTypeText(inst->ChecksumFile(where, buffer, length), 0);
        set_rc(rc, 0);
        return true;
    });
    // A failure that ended the call early still names no kind.
    if (!ok) *type = "fail";
    return ok;
}

static bool fact_query(uint32_t command, int32_t handle, void *out, uint8_t refresh, uint32_t *rc)
{
    return via_manager(command, rc, [&](APICALLS &r) {
        r.handle = handle;
        r.queryFlag = refresh;
        if (command == ZQR_GET_SYSTEM_INFO) r.systemInfoOut = out;
        if (command == ZQR_GET_CAPABILITY) r.capabilityOut = out;
        if (command == ZQR_GET_HA_INFO) r.haInfoOut = out;
    });
}

bool ZQR_GetSystemInfo(int32_t handle, void *systemInfo, uint8_t refresh, uint32_t *rc)
{
    return fact_query(ZQR_GET_SYSTEM_INFO, handle, systemInfo, refresh, rc);
}

bool ZQR_GetCapability(int32_t handle, void *capability, uint8_t refresh, uint32_t *rc)
{
    return fact_query(ZQR_GET_CAPABILITY, handle, capability, refresh, rc);
}

bool ZQR_GetHaInfo(int32_t handle, uint8_t refresh, void *haInfo, uint32_t *rc)
{
    return fact_query(ZQR_GET_HA_INFO, handle, haInfo, refresh, rc);
}

stringlist zqrapi::error_info(int32_t maximum, bool *none)
{
    stringlist out;
    if (none) *none = false;
    if (maximum == 0) return out;
    if (maximum < 0) refuse(ZQR_RC_INVALID_ARG);
    int n = maximum < 16 ? maximum : 16;
    std::vector<zqp_error_info_t> records((size_t)n + 1);
    memset(records.data(), 0, records.size() * sizeof(zqp_error_info_t));
    int code = zqp_get_error_info(&n, records.data());
    if (code == ZQP_ERR_NO_INFO) {
        if (none) *none = true;
        return out;
    }
    if (code != 0) refuse((uint32_t)code);
    if (n > (int)records.size()) n = (int)records.size();
    for (int i = n - 1; i >= 0; i--) {
        records[(size_t)i].text[sizeof(records[(size_t)i].text) - 1] = 0;
        if (records[(size_t)i].text[0]) out.push_back(records[(size_t)i].text);
    }
    return out;
}

bool ZQR_GetErrorInfo(int32_t maximum, stringlist &out, uint32_t *rc)
{
    set_rc(rc, 0);
    out.clear();
    try {
        bool none = false;
        out = error_info(maximum, &none);
        // No details is a success that keeps the library's code.
        if (none) set_rc(rc, ZQP_ERR_NO_INFO);
        return true;
    } catch (const ZQRMgrException &e) {
        set_rc(rc, e.code());
    } catch (...) { // the failure is carried: false
    }
    return false;
}

uint32_t zqrapi::queue_write(int32_t handle, uint32_t stream, const fileref &data)
{
    if (!positive(handle, stream)) return ZQR_RC_INVALID_ARG;
    SessionMgr *m = zqr_sessionmgr();
    if (!m) return ZQR_RC_NO_SESSIONMGR;
    ZQRInstance *inst = m->FindInstance(handle, stream);
    if (!inst) return ZQR_RC_INVALID_ARG;
    apicallsp rec = new_record(ZQR_WRITE);
    rec->handle = handle;
    rec->stream = stream;
    rec->buffer = data;
    bool queued = m->IsSingleQueue() ? m->Invoke(rec) : inst->Invoke(rec);
    // A queued write belongs to the session thread now: its result is
    // not read here (it comes back with the next write).
    return queued ? 0 : rec->result;
}

bool ZQR_Write(int32_t handle, uint32_t stream, const fileref &data, uint32_t *rc)
{
    set_rc(rc, ZQR_RC_PENDING);
    return guarded(rc, [&] {
        uint32_t code = queue_write(handle, stream, data);
        set_rc(rc, code);
        return code == 0;
    });
}

bool ZQR_SetReadOpenOption(bool on)
{
    SessionMgr *m = zqr_sessionmgr();
    if (!m) return false;
    m->SetReadOpenOption(on);
    return true;
}

bool ZQR_SetSecureConnection(bool on)
{
    SessionMgr *m = zqr_sessionmgr();
    if (!m) return false;
    m->SetSecureConnection(on);
    return true;
}

uint32_t ZQR_GetReplicationType()
{
    SessionMgr *m = zqr_sessionmgr();
    return m ? m->ReplicationKind() : 0;
}

bool ZQR_GetSlowConnectWarned()
{
    SessionMgr *m = zqr_sessionmgr();
    return m && m->GetSlowConnectWarned();
}

void ZQR_SetSlowConnectWarned(bool on)
{
    if (SessionMgr *m = zqr_sessionmgr()) m->SetSlowConnectWarned(on);
}

bool ZQR_RangeReplicationDisabled()
{
    return ZQR_GetReplicationType() != 0;
}
