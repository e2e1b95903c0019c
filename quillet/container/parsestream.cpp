/*
 * Reads a backup stream from a descriptor or a memory buffer and splits it into entries and their
 * data. getentry returns a pushed-back entry if there is one; otherwise readandparseheader skips
 * the padding of the previous entry, reads blocks through getdata and passes them to the tar or
 * ovqtar parser chosen by the format code. readdata then delivers the object's bytes and presents
 * gaps between extents as zeros. Both readers go through lowread and advance bytepos and alignpos
 * together, and align2blocksize relies on alignpos. The base class also interprets the source's
 * header flags and tracks the newest change date.
 */
#include "quillet/container/parsestream.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/exitcode.h"
#include "quillet/base/runstage.h"
#include "quillet/base/streamdesc.h"
#include "quillet/base/xslots.h"
#include "quillet/container/paxrec.h"
#include "quillet/options/uapp.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace
{
bool running()
{
    return RunStage::notbeyond(RunStage::RSTAGE_RUNNING);
}

struct formatname {
    int32_t code;
    const char *name;
};
// Several names may share a code, and name() returns the first match, so the order of the rows
// matters: 4 gives "ndmp-qlx", not "ovqtar", and 9 gives "ndmp-netapp", not "dump".
const formatname formatnames[] = {
    {0, "none"},      {1, "tar"},        {4, "ndmp-qlx"},    {4, "ovqtar"},    {5, "pax"},
    {7, "oqpax"},     {8, "savestream"}, {9, "ndmp-netapp"}, {9, "dump"},      {10, "ndmp-garnetta"},
    {10, "garnetta"}, {11, "qmsf"},      {12, "raw"},        {13, "ndmp-zfs"}, {13, "zfs"},
    {14, "tidewrit"},
};

// The text is in UTC. A time that cannot be converted gives an empty string, not an error.
ustring timetext(uint64_t t)
{
    time_t v = (time_t)t;
    struct tm tmv;
    char buf[64];
    if (gmtime_r(&v, &tmv) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv) == 0)
        return ustring();
    return ustring(buf);
}
} // namespace

namespace streamformat
{
// Case is ignored. An unknown name gives -1, which is not a code in the table; 0 is taken by
// "none".
int32_t fromname(const ustring &n)
{
    for (const formatname &f : formatnames)
        if (n.equalnocase(ustring(f.name))) return f.code;
    return -1;
}

// Codes without a row, such as 2, 3 or 6, give an empty string.
ustring name(int32_t code)
{
    for (const formatname &f : formatnames)
        if (f.code == code) return ustring(f.name);
    return ustring();
}
} // namespace streamformat

// ---- parsestream_base ----

parsestream_base::parsestream_base(int32_t format) : formatcode(format) {}

parsestream_base::~parsestream_base() = default;

// The base knows no input of its own, so the only entry it can return is one that was pushed back.
bool parsestream_base::getentry(DIRELEMp &element, fileref &altdata, fileref &stubdata)
{
    return poppushback(element, altdata, stubdata);
}

// There is room for one entry: a second call before the pop replaces the first. The element is
// copied, so the caller may go on changing or drop its own.
void parsestream_base::pushback(const DIRELEMp &element, const fileref &altdata, const fileref &stubdata)
{
    pushedback = true;
    pushelement = DIRELEMp(element.get() ? new DIRELEM(*element.get()) : nullptr);
    pushalt = altdata;
    pushstub = stubdata;
}

// The arguments are left untouched when nothing is waiting. After a hand-over the slots are
// emptied so that this object does not hold on to the entry's buffers.
bool parsestream_base::poppushback(DIRELEMp &element, fileref &altdata, fileref &stubdata)
{
    if (!pushedback) return false;
    pushedback = false;
    element = pushelement;
    altdata = pushalt;
    stubdata = pushstub;
    pushelement = DIRELEMp();
    pushalt = fileref();
    pushstub = fileref();
    return true;
}

// Hands the target over once; a second call returns an empty reference until a new one is set.
fileref parsestream_base::takelinktarget()
{
    fileref t = linktarget;
    linktarget = fileref();
    return t;
}

