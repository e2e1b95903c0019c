// qmsf_container: the container form over a QMSF stream. Each operation here
// hands the base's request to the qmsf stream object and turns its answer,
// its error state and anything the transport throws into a container code.
#include "quillet/container/qmsf_container.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/location.h"

#include <exception>

namespace
{

// Drives one QMSF stream object on behalf of a base that keeps the shared state: the sticky error,
// the position in the current object and the bytes remaining. Calls that move stream data run
// inside shielded, whose fallback is chosen to read as a failure or a neutral answer; the stream's
// own error state is then checked as well, since it can fail without throwing. Writers pass
// through addobj or adddirobj, then setdataf or reservedataf, and readers through getentry, then
// getdataf. close_container must come last, because it ends the stream before the base closes its
// side.
ustring numtext(int64_t n)
{
    return ustring::sprintf("%lld", (long long)n);
}

ustring pathof(const udirelemp &element)
{
    if (element.isnull()) return ustring("NULL");
    return element->getpath().image('/');
}

// Runs one call into the stream object; an exception of the transport is
// logged and answered with fallback.
template <typename T, typename F> T shielded(const char *name, T fallback, F &&call)
{
    // The answer of call is passed on unchanged, so a caller cannot tell fallback from a genuine
    // result of the same value. Pick one the caller already treats as failure, such as false or
    // -1, or as harmless, such as 0 pending bytes.
    try {
        return call();
    } catch (const std::exception &e) {
        debug::print("qmsf_container::%s transport failed: %s", name, e.what());
    } catch (...) { // a transport may be any file: all it raises is an I/O failure
        debug::print("qmsf_container::%s transport failed", name);
    }
    return fallback;
}

} // namespace

// A stream object that failed while being built is not reported here. It shows at the next
// operation that asks check_init, which then answers err_streaminit.
qmsf_container::qmsf_container(const fileref &transport, uint64_t flags, int media, unsigned containerid,
                               void *observer, bool cacheenabled)
    : ucontainer::base(flags, media, containerid, observer), stream(transport, flags, media, cacheenabled)
{
    settransport(transport);
}

qmsf_container::qmsf_container(int, uint64_t flags, int media, unsigned containerid, bool cacheenabled)
    : ucontainer::base(flags, media, containerid, nullptr), stream(flags, media, cacheenabled)
{
    // Only a working stream object marks the container open. After a failure the error is held
    // from the start and closed keeps the value the base gave it.
    if (stream.isfailed())
        set_error_returned(ucontainer::err_streaminit, "qmsf_container constructor");
    else
        closed = false;
}

qmsf_container::~qmsf_container()
{
    // The stream member is still alive here, as members are destroyed after this body. A virtual
    // call made during destruction stops at this class, so this is the close that runs.
    close_container();
    if (tracing()) debug::print("%s()", KP_FUNC);
}

void *qmsf_container::operator new(size_t size)
{
    return memman::getspace(size, "qmsf_container");
}

// The destructor is virtual, so size is that of the complete object even when it is deleted
// through a base pointer.
void qmsf_container::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "qmsf_container");
}

void qmsf_container::close_container()
{
    if (tracing()) debug::print("%s w/ closed:%d", KP_FUNC, closed ? 1 : 0);
    if (closed) return;
    const char *name = "close_container";
    // Has to run while the container still counts as open and before the terminator is written,
    // since it may not add to a finished stream.
    if (flags & ucontainer::flag_generate) synthflush();
    // Set before the stream work, so that a second call arriving from there returns at the check
    // above.
    closed = true;
    ustring why;
    bool ok = shielded(name, false, [&] {
        // The inner try only copies the message. The rethrow lets shielded log it and turn it into
        // false. An exception of another type leaves why empty, and the stream's own error text is
        // used instead.
        try {
            // A stream that already failed must not look complete to a reader.
            if (error_returned == 0 && (flags & ucontainer::flag_generate)) stream.terminate();
            stream.close_stream();
        } catch (const std::exception &e) {
            why = e.what(); // the appliance's cause, for the asset's error
            throw;
        }
        return true;
    });
    if (!ok || stream.streamerror()) {
        // Tested before check_set gets the new code, so an error held from earlier keeps its own
        // detail. The exception's text is preferred to the stream's.
        if (error_returned == 0) error_detail = !why.empty() ? why : stream.streamerrortext();
        check_set(name, ucontainer::err_io);
    }
    // The base's own check of the transport: it finds it closed, or closes it
    // when only the base held it.
    closed = false;
    ucontainer::base::close_container();
}

