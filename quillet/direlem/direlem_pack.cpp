// The packed directory record: the long record every backup writes for an
// element, the short record of older backups (read only) and the flat record
// of exported metadata, with the sequential reader of a directory stream.
// Every length read from a record is checked against the bytes that are there.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/filelist.h"
#include "quillet/base/filemem.h"
#include "quillet/base/filememview.h"
#include "quillet/base/runstage.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/direlem_packers.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/direlem/reparse.h"
#include "quillet/options/uapp.h"

#include <string.h>
#include <typeinfo>

bool DIRELEM::oversizetest = false;
bool DIRELEM::ignorelongnames = false;
bool DIRELEM::linksecurity = true;
bool DIRELEM::readfilesize = false;

namespace
{

constexpr uint32_t longheader = 38;
constexpr uint32_t shortheader = 30;
constexpr uint32_t flatheader = 40;
constexpr uint32_t flatmagic = 0xFEFFA021u;
constexpr uint8_t flatversion = 2;
constexpr uint32_t defaultbudget = 65000;
constexpr uint32_t longnamelimit = 4095;
constexpr uint32_t fillersize = 35000;

// The bytes a record is read from. A memory file, whose buffer holds its
// whole content and never moves, is read there directly, so that the dozen
// small fields of each record cost no call through the object each. A list
// may grow under another thread and is read through its lock.
class recordbytes
{
  public:
    explicit recordbytes(const fileref &f) : f(f), size(f.size64()), mem(nullptr)
    {
        const filebase *b = f.get();
        if (b != nullptr && (typeid(*b) == typeid(filemem) || typeid(*b) == typeid(filememview)))
            mem = static_cast<const filembase *>(b)->cdata();
    }
    // n bytes at off into dst; false when they are not all there.
    bool read(uint64_t off, void *dst, uint32_t n) const
    {
        if (!f.get() || off > size || size - off < n) return false;
        if (mem != nullptr)
            memcpy(dst, mem + off, n);
        else
            f.get()->getslice64((fileoffset)off, n, dst);
        return true;
    }

    // The typed-record frames of a flat record from off up to end, counted
    // where the bytes are in memory (at most 64); 0 elsewhere.
    uint32_t frames(uint64_t off, uint64_t end) const
    {
        uint32_t count = 0;
        if (mem == nullptr || end > size) return 0;
        while (count < 64 && end - off >= 4) {
            uint16_t kind, n;
            memcpy(&kind, mem + off, 2);
            memcpy(&n, mem + off + 2, 2);
            if (kind == 0xFFFF || end - off - 4 < n) break;
            count++;
            off += 4 + (uint64_t)n;
        }
        return count;
    }

