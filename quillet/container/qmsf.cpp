// The QMSF stream object: its construction and destruction and the write side,
// which turns object announcements and data pieces into QMSF stream bytes.
#include "quillet/container/qmsf.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/platerror.h"
#include "quillet/base/xslots.h"
#include "quillet/options/uapp.h"

#include <exception>
#include <string.h>

using namespace qmsfformat;

namespace
{

// The switch that leaves out metadata end sections (x13 0x2000000).
bool suppressmetaend()
{
    return (debugslot(13) & 0x2000000) != 0;
}

// The pointer returned belongs to keep and is valid until keep is changed, so each number printed
// in one call needs a ustring of its own.
const char *img(int64_t v, ustring &keep)
{
    keep = int64_image(v);
    return keep.c_str();
}

} // namespace

bool qmsf::tracing()
{
    return (debugslot(11) & 0x800000) != 0;
}

bool qmsf::calltracing()
{
    return (debugslot(11) & 0x1000000) != 0;
}

qmsf::qmsf(const fileref &transport, uint64_t flags, int media, bool cacheenabled) : stream(transport)
{
    init(flags, media, cacheenabled);
    bool transporterror = false;
    try {
        transporterror = stream.get() != nullptr && stream->iserror(0);
    } catch (...) { // a transport that throws is in error
        transporterror = true;
    }
    if (transporterror) {
        failed = true;
    } else if (parsing == generate) {
        // Exactly one direction has to be set: flags 0x1 generates, 0x2 parses, and 0x0 or 0x3
        // marks the object failed, after which gen returns without writing and readhdr gives
        // false.
        failed = true;
    }
}

qmsf::qmsf(uint64_t flags, int media, bool cacheenabled)
{
    init(flags, media, cacheenabled);
    if (parsing == generate) failed = true;
}

void qmsf::init(uint64_t f, int m, bool cache)
{
    flags = f;
    generate = (f & 0x1) != 0;
    parsing = (f & 0x2) != 0;
    fullpath = (f & 0x1000) != 0;
    magic3 = (f & 0x2000) != 0;
    // state follows the object being written: 2 and 3 are a directory whose begin part is open,
    // without and with metadata, 4 that part closed, 5 a file begun, 6 its data, 7 its metadata, 8
    // a file ended, 10 a directory ended and 11 the stream terminated.
    state = 1;
    failed = false;
    terminated = false;
    streamoffset = 0;
    multisection = false;
    peeked = false;
    peekedtype = 0;
    peekedlength = 0;
    asdf_bytes = 0;
    asdf_align = 0;
    metatype = 0;
    metanumber = -1;
    metasect = 0;
    media = m;
    objpos = 0;
    cacheenabled = cache;
    cachehits = 0;
    cachesaved = 0;
    objectsopened = 0;
    seekcachehits = 0;
    seeks = 0;
    ioerror = false;
}

qmsf::~qmsf()
{
    // An exception that leaves a destructor ends the program, so the query is guarded. The
    // destructor reports cache figures and does not call close_stream.
    bool seekable = false;
    try {
        seekable = stream.get() != nullptr && stream->isseekable();
    } catch (...) { // a transport that throws cannot seek
        seekable = false;
    }
    if (cacheenabled && seekable) {
        ustring a, b, c, d, e;
        uapp::outputprint(
            3,
            "Closing container: opened %s file(s) (%s cache hit(s), saving %s bytes read) and seeked "
            "%s time(s) (%s cache hit(s))",
            img((int64_t)objectsopened, a), img((int64_t)cachehits, b), img((int64_t)cachesaved, c),
            img((int64_t)seeks, d), img((int64_t)seekcachehits, e));
        if (!objcache.empty()) {
            int64_t asdfentries = 0;
            for (const auto &entry : objcache)
                asdfentries += (int64_t)entry.second->asdfmap.size();
            uapp::outputprint(3,
                              "%s item(s) remaining in object cache, %s item(s) remaining in asdf info cache",
                              img((int64_t)objcache.size(), a), img(asdfentries, b));
        }
    }
}

