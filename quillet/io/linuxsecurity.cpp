// The security object: capture of extended attributes and ACLs from a path,
// application back to a file, lookups inside an object; and the hex helpers.
#include "quillet/io/linuxsecurity.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/options/uflags.h"

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

// Packs a file's extended attributes or ACLs into one byte object and puts them back onto a file.
// Capture runs through init, which turns to init_with_acls when aclonly is set or attributes are
// not supported; both write entries into secobj with seclist::add. Restore runs through reset or
// reset_fd into apply, which reads the entries with seclist::next. The static flags are shared by
// the whole process: suppress turns capture and restore off, and trace adds detail to the
// diagnostic log.
bool linuxsecurity::suppress = false;
bool linuxsecurity::aclonly = false;
bool linuxsecurity::trace = false;

namespace
{

constexpr uint32_t maxobjectsize = 60000; // an object beyond this fails the ACL capture
constexpr int acldegeneratesize = 64;     // an ACL this small only repeats the mode bits

// Logs an object's bytes, 16 a line, for the failure and detail traces.
void dumpobject(const fileref &object, const char *title)
{
    uint32_t size = object.size();
    debug::print("%s (%u bytes)", title, size);
    unsigned char row[16];
    for (uint32_t at = 0; at < size; at += 16) {
        uint32_t n = size - at < 16 ? size - at : 16;
        object->getslice(at, n, row);
        char line[16 * 3 + 24];
        int len = snprintf(line, sizeof(line), "{%5u}: ", at);
        for (uint32_t i = 0; i < n; i++)
            len += snprintf(line + len, sizeof(line) - (size_t)len, "%02x ", row[i]);
        debug::print("%s", line);
    }
}

// The byte strings of a NUL-separated name list, empty names skipped.
std::vector<ustring> splitnames(const char *list, size_t len)
{
    std::vector<ustring> names;
    size_t start = 0;
    // i runs up to len itself, so a last name without a NUL is still taken; the length is tested
    // before the byte is read. The list a, NUL, NUL, b, c gives "a" and "bc".
    for (size_t i = 0; i <= len; i++) {
        if (i < len && list[i] != 0) continue;
        if (i > start) {
            ustring n;
            memcpy(n.newbuffer((int)(i - start)), list + start, i - start);
            names.push_back(n);
        }
        start = i + 1;
    }
    return names;
}

// Names of attributes that network file systems keep on the file a link
// points at; the others are set on the entry itself.
bool followsname(const ustring &name)
{
    static const char *const prefixes[] = {"system.cifs_ntsd", "user.cifs.dosattrib",
                                           "user.cifs.creationtime", "system.nfs4_acl"};
    for (const char *p : prefixes)
        if (strncmp(name.c_str(), p, strlen(p)) == 0) return true;
    return false;
}

// True when an ACL value is no shorter than the size its external form
// announces in its first word, so that the library reads only our bytes.
bool validext(const fileref &value)
{
    uint64_t announced = 0;
    // The size word must be present before it is read: 7 bytes are refused here, and 60 bytes that
    // announce 100 are refused below.
    if (value.size() < sizeof(announced)) return false;
    memcpy(&announced, value.data(), sizeof(announced));
    return announced >= sizeof(announced) && announced <= value.size();
}

} // namespace

// ---------------------------------------------------------------- seclist

void seclist::add(uint32_t magic, const ustring &name, const void *value, uint32_t length)
{
    if (linuxsecurity::trace)
        debug::print("linuxsecurity entry \"%s\" setting to %d bytes, magic=0x%x", name.c_str(), (int)length,
                     magic);
    uint32_t namelen = (uint32_t)name.length();
    // An entry is magic, name length, name, value length and value, with 4-byte words in host byte
    // order and no padding or NUL. next reads the same layout, so the two must change together.
    // "user.a" with a 3-byte value takes 4+4+6+4+3 = 21 bytes.
    object.append(&magic, 4);
    object.append(&namelen, 4);
    object.append(name.c_str(), namelen);
    object.append(&length, 4);
    if (length > 0) object.append(value, length);
    // The entry is already appended when the limit is tested. The object only grows here, so a
    // failure stays: 60000 bytes pass, 60001 do not.
    failed = object.size() > maxobjectsize;
}

