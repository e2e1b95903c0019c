// location: identifiers, the base and full location of a stored object, the
// media and format name tables, and the text and XML forms of a location.

#include "quillet/direlem/location.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"

#include <ctype.h>
#include <inttypes.h>
#include <map>
#include <new>
#include <string.h>
#include <string>

namespace location_types
{

GenericId::GenericId() = default;

GenericId::GenericId(const unsigned char *bytes, uint64_t len)
{
    // The NUL kept after the bytes lets a text id's buffer be read as a C string, while length
    // goes on counting only the bytes passed in.
    store(bytes, len, true);
}

GenericId::GenericId(const ustring &text)
{
    store(reinterpret_cast<const unsigned char *>(text.c_str()), (uint64_t)text.length(), true);
}

GenericId::GenericId(uint64_t number)
{
    // The largest 64-bit value has 20 decimal digits, so 24 bytes hold any number with its NUL and
    // n is never a truncated count.
    char text[24];
    int n = snprintf(text, sizeof text, "%" PRIu64, number);
    store(reinterpret_cast<const unsigned char *>(text), (uint64_t)n, true);
}

GenericId::~GenericId() = default;

// Replaces the buffer instead of writing into the old one. Copies share buffers, so a copy made
// earlier keeps its bytes and its own length when this id is given new content.
bool GenericId::allocate(uint64_t size)
{
    buffer.reset();
    length = 0;
    if (size == 0) return false;
    unsigned char *p = new (std::nothrow) unsigned char[size];
    if (p == nullptr) return false;
    buffer.reset(p);
    length = size;
    return true;
}

// allocate sets length to the full buffer size, so with a NUL it is one too large until the last
// line lowers it. For the text "42", 3 bytes are allocated and length ends as 2. When no buffer
// can be had the id stays empty, which callers can see only through isempty.
void GenericId::store(const unsigned char *bytes, uint64_t len, bool withnul)
{
    // A zero-length text still gets its NUL so that every text id has a buffer.
    if (!allocate(withnul ? len + 1 : len)) return;
    // bytes may be null when len is 0, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (len > 0) memcpy(buffer.get(), bytes, len);
    if (withnul) buffer[len] = 0;
    length = len;
}

bool GenericId::isempty() const
{
    return length == 0 || !buffer;
}

// Goes through size() and data(), so an empty text id, whose buffer holds just a NUL, equals a
// default id with no buffer. The size test also keeps null pointers away from memcmp.
bool GenericId::operator==(const GenericId &o) const
{
    if (size() != o.size()) return false;
    return size() == 0 || memcmp(data(), o.data(), size()) == 0;
}

hashcode GenericId::tohash() const
{
    if (isempty()) return hashcode::nullhash();
    // Length is the sole test. A text id of exactly 20 characters, such as 18446744073709551615,
    // is taken as raw hash bytes, not parsed as a number.
    if (length != hashcode::length) {
        debug::print("Can't convert Metadata");
        return hashcode::nullhash();
    }
    return hashcode(buffer.get());
}

ustring GenericId::hexdigest() const
{
    return tohash().hexdigest();
}

ustring GenericId::shortimage() const
{
    ustring s = hexdigest().substr(0, 20);
    s.append("...");
    return s;
}

// For display only, since the text cannot be turned back into bytes: byte 0x0A prints as "a", just
// like the letter. An empty id gives an empty string because the loop never reaches the null data
// pointer.
ustring GenericId::image() const
{
    std::string s;
    const unsigned char *p = data();
    for (uint64_t i = 0; i < size(); i++) {
        if (isprint(p[i])) {
            s += (char)p[i];
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%x", p[i]);
            s += hex;
        }
    }
    return ustring(s);
}

// Stored without a NUL because nothing reads a hash as text; length is then exactly what tohash
// expects.
MetadataId::MetadataId(const hashcode &h)
{
    store(h.bytes, hashcode::length, false);
}

static int hexvalue(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Digits are decoded into a local array and stored only when all are good, so a bad digit halfway
// leaves the id empty and not partly filled. The pair "7f" gives 7 * 16 + 15 = 127. Both letter
// cases are accepted.
MetadataId::MetadataId(const ustring &hex)
{
    if (hex.length() != 2 * hashcode::length) return;
    unsigned char bytes[hashcode::length];
    for (int i = 0; i < hashcode::length; i++) {
        int hi = hexvalue(hex.at(2 * i)), lo = hexvalue(hex.at(2 * i + 1));
        if (hi < 0 || lo < 0) return;
        bytes[i] = (unsigned char)(hi * 16 + lo);
    }
    store(bytes, hashcode::length, false);
}

MetadataId::~MetadataId() = default;

SavesetId::~SavesetId() = default;

// Comparing lengths first puts "9" before "10"; a bytewise comparison alone would reverse them.
// Two empty ids are not less than each other, as ordered containers require.
bool SavesetId::operator<(const SavesetId &o) const
{
    if (size() != o.size()) return size() < o.size();
    return size() != 0 && memcmp(data(), o.data(), size()) < 0;
}

// Compares against the canonical decimal text, so an id holding "007" does not equal 7.
bool SavesetId::operator==(uint64_t number) const
{
    return *this == GenericId(number);
}

} // namespace location_types

// ---------------------------------------------------------------- baselocation

baselocation::~baselocation() = default;

ustring baselocation::image() const
{
    return ustring::sprintf("media:%4s metaId:%s", location::medianame(media),
                            metadataid.hexdigest().c_str());
}

bool baselocation::operator==(const baselocation &o) const
{
    return media == o.media && metadataid == o.metadataid;
}

// Media 0 and 1 are judged by the hash, so an id of the wrong length counts as null there and is
// logged by tohash. Media 6 asks only whether the id has bytes, so the same id is not null. The
// other kinds are never null, whatever their id.
bool baselocation::isnull() const
{
    if (media == location::media_unknown || media == location::media_peld)
        return metadataid.tohash().isnull();
    if (media == location::media_cat) return metadataid.isempty();
    return false;
}

// ---------------------------------------------------------------- location

static const char *const medianames[] = {"unknown", "peld",   "zqr", "disk",
                                         "pipe",    "socket", "cat", "tallowfs"};
// The position of a name in this table and in medianames is its numeric code, so the order must
// match the enums in the header. A new kind needs its enum value and its name at the same index.
static const char *const formatnames[] = {"unknown", "peld", "raw", "qmsf", "pax", "vavi"};
static const int nmedia = (int)(sizeof medianames / sizeof medianames[0]);
static const int nformats = (int)(sizeof formatnames / sizeof formatnames[0]);

// Copies everything first and then overrides, so fields not named here carry over from o. That
// includes the header, body and footer checksums, which resetdata would clear.
location::location(const location &o, bool nodata, int64_t offset) : location(o)
{
    abs_offset = offset;
    if (nodata) {
        chktype = 0;
        chksum = 0;
        header_size = 0;
        footer_size = 0;
        coverage_size = 0;
    }
}

location::~location() = default;

void *location::operator new(size_t size)
{
    return memman::getspace(size, "location");
}

// The destructor is virtual, so size is that of the object actually deleted and matches what
// operator new asked for.
void location::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "location");
}

