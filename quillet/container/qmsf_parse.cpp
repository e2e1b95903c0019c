// The read side of the QMSF stream object: objects and their data, seeks
// inside an object, and the object cache that makes a second visit to an
// object, or a jump into a large file, cost one seek.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/xslots.h"
#include "quillet/container/qmsf.h"
#include "quillet/options/uapp.h"

#include <algorithm>
#include <stdint.h>
#include <string.h>

using namespace qmsfformat;

namespace
{

// The switch that keeps end entries without locations (x31 0x100000).
bool endwithoutlocation()
{
    return (debugslot(31) & 0x100000) != 0;
}

// The most a single count read from the stream may ask for: a save-file
// string, an element record, one piece of data handed out. A larger count
// is a damaged stream, never an allocation.
const uint32_t maxcount = 64u * 1024u * 1024u;

// Head flag masks the reader rewrites.
const uint64_t flags_structure = 0xC03; // descend, ascend, continue, meta

uint32_t be32(const unsigned char *b)
{
    // The first byte is widened before the shift, since a plain int shifted left by 24 could reach
    // the sign bit. The bytes 00 00 9D 00 give 0x9D00, the begin-file marker.
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

uint64_t be64(const unsigned char *b)
{
    return (uint64_t)be32(b) << 32 | be32(b + 4);
}

int64_t pad(int64_t n)
{
    // The outer % 4 turns the 4 that a multiple of 4 would give into 0: n = 8 gives 0 and n = 5
    // gives 3.
    return (4 - n % 4) % 4;
}

ustring img(int64_t v)
{
    return int64_image(v);
}

ustring imageof(const udirelemp &e)
{
    return e.get() != nullptr ? e->xmlimage() : ustring("NULL");
}

// The empty parent path every record is read under, made once and never
// destroyed, so that no record pays for a path of its own to pass.
const upath &noparent()
{
    static const upath *none = new upath();
    return *none;
}

udirelemp copyof(const udirelemp &e)
{
    if (e.get() == nullptr) return udirelemp();
    // A separate element, because parse changes flags and sizes in place on the elements it hands
    // out. Sharing the handle would let those changes reach the cached entry.
    return udirelemp(new udirelem(*e.get()));
}

} // namespace

// ---------------------------------------------------------------- cache images

ustring qmsf::objinfo::asdfinfo::image() const
{
    return ustring::sprintf("[containeroff=%s, length=%s]", img(containeroff).c_str(), img(length).c_str());
}

ustring qmsf::objinfo::image() const
{
    return ustring::sprintf("['%s' objdep:%p metadep:%p streamoffset:%s asdf_bytes:%s asdf_align:%s]",
                            objdep.get() != nullptr ? objdep->getname().c_str() : "", (void *)objdep.get(),
                            (void *)metadep.get(), img(streamoffset).c_str(), img(asdf_bytes).c_str(),
                            img(asdf_align).c_str());
}

// ---------------------------------------------------------------- low-level reads

int64_t qmsf::transportremaining() const
{
    uint64_t total;
    try {
        total = stream.get() != nullptr ? stream->size64() : 0;
    } catch (...) { // a transport that throws has no length it can tell
        total = 0;
    }
    // A transport that cannot tell its length (a pipe) answers 0.
    if (total == 0) return -1;
    // At or past the end the answer is 0, which must stay distinct from -1, the unknown length:
    // countfits refuses a nonzero count on 0 but lets it through on -1, leaving the read itself to
    // find the end.
    if ((int64_t)total <= streamoffset) return 0;
    return (int64_t)total - streamoffset;
}

bool qmsf::countfits(uint64_t n) const
{
    // The cap is tested first, so the cast to int64_t below works on at most 64 MiB and cannot
    // turn negative.
    if (n > maxcount) return false;
    int64_t remaining = transportremaining();
    return remaining < 0 || (int64_t)n <= remaining;
}

bool qmsf::readu32(uint32_t &v)
{
    unsigned char b[4];
    if (!readbytes(b, 4)) return false;
    v = be32(b);
    return true;
}

bool qmsf::readu64(uint64_t &v)
{
    uint32_t hi, lo;
    // The operands run left to right, so the high word is read first. If the low word is short, v
    // keeps its old value although four bytes are already gone from the stream.
    if (!readu32(hi) || !readu32(lo)) return false;
    v = (uint64_t)hi << 32 | lo;
    return true;
}

bool qmsf::readopaque(ustring &out)
{
    uint32_t n;
    if (!readu32(n)) return false;
    // The sum is made in 64 bits because n may be 0xFFFFFFFF: its one byte of padding would wrap a
    // 32-bit sum to 0 and get past the check. For n = 5, eight bytes are read and five are kept.
    uint64_t padded = (uint64_t)n + (uint64_t)pad(n);
    if (!countfits(padded)) return false;
    if (n == 0) {
        out = ustring();
        return true;
    }
    // Names and ids are short: they are read through the stack.
    unsigned char small[256];
    // The test is on the padded length: n = 253 pads to 256 and still uses the stack, n = 257 pads
    // to 260 and takes a buffer.
    if (padded <= sizeof small) {
        if (!readbytes(small, (uint32_t)padded)) return false;
        out = ustring((const char *)small, (int)n);
        return true;
    }
    fileref buf;
    buf.create_filemem((uint32_t)padded);
    if (buf.data() == nullptr || !readbytes(buf.data(), (uint32_t)padded)) return false;
    out = ustring((const char *)buf.data(), (int)n);
    return true;
}

int64_t qmsf::seekstream(int64_t offset)
{
    if (stream.get() == nullptr) return -1;
    try {
        return stream->seek(offset);
    } catch (...) { // a seek that throws failed: -1 says so
        return -1;
    }
}

bool qmsf::cacheusable() const
{
    return cacheenabled && seekable();
}

// ---------------------------------------------------------------- save-file header and records

bool qmsf::parse_sfh(sfhead &h, int64_t &start)
{
    // Taken before the first word is read, so start is the offset of the header itself.
    // setlocation stores it in the element, and cache_object uses it as the key that parse looks
    // up on a later visit.
    start = streamoffset;
    uint32_t more;
    terminated = false;
    if (!readu32(more)) return false;
    h.sf_more = (more & 0xFF) != 0;
    if (!h.sf_more) {
        // The stream terminator; a cut one was a short read above.
        terminated = more == 0;
        return false;
    }
    saverec &r = h.sf_saverec;
    // The fixed fields come in two reads, the numbers decoded from them.
    unsigned char b[28];
    if (!readbytes(b, 8)) return false;
    h.sf_magic = be32(b);
    h.sf_chksumtype = be32(b + 4);
    if (calltracing())
        debug::print("qmsf::parse sfh.sf_more: %s, sfh.sf_magic: 0x%x, sfh.sf_chksumtype: %u",
                     h.sf_more ? "true" : "false", h.sf_magic, h.sf_chksumtype);
    // Three u64 fields and a u32 make the 28 bytes. The fields after them vary in length, so they
    // must be read in stream order: each one's count tells where the next begins.
    if (!readbytes(b, 28)) return false;
    r.sr_id = be64(b);
    r.sr_size = be64(b + 8);
    r.sr_savetime = be64(b + 16);
    r.sr_appid = be32(b + 24);
    if (calltracing())
        debug::print(
            "qmsf::parse sfh.sf_saverec.sr_id: %lu, sfh.sf_saverec.sr_size: %lu,                        "
            "           sfh.sf_saverec.sr_savetime: %lu, sfh.sf_saverec.sr_appid: %u",
            (unsigned long)r.sr_id, (unsigned long)r.sr_size, (unsigned long)r.sr_savetime, r.sr_appid);
    if (!readopaque(r.sr_filename)) return false;
    if (calltracing()) debug::print("qmsf::parse sfh.sf_saverec.sr_filename: %s", r.sr_filename.c_str());
    if (!readu32(r.fileid_len)) return false;
    if (calltracing()) debug::print("qmsf::parse sfh.sf_saverec.sr_fid.fileid_len: %u", r.fileid_len);
    if (!readopaque(r.fileid_val)) return false;
    if (calltracing()) debug::print("qmsf::parse sfh.sf_saverec.sr_fid.fileid_val: %s", r.fileid_val.c_str());
    if (!readu32(r.sr_catype)) return false;
    if (calltracing()) debug::print("qmsf::parse sfh.sf_saverec.sr_catype: %u", r.sr_catype);
    if (!readopaque(r.sr_cattr)) return false;
    if (calltracing()) debug::print("qmsf::parse sfh.sf_saverec.sr_cattr");
    return true;
}

bool qmsf::parse_onerecord(udirelemp &element)
{
    uint32_t t;
    int64_t l;
    if (!nexthdr(t, l)) return false;
    // An empty record is refused like a section of another type. For l = 30 the padded length is
    // 32, which is what the body takes from the stream.
    bool ok = t == asdf_record && l > 0;
    uint64_t padded = ok ? (uint64_t)l + (uint64_t)pad(l) : 0;
    if (ok && !countfits(padded)) {
        // Too long for a record, or longer than the stream: pass the body
        // by its length so the sections after it still line up.
        skipbytes(padded);
        ok = false;
    }
    // Decoding goes into a local record, so one that fails halfway leaves element as it was; take
    // runs only after success.
    DIRELEM fresh;
    if (ok) {
        // The record in a buffer of its own length, read there field by
        // field; its padding goes through the stack.
        fileref record;
        record.create_filemem((uint32_t)l);
        unsigned char zeros[4];
        // Body first, then the 0 to 3 padding bytes. The padding must be consumed here too, or the
        // next section header would be read out of step.
        ok = record.data() != nullptr && readbytes(record.data(), (uint32_t)l) &&
             readbytes(zeros, (uint32_t)(padded - (uint64_t)l));
        if (ok) {
            uint64_t pos = 0;
            ok = fresh.initialize(record, pos, noparent(), false);
        }
    }
    if (!ok) {
        if (quiet)
            debug::print("Unable to parse ASDF data for flatten direlem");
        else
            uapp::outputprint(1, "Unable to parse ASDF data for flatten direlem");
        return false;
    }
    // The record replaces the element; where it was found and the head
    // flags (attributes) stay.
    std::shared_ptr<location> where = element->getdataloc();
    element->DIRELEM::take(fresh);
    if (where)
        element->setdataloc(std::move(where));
    else
        element->cleardataloc();
    element->setsize(element->isdir() ? 0 : (int64_t)element->file_size(), true);
    element->setflatten();
    return true;
}

bool qmsf::parse_records(udirelemp &element)
{
    bool found = false;
    uint32_t t;
    int64_t l;
    // Peeking leaves the first section that is neither a record nor a skipped type in place for
    // parse to examine. If several records follow one another, the last one wins. The return value
    // tells whether a record was found; damage is reported separately through failed.
    while (peekhdr(t, l)) {
        if (t == asdf_record) {
            // An element without its record would come back with no
            // attributes of its own: the stream is damaged there.
            if (!parse_onerecord(element)) {
                failed = true;
                break;
            }
            found = true;
        } else if (isskippedtype(t)) {
            if (!skip_section(t)) break;
        } else {
            break;
        }
    }
    return found;
}

bool qmsf::parse_metatriple(uint32_t &type, int64_t &number)
{
    uint64_t one, t, n;
    if (!readu64(one) || !readu64(t) || !readu64(n)) return false;
    // Clamped so that the cast to int in parse cannot give a negative type: 0xFFFFFFFF becomes
    // 0x7FFFFFFF.
    type = t > 0x7FFFFFFF ? 0x7FFFFFFF : (uint32_t)t;
    number = (int64_t)n;
    return true;
}

bool qmsf::skipleftover()
{
    if (asdf_bytes <= 0 && asdf_align <= 0) return true;
    int64_t n = (asdf_bytes > 0 ? asdf_bytes : 0) + (asdf_align > 0 ? asdf_align : 0);
    // The position in the object counts data but not padding. With 10 bytes and 2 of padding left,
    // the stream moves by 12 and objpos by 10.
    objpos += asdf_bytes > 0 ? asdf_bytes : 0;
    asdf_bytes = 0;
    asdf_align = 0;
    return skipbytes((uint64_t)n);
}

// ---------------------------------------------------------------- object cache

void qmsf::cache_object(int64_t start, uint32_t typevers)
{
    if (!cacheusable() || start < 0) return;
    velmo::shared_ptr<objinfo> info = velmo::make_shared<objinfo>();
    info->objdep = copyof(objdep);
    info->metadep = copyof(metadep);
    // By now the header, marker, records and first data header have been consumed, so this is the
    // offset of the first data byte. A later hit seeks straight to it and restores the two
    // counters below, skipping the parsing in between.
    info->streamoffset = streamoffset;
    info->asdf_bytes = asdf_bytes;
    info->asdf_align = asdf_align;
    if (isdatatype(typevers)) {
        velmo::shared_ptr<objinfo::asdfinfo> a = velmo::make_shared<objinfo::asdfinfo>();
        a->containeroff = streamoffset;
        a->length = asdf_bytes;
        a->align = asdf_align;
        info->asdfmap[objpos] = a;
        if (tracing())
            debug::print("qmsf::parse cached asdf info for offset %s in '%s': %s (%s total asdf entries)",
                         img(objpos).c_str(), objdep.get() != nullptr ? objdep->getname().c_str() : "",
                         a->image().c_str(), img((int64_t)info->asdfmap.size()).c_str());
    }
    objectsopened++;
    // An offset already present keeps its first entry.
    objcache.emplace_hint(objcache.lower_bound(start), start, info);
    if (tracing())
        debug::print(
            "qmsf::parse cached object info for container offset %s: %s (%s total objcache entries), ",
            img(start).c_str(), info->image().c_str(), img((int64_t)objcache.size()).c_str());
}

velmo::shared_ptr<qmsf::objinfo> qmsf::currententry()
{
    // A continued part of a file has data offsets of its own, which the
    // entry of the file's first part does not describe.
    if (!cacheenabled || objdep.get() == nullptr || objdep->isdir() || metadep.get() != nullptr ||
        objdep->isContinue())
        return velmo::shared_ptr<objinfo>();
    std::shared_ptr<location> where = objdep->getdataloc();
    if (!where) return velmo::shared_ptr<objinfo>();
    // The element's location is the offset of its save-file header, the same value cache_object
    // used as key. An element whose location is not in the cache yields an empty pointer, and
    // seek_in_object can then only move forward.
    objcachemap::iterator it = objcache.find(where->abs_offset);
    if (it == objcache.end()) return velmo::shared_ptr<objinfo>();
    return it->second;
}

void qmsf::release(int64_t offset)
{
    objcache.erase(offset);
}

// ---------------------------------------------------------------- parse

void qmsf::setlocation(udirelemp &element, int64_t start, const char *what)
{
    element->set_location_at((uint32_t)media, start);
    if (tracing()) debug::print("%s%s", what, img(start).c_str());
}

// Hands out one object per call. Without a current objdep it starts at a save-file header, from
// the cache if possible; otherwise it goes on inside the current save file, where the next section
// decides what comes out. Returns 0 with out set, 1 when no further header could be read, and -1
// on damage. Once failed is set, later calls return -1 at once.
int qmsf::parse(udirelemp &out, unsigned char &ismeta, bool ms)
{
    out = udirelemp();
    ismeta = 0;
    if (failed) return -1;

    bool headerread = false;
    int64_t start = -1;
    sfhead sfh;
    if (objdep.get() == nullptr) {
        // Latched when a new object starts, so calls that continue inside a save file keep the
        // mode it was opened with.
        multisection = ms;
        if (cacheusable()) {
            objcachemap::iterator it = objcache.find(streamoffset);
            if (it != objcache.end()) {
                velmo::shared_ptr<objinfo> entry = it->second;
                int64_t here = streamoffset;
                int64_t landed = seekstream(entry->streamoffset);
                // The entry's state is adopted only if the seek landed exactly on the first data
                // byte; otherwise the counters would describe bytes at another position.
                if (landed == entry->streamoffset) {
                    objectsopened++;
                    cachehits++;
                    // The bytes a hit avoids reading: a header at 1000 whose data starts at 1400
                    // saves 400.
                    cachesaved += (uint64_t)(entry->streamoffset > here ? entry->streamoffset - here : 0);
                    objdep = copyof(entry->objdep);
                    metadep = copyof(entry->metadep);
                    streamoffset = entry->streamoffset;
                    asdf_bytes = entry->asdf_bytes;
                    asdf_align = entry->asdf_align;
                    out = metadep.get() != nullptr ? metadep : objdep;
                    if (tracing())
                        debug::print("%s objcache hit for container offset %s: %s (%s total entries), ",
                                     KP_FUNC, img(here).c_str(), entry->image().c_str(),
                                     img((int64_t)objcache.size()).c_str());
                    ismeta = metadep.get() != nullptr ? 1 : 0;
                    state = 5;
                    objpos = 0;
                    peeked = false;
                    return 0;
                }
                // A seek that left the stream where it was does no harm, and the header is then
                // parsed the ordinary way. Landing elsewhere means the position is lost, so the
                // whole stream is marked failed.
                if (landed != here) {
                    debug::print("%s seek for cache entry failed", KP_FUNC);
                    failed = true;
                    return -1;
                }
            }
        }
        // What is left of the previous object's data, and a save file whose
        // end section was seen but not consumed, come before the next header.
        if (!skipleftover()) return 1;
        if (peeked) skip_to_end();
        // An empty handle gives the same empty element without a copy of one.
        out = udirelemp(new udirelem(DIRELEMp()));
        if (!parse_sfh(sfh, start)) {
            out = udirelemp();
            return 1;
        }
        headerread = true;
    } else {
        // The same handle, not a copy: flag and size changes below also alter objdep.
        out = objdep;
        if (!skipleftover()) {
            objdep = udirelemp();
            metadep = udirelemp();
            return -1;
        }
    }
    uint32_t t;
    int64_t l;
    if (!peekhdr(t, l)) {
        objdep = udirelemp();
        metadep = udirelemp();
        return -1;
    }
    // Taken after the peek, so finding the same offset at the end of the call means that no
    // section was consumed in between.
    int64_t progressmark = streamoffset;
    ismeta = ismetatype(t) ? 1 : 0;
    bool beginfile = false;

    if (ismetatype(t)) {
        uint32_t type;
        int64_t number;
        nexthdr(t, l);
        if (l < (int64_t)metatriple_len || !parse_metatriple(type, number)) return -1;
        // From here l counts metadata bytes only: a body of 101 leaves 77. The triple is a
        // multiple of 4 long, so the padding worked out later from the reduced length is still
        // right, 3 in both cases.
        l -= metatriple_len;
        // The first piece parks the owner in objdep and gives the metadata an element of its own,
        // built from the owner's attributes. Later pieces reuse that element through metadep, so
        // the owner stays available once the metadata has ended.
        if (metadep.get() == nullptr) {
            objdep = out;
            out = udirelemp(new udirelem(static_cast<const DIRELEM &>(*objdep.get())));
            metadep = out;
        } else {
            out = metadep;
        }
        out->set_isdir(false);
        out->setmetadata((int)type, number);
        // The old structure bits go first, or they would pile up: a first piece with 0x801
        // followed by its end would give 0x803 instead of 0x802.
        uint64_t h = out->getheadflags() & ~flags_structure;
        if (t == asdf_meta)
            h |= 0x801;
        else if (t == asdf_metacont)
            h |= 0xC00;
        else
            h |= 0x802;
        out->setheadflags(h);
        if (t == asdf_metaend) {
            metadep = udirelemp();
            uint32_t nt;
            int64_t nl;
            // A directory has no data to follow its metadata, so an end section here closes the
            // whole save file. For a file, objdep is kept and the next call carries on with its
            // sections.
            if (peekhdr(nt, nl) && nt == ASDF_END && objdep.get() != nullptr && objdep->isdir()) {
                objdep = udirelemp();
                // The directory's save file ends here.
                skip_to_end();
                state = 4;
            }
        }
    } else if (metadep.get() != nullptr) {
        // The metadata object ended without its end section.
        out = metadep;
        metadep = udirelemp();
        out->setheadflags((out->getheadflags() & ~flags_structure) | 0x802);
        ismeta = 1;
        // The peeked section has not been consumed, so for a file the next call finds it again,
        // with metadep now empty, and treats it as part of the owner.
        if (objdep.get() == nullptr || !objdep->isdir()) return 0;
        objdep = udirelemp();
        if (t == ASDF_END) {
            skip_to_end();
            state = 4;
        }
        asdf_bytes = 0;
        asdf_align = 0;
        out->setsize(0, true);
        objpos = 0;
        return failed ? -1 : 0;
    } else if (ismarker(t)) {
        skip_section(t);
        bool dirmarker = t == asdf_begindir || t == asdf_enddir;
        if (t == asdf_begindir || t == asdf_beginfile) {
            out->setheadflags(out->getheadflags() | udirelem::headflag_descend);
            setlocation(out, start, "qmsf::parse setting abs_offset_in_container to ");
        } else {
            // Clears descend, ascend and continue before setting ascend, so that an element which
            // went out earlier as a beginning does not keep both marks.
            out->setheadflags((out->getheadflags() & ~(uint64_t)0x403) | udirelem::headflag_ascend);
            if (!endwithoutlocation())
                setlocation(out, start, "qmsf::parse endx setting abs_offset_in_container to ");
            // An end marker finishes the object. Clearing objdep makes the next call look for a
            // new save-file header, while out still holds the element to return.
            objdep = udirelemp();
            metadep = udirelemp();
        }
        if (dirmarker) out->set_isdir(true);
        // Remembers whether the stream had already failed, because the exception for unsafe names
        // may undo only a failure that parse_records itself caused.
        bool earlier = failed;
        bool records = parse_records(out);
        // A record refused for its header's unsafe name: the element goes
        // out under that name so that it is refused by it, as every restore
        // refuses such a name.
        if (failed && !earlier && headerread && !records && !DIRELEM::issafename(sfh.sf_saverec.sr_filename))
            failed = false;
        if (failed) return -1;
        // Without a record the save-file header is the one source of name, path and size. It was
        // read only if this call started the save file, hence the headerread test.
        if (!records && headerread) {
            out->setsize((int64_t)sfh.sf_saverec.sr_size);
            out->setname(sfh.sf_saverec.sr_filename);
            out->DIRELEM::setpath(upath(sfh.sf_saverec.sr_filename, 1));
        }
        if (t == asdf_begindir) out->settag(2);
        if (t == asdf_enddir) out->settag(9);
        // Kept because t is about to be overwritten with the type of the section after the
        // records.
        beginfile = t == asdf_beginfile;
        if (!peekhdr(t, l)) {
            // The object is complete; what follows is damaged or missing.
            t = ASDF_END;
            l = 0;
        }
    } else if (headerread && fullpath) {
        ustring text = sfh.sf_saverec.sr_filename;
        bool dir = false;
        int n = text.length();
        // A trailing slash or backslash marks a directory and is cut off before the name is taken:
        // "/home/a/" becomes "/home/a" with the name "a". The n > 0 test keeps an empty name from
        // being indexed at -1.
        if (n > 0 && (text.c_str()[n - 1] == '/' || text.c_str()[n - 1] == '\\')) {
            dir = true;
            text = ustring(text.c_str(), n - 1);
        }
        out->setname(text.basename());
        upath p(text, 1);
        p.settrailingsep(false);
        out->DIRELEM::setpath(p);
        out->set_isdir(dir);
        out->setsize((int64_t)sfh.sf_saverec.sr_size);
    } else if (!fullpath && !out->isdir()) {
        // A file whose save file opens with neither a marker nor metadata is a later part of one
        // begun elsewhere. It is flagged as continued, and currententry then refuses to use a
        // cache entry for it.
        out->setheadflags((out->getheadflags() & ~(uint64_t)0x401) | udirelem::headflag_continue);
    }

    // Where the object's data stands.
    asdf_bytes = 0;
    asdf_align = 0;
    objpos = 0;
    bool meta = out->isMetadata();
    if (out->isdir() || out->isAscend() || t == asdf_endfile) {
        out->setsize(0, true);
    } else if (meta ? ismetatype(t) : isdatatype(t)) {
        // With several sections to an object, l is the length of the first one alone, so the
        // element's size is left as it stands.
        if (!multisection) out->setsize(l, true);
        asdf_bytes = l;
        asdf_align = pad(l);
    }

    // The object stays current only if the save file may hold more of it. End objects, and
    // directories whose save file ends here, are left out so that the next call reads a fresh
    // header.
    if (objdep.get() == nullptr && !meta && !fullpath && !out->isAscend() && (!out->isdir() || t != ASDF_END))
        objdep = out;

    if (t != ASDF_END) {
        if (out->isdir()) {
            state = out->isAscend() ? 9 : 3;
        } else if (!meta && !ismetatype(t)) {
            // Consumes the peeked data header, so the stream stands on the body that asdf_bytes
            // counts. An end marker directly after the begin marker stays peeked: the file is
            // empty, and the next call hands out its end.
            if (t != asdf_endfile || out->isAscend()) {
                uint32_t ct;
                int64_t cl;
                nexthdr(ct, cl);
            }
            // Must come after the header has been consumed, because cache_object records the
            // current stream offset as the start of the data.
            if (beginfile && t != asdf_endfile) cache_object(start, t);
            state = 5;
        }
    } else if (out->isdir()) {
        skip_to_end();
        state = out->isAscend() ? 10 : 4;
    } else if (!meta) {
        // A file's save file ends here, with or without its end marker.
        skip_to_end();
        // Compares the handles' pointers, so objdep is dropped only if it is the very element
        // being returned. Left in place, it would make the next call look for more sections
        // instead of a header.
        if (!out->isAscend() && objdep.get() == out.get()) objdep = udirelemp();
        state = 8;
    }

    // An object that consumed nothing would be handed out again and again:
    // a section the reader cannot place is passed over.
    if (!headerread && streamoffset == progressmark && peeked && objdep.get() != nullptr && !ismetatype(t)) {
        uapp::outputprint(2, "Skipping asdf section 0x%x, size %s, offset %s", t, img(l).c_str(),
                          img(streamoffset).c_str());
        skip_section(t);
        objdep = udirelemp();
        asdf_bytes = 0;
        asdf_align = 0;
    }

    int result = failed ? -1 : 0;
    if (tracing()) debug::print("%s direlem returns %d  dep:%s", KP_FUNC, result, imageof(out).c_str());
    return result;
}

// ---------------------------------------------------------------- data

int qmsf::opendatasection(bool firstmeta, uint32_t &t)
{
    // Once the object's save file has ended, what follows is another object.
    if (!multisection || (objdep.get() == nullptr && metadep.get() == nullptr)) return 0;
    int64_t l;
    if (!peekhdr(t, l)) return 2;
    bool fits =
        metadep.get() != nullptr ? (t == asdf_metacont || (firstmeta && t == asdf_meta)) : isdatatype(t);
    // The section remains peeked for parse. The results are 0 for a section that is not this
    // object's data, 1 for one that was opened, 2 when no header could be read, and -1 for a bad
    // metadata triple.
    if (!fits) return 0;
    nexthdr(t, l);
    if (metadep.get() != nullptr) {
        // The triple of a further metadata piece is not data.
        uint32_t type;
        int64_t number;
        if (l < (int64_t)metatriple_len || !parse_metatriple(type, number)) return -1;
        l -= metatriple_len;
    }
    asdf_bytes = l;
    asdf_align = pad(l);
    return 1;
}

// Hands out the next piece of the object from the current position; offset appears only in the
// trace. Returns 0 with or without data in out, 1 when the next section does not belong to the
// object, and -1 on failure. With skip on a seekable stream it passes over data, section by
// section, until one of the returns in the loop ends it.
int qmsf::parse_data(int64_t offset, int64_t max, fileref &out, bool skip)
{
    if (tracing())
        debug::print("%s(%s, %s, %d), state %d, remaining %s, align %d", KP_FUNC, img(offset).c_str(),
                     img(max).c_str(), skip ? 1 : 0, (int)state, img(asdf_bytes).c_str(), (int)asdf_align);
    out.reset(nullptr);
    if (failed) return -1;
    bool canseek = skip && seekable();
    int shortresult = -1;
    bool doread = false;
    while (!doread) {
        // Each round jumps over what is left of one section with its padding, then opens the next.
        // A section of 10 bytes and 2 of padding moves the stream by 12 but objpos by 10.
        if (canseek && asdf_bytes + asdf_align > 0) {
            int64_t target = streamoffset + asdf_bytes + asdf_align;
            int64_t landed = seekstream(target);
            if (landed == target) {
                objpos += asdf_bytes;
                streamoffset = landed;
                asdf_bytes = 0;
                asdf_align = 0;
                peeked = false;
            } else if (asdf_bytes > 0) {
                shortresult = -1;
                doread = true;
                break;
            }
        }
        if (!canseek && asdf_bytes > 0) {
            shortresult = -1;
            doread = true;
            break;
        }
        uint32_t t;
        int opened = opendatasection(true, t);
        if (opened == 0) return 1;
        if (opened == 2) return 0;
        if (opened < 0) return -1;
        if (!canseek) {
            // A short read in a section opened just now answers 0 with out empty; one in a section
            // that was already open answers -1.
            shortresult = 0;
            doread = true;
        }
    }

    int64_t n = std::min<int64_t>(max, asdf_bytes);
    if (n < 0) n = 0;
    // One piece is bounded; the caller asks again for the rest.
    if (n > (int64_t)maxcount) n = maxcount;
    if (n > 0) {
        // Tested before the buffer is made, so a damaged length does not cause an allocation
        // larger than the stream could fill. A length of -1, unknown, passes.
        int64_t remaining = transportremaining();
        if (remaining >= 0 && n > remaining) {
            // The section claims more than the stream holds.
            return shortresult;
        }
        fileref buf;
        buf.create_filemem((uint32_t)n);
        if (buf.data() == nullptr || !readbytes(buf.data(), (uint32_t)n)) return shortresult;
        out = buf;
        // The two counters move together, so objpos + asdf_bytes remains the position in the
        // object where this section's data ends.
        asdf_bytes -= n;
        objpos += n;
    }
    // Padding goes with the last data byte, so that the next peek starts on a section header. It
    // is at most 3 bytes, as pad gave it, and fits the small array.
    if (asdf_bytes == 0 && asdf_align != 0) {
        unsigned char zeros[4];
        readbytes(zeros, (uint32_t)asdf_align);
        asdf_align = 0;
    }
    return 0;
}

bool qmsf::do_asdf_align()
{
    // Padding follows the data, so nothing is done while data remains. Callers can therefore call
    // this after any move within a section.
    if (asdf_bytes != 0) return true;
    peeked = false;
    if (asdf_align <= 0) return true;
    int64_t target = streamoffset + asdf_align;
    int64_t landed = seekstream(target);
    if (landed == target) {
        streamoffset = landed;
        asdf_align = 0;
        return true;
    }
    // A refused seek leaves streamoffset and the padding count unchanged and does not mark the
    // stream failed. Landing somewhere else, handled below, does, as the next header can no longer
    // be found.
    if (landed < 0) {
        if (tracing()) debug::print("%s failed alignment seek", KP_FUNC);
        return false;
    }
    if (tracing())
        debug::print("%s attempt to seek %s bytes, only seeked %s", KP_FUNC, img(asdf_align).c_str(),
                     img(landed - streamoffset).c_str());
    streamoffset = landed;
    failed = true;
    return false;
}

// Works in two stages: a cached section gives the nearest starting point, then the loop walks
// forward over section headers to the target. Returns the position reached, which is below the
// target when the data ends first, or -1.
int64_t qmsf::seek_in_object(int64_t offset, int whence)
{
    if (!seekable() || failed) {
        if (tracing()) debug::print("%s not seekable or other error", KP_FUNC);
        return -1;
    }
    int64_t target;
    if (whence == 0) {
        target = offset;
    } else if (whence == 1) {
        // Keeps the addition from overflowing: with objpos = 100 and offset = INT64_MAX, offset is
        // cut so that the sum is exactly INT64_MAX.
        if (offset > 0 && objpos > INT64_MAX - offset) offset = INT64_MAX - objpos;
        target = offset + objpos;
    } else if (whence == 2) {
        // A target beyond any real data, so the walk continues until no data section follows, and
        // the objpos returned there is the end of the object.
        target = INT64_MAX;
    } else {
        debug::print("%s invalid value for whence: %d", KP_FUNC, whence);
        return -1;
    }
    if (target < 0) {
        debug::print("%s bad absolute offset", KP_FUNC);
        return -1;
    }
    seeks++;

    velmo::shared_ptr<objinfo> entry = currententry();
    const char *objname = objdep.get() != nullptr ? objdep->getname().c_str() : "";
    if (entry) {
        if (calltracing())
            debug::print("%s object cache hit while seeking to %s in object '%s'", KP_FUNC,
                         img(target).c_str(), objname);
        // Stepping back from upper_bound gives the last section starting at or before the target.
        // With sections at 0, 1000 and 2000, a target of 1500 finds 2000 and steps back to 1000.
        std::map<int64_t, velmo::shared_ptr<objinfo::asdfinfo>>::iterator it =
            entry->asdfmap.upper_bound(target);
        if (it != entry->asdfmap.begin()) {
            --it;
            int64_t k = it->first;
            objinfo::asdfinfo a = *it->second;
            if (tracing())
                debug::print("%s lower bound range is offset %s in file: %s", KP_FUNC, img(k).c_str(),
                             a.image().c_str());
            // Lands on a cached section: inside it (1) or at the end of its data (2).
            auto land = [&](int which, int64_t dest, int64_t pos, int64_t where) -> bool {
                int64_t landed = seekstream(dest);
                if (landed == dest) {
                    seekcachehits++;
                    objpos = pos;
                    streamoffset = landed;
                    // What remains of the section after pos: start 1000, length 500 and pos 1200
                    // leave 300. At the section's end this is 0, and do_asdf_align then passes the
                    // padding.
                    asdf_bytes = k + a.length - pos;
                    asdf_align = a.align;
                    peeked = false;
                    if (!do_asdf_align()) return false;
                    if (tracing())
                        debug::print(
                            "qmsf::seek_in_object (%d) seeked using cache to offset %s in '%s' (%s in "
                            "container), asdf_bytes_remaining = %s (%s object cache entries, %s asdf cache "
                            "entries)",
                            which, img(pos).c_str(), objname, img(dest).c_str(), img(asdf_bytes).c_str(),
                            img((int64_t)objcache.size()).c_str(),
                            img((int64_t)entry->asdfmap.size()).c_str());
                } else if (landed == streamoffset) {
                    // The stream did not move, so the counters still hold. The lambda returns
                    // true, and the walk below tries from the old position.
                    if (tracing())
                        debug::print(
                            which == 1
                                ? "qmsf::seek_in_object (1) seek to %s failed, but we stayed at the "
                                  "same offset"
                                : "qmsf::seek_in_object (2) seek to container offset %s failed, but we "
                                  "stayed at the same offset",
                            img(dest).c_str());
                } else {
                    if (tracing())
                        debug::print(
                            "qmsf::seek_in_object (%d) failed seek to offset %s in container (%s in '%s')",
                            which, img(dest).c_str(), img(where).c_str(), objname);
                    return false;
                }
                return true;
            };
            // The exact end counts as inside: for a section from 1000 with length 500, target 1500
            // lands with 0 bytes left and needs no walk.
            if (k + a.length >= target) {
                if (!land(1, a.containeroff + target - k, target, target)) return -1;
            } else if (target < objpos || objpos < k + a.length) {
                // The target lies beyond this section, so its end is the place to start, unless
                // the current position is closer. With the end at 1500 and target 5000, a position
                // of 200 jumps to 1500 while one of 3000 stays.
                if (!land(2, a.containeroff + a.length, k + a.length, k + a.length)) return -1;
            } else if (calltracing()) {
                debug::print("%s current position %s is better starting point than from any "
                             "cached offset",
                             KP_FUNC, img(objpos).c_str());
            }
        }
    }

    if (target < objpos) {
        debug::print("%s no cache info, cannot seek backwards (absoffset=%s, position_in_object=%s)", KP_FUNC,
                     img(target).c_str(), img(objpos).c_str());
        return -1;
    }
    while (objpos < target) {
        if (asdf_bytes == 0) {
            uint32_t t;
            // Passing false means a first metadata piece is not taken as more of the current
            // metadata; only continued pieces are crossed.
            int opened = opendatasection(false, t);
            if (opened < 0) return -1;
            if (opened != 1) return objpos;
            const int64_t l = asdf_bytes;
            if (entry && isdatatype(t)) {
                velmo::shared_ptr<objinfo::asdfinfo> a = velmo::make_shared<objinfo::asdfinfo>();
                a->containeroff = streamoffset;
                a->length = l;
                a->align = asdf_align;
                // The key is right because asdf_bytes was 0 on entry: objpos stands at the start
                // of the new section. The entry is shared with the cache, so later seeks in this
                // object can land here directly.
                entry->asdfmap[objpos] = a;
                if (tracing())
                    debug::print(
                        "%s cached object info for container offset %s: %s (%s total "
                        "entries), asdf info for offset %s: [containeroff=%s, length=%s] (%s total entries)",
                        KP_FUNC, img(objdep->getdataloc()->abs_offset).c_str(), entry->image().c_str(),
                        img((int64_t)objcache.size()).c_str(), img(objpos).c_str(),
                        img(a->containeroff).c_str(), img(a->length).c_str(),
                        img((int64_t)entry->asdfmap.size()).c_str());
            }
        }
        int64_t step = std::min<int64_t>(target - objpos, asdf_bytes);
        int64_t dest = streamoffset + step;
        int64_t landed = seekstream(dest);
        // A landing before the current position or past the goal is refused before any counter
        // changes.
        if (landed < 0 || landed < streamoffset || landed > dest) {
            if (tracing()) debug::print("%s failed initial seek", KP_FUNC);
            return -1;
        }
        int64_t moved = landed - streamoffset;
        streamoffset = landed;
        asdf_bytes -= moved;
        objpos += moved;
        peeked = false;
        // A seek may stop short. The counters already follow the distance really moved, so the
        // position returned is correct though below the target.
        if (moved < step) {
            if (tracing())
                debug::print("%s attempt to seek %s only seeked %s", KP_FUNC, img(step).c_str(),
                             img(moved).c_str());
            return objpos;
        }
        // Does nothing if the step ended inside the section. If the section is used up, it moves
        // past the padding so that the next round peeks at a header.
        if (!do_asdf_align()) return -1;
    }
    return objpos;
}