void qmsf::setioerror(const char *what)
{
    // Only the first error is traced and its text kept. ioerror then stays set, and appendstep
    // writes nothing more.
    if (!ioerror) {
        debug::print("qmsf::append stream error at offset %s: %s", int64_image(streamoffset).c_str(), what);
        ioerrortext = what != nullptr ? what : "";
    }
    ioerror = true;
}

bool qmsf::appendstep(const fileref &piece)
{
    return appendstep(&piece, nullptr, 0);
}

// Takes either a file piece or, when piece is null, a plain byte range. Without a transport it
// only counts and reports success, so offsets can be worked out with no output.
bool qmsf::appendstep(const fileref *piece, const unsigned char *bytes, uint32_t size)
{
    // The offset counts the piece even when it does not reach the stream, so
    // the offsets handed out stay those of an intact stream.
    int64_t n = piece != nullptr ? (int64_t)piece->size64() : (int64_t)size;
    streamoffset += n;
    if (ioerror) return false;
    if (stream.get() == nullptr) return true;
    try {
        if (n > 0 && piece != nullptr)
            stream.append_fileref(*piece);
        else if (n > 0)
            stream->append(bytes, size);
        if (stream->iserror(0)) setioerror("the transport reports an error");
    } catch (const unix_exception &e) {
        setioerror(strerror(e.error()));
    } catch (const std::exception &e) {
        setioerror(e.what());
    } catch (...) { // a transport may be any file: all it raises is an I/O failure
        setioerror("unknown exception");
    }
    return !ioerror;
}

bool qmsf::pad4()
{
    // The amount follows from the stream offset here, while skip_section works it out from the
    // section length. Both agree only as long as section bodies start at offsets that need no
    // padding themselves, so a new kind of output has to keep that alignment.
    uint32_t n = padding(streamoffset);
    if (n == 0) return !ioerror;
    xdrbuf b;
    b.put_zeros(n);
    return appendstep(b);
}

bool qmsf::gen_asdfhdr(uint32_t typevers, uint64_t length)
{
    if (calltracing()) {
        ustring k;
        debug::print("%s typevers=%d, len=%s", KP_FUNC, (int)typevers, img((int64_t)length, k));
    }
    if (failed) return false;
    xdrbuf b;
    b.put_asdf_hdr(typevers, length);
    return appendstep(b);
}

bool qmsf::gen_sfh(const genelement &element)
{
    if (failed) return false;
    ustring name = element.name;
    // The full-path form swaps the plain name for the path image. A directory "a/b" is written as
    // "a/b/", and one with an empty path as "/".
    if (fullpath) {
        name = element.pathimage;
        // A directory's path carries its trailing separator in this form.
        if (element.isdir && (name.empty() || name.c_str()[name.length() - 1] != '/'))
            name = ustring::sprintf("%s/", name.c_str());
    }
    xdrbuf b;
    b.put_sfhead(make_sfhead(name, element.nominalsize, fullpath || magic3));
    return appendstep(b);
}

bool qmsf::gen_marker(uint32_t typevers, const genelement &element)
{
    bool ok = gen_asdfhdr(typevers, markerlength(typevers));
    xdrbuf b;
    b.put_marker(typevers, element.inode64);
    // appendstep stands before the && so that it runs even when the header step failed:
    // streamoffset has to count the marker either way.
    return appendstep(b) && ok;
}

bool qmsf::gen_record(genelement &element)
{
    // A record already present is written as it is; flattening fills only an empty one. The
    // section header gives the unpadded size, and pad4 adds the rest.
    if (element.source != nullptr && element.record.get() == nullptr)
        element.source->flatten(element.record, true);
    bool ok = gen_asdfhdr(asdf_record, element.record.size64());
    ok = appendstep(element.record) && ok;
    return pad4() && ok;
}