// Reports a hole without filling the buffer: the result is 0 and data becomes a zero file of the
// hole's length, which may exceed count. A plain 0 with data left alone means that no bytes came.
// The previous mode is restored, so an ordinary readdata call afterwards behaves as before.
int64_t parsestream_base::readwithholes(void *buffer, int64_t count, fileref &data)
{
    bool was = zerofillmode;
    zerofillmode = true;
    int64_t n = readdata(buffer, count);
    if (n >= 0 && zerofilled) {
        data.create_filezero((uint32_t)n);
        n = 0;
    }
    zerofillmode = was;
    return n;
}

int64_t parsestream_base::getdata(int64_t, fileref &, const char *)
{
    return 0;
}

// Only records the error; it stops nothing. The count keeps growing while the text is that of the
// latest error.
void parsestream_base::set_error(const ustring &text)
{
    debug::print("%s(\"%s\")", KP_FUNC, text.c_str());
    errorcount++;
    lasterror = text;
}

// Also for callers that took bytes from the input themselves. Both positions must move, or the
// padding computed by align2blocksize would be wrong.
void parsestream_base::bytes_externally_read(int64_t n)
{
    debug::print("%s bytepos:%s->%s, alignpos:%s->%s", KP_FUNC, int64_image(bytepos).c_str(),
                 int64_image(bytepos + n).c_str(), int64_image(alignpos).c_str(),
                 int64_image(alignpos + n).c_str());
    bytepos += n;
    alignpos += n;
}

// Makes the current place the new origin for padding. bytepos is left alone and goes on counting
// from the start of the stream.
void parsestream_base::zero_alignpos()
{
    debug::print("%s %s -> 0", KP_FUNC, int64_image(alignpos).c_str());
    alignpos = 0;
}

// Reads and drops bytes up to the next multiple of blocksz. With alignpos 1300 and blocks of 512
// the rest is 276, so 236 bytes are read and alignpos becomes 1536. An aligned position reads
// nothing. A shortfall is reported only while the run is still active.
void parsestream_base::align2blocksize()
{
    if (!do_padding) return;
    int64_t r = alignpos % blocksz;
    if (r <= 0) return;
    fileref pad;
    int64_t want = blocksz - r;
    int64_t got = getdata(want, pad, "padd1");
    if (got < want && running())
        uapp::outputprint(1, "<7671>Failed padding (alignment) stream read (requested=%ld, read=%ld)",
                          (long)want, (long)got);
}

// -1 means no cap, and lower values are folded into it. Large values are cut to INT32_MAX because
// the field has 32 bits.
void parsestream_base::set_maxzerofill(int64_t value)
{
    if (value < -1) value = -1;
    if (value > INT32_MAX) value = INT32_MAX;
    maxzero = (int32_t)value;
}

// Refused once bytes have been counted, because the positions would then mix two sources.
bool parsestream_base::setmemorysource(const fileref &buf)
{
    if (bytepos > 0) {
        uapp::outputprint(
            1, "Cannot set a parsestream data source using a memory region once you have begun stream "
               "processing.");
        return false;
    }
    memsource = buf;
    mempos = 0;
    return true;
}

// A memory source takes priority and fd is then ignored. The result may be shorter than asked for:
// 0 is the end and a negative value an error, so callers that need a full block have to loop as
// getdata does.
int64_t parsestream_base::lowread(int fd, void *buffer, int64_t length)
{
    if (memsource.get() != nullptr) {
        int64_t left = (int64_t)memsource.size64() - mempos;
        int64_t n = std::min(length, left);
        if (n <= 0) return 0;
        memsource.get()->getslice64(mempos, (uint32_t)n, buffer);
        mempos += n;
        return n;
    }
    if (fd < 0) return -1;
    for (;;) {
        ssize_t n = ::read(fd, buffer, (size_t)std::min<int64_t>(length, INT32_MAX));
        // A read interrupted by a signal before any data arrived is repeated, otherwise getdata
        // would take it for a broken stream.
        if (n < 0 && errno == EINTR) continue;
        return (int64_t)n;
    }
}

// The bytes are read only to move past them; info is dropped on return. The amount comes from the
// element, while size appears just in the message. Padding is switched on so that the next
// align2blocksize also skips the filler behind the object.
bool parsestream_base::readsysteminfo(int64_t size, DIRELEM &element)
{
    fileref info;
    int64_t n = getdata((int64_t)element.file_size(), info, "sysinfo");
    if (n == (int64_t)element.file_size()) {
        do_padding = true;
        return true;
    }
    uapp::outputprint(1, "<7673>Unable to read systeminfo object of size %lu, received %ld",
                      (unsigned long)size, (long)n);
    return false;
}

