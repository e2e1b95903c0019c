// The stream table of a session instance and the calls on its open streams:
// opening and closing, sequential and positioned reads and writes, synthesis
// (with the copy of a small whole source in its place), statistics,
// checksums, cancelling, permission and length changes.
#include "quillet/base/debug.h"
#include "quillet/base/filetime.h"
#include "zqrmgr/zqrguard.h"
#include "zqrmgr/zqrinstance.h"
#include "zqrmgr/zqrio.h"

#include <new>
#include <string.h>
#include <string>
#include <utility>
#include <vector>

#define ZQR_UNIT "zqrmgr/zqrinstance"

namespace
{

const uint32_t MAX_BUFFER = 1048576;

ustring decimal(uint64_t n)
{
    return ustring::sprintf("%llu", (unsigned long long)n);
}

// The instance's shared guard under this file's name.
template <class Fn> auto guarded_op(const char *prefix, Fn fn) -> decltype(fn())
{
    return zqr_guarded(prefix, fn);
}

} // namespace

ChannelIO::~ChannelIO()
{
    delete reader;
    delete writer;
}

ZQRIO_Read *ZQRInstance::NewReader(const zqrpath &path, const zqr_params &params)
{
    return new ZQRIO_Read(path, (uint32_t)m_Connection, params, m_Log);
}

ZQRIO_Read *CloudInstance::NewReader(const zqrpath &path, const zqr_params &params)
{
    return new CLOUD_Read(path, (uint32_t)m_Connection, params, m_Log);
}

zqr_params ZQRInstance::StreamParams(uint64_t extraFlags) const
{
    zqr_params p = m_Params;
    p.flags |= (uint32_t)extraFlags;
    return p;
}

// ---- the table ----

StreamUse ZQRInstance::FindStream(uint32_t stream)
{
    mtexscope l(m_StreamLock);
    auto it = m_Streams.find(stream);
    if (it == m_Streams.end()) return StreamUse();
    it->second->users.fetch_add(1);
    return StreamUse(it->second);
}

ChannelIO *ZQRInstance::TakeStream(uint32_t stream)
{
    ChannelIO *c;
    {
        mtexscope l(m_StreamLock);
        auto it = m_Streams.find(stream);
        if (it == m_Streams.end()) return nullptr;
        c = it->second;
        m_Streams.erase(it);
    }
    // Out of the table no new use begins; one under way on another thread
    // (a write held by the appliance, a statistics call) ends first.
    while (c->users.load() != 0)
        threadsleep(1);
    return c;
}

void ZQRInstance::PutStream(uint32_t stream, ChannelIO *c)
{
    mtexscope l(m_StreamLock);
    auto it = m_Streams.find(stream);
    if (it != m_Streams.end()) delete it->second;
    m_Streams[stream] = c;
}

size_t ZQRInstance::StreamCount()
{
    mtexscope l(m_StreamLock);
    return m_Streams.size();
}

void ZQRInstance::KeepAliveStreams()
{
    mtexscope l(m_StreamLock);
    try {
        for (auto &e : m_Streams)
            if ((e.second->direction == 1 || e.second->direction == 3) && e.second->writer)
                e.second->writer->KeepAlive();
    } catch (const std::exception &) {
        // The first failure ends the round; the next idle hour tries again.
    }
}

uint64_t ZQRInstance::StreamNetworkBytes()
{
    mtexscope l(m_StreamLock);
    uint64_t sum = 0;
    for (auto &e : m_Streams) {
        ChannelIO *c = e.second;
        ZQRIO *io = (c->direction == 0 || c->direction == 2) ? (ZQRIO *)c->reader : (ZQRIO *)c->writer;
        if (!io) continue;
        uint64_t delta = 0, total = 0;
        io->GetNetworkBytes(&delta, &total);
        sum += total;
    }
    return sum;
}

// ---- opening ----

bool ZQRInstance::OpenStream(zqrpath &path, uint64_t extraFlags, uint32_t direction, uint32_t *stream)
{
    return OpenCommon(path, extraFlags, direction, stream, std::map<ustring, ustring>(), false);
}

