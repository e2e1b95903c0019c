// dirrec_views: payload layouts of the typed records, read and written
// through the first record of each kind in an element's list.

#include "quillet/direlem/dirrec_views.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/filebase.h"
#include "quillet/direlem/direlem.h"

#include <stdio.h>
#include <string.h>

namespace dirrec_pack
{

namespace
{
// Little helpers over a byte buffer; the payloads are host order.
template <class T> void put(unsigned char *b, uint32_t off, T v)
{
    // memcpy rather than a pointer cast, because payload fields sit at unaligned offsets, such as
    // the 64-bit value at byte 1 of a typed entry. The width written is that of the argument's
    // type, so changing a parameter or field type changes the layout; there is no bounds check.
    memcpy(b + off, &v, sizeof v);
}
template <class T> T take(const unsigned char *b, uint32_t off)
{
    T v;
    memcpy(&v, b + off, sizeof v);
    return v;
}
// The whole payload copied out; false without a record.
bool wholepayload(const packbase &v, fileref &p, std::vector<unsigned char> &bytes)
{
    // p stays with the caller so that slices can be taken from it, while bytes serves for
    // decoding. An empty payload still returns true with bytes empty, so each caller checks its
    // own minimum size before taking a field.
    if (!v.get(p)) return false;
    bytes.resize(p.size());
    if (!bytes.empty()) p.get()->getslice(0, p.size(), bytes.data());
    return true;
}
} // namespace

bool packbase::getthree(uint64_t &a, uint64_t &b, uint64_t &c) const
{
    // Zeroed first, so the three outputs decode from defined bytes even if getfixed fails without
    // filling the buffer. The outputs are assigned in either case; the result tells whether they
    // came from a record.
    unsigned char buf[24] = {};
    bool ok = getfixed(buf, 24);
    a = take<uint64_t>(buf, 0);
    b = take<uint64_t>(buf, 8);
    c = take<uint64_t>(buf, 16);
    return ok;
}

bool packbase::setthree(uint64_t a, uint64_t b, uint64_t c)
{
    unsigned char buf[24];
    put(buf, 0, a);
    put(buf, 8, b);
    put(buf, 16, c);
    return setfixed(buf, 24);
}

bool dumpdir_data::get(uint32_t &value, fileref &data) const
{
    value = 0;
    data = fileref();
    fileref p;
    // The qualified name is needed because this class's own two-argument get hides the base's. The
    // size test keeps the 4-byte read below within the payload.
    if (!packbase::get(p) || p.size() < 4) return false;
    unsigned char b[4];
    p.get()->getslice(0, 4, b);
    value = take<uint32_t>(b, 0);
    // The rest is a slice of the record's payload, not a separate buffer: 10 bytes give a value
    // and slice(4, 6). Exactly 4 bytes succeed with data left empty.
    if (p.size() > 4) data = p.slice(4, p.size() - 4);
    return true;
}

bool dumpdir_data::set(uint32_t value, const fileref &data)
{
    fileref p;
    p.create_filelist(4 + data.size());
    p.append_u32(value);
    if (data.size() > 0) p.append_fileref(data);
    return packbase::set(p);
}

bool text12_data::get(ustring &text) const
{
    text = ustring();
    fileref p;
    // No record and an empty stored text both leave text empty; only the result tells them apart.
    if (!packbase::get(p)) return false;
    p.getdata(text);
    return true;
}

bool text12_data::set(const ustring &text)
{
    fileref p;
    p.create_filemem_string(text);
    return packbase::set(p);
}

bool lara_data::get(std::vector<fileref> &out) const
{
    std::vector<unsigned char> b;
    fileref p;
    if (!wholepayload(*this, p, b)) return false;
    size_t off = 0;
    // Each round consumes one length byte and its entry. For bytes 2,x,y,0,1,z the offsets run 0,
    // 3, 4, 6, giving entries of 2, 0 and 1 bytes.
    while (off < b.size()) {
        uint32_t n = b[off];
        // off is below b.size() here, so the subtraction cannot wrap. Entries already appended
        // stay in out when this returns false.
        if (b.size() - off - 1 < n) return false;
        out.push_back(p.slice((uint32_t)off + 1, n));
        off += n + 1;
    }
    return true;
}

bool lara_data::add(const fileref &entry)
{
    uint32_t n = entry.size();
    // The length must fit the single prefix byte. The list is tested here too, so nothing is built
    // when there is nowhere to store it.
    if (n > 255 || list == nullptr) return false;
    fileref old, p;
    // The result is ignored on purpose: without a record old stays empty and the sequence starts
    // with this entry.
    packbase::get(old);
    // A payload read from a record is a slice of its input: grow a copy.
    p.create_filelist(old.size() + 3 * (n ? n : 1));
    if (old.size() > 0) p.append_fileref(old);
    p.append_byte((uint8_t)n);
    if (n > 0) p.append_fileref(entry);
    return packbase::set(p);
}

bool lara_data::reset(uint32_t n)
{
    fileref p;
    // Uses the same estimate of three bytes per unit as add, and never asks for zero. The new
    // empty payload replaces the earlier sequence when it is stored.
    p.create_filelist(3 * (n ? n : 1));
    return packbase::set(p);
}

bool exttime_data::get(uint32_t &ctime, uint32_t &atime, uint32_t &third) const
{
    unsigned char b[12] = {};
    bool ok = getfixed(b, 12);
    ctime = take<uint32_t>(b, 0);
    atime = take<uint32_t>(b, 4);
    third = take<uint32_t>(b, 8);
    return ok;
}

bool exttime_data::set(uint32_t ctime, uint32_t atime, uint32_t third)
{
    unsigned char b[12];
    put(b, 0, ctime);
    put(b, 4, atime);
    put(b, 8, third);
    return setfixed(b, 12);
}

bool u32_data::get(uint32_t &value) const
{
    unsigned char b[4] = {};
    bool ok = getfixed(b, 4);
    value = take<uint32_t>(b, 0);
    return ok;
}

bool u32_data::set(uint32_t value)
{
    // The value's own bytes are the payload, which matches the host-order take in get.
    return setfixed(&value, 4);
}

bool sizeindex_data::get(uint64_t &size, uint8_t &index) const
{
    unsigned char b[9] = {};
    bool ok = getfixed(b, 9);
    size = take<uint64_t>(b, 0);
    index = b[8];
    return ok;
}

bool sizeindex_data::set(uint64_t size, uint8_t index)
{
    unsigned char b[9];
    // Packed by hand into 9 bytes; a struct of the same two fields would normally be padded to 16
    // and no longer match what get reads.
    put(b, 0, size);
    b[8] = index;
    return setfixed(b, 9);
}

bool tarhardlink_data::get() const
{
    fileref p;
    if (!packbase::get(p) || p.size() < 1) return false;
    unsigned char b;
    p.get()->getslice(0, 1, &b);
    // Only the value 1 counts as a hard link; a stored 2 reads as false, the same result as no
    // record.
    return b == 1;
}

bool tarhardlink_data::set(uint32_t value)
{
    // Only the low byte is kept, so 0x101 is stored as 1 and reads back as true, while 0x100 reads
    // back as false.
    unsigned char b = (unsigned char)(value & 0xff);
    return setfixed(&b, 1);
}

bool backuptag_data::get(ustring &text) const
{
    text = ustring();
    fileref p;
    if (!packbase::get(p)) return false;
    p.getdata(text);
    return true;
}

bool backuptag_data::set(const ustring &text)
{
    // Checked before anything is built, so an existing tag survives a refusal. A text of exactly
    // 4096 passes.
    if (text.length() > maxsize) {
        debug::print("%s size to big", KP_FUNC);
        return false;
    }
    fileref p;
    p.create_filemem_string(text);
    return packbase::set(p);
}

bool entrytype_data::get(uint8_t &type, uint64_t &a, uint64_t &b) const
{
    unsigned char buf[17] = {};
    bool ok = getfixed(buf, 17);
    type = buf[0];
    // The type byte takes offset 0, which puts the two 64-bit values at 1 and 9, both unaligned.
    a = take<uint64_t>(buf, 1);
    b = take<uint64_t>(buf, 9);
    return ok;
}

bool entrytype_data::set(uint8_t type, uint64_t a, uint64_t b)
{
    unsigned char buf[17];
    buf[0] = type;
    put(buf, 1, a);
    put(buf, 9, b);
    return setfixed(buf, 17);
}

bool inode_data::get(unsigned char block[16]) const
{
    if (getfixed(block, 16)) return true;
    // Here getfixed fills the caller's array directly, so it is cleared after a failure instead of
    // before the call.
    memset(block, 0, 16);
    return false;
}

bool inode_data::set(const unsigned char block[16])
{
    return setfixed(block, 16);
}

bool containerloc_data::get(uint32_t &containerid, uint64_t &abs_offset, uint64_t &coverage) const
{
    unsigned char b[20] = {};
    bool ok = getfixed(b, 20);
    containerid = take<uint32_t>(b, 0);
    abs_offset = take<uint64_t>(b, 4);
    coverage = take<uint64_t>(b, 12);
    return ok;
}

bool containerloc_data::set(uint32_t containerid, uint64_t abs_offset, uint64_t coverage)
{
    unsigned char b[20];
    put(b, 0, containerid);
    put(b, 4, abs_offset);
    put(b, 12, coverage);
    return setfixed(b, 20);
}

bool ovqtar_dedup_leading::get(uint64_t &streamsize, uint64_t &uncompressed, uint64_t &value,
                               uint8_t &index) const
{
    unsigned char b[25] = {};
    bool ok = getfixed(b, 25);
    streamsize = take<uint64_t>(b, 0);
    uncompressed = take<uint64_t>(b, 8);
    value = take<uint64_t>(b, 16);
    index = b[24];
    return ok;
}

bool ovqtar_dedup_leading::update(uint64_t value, uint8_t index)
{
    unsigned char b[25];
    // Read, patch and write back: bytes 0 to 15, the two sizes, must come from the existing
    // record. Without a full one there is nothing to preserve, and no record is created.
    if (!getfixed(b, 25)) return false;
    put(b, 16, value);
    b[24] = index;
    return setfixed(b, 25);
}

bool locchk_data::get(uint32_t &chktype, uint32_t &chksum) const
{
    unsigned char b[12] = {};
    bool ok = getfixed(b, 12);
    chktype = take<uint32_t>(b, 0);
    // The stored checksum is 8 bytes wide and is narrowed only after the read: 0x1122334455667788
    // comes back as 0x55667788.
    chksum = (uint32_t)take<uint64_t>(b, 4);
    return ok;
}

bool locchk_data::set(uint32_t chktype, uint64_t chksum)
{
    unsigned char b[12];
    put(b, 0, chktype);
    put(b, 4, chksum);
    return setfixed(b, 12);
}

bool dirstats_data::get(uint64_t &size, uint64_t &dirs, uint64_t &files) const
{
    return getthree(size, dirs, files);
}

bool dirstats_data::set(uint64_t size, uint64_t dirs, uint64_t files)
{
    return setthree(size, dirs, files);
}

bool filesize_data::get(uint64_t &size) const
{
    fileref p;
    // Returns before size is touched, so a caller can preload the nominal size and keep it when
    // there is no record.
    if (!packbase::get(p)) return false;
    unsigned char b[8];
    if (p.size() != 8) {
        size = 0;
        return false;
    }
    p.get()->getslice(0, 8, b);
    size = take<uint64_t>(b, 0);
    return true;
}

bool filesize_data::set(uint64_t size)
{
    return setfixed(&size, 8);
}

bool childdep_data::set(uint32_t index, uint64_t value)
{
    unsigned char b[12];
    put(b, 0, index);
    put(b, 4, value);
    return setfixed(b, 12);
}

bool winrec_data::get(uint8_t &winrecbyte, bool &bit0, bool &bit1) const
{
    winrecbyte = 0;
    bit0 = bit1 = false;
    fileref p;
    if (!packbase::get(p) || p.size() < 3) return false;
    unsigned char b[3];
    p.get()->getslice(0, 3, b);
    winrecbyte = b[0];
    // Any nonzero byte reads as true, though set writes just 0 or 1. Payload bytes after the third
    // are ignored.
    bit0 = b[1] != 0;
    bit1 = b[2] != 0;
    return true;
}

bool winrec_data::set(uint8_t winrecbyte, bool bit0, bool bit1)
{
    unsigned char b[3] = {winrecbyte, (unsigned char)(bit0 ? 1 : 0), (unsigned char)(bit1 ? 1 : 0)};
    return setfixed(b, 3);
}

bool location_data::get(location &loc) const
{
    fileref p;
    unsigned char b[52] = {};
    uint32_t n = 0;
    if (packbase::get(p)) n = p.size();
    // No record leaves n at 0 and so shares this path with a payload that is too short. Sizes and
    // auxid become -1 rather than 0, which keeps unknown apart from a real zero.
    if (n < 44) {
        loc.media = 0;
        loc.format = 0;
        loc.fmtaux = 0;
        loc.chktype = 0;
        loc.chksum = 0;
        loc.coverage_size = -1;
        loc.header_size = -1;
        loc.footer_size = -1;
        loc.auxid = -1;
        return false;
    }
    // Lengths from 44 to 51 are read as the short form: a 48-byte payload yields its first 44
    // bytes, and auxid becomes -1 instead of being built from a partial field.
    p.get()->getslice(0, n >= 52 ? 52 : 44, b);
    loc.media = take<uint32_t>(b, 0);
    loc.fmtaux = take<uint32_t>(b, 4);
    loc.coverage_size = take<int64_t>(b, 8);
    loc.header_size = take<int64_t>(b, 16);
    loc.footer_size = take<int64_t>(b, 24);
    loc.chktype = take<uint32_t>(b, 32);
    loc.chksum = take<uint32_t>(b, 36);
    loc.format = take<uint32_t>(b, 40);
    loc.auxid = n >= 52 ? take<int64_t>(b, 44) : -1;
    return true;
}

bool location_data::set(const location &loc)
{
    unsigned char b[52];
    // put takes each width from the member's type, so the members of location must keep the widths
    // that get spells out; otherwise neighbouring fields overwrite each other.
    put(b, 0, loc.media);
    put(b, 4, loc.fmtaux);
    put(b, 8, loc.coverage_size);
    put(b, 16, loc.header_size);
    put(b, 24, loc.footer_size);
    put(b, 32, loc.chktype);
    put(b, 36, loc.chksum);
    put(b, 40, loc.format);
    put(b, 44, loc.auxid);
    return setfixed(b, 52);
}

bool exttime64_data::get(uint64_t &mtime, uint64_t &ctime, uint64_t &atime) const
{
    return getthree(mtime, ctime, atime);
}

bool exttime64_data::set(uint64_t mtime, uint64_t ctime, uint64_t atime)
{
    return setthree(mtime, ctime, atime);
}

bool metaloc_data::get(baselocation &loc) const
{
    std::vector<unsigned char> b;
    fileref p;
    // Both outputs are reset before any check, so every failure below leaves media 0 and an empty
    // id.
    loc.media = 0;
    loc.metadataid = location_types::MetadataId();
    if (!wholepayload(*this, p, b) || b.size() < 6) return false;
    uint32_t media = take<uint32_t>(b.data(), 0);
    uint32_t len = take<uint16_t>(b.data(), 4);
    // Media 0 and 1 always hold a 20-byte hash, whatever the stored length.
    if (media < 2) len = hashcode::length;
    // b holds at least 6 bytes here, so the subtraction cannot wrap. Media 0 or 1 therefore needs
    // 26 bytes in all; media 5 with length 3 needs 9, and further bytes are ignored.
    if (b.size() - 6 < len) return false;
    loc.media = media;
    loc.metadataid = location_types::MetadataId(b.data() + 6, len);
    // For hash media the id is rebuilt through hashcode, the counterpart of the tohash call in
    // set.
    if (media < 2) loc.metadataid = location_types::MetadataId(hashcode(b.data() + 6));
    return true;
}

bool metaloc_data::set(const baselocation &loc)
{
    std::vector<unsigned char> b(6);
    put(b.data(), 0, loc.media);
    if (loc.media < 2) {
        hashcode h = loc.metadataid.tohash();
        // The cast is required: put writes as many bytes as its argument has, and only 2 remain in
        // the 6-byte header.
        put(b.data(), 4, (uint16_t)hashcode::length);
        b.insert(b.end(), h.bytes, h.bytes + hashcode::length);
    } else {
        uint64_t n = loc.metadataid.size();
        // Refused before setfixed, so an id too long for the 16-bit length leaves the stored
        // record as it was.
        if (n > 0xffff) return false;
        put(b.data(), 4, (uint16_t)n);
        if (n > 0) b.insert(b.end(), loc.metadataid.data(), loc.metadataid.data() + n);
    }
    return setfixed(b.data(), (uint32_t)b.size());
}

uint8_t inode64_data::get() const
{
    fileref p;
    // The result carries no separate failure: an absent or empty record gives the same 0 as a
    // stored zero byte.
    if (!packbase::get(p) || p.size() < 1) return 0;
    unsigned char b;
    p.get()->getslice(0, 1, &b);
    return b;
}

bool path_data::get(upath &path) const
{
    std::vector<unsigned char> b;
    fileref p;
    path = upath();
    if (!wholepayload(*this, p, b) || b.size() < 2) return false;
    uint32_t len = take<uint16_t>(b.data(), 0);
    if (b.size() - 2 < len) return false;
    // Only len bytes after the prefix form the path, and any further ones are ignored. The Unix
    // kind matches the unix_image form that set stores.
    path = upath(ustring((const char *)b.data() + 2, (int)len), upath::unixkind);
    return true;
}

bool path_data::set(const upath &path)
{
    ustring image = path.unix_image();
    if (image.length() > 0xffff) return false;
    // The image follows its 2-byte length without a terminator, so "/a/b" takes 6 bytes.
    std::vector<unsigned char> b(2 + image.length());
    put(b.data(), 0, (uint16_t)image.length());
    if (image.length() > 0) memcpy(b.data() + 2, image.c_str(), image.length());
    return setfixed(b.data(), (uint32_t)b.size());
}

uint8_t flags_data::get() const
{
    fileref p;
    // The default is 1, not 0, so a caller cannot tell a missing flag byte from a stored 1.
    if (!packbase::get(p) || p.size() < 1) return 1;
    unsigned char b;
    p.get()->getslice(0, 1, &b);
    return b;
}

bool flags_data::set(uint8_t flags)
{
    return setfixed(&flags, 1);
}

dirreclist *recordsof(DIRELEM *element)
{
    return element ? element->dirrecs() : nullptr;
}

// The const_cast is there because packbase takes a mutable list; elem only reads through it. The
// element must outlive the view, which keeps the bare pointer.
dephash_data::dephash_data(const DIRELEM *element)
    : packbase(element ? const_cast<dirreclist *>(element->dirrecs()) : nullptr, dirrec::KIND_DEPHASH),
      element(element)
{
}

void dephash_data::elem(std::vector<hashcode> &hashes) const
{
    hashes.clear();
    if (element == nullptr) return;
    // The element's own hash goes first even when there is no record, so indexes into the result
    // are one higher than entry numbers in the record.
    hashes.push_back(element->gethash());
    fileref p;
    if (!packbase::get(p) || p.get() == nullptr) return;
    const uint64_t size = p.size64();
    // A list this large is a sign of damage; it is still read, and said once.
    const uint64_t plausible = 0x20000000;
    if (size > plausible) {
        // 24 characters hold any 64-bit number, which has at most 20 digits, plus the terminator.
        char have[24], limit[24];
        snprintf(have, sizeof have, "%llu", (unsigned long long)size);
        snprintf(limit, sizeof limit, "%llu", (unsigned long long)plausible);
        debug::print("dephash_dirrec::elem called with underlying data size %s bytes > %s", have, limit);
    }
    // Whole entries only: 65 bytes give 3 hashes, and the last 5 bytes are dropped.
    const uint64_t n = size / hashcode::length;
    hashes.reserve(hashes.size() + (size_t)n);
    for (uint64_t i = 0; i < n; i++) {
        unsigned char b[hashcode::length];
        // Entries are fetched one by one with a 64-bit offset, as the payload size is 64-bit and
        // may exceed what the 32-bit slice calls can address.
        p.get()->getslice64((fileoffset)(i * hashcode::length), hashcode::length, b);
        hashes.push_back(hashcode(b));
    }
}

} // namespace dirrec_pack

void dephash_dirrec::elem(const DIRELEM &element, std::vector<hashcode> &hashes)
{
    // The view is a temporary over a reference, so hashes always ends up with at least the
    // element's own hash.
    dirrec_pack::dephash_data(&element).elem(hashes);
}