  private:
    const fileref &f;         // the object read
    uint64_t size;            // its size when reading began
    const unsigned char *mem; // its buffer, null when it is not one buffer
};

void put16(fileref &out, uint16_t v)
{
    out.append(&v, 2);
}

template <class T> T get(const unsigned char *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The 12 Unix base bytes: mode, restore mode, owner, group.
void unixblock(const direlemimpl &impl, unsigned char b[12])
{
    memcpy(b, &impl.unixreg.st_mode, 2);
    memcpy(b + 2, &impl.restoremode, 2);
    memcpy(b + 4, &impl.unixreg.st_uid, 4);
    memcpy(b + 8, &impl.unixreg.st_gid, 4);
}

void takeunixblock(direlemimpl &impl, const unsigned char b[12])
{
    memcpy(&impl.unixreg.st_mode, b, 2);
    memcpy(&impl.restoremode, b + 2, 2);
    memcpy(&impl.unixreg.st_uid, b + 4, 4);
    memcpy(&impl.unixreg.st_gid, b + 8, 4);
}

// The 16 inode bytes: device, inode, link count, rdev.
void inodeblock(const direlemimpl &impl, unsigned char b[16])
{
    memcpy(b, &impl.unixreg.st_dev, 4);
    memcpy(b + 4, &impl.unixreg.st_ino, 4);
    memcpy(b + 8, &impl.unixreg.st_nlink, 4);
    memcpy(b + 12, &impl.unixreg.st_rdev, 4);
}

void takeinodeblock(direlemimpl &impl, const unsigned char b[16])
{
    memcpy(&impl.unixreg.st_dev, b, 4);
    memcpy(&impl.unixreg.st_ino, b + 4, 4);
    memcpy(&impl.unixreg.st_nlink, b + 8, 4);
    memcpy(&impl.unixreg.st_rdev, b + 12, 4);
}

// A flat typed record: u16 kind, u16 length, payload.
void flatrec(fileref &out, uint16_t kind, const fileref &payload, uint32_t off, uint32_t n)
{
    put16(out, kind);
    put16(out, (uint16_t)n);
    if (n) out.append(payload.data() + off, n);
}

// A name read from backup data becomes one element of a restore path. The
// root's own record carries "/", which joins to nothing.
bool acceptablename(const ustring &name)
{
    return DIRELEM::issafename(name) || name == ustring("/");
}

} // namespace

// ---------------------------------------------------------------- long record

bool DIRELEM::dolayout(fileref &out, bool inode, uint32_t budget)
{
    resolve_security();
    if (budget == 0 || budget > defaultbudget) budget = defaultbudget;
    bool result = true;
    ustring image = truncatedname(255);
    if (image.empty()) image = ustring("empty");
    uint8_t reckind = kind;
    if (inode && reckind == kind_unix) reckind = kind_unixsp;
    syncdirrecs(reckind, false);

    // Built apart and appended whole, so that a record that cannot be
    // written leaves out as it was.
    fileref rec;
    rec.create_filelist(0, true);
    bool longname = file_name.length() > 255;
    // The long form keeps a typed record's kind in one byte: a kind above 255
    // (only ever read from a flat record) would come back as another kind,
    // such as the long name, so it is left out of this form.
    uint32_t count = (longname ? 1 : 0) + (oversizetest ? 1 : 0);
    for (size_t i = 0; i < dirrecs()->size(); i++)
        if ((uint32_t)dirrecs()->at(i)->kind <= 0xFF) count++;
    unsigned char h[longheader] = {};
    memcpy(h, file_hash.bytes, hashcode::length);
    h[22] = (uint8_t)count;
    h[23] = ismarker255() ? 0xFF : 0xFE;
    memcpy(h + 24, &base_mtime_, 4);
    h[28] = base_attr;
    h[29] = (uint8_t)image.length();
    memcpy(h + 30, &recordsize_, 8);
    rec.append(h, longheader);
    rec.append(image.c_str(), image.length());

    if (base_attr & attr_block) {
        rec.append_byte(reckind);
        uint32_t base = reckind == kind_unixsp                             ? 28
                        : (reckind == kind_fat32 || reckind == kind_winnt) ? 17
                                                                           : 12;
        uint32_t s = impl->security.size();
        int64_t limit = (int64_t)budget - 1000 - (int64_t)rec.size();
        if (limit < 0) limit = 0;
        if ((int64_t)s > limit) {
            uapp::outputprint(
                2, "WARNING: Extremely large security attribute discarded (%d bytes > %d) from \"%s\".",
                (int)s, (int)limit, path.unix_image().c_str());
            s = 0;
            result = false;
        }
        uint32_t l = base + s;
        if (l <= 254) {
            rec.append_byte((uint8_t)l);
        } else {
            rec.append_byte(0xFF);
            rec.append_u32(l);
        }
        unsigned char b[16];
        unixblock(*impl, b);
        rec.append(b, 12);
        if (reckind == kind_unixsp) {
            inodeblock(*impl, b);
            rec.append(b, 16);
        } else if (reckind == kind_fat32 || reckind == kind_winnt) {
            rec.append_u32(impl->winattr);
            rec.append_byte(winclass);
        }
        if (s) rec.append(impl->security.data(), s);
    }

    for (size_t i = 0; i < dirrecs()->size(); i++) {
        dirrecref r = dirrecs()->at(i);
        if ((uint32_t)r->kind > 0xFF) {
            debug::print("%s: record of kind %d of \"%s\" left out", KP_FUNC, (int)r->kind,
                         path.unix_image().c_str());
            continue;
        }
        uint32_t n = r->payload.size();
        put16(rec, (uint16_t)n);
        rec.append_byte((uint8_t)r->kind);
        if (n) rec.append_fileref(r->payload);
    }
    if (longname) {
        if (file_name.length() > (int)longnamelimit)
            uapp::outputprint(1, "Truncated file name '%s' to %d bytes", file_name.c_str(),
                              (int)longnamelimit);
        ustring full = truncatedname(longnamelimit);
        put16(rec, (uint16_t)full.length());
        rec.append_byte(dirrec::KIND_LONGNAME);
        rec.append(full.c_str(), full.length());
    }
    if (oversizetest) {
        fileref filler;
        filler.create_filemem(fillersize);
        put16(rec, (uint16_t)fillersize);
        rec.append_byte(dirrec::KIND_FILLER);
        rec.append_fileref(filler);
    }

    // The length field has 16 bits and readers skip records by it: a record
    // that does not fit would be read as a different stream, so it is refused.
    uint64_t len = rec.size64();
    if (len > 0xFFFF || count > 0xFF) {
        uapp::outputprint(1, "Directory record of \"%s\" too large (%llu bytes, %u records), not written",
                          path.unix_image().c_str(), (unsigned long long)len, count);
        return false;
    }
    uint16_t len16 = (uint16_t)len;
    memcpy(rec.data() + 20, &len16, 2);
    uint32_t dephashes;
    int64_t computed = packed_length_count(rec, 0, dephashes);
    if (computed != (int64_t)len)
        debug::print("%s start = %d end = %d computed end = %d diff = %d", KP_FUNC, (int)out.size(),
                     (int)(out.size() + len), (int)computed, (int)len);
    if (!out.get()) out.create_filelist(0, true);
    out.append_fileref(rec);
    return result;
}

// ---------------------------------------------------------------- flat record

void DIRELEM::flatten(fileref &dest, int mode)
{
    resolve_security();
    bool exportmode = mode & 2;
    uint8_t reckind = kind;
    if ((mode & 1) && reckind == kind_unix) reckind = kind_unixsp;
    syncdirrecs(reckind, false);
    if (!dest.get()) dest.create_filelist(0, true);
    // The record is put together in a list of this thread's own and goes to
    // dest in one append: its twenty-odd small pieces then take no lock each.
    fileref out(new filelist(512, true, true));
    uint64_t start = 0;

    unsigned char h[flatheader] = {};
    memcpy(h, file_hash.bytes, hashcode::length);
    memcpy(h + 20, &flatmagic, 4);
    memcpy(h + 28, &recordsize_, 8);
    h[36] = reckind;
    h[37] = base_attr;
    h[38] = ismarker255() ? 1 : 0;
    h[39] = flatversion;
    out.append(h, flatheader);

    dirrec_pack_storageonly::unixdirelem(*this).write(out);
    if ((base_attr & attr_block) && reckind == kind_unixsp)
        dirrec_pack_storageonly::unixspdirelem(*this).write(out);
    if (reckind == kind_fat32 || reckind == kind_winnt || reckind == kind_mapi)
        dirrec_pack_storageonly::windirelem(*this).write(out);

    for (size_t i = 0; i < dirrecs()->size(); i++) {
        dirrecref r = dirrecs()->at(i);
        if (exportmode && !dirrec::isexported(*r)) continue;
        r->pack(out);
    }
    if (!exportmode) {
        uint32_t s = impl->security.size();
        for (uint32_t off = 0; off < s; off += dirrec::maxpayload) {
            uint32_t room = dirrec::maxpayload;
            uint32_t n = s - off < room ? s - off : room;
            flatrec(out, dirrec::KIND_SECURITY, impl->security, off, n);
        }
        if (!file_name.empty()) {
            uint32_t room = dirrec::maxpayload;
            uint32_t n = (uint32_t)file_name.length() < room ? (uint32_t)file_name.length() : room;
            put16(out, dirrec::KIND_LONGNAME);
            put16(out, (uint16_t)n);
            out.append(file_name.c_str(), n);
        }
    }
    put16(out, 0xFFFF);
    uint32_t len = (uint32_t)(out.size64() - start);
    out.get()->setslice64((fileoffset)(start + 24), 4, &len);
    dest.append_fileref(out);
    if (exportmode && len > 256)
        uapp::outputprint(
            2,
            "Size of exported metadata for path '%s' is too large (%d).  This item may not be browsable "
            "when exported.",
            file_name.c_str(), (int)len);
}

int DIRELEM::inflate(const fileref &in, bool noacls, uint64_t &pos)
{
    uint64_t size = in.size64();
    if (!in.get() || pos > size || size - pos < flatheader) return 2;
    recordbytes src(in);
    unsigned char h[flatheader];
    src.read(pos, h, flatheader);
    if (get<uint32_t>(h + 20) != flatmagic) return 3;
    if (h[39] != flatversion) return 6;
    uint32_t len = get<uint32_t>(h + 24);
    if (size - pos < len) return 4;
    // A length shorter than the header would put the end before the records.
    uint64_t end = pos + (len < flatheader ? flatheader : len);

    pos += flatheader;
    file_hash = hashcode(h);
    recordsize_ = nominalsize = get<uint64_t>(h + 28);
    kind = h[36];
    base_attr = h[37];
    setbit(extattr3, 0x08, h[38] & 1);
    // Room for the records at once, and for the few a flatten adds, rather
    // than growing the list record by record.
    if (uint32_t n = src.frames(pos, end)) dirrecs()->reserve(dirrecs()->size() + n + 3);

    for (;;) {
        if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
            pos = end;
            return 9;
        }
        unsigned char rh[4];
        if (end - pos < 2 || !src.read(pos, rh, 2)) break;
        uint16_t rkind = get<uint16_t>(rh);
        if (rkind == 0xFFFF) {
            pos += 2;
            break;
        }
        // A frame that reaches past the record's end is damage: the record
        // ends there.
        if (end - pos < 4 || !src.read(pos, rh, 4)) break;
        uint16_t n = get<uint16_t>(rh + 2);
        if (end - pos - 4 < n) break;
        dirrecref r = dirrec::create(rkind);
        r->setdata(in.slice64((fileoffset)(pos + 4), n));
        pos += 4 + (uint64_t)n;
        const unsigned char *p = r->payload.data();
        switch (rkind) {
        case dirrec::KIND_UNIX:
            dirrec_pack_storageonly::unixdirelem(*this).read(r->payload);
            break;
        case dirrec::KIND_UNIXSP:
            dirrec_pack_storageonly::unixspdirelem(*this).read(r->payload);
            break;
        case dirrec::KIND_FAT32:
        case dirrec::KIND_WINNT:
        case dirrec::KIND_MAPI:
            dirrec_pack_storageonly::windirelem(*this).read(r->payload);
            break;
        case dirrec::KIND_INODE:
            if (kind == kind_unixsp) {
                dirrec_pack_storageonly::unixspdirelem(*this).read(r->payload);
            } else {
                dirrecs()->add(r);
            }
            break;
        case dirrec::KIND_LONGNAME:
            file_name = ustring((const char *)p, n);
            break;
        case dirrec::KIND_SECURITY:
            if (!noacls) {
                fileref joined;
                joined.create_filelist(0, true);
                joined.append_fileref(impl->security);
                joined.append_fileref(r->payload);
                impl->security = joined;
            }
            break;
        default:
            dirrecs()->add(r);
        }
    }
    if (pos != end) {
        pos = end;
        return 7;
    }
    return 5;
}

