// The container base: construction checks, the sticky error, the close of the
// transport and the error texts shared by every container form.
#include "quillet/container/ucontainer.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/xslots.h"
#include "quillet/container/regionahead.h"
#include "quillet/options/uapp.h"

#include <exception>

namespace
{

// The position of a string is its error code, so the order must match the errorcode enum: the
// thirty-third entry, "io error", is code 32. Codes without an enum name still hold their place
// here. A new text goes at the end together with a higher err_count; an initializer that is too
// short would compile and leave null pointers for the "%s" below.
const char *const errortexts[ucontainer::err_count] = {
    "success",
    "end of stream",
    "unable to initialize stream object",
    "pax container object not existant",
    "stream generation object not initialized",
    "stream parsing object not initialized",
    "stream generation error during header output",
    "stream generation error during global header output",
    "direlem not specified",
    "direlem specified",
    "direlem not a directory",
    "direlem not a file",
    "direlem name empty",
    "direlem name invalid character",
    "direlem name too long",
    "enddir directory name mismatch",
    "continuefile filename mismatch",
    "endfile filename mismatch",
    "beginfile or continuefile without endfile",
    "beginfile with existing offset",
    "missing beginfile",
    "appenddata without beginfile or beginmeta",
    "continuefile offset mismatch",
    "endfile offset mismatch",
    "endfile missing data",
    "appenddata too much data",
    "error parsing stream",
    "one of generate or parse stream must be specified",
    "sort directories flags invalid during parsing",
    "enable extents flags invalid during parsing",
    "non top root specified",
    "non directory root specified",
    "io error",
    "unimplemented feature",
    "extents not equal to restored extents",
    "end of file",
    "use extents related getdata method",
    "use nonextents related getdata method",
    "pax generate cannot specify  flags include sysinfo objects",
    "disable sysinfo encodings invalid during parsing",
    "use pax tarpipe generation invalid during parsing",
    "include sysinfo objects invalid during generation",
    "skip ascend objects invalid during generation",
    "endmeta metaname mismatch",
    "endmeta metainfo mismatch",
    "endmeta offset mismatch",
    "endmeta missing data",
    "missing beginmeta",
    "already in beginmeta",
    "beginmeta without sufficient appenddata",
    "beginmeta metatype out of range",
    "reservedata without beginfile or beginmeta",
    "reservedata too much data",
    "beginmeta stream metadata in middle of stream",
    "nondir is file invalid during parsing",
    "archive unfiltered data invalid during parsing",
    "generate flatten direlem on descend invalid during parsing",
    "level count mismatch on direlem descend vs ascend",
    "direlem hash mismatch between descend and ascend",
    "unable to allocate temporary direlem",
    "metainfo mismatch in continuemeta",
    "stream metadata in middle of stream during continuemeta",
    "offset mismatch in continuemeta",
    "metaname mismatch in continuemeta",
    "unknown container referenced in synthx",
    "append object failed in synthobj",
    "unimplemented media type in synthx",
    "zqr handle not defined in synthx",
    "continuex use with unknownsize specified in beginx",
    "unable to create fileref from location in synthx",
    "ensable sysinfo encodings invalid during parsing",
    "begindircontent has been called without begindir",
    "directory name mismatch in begindircontent",
    "stream generation error in begindircontent",
    "begindir without begindircontent",
    "beginfile without begindircontent",
    "copyfile zqr linkfile error",
    "append failed in synthdata",
    "end of object",
    "invalid argument",
    "padded a file with zeros because we were unable to read all data",
    "unable to set container info",
};

} // namespace

ustring ucontainer_errortext(int code)
{
    // Handled ahead of the range check so that -1 gives the bare text without a number; any other
    // negative code, such as -5, gives "-5 - unknown container error code".
    if (code == -1) return ustring("unknown error");
    // Keeps the table index within 0 to err_count - 1, as callers may pass any int.
    if (code < 0 || code >= ucontainer::err_count)
        return ustring::sprintf("%d - %s", code, "unknown container error code");
    return ustring::sprintf("%d - %s", code, errortexts[code]);
}