fileoffset qmsf_container::reserved_bytes_pending()
{
    // A reader, a failed stream and a transport that throws all give 0, so 0 alone does not prove
    // that nothing is pending.
    if (stream.isfailed() || !(flags & ucontainer::flag_generate)) return 0;
    return shielded("reserved_bytes_pending", (fileoffset)0,
                    [&] { return (fileoffset)stream.reserved_bytes_pending(); });
}

fileoffset qmsf_container::get_curroffset()
{
    fileoffset off = stream.getstreamoffset();
    if (tracing()) debug::print("%s() returns %s", KP_FUNC, numtext(off).c_str());
    return off;
}

// The held error comes first, so the first failure is the one reported from then on. This method
// stores nothing itself: the seek methods pass its answer to check_set.
int qmsf_container::check_init(const char *name, bool)
{
    if (error_returned != 0) return error_returned;
    if (stream.isfailed()) {
        debug::error("qmsf_container::check_init() for %s returning %d", name, ucontainer::err_streaminit);
        return ucontainer::err_streaminit;
    }
    if (calltracing()) debug::print("%s() for %s returning %d", KP_FUNC, name, 0);
    return 0;
}

int qmsf_container::seek_in_object(fileoffset offset, int how)
{
    const char *name = "qmsf_container::seek_in_object";
    // The checks run in a fixed order, from the held error through the extents mode and
    // seekability to the stream state, and the first that applies decides the code. None of them
    // has moved the stream yet.
    int rc = check_set(name, check_init(name, true));
    if (rc != 0) return rc;
    if (extentsmode) return check_exit(name, ucontainer::err_extentsgetdata);
    if (!can_seek()) return check_exit(name, ucontainer::err_unimplemented);
    if (stream.isfailed()) return check_exit(name, ucontainer::err_parse);

    fileoffset target;
    if (how == 1) {
        // Relative moves become absolute ones here, so the stream is only ever asked with how 0.
        // With curoffset 100 and offset -30 the target is 70; with offset -130 it is -30 and is
        // refused below.
        target = offset + curoffset;
    } else if (how == 2) {
        // The offset plays no part for how 2. The rest of the data is passed over, and the
        // end-of-file code this produces is cleared again so that it does not stay behind as an
        // error.
        rc = skipdata();
        if (rc == ucontainer::err_endoffile) {
            // Reaching the end is what was asked for.
            set_error_returned(0, name);
            return 0;
        }
        return check_exit(name, rc);
    } else if (how == 0) {
        target = offset;
    } else {
        return check_exit(name, ucontainer::err_invalidarg);
    }
    if (target < 0) return check_exit(name, ucontainer::err_invalidarg);
    // A move to the present position leaves the stream untouched.
    if (target == curoffset) return check_exit(name, 0);

    // The target may lie in a later data section, so sections are joined for this one move.
    // shielded swallows exceptions, which means the caller's setting is restored even when the
    // transport throws.
    bool saved = stream.getmultisection();
    stream.setmultisection(true);
    int64_t r = shielded(name, (int64_t)-1, [&] { return stream.seek_in_object(target, 0); });
    stream.setmultisection(saved);
    if (r < 0) return check_exit(name, ucontainer::err_parse);
    // A value of -1 is left as it is; any other is refreshed from the stream, whose place in the
    // section has changed.
    if (fr_bytes_remaining != -1) fr_bytes_remaining = stream.getasdfbytes();
    // The position follows where the stream really landed, even when that is short. For a target
    // of 5000 in an object ending at 4200, curoffset becomes 4200 and the answer is
    // err_endofobject.
    curoffset = r;
    if (r != target) return check_exit(name, ucontainer::err_endofobject);
    if (tracing()) debug::print("%s offset=%s", KP_FUNC, numtext(target).c_str());
    return check_exit(name, 0);
}

// Counts within the current object's data, unlike get_curroffset, which gives the position in the
// whole stream.
fileoffset qmsf_container::get_objoffset()
{
    return curoffset;
}

