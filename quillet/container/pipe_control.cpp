/*
 * Lays out an archive stream region by region on one output handle, with curroff as the position
 * where the next region goes. The setup calls decide what out refers to: a pipe, a disk file, or a
 * wrapper around the previous handle. addfile then pads after the preceding entry, has the
 * subclass build the header, writes it and cuts slices of out for data to come, moving curroff
 * past bytes that are not there yet. Slices come from whatever out is at that moment, so the
 * output has to be settled before the first entry.
 */
#include "quillet/container/pipe_control.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/streamdesc.h"
#include "quillet/base/xslots.h"
#include "quillet/container/streamtransform_backupread.h"
#include "quillet/direlem/direlem.h"
#include "quillet/io/filedisk.h"
#include "quillet/io/filepipe.h"
#include "quillet/io/filepipeasync.h"
#include "quillet/options/uapp.h"

#include <mutex>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace
{
bool tracing()
{
    return (debugslot(11) & 0x800) != 0;
}
} // namespace

pipe_control::pipe_control(int32_t blocksize, int32_t format, const fileref &output)
    : blocksz(blocksize), formatcode(format), out(output), lock(false)
{
    // addfile switches the output pipe's backup-stream conversion for each
    // entry: without its converter the switch would stay off.
    StreamtransformBackupRead::installpipeconverter();
}

pipe_control::~pipe_control() = default;

void pipe_control::setpipe(FILE *stream, bool closeonend, int buffermb, int which)
{
    fileref f;
    create_filepipe(f, stream, closeonend);
    out = f;
    // out already holds the plain pipe here. A positive size wraps that pipe and puts the wrapper
    // in its place, so later writes and slices go through the buffer.
    if (buffermb <= 0) return;
    debug::print("pipe_control::init_fileref(%d): Creating async buffering thread (%d MB buffer)", which,
                 buffermb);
    fileref a;
    create_filepipeasync(a, out, buffermb);
    out = a;
}

bool pipe_control::init_fileref(const ustring &target, int buffermb, int openoptions, bool pipeflag)
{
    debug::print("%s(%s)", KP_FUNC, target.c_str());
    if (target.length() == 0) {
        setpipe(stdout, pipeflag, buffermb, 1);
        return true;
    }
    if (target.c_str()[0] == ' ') {
        fileref f;
        create_filedisk_range(f, ustring(target.c_str() + 1), -1, 1, false, true, false);
        out = f;
        return true;
    }
    int fd = uwrapper::open_streamdesc(target, true, openoptions);
    if (fd < 0) return false;
    FILE *stream = fdopen(fd, "w");
    // fdopen takes the descriptor over only on success; on failure it still belongs to this
    // function and would leak if it were not closed here.
    if (stream == nullptr) {
        debug::print("%s(%s), fdopen(%d, 'w') returned NULL", KP_FUNC, target.c_str(), fd);
        ::close(fd);
        return false;
    }
    setpipe(stream, true, buffermb, 2);
    return true;
}

bool pipe_control::tee(const ustring &target)
{
    if (target.length() == 0) return true;
    int fd = uwrapper::open_streamdesc(target, true, 30);
    fileref second;
    create_filepipesock(second, fd, true);
    // out is replaced only after this test, so a refused second destination leaves the single
    // output in use.
    if (second.get() != nullptr && second.get()->iserror(2)) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    uapp::outputprint(3, "<12484>Teeing output to %s", target.c_str());
    fileref both;
    create_fileteeout(both, out, second);
    out = both;
    return true;
}

bool pipe_control::add_to_curroffset(fileoffset n, const char *region)
{
    fileoffset was = curroff;
    // Only the count moves here. The caller has written the bytes or reserved them as a slice;
    // leaving out a call would place the next region over this one.
    curroff += n;
    if (tracing())
        debug::print("%s %s+%s=curroffset:%s  %s", KP_FUNC, int64_image(was).c_str(), int64_image(n).c_str(),
                     int64_image(curroff).c_str(), region);
    return true;
}

bool pipe_control::set_curroffset(fileoffset value)
{
    debug::print("%s was:%s curroffset:%s", KP_FUNC, int64_image(curroff).c_str(),
                 int64_image(value).c_str());
    curroff = value;
    return true;
}

void pipe_control::writezeros(int64_t n, const char *region)
{
    if (n <= 0) return;
    fileref z;
    z.create_filemem((uint32_t)n);
    if (z.data() != nullptr) memset(z.data(), 0, (size_t)n);
    // Without an output the position below moves all the same, so the layout is still counted.
    if (out.get() != nullptr) out.get()->setslice64(curroff, z);
    add_to_curroffset(n, region);
}

void pipe_control::fillblock()
{
    // With blocks of 512 and curroff 1300 the remainder is 276, pad is 236 and the next region
    // starts at 1536. On a boundary the formula gives a whole block, which the next line treats as
    // no padding.
    int32_t pad = blocksz - (int32_t)(curroff % blocksz);
    if (pad != 0 && pad != blocksz) writezeros(pad, "fillblock");
    debug::print("%s curroffset:%s (extra:%d)", KP_FUNC, int64_image(curroff).c_str(),
                 pad == blocksz ? 0 : pad);
}

// Writes the padding that addfile noted in pendpad for the preceding entry, so it has to run
// before anything of the next entry is placed. skippadding starts out true, and then nothing is
// written.
void pipe_control::fillblock_ovqtar()
{
    if (skippadding || pendpad <= 0) return;
    debug::print("%s adding %d zeroes to stream", KP_FUNC, pendpad);
    writezeros(pendpad, "fillblock_ovqtar");
}