bool qmsf::gen_object(genelement &element, bool ascend)
{
    bool ok;
    if (element.isdir) {
        if (!ascend) {
            ok = gen_marker(asdf_begindir, element);
            ok = gen_record(element) && ok;
            // The directory's begin part stays open so that metadata sections can follow; gen,
            // appendobj or endsavefile closes it later with gen_endsavefile(4).
            state = 2;
        } else {
            ok = gen_marker(asdf_enddir, element);
            ok = gen_record(element) && ok;
            state = 9;
            gen_endsavefile(10);
        }
    } else if (!ascend) {
        ok = gen_marker(asdf_beginfile, element);
        ok = gen_record(element) && ok;
        state = 5;
    } else {
        ok = gen_marker(asdf_endfile, element);
        // A file whose content hash is known once its data is stored closes
        // with its record, as a directory does, and so does one whose data
        // the container padded with zeros (its record marked internal, so
        // that a reader tells); others close as they always did.
        if (element.source != nullptr &&
            (!element.source->gethash().isnull() || element.source->isinternal()))
            ok = gen_record(element) && ok;
        state = 8;
        gen_endsavefile(8);
    }
    return ok && !ioerror;
}

bool qmsf::gen_meta(int64_t length)
{
    // The section type is what the last gen call left in metasect. When that call announced no
    // metadata, nothing is written and the answer is false.
    if (metasect != asdf_meta && metasect != asdf_metacont && metasect != asdf_metaend) return false;
    // The triple is part of the section body: the length in the header is the payload plus
    // metatriple_len, while asdf_bytes in gen_data counts the payload alone.
    bool ok = gen_asdfhdr(metasect, (uint64_t)length + metatriple_len);
    xdrbuf b;
    b.put_metatriple(metatype, metanumber);
    return appendstep(b) && ok;
}

// Announces one object or one part of it; out receives the offset at which that part starts. For
// metadata nothing but an end section is written here: the header of an opening or continued
// section waits for gen_data or reserveasdfdata, which know the length.
bool qmsf::gen(genelement *element, int64_t size, bool ascend, bool meta, bool cont, int64_t &out)
{
    if (tracing()) {
        ustring k;
        debug::print("%s(%s, %s) ascend %d, meta %d, continue %d, state %d", KP_FUNC,
                     element != nullptr ? element->name.c_str() : "", img(size, k), ascend ? 1 : 0,
                     meta ? 1 : 0, cont ? 1 : 0, (int)state);
    }
    metasect = 0;
    // A failed object or a null element counts as done: the result is true, nothing is written and
    // out keeps the caller's value.
    if (failed || element == nullptr) return true;
    if (meta) element->headflags |= headflag_meta;

    // The element's flag decides, not the argument: an element that already carries the bit takes
    // this branch with meta false too.
    if (element->headflags & headflag_meta) {
        // The meta info of a named type other than "error" goes into the triple.
        if (element->metatype >= 0 && element->metatype <= 5 && element->metatype != 1) {
            // For other types the triple keeps the values of an earlier call, or 0 and -1 when
            // there was none.
            metatype = (uint32_t)element->metatype;
            metanumber = element->metanumber;
        }
        out = streamoffset;
        if (ascend) {
            metasect = asdf_metaend;
            if (!suppressmetaend()) gen_meta(0);
            return !ioerror;
        }
        // Only a note for gen_meta. Moving to state 3 for a directory or 7 for a file makes the
        // next gen_data or reserveasdfdata open a metadata section instead of a data section.
        metasect = cont ? asdf_metacont : asdf_meta;
        if (state == 2 || state == 3)
            state = 3;
        else if (state == 5 || state == 6 || state == 7)
            state = 7;
        return !ioerror;
    }

    // Has to come before out is taken, since the end section moves streamoffset.
    if (state == 2 || state == 3) gen_endsavefile(4);
    out = streamoffset;
    // A continued object gets no new header or record. A file goes back to state 5 so that the
    // next piece opens a data section even after metadata in state 7.
    if (cont) {
        if (!element->isdir && !ascend) state = 5;
        return !ioerror;
    }
    bool ok = true;
    // A file's end is the one case without this header. In the full-path form the header is all
    // that is written, with no marker or record after it.
    if (element->isdir || !ascend) ok = gen_sfh(*element);
    if (!fullpath) return gen_object(*element, ascend);
    if (!element->isdir && !ascend) state = 5;
    return ok;
}