void qmsf_container::release_location(location &where)
{
    stream.release(where.abs_offset);
}

int qmsf_container::can_seek()
{
    if (transport.isnull()) return 0;
    // A transport that throws when asked counts as one that cannot seek, so the seek methods
    // answer err_unimplemented.
    return shielded("can_seek", 0, [&] { return transport->isseekable() ? 1 : 0; });
}

int qmsf_container::seekobj(fileoffset offset, int how)
{
    const char *name = "seekobj";
    int rc = check_set(name, check_init(name, true));
    if (rc != 0) return rc;
    if (!can_seek()) return check_exit(name, ucontainer::err_unimplemented);
    // A refused move returns before the resets below, so the state of the current object is
    // dropped only once the stream has left it.
    int64_t r = shielded(name, (int64_t)-1, [&] { return stream.seek(offset, how); });
    if (r < 0) return check_exit(name, ucontainer::err_io);
    extentsmode = false;
    extentindex = -1;
    restoredextents.clear();
    fr_bytes_remaining = 0;
    fr_offset = 0;
    curoffset = 0;
    curfilename = ustring();
    // An object looked at before the move is not the next one any more.
    peeked.release();
    return check_exit(name, 0);
}

int qmsf_container::seekobj(udirelemp &element)
{
    // The element is dereferenced on the next line, so a null one must be turned away first.
    if (element.isnull()) return check_exit("seekobj", ucontainer::err_nodirelem);
    return seekobj(elementlocation(*element.get()).abs_offset, 0);
}

int qmsf_container::optionalf()
{
    return ucontainer::err_unimplemented;
}

int qmsf_container::addobj(const ustring &path, udirelemp &element, fileoffset size, uint32_t addobjflags,
                           fileoffset &offset, const dataextents &)
{
    if (tracing()) debug::print("%s(%s) size %s", KP_FUNC, path.c_str(), numtext(size).c_str());
    // gen works on an int64_t, hence the copy. It is written back to offset even when gen fails,
    // so offset is meaningful only if the result is 0.
    int64_t out = offset;
    bool ok = shielded("addobj", false, [&] {
        // The three flag bits are independent: 0x402, for instance, closes and continues but
        // announces no metadata object.
        return stream.gen(element.get(), size, (addobjflags & 0x2) != 0, (addobjflags & 0x800) != 0,
                          (addobjflags & 0x400) != 0, out);
    });
    offset = out;
    return ok && !stream.streamerror() ? 0 : ucontainer::err_headerout;
}

int qmsf_container::continueobj(const DIRELEM &element, const ustring &name, fileoffset size,
                                fileoffset &offset)
{
    if (tracing())
        debug::print("qmsf_container::addobj(%s) size %s", dirpath(name).c_str(), numtext(size).c_str());
    // What a fresh copy of the element would announce: no head flags, no metadata type.
    qmsf::genelement g;
    // Only the name and the directory flag are filled in; the other fields keep their defaults.
    // The third flag given to gen is fixed to true, which is what addobj passes for 0x400.
    g.name = element.getname();
    g.isdir = element.isdir();
    int64_t out = offset;
    bool ok = shielded("addobj", false, [&] { return stream.gen(&g, size, false, false, true, out); });
    offset = out;
    return ok && !stream.streamerror() ? 0 : ucontainer::err_headerout;
}

int qmsf_container::adddirobj(udirelemp &element, uint32_t addobjflags, fileoffset &offset,
                              const dataextents &extents)
{
    ustring path = pathof(element);
    if (tracing()) debug::print("%s(%s)", KP_FUNC, path.c_str());
    // Full-path streams carry no closing directory objects.
    if ((flags & ucontainer::flag_full_pathnames) && !(addobjflags & 0x1)) return 0;
    return addobj(path, element, 0, addobjflags, offset, extents);
}

int qmsf_container::finishdirheader(udirelemp &)
{
    bool ended = shielded("finishdirheader", false, [&] { return stream.endsavefile(); });
    // Asked before ended is looked at, so that a write failure is not reported as a directory that
    // was never open.
    if (stream.streamerror()) return ucontainer::err_io;
    return ended ? 0 : ucontainer::err_dircontentgen;
}