// Acts on the flag bits sent by the data source. False means that the entry was used up here, as a
// message or as system information; true means that the caller should go on with it as an ordinary
// entry.
bool parsestream_base::init(DIRELEM &element, paxrec &attributes, int64_t size)
{
    uint64_t head = 0;
    attributes.getulong(ustring("ORUVEL.headflags"), head);
    debug::print("%s   HEADFLAGS name:%s desend:%d cont:%d ascend:%d", KP_FUNC,
                 element.getpath().unix_image().c_str(), (int)(head & 1), (int)((head >> 7) & 1),
                 (int)((head >> 1) & 1));
    if (head & 0x20) {
        uint64_t level = 3;
        attributes.getulong(ustring("ORUVEL.messagelevel"), level);
        // Levels above 7 fall back to 3, the same value that is preset for a missing level.
        int channel = level > 7 ? 3 : (int)level;
        ustring text;
        uint64_t code = 0;
        // A text message takes precedence; the numeric code is looked at only when there is no
        // text.
        if (attributes.gettext(ustring("ORUVEL.message"), text)) {
            uapp::outputprint(channel, "<40000>Received the following message from data source: %s",
                              text.c_str());
        } else if (attributes.getulong(ustring("ORUVEL.message.oqerrorcode"), code)) {
            if (code >= 10001 && code <= 10027) {
                // Maps the source's codes to exit codes by a fixed distance: 10001 becomes 151 and
                // 10027 becomes 177. These codes also start termination of the run, unlike code
                // 101, which is only reported.
                unsigned ec = (unsigned)(code - 9850);
                RunStage::current().startTermination(ec, ustring("received error from data source"), true);
                uapp::outputprint(channel, "<40001>Received error '%s' (%d) from data source",
                                  exitcode_text(ec).c_str(), (int)ec);
            } else if (code == 101) {
                uapp::outputprint(channel, "<40002>Data source unable to open '%s'",
                                  element.getpath().unix_image().c_str());
            } else if (code == 102) {
                RunStage::current().startTermination(171, ustring("incorrect stored-on pool specified"),
                                                     true);
                uapp::outputprint(channel,
                                  "<40003>Incorrect Stored-on pool specified.  Could not create snapshot.");
            } else {
                uapp::outputprint(channel, "<40004>Received error code %lu from data source",
                                  (unsigned long)code);
            }
        } else {
            uapp::outputprint(1, "<7304>Error processing file '%s' message from data source",
                              element.getpath().unix_image().c_str());
        }
        return false;
    }
    if ((head & 0x10) && (options & 2) == 0) {
        // A failed read does not consume the entry: it falls through to the remaining flags and is
        // returned as an ordinary one.
        if (readsysteminfo(size, element)) return false;
    }
    // Sets bit 0x20 and clears 0x10 in one step, leaving the other bits alone: 0x11 becomes 0x21.
    if (head & 0x04) element.set_extattr3((uint8_t)((element.get_extattr3() | 0x20) & ~0x10));
    if (head & 0x40) element.set_internal();
    return true;
}

// A start of 0 switches the check for future timestamps off. Otherwise the limit lies 86400
// seconds after it.
void parsestream_base::setstartlimit(uint64_t start)
{
    futurestart = start;
    futurelimit = start ? start + 24 * 3600 : 0;
}

// A time later than the start is reported and left out of maxchanged, so that one bad timestamp
// cannot push the maximum ahead and hide later changes. With a start of 1000 the limit is 87400: a
// time of 87400 still gets the milder message, 87401 the stronger one, and 1000 itself is counted
// normally.
void parsestream_base::update_changed_date(uint64_t t, const DIRELEM &element)
{
    if (futurestart != 0 && futurestart < t) {
        ustring when = timetext(t), start = timetext(futurestart);
        ustring p = element.getpath().unix_image();
        if (t > futurelimit)
            uapp::outputprint(
                2,
                "The timestamp (%s) for '%s' is  more than 24 hours in the future relative to the start "
                "time of the backup (%s).  Check for possible filesystem corruption.  This "
                "file/directory will be sent again during the next backup since it is being excluded "
                "from the calculation of 'maximum changed date'",
                when.c_str(), p.c_str(), start.c_str());
        else
            uapp::outputprint(
                3,
                "The timestamp (%s) for '%s' is in the future relative to the start time of the backup "
                "(%s).  Check for possible filesystem corruption; this could be a false-positive due to "
                "clock synchronization between replication source and target machines, or time "
                "differences between the backup start and when the snapshot is taken.  This "
                "file/directory will be sent again during the next backup since it is being excluded "
                "from the calculation of 'maximum changed date'",
                when.c_str(), p.c_str(), start.c_str());
        return;
    }
    maxchanged = std::max(maxchanged, t);
}

