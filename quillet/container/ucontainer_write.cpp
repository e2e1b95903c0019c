// The writing side of ucontainer::base: the argument and state checks of
// every element operation, the directory stack and the directory levels with
// the location each directory receives. The form underneath writes the bytes;
// this file decides what is written when, and with which offsets.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/filemem.h"
#include "quillet/base/filezero.h"
#include "quillet/base/runstage.h"
#include "quillet/container/ucontainer.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/dataextents.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/location.h"
#include "quillet/options/uapp.h"

#include <exception>
#include <string.h>
#include <utility>

namespace
{

// A form's operation may reach a transport that throws; a container answers
// codes only, so the exception becomes io error here.
template <typename F> int guarded(const char *name, F &&call)
{
    try {
        // The callable's own code passes through unchanged, so a refusal from the form keeps its
        // meaning. Only an exception reaches the return of err_io at the end.
        return call();
    } catch (const std::exception &e) {
        debug::print("ucontainer::base::%s transport failed: %s", name, e.what());
    } catch (...) { // a transport may be any file: all it raises is an I/O failure
        debug::print("ucontainer::base::%s transport failed", name);
    }
    return ucontainer::err_io;
}

const char *nameof(const DIRELEM *element)
{
    // A call that takes no element still logs its name, so a null pointer has to print as text.
    return element ? element->getname().c_str() : "NULL";
}

ustring numtext(int64_t n)
{
    // int64_t is plain long on some platforms, and the cast makes the argument match %lld there
    // too.
    return ustring::sprintf("%lld", (long long)n);
}

// One mebibyte, the size of a full block of zeros in zeropadfile. It is cast to uint32_t and to
// int there, so it has to stay within both.
const int64_t zeropadbuffer = 1048576;

} // namespace