// The 64-bit signed parameter takes any uint32_t without change, so a large stored code falls out
// of range and yields "invalid" instead of wrapping to a negative index.
const char *location::medianame(int64_t media)
{
    return media >= 0 && media < nmedia ? medianames[media] : "invalid";
}

const char *location::formatname(int64_t format)
{
    return format >= 0 && format < nformats ? formatnames[format] : "invalid";
}

// The lookup is case-sensitive, unlike formatnumber: "disk" gives 3 but "Disk" gives 0. A result
// of 0 can mean either "unknown" or a name not in the table.
uint32_t location::medianumber(const ustring &name)
{
    static const std::map<std::string, uint32_t> bynames = [] {
        std::map<std::string, uint32_t> m;
        for (int i = 0; i < nmedia; i++)
            m[medianames[i]] = (uint32_t)i;
        return m;
    }();
    auto it = bynames.find(name.tostdstring());
    return it == bynames.end() ? 0 : it->second;
}

uint32_t location::formatnumber(const ustring &name)
{
    static const std::map<std::string, uint32_t> bynames = [] {
        std::map<std::string, uint32_t> m;
        for (int i = 0; i < nformats; i++)
            m[formatnames[i]] = (uint32_t)i;
        // Older records name a plain file container either way.
        m["none"] = format_raw;
        m["file"] = format_raw;
        return m;
    }();
    // The name is lowered before the lookup, so every key in the map has to be lower-case to be
    // found.
    auto it = bynames.find(name.tolower().tostdstring());
    return it == bynames.end() ? 0 : it->second;
}

