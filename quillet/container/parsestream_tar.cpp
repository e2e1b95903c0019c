// Header parsing of tar-family (ustar, pax) and ovqtar streams, and the
// engine's pax attributes of an entry.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/exitcode.h"
#include "quillet/base/filebase.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/container/parsestream.h"
#include "quillet/container/paxrec.h"
#include "quillet/container/tarfields.h"
#include "quillet/options/uapp.h"

#include <stdio.h>
#include <string.h>
#include <string>

namespace
{
// Larger name, attribute, pax or stub regions are taken as damage: they are
// held in memory whole.
const int64_t regionlimit = 64 * 1024 * 1024;

bool parsertrace()
{
    return (debugslot(2) & 0x2000) != 0;
}

std::string fieldbytes(const fileref &block, uint32_t offset, uint32_t length)
{
    uint32_t size = block.size();
    if (offset >= size || block.data() == nullptr) return std::string();
    if (length > size - offset) length = size - offset;
    return std::string((const char *)block.data() + offset, length);
}

std::string basename_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path as a Unix path without a trailing separator (a lone "/" stays).
upath unixpath(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return upath(ustring(path.c_str()));
}

// The last element of a path, trailing separators ignored.
std::string lastelement(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return basename_of(path);
}

// n bytes at offset, least significant first; a field cut by the end of the
// block reads as far as it goes.
uint64_t littleendian(const fileref &block, uint32_t offset, uint32_t n)
{
    std::string f = fieldbytes(block, offset, n);
    uint64_t v = 0;
    for (size_t i = f.size(); i-- > 0;)
        v = v << 8 | (unsigned char)f[i];
    return v;
}

uint64_t convert(const std::string &field, int base)
{
    size_t i = 0;
    while (i < field.size() && (field[i] == '\0' || field[i] == ' '))
        i++;
    uint64_t v = 0;
    for (; i < field.size(); i++) {
        int c = (unsigned char)field[i], d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        if (d >= base) break;
        v = v * (uint64_t)base + (uint64_t)d;
    }
    return v;
}
} // namespace

namespace tarfield
{
uint64_t number64(const fileref &block, uint32_t offset, uint32_t length, int base)
{
    return convert(fieldbytes(block, offset, length), base);
}

uint32_t number(const fileref &block, uint32_t offset, uint32_t length, int base)
{
    return (uint32_t)number64(block, offset, length, base);
}

uint8_t byte(const fileref &block, uint32_t offset)
{
    return offset < block.size() && block.data() != nullptr ? block.data()[offset] : 0;
}

ustring text(const fileref &block, uint32_t offset, uint32_t length)
{
    std::string f = fieldbytes(block, offset, length);
    size_t nul = f.find('\0');
    if (nul != std::string::npos) f.resize(nul);
    return ustring(f.c_str());
}

ustring textz(const fileref &block, uint32_t offset)
{
    return offset < block.size() ? text(block, offset, block.size() - offset) : ustring();
}

uint32_t le32(const fileref &block, uint32_t offset)
{
    return (uint32_t)littleendian(block, offset, 4);
}

uint64_t le64(const fileref &block, uint32_t offset)
{
    return littleendian(block, offset, 8);
}
} // namespace tarfield

namespace uuidcvt
{
ustring touuidstr(const ustring &clientid)
{
    std::string in(clientid.c_str());
    bool ok = in.size() == 40;
    std::string hex;
    for (size_t i = 0; ok && i < in.size(); i++) {
        char c = in[i];
        if (!isxdigit((unsigned char)c))
            ok = false;
        else
            hex += (char)tolower((unsigned char)c);
    }
    if (!ok) {
        debug::print("%s() invalid input clientid - %s", KP_FUNC, clientid.c_str());
        return ustring();
    }
    std::string out = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                      hex.substr(16, 4) + "-" + hex.substr(20, 12);
    return ustring(out.c_str());
}

ustring touuidstr(uint64_t n)
{
    char high[9], low[9];
    snprintf(high, sizeof high, "%08X", (unsigned)(n >> 32));
    snprintf(low, sizeof low, "%08X", (unsigned)n);
    std::string out =
        std::string("00000000-0000-0000-") + std::string(high, 4) + "-" + std::string(high + 4, 4) + low;
    return ustring(out.c_str());
}
} // namespace uuidcvt