namespace ucontainer
{

int base::beginmarker(const char *name)
{
    // Without a transport there is nothing to sum, and that is no error. Each marker opened here
    // is closed by a later endmarker, innermost first: a directory keeps two open at a time, a
    // file one.
    if (transport.get() == nullptr) return 0;
    fileoffset offset = 0;
    return guarded(name, [&] {
        transport->beginmarker(offset);
        return 0;
    });
}

int base::endmarker(const char *name, uint32_t &checksum)
{
    // Cleared first, so that a container without a transport reports a sum of 0 and not whatever
    // the caller's variable held.
    checksum = 0;
    if (transport.get() == nullptr) return 0;
    fileoffset offset = 0, length = 0;
    return guarded(name, [&] {
        transport->endmarker(offset, length, &checksum);
        return 0;
    });
}

location base::elementlocation(const DIRELEM &element)
{
    // The caller gets a copy, or a default location when the element has none yet. Changes to it
    // take effect only once they are handed back through setdataloc.
    std::shared_ptr<location> l = element.getdataloc();
    return l ? *l : location();
}

// The type selects the state check made when writing. 1 is a file or directory operation and 5 the
// closing of a directory header; both look at the open file. 2 begins metadata and needs none
// open, 4 ends it and needs one open. 3, used by continuemeta, has no check here, so that method
// compares name and metainfo itself.
int base::check_call_direlem(const char *name, bool parse, const DIRELEM *element, bool required,
                             bool mustbedir, bool continuing, int type)
{
    int rc = check_init(name, parse);
    if (rc != 0) return rc;
    // A pending run of copied objects goes first: its objects were placed.
    if (!parse && !pendingrun.adding && pendingrun.srcend != pendingrun.srcstart) {
        // The run is written before the element is looked at, so a call refused below for its name
        // or state has already flushed it. A run whose two source ends are equal is empty and is
        // passed over.
        rc = synthflush();
        if (rc != 0) return rc;
    }
    if (required) {
        if (element == nullptr) {
            rc = err_nodirelem;
        } else if (mustbedir && !element->isdir()) {
            rc = err_notdir;
        } else {
            // An empty name passes for a directory at any depth here; int_enddir is where an
            // unnamed directory below the root is refused.
            const ustring &n = element->getname();
            if (n.empty()) {
                // Only the root of the stream has no name.
                if (!element->isdir()) rc = err_rootnotdir;
            } else if (n.length() >= 2 && n.containschar('/')) {
                // dirpath joins names with slashes, so "a/b" would read as two levels. A lone "/"
                // is one character long and passes.
                rc = err_namechar;
            } else if (n.length() >= 4096) {
                // The longest name accepted is 4095.
                rc = err_nametoolong;
            }
        }
    } else if (element != nullptr) {
        // An operation that requires no element must be called with null.
        rc = err_direlem;
    }
    if (rc == 0 && !parse) {
        if (type == 1 || type == 5) {
            if (!continuing) {
                // A new object needs the previous file fully closed: no current name, nothing owed
                // and no offset within a piece. A count of -1, for an unknown size, also counts as
                // unfinished until endfile sets it to 0.
                if (!curfilename.empty() || fr_bytes_remaining != 0 || fr_offset != 0) rc = err_noendfile;
            } else if (curfilename.empty()) {
                rc = err_nobeginfile;
            }
            // Only QMSF needs a directory's header closed before anything enters it.
            if (rc == 0 && type != 5 && begindircontent_pending && formatkind() == location::format_qmsf)
                rc = mustbedir ? err_begindirpending : err_beginfilepending;
        } else if (type == 4) {
            if (curmetaname.empty()) rc = err_nobeginmeta;
        } else if (type == 2) {
            // Metadata may begin inside an open file, but not in the middle of its declared data.
            // With 10 bytes declared and 4 delivered, 6 remain at offset 4 and the call is
            // refused; after all 10 both values are 0 and it passes. A file of unknown size passes
            // only while its offset is still 0.
            if (!curmetaname.empty())
                rc = err_inbeginmeta;
            else if ((fr_bytes_remaining != -1 && fr_bytes_remaining != 0) || fr_offset != 0)
                rc = err_beginmetashort;
        }
    }
    if (rc != 0) {
        if (tracing()) debug::print("%s() for %s returning %d", KP_FUNC, name, rc);
    } else if (calltracing()) {
        debug::print("%s() for %8s (%s) returning %d", KP_FUNC, name, nameof(element), 0);
    }
    return rc;
}

ustring base::dirpath(const ustring &name) const
{
    // Written straight into one body: every file asks for its path a few
    // times, and appending piece by piece copied the path once a piece.
    uint32_t depth = dirnames.size();
    // With only the unnamed root on the stack, the empty name is joined as well, which makes the
    // root's path "/" and not an empty string. With "" and "a" on the stack, an empty name gives
    // "/a" and the name "f" gives "/a/f".
    bool withname = !name.empty() || (depth == 1 && dirnames[0].empty());
    uint32_t count = depth + (withname ? 1 : 0);
    if (count == 0) return ustring();
    // One slash goes between neighbouring parts. This sum has to equal what the loop below writes,
    // since the buffer is made to exactly that length.
    size_t n = count - 1;
    for (uint32_t i = 0; i < depth; i++)
        n += (size_t)dirnames[i].length();
    if (withname) n += (size_t)name.length();
    if (n == 0) return ustring();
    ustring path;
    char *at = path.newbuffer((int)n);
    for (uint32_t i = 0; i < count; i++) {
        const ustring &part = i < depth ? dirnames[i] : name;
        if (i > 0) *at++ = '/';
        memcpy(at, part.c_str(), (size_t)part.length());
        at += part.length();
    }
    return path;
}

// Opens a directory, writing a new header when source is null and copying the old one otherwise.
// The header stays open until int_begindircontent closes it.
int base::int_begindir(location *source, DIRELEM &element)
{
    const char *name = "int_begindir";
    int rc = check_call_direlem(name, false, &element, true, true, false, 1);
    if (rc != 0) return check_set(name, rc);
    // From here dirpath with an empty name gives this directory's own path. The entry is not taken
    // back if a later step fails; int_enddir is what pops it.
    dirnames.push_back(element.getname());
    if (aheadfiles && dirnames.size() == 1) aheadtop(element);

    location fresh;
    fresh.media = (uint32_t)media;
    fresh.format = (uint32_t)formatkind();
    fresh.containerid = elementlocation(element).containerid;
    // Two nested markers: the outer one spans the whole directory object, the inner one in turn
    // the header, the body and the footer. int_begindircontent and int_enddir each end the inner
    // marker and open the next, and int_enddir finally closes both. Adding or dropping one call
    // would shift every later sum to the wrong stretch.
    rc = beginmarker(name);
    if (rc == 0) rc = beginmarker(name);
    if (rc != 0) return check_set(name, rc);

    if (source != nullptr) {
        // synthdata reports no start offset, so the position is read before the copy. adddirobj in
        // the other branch returns it through abs.
        fresh.abs_offset = get_curroffset();
        rc = guarded(name, [&] { return synthdata(*source, 3); });
    } else {
        // The record is built on a copy, so what the form adds to it does not reach the caller's
        // element.
        udirelemp copy(new udirelem(element));
        uint32_t addflags = (flags & flag_flatten_on_descend) ? 0x101 : 0x1;
        int64_t abs = 0;
        rc = guarded(name, [&] { return adddirobj(copy, addflags, abs, dataextents::empty()); });
        fresh.abs_offset = abs;
    }
    if (rc == 0) {
        // The element receives the new location only after a successful write. The later steps
        // read its start offset back from the element, so they need the same one or one that
        // carries this location.
        element.setdataloc(fresh);
        if (calltracing())
            debug::print("%s        location:%s for %s", KP_FUNC, fresh.image(false).c_str(),
                         dirpath(ustring()).c_str());
    }
    // Set even when the write failed. instream makes beginmeta refuse metadata outside any
    // directory or file from now on, and the pending flag is what int_begindircontent asks for.
    instream = true;
    begindircontent_pending = true;
    return check_set(name, rc);
}

int base::begindir(DIRELEM &element)
{
    const char *name = "begindir";
    int rc = check_call_direlem(name, false, &element, true, true, false, 1);
    if (rc == 0) rc = int_begindir(nullptr, element);
    return check_exit(name, rc);
}

int base::int_begindircontent(location *source, DIRELEM &element)
{
    const char *name = "int_begindircontent";
    // Type 5 leaves out the test for a pending directory header, since closing that header is the
    // purpose of this call.
    int rc = check_call_direlem(name, false, &element, true, true, false, 5);
    if (rc != 0) return check_set(name, rc);
    if (!begindircontent_pending) return check_set(name, err_nobegindir);
    // Cleared before the name is compared, so a call with the wrong element uses up the pending
    // header: a second try with the right one gets err_nobegindir.
    begindircontent_pending = false;
    if (dirnames.size() == 0 || dirnames[dirnames.size() - 1] != element.getname())
        return check_set(name, err_begindircontentname);
    if (source == nullptr) {
        udirelemp copy(new udirelem(element));
        // Only a newly written header needs finishing; a copied one was placed by synthdata in
        // int_begindir.
        rc = guarded(name, [&] { return finishdirheader(copy); });
        if (rc != 0) return check_set(name, rc);
    }
    // The start offset was stored in the element by int_begindir. A header that began at 1000 with
    // the stream now at 1512 has a size of 512.
    location where = elementlocation(element);
    where.header_size = get_curroffset() - where.abs_offset;
    uint32_t headersum = 0;
    // Ends the inner marker at the header's last byte. The outer one stays open, and the
    // beginmarker further down starts the sum of the body.
    rc = endmarker(name, headersum);
    if (rc != 0) return check_set(name, rc);
    where.chktype = 1;
    // A copied header may keep its source's checksum.
    where.hdrchksum = (skipchecksums() && source != nullptr) ? source->chksum : headersum;
    element.setdataloc(where);
    // The body's marker opens right after the header, before any entry of the directory is
    // written, or their bytes would be missing from its sum.
    rc = beginmarker(name);
    if (rc != 0) return check_set(name, rc);
    if (calltracing())
        debug::print("%s location:%s for %s", KP_FUNC, where.image(false).c_str(),
                     dirpath(ustring()).c_str());
    return check_set(name, 0);
}

int base::begindircontent(DIRELEM &element)
{
    const char *name = "begindircontent";
    int rc = check_call_direlem(name, false, &element, true, true, false, 5);
    if (rc == 0) rc = int_begindircontent(nullptr, element);
    return check_exit(name, rc);
}

int base::synthbegindir(location &source, DIRELEM &element)
{
    const char *name = "synthbegindir";
    int rc = check_call_direlem(name, false, &element, true, true, false, 1);
    // A damaged previous copy is refused before anything is written, and not
    // kept as the container's error: the caller writes the directory afresh.
    if (rc == 0 && !source_intact(source, dirpath(element.getname()), nullptr, piece_directory))
        return err_synthdata;
    // Both halves of the header are done in this one call, so a begindircontent after it finds
    // nothing pending and fails with err_nobegindir.
    if (rc == 0) rc = int_begindir(&source, element);
    if (rc == 0) rc = int_begindircontent(&source, element);
    return check_exit(name, rc);
}

int base::int_enddir(location *source, DIRELEM &element, int endresult)
{
    const char *name = "int_enddir";
    int rc = check_call_direlem(name, false, &element, true, true, false, 1);
    if (rc != 0) return check_set(name, rc);
    uint32_t depth = dirnames.size();
    if (depth == 0) return check_set(name, err_enddirmismatch);
    const ustring &top = dirnames[depth - 1];
    // Directories close in the reverse order of their opening, so the element has to name the
    // innermost one. An empty name is accepted only for the root, at depth 1.
    if (top != element.getname() || (top.empty() && depth > 1)) return check_set(name, err_enddirmismatch);

    location where = elementlocation(element);
    // The end result goes into the closing record only; the caller's element is not marked with
    // it.
    udirelemp copy(new udirelem(element));
    if (endresult != 0) copy->setendobjresult(endresult);
    uint32_t bodysum = 0;
    // Ends the body's sum and at once opens the footer's, so that the closing record below is
    // counted apart from the entries.
    rc = endmarker(name, bodysum);
    if (rc == 0) rc = beginmarker(name);
    if (rc != 0) {
        // The directory leaves the stack on failure too, otherwise the enddir of its parent would
        // meet the wrong name on top.
        dirnames.pop_back();
        return check_set(name, rc);
    }

    int64_t footerstart = -1;
    if (source == nullptr) {
        rc = guarded(name, [&] { return adddirobj(copy, 0x102, footerstart, dataextents::empty()); });
    } else {
        footerstart = get_curroffset();
        rc = guarded(name, [&] { return synthdata(*source, 4); });
    }
    // The path has to be made before the pop, as afterwards an empty name would give the parent's
    // path.
    ustring path = dirpath(ustring());
    dirnames.pop_back();

    uint32_t footersum = 0, objectsum = 0;
    if (rc == 0 && where.coverage_size == 0) {
        // The inner marker gives the footer's sum, the second call the sum of the whole object
        // that int_begindir opened first.
        rc = endmarker(name, footersum);
        if (rc == 0) rc = endmarker(name, objectsum);
    }
    if (rc == 0 && where.coverage_size == 0) {
        // For a directory starting at 1000, with its footer at 5000 and the stream now at 5512,
        // the coverage is 4512 and the footer 512. The raw format records a footer size of 0.
        int64_t now = get_curroffset();
        where.bdychksum = bodysum;
        where.ftrchksum = (skipchecksums() && source != nullptr) ? source->chksum : footersum;
        where.coverage_size = now - where.abs_offset;
        where.footer_size = formatkind() == location::format_raw ? 0 : now - footerstart;
        where.chktype = 1;
        where.chksum = objectsum;
        // Copied slices come without checksums, so the marker has none; a
        // region that is its source's bytes as they were has the sum its
        // source recorded.
        if (source != nullptr && source->chksum != 0 && source->chksum != badchecksum &&
            source->chktype != 0 && copiedwhole(*source, where.abs_offset, now)) {
            where.chktype = source->chktype;
            where.chksum = source->chksum;
        }
        element.setdataloc(where);
        if (calltracing())
            debug::print("%s          location:%s for %s", KP_FUNC, where.image(false).c_str(), path.c_str());
    }
    return check_set(name, rc);
}

int base::enddir(DIRELEM &element, int endresult)
{
    const char *name = "enddir";
    if (calltracing())
        debug::print("%s and stuff de:%p dirnames.size:%d", KP_FUNC, (void *)&element, (int)dirnames.size());
    int rc = check_call_direlem(name, false, &element, true, true, false, 1);
    if (rc == 0) rc = int_enddir(nullptr, element, endresult);
    return check_exit(name, rc);
}

int base::synthenddir(location &source, DIRELEM &element, int endresult)
{
    const char *name = "synthenddir";
    if (calltracing())
        debug::print("%s and stuff de:%p dirnames.size:%d", KP_FUNC, (void *)&element, (int)dirnames.size());
    int rc = check_call_direlem(name, false, &element, true, true, false, 1);
    // The directory is already on the stack here, so an empty name gives its path; synthbegindir
    // has to pass the name because its directory is not pushed yet. As there, a refusal returns
    // before anything of this directory's end is written, and the directory stays open for a plain
    // enddir.
    if (rc == 0 && !source_intact(source, dirpath(ustring()), nullptr, piece_directory)) return err_synthdata;
    if (rc == 0) rc = int_enddir(&source, element, endresult);
    return check_exit(name, rc);
}

// ---------------------------------------------------------------- files

int base::beginfile(DIRELEM &element, fileoffset size_of_data_to_read, bool size_is_hint)
{
    const char *name = "beginfile";
    int rc = check_call_direlem(name, false, &element, true, false, false, 1);
    if (rc != 0) return check_exit(name, rc);
    if (tracing())
        debug::print("%s size_of_data_to_read=%s, size_is_hint:%d", KP_FUNC,
                     numtext(size_of_data_to_read).c_str(), size_is_hint ? 1 : 0);
    // The file counts as open from here, even if a step below fails: another beginfile is refused
    // until endfile has cleared the name.
    curfilename = element.getname();
    // endfile puts these two values into the closing record, whatever the element says by then.
    announced = {element.file_size(), element.recordsize()};
    curoffset = 0;
    fr_offset = 0;
    extentsmode = false;
    // The count has three meanings throughout: above 0 the bytes still owed, 0 a complete piece,
    // -1 a size not known.
    fr_bytes_remaining = size_of_data_to_read;
    // A hinted size lets appenddata go past the announced end; a firm one makes it refuse the
    // surplus.
    twoappend = size_is_hint;

    location fresh;
    fresh.media = (uint32_t)media;
    fresh.format = (uint32_t)formatkind();
    fresh.containerid = elementlocation(element).containerid;
    // A file has a single marker over header, data and footer, which endfile closes. It therefore
    // gets one sum for the object and none for its parts.
    rc = beginmarker(name);
    if (rc != 0) return check_exit(name, rc);
    udirelemp copy(new udirelem(element));
    uint32_t addflags = (flags & flag_flatten_on_descend) ? 0x181 : 0x81;
    ustring path = dirpath(curfilename);
    int64_t abs = 0;
    rc = guarded(
        name, [&] { return addobj(path, copy, size_of_data_to_read, addflags, abs, dataextents::empty()); });
    // Keeps the opening record alive after this call, so that closingcopy can turn it into the
    // closing one. After a failed write the hold is dropped and endfile makes a new copy.
    if (rc == 0)
        openrecord = copy.get();
    else
        openrecord.release();
    if (rc == 0) {
        fresh.abs_offset = abs;
        // addobj has written the header by now and no data has followed, so the distance from the
        // start is the header's size.
        fresh.header_size = get_curroffset() - abs;
        element.setdataloc(fresh);
        if (calltracing())
            debug::print("%s       location:%s for %s", KP_FUNC, fresh.image(false).c_str(), path.c_str());
    }
    instream = true;
    return check_exit(name, rc);
}

int base::beginfile(DIRELEM &element, dataextents &extents, bool extentshint)
{
    const char *name = "beginfile extents";
    int rc = check_call_direlem(name, false, &element, true, false, false, 1);
    if (rc != 0) return check_exit(name, rc);
    // The bytes owed are the total of the extents, not the element's file size, which may be
    // larger for a sparse file.
    fileoffset size = (fileoffset)extents.totallength();
    curfilename = element.getname();
    announced = {element.file_size(), element.recordsize()};
    curoffset = 0;
    fr_offset = 0;
    extentsmode = true;
    fr_bytes_remaining = size;
    rc = beginmarker(name);
    if (rc != 0) return check_exit(name, rc);
    udirelemp copy(new udirelem(element));
    uint32_t addflags = (flags & flag_flatten_on_descend) ? 0x181 : 0x81;
    if (extentshint) addflags |= 0x200;
    ustring path = dirpath(curfilename);
    int64_t abs = 0;
    rc = guarded(name, [&] { return addobj(path, copy, size, addflags, abs, extents); });
    instream = true;
    return check_exit(name, rc);
}

int base::beginfile_xcontents(DIRELEM &element)
{
    const char *name = "beginfile_xcontents";
    int rc = check_call_direlem(name, false, &element, true, false, false, 1);
    if (rc != 0) return check_exit(name, rc);
    std::shared_ptr<location> before = element.getdataloc();
    location marked = before ? *before : location();
    // The mark goes on before beginfile, because the opening record is made from the element
    // inside that call.
    marked.fmtaux = 1;
    element.setdataloc(marked);
    // The firm size of 0 means no data may follow: appenddata refuses any byte for this file with
    // err_toomuchdata.
    rc = beginfile(element, 0, false);
    if (rc != 0) {
        // A failed start leaves the element with the location it came with, or with none if it had
        // none.
        if (before)
            element.setdataloc(*before);
        else
            element.cleardataloc();
    } else {
        // beginfile gave the element a fresh location; the mark must survive
        // it, or nothing would tell a reader the contents are held elsewhere.
        location started = elementlocation(element);
        started.fmtaux = 1;
        element.setdataloc(started);
    }
    return check_exit(name, rc);
}

int base::continuefile(DIRELEM &element, fileoffset size_of_data_to_read, fileoffset offset)
{
    const char *name = "continuefile";
    if (tracing())
        debug::print("%s size_of_data_to_read:%s relax_size_req:%d curoffset:%s", KP_FUNC,
                     numtext(size_of_data_to_read).c_str(), twoappend ? 1 : 0, numtext(offset).c_str());
    int rc = check_call_direlem(name, false, &element, true, false, true, 1);
    if (rc != 0) return check_exit(name, rc);
    if (element.getname() != curfilename) return check_exit(name, err_continuemismatch);
    // A firm size, or a count that is used up or unknown, starts a new piece at offset 0. A hinted
    // count still running can only be raised, and only before its first byte: with 100 hinted and
    // nothing sent, 200 replaces it; with 40 sent, the remaining 60 stand and the new 200 is
    // ignored for the count.
    if (fr_bytes_remaining < 1 || !twoappend) {
        fr_offset = 0;
        fr_bytes_remaining = size_of_data_to_read;
    } else if (fr_offset == 0 && size_of_data_to_read >= 0 && size_of_data_to_read > fr_bytes_remaining) {
        fr_bytes_remaining = size_of_data_to_read;
    } else if (tracing()) {
        debug::print("%s not using new value of fr_bytes_remaining new:%s old:%s "
                     "fr_offset:%s",
                     KP_FUNC, numtext(size_of_data_to_read).c_str(), numtext(fr_bytes_remaining).c_str(),
                     numtext(fr_offset).c_str());
    }
    int64_t where = 0;
    rc = guarded(name, [&] { return continueobj(element, curfilename, size_of_data_to_read, where); });
    return check_exit(name, rc);
}

// Writes the record that opens a further piece of the current file and hands back its offset. The
// byte counts are not touched here; continuefile has set them before the call.
int base::continueobj(const DIRELEM &element, const ustring &name, fileoffset size, fileoffset &offset)
{
    udirelemp copy(new udirelem(element));
    return addobj(dirpath(name), copy, size, 0x480, offset, dataextents::empty());
}

int base::continuefile(DIRELEM &element)
{
    const char *name = "continuefile";
    if (tracing()) debug::print("continuefile2");
    int rc = check_call_direlem(name, false, &element, true, false, true, 1);
    if (rc == 0) rc = err_unimplemented;
    return check_exit(name, rc);
}

int base::appenddata(const fileref &data, fileoffset position)
{
    const char *name = "appenddata";
    int rc = check_init(name, false);
    if (rc != 0) return check_exit(name, rc);
    fileoffset n = (fileoffset)data.size64();
    // Data belongs to an open file or to open metadata. Both share the same counters, and so the
    // code below need not know which of the two it serves.
    if (curfilename.empty() && curmetaname.empty()) return check_exit(name, err_noobject);
    // An unknown size, -1, skips this test and takes any amount. A surplus over a firm size is
    // refused whole, before a byte of it is written.
    if (fr_bytes_remaining >= 0 && fr_bytes_remaining < n) {
        if (!twoappend) return check_exit(name, err_toomuchdata);
        // The size was a hint: the part within it goes first, the rest follows
        // as data of unknown size.
        fileoffset b = fr_bytes_remaining;
        if (tracing())
            debug::print("%s doing 2 appends (tot:%s, boundary:%s, extra:%s)", KP_FUNC, numtext(n).c_str(),
                         numtext(b).c_str(), numtext(n - b).c_str());
        fileref head, tail;
        head.create_fileslice6464(data, 0, b);
        tail.create_fileslice6464(data, b, n - b);
        // With 30 bytes left and 100 given, the head of 30 brings the count to 0 and the offset
        // back to 0. Setting the count to -1 then lets the tail of 70 through without another
        // split; left at 0, it would be split again with an empty head.
        rc = appenddata(head, position);
        if (rc == 0) {
            fr_bytes_remaining = -1;
            // A negative position is passed on as it is; a real one moves on by the part already
            // written.
            rc = appenddata(tail, position < 0 ? position : position + b);
        }
        return check_exit(name, rc);
    }
    bool ok = false;
    rc = guarded(name, [&] {
        ok = setdataf(fr_offset, data, position);
        return 0;
    });
    if (rc != 0) return check_exit(name, rc);
    if (!ok) return check_exit(name, err_io);
    // curoffset counts the whole object, fr_offset only the current piece. With 10 declared,
    // appending 4 leaves 6 owed at offset 4; appending 6 more leaves 0 owed, offset 0 and
    // curoffset 10. The return to 0 is what check_call_direlem expects of a finished piece.
    curoffset += n;
    if (fr_bytes_remaining < 0) {
        fr_offset += n;
    } else {
        fr_bytes_remaining -= n;
        if (fr_bytes_remaining < 1)
            fr_offset = 0;
        else
            fr_offset += n;
    }
    return check_exit(name, 0);
}

int base::reservedata(fileoffset size, fileref &region)
{
    const char *name = "reservedata";
    int rc = check_init(name, false);
    if (rc != 0) return check_exit(name, rc);
    if (curfilename.empty() && curmetaname.empty()) return check_exit(name, err_reservenoobject);
    // Space can be reserved only within a known size: an unknown one is held as -1, so even a
    // request for 0 bytes is refused.
    if (size > fr_bytes_remaining) {
        debug::print("%s: too much data %s > %s", KP_FUNC, numtext(size).c_str(),
                     numtext(fr_bytes_remaining).c_str());
        return check_exit(name, err_reservetoomuch);
    }
    bool ok = false;
    rc = guarded(name, [&] {
        ok = reservedataf(region, fr_offset, size);
        return 0;
    });
    if (rc != 0) return check_exit(name, rc);
    if (!ok) return check_exit(name, error_returned);
    // Reserved bytes count as delivered at once. The counters move as they do in appenddata, so
    // data appended next lands behind the region.
    if (fr_bytes_remaining >= 0) fr_bytes_remaining -= size;
    if (fr_bytes_remaining > 0 || fr_bytes_remaining == -1)
        fr_offset += size;
    else
        fr_offset = 0;
    curoffset += size;
    return check_exit(name, 0);
}

int base::zeropadfile()
{
    // Nothing owed and an unknown size both need no padding, and 0 tells endfile that none was
    // done.
    if (fr_bytes_remaining < 1) return 0;
    fileref zeros(new filemem((uint32_t)zeropadbuffer));
    memset(zeros->data(), 0, (size_t)zeropadbuffer);
    if (tracing())
        debug::print("%s appending %d full buffers of %d size, and final %d bytes of zeros", KP_FUNC,
                     (int)(fr_bytes_remaining / zeropadbuffer), (int)zeropadbuffer,
                     (int)(fr_bytes_remaining % zeropadbuffer));
    // appenddata lowers the count, not this loop. For 2621440 bytes owed it writes two full blocks
    // and then one of 524288.
    while (fr_bytes_remaining > 0) {
        // Padding a large file can take long, so a shutdown is noticed between blocks. The count
        // then stays above 0, and endfile reports missing data.
        if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) return err_stopping;
        // The last block must match the rest exactly, or it would exceed the declared size and
        // appenddata would refuse or split it.
        if (fr_bytes_remaining < zeropadbuffer) {
            zeros = fileref(new filemem((uint32_t)fr_bytes_remaining));
            memset(zeros->data(), 0, (size_t)fr_bytes_remaining);
        }
        int rc = appenddata(zeros, -1);
        if (rc != 0) return rc;
    }
    // Reached only after all owed zeros were stored. The code is a signal to endfile, not a
    // failure of the padding.
    return err_paddedzeros;
}