// A section can arrive in pieces: asdf_bytes is what is left of the open one, and 0 means a header
// is due. With total 10 and pieces of 4 and 6, the first call writes a header for 10 and leaves 6;
// the second brings it to 0 and pads. With total -1 a piece that opens a section is the whole of
// it.
bool qmsf::gen_data(int64_t offset, int64_t total, const fileref &data)
{
    int64_t n = (int64_t)data.size64();
    if (asdf_bytes == 0) {
        if (state == 3 || state == 7) {
            gen_meta(n);
            // A metadata section holds exactly this piece: its header says n.
            asdf_bytes = n;
        } else {
            int64_t length = total != -1 ? total : n;
            gen_asdfhdr(datatype_for((uint64_t)length), (uint64_t)length);
            state = 6;
            if (tracing()) {
                ustring k;
                debug::print("%s new asdfhdr data section size = %s", KP_FUNC, img(length, k));
            }
        }
        if (asdf_bytes == 0) asdf_bytes = total != -1 ? total : n;
    }
    if (tracing()) {
        ustring a, b, c, d;
        debug::print("%s(%s, %s, %s, %s), state %d", KP_FUNC, img(offset, a), img(total, b),
                     img(asdf_bytes, c), img(n, d), (int)state);
    }
    if (n > asdf_bytes) {
        // More than the section header announced would shift every later
        // section; the stream is unusable from here.
        ustring a, b;
        debug::print("%s %s bytes given, only %s announced", KP_FUNC, img(n, a), img(asdf_bytes, b));
        setioerror("more data than announced");
        return false;
    }
    if (n > 0) {
        appendstep(data);
        asdf_bytes -= n;
    }
    if (asdf_bytes == 0) pad4();
    return !ioerror;
}

// Writes the section header now and hands out a slice for the body, to be filled later. The length
// has to be final, since the header already carries it. size appears only in the trace.
bool qmsf::reserveasdfdata(fileref &out, int64_t size, int64_t length)
{
    if (tracing()) {
        ustring a, b;
        debug::print("%s(%s, %s), state %d", KP_FUNC, img(size, a), img(length, b), (int)state);
    }
    if (state == 3 || state == 7) {
        gen_meta(length);
    } else {
        gen_asdfhdr(datatype_for((uint64_t)length), (uint64_t)length);
        state = 6;
    }
    if (length > 0) {
        // The slice is cut before streamoffset moves, so it starts at the first body byte. On an
        // error out is left null while the offset still advances, as in appendstep.
        out.reset(nullptr);
        if (!ioerror && stream.get() != nullptr) {
            try {
                out.create_fileslice6464(stream, streamoffset, length);
            } catch (const std::exception &e) {
                out.reset(nullptr);
                setioerror(e.what());
            } catch (...) { // a transport may be any file: all it raises is an I/O failure
                out.reset(nullptr);
                setioerror("unknown exception");
            }
        }
        streamoffset += length;
        pad4();
    } else {
        out.reset(nullptr);
    }
    // The reservation covers the whole body, so the next gen_data call has to start with a new
    // header.
    asdf_bytes = 0;
    asdf_align = 0;
    return !ioerror;
}

void qmsf::gen_endsavefile(uint32_t next)
{
    if (tracing()) debug::print("%s(%d), state %d", KP_FUNC, (int)next, (int)state);
    // The end section has length 0 and the zero word after it is outside that length, which is why
    // skip_to_end reads four more bytes after skipping the section.
    gen_asdfhdr(ASDF_END, 0);
    xdrbuf b;
    b.put_u32(0);
    appendstep(b);
    state = next;
}

bool qmsf::endsavefile()
{
    if (state != 2 && state != 3) return false;
    gen_endsavefile(4);
    return true;
}

bool qmsf::appendobj(const fileref &data, int64_t &out)
{
    // An open directory part is closed first, so that out is the offset of data itself and not of
    // an end section.
    if (state == 2 || state == 3) gen_endsavefile(4);
    out = streamoffset;
    return appendstep(data);
}