void seclist::add(uint32_t magic, const ustring &name, const fileref &value)
{
    uint32_t length = value.size();
    if (length == 0) return add(magic, name, nullptr, 0);
    if (value->isinmemory()) return add(magic, name, value->cdata(), length);
    std::vector<unsigned char> copy(length);
    value->getdata(copy.data());
    add(magic, name, copy.data(), length);
}

bool seclist::take(void *dst, uint32_t n)
{
    // The sum is made in 64 bits, since a damaged length near 4 GB would wrap a 32-bit sum and
    // pass the test. On failure nothing is read and position stays.
    if ((uint64_t)position + n > object.size()) return false;
    if (n > 0) object->getslice(position, n, dst);
    position += n;
    return true;
}

bool seclist::next(ustring &name, fileref &value, uint32_t &magic)
{
    if (position >= object.size()) return false;
    // Set before parsing and cleared only after a whole entry, so each early return below marks
    // the object as malformed. Callers tell that from the normal end with hasfailed; the output
    // parameters are untouched on failure.
    failed = true;
    uint32_t m = 0, namelen = 0, valuelen = 0;
    if (!take(&m, 4) || (m != LINUX_SEC_MAGIC_XATTR && m != LINUX_SEC_MAGIC_ACL)) return false;
    // The announced length is checked against what is left before a buffer is made, so a damaged
    // length cannot cause a huge allocation.
    if (!take(&namelen, 4) || (uint64_t)position + namelen > object.size()) return false;
    ustring n;
    if (namelen > 0 && !take(n.newbuffer((int)namelen), namelen)) return false;
    if (!take(&valuelen, 4) || (uint64_t)position + valuelen > object.size()) return false;
    fileref v;
    v.create_filemem(valuelen);
    if (!take(v.data(), valuelen)) return false;
    if (linuxsecurity::trace)
        debug::print("linuxsecurity entry \"%s\" %d bytes, magic=0x%x", n.c_str(), (int)valuelen, m);
    name = n;
    value = v;
    magic = m;
    failed = false;
    return true;
}

uint32_t seclist::firstmagic() const
{
    if (object.size() < 4) return 0xFFFFFFFF;
    uint32_t m;
    object->getslice(0, 4, &m);
    return m;
}

// ---------------------------------------------------------------- capture

linuxsecurity::linuxsecurity() = default;

linuxsecurity::~linuxsecurity() = default;