int qmsf_container::appendobj(udirelemp &element, const fileref &data, fileoffset &offset)
{
    if (tracing()) debug::print("%s(%s)", KP_FUNC, pathof(element).c_str());
    int64_t out = offset;
    bool ok = shielded("appendobj", false, [&] { return stream.appendobj(data, out); });
    offset = out;
    return ok && !stream.streamerror() ? 0 : ucontainer::err_appendobj;
}

int qmsf_container::appenddataf(const fileref &data)
{
    bool ok = shielded("appenddataf", false, [&] { return stream.append(data); });
    return ok && !stream.streamerror() ? 0 : ucontainer::err_io;
}

bool qmsf_container::setdataf(fileoffset objoffset, const fileref &data, fileoffset)
{
    bool ok =
        shielded("setdataf", false, [&] { return stream.gen_data(objoffset, fr_bytes_remaining, data); });
    return ok && !stream.isfailed() && !stream.streamerror();
}

bool qmsf_container::reservedataf(fileref &region, fileoffset objoffset, fileoffset size)
{
    bool ok =
        shielded("reservedataf", false, [&] { return stream.reserveasdfdata(region, objoffset, size); });
    // A region of another size than asked counts as a refusal too: 4000 bytes for a request of
    // 4096 ends as err_io.
    ok = ok && !stream.streamerror() && (fileoffset)region.size64() == size;
    // The caller answers the sticky error when this refuses: it must hold one.
    if (!ok) check_set("reservedataf", ucontainer::err_io);
    return ok;
}

bool qmsf_container::getentry(udirelemp &element, bool &multisection)
{
    unsigned char ismeta = 0;
    // The fallback is -1, so a transport that throws is handled like a damaged stream and not like
    // its end. Only 1 means a regular end and leaves no error.
    int r = shielded("getentry", -1, [&] { return stream.parse(element, ismeta, multisection); });
    if (r == 0) {
        if (tracing())
            debug::print(" %s xml %s", KP_FUNC, element.isnull() ? "NULL" : element->xmlimage().c_str());
        return true;
    }
    if (r == 1) {
        debug::print("%s qmsf::parse returned eos", KP_FUNC);
    } else if (r == -1) {
        debug::print("%s qmsf::parse returned error", KP_FUNC);
        // A damaged stream must not read as a complete one: the reader gets
        // "error parsing stream", not the end of the stream.
        check_set("getentry", ucontainer::err_parse);
    } else {
        debug::print("%s qmsf::parse returned something else!", KP_FUNC);
        check_set("getentry", ucontainer::err_parse);
    }
    // Reached for every result but 0, so the caller never keeps a partly parsed element.
    element.release();
    return false;
}

fileoffset qmsf_container::getdataf(fileoffset maximum, fileref &data, int skip)
{
    if (tracing())
        debug::print("getdataf %s (offset:%s)", numtext(maximum).c_str(), numtext(curoffset).c_str());
    if (maximum < 0) return -1;
    // Answered without touching the stream. The caller cannot tell this 0 from the one given at
    // the end of the data, so it should not ask for 0 bytes to test for the end.
    if (maximum == 0) return 0;
    fileoffset result;
    int r = shielded("getdataf", -1, [&] { return stream.parse_data(curoffset, maximum, data, skip != 0); });
    if (r == 0) {
        result = (fileoffset)data.size64();
    } else if (r == 1) {
        debug::print("qmsf::parse_data returned eof");
        data.release();
        result = 0;
    } else {
        if (r == -1) debug::print("qmsf::parse_data returned error");
        result = -1;
    }
    // In the full-path form, a piece that covers all that remained, such as 300 bytes with 300
    // left, also moves the stream past the rest of the object. An exception in that step is only
    // logged.
    if ((flags & ucontainer::flag_full_pathnames) && result >= 0 &&
        (fileoffset)data.size64() == fr_bytes_remaining)
        shielded("getdataf", 0, [&] {
            stream.skip_to_end();
            return 0;
        });
    // Checked last because the step above can also fail the stream; bytes already read are then
    // not reported.
    return stream.isfailed() ? -1 : result;
}

int qmsf_container::formatkind()
{
    return location::format_qmsf;
}