bool ZQRInstance::OpenMStream(zqrpath &path, uint64_t extraFlags, uint32_t direction, uint32_t *stream,
                              const std::map<ustring, ustring> &options)
{
    // A worker handed its next stream starts afresh: what the previous
    // stream cancelled or failed does not touch this one.
    m_Flushing.store(false);
    m_WriteFailure.store(0);
    return OpenCommon(path, extraFlags, direction, stream, options, true);
}

bool ZQRInstance::OpenCommon(zqrpath &path, uint64_t extraFlags, uint32_t direction, uint32_t *stream,
                             const std::map<ustring, ustring> &options, bool multi)
{
    const char *op = multi ? "ZQRInstance::OpenMStream" : "ZQRInstance::OpenStream";
    fill_storage_unit(path.storageUnit);
    ustring name = zqrpath_text(path);
    Detail("%s: stream name: %s, direction: %d", op, name.c_str(), (int)direction);
    zqr_params p = StreamParams(extraFlags);
    uint32_t handle = (uint32_t)-1;
    if (stream) *stream = (uint32_t)-1;
    try {
        ChannelIO *c;
        if (direction == 0 || direction == 2) {
            c = new ChannelIO(NewReader(path, p), nullptr, (int32_t)direction);
        } else if (direction == 1 || direction == 3) {
            c = new ChannelIO(nullptr,
                              new ZQRIO_Write(path, (uint32_t)m_Connection, p, m_Log,
                                              multi ? options : std::map<ustring, ustring>()),
                              (int32_t)direction);
        } else {
            ZQR_THROW(ZQR_RC_NO_MEMORY, std::string(op) + ": allocation failure pZQRIO is NULL");
        }
        handle = multi ? m_Key : (uint32_t)m_KeyCounter++;
        PutStream(handle, c);
        if (stream) *stream = handle;
        if (c->reader)
            c->reader->Initialize();
        else
            c->writer->Initialize();
        ResetThroughput();
        Detail("%s: stream name: %s, direction: %d, stream handle: %d, completed", op, name.c_str(),
               (int)direction, (int)handle);
        return true;
    } catch (...) { // closes the stream for any failure, then sorts it below
        if (handle != (uint32_t)-1) {
            if (multi)
                NoFailCloseMStream(handle);
            else
                NoFailCloseStream(handle);
        }
        if (stream) *stream = (uint32_t)-1;
        try {
            throw;
        } catch (const ZQRMgrException &) {
            throw;
        } catch (const std::bad_alloc &) {
            ZQR_THROW(ZQR_RC_NO_MEMORY, std::string(op) + ": allocation failure pZQRIO is NULL");
        } catch (const std::exception &e) {
            ZQR_THROW(ZQR_RC_FAILED, std::string(op) + ": unexpected exception raised: " + e.what());
        }
    }
}

bool ZQRInstance::OpenMStreamRead(zqrpath &path, uint64_t extraFlags, uint32_t direction, uint32_t *stream)
{
    fill_storage_unit(path.storageUnit);
    ustring name = zqrpath_text(path);
    Detail("ZQRInstance::OpenMStreamRead: stream name: %s, direction: %d", name.c_str(), (int)direction);
    if (stream) *stream = (uint32_t)-1;
    if (direction != 2) ZQR_THROW(ZQR_RC_NO_MEMORY, "ZQRInstance::MOpenStreamRead: Invalid Usage");
    zqr_params p = StreamParams(extraFlags);
    ChannelIO *c = nullptr;
    try {
        c = new ChannelIO(NewReader(path, p), nullptr, 2);
        c->reader->Initialize();
    } catch (...) { // frees the channel for any failure, then sorts it below
        delete c;
        try {
            throw;
        } catch (const ZQRMgrException &) {
            throw;
        } catch (const std::bad_alloc &) {
            ZQR_THROW(ZQR_RC_NO_MEMORY,
                      "ZQRInstance::MOpenStreamRead: allocation failure pZQRIO/pChannelIO is NULL");
        } catch (const std::exception &e) {
            ZQR_THROW(ZQR_RC_FAILED,
                      std::string("ZQRInstance::MOpenStreamRead: unexpected exception raised: ") + e.what());
        }
    }
    uint32_t handle = m_NextStream++;
    PutStream(handle, c);
    if (stream) *stream = handle;
    Detail("ZQRInstance::MOpenStreamRead: stream name: %s, direction: %d, stream handle: %d, completed",
           name.c_str(), 2, (int)handle);
    return true;
}