// A non-empty namelist replaces the file's own attribute list. True with secobj left alone means
// that there was nothing to capture; false means suppressed, failed, or an ACL capture that kept
// nothing.
bool linuxsecurity::init(const ustring &path, bool isdir, const fileref &namelist)
{
    if (suppress) {
        if (trace) debug::print("%s(%s, isdir=%d) SUPPRESSED", KP_FUNC, path.c_str(), (int)isdir);
        return false;
    }
    if (aclonly) return init_with_acls(path, isdir);

    const char *p = path.c_str();
    bool follow = namelist.size() > 0;
    std::vector<char> list;
    ssize_t listlen;
    if (follow) {
        list.resize(namelist.size());
        namelist->getdata(list.data());
        listlen = (ssize_t)list.size();
    } else {
        // Most entries carry no attribute: the first answer goes to the stack,
        // and only the names there are copied.
        char first[4096];
        size_t bufsize = sizeof first;
        listlen = llistxattr(p, first, bufsize);
        if (listlen > 0) list.assign(first, first + listlen);
        if (listlen < 0 && errno == ERANGE) {
            ssize_t want = llistxattr(p, nullptr, 0);
            if (want < 0) {
                debug::error("linuxsecurity::init(%s) llistxattr failed with errno=%d, could not get size of "
                             "extended attr list",
                             p, errno);
                return false;
            }
            list.resize((size_t)want);
            bufsize = list.size();
            // A length of 0 is not passed on, because llistxattr would again return a size instead
            // of names.
            listlen = want > 0 ? llistxattr(p, list.data(), list.size()) : 0;
        }
        if (listlen < 0) {
            int e = errno;
            if (e == EOPNOTSUPP) return init_with_acls(path, isdir);
            debug::error("linuxsecurity::init(\"%s\") llistxattr() failed with errno=%d, len=%d, bufsize=%d",
                         p, e, (int)listlen, (int)bufsize);
            return false;
        }
    }
    if (listlen == 0) return true;

    debug::print("%s(\"%s\") ATTR namelistlen=%d", KP_FUNC, p, (int)listlen);
    secobj.create_filelist(4096);
    seclist writer(secobj);
    std::vector<unsigned char> value(4096);
    // On Linux, POSIX ACLs appear in the list as system.posix_acl_access and
    // system.posix_acl_default, so this path keeps them as plain attributes.
    for (const ustring &name : splitnames(list.data(), (size_t)listlen)) {
        const char *call = follow ? "getxattr" : "lgetxattr";
        // The :: is needed because the class has its own getxattr, which would hide the system
        // call.
        ssize_t n = follow ? ::getxattr(p, name.c_str(), value.data(), value.size())
                           : lgetxattr(p, name.c_str(), value.data(), value.size());
        if (n < 0) {
            int e = errno;
            debug::warning("linuxsecurity::init(%s) %s(%s) failed with errno=%d", p, call, name.c_str(), e);
            // A listed attribute that is gone by now, or one of a caller's
            // names the file does not carry, is simply not there to keep.
            if (e == ENOENT || e == ENODATA || e == EOPNOTSUPP) continue;
            if (e == ERANGE) {
                ssize_t want = lgetxattr(p, name.c_str(), nullptr, 0);
                if (want < 0) {
                    debug::error(
                        "linuxsecurity::init(%s) lgetxattr(%s) failed with errno=%d, could not get size of "
                        "extended attr",
                        p, name.c_str(), errno);
                    return false;
                }
                value.resize((size_t)want > 0 ? (size_t)want : 1);
                n = lgetxattr(p, name.c_str(), value.data(), (size_t)want);
                e = errno;
            }
            if (n < 0) {
                debug::error(
                    "linuxsecurity::init(%s) lgetxattr(%s) failed with errno=%d, vallen=%d, bufsize=%d", p,
                    name.c_str(), e, (int)n, (int)value.size());
                return false;
            }
        }
        writer.add(LINUX_SEC_MAGIC_XATTR, name, value.data(), (uint32_t)n);
    }
    if (trace) {
        debug::print("%s: final ATTR security object length=%d", KP_FUNC, (int)secobj.size());
        dumpobject(secobj, "linuxsecurity::init");
    }
    return true;
}

// Adds one ACL of path to list under kindname. False means only that nothing was added: ACLs are
// not supported, a library call failed, or the ACL was taken as degenerate. The caller cannot tell
// these apart.
bool linuxsecurity::captureacl(const ustring &path, int type, const char *kindname, seclist &list)
{
    acl_t acl = acl_get_file(path.c_str(), (acl_type_t)type);
    if (acl == nullptr) {
        if (errno == EOPNOTSUPP) {
            if (trace) debug::print("ACLS not supported");
        } else {
            debug::print("linuxsecurity failed acl_get_file, errno=%d", errno);
        }
        return false;
    }
    bool ok = false;
    // This is the length of the external form that acl_copy_ext writes. A directory without a
    // default ACL yields an ACL with no entries, which ends at the size test below.
    ssize_t size = acl_size(acl);
    if (size < 0) {
        debug::print("linuxsecurity failed get_size, errno=%d", errno);
    } else if (size <= acldegeneratesize) {
        if (trace)
            debug::print("linuxsecurity degenerate ACL ignored (%d <= %d)", (int)size, acldegeneratesize);
    } else if (type == ACL_TYPE_ACCESS && acl_equiv_mode(acl, nullptr) == 0) {
        // Its external form is larger than the size rule expects on this
        // library, but an access ACL of the three base entries only repeats
        // the mode bits, which the directory element keeps anyway.
        if (trace) debug::print("linuxsecurity degenerate ACL ignored (equivalent to the mode bits)");
    } else {
        // A default ACL is not compared with the mode bits, because it decides the permissions of
        // entries created in the directory and not those of the directory itself.
        fileref ext;
        ext.create_filemem((uint32_t)size);
        memset(ext.data(), 0, (size_t)size); // no stale heap bytes in the padding of the entries
        if (acl_copy_ext(ext.data(), acl, size) < 0) {
            debug::print("linuxsecurity failed acl_copy_ext, errno=%d", errno);
        } else {
            list.add(LINUX_SEC_MAGIC_ACL, kindname, ext);
            ok = true;
        }
    }
    acl_free(acl);
    return ok;
}