bool qmsf::append(const fileref &data)
{
    return appendstep(data);
}

void qmsf::terminate()
{
    xdrbuf b;
    b.put_u32(0);
    appendstep(b);
    state = 11;
}

void qmsf::close_stream()
{
    if (stream.get() == nullptr) return;
    try {
        if (stream->closeable() && !stream->isclosed()) stream->close();
    } catch (const std::exception &e) {
        setioerror(e.what());
    } catch (...) { // a transport may be any file: all it raises is an I/O failure
        setioerror("unknown exception while closing");
    }
}

int64_t qmsf::reserved_bytes_pending()
{
    if (stream.get() == nullptr) return 0;
    int64_t tail = (int64_t)stream->tailoffset();
    // A tail of 0 is taken as nothing written yet and gives 0. Otherwise 5000 laid out with the
    // tail at 3000 gives 2000.
    if (tail == 0) return 0;
    if (streamoffset < tail && tracing()) {
        ustring a, b;
        debug::print("%s !(streamoffset:%s >= mystream.tailoffset():%s)", KP_FUNC, img(streamoffset, a),
                     img(tail, b));
    }
    return streamoffset - tail;
}

bool qmsf::seekable() const
{
    try {
        return stream.get() != nullptr && stream->isseekable();
    } catch (...) { // a transport that throws cannot seek
        return false;
    }
}

bool qmsf::readbytes(void *dst, uint32_t n)
{
    xdrreader r(stream);
    bool ok;
    try {
        ok = r.readn(dst, n);
    } catch (...) { // a read that throws failed: the result says so
        ok = false;
    }
    // Added on failure too: a read that stops part way has still moved the transport.
    streamoffset += r.consumed();
    return ok;
}

bool qmsf::skipbytes(uint64_t n)
{
    if (n == 0) return true;
    if (seekable()) {
        int64_t target = streamoffset + (int64_t)n;
        int64_t landed;
        try {
            landed = stream->seek(target);
        } catch (...) { // a seek that throws failed: -1 says so
            landed = -1;
        }
        // streamoffset follows where the transport landed, even when that is not the target; the
        // result is then false.
        if (landed >= 0) streamoffset = landed;
        return landed == target;
    }
    unsigned char buf[4096];
    while (n > 0) {
        // A transport that cannot seek is read through instead: 10000 bytes go as 4096, 4096 and
        // 1808.
        uint32_t m = n < sizeof buf ? (uint32_t)n : (uint32_t)sizeof buf;
        if (!readbytes(buf, m)) return false;
        n -= m;
    }
    return true;
}

bool qmsf::readhdr(uint32_t &typevers, int64_t &length)
{
    bool ok = false;
    if (!failed) {
        xdrreader r(stream);
        asdf_hdr h;
        try {
            ok = r.get_asdf_hdr(h);
        } catch (...) { // a read that throws failed: the result says so
            ok = false;
        }
        streamoffset += r.consumed();
        // A length beyond the signed range cannot describe bytes of any stream,
        // nor can one whose body and padding would end past the largest
        // offset: skipping or seeking over it would carry the offsets past it.
        if (ok && h.length > (uint64_t)INT64_MAX) ok = false;
        // The test before this one bounds the length to the signed range, so the unsigned sum here
        // cannot wrap. With streamoffset at 100, length and padding together may reach INT64_MAX -
        // 100.
        if (ok && h.length + padding((int64_t)h.length) > (uint64_t)(INT64_MAX - streamoffset)) ok = false;
        if (ok) {
            typevers = h.typevers;
            length = (int64_t)h.length;
        }
    }
    if (tracing()) debug::print("qmsf::parse header returns %d", ok ? 0 : -1);
    return ok;
}

bool qmsf::peekhdr(uint32_t &typevers, int64_t &length)
{
    // The header is read once and kept, with streamoffset already past it. A repeated peek returns
    // the same values, and nexthdr hands them out before it reads again.
    if (!peeked) {
        if (!readhdr(peekedtype, peekedlength)) return false;
        peeked = true;
    }
    typevers = peekedtype;
    length = peekedlength;
    return true;
}