int parsestream::parseheader_tar(const fileref &block, DIRELEMp &element, fileref &altdata)
{
    using namespace tarfield;
    element = DIRELEMp(new DIRELEM);
    if (parsertrace()) debug::print("%s", KP_FUNC);
    if (block.size() == 0) return 0;
    std::string name = text(block, 0, 100).c_str();
    uint32_t mode = number(block, 100, 8, 8);
    uint32_t uid = number(block, 108, 8, 8);
    uint32_t gid = number(block, 116, 8, 8);
    uint64_t size = number64(block, 124, 12, 8);
    uint32_t mtime = number(block, 136, 12, 8);
    uint8_t type = byte(block, 156);
    std::string linkname = text(block, 157, 100).c_str();
    ustring magic = text(block, 257, 6);
    uint32_t devmajor = number(block, 329, 8, 8);
    uint32_t devminor = number(block, 337, 8, 8);
    std::string prefix = text(block, 345, 155).c_str();
    debug::print("magic='%s', type=%d, mode=%d, size=%d, entrypath='%s', pathprefix='%s'", magic.c_str(),
                 (int)type, (int)mode, (int)size, name.c_str(), prefix.c_str());
    std::string path = prefix.empty() ? name : prefix + "/" + name;

    DIRELEM &e = *element;
    e.set_fields_nohash(mtime, mtime, mtime, size, 128, ustring(basename_of(path).c_str()));
    e.set_unixattrs((uint16_t)mode, uid, gid);
    e.setpath(unixpath(path));
    e.setname(ustring(lastelement(path).c_str()));

    switch (type) {
    case 0:
        debug::print("%s Read EOF marker", KP_FUNC);
        debug::print("Found end of tar stream at bytepos:%s", int64_image(bytepos).c_str());
        hitendofstream = true;
        return 0;
    case '0':
    case '7':
        break;
    case '1':
        uapp::outputprint(
            2, "<6996>NOT-IMPLEMENTED: Hard link (%s) not implemented yet; treated as symbolic link",
            path.c_str());
        debug::print("link='%s'", linkname.c_str());
        [[fallthrough]];
    case '2':
        debug::print("symlink='%s'", linkname.c_str());
        linktarget = fileref();
        linktarget.create_filemem_copy(linkname.data(), (uint32_t)linkname.size());
        e.set_islink();
        break;
    case '3':
    case '4':
    case '6':
        e.set_inodeinfo(devmajor, (uint64_t)devminor << 32, 1);
        break;
    case '5':
        e.set_isdir(true);
        debug::print("parsestream: Found directory '%s'", path.c_str());
        break;
    case 'x':
    case 'g': {
        bool toolarge = size > (uint64_t)regionlimit;
        int64_t got = size > 0 && !toolarge ? getdata((int64_t)size, altdata, "altdata") : 0;
        if (got < (int64_t)size) {
            uapp::outputprint(1, "<7345>Unable to read paxrec data");
            if (toolarge) {
                // The records cannot be skipped without reading them: the
                // stream cannot be followed past this header.
                set_error(ustring("pax header too large"));
                hitendofstream = true;
            }
            return type;
        }
        debug::print("PAX extended record header size %lu (0x%lx)", (unsigned long)size, (unsigned long)size);
        fileref records = altdata;
        if (type == 'x') {
            // Writers put one extended header before an entry; a run of them
            // is damage, and following it header by header would exhaust the
            // stack.
            if (paxnesting >= maxpaxnesting) {
                uapp::outputprint(1, "<7345>Unable to read paxrec data");
                set_error(ustring("pax extended headers nested too deep"));
                hitendofstream = true;
                return 0;
            }
            align2blocksize();
            fileref ownalt, ownstub;
            paxnesting++;
            bool found = readandparseheader(element, ownalt, ownstub);
            paxnesting--;
            if (!found || element.get() == nullptr) return 0;
            altdata = records;
        }
        paxrec attributes(32, false);
        // A global header's records are applied to its own element: what
        // counts there are the stream-wide settings (sorting, extents).
        if (attributes.readpax(records) && element.get() != nullptr &&
            !parse_pax_records(*element, attributes, (int64_t)element->file_size())) {
            debug::print("%s skipping object '%s'", KP_FUNC, element->getpath().unix_image().c_str());
            return 255;
        }
        return type;
    }
    default:
        uapp::outputprint(1, "<6997>Stream error: Invalid file type: %d, path \"%s\"", (int)type,
                          path.c_str());
        element = DIRELEMp();
        return 0;
    }
    return type;
}