namespace ucontainer
{

// Reports one conflict at a time: the first test that matches decides the code. Flags 0xE (parse,
// extents, sort) give 28 although 29 applies too.
int base::checkflags(uint64_t flags)
{
    bool generate = (flags & flag_generate) != 0;
    bool parse = (flags & flag_parse) != 0;
    if (parse && !generate) {
        if (flags & flag_sort_directories) return err_sortdirs_parse;
        if (flags & flag_enable_extents) return err_extents_parse;
        if (flags & flag_sysinfo_encodings) return err_sysinfoenc_parse;
        if (flags & flag_pax_tarpipe) return err_tarpipe_parse;
        if (flags & flag_nondir_is_file) return err_nondirisfile_parse;
        if (flags & flag_archive_unfiltered) return err_unfiltered_parse;
        if (flags & flag_flatten_on_descend) return err_flatten_parse;
        return err_success;
    }
    // Writing refuses only the two flags that concern reading. 0xC1 (generate, include sysinfo,
    // skip ascend) answers 41, because that test comes first.
    if (generate && !parse) {
        if (flags & flag_include_sysinfo) return err_sysinfo_generate;
        if (flags & flag_skip_ascend) return err_skipascend_generate;
        return err_success;
    }
    // Reached when both directions are set or neither is, so flags 0x3 and 0x0 both answer 27.
    return err_invalidflags_both;
}

bool base::tracing()
{
    return (debugslot(11) & 0x800000) != 0;
}

bool base::calltracing()
{
    return (debugslot(11) & 0x1000000) != 0;
}

bool base::skipchecksums()
{
    return (debugslot(29) & 0x4000) != 0;
}

// The container starts out closed, so destroying it before settransport leaves close_container
// nothing to do. Refused flags do not stop construction: the object exists, but its sticky error
// makes later operations fail.
base::base(uint64_t flags, int media, unsigned containerid, void *observer)
    : zqrhandle(-1), defaultbackupid(0), finalized(false), flags(flags), media(media),
      containerid(containerid), observer(observer), error_returned(0), instream(false),
      begindircontent_pending(false), extentsmode(false), twoappend(false), fr_bytes_remaining(0),
      fr_offset(0), curoffset(0), saved_curoffset(0), saved_metainfo{0, -1}, extentindex(-1), filecache(5),
      peekedsize(0), closed(true)
{
    // Assigned directly and not through check_set, so error_caller stays empty for a flag error.
    error_returned = checkflags(flags);
    if (error_returned != 0) {
        uapp::outputprint(1, "INTERNAL: Invalid flags for container %s",
                          ucontainer_errortext(error_returned).c_str());
    }
    if (tracing()) {
        debug::print("ucontainer::base() media:%d containerid:%s", media,
                     ustring::fromuint(containerid).c_str());
    }
    if (skipchecksums()) debug::print("ucontainer::base() will skip checksums");
    // Nothing of a reading container goes into a catalogue.
    if (!(flags & flag_generate)) finalized = true;
}

base::~base()
{
    if (tracing()) debug::print("ucontainer::~base() isnull:%d", curelement.isnull() ? 1 : 0);
    // In a destructor the call runs base's own close_container, even if a form overrides it,
    // because the form's part of the object is already gone. Whatever a form must write before the
    // transport closes has to happen earlier.
    close_container();
    if (!finalized) {
        debug::print("%s container not finalized containerid:%s", KP_FUNC,
                     ustring::fromuint(containerid).c_str());
    }
    peeked.release();
    filecache.clear();
}

// previousbackupid must be set before this call, since its value is built into the path here and a
// later change is not followed. Folder "/a/b" with id "77" gives "/a/b/77.ss".
void base::set_previous_folder(const ustring &folder)
{
    previousfolder = folder;
    previoussaveset =
        folder.empty() ? ustring() : ustring::sprintf("%s/%s.ss", folder.c_str(), previousbackupid.c_str());
}

void base::settransport(const fileref &t)
{
    transport = t;
    // Set before the query: if that throws, the assignment below never happens and the container
    // counts as open, so close_container still tries to close the transport.
    closed = false;
    try {
        // The order of the tests matters: null is ruled out before the first call, and isclosed is
        // asked only of a transport that can be closed.
        closed = transport.get() != nullptr && transport->closeable() && transport->isclosed();
    } catch (const std::exception &e) {
        debug::print("%s transport query failed: %s", KP_FUNC, e.what());
        check_set("settransport", err_io);
    } catch (...) { // a transport may be any file: all it raises is an I/O failure
        debug::print("%s transport query failed", KP_FUNC);
        check_set("settransport", err_io);
    }
}

void base::close_container()
{
    if (closed) return;
    // Set before the work, so a close that fails is not tried again by a second call or by the
    // destructor.
    closed = true;
    // The readers of previous containers kept for the reuse checks are done
    // with: they close while the appliance session is still there, the
    // read-back ahead of the walk first.
    if (ahead) ahead->stop();
    // The pool is shared, so dropping this reference alone need not end it; the stop above does
    // that whoever else holds it.
    ahead.reset();
    aheadfiles = nullptr;
    previousreaders.clear();
    // A close that throws must not escape: the container reports io error instead.
    try {
        if (transport.get() != nullptr && transport->closeable()) {
            if (transport->isclosed()) {
                if (tracing()) debug::print("%s, transport is already closed", KP_FUNC);
            } else {
                if (tracing()) debug::print("%s closing transport", KP_FUNC);
                transport->close();
            }
        } else if (tracing()) {
            debug::print("%s, transport is not closeable", KP_FUNC);
        }
    } catch (const std::exception &e) {
        debug::print("%s closing transport failed: %s", KP_FUNC, e.what());
        // Keeps the first cause, and keeps it even when an earlier sticky error prevents err_io
        // from being recorded. An exception that is not a std::exception leaves no detail.
        if (error_detail.empty()) error_detail = e.what();
        check_set("close_container", err_io);
    } catch (...) { // a transport may be any file: all it raises is an I/O failure
        debug::print("%s closing transport failed", KP_FUNC);
        check_set("close_container", err_io);
    }
}

int base::seek_in_object(fileoffset, int)
{
    return err_unimplemented;
}

fileoffset base::get_objoffset()
{
    return -1;
}

void base::release_location(location &) {}

// name is overwritten in every case: it becomes empty when no operation has set an error, and also
// when the code came from the construction flags.
int base::get_error_caller(ustring &name) const
{
    name = error_caller;
    return error_returned;
}

// Unlike check_set this overwrites whatever is held, so code 0 clears the error, and caller is
// recorded even then.
void base::set_error_returned(int code, const char *caller)
{
    // Reaching the end of an object's data and clearing that state are routine, so changes such as
    // 0 to 35 or 35 to 0 are logged only under tracing, while 0 to 32 is always logged.
    if (code != error_returned && (tracing() || (code != err_endoffile && error_returned != err_endoffile))) {
        debug::print("%s changing error_returned from %s to %s called by '%s'", KP_FUNC,
                     ucontainer_errortext(error_returned).c_str(), ucontainer_errortext(code).c_str(),
                     caller);
    }
    error_returned = code;
    error_caller = caller;
}

// The result is the held error, not code. With 32 held, passing 26 logs it and returns 32, and
// passing 0 also returns 32. With nothing held, 80 is logged and returns 0, so a caller that needs
// to know of the padding must look at its own code.
int base::check_set(const char *name, int code)
{
    if (error_returned == 0 && code != 0 && code != err_paddedzeros) {
        set_error_returned(code, name);
    } else if (code == 0 || (code == err_endoffile && !tracing())) {
        // Nothing to record.
    } else {
        debug::print("%s subsequent error %s from %s not being set because we already "
                     "have this error %s",
                     KP_FUNC, ucontainer_errortext(code).c_str(), name,
                     ucontainer_errortext(error_returned).c_str());
    }
    return error_returned;
}

// An operation that succeeded itself still returns an error held from before. Failures are traced
// under container tracing, successes only under call tracing.
int base::check_exit(const char *name, int code)
{
    int result = check_set(name, code);
    if ((result != 0 && tracing()) || (result == 0 && calltracing()))
        debug::print("%s %s() returning %d", KP_FUNC, name, result);
    return result;
}

int base::set_diskmedia_container_list(const stringlist &names)
{
    // The inner call asks the form whether writing is allowed; the outer one merges its answer
    // with the sticky error. A container that has already failed therefore refuses here and keeps
    // its old list.
    int rc = check_set("set_diskmedia_container_list", check_init("set_diskmedia_container_list", false));
    if (rc != 0) return rc;
    diskmedia = names;
    return check_exit("set_diskmedia_container_list", 0);
}

int base::set_objects_prefix_path(const ustring &path)
{
    // As with the container list, a refusal or an earlier error returns before the prefix is
    // changed.
    int rc = check_set("set_objects_prefix_path", check_init("set_objects_prefix_path", false));
    if (rc != 0) return rc;
    objectsprefix = upath(path);
    return check_exit("set_objects_prefix_path", 0);
}

void base::push_dirnames(const stringlist &paths)
{
    // The index is unsigned, so it is tested before being decremented: an empty list ends at once
    // and the last pass uses index 0. A condition of i >= 0 would never become false.
    for (uint32_t i = paths.size(); i-- > 0;) {
        stringlist parts = paths[i].tokenize('/', false, true);
        // Only the paths are taken in reverse; the components of each keep their order, outermost
        // first. The list {"c/d", "a/b"} pushes a, b, c, d, which leaves d as the innermost level.
        for (uint32_t j = 0; j < parts.size(); j++) {
            dirnames.push_back(parts[j]);
            debug::print("begin dir name is '%s', size '%d'\n", parts[j].c_str(), (int)dirnames.size());
        }
    }
}

} // namespace ucontainer
