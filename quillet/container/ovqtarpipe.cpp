/*
 * Builds the leading part of each stream entry and works out how many stub, alternate and file
 * data bytes follow it. fillheader drives the work: check_streamslices may claim the entry
 * outright; otherwise the path is rebased, fillovqheader lays out the fixed fields, and the path
 * and security bytes go behind the block. Sizes travel back through three reference arguments,
 * first set from the region record, then completed or replaced from other records of the element.
 * fillovqheader also sets skippadding, which outlives the call. hardlinktarget builds link names
 * on its own, and fillmyblock rounds a buffer up to whole blocks.
 */
#include "quillet/container/ovqtarpipe.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/io/dataregions.h"
#include "quillet/options/uapp.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace dirrec_pack;

namespace
{

// printf of one field at off with its NUL, kept inside the header bytes.
void putfield(unsigned char *block, uint32_t off, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The text is formatted into 64 bytes first, so anything past 63 characters is cut. The NUL counts
// as part of the field and may land on the first byte of the next one, so touching fields must be
// written in ascending order: the 8 hex digits at offset 8 put their NUL on byte 16, which the
// field at 16 then overwrites. off must not exceed HEADERBYTES, or the subtraction below wraps.
void putfield(unsigned char *block, uint32_t off, const char *fmt, ...)
{
    char text[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    size_t n = strlen(text) + 1;
    if (off + n > ovqtarpipe::HEADERBYTES) n = ovqtarpipe::HEADERBYTES - off;
    memcpy(block + off, text, n);
}

// Drops the const so that the record views can be built for a const element. The views made from
// it in this file are only asked to get values, which keeps the element's constness honest.
dirreclist *recs(const DIRELEM &e)
{
    return const_cast<dirreclist *>(e.dirrecs());
}

// Path elements of a text split at '/', empty ones dropped.
std::vector<std::string> elementsof(const ustring &path)
{
    // cur is stored only when it holds something, so "/a//b/" gives "a" and "b", and "/" gives an
    // empty vector. Callers must check for that before using the first element.
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = path.c_str(); *p; p++) {
        if (*p == '/') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

} // namespace

ovqtarpipe::ovqtarpipe(const fileref &output, uint64_t value1, uint64_t value2, const ustring &pathprefix,
                       bool i18n, bool nostreamslices, const ustring &ndmpprefix)
    : pipe_control((int32_t)BLOCK, FORMAT_OVQTAR, output), value1(value1), value2(value2), prefix(pathprefix),
      i18n(i18n), nostreamslices(nostreamslices), ndmpprefix(ndmpprefix)
{
    // Makes the prefix absolute: "data/x" becomes "/data/x" and an empty prefix becomes "/". Bit
    // 0x1000 of debug slot 15 keeps it as given.
    if ((prefix.length() == 0 || prefix.c_str()[0] != '/') && (debugslot(15) & 0x1000) == 0)
        prefix = ustring(("/" + std::string(prefix.c_str())).c_str());
    uapp::outputprint(3, "<7223>Generating Marrow tar stream to path \"%s\"", prefix.c_str());
    debug::print("%s pathprefix:%s", KP_FUNC, prefix.c_str());
}

ovqtarpipe::~ovqtarpipe() = default;

// With an ndmpprefix only the first path element is unescaped and the pathprefix is not joined on.
// The search starts at index 1 to step over a leading slash: for "/vol/dir/f" the cut is at 4, so
// "/vol" is unescaped and "/dir/f" is appended unchanged. A path of one element is unescaped
// whole.
ustring ovqtarpipe::hardlinktarget(const ustring &path) const
{
    if (ndmpprefix.length() > 0) {
        std::string p(path.c_str());
        size_t cut = p.find('/', 1);
        if (cut == std::string::npos) return ustring::unescapepath(path);
        std::string first = ustring::unescapepath(ustring(p.substr(0, cut).c_str())).c_str();
        return ustring((first + p.substr(cut)).c_str());
    }
    return ustring::pathjoin(prefix, path);
}

// size is written only when the record is found, so a caller that gets false must take the
// element's own file size instead.
bool ovqtarpipe::check_ovqtardedup(const DIRELEM &element, fileoffset &size)
{
    uint64_t streamsize = 0, uncompressed = 0, value = 0;
    uint8_t index = 0;
    if (!ovqtar_dedup_leading(recs(element)).get(streamsize, uncompressed, value, index)) return false;
    debug::print("%s %s is an expanded ovqtardedup compressed file streamsize:%llu "
                 "uncompressedsize:%llu direlem.get_file_size():%llu",
                 KP_FUNC, element.getpath().unix_image().c_str(), (unsigned long long)streamsize,
                 (unsigned long long)uncompressed, (unsigned long long)element.file_size());
    size = (fileoffset)streamsize;
    return true;
}

// True makes fillheader return at once, leaving its header buffer as it was. False does not mean
// that nothing happened: the sizes may already have been set from the regions, and fillheader
// builds on them.
bool ovqtarpipe::check_streamslices(fileoffset &filesize, fileoffset &altsize, fileoffset &stubsize,
                                    const DIRELEM &element)
{
    fileref flat;
    if (!packbase(recs(element), dirrec::KIND_REGIONS).get(flat)) return false;
    endoffsets_t regions;
    if (!data_regions::inflate(flat, regions) || regions.empty()) {
        uapp::outputprint(1, "Found direlem '%s' with KIND_REGIONS dirrec with empty endoffsets vector",
                          element.getpath().unix_image().c_str());
        return false;
    }
    int64_t stubfirst = 0, stubstart = 0;
    bool hasstub = data_regions::laststart(regions, stubfirst, stubstart);
    int64_t total = regions.back().end;
    // Slices are used only when the debug bit is on and the owner did not refuse them with
    // nostreamslices; otherwise the regions merely supply sizes.
    if ((debugslot(20) & 0x2000) != 0 && !nostreamslices) {
        if (element.isdir()) {
            uint64_t size = 0;
            uint8_t index = 0;
            if (streamslice_data(recs(element)).get(size, index)) {
                altsize = 0;
                stubsize = (fileoffset)size;
                // A mismatch is reported but not fatal: the size from the slice record is the one
                // used.
                if ((int64_t)size != total)
                    uapp::outputprint(
                        1,
                        "Found direlem '%s' with dirrecs dataregions:%s and streamslice datasize:%lu "
                        "which should match but do not.",
                        element.getpath().unix_image().c_str(), data_regions::image(regions).c_str(),
                        (unsigned long)size);
                return true;
            }
            uapp::outputprint(1,
                              "ovqtarpipe::check_streamslices found dir '%s' with KIND_REGIONS %s, but no "
                              "streamslice dirrec",
                              element.getpath().unix_image().c_str(), data_regions::image(regions).c_str());
            return false;
        }
        // total is the end of the last region, so it already spans everything in the slice. The
        // other two sizes must be zero, or their bytes would be counted twice.
        filesize = total;
        altsize = 0;
        stubsize = 0;
        debug::print("%s found '%s' direlem.file_size():%llu with KIND_REGIONS dirrec %s, "
                     "so turning fillheader into noop, reserving %s bytes",
                     KP_FUNC, element.getpath().unix_image().c_str(), (unsigned long long)element.file_size(),
                     data_regions::image(regions).c_str(), int64_image(total).c_str());
        return true;
    }
    // No slice: each size is the span of its own region, and a size whose region is absent keeps
    // the caller's value. A region found from 1024 to 5120 gives 4096.
    if (hasstub) stubsize = stubstart - stubfirst;
    int64_t start = 0, end = 0;
    if (data_regions::find(regions, 3, true, start, end)) altsize = end - start;
    if (data_regions::find(regions, 4, true, start, end)) filesize = end - start;
    return false;
}

// Writes only the first HEADERBYTES of block; the caller must have zeroed the rest.
void ovqtarpipe::fillovqheader(unsigned char *block, const DIRELEM &element, const ustring &realpath,
                               uint32_t extsize, bool hardlink, const ustring &linkname)
{
    memset(block, 0, HEADERBYTES);
    uint32_t mode = element.get_mode();
    putfield(block, 0, "%7lo", (unsigned long)mode);
    putfield(block, 8, "%08lx", (unsigned long)element.get_uid());
    putfield(block, 16, "%08lx", (unsigned long)element.get_gid());

    uint32_t type = mode & S_IFMT;
    char flag = '0';
    uint64_t size = 0;
    bool sized = true;
    // The order of these tests decides the flag. A directory is tested first, so it stays '5' even
    // when hardlink is set, and a hard link is tested before the file type, so it gets '1'
    // whatever its mode says.
    if (element.isdir()) {
        flag = '5';
        sized = false;
    } else if (hardlink) {
        flag = '1';
        // For a hard link the size field carries the length of the link name, without a NUL, in
        // place of a file size.
        size = linkname.length();
        sized = false;
    } else if (element.islink() || type == S_IFLNK) {
        flag = '2';
    } else if (element.nodata() || type == S_IFIFO) {
        if (type == S_IFIFO)
            debug::print("%s found FIFO '%s' and NOT setting typeflag to FIFOTYPE", KP_FUNC,
                         realpath.c_str());
        flag = '0';
    } else if (type == S_IFCHR) {
        flag = 'C';
    } else if (type == S_IFBLK) {
        flag = 'B';
    } else {
        // A special element of an unknown file type is written as a plain
        // entry: a zero typeflag would end the stream for every reader.
        if (element.is_special_nonlink())
            debug::print("%s direlem for '%s' claims is_device_file_mknode_only(), but has "
                         "unrecognized mode %u",
                         KP_FUNC, realpath.c_str(), mode);
        flag = '0';
    }
    if (sized) {
        fileoffset dedup = 0;
        size = check_ovqtardedup(element, dedup) ? (uint64_t)dedup : element.file_size();
    }
    putfield(block, 24, "%23lo", (unsigned long)size);
    // Must be set before the flag can turn into '8' below, so that a regular file with alternate
    // data is still padded like any other regular file.
    skippadding = flag != '0';

    if (!hardlink && (debugslot(15) & 2) == 0) {
        bool alt = element.hasdirrec(dirrec::KIND_ALTDATA);
        fileref flat;
        endoffsets_t regions;
        // Without an alternate data record, a region of kind 3 serves as the sign that such data
        // exists. Only its presence counts here; the offsets are thrown away.
        if (!alt && packbase(recs(element), dirrec::KIND_REGIONS).get(flat) &&
            data_regions::inflate(flat, regions)) {
            int64_t s = 0, e = 0;
            alt = data_regions::find(regions, 3, false, s, e);
        }
        if (alt) flag = element.isdir() ? '9' : '8';
    }
    block[68] = (unsigned char)flag;

    putfield(block, 48, "%011o", (unsigned)element.base_mtime());
    // Fills the checksum field for the sum below. Five blanks, two '0' digits and the NUL add up
    // to 5*32 + 2*48 = 256, the same as the eight blanks of classic tar. Whoever verifies the sum
    // has to count 256 for these eight bytes.
    memcpy(block + 60, "     00", 8);
    memcpy(block + 69, "ovq", 4);
    bool hassecurity = element.securitysize() > 0;
    if (extsize > 0 && !hassecurity)
        uapp::outputprint(1, "ovqtarpipe::fillovqheader direlem::security is empty, but extattrsize:%u",
                          extsize);
    block[73] = (unsigned char)('4' + (extsize > 0 ? 1 : 0));
    block[74] = (unsigned char)(i18n ? '3' : '1');
    putfield(block, 75, "%ld", (long)element.get_uid());
    putfield(block, 107, "%ld", (long)element.get_gid());

    uint32_t dev = element.get_rdev();
    if (inode64_data(recs(element)).get() != 0) dev = element.get_fstype();
    // Splits the device number with major in bits 8 to 19 and minor in bits 0 to 7 and 20 to 31.
    // For 0x00100802 the major is 8 and the minor is 0x100 | 0x02 = 258.
    putfield(block, 139, "%7o", (dev >> 8) & 0xfff);
    putfield(block, 147, "%7o", ((dev >> 12) & 0xfff00) | (dev & 0xff));
    // The stored length includes the NUL behind the path, so "/a/b" is written as 5.
    putfield(block, 155, "%5lo", (unsigned long)(realpath.length() + 1));
    putfield(block, 161, "%11lo", (unsigned long)extsize);

    // Has to come last, since a later change to the block would invalidate the sum. Bytes are
    // added as signed values, so 0xff counts as -1, and the total is cut to 16 bits: at most six
    // octal digits, which fit the eight byte field with its NUL.
    int sum = 0;
    for (uint32_t i = 0; i < HEADERBYTES; i++)
        sum += (signed char)block[i];
    putfield(block, 60, "%7o", (unsigned)(uint16_t)sum);
}

bool ovqtarpipe::fillheader(fileref &header, fileoffset &filesize, fileoffset &altsize, fileoffset &stubsize,
                            const DIRELEM &element, const ustring &path, int ftype, const ustring &linkname,
                            fileoffset)
{
    if (check_streamslices(filesize, altsize, stubsize, element)) return true;

    // Removes the first path element when it equals ndmpprefix, ignoring case. With "vol",
    // "/VOL/a/b" becomes "/a/b" and "/VOL" alone becomes "/". The elements hold no slash, so a
    // prefix containing one cannot match.
    ustring entrypath = path;
    if (ndmpprefix.length() > 0) {
        std::vector<std::string> parts = elementsof(path);
        if (!parts.empty() && ustring(parts[0].c_str()).equalnocase(ndmpprefix)) {
            std::string rest;
            for (size_t i = 1; i < parts.size(); i++)
                rest += "/" + parts[i];
            entrypath = ustring(rest.empty() ? "/" : rest.c_str());
        }
    }
    ustring realpath = ustring::pathjoin(prefix, entrypath);

    uint64_t stub = 0;
    uint8_t index = 0;
    // The stub record names a hash by index. If the element carries too few hashes the stub cannot
    // be located, so stubsize is forced to 0, even when the regions had supplied a value.
    if (ovqtar_stubdata(recs(element)).get(stub, index)) {
        std::vector<hashcode> hashes;
        dephash_data(&element).elem(hashes);
        if (index < hashes.size()) {
            stubsize = (fileoffset)stub;
        } else {
            uapp::outputprint(
                1, "<7407>ovqtarpipe::fillheader cannot find enough dephashes for the stub file data");
            stubsize = 0;
        }
    }
    fileref security;
    if (element.securitysize() > 0) element.getsecurity(security);
    uint32_t extsize = security.size();

    unsigned char block[BLOCK];
    memset(block, 0, sizeof block);
    bool hardlink = ftype == FTYPE_HARDLINK;
    fillovqheader(block, element, realpath, extsize, hardlink, linkname);

    // A nonzero filesize, passed in or taken from the regions, wins. Otherwise the dedup stream
    // size is used, then the plain file size, and an entry with a nonzero ftype gets no data at
    // all.
    if (filesize == 0) {
        fileoffset dedup = 0;
        filesize = check_ovqtardedup(element, dedup) ? dedup : (fileoffset)element.file_size();
        if (ftype != 0) filesize = 0;
    }
    uint32_t pathlen = realpath.length();
    // The buffer is exactly block, path, NUL and security bytes: a 4 byte path with 20 security
    // bytes gives 512 + 4 + 1 + 20 = 537. Zeroing it first supplies both the NUL and the unused
    // end of the block.
    header.create_filemem(BLOCK + pathlen + 1 + extsize);
    memset(header.data(), 0, header.size());
    memcpy(header.data(), block, HEADERBYTES);
    memcpy(header.data() + BLOCK, realpath.c_str(), pathlen);
    if (extsize > 0) security.get()->getslice(0, extsize, header.data() + BLOCK + pathlen + 1);

    // The same condition under which fillovqheader may choose '8' or '9', so the two should change
    // together. A hard link never announces alternate data.
    if (!hardlink && (debugslot(15) & 2) == 0) {
        uint64_t altbytes = 0;
        uint8_t altindex = 0;
        if (ovqtar_altdata(recs(element)).get(altbytes, altindex)) altsize = (fileoffset)altbytes;
    } else if (hardlink) {
        altsize = 0;
    }
    return true;
}

void ovqtarpipe::fillmyblock(fileref &f)
{
    uint32_t size = f.size();
    // The outer modulo turns a full block of padding into none: 537 bytes need 487 more to reach
    // 1024, while 1024 bytes need 0 rather than 512.
    uint32_t extra = (BLOCK - size % BLOCK) % BLOCK;
    debug::print("%s curroffset:%u (extra:%u)", KP_FUNC, size, extra);
    if (extra == 0) return;
    std::string zeros(extra, '\0');
    f.append(zeros.data(), extra);
}