bool parsestream::parseheader_ovqtar(const fileref &block, DIRELEMp &element, fileref &altdata, bool &isstub)
{
    using namespace tarfield;
    isstub = false;
    if (block.size() < 209) {
        uapp::outputprint(2, "<11054>Attempt made to parse ovqtar header of %s bytes, need 512",
                          int64_image(block.size()).c_str());
        return false;
    }
    do_padding = true;
    uint32_t mode = number(block, 0, 8, 8);
    uint32_t uid = number(block, 8, 8, 16);
    uint32_t gid = number(block, 16, 8, 16);
    uint64_t size = number64(block, 24, 24, 8);
    uint32_t mtime = number(block, 48, 12, 8);
    uint8_t type = byte(block, 68);
    ustring magic = textz(block, 69);
    ustring version = text(block, 73, 2);
    uint32_t devmajor = number(block, 139, 8, 8);
    uint32_t devminor = number(block, 147, 8, 8);
    int64_t namesize = (int64_t)number(block, 155, 6, 8);
    int64_t extsize = (int64_t)number64(block, 161, 12, 8);
    uint64_t inode = number64(block, 173, 24, 8);
    uint32_t links = number(block, 197, 12, 8);
    if (inode < 1) {
        inode = 0;
        links = 1;
    }

    fileref namebuf, eattr;
    if (namesize > 0) {
        int64_t got = namesize <= regionlimit ? getdata(namesize, namebuf, "name") : 0;
        if (got < namesize)
            uapp::outputprint(
                1,
                "<7410>parseheader_ovqtar: read of namesize failed (request=%ld, read=%ld, hiteof?%d, "
                "bytepos:%s)",
                (long)namesize, (long)got, (int)hitendofstream, int64_image(bytepos).c_str());
    }
    std::string name = namebuf.size() > 0 ? text(namebuf, 0, namebuf.size()).c_str() : "";
    if (extsize > 0) {
        int64_t got = extsize <= regionlimit ? getdata(extsize, eattr, "eattr") : 0;
        if (got < extsize)
            uapp::outputprint(
                1,
                "<7675>parseheader_ovqtar: read of eattr failed (name:%s request=%ld, read=%ld, "
                "hiteof?%d, bytepos:%s)",
                name.c_str(), (long)extsize, (long)got, (int)hitendofstream, int64_image(bytepos).c_str());
    }
    if (type == 0)
        debug::print("%s type=0, mode=0, mtime=0, namesize=0, extsize=0, bytepos:%s", KP_FUNC,
                     int64_image(bytepos).c_str());
    else
        debug::print(
            "%s magic='%s', type=%d, mode=%d, version='%s', uid=%d, gid=%d, "
            "devmajor=%u, devminor=%u, size=%lu, mtime=%d, namesize=%d, extsize=%d, name='%s', bytepos:%s",
            KP_FUNC, magic.c_str(), (int)type, (int)mode, version.c_str(), (int)uid, (int)gid, devmajor,
            devminor, (unsigned long)size, (int)mtime, (int)namesize, (int)extsize, name.c_str(),
            int64_image(bytepos).c_str());

    if (type != 0) {
        if ((debugslot(18) & 1) == 0 && !versionwarned && version.notequalnocase(ustring("53")) &&
            version.notequalnocase(ustring("43"))) {
            debug::print("Unrecognized Marrow tar version '%s' (only version '53' and '43' are supported)",
                         version.c_str());
            versionwarned = true;
        }
        if (version.length() >= 2 && version.c_str()[1] == '3') seti18n(true);
        if (magic.notequalnocase(ustring("ovq"))) {
            uapp::outputprint(1, "<6999>Stream error: Invalid OVQTAR entry at stream offset %d %s",
                              (int)entry_start, name.c_str());
            debug::print("typeflag:%d magic:%s", (int)type, magic.c_str());
            RunStage::current().startTermination(174, ustring("invalid OVQTAR entry"), true);
            return false;
        }
        if (name.empty() || name[0] != '/') {
            if (version != ustring("41") && version != ustring("43"))
                debug::print("%s found non-filesystem name '%s' at byte offset %s with "
                             "header version:'%s', expecting '41' or '43'",
                             KP_FUNC, name.c_str(), int64_image(bytepos).c_str(), version.c_str());
            isstub = true;
            int64_t pad = (blocksz - (int64_t)(size % (uint64_t)blocksz)) % blocksz;
            if (size > (uint64_t)regionlimit) {
                uapp::outputprint(1,
                                  "<7676>parseheader_ovqtar: read of %ld bytes data failed for stub file at "
                                  "stream bytepos %s",
                                  (long)size, int64_image(bytepos).c_str());
                set_error(ustring("stub data too large"));
                hitendofstream = true;
                return false;
            }
            std::string stub((const char *)block.data(), block.size());
            if (namebuf.size() > 0) stub.append((const char *)namebuf.data(), namebuf.size());
            fileref data;
            int64_t got = size > 0 ? getdata((int64_t)size, data, "stubtarget") : 0;
            if (got < (int64_t)size)
                uapp::outputprint(1,
                                  "<7676>parseheader_ovqtar: read of %ld bytes data failed for stub file at "
                                  "stream bytepos %s",
                                  (long)size, int64_image(bytepos).c_str());
            if (got > 0) stub.append((const char *)data.data(), (size_t)got);
            fileref padding;
            int64_t padgot = pad > 0 ? getdata(pad, padding, "padding") : 0;
            if (padgot > 0) stub.append((const char *)padding.data(), (size_t)padgot);
            altdata = fileref();
            altdata.create_filemem_copy(stub.data(), (uint32_t)stub.size());
            alignpos = 0;
            do_padding = false;
            return !hitendofstream;
        }
    } else {
        debug::print("not checking version");
    }

    element = DIRELEMp(new DIRELEM);
    DIRELEM &e = *element;
    e.set_fields_nohash(mtime, mtime, mtime, size, 128, ustring(basename_of(name).c_str()));
    e.set_unixattrs((uint16_t)mode, uid, gid);
    if (eattr.size() > 0) e.setsecurity(eattr);
    e.set_inode_low((uint32_t)inode);
    e.set_links(links);
    if (size == 0) e.sethash(hashcode::emptyhash());
    e.setpath(unixpath(name));

    uint8_t kind = type;
    if ((mode & 0xf000) == 0x1000 && type != '1') {
        if (parsertrace())
            debug::print("%s temp_typeflag %d -> PAXNDMP_FIFOTYPE based on mode for '%s'", KP_FUNC, (int)type,
                         name.c_str());
        kind = '6';
    }
    bool valid = true;
    switch (kind) {
    case 0:
        debug::print("%s Read EOF marker", KP_FUNC);
        hitendofstream = true;
        uapp::outputprint(3, "<7320>Reached end of byte stream at bytepos:%s", int64_image(bytepos).c_str());
        break;
    case '0':
    case '7':
        break;
    case '1':
        e.set_dirrec19(1);
        do_padding = false;
        break;
    case '2':
        e.set_islink();
        do_padding = false;
        break;
    case '3':
    case '4':
    case '6':
    case 'B':
    case 'C': {
        uint64_t major = devmajor, minor = devminor;
        uint64_t rdev = ((major & 0xfff) << 8) | ((major & ~(uint64_t)0xfff) << 32) | (minor & 0xff) |
                        ((minor & ~(uint64_t)0xff) << 12);
        debug::print("%s for special file '%s' setting rdev:%lu", KP_FUNC, name.c_str(), (unsigned long)rdev);
        e.set_inodeinfo(0, (uint64_t)(uint32_t)rdev << 32 | (uint32_t)inode, links);
        e.sethash(hashcode::nullhash());
        break;
    }
    case '5':
        e.set_isdir(true);
        debug::print("%s 5 Found directory '%s'", KP_FUNC, name.c_str());
        break;
    case '9':
        e.set_isdir(true);
        debug::print("%s 9 Found directory '%s'", KP_FUNC, name.c_str());
        [[fallthrough]];
    case '8': {
        fileref marker;
        marker.create_filemem(1);
        marker.data()[0] = 1;
        altdata = marker;
        break;
    }
    default:
        uapp::outputprint(1, "<7321>Stream error: Invalid file type: %d name:%s", (int)type, name.c_str());
        element = DIRELEMp();
        valid = false;
        break;
    }
    zero_alignpos();
    return valid && !hitendofstream;
}