// ---------------------------------------------------------------- reading

bool DIRELEM::initialize(const fileref &in, uint64_t &pos, const upath &parent, bool pathisfull)
{
    reset(false);
    uint64_t size = in.size64();
    uint64_t start = pos;
    if (pos >= size) return false;
    recordbytes src(in);

    int code = inflate(in, ignoreacls, pos);
    if (code > 4) {
        if (code != 5) debug::print("%s(): DIRELEM::inflate() returned %d", KP_FUNC, code);
        if (code == 6) {
            // Nothing of another version can be taken; a reader of a stream
            // steps over it by its length where that lies inside the data.
            unsigned char h[flatheader];
            src.read(pos, h, flatheader);
            uint32_t len = get<uint32_t>(h + 24);
            pos = (len >= flatheader && size - pos >= len) ? pos + len : size;
            reset(false);
            return false;
        }
    } else {
        // A damaged record gives false with pos where it was.
        auto fail = [&]() {
            pos = start;
            reset(false);
            return false;
        };
        unsigned char h[longheader];
        bool islong = false;
        if (size - pos >= longheader) {
            src.read(pos, h, longheader);
            islong = h[23] == 0xFE || h[23] == 0xFF;
        }
        uint32_t count = 0;
        uint32_t namelen;
        if (islong) {
            pos += longheader;
            file_hash = hashcode(h);
            base_mtime_ = get<uint32_t>(h + 24);
            recordsize_ = nominalsize = get<uint64_t>(h + 30);
            base_attr = h[28];
            namelen = h[29];
            count = h[22];
            setbit(extattr3, 0x08, h[23] & 1);
        } else {
            if (!src.read(pos, h, shortheader)) return fail();
            pos += shortheader;
            file_hash = hashcode(h);
            base_mtime_ = get<uint32_t>(h + 20);
            base_attr = h[28];
            namelen = h[29];
            uint32_t s32 = get<uint32_t>(h + 24);
            recordsize_ = nominalsize = s32;
            if (s32 == 0xFFFFFFFFu) {
                uint64_t s64;
                if (!src.read(pos, &s64, 8)) return fail();
                recordsize_ = nominalsize = s64;
                pos += 8;
            }
        }
        if (pos >= size || size - pos < namelen) return fail();
        file_name = ustring((const char *)in.slice64((fileoffset)pos, namelen).data(), (int)namelen);
        pos += namelen;

        if (base_attr & attr_block) {
            unsigned char kl[2];
            if (!src.read(pos, kl, 2)) return fail();
            pos += 2;
            kind = kl[0];
            uint32_t l = kl[1];
            if (kl[1] == 0xFF) {
                if (!src.read(pos, &l, 4)) return fail();
                pos += 4;
            }
            if (size - pos < l) return fail();
            uint64_t end = pos + l;
            uint32_t consumed = 0;
            unsigned char b[16];
            switch (kind) {
            case kind_unix:
            case kind_unix11:
            case kind_unix21:
                if (l < 12) return fail();
                src.read(pos, b, 12);
                takeunixblock(*impl, b);
                consumed = 12;
                break;
            case kind_unixsp:
                if (l < 28) return fail();
                src.read(pos, b, 12);
                takeunixblock(*impl, b);
                src.read(pos + 12, b, 16);
                takeinodeblock(*impl, b);
                consumed = 28;
                break;
            case kind_fat32:
            case kind_winnt:
                if (l < 16) return fail();
                src.read(pos, b, 16);
                takeunixblock(*impl, b);
                impl->winattr = get<uint32_t>(b + 12);
                extattr2 &= ~0x20;
                consumed = 16;
                winclass = 0;
                if (l >= 17) {
                    src.read(pos + 16, &winclass, 1);
                    consumed = 17;
                }
                break;
            case kind_mapi:
                set_mapi();
                break;
            default:
                consumed = l;
            }
            pos += consumed;
            uint32_t s = l - consumed;
            if (s && !ignoreacls && (!islink() || linksecurity))
                impl->security = in.slice64((fileoffset)pos, s);
            pos += s;
            if (pos != end) {
                debug::print("%s file %s off = %d finaloff = %d finaloff-off=%d", KP_FUNC, file_name.c_str(),
                             (int)pos, (int)end, (int)(end - pos));
                pos = end;
            }
        }

        for (uint32_t i = 0; i < count; i++) {
            unsigned char rh[3];
            if (!src.read(pos, rh, 3)) return fail();
            uint16_t n = get<uint16_t>(rh);
            if (size - pos - 3 < n) return fail();
            dirrecref r = dirrec::create(rh[2]);
            r->setdata(in.slice64((fileoffset)(pos + 3), n));
            pos += 3 + (uint64_t)n;
            if (rh[2] == dirrec::KIND_LONGNAME) {
                if (ignorelongnames || n <= (uint32_t)file_name.length()) continue;
                ustring full((const char *)r->payload.data(), (int)n);
                if (traceelem)
                    debug::print("%s(): replacing truncated filename '%s', with '%s'", KP_FUNC,
                                 file_name.c_str(), full.c_str());
                file_name = full;
                continue;
            }
            dirrecs()->add(r);
        }
    }

    // The name becomes a path element on restore: refuse one that could step
    // out of the destination. The record's extent is known, so pos stays past it.
    if (!acceptablename(file_name)) {
        debug::print("%s(): refused record with unsafe name of %d bytes", KP_FUNC, file_name.length());
        reset(false);
        return false;
    }
    applydirrecs(kind);
    if ((kind == kind_fat32 || kind == kind_winnt) && isdir()) impl->unixreg.st_mode |= 0x40;
    path = calculate_file_path(parent, pathisfull);
    if (extflag5()) {
        // Only looked up: the reparse trace shows what the element points to.
        upath target;
        uint32_t type = ReparsePoints::REPARSE_NONE;
        ReparsePoints::GetReparsePointDataFromDirelem(*this, target, type, nullptr);
    }
    return true;
}