// ---- closing ----

bool ZQRInstance::CloseStream(uint32_t stream)
{
    return CloseCommon(stream, false);
}

bool ZQRInstance::CloseMStream(uint32_t stream)
{
    Detail("ZQRInstance::CloseMStream: stream handle: %d", (int)stream);
    if (StreamCount() != 1) ZQR_THROW(ZQR_RC_REJECTED, "ZQRInstance::CloseMStream: Stream Count is > 1");
    return CloseCommon(stream, true);
}

bool ZQRInstance::CloseCommon(uint32_t stream, bool multi)
{
    const char *op = multi ? "ZQRInstance::CloseMStream" : "ZQRInstance::CloseStream";
    if (!multi) Detail("ZQRInstance::CloseStream: stream handle: %d", (int)stream);
    bool wrote = false;
    bool found = (bool)FindStream(stream);
    if (found) {
        uint64_t cap;
        {
            mtexscope l(m_StatsMutex);
            cap = m_ThroughputCap;
        }
        if (cap != 0) {
            uint64_t rate = 0, bytes = 0;
            double secs = 0;
            MeasureThroughput(true, &rate, &bytes, &secs);
            if (rate != 0 && secs > 1.0)
                m_Log->LogKind(
                    3, 2,
                    multi ? "Closing MStream. A total of %s bytes transferred in %s seconds having an "
                            "average network bandwidth of %sPS."
                          : "Closing stream. A total of %s bytes transferred in %s seconds having an "
                            "average network bandwidth of %sPS.",
                    ustring::fromdouble(0, (double)bytes).c_str(), ustring::fromdouble(2, secs).c_str(),
                    ustring::fromsize(4, 3, (double)rate).c_str());
        }
        ChannelIO *c = TakeStream(stream);
        struct holder {
            ChannelIO *c;
            ~holder() { delete c; }
        } h{c};
        try {
            ZQRIO *io = nullptr;
            switch (c->direction) {
            case 0:
            case 2:
                io = c->reader;
                break;
            case 1:
            case 3:
                io = c->writer;
                wrote = true;
                break;
            default:
                if (multi)
                    ZQR_THROW(
                        ZQR_RC_FAILED,
                        std::string("ZQRInstance::CloseMStream: pZQRIO not set due to invalid pChannelIO "
                                    "direction: ") +
                            decimal((uint64_t)(int64_t)c->direction).c_str());
                break;
            }
            if (!io) ZQR_THROW(ZQR_RC_NO_RESOURCE, std::string(op) + ": pZQRIO is NULL");
            if (!multi && (c->direction == 0 || c->direction == 1)) io->PrepareClose();
            io->LogTransferStats();
            io->Shutdown();
        } catch (const ZQRMgrException &e) {
            if (multi)
                debug::print("ZQRInstance::CloseMStream Something went wrong with the ZQR (%s)\n",
                             e.message().c_str());
            if (multi && !m_Primary) m_InUse = false;
            throw;
        } catch (const std::exception &e) {
            if (multi && !m_Primary) m_InUse = false;
            ZQR_THROW(ZQR_RC_FAILED, std::string(op) + ": unexpected exception raised: " + e.what());
        }
    }
    if (multi) {
        if (found && !m_Primary) m_InUse = false;
        Detail("ZQRInstance::CloseMStream: stream handle: %d, completed", (int)stream);
        Detail("ZQRInstance::CloseMStream: %s stream handle=%d, time=%s, count=%d",
               m_Primary ? "primary" : "worker", (int)m_Key,
               ustring::fromlong((long)m_PushTime.load()).c_str(), (int)m_PushCount.load());
        m_PushCount.store(0);
        m_PushTime.store(0);
    } else {
        Detail("ZQRInstance::CloseStream: stream handle: %d, completed", (int)stream);
    }
    // The last queued write of the stream failed after its caller had gone
    // on: the close is the last chance to report it.
    uint32_t wf = m_WriteFailure.load();
    if (multi && wrote && wf) ZQR_THROW(wf, std::string(op) + ": an earlier write failed");
    return true;
}

