// raw_container: what the raw form does in each format and consumer
// operation; the data file's bytes are the objects' bytes.
#include "quillet/container/raw_container.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/location.h"

#include <exception>

namespace
{

// Keeps the length within 32 bits: getdataf narrows it to uint32_t for the buffer and takes the
// count back as int32_t, and 2^28 fits both. A larger cap has to stay below 2^31.
const fileoffset readcap = 268435456;   // 256 MiB
const fileoffset unknownread = 1048576; // what one read takes when the caller gives no length

// One opener shared by all containers; only the constructor that takes a description calls it, so
// it must be registered before that constructor runs.
raw_container::mediaopener opener = nullptr;

ustring num(int64_t v)
{
    // The cast matches %lld on platforms where int64_t is a plain long.
    return ustring::sprintf("%lld", (long long)v);
}

ustring pathof(const udirelemp &element)
{
    // Traces run before an element is checked, so a null one must print instead of being
    // dereferenced.
    if (element.isnull()) return ustring("NULL");
    return element->getpath().image('/');
}

} // namespace

void raw_container::setmediaopener(mediaopener o)
{
    opener = o;
}

raw_container::raw_container(const fileref &t, uint64_t flags, int media, unsigned containerid)
    : ucontainer::base(flags, media, containerid, nullptr), datafile(t), currentoffset(0)
{
    settransport(t);
}

raw_container::raw_container(const ustring &description, uint64_t flags, int media, unsigned containerid)
    : ucontainer::base(flags, media, containerid, nullptr), currentoffset(0)
{
    bool generate = (flags & ucontainer::flag_generate) != 0, parse = (flags & ucontainer::flag_parse) != 0;
    bool opened = false;
    // The opener runs only when exactly one direction is chosen, so generate alone tells it
    // whether to open for writing.
    if (generate != parse && opener != nullptr) {
        try {
            opened = opener(description, generate, datafile);
        } catch (const std::exception &e) {
            debug::print("raw_container constructor open failed: %s", e.what());
        } catch (...) { // the opener is the caller's: whatever it raises, nothing is open
            debug::print("raw_container constructor open failed");
        }
    }
    // Must follow the open, which fills datafile; handed over earlier, the base would get the
    // reference while it was still empty.
    settransport(datafile);
    if (!opened || generate == parse)
        set_error_returned(ucontainer::err_streaminit, "raw_container constructor");
}

raw_container::~raw_container()
{
    if (tracing()) debug::print("%s()", KP_FUNC);
}

void *raw_container::operator new(size_t size)
{
    return memman::getspace(size, "raw_container");
}

void raw_container::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "raw_container");
}

bool raw_container::transporterror() const
{
    // An empty reference counts as no error here, so check_init and getdataf test for a missing
    // file themselves.
    return datafile && datafile->iserror(2);
}

int raw_container::check_init(const char *name, bool)
{
    // An error already held wins over the state of the file.
    if (error_returned != 0) return error_returned;
    int rc = (!datafile || transporterror()) ? ucontainer::err_streaminit : 0;
    if (rc != 0)
        debug::error("raw_container::check_init() for %s returning %d", name, rc);
    else if (calltracing())
        debug::print("%s() for %s returning %d", KP_FUNC, name, rc);
    return rc;
}

fileoffset raw_container::reserved_bytes_pending()
{
    return -1;
}

fileoffset raw_container::get_curroffset()
{
    if (tracing()) debug::print("%s() returns %s", KP_FUNC, num(currentoffset).c_str());
    return currentoffset;
}

fileoffset raw_container::datalength() const
{
    return datafile ? (fileoffset)datafile->size64() : 0;
}

fileoffset raw_container::dataremaining() const
{
    // With 1000 bytes in the file and a current offset of 400 this gives 600. Without a file the
    // length counts as 0, which leaves the negated offset.
    return datafile ? datalength() - currentoffset : -currentoffset;
}

int raw_container::formatkind()
{
    return location::format_raw;
}

int raw_container::optionalf()
{
    return ucontainer::err_unimplemented;
}

// The offset parameter is left untouched; appendobj is what reports where an object starts.
int raw_container::addobj(const ustring &path, udirelemp &, fileoffset size, uint32_t, fileoffset &,
                          const dataextents &)
{
    if (tracing()) debug::print("%s(%s) size %s", KP_FUNC, path.c_str(), num(size).c_str());
    return error_returned;
}

int raw_container::adddirobj(udirelemp &element, uint32_t, fileoffset &, const dataextents &)
{
    if (tracing()) debug::print("%s(%s)", KP_FUNC, pathof(element).c_str());
    return error_returned;
}

int raw_container::finishdirheader(udirelemp &element)
{
    if (tracing()) debug::print("%s(%s)", KP_FUNC, pathof(element).c_str());
    return error_returned;
}