udirelemp base::closingcopy(const DIRELEM &element)
{
    // The new reference is taken before openrecord lets go, otherwise the record could be freed in
    // between. A count of 1 in the test below then means that nobody else holds it. The cast
    // relies on beginfile storing nothing but a udirelem here.
    udirelemp kept(static_cast<udirelem *>(openrecord.get()));
    openrecord.release();
    // The opening record's copy is made over into the closing one, which saves
    // a copy's making and release a file. An assignment leaves alone what a
    // failed capture, attribute kinds and a previous length changed, so such a
    // copy is not reused, nor one another holder still reads.
    if (kept.isnull() || kept->getrefcount() != 1 || kept->get_aclcaptured() != 1 ||
        !kept->getattrkinds().empty() || kept->get_prevlength() != 0)
        return udirelemp(new udirelem(element));
    // Only the DIRELEM part is replaced; the named attributes stay as the opening record left
    // them. The size attribute therefore has to be set again, as the constructor of udirelem does,
    // with true so that the nominal size is not changed.
    kept->DIRELEM::operator=(element);
    kept->setsize(kept->isdir() ? 0 : (int64_t)kept->file_size(), true);
    return kept;
}

int base::endfile(DIRELEM &element, int, int endresult)
{
    const char *name = "endfile";
    int rc = check_call_direlem(name, false, &element, true, false, true, 1);
    if (rc != 0) return check_exit(name, rc);
    if (element.getname() != curfilename) return check_exit(name, err_endfilemismatch);
    location where = elementlocation(element);
    udirelemp copy = closingcopy(element);
    // The closing record carries the file's hash; its sizes are those the
    // opening record announced (the cycles may have set the element's size to
    // what a sparse file's ranges hold meanwhile), so a reader of either
    // record sees the same file.
    copy->set_nominalsize(announced.first);
    copy->set_recordsize(announced.second);
    if (endresult != 0) {
        // A file that ended with an error has its missing bytes filled here, so zeropadfile
        // normally finds nothing owed and the file is not reported as changed.
        if (fr_bytes_remaining > 0) {
            fileref zero(new filezero((uint32_t)fr_bytes_remaining));
            appenddata(zero, -1);
        }
        copy->setendobjresult(endresult);
    }
    ustring path = dirpath(curfilename);
    // Noted before the padding, which counts it down to 0, because the warning names the number of
    // missing bytes.
    fileoffset owed = fr_bytes_remaining;
    int padded = zeropadfile();
    if (padded == err_paddedzeros) {
        // The file delivered fewer bytes than it declared: the stream needs the
        // declared length, but the copy must not pass for the file's content.
        uapp::outputprint(2,
                          "WARNING: File \"%s\" changed during backup: %s missing bytes were stored as zeros",
                          path.c_str(), numtext(owed).c_str());
        if (endresult == 0) copy->setendobjresult(err_paddedzeros);
        // The closing record says so to every reader: its element is marked
        // internal, without a content hash.
        copy->set_internal();
        changedfiles.push_back(path);
    }
    // Zeros stored in place of data are no content: no hash is recorded for them.
    if (endresult != 0 || padded == err_paddedzeros) copy->sethash(hashcode::nullhash());
    // Bytes can still be owed only if the padding was stopped or failed. No closing record is
    // written then, and the file stays the current one.
    if (fr_bytes_remaining != -1 && fr_bytes_remaining != 0) {
        debug::print("%s: missing data: remaining %s != unknown or 0", KP_FUNC,
                     numtext(fr_bytes_remaining).c_str());
        return check_exit(name, err_missingdata);
    }
    // Turns the -1 of an unknown size into 0 as well; the next object would otherwise be refused
    // with err_noendfile.
    fr_bytes_remaining = 0;
    int64_t footerstart = -1;
    rc = guarded(name, [&] { return addobj(path, copy, 0, 0x102, footerstart, dataextents::empty()); });
    fileoffset d = get_objoffset();
    // The file is closed in the container's state whether or not its closing record was written,
    // so the next one can begin. The path was made earlier, while the name was still set.
    fr_offset = 0;
    curoffset = 0;
    curfilename = ustring();
    if (rc == 0) {
        if (formatkind() == location::format_qmsf && d >= 0) where.auxid = d;
        uint32_t objectsum = 0;
        // Closes the marker beginfile opened, after the closing record, so that the sum covers the
        // footer too.
        int mrc = endmarker(name, objectsum);
        if (mrc != 0) return check_exit(name, mrc);
        int64_t now = get_curroffset();
        where.coverage_size = now - where.abs_offset;
        where.footer_size = formatkind() == location::format_raw ? 0 : now - footerstart;
        where.chktype = 1;
        where.chksum = objectsum;
        element.setdataloc(where);
        if (calltracing())
            debug::print("%s         location:%s for %s", KP_FUNC, where.image(false).c_str(), path.c_str());
        // A file stored completely but padded returns err_paddedzeros, with its location already
        // set. A caller must not take that code for an unwritten file.
        rc = padded;
    }
    return check_exit(name, rc);
}