bool ZQRInstance::CloseMStreamRead(uint32_t stream)
{
    Detail("ZQRInstance::CloseMStreamRead: stream handle: %d", (int)stream);
    ChannelIO *c = TakeStream(stream);
    if (c) {
        struct holder {
            ChannelIO *c;
            ~holder() { delete c; }
        } h{c};
        if (c->direction != 2)
            ZQR_THROW(ZQR_RC_FAILED,
                      std::string("ZQRInstance::CloseMStreamRead: Invalid Usage (direction): ") +
                          decimal((uint64_t)(int64_t)c->direction).c_str());
        if (!c->reader) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::CloseMStreamRead: pZQRIO is NULL");
        guarded_op("ZQRInstance::CloseMStreamRead", [&] {
            c->reader->LogTransferStats();
            c->reader->Shutdown();
            return true;
        });
    }
    Detail("ZQRInstance::CloseMStreamRead: stream handle: %d, completed", (int)stream);
    Detail("ZQRInstance::CloseMStreamRead: %s stream handle=%d, time=%s micro-seconds, api calls=%d",
           m_Primary ? "primary" : "worker", (int)m_Key,
           ustring::fromlong((long)(m_PushTime.load() / 10)).c_str(), (int)m_PushCount.load());
    return true;
}

namespace
{

// A close on a cleanup road, which must not throw: its failure code (0 when it
// closed), logged in detail mode.
template <class Close>
uint32_t no_fail(ILog *log, bool detail, const char *name, const char *inner, Close close)
{
    try {
        return close() ? 0u : (uint32_t)ZQR_RC_FAILED;
    } catch (const ZQRMgrException &e) {
        if (detail)
            log->Log(6, "ZQRInstance::%s: %s failed. ZQR result code: %d, desc: %s", name, inner,
                     (int)e.code(), e.message().c_str());
        return e.code() ? e.code() : (uint32_t)ZQR_RC_FAILED;
    } catch (...) { // any other failure is the close's failure code
        if (detail) log->Log(6, "ZQRInstance::%s: %s failed.", name, inner);
        return ZQR_RC_FAILED;
    }
}

} // namespace

bool ZQRInstance::NoFailCloseStream(uint32_t stream)
{
    if (stream == (uint32_t)-1) return true;
    return no_fail(m_Log, m_DetailLog, "NoFailCloseStream", "CloseStream",
                   [&] { return CloseStream(stream); }) == 0;
}

bool ZQRInstance::NoFailCloseMStream(uint32_t stream)
{
    if (stream == (uint32_t)-1) return true;
    return no_fail(m_Log, m_DetailLog, "NoFailCloseMStream", "CloseMStream",
                   [&] { return CloseMStream(stream); }) == 0;
}

bool ZQRInstance::NoFailCloseMStreamRead(uint32_t stream)
{
    if (stream == (uint32_t)-1) return true;
    return no_fail(m_Log, m_DetailLog, "NoFailCloseMStreamRead", "CloseMStreamRead",
                   [&] { return CloseMStreamRead(stream); }) == 0;
}