bool parsestream::parse_pax_records(DIRELEM &element, paxrec &attributes, int64_t size)
{
    uint64_t nominal = 0;
    if (attributes.getulong(ustring("size"), nominal)) element.set_nominalsize(nominal);
    if (!init(element, attributes, size)) return false;
    ustring text;
    if (attributes.gettext(ustring("path"), text)) {
        element.setpath(unixpath(text.c_str()));
        element.setname(ustring(lastelement(text.c_str()).c_str()));
    }
    if (attributes.gettext(ustring("ORUVEL.objectname"), text) && text.length() > 0) element.setname(text);
    uint64_t v = 0;
    if (attributes.getulong(ustring("ORUVEL.devno"), v)) element.set_fstype((uint32_t)v);
    if (attributes.getulong(ustring("ORUVEL.inode"), v)) element.set_inode64(v);
    extents.clear();
    uint64_t head = 0;
    attributes.getulong(ustring("ORUVEL.headflags"), head);
    fileref image;
    if ((head & 0x201) == 0x201 && attributes.getbytes(ustring("ORUVEL.extents"), image))
        extents.parse(ustring("parsestream::parse_pax_records"), element.getpath().unix_image(), image,
                      false);
    cursor = 0;
    if (attributes.getulong(ustring("ORUVEL.sort_directories"), v)) {
        sortdirectories = v != 0;
        uapp::outputprint(3, "<8648>Directory elements will be sorted: %s", sortdirectories ? "Yes" : "No");
    }
    if (attributes.getulong(ustring("ORUVEL.enable_extents"), v)) {
        enableextents = v != 0;
        uapp::outputprint(3, "<8649>Sub-file change blocks enabled: %s", enableextents ? "Yes" : "No");
    }
    return true;
}