int raw_container::appendobj(udirelemp &element, const fileref &data, fileoffset &offset)
{
    // Taken before the append, since the length afterwards includes the new data: 200 bytes added
    // to a 1000-byte file start at 1000, not 1200.
    offset = datalength();
    setdataf(0, data, -1);
    if (tracing()) debug::print("%s(%s) error:%d", KP_FUNC, pathof(element).c_str(), error_returned);
    // A transport error here becomes err_toomuchdata, where appenddataf answers err_io for the
    // same condition.
    if (transporterror()) return ucontainer::err_toomuchdata;
    return error_returned;
}

int raw_container::appenddataf(const fileref &data)
{
    if (datafile) datafile->append(data);
    return transporterror() ? ucontainer::err_io : 0;
}

bool raw_container::setdataf(fileoffset, const fileref &data, fileoffset position)
{
    if (datafile) {
        if (position == -1)
            datafile->append(data);
        else
            datafile->setslice64(position, data);
        // Counts bytes handled, not a file position: rewriting 100 bytes at position 0 after
        // appending 500 gives 600.
        currentoffset += (fileoffset)data.size64();
    }
    bool err = transporterror();
    if (tracing()) debug::print("%s errbool:%d", KP_FUNC, err ? 1 : 0);
    return !err;
}

bool raw_container::reservedataf(fileref &region, fileoffset offset, fileoffset size)
{
    if (size < 1) {
        // An empty or negative reservation hands back an empty reference and leaves the current
        // offset alone.
        region.release();
    } else {
        region.create_fileslice6464(datafile, offset, size);
        currentoffset += size;
    }
    return !transporterror();
}

bool raw_container::getentry(udirelemp &element, bool &end)
{
    location where;
    // An element that already has a location keeps its other location fields; only those set below
    // are replaced.
    if (element.isnull()) {
        DIRELEM empty;
        element = new udirelem(empty);
    } else {
        where = element->location();
    }
    where.format = location::format_raw;
    where.header_size = 0;
    where.footer_size = 0;
    where.abs_offset = 0;
    where.media = (uint32_t)media;
    where.containerid = containerid;
    element->set_location(where, true);
    // Nothing here says how long the object is: it is read to the end of the data.
    element->setsize(-1, false);
    end = false;
    return !transporterror();
}

fileoffset raw_container::getdataf(fileoffset maximum, fileref &data, int)
{
    fileoffset n = maximum;
    // Only -1 means "no length given"; 0 and other negative values return without reading.
    if (n < 1 && n != -1) return transporterror() ? -1 : 0;
    // A request for 300000000 is cut to 268435456, while -1 passes this test and becomes 1048576
    // on the next line.
    if (n > readcap) n = readcap;
    if (n == -1) n = unknownread;
    if (tracing()) debug::print("%s %s (offset:%s)", KP_FUNC, num(n).c_str(), num(fr_offset).c_str());
    if (!datafile) return -1;
    fileref buffer;
    buffer.create_filemem((uint32_t)n);
    int32_t got = datafile->readfilenext((uint32_t)n, buffer.data());
    // On failure data is left as the caller passed it.
    if (transporterror() || got < 0) return -1;
    // Only the bytes that arrived are handed out: the rest of the buffer holds nothing.
    data = (fileoffset)got == n ? buffer : buffer.slice(0, (uint32_t)got);
    return got;
}

int raw_container::can_seek()
{
    return datafile && datafile->isseekable() ? 1 : 0;
}

int raw_container::seekobj(fileoffset offset, int whence)
{
    const char *name = "seekobj";
    if (!datafile || !datafile->isseekable()) return check_exit(name, ucontainer::err_unimplemented);
    // Whence 0 counts from the start and 1 from the current offset; other values give -1. With a
    // current offset of 400, whence 1 and offset -500 make -100, refused before the file is moved.
    fileoffset target = whence == 0 ? offset : whence == 1 ? currentoffset + offset : -1;
    fileoffset r = target < 0 ? -1 : datafile->seek(target);
    if (r == -1) return check_exit(name, ucontainer::err_io);
    // Reached only once the file has moved: the extent, name, count and peeked data held by the
    // base belong to the old position and would mislead the next read. A failed seek leaves them
    // intact.
    extentsmode = false;
    extentindex = -1;
    restoredextents.clear();
    fr_bytes_remaining = -1;
    fr_offset = 0;
    curoffset = 0;
    curfilename = ustring();
    peeked.release();
    // From here the running count restarts at the position the file reported.
    currentoffset = r;
    return check_exit(name, 0);
}

int raw_container::seekobj(udirelemp &element)
{
    if (element.isnull()) return check_exit("seekobj", ucontainer::err_nodirelem);
    // Whence 0, because raw offsets count from the start of the file; an element stamped by
    // getentry has offset 0 and so leads back to the first byte.
    return seekobj(elementlocation(*element.get()).abs_offset, 0);
}