uint32_t ZQRInstance::CloseAllStreams(const char *who)
{
    std::vector<std::pair<uint32_t, int32_t>> open; // handle, direction; ascending
    bool own = false;
    {
        mtexscope l(m_StreamLock);
        for (auto &e : m_Streams) {
            if (e.first == m_Key)
                own = true;
            else
                open.push_back({e.first, e.second->direction});
        }
    }
    uint32_t first = 0;
    auto note = [&](uint32_t handle, uint32_t code) {
        if (!code) return;
        m_Log->Log(1, "%s: stream handle %d on ZQR %s did not close cleanly: ZQR result code: %d, desc: %s",
                   who, (int)handle, m_Name.c_str(), (int)code, ZQR_GetErrorString(code));
        if (!first) first = code;
    };
    for (auto &h : open) {
        // The read-stream close refuses (and drops unshut) any other kind, so
        // a single-queue stream takes the close of its own kind.
        uint32_t code = h.second == 2 ? no_fail(m_Log, m_DetailLog, "NoFailCloseMStreamRead",
                                                "CloseMStreamRead", [&] { return CloseMStreamRead(h.first); })
                                      : no_fail(m_Log, m_DetailLog, "NoFailCloseStream", "CloseStream",
                                                [&] { return CloseStream(h.first); });
        note(h.first, code);
    }
    // The worker's own stream closes only once it is the last one.
    if (own)
        note(m_Key, no_fail(m_Log, m_DetailLog, "NoFailCloseMStream", "CloseMStream",
                            [&] { return CloseMStream(m_Key); }));
    return first;
}

// ---- calls on open streams ----

void ZQRInstance::WriteStream(uint32_t stream, const fileref &buffer)
{
    // A refused write would lose its data without a word: it fails like a failed one.
    StreamUse c = FindStream(stream);
    if (!c || !c->writer) {
        m_Log->Log(1, "ZQRInstance::WriteStream: ZQR %s Stream %d: pZQRIO is NULL", m_Name.c_str(),
                   (int)stream);
        ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::WriteStream: write refused");
    }
    if (buffer.size() > MAX_BUFFER) {
        m_Log->Log(1, "ZQRInstance::WriteStream: ZQR %s Stream %d: datalength is invalid %u", m_Name.c_str(),
                   (int)stream, buffer.size());
        ZQR_THROW(ZQR_RC_INVALID_ARG, "ZQRInstance::WriteStream: write refused");
    }
    if (!buffer.get() || buffer.size() == 0)
        Detail("WriteStream to %s Stream: %d: waiting to complete.", m_Name.c_str(), (int)stream);
    c->writer->WriteToZQR(buffer);
}

bool ZQRInstance::ReadStream(uint32_t stream, fileref &buffer)
{
    if (buffer.size() > MAX_BUFFER) {
        m_Log->Log(
            1, "ZQRInstance::ReadStream: ZQR %s Stream %d: datalength is invalid %u > maximum buffer size %s",
            m_Name.c_str(), (int)stream, buffer.size(), "1048576");
        return false;
    }
    StreamUse c = FindStream(stream);
    if (!c) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::ReadStream: pChannelIO is NULL ");
    // A stream of the other kind has no reader: refused like a missing one.
    if (!c->reader) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::ReadStream: pZQRIO is NULL");
    c->reader->ReadFromZQR(buffer);
    return true;
}

bool ZQRInstance::ReadBlocks(uint32_t stream, fileref &buffer, uint64_t offset, uint64_t length,
                             uint64_t *bytesRead, bool *atEnd)
{
    if (length > MAX_BUFFER) {
        m_Log->Log(
            1, "ZQRInstance::ReadBlocks: ZQR %s Stream %d: datalength is invalid %s > maximum buffer size %s",
            m_Name.c_str(), (int)stream, decimal(length).c_str(), "1048576");
        return false;
    }
    return guarded_op("ZQRInstance::ReadBlocks", [&] {
        StreamUse c = FindStream(stream);
        if (!c) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::ReadBlocks: pChannelIO is NULL ");
        if (!c->reader) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::ReadBlocks: pZQRIO is NULL");
        if (offset > c->reader->FileSize()) {
            m_Log->Log(1, "ZQRInstance::ReadBlocks: ZQR %s Stream %d: Request offset: %s > file length: %s",
                       m_Name.c_str(), (int)stream, decimal(offset).c_str(),
                       decimal(c->reader->FileSize()).c_str());
            ZQR_THROW(ZQR_RC_INVALID_ARG, "ZQRInstance::ReadBlocks: offset exceeds file length.");
        }
        if (!buffer.get()) ZQR_THROW(ZQR_RC_INVALID_ARG, "ZQRInstance::ReadBlocks: fileref is NULL");
        c->reader->RawReadFromZQR(buffer, length, offset, bytesRead, atEnd);
        return true;
    });
}

