// mediadesc: the forms of a media description text, its fields, and the
// opening of the file it names.
#include "zqrmgr/mediadesc.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/streamdesc.h"
#include "quillet/container/filerefpipe.h"
#include "quillet/direlem/location.h"
#include "quillet/io/filedisk.h"
#include "quillet/options/uapp.h"
#include "zqrmgr/filezqr.h"
#include "zqrmgr/zqr_interface.h"

#include <errno.h>
#include <map>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Keeps a media description as the attributes of one XML element and opens the file it describes.
// This table ties each field kind to its attribute name by position, so its order must match the
// field enumeration; setters, getters and the text parser all go through it. parse turns the
// accepted text forms into attributes, and open chooses the kind of file from the type attribute,
// so a description without a type opens nothing. Writing to the appliance also needs
// setMediaDirectory to have been called first, since that directory is shared by all descriptions.
const char *const fieldnames[] = {"none",
                                  "error",
                                  "type",
                                  "base",
                                  "path",
                                  "intfd",
                                  "sockfd",
                                  "ipaddr",
                                  "port",
                                  "streamdesc",
                                  "serverside",
                                  "timeout_secs",
                                  "zqrhandle",
                                  "clientid",
                                  "backupid",
                                  "streamindex",
                                  "lsu",
                                  "dirpath",
                                  "server",
                                  "share",
                                  "user",
                                  "password",
                                  "serverDiscoveryHostnames",
                                  "end_of_attr_enum"};
} // namespace

ustring mediafield_name(int kind)
{
    if (kind < 0 || kind > mediadesc::f_end_of_attr_enum) return ustring("unassigned");
    return ustring(fieldnames[kind]);
}

mediadesc::mediadesc() : media(new xml_message(ustring("media"))) {}

mediadesc::mediadesc(const xml_messagep &element) : media(element) {}

// A copy has its own element (a deep copy); the opened file is shared.
mediadesc::mediadesc(const mediadesc &o) : stream(o.stream), owner(o.owner)
{
    if (o.media) media = xml_message::clone(*o.media, true);
}

mediadesc &mediadesc::operator=(const mediadesc &o)
{
    if (this == &o) return *this;
    // The element is cloned, so later setters on one description don't show in the other; a
    // description without an element stays without one.
    media = o.media ? xml_message::clone(*o.media, true) : xml_messagep();
    stream = o.stream;
    owner = o.owner;
    return *this;
}

mediadesc::~mediadesc() = default;

