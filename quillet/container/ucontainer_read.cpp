// The reading side of ucontainer::base: objects handed out one by one with
// the directory stack kept in step, the byte accounting of each object's data
// and the reading through restored extents. The form underneath parses the
// entries and data (getentry, getdataf); this file decides what a caller sees.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/upath.h"
#include "quillet/container/ucontainer.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/dataextents.h"
#include "quillet/direlem/location.h"

#include <exception>

namespace
{

// Turns a 64-bit value into text first, so the trace lines can print it with a plain %s whatever
// type the platform uses for 64 bits.
ustring numtext(int64_t n)
{
    return ustring::sprintf("%lld", (long long)n);
}

// Skips pass over object data in pieces of this size.
const fileoffset skippiece = 10485760;

} // namespace

namespace ucontainer
{

// The parser's own result passes through untouched. An exception from the transport becomes false
// with err_io recorded and a null element, so none leaves through int_getobj.
bool base::guarded_getentry(const char *name, udirelemp &element, bool &end)
{
    try {
        return getentry(element, end);
    } catch (const std::exception &e) {
        debug::print("ucontainer::base::%s transport failed: %s", name, e.what());
    } catch (...) { // a transport may be any file: all it raises is an I/O failure
        debug::print("ucontainer::base::%s transport failed", name);
    }
    // What the parser left behind cannot be trusted.
    element.release();
    // name is the public call's, so the error is recorded under what the caller invoked and not
    // under this helper.
    check_set(name, err_io);
    return false;
}

// Same guard for object data. An exception gives -1, which the readers below test as r < 0 and
// answer with err_parse, after err_io has been recorded here.
fileoffset base::guarded_getdataf(const char *name, fileoffset maximum, fileref &data, int flag)
{
    try {
        return getdataf(maximum, data, flag);
    } catch (const std::exception &e) {
        debug::print("ucontainer::base::%s transport failed: %s", name, e.what());
    } catch (...) { // a transport may be any file: all it raises is an I/O failure
        debug::print("ucontainer::base::%s transport failed", name);
    }
    // A partly filled reference must not reach the caller beside a failure.
    data.release();
    check_set(name, err_io);
    return -1;
}

// Takes the peeked element if there is one, else parses entries until one is to be handed out.
// Each parsed entry resets the data accounting and moves dirnames, so both belong to the last
// entry parsed.
int base::int_getobj(udirelemp &element, fileoffset &size, bool &end, bool peek)
{
    const char *name = "getobj";
    // Reading an object's data to its end leaves err_endoffile behind. That ends the object, not
    // the stream, so it is cleared before the call check.
    if (error_returned == err_endoffile) {
        if (tracing())
            debug::print("%s(): Resetting end-of-file error prior to getting new object.", KP_FUNC);
        set_error_returned(0, name);
    }
    int rc = check_set(name, check_call_direlem(name, true, element.get(), false, false, false, 1));
    if (rc != 0) return rc;

    int result = 0;
    bool refused = false;
    // The accounting and the directory stack were already moved when the entry was parsed for the
    // peek. Doing it again here would push or pop a directory twice.
    if (!peeked.isnull()) {
        element = static_cast<udirelem *>(peeked.get());
        size = peekedsize;
        peeked.release();
    } else {
        for (;;) {
            if (!guarded_getentry(name, element, end) && tracing())
                debug::print("ucontainer::base::getobj unable to getentry");
            size = 0;
            // The null element ends the loop, not the false return, which only decides the trace
            // line above.
            if (element.isnull()) {
                result = err_endofstream;
                break;
            }
            udirelem *e = element.get();
            uint64_t h = e->getheadflags();
            curfilename = e->getname();
            // Nothing of the previous object may survive. With fr_bytes_remaining at 0 and no
            // extents, a data read on a directory answers err_endoffile without touching the
            // transport.
            extentsmode = false;
            extentindex = -1;
            restoredextents.clear();
            fr_bytes_remaining = 0;
            fr_offset = 0;
            // Must come before the push below: a directory's path is built from its parents on the
            // stack, not from itself.
            if (flags & flag_path_from_dirstack) e->DIRELEM::setpath(upath(dirpath(e->getname())));

            if (!e->isdir()) {
                // A file record that only ascends closes an object and brings no data, so size
                // stays 0 and the offsets are left alone.
                bool endonly = (h & udirelem::headflag_ascend) && !(h & udirelem::headflag_descend);
                if (!endonly) {
                    // A continued object carries on at the offset its earlier section reached; any
                    // other starts at 0.
                    if (!(h & udirelem::headflag_continue)) curoffset = 0;
                    // With peek the size is not asked for and -1 means unknown: the data then ends
                    // where a read returns nothing. peekobj passes false and so gets the real
                    // size.
                    fileoffset sz = peek ? -1 : e->getsize();
                    size = sz;
                    fr_bytes_remaining = sz;
                    fileref image;
                    if (e->getrestoredextents(image)) {
                        bool parsed =
                            restoredextents.parse("ucontainer::base::getobj", e->getname(), image, false);
                        if (parsed && !restoredextents.isinorder()) {
                            // Extents out of order or overlapping would put the
                            // object's data in the wrong places: refuse the object.
                            debug::print("%s(): Refusing restored extents of '%s': not in "
                                         "ascending order without overlaps",
                                         KP_FUNC, e->getname().c_str());
                            restoredextents.clear();
                            refused = true;
                        } else if (!parsed || restoredextents.count() == 0) {
                            // An image that yields no extents leaves the object in plain mode,
                            // with size and fr_bytes_remaining as getsize gave them.
                            if (tracing())
                                debug::print("%s(): Unable to parse restored extents for '%s'", KP_FUNC,
                                             e->getname().c_str());
                            restoredextents.clear();
                        } else {
                            debug::print("%s(): Object '%s' has restored extents (%zd)", KP_FUNC,
                                         e->getname().c_str(), (ssize_t)restoredextents.count());
                            // Set only with at least one extent in hand; the extent-reading
                            // getdata relies on that when it takes ext[0].
                            extentsmode = true;
                            size = restoredextents.usedbytes();
                            fr_bytes_remaining = size;
                        }
                    }
                }
            } else {
                if (h & udirelem::headflag_descend) {
                    // The stream's root is written as "/"; on the stack it is
                    // the empty name, so the paths built below it start with one slash.
                    ustring dirname = e->getname() == ustring("/") ? ustring() : e->getname();
                    dirnames.push_back(dirname);
                    debug::print("begin dir name is '%s', size '%d'\n", dirname.c_str(),
                                 (int)dirnames.size());
                }
                if (h & udirelem::headflag_ascend) {
                    ustring top = dirnames.size() > 0 ? dirnames[dirnames.size() - 1] : ustring();
                    debug::print("end dir name is '%s', size '%d'\n", top.c_str(), (int)dirnames.size());
                    // A stream may close more directories than it opened; the surplus ones leave
                    // the empty stack as it is.
                    if (dirnames.size() > 0) dirnames.pop_back();
                }
            }
            // Tested before the skip of ascending records, so a refused object is reported and not
            // passed over. The element stays set beside the error.
            if (refused) {
                result = err_extents_parse;
                break;
            }
            result = 0;
            // The stack was popped above already, so a hidden closing record still keeps the paths
            // of later entries right.
            if ((flags & flag_skip_ascend) && (h & udirelem::headflag_ascend)) {
                element.release();
                continue;
            }
            break;
        }
    }

    if (tracing()) {
        ustring where;
        if (!element.isnull()) where = elementlocation(*element.get()).image(false);
        debug::print("ucontainer::base::getobj returns size_of_obj:%s name:%s loc:%s", numtext(size).c_str(),
                     element.isnull() ? "(nul)" : element->getname().c_str(), where.c_str());
    }
    return check_exit(name, result);
}

int base::getobj(udirelemp &element, fileoffset &size)
{
    bool end = false;
    return int_getobj(element, size, end, false);
}

int base::getobj(udirelemp &element, bool &end, bool peek)
{
    fileoffset size = 0;
    return int_getobj(element, size, end, peek);
}

// Parses the next object through getobj and keeps it in peeked with its size. Further peeks return
// the same one without reading, until getobj hands it out and empties peeked.
int base::peekobj(udirelemp &element, fileoffset &size)
{
    const char *name = "peekobj";
    // As in getobj, the end of the previous object's data does not stop the
    // look at the next object.
    if (error_returned == err_endoffile) set_error_returned(0, name);
    int rc = check_set(name, check_call_direlem(name, true, element.get(), false, false, false, 1));
    if (rc != 0) return rc;
    if (peeked.isnull()) {
        rc = getobj(element, size);
        peeked = element.get();
        peekedsize = size;
    } else {
        element = static_cast<udirelem *>(peeked.get());
        size = peekedsize;
    }
    return check_exit(name, rc);
}

// Both offsets move together or not at all. With curoffset 10 below INT64_MAX, n = 10 is accepted
// and n = 11 refused; comparing with the difference keeps the test itself from overflowing.
bool base::advance(const char *name, fileoffset n)
{
    // A size declared by a damaged stream can carry the offsets past what a
    // signed 64-bit offset holds; later reads would get a negative offset.
    if (n < 0 || n > INT64_MAX - fr_offset || n > INT64_MAX - curoffset) {
        debug::print("%s for %s: %s bytes past offset %s leave the offsets' range", KP_FUNC, name,
                     numtext(n).c_str(), numtext(curoffset).c_str());
        return false;
    }
    fr_offset += n;
    curoffset += n;
    return true;
}

// Plain objects only; the codes are returned raw for the public callers to pass through
// check_exit. With 100 bytes declared, reads of 60 and 40 leave 40 and then 0, and the next call
// returns err_endoffile.
int base::int_getdata(fileoffset maximum, fileref &data)
{
    const char *name = "ucontainer::base::getdata";
    if (extentsmode) return err_extentsgetdata;
    if (fr_bytes_remaining != -1 && fr_bytes_remaining < 1) return err_endoffile;
    fileoffset r = guarded_getdataf(name, maximum, data, 0);
    if (r < 0) return err_parse;
    int rc = 0;
    fileoffset got = (fileoffset)data.size64();
    // An empty answer means the end only if something was asked for; a request for 0 bytes is no
    // end.
    if (r == 0 && maximum > 0) {
        if (fr_bytes_remaining == -1) {
            rc = err_endoffile;
        } else {
            // The object ended before its declared size.
            rc = formatkind() == location::format_qmsf ? err_endoffile : err_endofstream;
            fr_bytes_remaining -= got;
        }
    } else if (fr_bytes_remaining != -1) {
        fr_bytes_remaining -= got;
    }
    if (!advance(name, got)) return err_parse;
    return rc;
}

int base::getdata(fileoffset maximum, fileref &data)
{
    const char *name = "ucontainer::base::getdata";
    int rc = check_set(name, check_init(name, true));
    if (rc != 0) return rc;
    return check_exit(name, int_getdata(maximum, data));
}

int base::getdata(fileref &data, fileoffset maximum, fileoffset offset)
{
    const char *name = "ucontainer::base::getdata(fileref&, const fileoffset, const fileoffset)";
    int rc = check_set(name, check_init(name, true));
    if (rc != 0) return rc;
    // An offset of -1 means reading on from the current position.
    if (offset != -1) {
        rc = seek_in_object(offset, 0);
        if (rc != 0) return check_exit(name, rc);
    }
    return check_exit(name, getdata(maximum, data));
}

// Also tells where in the object the bytes belong. For extents 0+4096 and 65536+4096 and a maximum
// of 1000, the first two calls give offsets 0 and 1000; after 4096 bytes the next gives 65536.
int base::getdata(fileoffset maximum, fileref &data, fileoffset &offset)
{
    const char *name = "getdata";
    int rc = check_set(name, check_init(name, true));
    if (rc != 0) return rc;
    if (!extentsmode) {
        // Taken before int_getdata, which moves curoffset past the bytes read.
        offset = curoffset;
        return check_exit(name, int_getdata(maximum, data));
    }

    const std::vector<dataextent> &ext = restoredextents.extents();
    if (extentindex == -1) {
        extentindex = 0;
        fr_offset = 0;
        fr_bytes_remaining = ext[0].length;
        curoffset = ext[0].offset;
    }
    // Extents of no length hold no data: pass on to the next one that has some.
    while (fr_bytes_remaining < 1) {
        // The index stays on the last extent, so every further call ends here again.
        if ((size_t)extentindex + 1 >= ext.size()) return check_exit(name, err_endoffile);
        extentindex++;
        fr_offset = 0;
        fr_bytes_remaining = ext[extentindex].length;
        curoffset = ext[extentindex].offset;
    }
    const dataextent &cur = ext[extentindex];
    offset = cur.offset + cur.length - fr_bytes_remaining;

    // A piece never crosses into the next extent, as one returned offset has to hold for all of
    // it.
    fileoffset m = maximum < fr_bytes_remaining ? maximum : fr_bytes_remaining;
    fileoffset r = guarded_getdataf(name, m, data, 0);
    if (r < 0) return check_exit(name, err_parse);
    // Data stopped inside an extent that still expects bytes, so the stream is short.
    if (r == 0 && m > 0) return check_exit(name, err_endofstream);
    if (r <= fr_bytes_remaining) {
        if (!advance(name, r)) return check_exit(name, err_parse);
        fr_bytes_remaining -= r;
    }
    return check_exit(name, 0);
}

// Success is reported as err_endoffile, which the next getobj or peekobj clears. With 26214400
// bytes declared, reads may pass 10485760, 10485760 and 5242880; if the first call returns 0
// instead, the whole amount is added to the offsets at once.
int base::int_skipdata()
{
    const char *name = "skipdata";
    if (extentsmode) return err_extentsgetdata;
    if (fr_bytes_remaining != -1 && fr_bytes_remaining < 1) return err_endoffile;
    for (;;) {
        fileref scratch;
        fileoffset r = guarded_getdataf(name, skippiece, scratch, 1);
        scratch.release();
        if (r < 0) return err_parse;
        if (r > 0) {
            if (!advance(name, r)) return err_parse;
            if (fr_bytes_remaining != -1) fr_bytes_remaining -= r;
            continue;
        }
        if (fr_bytes_remaining != -1) {
            // A skip by seeks hands out nothing: what was declared is passed.
            if (!advance(name, fr_bytes_remaining)) return err_parse;
            fr_bytes_remaining = 0;
            if (tracing()) debug::print("ucontainer::base::skipdata successfully seeked fr_bytes_remaining");
        }
        return err_endoffile;
    }
}

int base::skipdata()
{
    const char *name = "skipdata";
    int rc = check_set(name, check_init(name, true));
    if (rc != 0) return rc;
    return check_exit(name, int_skipdata());
}

// -1 means the size is unknown. For an object with extents this is the total until the first
// getdata, and from then on what is left of the current extent.
fileoffset base::get_bytes_remaining()
{
    return fr_bytes_remaining;
}

} // namespace ucontainer