bool qmsf::nexthdr(uint32_t &typevers, int64_t &length)
{
    if (peeked) {
        peeked = false;
        typevers = peekedtype;
        length = peekedlength;
        return true;
    }
    return readhdr(typevers, length);
}

bool qmsf::skip_section(uint32_t expected)
{
    uint32_t t;
    int64_t l;
    if (!nexthdr(t, l)) return false;
    if (t != expected) {
        if (quiet)
            debug::print("Skipping ASDF section type (0x%x) doesn't match expected type (0x%x)", t, expected);
        else
            uapp::outputprint(2, "Skipping ASDF section type (0x%x) doesn't match expected type (0x%x)", t,
                              expected);
    }
    // The length leaves the padding out, so it is added here to land on the next header.
    if (l > 0 && !skipbytes((uint64_t)l + padding(l))) {
        if (quiet)
            debug::print("Unable to skip ASDF data for section type (0x%x)", t);
        else
            uapp::outputprint(2, "Unable to skip ASDF data for section type (0x%x)", t);
        return false;
    }
    return true;
}

void qmsf::skip_to_end()
{
    uint32_t t;
    int64_t l;
    // Peeking keeps the header for skip_section, which fetches it through nexthdr. At asdf_endfile
    // the loop stops without consuming it, so the next header the caller gets is the file's end
    // marker.
    while (peekhdr(t, l)) {
        if (t == ASDF_END) {
            skip_section(ASDF_END);
            unsigned char checksum[4];
            readbytes(checksum, 4);
            return;
        }
        if (t == asdf_endfile) return;
        ustring a, b;
        if (quiet)
            debug::print("Skipping asdf section 0x%x, size %s, offset %s", t, img(l, a),
                         img(streamoffset, b));
        else
            uapp::outputprint(2, "Skipping asdf section 0x%x, size %s, offset %s", t, img(l, a),
                              img(streamoffset, b));
        if (!skip_section(t)) return;
    }
}

int64_t qmsf::seek(int64_t offset, int whence)
{
    if (!parsing || failed || !seekable()) return -1;
    int64_t target;
    if (whence == 0)
        target = offset;
    else if (whence == 1)
        target = streamoffset + offset;
    else
        return -1;
    if (target < 0) return -1;
    int64_t landed;
    try {
        landed = stream->seek(target);
    } catch (...) { // a seek that throws failed: -1 says so
        landed = -1;
    }
    // What was known about the old place is dropped, above all a peeked header, which nexthdr
    // would otherwise return for the new place. When the seek fails all of it is kept.
    if (landed >= 0) {
        streamoffset = landed;
        state = 8;
        asdf_bytes = 0;
        asdf_align = 0;
        objpos = 0;
        peeked = false;
        objdep = udirelemp();
        metadep = udirelemp();
    }
    return landed;
}

bool qmsf::gen(udirelem *element, int64_t size, bool ascend, bool meta, bool cont, int64_t &out)
{
    // The cast picks the genelement overload, where null is handled; passing element itself would
    // make this function call itself without end.
    if (element == nullptr) return gen(static_cast<genelement *>(nullptr), size, ascend, meta, cont, out);
    // The element itself carries the metadata bit, as the reader will see it.
    if (meta && !failed) element->setheadflags(element->getheadflags() | headflag_meta);
    genelement g;
    g.name = element->getname();
    g.isdir = element->isdir();
    // Only the full-path form writes the path.
    if (fullpath) g.pathimage = element->getpath().image('/');
    g.nominalsize = element->file_size();
    g.inode64 = element->get_inode64();
    // Through source, gen_record flattens the record and gen_object asks for the hash. g lives
    // only for this call, so a record flattened into it is not kept for the next one.
    g.source = element;
    g.headflags = (uint32_t)element->getheadflags();
    ucontainer::metainfo info{-1, -1};
    if (element->getmetadata(info)) {
        g.metatype = info.type;
        g.metanumber = info.number;
    }
    return gen(&g, size, ascend, meta, cont, out);
}