void DIRELEM::applylocation()
{
    ::location loc;
    bool has45 = dirrec_pack::location_data(dirrecs()).get(loc);
    uint32_t cid = 0;
    uint64_t absoff = 0, coverage = 0;
    bool has26 = dirrec_pack::containerloc_data(dirrecs()).get(cid, absoff, coverage);
    if (has45 || has26) {
        if (has26) {
            if (!has45) {
                loc.media = location::media_zqr;
                loc.format = 2;
                loc.containerid = cid;
                loc.abs_offset = (int64_t)absoff;
                loc.coverage_size = (int64_t)coverage;
                loc.header_size = loc.footer_size = 0;
            } else if (loc.media == location::media_zqr && loc.format == 2 &&
                       loc.coverage_size == (int64_t)coverage && !loc.header_size && !loc.footer_size &&
                       !loc.abs_offset) {
                loc.containerid = cid;
            } else {
                uapp::outputprint(
                    2,
                    "Location info and ZQR altdata info are inconsistent for '%s', ignoring altdata "
                    "container id %d",
                    file_name.c_str(), (int)cid);
            }
            uint32_t chktype = loc.chktype, chksum = loc.chksum;
            if (dirrec_pack::locchk_data(dirrecs()).get(chktype, chksum)) {
                loc.chktype = chktype;
                loc.chksum = chksum;
            } else {
                loc.chktype = loc.chksum = 0;
            }
        }
        dataloc = newlocation(loc);
    } else {
        dataloc.reset();
    }
}

