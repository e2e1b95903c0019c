// zqr_trace: the entry format, the writer with its sections, time marks and
// blocks, the XML header, and the local-disk output handler.
#include "zqrmgr/zqr_trace.h"

#include "quillet/base/debug.h"
#include "quillet/base/filetime.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "quillet/base/xml_message.h"
#include "quillet/options/uapp.h"
#include "zqrmgr/zqr_tracerecords.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

const uint8_t zqr_trace_payload_size[13] = {0, 8, 12, 6, 22, 16, 24, 12, 28, 13, 19, 14, 18};

namespace
{

const int32_t FLUSH_THRESHOLD = 131072;
const int32_t RESERVE_ENTRIES = 133120;
const uint32_t DIAGNOSTICS_BIT = 0x20000000; // bit 29 of the appliance diagnostics word

int64_t engine_clock()
{
    return (int64_t)filetimenow();
}

ustring decimal(uint64_t v)
{
    return ustring::sprintf("%llu", (unsigned long long)v);
}

const char *checksum_kind_name(uint32_t kind)
{
    switch (kind) {
    case 0:
        return "none";
    case 1:
        return "xor";
    case 2:
        return "crc32";
    default:
        return "unknown";
    }
}

} // namespace

// ---- entries ----

void trace_entry::put16(int at, uint16_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

void trace_entry::put32(int at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

void trace_entry::put48(int at, uint64_t v)
{
    put16(at, (uint16_t)(v >> 32));
    put32(at + 2, (uint32_t)v);
}

void trace_entry::put64(int at, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

uint16_t trace_entry::get16(int at) const
{
    return (uint16_t)(b[at] | (b[at + 1] << 8));
}

uint32_t trace_entry::get32(int at) const
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | b[at + i];
    return v;
}

uint64_t trace_entry::get48(int at) const
{
    return ((uint64_t)get16(at) << 32) | get32(at + 2);
}

uint64_t trace_entry::get64(int at) const
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | b[at + i];
    return v;
}

// ---- the local-disk handler ----

zqr_trace_file_output::zqr_trace_file_output(const ustring &p) : path(p), fd(-1) {}

zqr_trace_file_output::~zqr_trace_file_output()
{
    if (fd >= 0) close(fd);
}

bool zqr_trace_file_output::write_block(const fileref &block)
{
    if (fd < 0) fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    const unsigned char *p = block.data();
    size_t left = block.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= (size_t)n;
    }
    return true;
}

// ---- the writer ----

int64_t (*zqr_trace::clock)() = engine_clock;

zqr_trace::zqr_trace(const ustring &dir, const ustring &file)
    : diagnostics(((uint32_t)debugslot(25) & DIAGNOSTICS_BIT) != 0), directory(dir), fileName(file),
      flushThreshold(FLUSH_THRESHOLD), reserveEntries(RESERVE_ENTRIES), flushExcess(0), disabled(false),
      lastTimeMark(clock()), position(0), lastEndPosition(0)
{
    log("zqr_trace::ctor");
}

zqr_trace::~zqr_trace()
{
    log("zqr_trace::dtor");
    while (!sections.empty())
        end_section(true);
    flush();
    for (zqr_trace_output *h : handlers)
        delete h;
}

MEMMAN_POOLED(zqr_trace)

void zqr_trace::log(const char *fmt, ...)
{
    if (!diagnostics) return;
    va_list ap;
    va_start(ap, fmt);
    debug::printv(fmt, ap);
    va_end(ap);
}

ustring zqr_trace::source() const
{
    if (directory.empty()) return fileName;
    return ustring::sprintf("%s/%s", directory.c_str(), fileName.c_str()).replaceall("//", "/");
}

void zqr_trace::add_output_handler(zqr_trace_output *handler)
{
    if (handler) handlers.push_back(handler);
}

void zqr_trace::append(const trace_entry &entry)
{
    pending.push_back(entry);
    position += ZQR_TRACE_ENTRY_SIZE;
}

void zqr_trace::adjustforinsert(trace_entry *entry)
{
    if (!entry || entry->type() != trace_end_section) return;
    entry->put64(7, entry->get64(7) + ZQR_TRACE_ENTRY_SIZE);
    entry->put64(15, entry->get64(15) + ZQR_TRACE_ENTRY_SIZE);
    lastEndPosition = position;
}

void zqr_trace::push_timestamp(trace_entry *entry)
{
    if (disabled) return;
    lastTimeMark = clock();
    trace_entry t(trace_timestamp);
    t.put64(4, (uint64_t)lastTimeMark);
    append(t);
    adjustforinsert(entry);
}

void zqr_trace::push_padding(trace_entry *entry)
{
    if (disabled) return;
    append(trace_entry(trace_padding));
    adjustforinsert(entry);
}

void zqr_trace::push_entry(trace_entry &entry)
{
    if (disabled) return;
    int64_t d = (clock() - lastTimeMark) >> 10;
    if (d > 65535) {
        int32_t n = (int32_t)pending.size(), t = threshold();
        if (n == t - 1) {
            push_padding(&entry);
            flush();
        } else if (n >= t) {
            flush();
        }
        push_timestamp(&entry);
        d = 0;
    }
    // A clock that went backwards gives no negative delta.
    entry.put16(2, (uint16_t)(d < 0 ? 0 : d));
    append(entry);
    if ((int32_t)pending.size() >= threshold()) {
        flush();
        push_timestamp(nullptr);
    }
}