// ---------------------------------------------------------------- metadata

int base::beginmeta(DIRELEM &element, fileoffset size, const metainfo &info)
{
    const char *name = "beginmeta";
    int rc = check_call_direlem(name, false, &element, true, false, false, 2);
    if (rc != 0) return check_exit(name, rc);
    // Before the first directory or file, metadata may stand on its own; once the stream has
    // begun, it has to lie inside one of them.
    if (instream && dirnames.empty() && curfilename.empty()) return check_exit(name, err_metamidstream);
    // The types from 2 to 4 are those from "dephash" to "directory_streamslice" in the table of
    // udirelem; the entries around them are placeholders and cannot be written.
    if (info.type < 2 || info.type > 4) return check_exit(name, err_metatype);
    curmetaname = element.getname();
    udirelemp copy(new udirelem(element));
    copy->setmetadata(info.type, info.number);
    saved_metainfo = info;
    fr_offset = 0;
    // The offset belongs to the file the metadata may interrupt. It is set aside while the
    // metadata counts its own bytes, and endmeta puts it back.
    saved_curoffset = curoffset;
    curoffset = 0;
    fr_bytes_remaining = size;
    // Metadata "m" inside the file "a.txt" is stored as "a.txt.m", otherwise as "m", each below
    // the current directories. continuemeta and endmeta build the name the same way, and all three
    // have to agree for the pieces to belong together.
    ustring objname = curfilename.empty()
                          ? curmetaname
                          : ustring::sprintf("%s.%s", curfilename.c_str(), curmetaname.c_str());
    int64_t where = 0;
    rc = guarded(name,
                 [&] { return addobj(dirpath(objname), copy, size, 0x881, where, dataextents::empty()); });
    return check_exit(name, rc);
}