void DIRELEM::applydirrecs(int recordkind)
{
    if (recordkind != kind_unixsp) {
        unsigned char b[16];
        if (dirrec_pack::inode_data(dirrecs()).get(b)) {
            takeinodeblock(*impl, b);
        } else {
            impl->unixreg.st_dev = impl->unixreg.st_ino = impl->unixreg.st_nlink = impl->unixreg.st_rdev = 0;
        }
    }
    if (hasdirrec(dirrec::KIND_FLAGS)) useelemloc = dirrec_pack::flags_data(dirrecs()).get();
    // Most records carry no location: no location value is made for them.
    if (!hasdirrec(dirrec::KIND_LOCATION) && !hasdirrec(dirrec::KIND_CONTAINERLOC)) {
        dataloc.reset();
    } else {
        applylocation();
    }
    baselocation meta;
    if (dirrec_pack::metaloc_data(dirrecs()).get(meta))
        metadataid = std::make_shared<baselocation>(meta);
    else
        metadataid.reset();
    extattr4 &= ~0x03;
    if (recordkind == kind_winnt) {
        uint8_t wb = 0;
        bool b0 = true, b1 = true;
        if (!dirrec_pack::winrec_data(dirrecs()).get(wb, b0, b1)) {
            wb = 0;
            b0 = b1 = true;
        }
        winrecbyte = wb;
        if (b0) extattr4 |= 0x01;
        if (b1) extattr4 |= 0x02;
    }
    uint64_t fsize;
    if (readfilesize && dirrec_pack::filesize_data(dirrecs()).get(fsize)) nominalsize = fsize;
}

bool direlem_unpacker::next(DIRELEM &e)
{
    while (position < end) {
        uint64_t before = position;
        if (e.initialize(file, position, upath(), false)) return true;
        if (position <= before) return false;
    }
    return false;
}