bool ZQRInstance::WriteBlocks(uint32_t stream, const fileref &buffer, uint64_t offset, uint64_t length,
                              uint64_t *bytesWritten)
{
    if (length > MAX_BUFFER) {
        m_Log->Log(
            1,
            "ZQRInstance::WriteBlocks: ZQR %s Stream %d: datalength is invalid %s > maximum buffer size %s",
            m_Name.c_str(), (int)stream, decimal(length).c_str(), "1048576");
        return false;
    }
    return guarded_op("ZQRInstance::WriteBlocks", [&] {
        StreamUse c = FindStream(stream);
        if (!c) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::WriteBlocks: pChannelIO is NULL ");
        if (!c->writer) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::WriteBlocks: pZQRIO is NULL");
        if (!buffer.get() || buffer.size64() == 0)
            ZQR_THROW(ZQR_RC_INVALID_ARG, "ZQRInstance::WriteBlocks: fileref is NULL");
        c->writer->RawWriteToZQR(buffer, offset, length, bytesWritten);
        return true;
    });
}

bool ZQRInstance::SynthesizeFile(uint32_t source, uint32_t stream, uint64_t offset, uint64_t count,
                                 uint64_t expected, void *regions, int32_t option, uint64_t *synthesized)
{
    return guarded_op("ZQRInstance::SynthesizeFile", [&] {
        StreamUse src = FindStream(source);
        if (!src) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::SynthesizeFile: pChannelIOR is NULL ");
        if (!src->reader) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::SynthesizeFile: pZQRIOR is NULL");
        StreamUse dst = FindStream(stream);
        if (!dst) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::SynthesizeFile: pChannelIO is NULL ");
        if (!dst->writer) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::SynthesizeFile: pZQRIOW is NULL");
        const uint64_t *first = (const uint64_t *)regions;
        // A small source copied whole is read and appended instead.
        if (first && first[0] == 0 && !m_Primary && !(m_Params.flags & ZQR_FLAG_SYNTH_OPTION) &&
            expected <= ZQRIO_MAX_RAW_WRITE && count == 1 && expected == src->reader->FileSize()) {
            if (expected == 0) return true;
            bool read = false;
            fileref data;
            try {
                data.create_filemem((uint32_t)expected);
                uint64_t got = 0;
                bool end = false;
                src->reader->RawReadFromZQR(data, expected, 0, &got, &end);
                read = got == expected;
            } catch (const ZQRMgrException &) {
                m_Log->Log(
                    6, "ZQRInstance::SynthesizeFile: Ignored ZQRMgrException and proceeded with normal VS "
                       "workflow.");
            } catch (const std::exception &) {
                m_Log->Log(
                    6,
                    "ZQRInstance::SynthesizeFile: Ignored exception and proceeded with normal VS workflow.");
            }
            if (read) {
                m_Log->Log(
                    6, "ZQRInstance::SynthesizeFile: VS is being flipped as all conditions were met and the "
                       "read succeeded.");
                try {
                    dst->writer->WriteToZQR(data);
                } catch (const ZQRMgrException &e) {
                    ZQR_THROW(e.code(),
                              std::string("ZQRInstance::SynthesizeFile: Flip VS - ZQRMgrException raised: ") +
                                  e.message());
                } catch (const std::exception &e) {
                    ZQR_THROW(
                        ZQR_RC_UNKNOWN_EXCEPTION,
                        std::string("ZQRInstance::SynthesizeFile: Flip VS - unexpected exception raised: ") +
                            e.what());
                }
                m_Log->Log(6, "ZQRInstance::SynthesizeFile: VS was flipped to Read/Write and it succeeded.");
                return true;
            }
        }
        dst->writer->SynthesizeFile((uint32_t)src->reader->FileHandle(), offset, count, regions, option,
                                    expected, synthesized);
        return true;
    });
}