// Keeps the low 32 bits of the larger date and adds a marker bit above them, so the two kinds of
// key cannot collide. A date of 5 gives 4294967301 for the first kind and 8589934597 for the
// second.
ustring parsestream_base::changed_date_key(bool second) const
{
    uint64_t larger = std::max(maxchanged, seconddate);
    uint64_t key = (larger & 0xffffffffULL) + (second ? (1ULL << 33) : (1ULL << 32));
    return ustring::sprintf("%llu", (unsigned long long)key);
}

// ---- parsestream ----

parsestream::parsestream(const ustring &input, int32_t format, int32_t blocksize, int openoptions,
                         int32_t opts, const ustring &tee)
    : parsestream_base(format)
{
    // Smaller sizes, zero and negative ones included, are raised to 512. This also protects the
    // modulo in align2blocksize from a zero divisor.
    if (blocksize < 512) {
        uapp::outputprint(2, "<7242>Invalid blocksize specified (%d), changed to %d", blocksize, 512);
        blocksize = 512;
    }
    blocksz = blocksize;
    options = opts;
    if (input.length() == 0) {
        fd = 0;
    } else {
        // The name is tried as a stream descriptor first and as a plain file path second. If both
        // fail, fd stays negative and the object still exists; reads then fail unless a memory
        // source is set.
        fd = uwrapper::open_streamdesc(input, false, openoptions);
        if (fd < 0) fd = ::open(input.c_str(), O_RDONLY);
        if (fd < 0) uapp::outputprint(1, "<6977>Could not open input stream '%s'", input.c_str());
    }
    issocket = input.issocketdesc();
    if (tee.length() > 0) teefd = uwrapper::open_streamdesc(tee, true, openoptions);
    debug::print("%s:parsestream fd=%d, format=%d, blocksize=%d", __func__, fd, format, blocksz);
}

parsestream::~parsestream()
{
    if (memsource.get() != nullptr) return;
    uapp::outputprint(3, "<7238>Stream complete: %s bytes read from stream",
                      ustring::fromdouble(0, (double)bytepos).c_str());
    // Standard input stays open for the process.
    if (fd > 0) {
        int rc = ::close(fd);
        if (rc != 0)
            debug::print("%s close(fd:%d) returned %d: %s", KP_FUNC, fd, rc, strerror(errno));
        else
            debug::print("%s close(fd:%d) returned %d", KP_FUNC, fd, rc);
    }
    if (teefd > 0) {
        debug::print("%s  close(fd_input_tee=%d)", KP_FUNC, teefd);
        ::close(teefd);
    }
}

bool parsestream::getentry(DIRELEMp &element, fileref &altdata, fileref &stubdata)
{
    // A pushed-back entry must come first, since the stream has already moved past its header.
    if (poppushback(element, altdata, stubdata)) return true;
    return readandparseheader(element, altdata, stubdata);
}

// Cursor and offset belong to the previous object's extents, so both return to the start with the
// new list.
void parsestream::setextents(const dataextents &e)
{
    extents = e;
    cursor = 0;
    objdataoff = 0;
}

