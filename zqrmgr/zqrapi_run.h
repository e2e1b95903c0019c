// What the session layer's C++ bodies share (the session-manager test, the
// hand-over of a record, the refusal and the failure beneath, both thrown
// as ZQRMgrException) and what the ZQR_* members over them share: the start
// of the result code and the turning of that exception into it. Used by the
// API's own sources and the zqrmgr classes next to them.
#pragma once
#include "zqrmgr/sessionmgr.h"
#include "zqrmgr/zqrapicalls.h"
#include "zqrmgr/zqrinstance.h"

#include <new>

namespace zqrapi
{

inline void set_rc(uint32_t *rc, uint32_t v)
{
    if (rc) *rc = v;
}

// Sets code and answers false.
inline bool fail(uint32_t *rc, uint32_t code)
{
    set_rc(rc, code);
    return false;
}

// Sets the start code; the session manager, or null with 4907 set.
inline SessionMgr *begin(uint32_t *rc, uint32_t start = ZQR_RC_PENDING)
{
    set_rc(rc, start);
    SessionMgr *m = zqr_sessionmgr();
    if (!m) set_rc(rc, ZQR_RC_NO_SESSIONMGR);
    return m;
}

// Inside a catch: the code of the exception in hand (memory 5001, the
// layer's own code with its message logged, anything else otherwise).
inline uint32_t code_of_current_exception(uint32_t otherwise)
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return ZQR_RC_NO_MEMORY;
    } catch (const ZQRMgrException &e) {
        if (SessionMgr *m = zqr_sessionmgr()) m->Log(1, "%s", e.message().c_str());
        return e.code();
    } catch (...) { // the failure is carried: the caller's failure code
        return otherwise;
    }
}

// Throws the layer's exception for a call refused with code (the code's text, no line logged).
[[noreturn]] void refuse(uint32_t code);

// Inside a catch: the exception in hand as the layer's own, its code as
// code_of_current_exception gives it (the layer's own logged once, here).
[[noreturn]] void raise_current(uint32_t otherwise);

// Runs body, whose throws leave as the layer's exception (raise_current).
// A refusal is thrown outside it, so that only what fails beneath is logged.
template <class F> auto layer(F body, uint32_t otherwise = ZQR_RC_FAILED) -> decltype(body())
{
    try {
        return body();
    } catch (...) { // every failure beneath the layer leaves as its exception
        raise_current(otherwise);
    }
}

// The session manager; refused with 4907 without one.
inline SessionMgr &manager()
{
    SessionMgr *m = zqr_sessionmgr();
    if (!m) refuse(ZQR_RC_NO_SESSIONMGR);
    return *m;
}

// The checks of a handle-and-stream call (4904 first), then the session manager.
inline SessionMgr &stream_manager(int32_t handle, uint32_t stream);

// The face of a ZQR_* member over its C++ body: *rc starts at start, ends
// 0 when body returns, else the code of the layer's exception it threw.
template <class F> bool face(uint32_t *rc, F body, uint32_t start = ZQR_RC_PENDING)
{
    set_rc(rc, start);
    try {
        body();
        set_rc(rc, 0);
        return true;
    } catch (const ZQRMgrException &e) {
        set_rc(rc, e.code());
    } catch (const std::bad_alloc &) {
        set_rc(rc, ZQR_RC_NO_MEMORY);
    } catch (...) { // a member never throws: what is not the layer's own is its failure code
        set_rc(rc, ZQR_RC_FAILED);
    }
    return false;
}

// Runs body; an exception gives its code and false.
template <class F> bool guarded(uint32_t *rc, F body, uint32_t otherwise = ZQR_RC_FAILED)
{
    try {
        return body();
    } catch (...) { // every failure of a member is answered as its code
        set_rc(rc, code_of_current_exception(otherwise));
        return false;
    }
}

inline apicallsp new_record(uint32_t command)
{
    apicallsp rec(new APICALLS());
    rec->command = command;
    return rec;
}

// Route M: the session manager runs the record; fill sets its arguments,
// copy reads its outputs (also of a failed record); a non-zero result is refused.
template <class Fill, class Copy> void call_manager(uint32_t command, Fill fill, Copy copy)
{
    SessionMgr &m = manager();
    uint32_t result = layer([&] {
        apicallsp rec = new_record(command);
        fill(*rec);
        m.Invoke(rec);
        copy(*rec);
        return rec->result;
    });
    if (result) refuse(result);
}

template <class Fill> void call_manager(uint32_t command, Fill fill)
{
    call_manager(command, fill, [](APICALLS &) {});
}

// Route W (stream 0) or WS: the worker of the handle, or of the handle and
// stream (4904 without one).
template <class Fill, class Copy>
void call_worker(SessionMgr &m, int32_t handle, bool byStream, uint32_t stream, uint32_t command, Fill fill,
                 Copy copy)
{
    uint32_t result = layer([&]() -> uint32_t {
        ZQRInstance *inst = byStream ? m.FindInstance(handle, stream) : m.FindByHandle(handle);
        if (!inst) return ZQR_RC_INVALID_ARG;
        apicallsp rec = new_record(command);
        rec->handle = handle;
        if (byStream) rec->stream = stream;
        fill(*rec);
        inst->Invoke(rec);
        copy(*rec);
        return rec->result;
    });
    if (result) refuse(result);
}

template <class Fill>
void call_worker(SessionMgr &m, int32_t handle, bool byStream, uint32_t stream, uint32_t command, Fill fill)
{
    call_worker(m, handle, byStream, stream, command, fill, [](APICALLS &) {});
}

// The faces of the two routes for the members not yet split into a body and a face.
template <class Fill, class Copy>
bool via_manager(uint32_t command, uint32_t *rc, Fill fill, Copy copy, uint32_t start = ZQR_RC_PENDING)
{
    return face(
        rc, [&] { call_manager(command, fill, copy); }, start);
}

template <class Fill> bool via_manager(uint32_t command, uint32_t *rc, Fill fill)
{
    return via_manager(command, rc, fill, [](APICALLS &) {});
}

template <class Fill, class Copy>
bool via_worker(SessionMgr *m, int32_t handle, bool byStream, uint32_t stream, uint32_t command, uint32_t *rc,
                Fill fill, Copy copy)
{
    return face(rc, [&] { call_worker(*m, handle, byStream, stream, command, fill, copy); });
}

template <class Fill>
bool via_worker(SessionMgr *m, int32_t handle, bool byStream, uint32_t stream, uint32_t command, uint32_t *rc,
                Fill fill)
{
    return via_worker(m, handle, byStream, stream, command, rc, fill, [](APICALLS &) {});
}

inline bool positive(int32_t handle, uint32_t stream)
{
    return handle > 0 && stream > 0 && (int32_t)stream > 0;
}

// Hands data to the session queue of the stream's worker: 0 once queued (a
// failure of the write comes back with the next one), else the code of the
// refusal. What the queue throws goes on unchanged.
uint32_t queue_write(int32_t handle, uint32_t stream, const fileref &data);

inline SessionMgr &stream_manager(int32_t handle, uint32_t stream)
{
    if (!positive(handle, stream)) refuse(ZQR_RC_INVALID_ARG);
    return manager();
}

} // namespace zqrapi

// Bit 3 of the saved parameters: ZQR_EnumerateSnapshots writes its listing.
bool zqr_api_verbose();