// Equal locations may still differ in footer size, checksum type, the three part checksums, fmtaux
// and the catalogue entry, none of which is compared.
bool location::operator==(const location &o) const
{
    return baselocation::operator==(o) && format == o.format && backupid == o.backupid &&
           containerid == o.containerid && coverage_size == o.coverage_size && header_size == o.header_size &&
           abs_offset == o.abs_offset && chksum == o.chksum && clientid == o.clientid && auxid == o.auxid &&
           relpath == o.relpath && savesetid == o.savesetid;
}

void location::resetdata()
{
    coverage_size = 0;
    header_size = 0;
    footer_size = 0;
    abs_offset = 0;
    chktype = 0;
    chksum = 0;
    hdrchksum = 0;
    bdychksum = 0;
    ftrchksum = 0;
    auxid = -1;
}

bool location::hasplacement() const
{
    if (media >= media_zqr && media <= media_socket) return true;
    return containerid == 0 && abs_offset == -1;
}

// relpath is returned alone both when there is no catalogue entry and when the entry has an empty
// server path. An empty relpath is not joined, so the server path comes back as it is.
upath location::fullpath() const
{
    const emd_element *e = emd.get();
    if (e != nullptr && !e->peldFullPath.empty()) {
        upath base(e->peldFullPath, upath::unixkind);
        return relpath.isempty() ? base : base.join(relpath);
    }
    return relpath;
}

bool location::is_consistent() const
{
    switch (media) {
    case media_unknown:
        // Sizes and offset may be negative here as well as 0, so unset markers such as -1 pass.
        return format == 0 && backupid == 0 && containerid == 0 && coverage_size <= 0 && header_size <= 0 &&
               footer_size <= 0 && abs_offset <= 0 && chktype == 0 && chksum == 0 && hdrchksum == 0 &&
               bdychksum == 0 && ftrchksum == 0;
    case media_peld:
        return containerid == 0 && abs_offset <= 0;
    case media_zqr:
        // Zero coverage is accepted before the framing is looked at. With coverage 4096, header
        // 512 and footer 0, a raw object is consistent but a QMSF one is not.
        if (coverage_size == 0) return true;
        if (coverage_size < 0) return false;
        // A QMSF object always has framing on both sides.
        return format != format_qmsf || (header_size > 0 && footer_size > 0);
    case media_disk:
    case media_pipe:
    case media_socket:
        return true;
    default:
        // Logging through image is free of recursion because image never calls back here; xml does
        // call this method, so writing XML can also produce this log line.
        debug::print("DIRELEM::location::is_consistent returns false loc:%s", image(false).c_str());
        return false;
    }
}