// Tries to read exactly size bytes, looping over short reads. The buffer keeps its full size even
// when fewer bytes arrive, so callers must go by the returned count. A size of 0 or less, or above
// INT32_MAX, gives 0 and an empty buffer.
int64_t parsestream::getdata(int64_t size, fileref &buffer, const char *label)
{
    buffer = fileref();
    if (size <= 0 || size > INT32_MAX) return 0;
    buffer.create_filemem_quiet((uint32_t)size);
    unsigned char *p = buffer.data();
    if (p == nullptr) {
        buffer = fileref();
        return 0;
    }
    bool trace = (debugslot(2) & 0x2000) != 0;
    if (trace) debug::print("%s read(fd:%d, size:%ld, desc:%s)", KP_FUNC, fd, (long)size, label);
    int64_t got = 0;
    while (got < size && running()) {
        if (debugslot(26) & 2) {
            debug::print("%s SLOWREAD wait %d milliseconds for read of %ld bytes for %s", KP_FUNC, 10000,
                         (long)size, label);
            usleep(10000 * 1000);
        }
        int64_t n = lowread(fd, p + got, size - got);
        if (n > 0) {
            // The copy is best effort: a failed write is logged and reading goes on.
            if (teefd > 0 && ::write(teefd, p + got, (size_t)n) < 0)
                debug::print("%s tee write failed", KP_FUNC);
            got += n;
            continue;
        }
        if (n == 0) {
            // This flag is what ends the loop in readandparseheader. A clean end gives no error
            // here; the caller judges by the count.
            hitendofstream = true;
            break;
        }
        set_error(ustring::sprintf("Stream I/O read error - %s", strerror(errno)));
        hitendofstream = true;
        // An error ends the run only if earlier calls had already consumed bytes. bytepos does not
        // yet include this call's bytes, so a failure in the very first read is recorded without
        // starting termination.
        if (bytepos > 0 && running()) {
            set_error(ustring("Found unexpected end of stream"));
            RunStage::current().startTermination(EXIT_MISC, ustring("unexpected end of stream"), true);
            uapp::outputprint(
                1,
                "<7670>Found unexpected end of stream bytepos:%s, requested:%ld of '%s' data, read:%ld "
                "bytes, error:%s",
                int64_image(bytepos).c_str(), (long)size, label, (long)got, lasterror.c_str());
        }
        break;
    }
    if (trace)
        debug::print("%s read %ld out of %ld bytes, bytepos:%s->%s", KP_FUNC, (long)got, (long)size,
                     int64_image(bytepos).c_str(), int64_image(bytepos + got).c_str());
    bytes_externally_read(got);
    return got;
}

// Serves one stretch per call, either hole or data, so a result below count is normal and callers
// must call again. Without extents it is a plain read.
int64_t parsestream::readdata(void *buffer, int64_t count)
{
    if (fd < 0 && memsource.get() == nullptr) return -1;
    if (count < 0) count = 0;
    int64_t hole = -1; // bytes of a hole at objdataoff, -1 when data lies there
    int64_t want = count;
    const std::vector<dataextent> &list = extents.extents();
    if (!list.empty()) {
        // The cursor only walks forward, which suits sequential reading. It starts over when the
        // offset lies before the current extent or the list was used up.
        if (cursor >= list.size() || objdataoff < list[cursor].offset) cursor = 0;
        while (cursor < list.size() && objdataoff >= list[cursor].offset + list[cursor].length)
            cursor++;
        // With extents {100,50} and {300,20}, offset 0 lies in a hole of 100 bytes, while at
        // offset 130 at most 20 bytes are read, so that the read does not run into the next
        // extent's data.
        if (cursor < list.size()) {
            const dataextent &e = list[cursor];
            if (objdataoff < e.offset)
                hole = e.offset - objdataoff;
            else
                want = std::min(want, e.offset + e.length - objdataoff);
        } else {
            // Behind the last extent, zero-fill mode reports what is left up to the file size: 80
            // bytes at offset 320 of 400. Ordinary mode has no end here and keeps giving zeros, so
            // the caller has to stop at the object's size.
            hole = zerofillmode ? std::max<int64_t>(0, extents.get_filesize() - objdataoff) : count;
        }
    }
    int64_t result;
    if (hole >= 0) {
        // In this mode the buffer is not touched and count does not limit the result. Only maxzero
        // does: a hole of 100 with a cap of 30 is reported as 30, and the rest follows in later
        // calls.
        if (zerofillmode) {
            if (maxzero != -1) hole = maxzero <= 0 ? 0 : std::min<int64_t>(hole, maxzero);
            zerofilled = true;
            result = hole;
        } else {
            result = std::min(count, hole);
            if (buffer == nullptr)
                result = 0;
            else
                memset(buffer, 0, (size_t)result);
        }
    } else {
        result = want > 0 ? lowread(fd, buffer, want) : 0;
        zerofilled = false;
    }
    // The offset moves across holes as well as data, otherwise the next call would find the same
    // hole again.
    if (result >= 0) {
        bytes_externally_read(result);
        objdataoff += result;
        if (teefd >= 1 && result > 0 && !zerofilled && buffer != nullptr) {
            debug::print("%s ::write(fd_input_tee( %d, , %ld )", KP_FUNC, teefd, (long)result);
            ssize_t w = ::write(teefd, buffer, (size_t)result);
            debug::print("%s ::write(fd_input_tee( %d, , %ld )=%ld", KP_FUNC, teefd, (long)result, (long)w);
        }
    }
    return result;
}