// Stores the access ACL first and, for a directory, the default ACL after it. True needs at least
// one stored ACL and an object within maxobjectsize; on false secobj still exists, possibly empty
// or too large.
bool linuxsecurity::init_with_acls(const ustring &path, bool isdir)
{
    debug::print("%s(\"%s\")", KP_FUNC, path.c_str());
    secobj.create_filelist(4096);
    seclist writer(secobj);
    bool captured = captureacl(path, ACL_TYPE_ACCESS, "acl_access", writer);
    // A directory's default ACL is kept whether or not its access ACL says
    // more than the mode bits, and a directory without a default ACL keeps
    // the access ACL captured above.
    if (isdir && captureacl(path, ACL_TYPE_DEFAULT, "acl_default", writer)) captured = true;
    if (writer.hasfailed()) {
        debug::print("%s(\"%s\") FAILED, seclist reported error.", KP_FUNC, path.c_str());
        dumpobject(secobj, "linuxsecurity::init_with_acls");
    }
    if (trace) {
        debug::print("%s final ACL security object length=%d", KP_FUNC, (int)secobj.size());
        dumpobject(secobj, "linuxsecurity::init_with_acls");
    }
    return captured && !writer.hasfailed();
}

// ---------------------------------------------------------------- restore

bool linuxsecurity::apply(const ustring &label, int fd, bool pathonly, bool islink, const fileref &object,
                          std::vector<std::pair<ustring, int>> *unset, entries which)
{
    // Through /proc the descriptor's own inode is named; the kernel does not
    // follow a link that the descriptor itself stands on.
    ustring procpath = ustring::sprintf("/proc/self/fd/%d", fd);
    const char *l = label.c_str();
    // The result speaks only for the form of the object. An attribute or ACL that the system
    // refuses is logged and the loop goes on; refused attributes, but not ACLs, are also added to
    // unset when the caller gives one.
    seclist reader(object);
    ustring name;
    fileref value;
    uint32_t magic = 0;
    while (reader.next(name, value, magic)) {
        const bool capability = magic == LINUX_SEC_MAGIC_XATTR && name == ustring("security.capability");
        // With capability_only everything but security.capability is skipped; with a value other
        // than that and all_entries just this one is. Setting it apart matters because Linux drops
        // a file's capabilities when its owner changes or its data is written.
        if (which != all_entries && capability != (which == capability_only)) continue;
        if (magic == LINUX_SEC_MAGIC_XATTR) {
            const char *call = followsname(name) ? "setxattr" : "lsetxattr";
            // fsetxattr refuses an O_PATH descriptor, so such a one is reached through its /proc
            // path.
            int res = pathonly ? setxattr(procpath.c_str(), name.c_str(), value.data(), value.size(), 0)
                               : fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
            if (res != 0) {
                int e = errno;
                if (unset != nullptr) unset->emplace_back(name, e);
                debug::warning("linuxsecurity::reset(%s) %s(%s) failed with %d, errno=%d", l, call,
                               name.c_str(), res, e);
                if (e != EOPNOTSUPP)
                    debug::print("linuxsecurity::reset(\"%s\") lsetxattr(%s) failed with %d, errno=%d", l,
                                 name.c_str(), res, e);
                else if (trace)
                    debug::print("XATTRS is not supported");
            }
            continue;
        }
        int type;
        if (name == ustring("acl_access"))
            type = ACL_TYPE_ACCESS;
        else if (name == ustring("acl_default"))
            type = ACL_TYPE_DEFAULT;
        else
            continue;
        int res = -1;
        // acl_set_fd sets the access ACL only and cannot work on an O_PATH descriptor; default
        // ACLs and such descriptors go through the /proc path.
        acl_t acl = validext(value) ? acl_copy_int(value.data()) : nullptr;
        if (acl == nullptr)
            errno = EINVAL;
        else if (islink)
            errno = EOPNOTSUPP; // links carry no ACLs
        else if (!pathonly && type == ACL_TYPE_ACCESS)
            res = acl_set_fd(fd, acl);
        else
            res = acl_set_file(procpath.c_str(), (acl_type_t)type, acl);
        if (res != 0) {
            int e = errno;
            if (e != EOPNOTSUPP)
                debug::print("linuxsecurity::reset(\"%s\") acl_set_file(%s) failed with %d, acl=%p, errno=%d",
                             l, name.c_str(), res, (void *)acl, e);
            else if (trace)
                debug::print("ACLS not supported");
        }
        if (acl != nullptr) acl_free(acl);
    }
    if (reader.hasfailed()) {
        debug::print("linuxsecurity::reset(%s) FAILED", l);
        dumpobject(object, "linuxsecurity::reset");
        return false;
    }
    return true;
}

