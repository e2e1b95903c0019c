// zqr_trace: the operation trace of an appliance container writer. Every
// write, synthesis, checksum marker, progress point and statistic of one
// container becomes a fixed 32-byte entry; the entries are collected in
// memory and handed block by block to output handlers, which append them to
// their destination. The trace opens with an XML header and is framed in
// nested sections.
//
// Entry layout (all fields little-endian): byte 0 the entry type, byte 1 the
// value form (1 in a statistics entry whose values are hundredths), bytes 2-3
// the time since the last time mark in units of 1,024 x 100 ns, then the
// payload at fixed offsets; unused bytes are zero. A 48-bit field is its high
// 16 bits followed by its low 32 bits, with no padding.
//
// The typed record operations that writers call are in zqrmgr/zqr_tracerecords.h;
// the reader of a trace image is zqrmgr/zqr_tracereader.h.
//
// Thread safety: a trace belongs to one writer and is used from that writer's
// thread; it takes no lock. The counted handle lets record builders keep it
// alive while they add an entry. It never throws to its callers: a failure
// disables it, and a disabled trace accepts no more entries.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"

#include <stdint.h>
#include <string.h>
#include <utility>
#include <vector>

// Entry types.
enum zqr_trace_type : uint8_t {
    trace_padding = 0,
    trace_timestamp = 1,
    trace_write = 2,
    trace_begin_checksum = 3,
    trace_synth = 4,
    trace_end_checksum = 5,
    trace_synth_extent = 6,
    trace_backup_progress = 7,
    trace_stats = 8,
    trace_begin_section = 9,
    trace_end_section = 10,
    trace_buffer = 11,
    trace_virtual_synth_info = 12,
};

// Payload sizes by entry type, as the header lists them.
const uint32_t ZQR_TRACE_ENTRY_SIZE = 32;
extern const uint8_t zqr_trace_payload_size[13];

// Section identifiers.
enum zqr_trace_section : uint16_t {
    section_unknown = 0,
    section_file = 1,
    section_header64k = 2,
    section_header = 3,
    section_data = 4,
    section_summary = 5,
    section_associated_stream = 6,
    section_virtual_synth = 7,
};

// Sources of a buffer entry.
enum zqr_trace_buffer_source : uint16_t {
    buffer_header = 1,
    buffer_caller = 2,
    buffer_stream_association = 3,
};

// The format version the begin-section entries carry and the header names.
const uint16_t ZQR_TRACE_VERSION = 4;
// Largest data a buffer entry carries.
const uint32_t ZQR_TRACE_MAX_BUFFER = 65536;

// One 32-byte entry with typed accessors at byte offsets.
struct trace_entry {
    uint8_t b[32]; // the entry's bytes, little-endian fields

    trace_entry() { memset(b, 0, sizeof b); }
    explicit trace_entry(uint8_t type) : trace_entry() { b[0] = type; }
    uint8_t type() const { return b[0]; }
    uint16_t delta() const { return get16(2); }

    void put8(int at, uint8_t v) { b[at] = v; }
    void put16(int at, uint16_t v);
    void put32(int at, uint32_t v);
    // High 16 bits, then low 32 bits; bits above 48 are dropped.
    void put48(int at, uint64_t v);
    void put64(int at, uint64_t v);
    uint8_t get8(int at) const { return b[at]; }
    uint16_t get16(int at) const;
    uint32_t get32(int at) const;
    uint64_t get48(int at) const;
    uint64_t get64(int at) const;
};

// A destination of trace blocks. The trace owns its handlers.
class zqr_trace_output
{
  public:
    virtual ~zqr_trace_output() = default;
    // Appends a block of whole entries; false when it could not.
    virtual bool write_block(const fileref &block) = 0;
};

// Appends trace blocks to a file on local disk (created 0640 when missing).
class zqr_trace_file_output : public zqr_trace_output
{
  public:
    explicit zqr_trace_file_output(const ustring &path);
    ~zqr_trace_file_output() override;
    bool write_block(const fileref &block) override;

  private:
    ustring path; // the trace file
    int fd;       // open on the first block; -1 before or after a failure
};

class zqr_trace : public countptr
{
  public:
    // The trace of the file directory/fileName; writes nothing yet.
    zqr_trace(const ustring &directory, const ustring &fileName);
    // Closes every section, flushes and deletes the handlers.
    ~zqr_trace() override;
    zqr_trace(const zqr_trace &) = delete;
    zqr_trace &operator=(const zqr_trace &) = delete;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Appends handler (owned); null is ignored.
    void add_output_handler(zqr_trace_output *handler);
    // Self test, header and the opening of the operations section; false
    // (and disabled) without handlers or when the self test or header fails.
    bool initialize(uint32_t pluginId, uint32_t checksumKind);
    // Opens section 3 with the XML header in it.
    bool write_header(uint32_t pluginId, uint32_t checksumKind);
    // Stamps entry's time delta and appends it (a timestamp goes first when
    // the delta overflows).
    void push_entry(trace_entry &entry);
    // A buffer entry followed by data's first length bytes in raw entries;
    // false when disabled or length exceeds 65,536 (the trace stays enabled).
    bool push_buffer(uint16_t source, uint16_t traceType, uint16_t payloadType, const fileref &data,
                     uint32_t length);
    bool begin_section(uint16_t id);
    // Closes the innermost section; the outermost one only when forced.
    bool end_section(bool force);
    // A timestamp (or padding) entry placed ahead of entry (may be null).
    void push_timestamp(trace_entry *entry);
    void push_padding(trace_entry *entry);
    // Hands the pending entries to every handler.
    void flush();

    bool isdisabled() const { return disabled; }
    int64_t bytes() const { return position; }
    size_t opensections() const { return sections.size(); }
    const ustring &directoryName() const { return directory; }
    const ustring &name() const { return fileName; }
    // The "source" attribute of the header: directory/fileName with double
    // slashes reduced, or the file name alone.
    ustring source() const;

    // The clock in 100-ns units (filetimenow unless replaced); tests replace it.
    static int64_t (*clock)();
    // Entries per flushed block (131,072 unless replaced).
    void setflushthreshold(int32_t entries) { flushThreshold = entries; }

  private:
    // Appends entry as it is, with no time stamp.
    void append(const trace_entry &entry);
    // An entry inserted ahead of an end-section entry moves it by 32 bytes.
    void adjustforinsert(trace_entry *entry);
    int32_t threshold() const { return flushThreshold - flushExcess; }
    void log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    bool diagnostics;                                // the writer's own diagnostics
    ustring directory, fileName;                     // where the trace goes
    int32_t flushThreshold;                          // entries per block
    int32_t reserveEntries;                          // room reserved for pending
    int32_t flushExcess;                             // entries past the threshold in the last block
    bool disabled;                                   // the trace has stopped
    int64_t lastTimeMark;                            // latest timestamp or begin-section time
    int64_t position;                                // bytes produced so far
    int64_t lastEndPosition;                         // position at the latest section end
    std::vector<std::pair<int32_t, int64_t>> sections; // open sections: identifier, start
    std::vector<zqr_trace_output *> handlers;        // owned
    std::vector<trace_entry> pending;                // not yet flushed
};
typedef refcounter<zqr_trace> zqr_tracep;