int parsestream::parse_tar_header(const fileref &block, DIRELEMp &element, fileref &altdata)
{
    return parseheader_tar(block, element, altdata);
}

bool parsestream::parse_ovqtar_header(const fileref &block, DIRELEMp &element, fileref &altdata, bool &isstub)
{
    return parseheader_ovqtar(block, element, altdata, isstub);
}

bool parsestream::readandparseheader(DIRELEMp &element, fileref &altdata, fileref &stubdata)
{
    // The buffers of an earlier entry must not travel with this one: a stale
    // alternate-data marker would make the caller read file data as records.
    altdata = fileref();
    stubdata = fileref();
    // The previous entry's data may end inside a block; its filler must go before the next header
    // is read.
    align2blocksize();
    bool result = false;
    bool stubpending = false;
    while (!hitendofstream && running()) {
        // While a stub waits, the start stays at the stub's header, so that stub and following
        // entry count as one entry.
        if (!stubpending) entry_start = bytepos;
        fileref block;
        int64_t n = getdata(blocksz, block, "header");
        // Nothing was read, so there is nothing to parse; the loop condition notices the end that
        // getdata flagged.
        if (n < 1) continue;
        if (n < blocksz)
            uapp::outputprint(1, "<7672>Invalid header in readandparseheader (request=%ld, read=%ld)",
                              (long)blocksz, (long)n);
        element = DIRELEMp();
        if (formatcode == streamformat::TAR || formatcode == streamformat::PAX ||
            formatcode == streamformat::OQPAX || formatcode == streamformat::GARNETTA) {
            int flag = parse_tar_header(block, element, altdata);
            // These flags mark blocks that yield no entry of their own; 'g' is the global header
            // of the pax format. Their buffer is dropped and their filler skipped before the next
            // header is read.
            if (flag == 255 || flag == 'g') {
                altdata = fileref();
                align2blocksize();
                continue;
            }
            if (hitendofstream) {
                // Keeps reading after the end was flagged so that trailing blocks are consumed.
                // The bound of 4095 blocks, 2096640 bytes at a block size of 512, keeps this from
                // going on without limit.
                if (formatcode == streamformat::GARNETTA) {
                    int blocks = 0;
                    fileref more;
                    while (blocks < 4095 && getdata(blocksz, more, "header") > 0)
                        blocks++;
                    debug::print("%s %d blocks of data (zeros) read after EOF flagged", KP_FUNC, blocks + 1);
                }
                result = false;
            } else {
                result = flag != 0;
            }
        } else if (formatcode == streamformat::OVQTAR) {
            bool isstub = false;
            result = parse_ovqtar_header(block, element, altdata, isstub);
            // A stub entry belongs to the entry behind it. Its buffer moves to stubdata, and
            // altdata is cleared so that the real entry does not inherit it; then the loop fetches
            // that entry's header.
            if (result && isstub) {
                if (stubpending) debug::print("%s found two or more ovqtar stub entries in a row!", KP_FUNC);
                stubdata = altdata;
                altdata = fileref();
                stubpending = true;
                continue;
            }
            if (result && stubpending && element.get() != nullptr)
                debug::print("%s '%s' preceeded by ovqtar stub entry '@ovqtar-offattrs'", KP_FUNC,
                             element->getpath().unix_image().c_str());
        } else {
            result = false;
        }
        if (element.get() != nullptr) maxchanged = std::max<uint64_t>(maxchanged, element->base_mtime());
        if (result) break;
        // For the formats parsed above, a block without a result leads to the next one until an
        // entry or the end turns up. For other formats no parser is called here, so the loop stops
        // after one block.
        if (formatcode != streamformat::TAR && formatcode != streamformat::PAX &&
            formatcode != streamformat::OQPAX && formatcode != streamformat::GARNETTA &&
            formatcode != streamformat::OVQTAR)
            break;
    }
    // The object's data begins behind the header, so readdata has to count from 0 again.
    objdataoff = 0;
    return result;
}