bool ZQRInstance::GetFileStats(int32_t handle, uint32_t stream, void *stat, void *comp)
{
    return guarded_op("ZQRInstance::GetFileStats via stream handle", [&] {
        StreamUse c = FindStream(stream);
        if (!c)
            ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::GetFileStats via stream handle: pChannelIO is NULL");
        ZQRIO *io = c->reader ? (ZQRIO *)c->reader : (ZQRIO *)c->writer;
        if (!io) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::GetFileStats via stream handle: pZQRIO is NULL");
        int fd = io->FileHandle();
        if (stat || comp)
            Detail(
                "ZQRInstance::GetFileStats via stream handle: handle=%d, stream handle=%d, zqp_file_desc=%d",
                (int)handle, (int)stream, fd);
        if (stat) {
            zqp_stat_t *st = (zqp_stat_t *)stat;
            memset(st, 0, sizeof(*st));
            int rc = zqp_fstat(fd, st);
            Detail("ZQRInstance::GetFileStats via stream handle: File stats:\ndev: \t%u \nino: \t%s \nnlink: "
                   "\t%u "
                   "\nmode: \t%u type: 0x%x \nuid: \t%u \ngid: \t%u \nrdev: \t%u\nsize: \t%s \nblksize: %s "
                   "\nblocks: %s \natime: \t0x%x \nmtim: \t0x%x \nctim: \t0x%x",
                   st->dev, decimal(st->ino).c_str(), st->nlink, st->mode & 0777, st->mode & ~0777u, st->uid,
                   st->gid, st->rdev, decimal(st->size).c_str(), decimal(st->blksize).c_str(),
                   decimal(st->blocks).c_str(), st->atime, st->mtime, st->ctime);
            if (rc) ZQR_THROW((uint32_t)rc, "ZQRInstance::GetFileStats via stream handle: zqp_fstat failed");
        }
        if (comp) {
            zqp_comp_stats_t *cs = (zqp_comp_stats_t *)comp;
            memset(cs, 0, sizeof(*cs));
            int rc = zqp_comp_stat(fd, cs);
            if (rc == ZQP_ERR_NOT_FILE)
                Detail("ZQRInstance::GetFileStats via stream handle: Can't obtain compression stats for a "
                       "directory.");
            Detail(
                "ZQRInstance::GetFileStats via stream handle: Compression stats:\nOriginal Size: %s \nTotal "
                "segments: %s \nRedundant segments: %s \nSize pre lc: %s \nSize post lc: %s",
                decimal(cs->words[0]).c_str(), decimal(cs->words[1]).c_str(), decimal(cs->words[2]).c_str(),
                decimal(cs->words[3]).c_str(), decimal(cs->words[4]).c_str());
        }
        return true;
    });
}

bool ZQRInstance::GetChecksumInfo(uint32_t stream, void *checksum, uint32_t *kind, uint32_t *length)
{
    return guarded_op("ZQRInstance::GetChecksumInfo", [&] {
        StreamUse c = FindStream(stream);
        if (!c) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::GetChecksumInfo: pChannelIO is NULL ");
        ZQRIO *io = c->reader ? (ZQRIO *)c->reader : (ZQRIO *)c->writer;
        io->GetChecksumInfo(checksum, kind, length);
        return true;
    });
}

bool ZQRInstance::GetOpenFileStats(uint32_t stream, uint32_t flags, void *out)
{
    return guarded_op("ZQRInstance::GetOpenFileStats", [&] {
        StreamUse c = FindStream(stream);
        if (!c) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::GetOpenFileStats: pChannelIO is NULL ");
        ZQRIO *io = c->reader ? (ZQRIO *)c->reader : (ZQRIO *)c->writer;
        io->GetOpenFileStats(flags, (zqp_write_stats_t *)out);
        return true;
    });
}