int base::continuemeta(DIRELEM &element, fileoffset size, int, const metainfo &info)
{
    const char *name = "continuemeta";
    int rc = check_call_direlem(name, false, &element, true, false, false, 3);
    if (rc != 0) return check_exit(name, rc);
    if (instream && dirnames.empty() && curfilename.empty()) return check_exit(name, err_contmetamidstream);
    // Type and number have to repeat those given to beginmeta, since each piece's record carries
    // them again.
    if (info.type != saved_metainfo.type || info.number != saved_metainfo.number)
        return check_exit(name, err_contmetainfo);
    if (element.getname() != curmetaname) {
        debug::print("%s() metaname mismatch %s != %s", KP_FUNC, curmetaname.c_str(),
                     element.getname().c_str());
        return check_exit(name, err_contmetaname);
    }
    // A piece of unknown size has no declared end after which another could start.
    if (fr_bytes_remaining == -1) return check_exit(name, err_contunknownsize);
    udirelemp copy(new udirelem(element));
    copy->setmetadata(info.type, info.number);
    // Only the count within the piece starts again; curoffset runs on over all pieces of the
    // metadata.
    fr_offset = 0;
    fr_bytes_remaining = size;
    ustring objname = curfilename.empty()
                          ? curmetaname
                          : ustring::sprintf("%s.%s", curfilename.c_str(), curmetaname.c_str());
    int64_t where = 0;
    rc = guarded(name,
                 [&] { return addobj(dirpath(objname), copy, size, 0xc80, where, dataextents::empty()); });
    return check_exit(name, rc);
}