bool pipe_control::addfile(const DIRELEM &element, const ustring &path, fileref &dataslice, fileref &altslice,
                           fileref &stubslice, fileref &spareslice, int ftype, const ustring &linkname,
                           fileoffset startoffset)
{
    (void)spareslice;
    bool ovq = formatcode == FORMAT_OVQTAR;
    if (tracing())
        debug::print("%s ftype:%d path:'%s' linkname:'%s'(size %d) startoffset:%s curroffset:%s "
                     "data.tailoffset():%s",
                     KP_FUNC, ftype, path.c_str(), linkname.c_str(), (int)linkname.length(),
                     int64_image(startoffset).c_str(), int64_image(curroff).c_str(),
                     int64_image(out.get() ? out.get()->tailoffset() : 0).c_str());
    // Held from the padding to the last reservation because each step places its region at curroff
    // and then moves it. fillheader therefore runs with the lock held.
    std::lock_guard<mtex> hold(lock);
    if (ovq)
        fillblock_ovqtar();
    else
        fillblock();

    fileref header;
    fileoffset filesize = 0, altsize = 0, stubsize = 0;
    // The padding is already out when this fails, so curroff may have moved, but no header is
    // written and the slices are as the caller passed them.
    if (!fillheader(header, filesize, altsize, stubsize, element, path, ftype, linkname, startoffset)) {
        debug::print("%s error making header", KP_FUNC);
        return false;
    }
    // In this format the stub comes before the header and the alternate data after it. From
    // curroff 1024 with a stub of 100, a header of 512, altsize 50 and filesize 700, the regions
    // start at 1024, 1124, 1636 and 1686, and the entry ends at 2386.
    if (ovq && stubsize > 0 && ftype != FTYPE_HARDLINK) {
        stubslice.create_fileslice6464(out, curroff, stubsize);
        add_to_curroffset(stubsize, "stubdata");
    }
    if (header.size64() > 0) {
        if (out.get() != nullptr) out.get()->setslice64(curroff, header);
        add_to_curroffset((fileoffset)header.size64(), "header");
    }
    bool linkdone = false;
    if (ovq) {
        if (altsize > 0 && (debugslot(15) & 2) == 0 && ftype != FTYPE_HARDLINK) {
            altslice.create_fileslice6464(out, curroff, altsize);
            add_to_curroffset(altsize, "altdata");
        }
        // A link's target text is written at once in the place of file data, and linkdone keeps
        // filesize from reserving a region as well. In other formats linkdone stays false and
        // filesize alone decides.
        if (ftype == FTYPE_HARDLINK || ftype == FTYPE_SYMLINK) {
            fileref link;
            link.create_filemem_copy(linkname.c_str(), linkname.length());
            if (linkname.length() > 0 && out.get() != nullptr) out.get()->setslice64(curroff, link);
            add_to_curroffset(linkname.length(), "link");
            linkdone = true;
        }
    }
    if (!linkdone) {
        if (filesize > 0) {
            dataslice.create_fileslice6464(out, curroff, filesize);
            add_to_curroffset(filesize, "data");
        } else {
            debug::print("%s found zero length file, so not inislice'ing dataslice", KP_FUNC);
        }
    }
    if (ovq && !skippadding) {
        pendpad = 0;
        // A filesize of 700 leaves 188 over and notes 324 zeros; 1024 leaves none. They are
        // written by the next addfile or by padd_end.
        int32_t r = (int32_t)(filesize % 512);
        if (r > 0) pendpad = 512 - r;
    }
    if (dataslice.get() != nullptr) {
        dataslice.get()->signalNtfsSourceToNonNtfsTarget(!suppresssignals && (element.get_flags() & 3) != 0);
        dataslice.get()->signalMacOSXSourceToNonMacOSXTarget(!suppresssignals && element.iskind11());
    }
    debug::print("%s path:'%s' curroffset:%s dataslice(off:%s size:%s) altslice(off:%s size:%s) "
                 "stubslice(off:%s size:%s) done",
                 KP_FUNC, path.c_str(), int64_image(curroff).c_str(),
                 int64_image(dataslice.get() ? dataslice.get()->getoffset() : 0).c_str(),
                 int64_image((int64_t)dataslice.size64()).c_str(),
                 int64_image(altslice.get() ? altslice.get()->getoffset() : 0).c_str(),
                 int64_image((int64_t)altslice.size64()).c_str(),
                 int64_image(stubslice.get() ? stubslice.get()->getoffset() : 0).c_str(),
                 int64_image((int64_t)stubslice.size64()).c_str());
    return true;
}

bool pipe_control::reserve_more_data(const DIRELEM &, const ustring &, int, fileoffset, fileref &)
{
    return false;
}

void pipe_control::padd_end(fileoffset &end)
{
    if (formatcode == FORMAT_OVQTAR) {
        debug::print("%s curroffset %s before fillblock_ovqtar() call", KP_FUNC,
                     int64_image(curroff).c_str());
        fillblock_ovqtar();
    } else {
        fillblock();
    }
    debug::print("%s zeros:%d curroffset:%s", KP_FUNC, 2 * blocksz, int64_image(curroff).c_str());
    // With blocks of 512 and a padded position of 1536, end becomes 2560.
    writezeros(2 * (int64_t)blocksz, "padd_end");
    end = curroff;
}

fileoffset pipe_control::reserved_bytes_pending()
{
    if (out.get() == nullptr) return 0;
    fileoffset tail = out.get()->tailoffset();
    if (tail == 0) return 0;
    if (curroff < tail)
        debug::print("%s !(curroffset:%s >= data.tailoffset():%s)", KP_FUNC, int64_image(curroff).c_str(),
                     int64_image(tail).c_str());
    // The difference is returned as it is, so a position behind the tail gives a negative number.
    return curroff - tail;
}

bool pipe_control::output_failed()
{
    return out.get() != nullptr && out.get()->iserror(2);
}