bool ZQRInstance::GetOpenFileReadStats(uint32_t stream, uint32_t flags, void *out)
{
    return guarded_op("ZQRInstance::GetOpenFileReadStats", [&] {
        StreamUse c = FindStream(stream);
        if (!c) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::GetOpenFileReadStats: pChannelIO is NULL ");
        ZQRIO *io = c->reader ? (ZQRIO *)c->reader : (ZQRIO *)c->writer;
        io->GetOpenFileStats(flags, (zqp_read_stats_t *)out);
        return true;
    });
}

bool ZQRInstance::GetZQRInstanceIOStats(uint32_t stream, bool write, void *out)
{
    return guarded_op(
        write ? "ZQRInstance::GetZQRInstanceIOStats:Write" : "ZQRInstance::GetZQRInstanceIOStats:Read", [&] {
            StreamUse c = FindStream(stream);
            if (write) {
                if (!c || !c->writer)
                    ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::GetZQRInstanceIOStats: pChannelIOW is NULL ");
                c->writer->GetIOStats((WriteIOStats *)out);
            } else {
                if (!c || !c->reader)
                    ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::GetZQRInstanceIOStats: pChannelIOR is NULL ");
                c->reader->GetIOStats((ReadIOStats *)out);
            }
            return true;
        });
}

bool ZQRInstance::Cancel(uint32_t stream)
{
    Detail("ZQRInstance::Cancel: canceling current operation on %s (%d)", m_Name.c_str(), (int)stream);
    m_Flushing.store(true);
    return guarded_op("ZQRInstance::Cancel", [&] {
        // Runs on the manager thread while the stream's own thread may close
        // it: the stream is marked under the table lock, so it cannot go meanwhile.
        mtexscope l(m_StreamLock);
        auto it = m_Streams.find(stream);
        ZQRIO *io = nullptr;
        if (it != m_Streams.end())
            io = it->second->direction == 0 ? (ZQRIO *)it->second->reader : (ZQRIO *)it->second->writer;
        if (!io) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::Cancel: pZQRIO is NULL");
        io->Cancel();
        return true;
    });
}

uint32_t ZQRInstance::FileChmod(uint32_t stream, uint32_t mode)
{
    return guarded_op("ZQRInstance::FileChmod", [&] {
        StreamUse c = FindStream(stream);
        if (!c) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::FileChmod: pChannelIO is NULL");
        ZQRIO *io = c->reader ? (ZQRIO *)c->reader : (ZQRIO *)c->writer;
        if (!io) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::FileChmod: pZQRIO is NULL");
        Detail("ZQRInstance::FileChmod: Stream Handle=%d, Chmod=%#o", (int)stream, mode);
        return (uint32_t)zqp_fchmod(io->FileHandle(), mode);
    });
}

uint32_t ZQRInstance::FileTruncate(uint32_t stream, uint64_t length)
{
    return guarded_op("ZQRInstance::FileTruncate", [&] {
        StreamUse c = FindStream(stream);
        if (!c) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::FileTruncate: pChannelIO is NULL");
        ZQRIO *io = c->reader ? (ZQRIO *)c->reader : (ZQRIO *)c->writer;
        if (!io) ZQR_THROW(ZQR_RC_NO_RESOURCE, "ZQRInstance::FileTruncate: pZQRIO is NULL");
        Detail("ZQRInstance::FileTruncate: Stream Handle=%d, Offset=%s", (int)stream,
               decimal(length).c_str());
        return (uint32_t)zqp_ftruncate(io->FileHandle(), length);
    });
}

bool ZQRInstance::GetTransferStats(uint32_t stream, uint64_t *bytes, uint64_t *ticks)
{
    Detail("ZQRInstance::GetTransferStats: stream handle: %d", (int)stream);
    StreamUse c = FindStream(stream);
    if (c && c->direction != 1) return false;
    if (!c || !c->writer) {
        m_Log->Log(1, "ZQRInstance::GetTransferStats: ZQR %s Stream %d: pZQRIO is NULL", m_Name.c_str(),
                   (int)stream);
        return false;
    }
    c->writer->GetTransferStats(bytes, ticks);
    return true;
}