bool zqr_trace::push_buffer(uint16_t source, uint16_t traceType, uint16_t payloadType, const fileref &data,
                            uint32_t length)
{
    if (disabled) return false;
    if (length > ZQR_TRACE_MAX_BUFFER) {
        log("zqr_trace::push_buffer: Buffer length is too big! %d > %d", (int)length, (int)ZQR_TRACE_MAX_BUFFER);
        return false;
    }
    if (length > data.size()) length = data.size();
    uint32_t padded = (length + 31) / 32 * 32;
    if ((int32_t)pending.size() == threshold() - 1) {
        push_padding(nullptr);
        flush();
        push_timestamp(nullptr);
    }
    trace_entry e(trace_buffer);
    e.put16(4, source);
    e.put16(6, traceType);
    e.put16(8, payloadType);
    e.put32(10, length);
    e.put32(14, padded);
    push_entry(e);
    if (disabled) return false;
    std::vector<unsigned char> bytes(padded, 0);
    if (length) {
        if (data.data())
            memcpy(bytes.data(), data.data(), length);
        else
            data->getslice(0, length, bytes.data());
    }
    for (uint32_t at = 0; at < padded; at += 32) {
        trace_entry raw;
        memcpy(raw.b, bytes.data() + at, 32);
        append(raw);
    }
    if ((int32_t)pending.size() >= threshold()) {
        flush();
        push_timestamp(nullptr);
    }
    return true;
}

bool zqr_trace::begin_section(uint16_t id)
{
    if (disabled) return true;
    sections.emplace_back(id, position);
    lastTimeMark = clock();
    trace_entry e(trace_begin_section);
    e.put8(4, 1);
    e.put16(5, ZQR_TRACE_VERSION);
    e.put16(7, id);
    e.put64(9, (uint64_t)lastTimeMark);
    push_entry(e);
    return true;
}

bool zqr_trace::end_section(bool force)
{
    if (sections.empty() || (sections.size() == 1 && !force)) return true;
    if (lastEndPosition == 0) lastEndPosition = position;
    std::pair<int32_t, int64_t> s = sections.back();
    sections.pop_back();
    if (disabled) return true;
    trace_entry e(trace_end_section);
    e.put8(4, 1);
    e.put16(5, (uint16_t)s.first);
    e.put64(7, (uint64_t)(position - s.second));
    e.put64(15, (uint64_t)(position - lastEndPosition));
    lastEndPosition = position;
    push_entry(e);
    return true;
}

void zqr_trace::flush()
{
    if (pending.empty()) return;
    size_t count = pending.size();
    try {
        fileref block;
        block.create_filemem((uint32_t)(count * ZQR_TRACE_ENTRY_SIZE));
        memcpy(block.data(), pending.data(), count * ZQR_TRACE_ENTRY_SIZE);
        pending.clear();
        bool ok = true;
        for (zqr_trace_output *h : handlers)
            ok = h->write_block(block) && ok;
        if (ok) {
            flushExcess = (int32_t)count > flushThreshold ? (int32_t)count - flushThreshold : 0;
        } else {
            flushExcess = 0;
            disabled = true;
        }
    } catch (...) { // a trace is a diagnostic: any failure turns it off, not the run
        log("zqr_trace::flush: Unhandled unknown exception caught for file %s", source().c_str());
        pending.clear();
        disabled = true;
    }
}

bool zqr_trace::initialize(uint32_t pluginId, uint32_t checksumKind)
{
    try {
        if (handlers.empty()) {
            log("zqr_trace::initialize: No output handlers specified");
            return false;
        }
        if (!zqr_trace_selftest()) {
            disabled = true;
            return false;
        }
        pending.reserve((size_t)reserveEntries);
        begin_section(section_file);
        bool ok = write_header(pluginId, checksumKind);
        begin_section(section_data);
        push_timestamp(nullptr);
        return ok;
    } catch (...) { // a trace is a diagnostic: any failure turns it off, not the run
        log("zqr_trace::initialize: Unhandled unknown exception caught for file %s", source().c_str());
        disabled = true;
        return false;
    }
}

bool zqr_trace::write_header(uint32_t pluginId, uint32_t checksumKind)
{
    xml_messagep top(new xml_message(ustring("zqrtrace")));
    xml_messagep header(new xml_message(ustring("header")));
    header->setattr("version", decimal(ZQR_TRACE_VERSION));
    header->setattr("little_endian", ustring("1"));
    header->setattr("source", source());
    header->setattr("checksumtype", ustring(checksum_kind_name(checksumKind)));

    xml_messagep client(new xml_message(ustring("client_info")));
    output *o = output::global();
    uapp *app = uapp::application();
    buildinfo fallback(o ? o->appname() : ustring(), 0);
    const buildinfo &b = app ? app->build : fallback;
    client->setattr("name", o ? o->appname() : b.appname);
    client->setattr("version", b.appversion);
    client->setattr("platform", b.osname);
    client->setattr("processor", b.processortype);
    client->setattr("plugin_id", decimal(pluginId));

    xml_messagep sizes(new xml_message(ustring("entry_info")));
    const char *names[] = {"entry_size",         "timestamp_size",       "write_size",         "begin_checksum_size",
                           "synth_size",         "end_checksum_size",    "synth_extent_size",  "backup_progress_size",
                           "stats_size",         "begin_section_size",   "end_section_size",   "buffer_size",
                           "virtual_synth_info_size"};
    sizes->setattr(names[0], decimal(ZQR_TRACE_ENTRY_SIZE));
    for (int type = 1; type <= trace_virtual_synth_info; type++)
        sizes->setattr(names[type], decimal(zqr_trace_payload_size[type]));

    header->children.push_back(client);
    header->children.push_back(sizes);
    top->children.push_back(header);

    begin_section(section_header);
    ustring text = top->simage(ustring("\n"), true);
    fileref data;
    data.create_filemem_string(text);
    if (!push_buffer(buffer_header, 0, 2, data, text.length())) {
        log("zqr_trace::write_header: Trace header failed");
        disabled = true;
        return false;
    }
    return end_section(false);
}