// The unnamed flag is ignored. An empty object or suppress counts as success with nothing done.
bool linuxsecurity::reset(const ustring &path, bool, const fileref &object)
{
    if (object.size() < 1 || suppress) return true;
    if (trace) {
        debug::print("%s(\"%s\") security object length=%d", KP_FUNC, path.c_str(), (int)object.size());
        dumpobject(object, "linuxsecurity::reset");
    }
    // O_PATH needs no read permission on the file and does not open a device or FIFO; with
    // O_NOFOLLOW the descriptor stands on a link itself instead of its target.
    int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        debug::warning("linuxsecurity::reset(%s) open failed with errno=%d", path.c_str(), errno);
        return false;
    }
    struct stat st;
    bool islink = fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
    bool ok = apply(path, fd, true, islink, object);
    close(fd);
    return ok;
}

// The descriptor stays the caller's and is not closed. Its own flags tell whether it was opened
// with O_PATH, which decides in apply between the descriptor calls and the /proc path.
bool linuxsecurity::reset_fd(int fd, const fileref &object, std::vector<std::pair<ustring, int>> *unset,
                             entries which)
{
    if (object.size() < 1 || suppress) return true;
    ustring label = ustring::sprintf("fd %d", fd);
    if (trace) {
        debug::print("linuxsecurity::reset(\"%s\") security object length=%d", label.c_str(),
                     (int)object.size());
        dumpobject(object, "linuxsecurity::reset");
    }
    int flags = fcntl(fd, F_GETFL);
    struct stat st;
    if (flags < 0 || fstat(fd, &st) != 0) {
        debug::warning("linuxsecurity::reset(%s) bad descriptor errno=%d", label.c_str(), errno);
        return false;
    }
    return apply(label, fd, (flags & O_PATH) != 0, S_ISLNK(st.st_mode), object, unset, which);
}

// Removes the ACLs that a new entry takes from its parent's default ACL: an extended access ACL is
// replaced by one equal to mode, and a directory's own default ACL is deleted. Mode 0750 gives rwx
// for the owner, r-x for the group and nothing for others. Failures are logged at most.
void linuxsecurity::clear_inherited_fd(int fd, uint32_t mode)
{
    if (suppress || fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) return;
    ustring procpath = ustring::sprintf("/proc/self/fd/%d", fd);
    // An entry whose access ACL is its mode has no ACL stored: nothing was
    // passed on to it, and the mode is set after this. Most entries are such,
    // and one look spares setting their ACL (an O_PATH descriptor cannot be
    // asked and is set as before).
    bool extended = true;
    // A null buffer of size 0 asks only whether the attribute exists. Any error but these two,
    // such as EBADF for an O_PATH descriptor, leaves extended set.
    if (fgetxattr(fd, "system.posix_acl_access", nullptr, 0) < 0 && (errno == ENODATA || errno == EOPNOTSUPP))
        extended = false;
    acl_t acl = extended ? acl_from_mode((mode_t)(mode & 0777)) : nullptr;
    if (acl != nullptr) {
        int flags = fcntl(fd, F_GETFL);
        int res = flags >= 0 && (flags & O_PATH) == 0 ? acl_set_fd(fd, acl)
                                                      : acl_set_file(procpath.c_str(), ACL_TYPE_ACCESS, acl);
        if (res != 0 && errno != EOPNOTSUPP)
            debug::print("%s(%d) acl_set_fd failed, errno=%d", KP_FUNC, fd, errno);
        acl_free(acl);
    }
    // Done whether or not the access ACL was extended; otherwise entries created later in this
    // directory would inherit from its default ACL.
    if (S_ISDIR(st.st_mode) && acl_delete_def_file(procpath.c_str()) != 0 && errno != EOPNOTSUPP)
        debug::print("%s(%d) acl_delete_def_file failed, errno=%d", KP_FUNC, fd, errno);
}