ustring location::emdimage() const
{
    const emd_element *e = emd.get();
    if (e == nullptr) return ustring("null");
    // The nested sprintf result is a temporary that lives until the outer call returns, so its
    // c_str pointer stays valid while it is formatted.
    return ustring::sprintf(
        "streamIndex:%u streamType:%s clientFilePath:%s clientFileName:%s peldFullPath:%s "
        "ZQFileName:%s fileCTime:%u fileMTime:%u fileATime:%u fileSize:%lu percentNew:%s "
        "fileContentHandle:%s crc:%x crc_type:%s content_only:%d",
        e->streamIndex, formatname(e->streamType), e->clientFilePath.c_str(), e->clientFileName.c_str(),
        e->peldFullPath.c_str(), e->zqrFileName.c_str(), e->ctime, e->mtime, e->atime,
        (unsigned long)e->zqrSize, ustring::sprintf("%.2f", e->percentNew).c_str(), e->contentHandle.c_str(),
        (unsigned)e->crc, e->crcType.c_str(), (int)e->contentOnly);
}

ustring location::image(bool brief) const
{
    ustring head = ustring::sprintf("media:%4s fmt:%1d", medianame(media), (int)format);
    switch (media) {
    case media_unknown:
        return ustring::sprintf("%s <no details>", head.c_str());
    case media_peld: {
        // tohash gives the null hash for an empty or wrongly sized id, so there are always bytes
        // to read below. Five of them make the 10 digits shown.
        hashcode h = metadataid.tohash();
        std::string shorthex;
        for (int i = 0; i < 5; i++) {
            char two[3];
            snprintf(two, sizeof two, "%02x", h.bytes[i]);
            shorthex += two;
        }
        return ustring::sprintf("%s hash=%s...", head.c_str(), shorthex.c_str());
    }
    case media_zqr:
        if (brief)
            return ustring::sprintf("%s, containerid:%u, abs:%" PRId64 ", coverage:%" PRId64
                                    ", header:%" PRId64 ", footer:%" PRId64,
                                    head.c_str(), containerid, abs_offset, coverage_size, header_size,
                                    footer_size);
        // The int64_t values are cast to double to match the %lf conversions, and print as whole
        // numbers, exact up to 2 to the power 53. The backup id is turned into hexadecimal text
        // first so that %17s can pad it.
        return ustring::sprintf(
            "%s bid:%17s cid:%4u cover:%8.0lf head:%5.0lf foot:%4.0lf abs:%8.0lf chksum:%12u chktype:%3u "
            "hdrchksum:%12u bdychksum:%12u ftrchksum:%12u, enc_ctr:[%s], emd_relpth:%s",
            head.c_str(), ustring::sprintf("%" PRIX64, backupid).c_str(), containerid, (double)coverage_size,
            (double)header_size, (double)footer_size, (double)abs_offset, chksum, chktype, hdrchksum,
            bdychksum, ftrchksum, emdimage().c_str(), relpath.image('/').c_str());
    case media_cat:
        return ustring::sprintf("%s savesetId:%s metadataId:%s", head.c_str(), savesetid.image().c_str(),
                                metadataid.shortimage().c_str());
    default:
        return head;
    }
}

xml_messagep location::xml() const
{
    xml_messagep x(new xml_message(ustring("location")));
    x->setattr("consistent", is_consistent() ? "true" : "false");
    x->setattr("media", ustring::sprintf("%d", (int)media));
    x->setattr("format", ustring::sprintf("%d", (int)format));
    // The # flag puts 0x before a non-zero id, so 255 is written as 0xff, while 0 is written as
    // plain 0.
    x->setattr("backupid", ustring::sprintf("%#" PRIx64, backupid));
    x->setattr("containerid", ustring::sprintf("%u", containerid));
    x->setattr("coverage_size", ustring::sprintf("%" PRId64, coverage_size));
    x->setattr("header_size", ustring::sprintf("%" PRId64, header_size));
    x->setattr("footer_size", ustring::sprintf("%" PRId64, footer_size));
    x->setattr("abs_offset", ustring::sprintf("%" PRId64, abs_offset));
    x->setattr("checksum.value", ustring::sprintf("%u", chksum));
    x->setattr("checksum.type", ustring::sprintf("%u", chktype));
    return x;
}