namespace
{

std::mutex mediadirlock;
ustring mediadir; // guarded by mediadirlock

ustring name(int kind)
{
    return mediafield_name(kind);
}

// The field kind of an attribute name; 1 (error) for a name that is none.
int fieldkind(const ustring &n)
{
    // Built once, on first use, by inverting mediafield_name, and never deleted, so lookups still
    // work while other statics are being destroyed.
    static std::map<std::string, int> *table = [] {
        auto *t = new std::map<std::string, int>();
        for (int i = 0; i <= mediadesc::f_end_of_attr_enum; i++) {
            ustring n = mediafield_name(i);
            (*t)[std::string(n.c_str(), n.length())] = i;
        }
        return t;
    }();
    auto it = table->find(std::string(n.c_str(), n.length()));
    return it == table->end() ? mediadesc::f_error : it->second;
}

// Any stat failure counts as absent, as does an empty path; a file of any type counts as present,
// not just a directory.
bool exists(const ustring &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

// A value given in matching single or double quotes loses them.
ustring unquote(const ustring &v)
{
    unsigned n = v.length();
    // The length test keeps a lone quote character as it is. Only one pair is removed, and text
    // opening with one kind of quote and ending with the other is unchanged.
    if (n >= 2 && (v[0] == '"' || v[0] == '\'') && v[n - 1] == v[0]) return v.substr(1, n - 2);
    return v;
}

} // namespace

// Delegates first so that parse has an element to set attributes on.
mediadesc::mediadesc(const ustring &text) : mediadesc()
{
    parse(text);
}

bool mediadesc::has(int kind) const
{
    return media && media->contains(name(kind));
}

void mediadesc::setType(int mediakind)
{
    setText(f_type, ustring(location::medianame(mediakind)));
}

void mediadesc::setText(int kind, const ustring &value)
{
    if (media) media->setattr(name(kind), value);
}

void mediadesc::setInt(int kind, int value)
{
    setText(kind, ustring::sprintf("%d", value));
}

void mediadesc::setULong(int kind, unsigned long value)
{
    setText(kind, ustring::sprintf("%lu", value));
}

void mediadesc::setBool(int kind, bool value)
{
    setText(kind, ustring::sprintf("%d", value ? 1 : 0));
}

// Empty both for a missing field and for one set to empty text; has tells them apart.
ustring mediadesc::getText(int kind) const
{
    if (!has(kind)) return ustring();
    return xml_message::unentitify(media->get(name(kind)));
}

int mediadesc::getInt(int kind) const
{
    if (!media) return -1;
    return media->getint(name(kind));
}

// A missing field gives -1, but a present one without leading digits gives 0.
int64_t mediadesc::getLong(int kind) const
{
    if (!has(kind)) return -1;
    ustring v = getText(kind);
    return strtoll(v.c_str(), nullptr, 10);
}

// Accepts yes and true in any letter case, or exactly 1, which is what setBool writes; everything
// else, a missing field included, is false.
bool mediadesc::getBool(int kind) const
{
    ustring v = getText(kind);
    return !v.empty() && (v.equalnocase("yes") || v.equalnocase("true") || v == ustring("1"));
}

int mediadesc::getType() const
{
    ustring t = getText(f_type);
    return t.empty() ? 0 : (int)location::medianumber(t);
}

void mediadesc::setDisk(const ustring &path)
{
    setType(location::media_disk);
    setText(f_path, path);
}

void mediadesc::setPipeFd(int fd)
{
    setType(location::media_pipe);
    setInt(f_intfd, fd);
}

void mediadesc::setPipePath(const ustring &path)
{
    setType(location::media_pipe);
    setText(f_path, path);
}

void mediadesc::setSocketFd(int fd, bool serverside, int timeout)
{
    setType(location::media_socket);
    setULong(f_sockfd, (unsigned long)(unsigned)fd);
    setBool(f_serverside, serverside);
    setInt(f_timeout_secs, timeout);
}

void mediadesc::setSocketAddress(const ustring &address, int port, bool serverside, int timeout)
{
    setType(location::media_socket);
    // An address with a colon is bracketed so that the port open appends stays distinct: ::1 is
    // stored as [::1], and with port 5000 the client form becomes ::[::1]:5000. An address already
    // in brackets is kept.
    bool v6 = address.containschar(':') && !(address.length() > 0 && address[0] == '[');
    setText(f_ipaddr, v6 ? ustring::sprintf("[%s]", address.c_str()) : address);
    setInt(f_port, port);
    setBool(f_serverside, serverside);
    setInt(f_timeout_secs, timeout);
}

// Stores the fields that open needs to read a container back; writing takes its file name from the
// path field instead.
void mediadesc::setAppliance(int handle, const ustring &clientid, uint64_t backupid, unsigned streamindex)
{
    setType(location::media_zqr);
    setInt(f_zqrhandle, handle);
    setText(f_clientid, clientid);
    setULong(f_backupid, (unsigned long)backupid);
    setULong(f_streamindex, streamindex);
}

void mediadesc::setApplianceHandle(int handle)
{
    // Changes nothing unless the type is already the appliance one, so the type has to be set
    // first.
    if (getType() == location::media_zqr) setInt(f_zqrhandle, handle);
}

ustring mediadesc::applianceDirectory() const
{
    if (getType() != location::media_zqr) return ustring();
    ustring p = path();
    int slash = p.rfindchar('/');
    // With path /a/b/c this is /a/b and applianceFileName gives c. A path without a slash has no
    // directory and is all file name; /c also gives an empty directory.
    return slash < 0 ? ustring() : p.substr(0, (unsigned)slash);
}

ustring mediadesc::applianceFileName() const
{
    if (getType() != location::media_zqr) return ustring();
    ustring p = path();
    int slash = p.rfindchar('/');
    return slash < 0 ? p : ustring(p.c_str() + slash + 1);
}

bool mediadesc::isValid() const
{
    if (!media || !media->valid) return false;
    // Only this type has its fields checked. A valid description of another type may still lack
    // what open needs, such as a path.
    if (getType() == location::media_tallowfs) return !server().empty() && !getText(f_share).empty();
    return true;
}

int mediadesc::validType() const
{
    return isValid() ? getType() : 0;
}

void mediadesc::parse(const ustring &text)
{
    // Empty text leaves the description as it was.
    if (text.empty()) return;
    const char *t = text.c_str();
    if (t[0] == '&') {
        char *end = nullptr;
        errno = 0;
        // Base 0 also takes hexadecimal and octal, so &5 is descriptor 5 and &0x10 is 16. A
        // complete number outside the int range sets nothing and ends the parse; text that isn't
        // wholly a number goes on to the later forms.
        long fd = strtol(t + 1, &end, 0);
        if (end != t + 1 && *end == '\0' && errno == 0) {
            if (fd >= 0 && fd <= 0x7fffffff) setPipeFd((int)fd);
            return;
        }
    }
    if (t[0] == ':' || t[0] == ';') {
        // The text is kept whole, mark included, because open hands it on unchanged as the stream
        // description.
        setType(location::media_socket);
        setText(f_streamdesc, text);
        return;
    }
    if (t[0] == '<') {
        fileref f;
        f.create_filemem_string(text);
        // Replaces the whole element, so attributes set earlier are lost; the other forms add to
        // the existing one.
        media = new xml_message(f, false, false, true);
        return;
    }
    // One leading space marks a disk path. The rest is taken literally, so commas and equals signs
    // in it are not parsed.
    if (t[0] == ' ') {
        setDisk(ustring(t + 1));
        return;
    }
    stringlist items = text.tokenizequoted(',', true);
    // Pairs are gathered before any is applied, so an unknown key leaves no partly set
    // description. For example, path='/a', port=7 sets path to /a and port to 7, and no type,
    // since this form implies none.
    std::vector<std::pair<int, ustring>> pairs;
    bool allknown = !items.empty();
    for (unsigned i = 0; i < items.size() && allknown; i++) {
        ustring key, value;
        items[i].splitatchar(key, value, false, '=');
        key = key.strip(2, ' ');
        int kind = fieldkind(key);
        // The key error itself also lands here, as its kind is the one that marks an unknown name.
        if (kind == f_error) allknown = false;
        pairs.emplace_back(kind, unquote(value.strip(2, ' ')));
    }
    // One unknown key makes the whole text a pipe path, including the pairs that were recognized.
    if (!allknown) {
        setPipePath(text);
        return;
    }
    for (auto &p : pairs)
        setText(p.first, p.second);
}

bool mediadesc::open(fileref &f, int direction)
{
    if (!media) return false;
    // Any direction other than 1 reads.
    bool writing = direction == 1;
    switch (getType()) {
    case location::media_zqr: {
        int handle = getInt(f_zqrhandle);
        if (!writing) {
            ustring client = getText(f_clientid);
            uint64_t backup = (uint64_t)getLong(f_backupid);
            // The catalogue is fetched first because the container is then looked up in it by
            // stream index.
            zqrfiles_xmlp catalogue = zqr_interface::get_zqr_files(handle, client, backup, "FWDB", "2.0");
            zqr_interface::open_container(f, handle, ustring(), client, backup,
                                          (uint32_t)getLong(f_streamindex), "FWDB", "2.0", catalogue);
            break;
        }
        ustring dir = mediaDirectory();
        // The directory comes from setMediaDirectory, not from the path field, of which only the
        // last part is used here.
        if (dir.empty()) return false;
        // The writer is kept in the stream member while the caller gets a pipe wrapped around it,
        // so the description still reaches the appliance file.
        open_filezqrwrite(stream, handle, lsu(), dir, applianceFileName(), ustring(), ustring(),
                          std::map<ustring, ustring>());
        f.reset(new filerefpipe(stream, false, false));
        break;
    }
    case location::media_disk:
        create_filedisk_range(f, path(), writing ? 0 : -1, writing ? 1 : 0, writing, true, false);
        break;
    case location::media_pipe: {
        int fd;
        // A path takes precedence over a descriptor number when both are set.
        if (has(f_path))
            fd = uwrapper::open_streamdesc(path(), writing, 30);
        else if (has(f_intfd))
            fd = getInt(f_intfd);
        else
            return false;
        if (fd < 0) return false;
        FILE *fp = fdopen(fd, writing ? "w" : "r");
        if (!fp) {
            // A descriptor this open made is not left behind.
            if (has(f_path)) close(fd);
            return false;
        }
        create_filepipe(f, fp, true);
        break;
    }
    case location::media_socket: {
        // This local hides the stream member, which socket opens don't touch. A ready description
        // wins over the separate fields; otherwise descriptor 7 becomes :&7 for a client and ;&7
        // for a server, and an address gets a doubled mark.
        ustring stream = getText(f_streamdesc);
        if (!has(f_streamdesc)) {
            bool serverside = getBool(f_serverside);
            if (has(f_sockfd))
                stream = ustring::sprintf("%s&%d", serverside ? ";" : ":", getInt(f_sockfd));
            else
                stream = ustring::sprintf("%s%s:%d", serverside ? ";;" : "::", getText(f_ipaddr).c_str(),
                                          getInt(f_port));
        }
        if (stream.empty()) return false;
        int fd = uwrapper::open_streamdesc(stream, writing, 30);
        if (fd < 0) return false;
        create_filepipesock(f, fd, true);
        break;
    }
    default:
        return false;
    }
    // On a false result here f may still hold the file that failed.
    return f && !f->iserror(2);
}

xml_messagep mediadesc::maskedCopy() const
{
    // Without a password the description's own element is returned, not a copy, so callers must
    // not change the result. With one, the masking is done on a clone and the original keeps its
    // value.
    if (!has(f_password)) return media;
    xml_messagep copy = xml_message::clone(*media, true);
    copy->setattr(name(f_password), ustring("XXX"));
    return copy;
}

bool mediadesc::createdirectories(const ustring &p)
{
    if (!isValid() || getType() != location::media_disk) return false;
    const char *s = p.c_str();
    // Starts at 1 to skip the empty prefix before a leading slash: /a/b creates /a, then /a/b. An
    // empty path creates nothing and gives true.
    for (int i = 1; i <= (int)p.length(); i++) {
        if (i < (int)p.length() && s[i] != '/') continue;
        ustring prefix = p.substr(0, (unsigned)i);
        if (exists(prefix)) continue;
        // A failed mkdir is accepted if the path exists by now, as when another process created it
        // in between.
        if (mkdir(prefix.c_str(), 0755) != 0 && !exists(prefix)) {
            int e = errno;
            debug::print("%s(): Unable to create directory '%s' as part of path '%s': %s, "
                         "errno=%d",
                         KP_FUNC, prefix.c_str(), p.c_str(), strerror(e), e);
            uapp::outputprint(1, "Unable to create directory (or sub-directory of) '%s'", p.c_str());
            return false;
        }
    }
    return true;
}

bool mediadesc::subdirectory_exists(const ustring &relative)
{
    bool result = false;
    if (isValid() && getType() == location::media_disk)
        result = exists(ustring::pathjoin(dirpath().unixpath(), relative));
    debug::print("%s(%s) %d", KP_FUNC, relative.c_str(), result ? 1 : 0);
    return result;
}

bool mediadesc::rename(const ustring &p, const ustring &newname)
{
    bool result = false;
    if (isValid() && getType() == location::media_disk) {
        ustring target = ustring::pathjoin(p.dirname(), newname);
        // Success also requires the new name to be found afterwards. The target is built from the
        // directory of p, so a plain name stays beside the old one.
        result = ::rename(p.c_str(), target.c_str()) == 0 && exists(target);
    }
    debug::print("%s(%s, %s) %d", KP_FUNC, p.c_str(), newname.c_str(), result ? 1 : 0);
    return result;
}

bool mediadesc::authenticate()
{
    if (!isValid() || getType() == location::media_tallowfs) return false;
    debug::print("%s() called with a media description that is not a cloud gateway one", KP_FUNC);
    return true;
}

bool mediadesc::createlogcachedir(const ustring &p)
{
    if (exists(p)) return true;
    // Creates a single level, unlike createdirectories, so the parent must already exist; the
    // media type plays no part.
    if (mkdir(p.c_str(), 0755) != 0) {
        debug::print("%s() attempt create directory '%s' failed - %s", KP_FUNC, p.c_str(), strerror(errno));
        return false;
    }
    return true;
}

void mediadesc::setMediaDirectory(const ustring &folder)
{
    std::lock_guard<std::mutex> g(mediadirlock);
    mediadir = folder;
}

ustring mediadesc::mediaDirectory()
{
    // The lock is held until the returned value has been made, so a concurrent setMediaDirectory
    // can't change the text during the copy.
    std::lock_guard<std::mutex> g(mediadirlock);
    return mediadir;
}

bool mediadesc::openraw(const ustring &description, bool forwriting, fileref &file)
{
    mediadesc m(description);
    return m.open(file, forwriting ? 1 : 0);
}