// ---------------------------------------------------------------- lookups

bool linuxsecurity::listxattr(const fileref &object, fileref &names)
{
    if (trace) debug::print("%s++ security size %d", KP_FUNC, (int)object.size());
    if (object.size() < 1 || suppress) return true;
    debug::print("%s not skipping", KP_FUNC);
    if (!issecurityobject(object)) {
        debug::print("%s not a linux security in the passed in fileref", KP_FUNC);
        return false;
    }
    names.create_filelist(0);
    seclist reader(object);
    ustring name;
    fileref value;
    uint32_t magic = 0;
    while (reader.next(name, value, magic)) {
        debug::print("%s found attr with name '%s'", KP_FUNC, name.c_str());
        if (magic == LINUX_SEC_MAGIC_XATTR) {
            names.append(name.c_str(), (uint32_t)name.length());
            // Appends the literal's NUL, so the names come out in the form that init takes as its
            // namelist.
            names.append("", 1);
        } else {
            debug::print("%s can't process LINUX_SEC_MAGIC_ACL entries", KP_FUNC);
        }
    }
    return true;
}

// True with value untouched also comes back for an empty object or under suppress, so true alone
// does not prove that the attribute was found. The first entry with the wanted name wins.
bool linuxsecurity::getxattr(const fileref &object, const ustring &wanted, fileref &value)
{
    if (object.size() < 1 || suppress) return true;
    seclist reader(object);
    ustring name;
    fileref v;
    uint32_t magic = 0;
    while (reader.next(name, v, magic)) {
        if (magic == LINUX_SEC_MAGIC_XATTR && name == wanted) {
            value = v;
            return true;
        }
    }
    return false;
}

// Takes the permission bits from the first stored access ACL and the rest from mode; without such
// an entry, or with one that cannot be read, mode comes back unchanged. Mode 0100644 with an ACL
// equal to rwxr-x--- gives 0100750.
uint32_t linuxsecurity::restoremode(const fileref &object, uint32_t mode)
{
    seclist list(object);
    ustring name;
    fileref value;
    uint32_t magic;
    while (list.next(name, value, magic)) {
        if (magic != LINUX_SEC_MAGIC_ACL || !(name == ustring("acl_access"))) continue;
        acl_t acl = validext(value) ? acl_copy_int(value.data()) : nullptr;
        if (acl == nullptr) return mode;
        mode_t perms = 0;
        int rc = acl_equiv_mode(acl, &perms);
        acl_free(acl);
        // A result of 1 is accepted: the ACL then holds more than a mode can say, but perms is
        // still filled in, with the mask as the group bits.
        if (rc < 0) return mode;
        return (mode & ~0777u) | (perms & 0777u);
    }
    return mode;
}

// Looks only at the first four bytes, so a match does not prove that the entries are well formed.
// Under suppress no object is recognised.
bool linuxsecurity::issecurityobject(const fileref &object)
{
    if (suppress) return false;
    uint32_t m = seclist(object).firstmagic();
    return m == LINUX_SEC_MAGIC_XATTR || m == LINUX_SEC_MAGIC_ACL;
}

// ---------------------------------------------------------------- hex text