int base::endmeta(DIRELEM &element, int, const metainfo &info, int endresult)
{
    const char *name = "endmeta";
    int rc = check_call_direlem(name, false, &element, true, false, true, 4);
    if (rc != 0) return check_exit(name, rc);
    if (element.getname() != curmetaname) {
        debug::print("%s() metaname mismatch %s != %s", KP_FUNC, curmetaname.c_str(),
                     element.getname().c_str());
        return check_exit(name, err_metanamemismatch);
    }
    if (info.type != saved_metainfo.type || info.number != saved_metainfo.number)
        return check_exit(name, err_metainfomismatch);
    udirelemp copy(new udirelem(element));
    if (endresult != 0) {
        // Zeros fill up metadata only when the caller reports an error. Unlike a file, metadata
        // that is short without one is refused below, not padded.
        if (fr_bytes_remaining > 0) {
            fileref zero(new filezero((uint32_t)fr_bytes_remaining));
            appenddata(zero, -1);
        }
        copy->setendobjresult(endresult);
    }
    if (fr_bytes_remaining != -1 && fr_bytes_remaining != 0) {
        debug::print("%s() missing data %s != unknown or 0", KP_FUNC, numtext(fr_bytes_remaining).c_str());
        return check_exit(name, err_metamissingdata);
    }
    fr_bytes_remaining = 0;
    copy->setmetadata(info.type, info.number);
    ustring objname = curfilename.empty()
                          ? curmetaname
                          : ustring::sprintf("%s.%s", curfilename.c_str(), curmetaname.c_str());
    int64_t where = 0;
    rc = guarded(name, [&] { return addobj(dirpath(objname), copy, 0, 0x802, where, dataextents::empty()); });
    // The state is cleared even if the closing record failed, so that the enclosing file can go
    // on.
    fr_offset = 0;
    curmetaname = ustring();
    // Type 0 is below the range beginmeta accepts, so this value stands for no open metadata.
    saved_metainfo = metainfo{0, -1};
    // Gives the enclosing file its own offset back, as it was before beginmeta.
    curoffset = saved_curoffset;
    return check_exit(name, rc);
}

} // namespace ucontainer
