// linuxsecurity: a file's extended attributes and POSIX access control lists
// kept as one opaque byte object, the security object, that travels with the
// backed-up directory element. init captures it from a path during a backup;
// reset applies it back during a restore; a few read-only operations list or
// look up attributes inside an object.
//
// The object is a growable in-memory file holding entries back to back (no
// header, no terminator); every integer is 32-bit unsigned in host order:
//   magic (LINUX_SEC_MAGIC_XATTR or LINUX_SEC_MAGIC_ACL), name length n,
//   n name bytes (no NUL), value length v, v value bytes.
// An xattr entry carries the attribute's name and raw value; an ACL entry is
// named "acl_access" or "acl_default" and carries the ACL in libacl's
// external form.
//
// Restoring never goes through a symbolic link found at the target: reset
// opens the path without following a final link and applies every entry to
// exactly the inode it opened; reset_fd applies to a descriptor the restorer
// already holds on the file it created.
//
// Also here: the engine's small hexadecimal text functions.
//
// Thread safety: one linuxsecurity is used by one thread; the static
// operations touch nothing shared but the process-wide settings, which are
// set before a run and only read during it.
#pragma once

#include "quillet/base/hextext.h"

#include "quillet/base/fileref.h"
#include "quillet/base/ustring.h"

#include <stdint.h>
#include <utility>
#include <vector>

// Entry magics of the security object.
constexpr uint32_t LINUX_SEC_MAGIC_XATTR = 0xFFEEDDF2; // an extended attribute
constexpr uint32_t LINUX_SEC_MAGIC_ACL = 0xFFEEDDF3;   // a POSIX ACL

// A cursor over one security object, for writing (add) and reading (next).
class seclist
{
  public:
    // Writes to or reads from object from its start.
    explicit seclist(const fileref &object) : object(object), position(0), failed(false) {}

    // Appends one entry; failed becomes true once the object passes 60000 bytes.
    void add(uint32_t magic, const ustring &name, const fileref &value);
    void add(uint32_t magic, const ustring &name, const void *value, uint32_t length);
    // The next entry: its name, its value (a slice of the object) and its
    // magic. False at the end (failed unchanged) and for a truncated or
    // foreign entry (failed set).
    bool next(ustring &name, fileref &value, uint32_t &magic);
    // The object's first 32-bit word; 0xFFFFFFFF when it is shorter than 4 bytes.
    uint32_t firstmagic() const;

    // The cursor's state, for the object's users.
    bool hasfailed() const { return failed; }
    uint32_t getposition() const { return position; }

  private:
    // Copies n bytes at position out when they lie wholly inside the object.
    bool take(void *dst, uint32_t n);

    fileref object;    // the object written or read
    uint32_t position; // read position
    bool failed;       // the object is too large (writing) or damaged (reading)
};

class linuxsecurity
{
  public:
    // An empty object.
    linuxsecurity();
    ~linuxsecurity();
    linuxsecurity(const linuxsecurity &) = delete;
    linuxsecurity &operator=(const linuxsecurity &) = delete;

    // Captures the extended attributes of path (not following a final
    // symbolic link) into the object. namelist is empty or a NUL-separated
    // list of names to read instead of the listed ones (network file systems
    // whose attributes the kernel does not list); their values are read
    // following a link. A path without attributes gives true and no object.
    // Falls back to init_with_acls where extended attributes are unsupported.
    bool init(const ustring &path, bool isdir, const fileref &namelist);
    // Captures only the access ACL and, for a directory, the default ACL.
    // True when one of them was captured and the object stays within its limit.
    bool init_with_acls(const ustring &path, bool isdir);
    // The captured object (empty until a capture made one).
    const fileref &object() const { return secobj; }

    // Applies object to the entry at path without following a symbolic link
    // there: the entry is opened as it is (a link stays a link) and every
    // attribute and ACL goes to that inode. Per-entry failures are logged and
    // skipped; false when the entry cannot be opened or the object is damaged.
    // isdir is accepted and not used.
    static bool reset(const ustring &path, bool isdir, const fileref &object);
    // Which entries of an object reset_fd applies: a change of owner clears
    // a file's capabilities, so they go apart, after it.
    enum entries { all_entries, all_but_capability, capability_only };
    // The same on a descriptor of the file (an O_PATH descriptor will do).
    // Where unset is given, each extended attribute the file did not take
    // is added to it with the errno of the refusal.
    static bool reset_fd(int fd, const fileref &object, std::vector<std::pair<ustring, int>> *unset = nullptr,
                         entries which = all_entries);

    // Before an entry's own ACLs are set: its access ACL is a minimal one (the
    // minimal one of MODE where it held more; the caller sets the mode after)
    // and a folder has no default ACL, whatever its parent folder passed on
    // to it or the entry it replaced carried.
    static void clear_inherited_fd(int fd, uint32_t mode);
    // names becomes a new list of the object's xattr names, each followed by
    // one NUL; true when the object is a security object.
    static bool listxattr(const fileref &object, fileref &names);
    // value becomes the value of the first xattr entry named name, letter case
    // and all, as the kernel names them; false when none matches or the
    // object is damaged.
    static bool getxattr(const fileref &object, const ustring &name, fileref &value);
    // At least 4 bytes, starting with one of the two magics.
    static bool issecurityobject(const fileref &object);
    // The mode to restore for an entry of mode: its permission bits as the
    // object's access ACL gives them (the mask standing for the group); mode
    // unchanged when the object carries no readable access ACL.
    static uint32_t restoremode(const fileref &object, uint32_t mode);
    // The directory element's attribute word as this platform keeps it (unchanged).
    static uint32_t fileattributes(uint32_t attributes) { return attributes; }

    // Process-wide settings of the engine's options, set before a run.
    static bool suppress; // capture and restore nothing
    static bool aclonly;  // capture ACLs only
    static bool trace;    // write the detail trace lines

  private:
    // Captures one ACL kind into list; false when there is none worth keeping.
    bool captureacl(const ustring &path, int type, const char *kindname, seclist &list);
    // Applies object to the inode behind descriptor fd (see reset).
    static bool apply(const ustring &label, int fd, bool pathonly, bool islink, const fileref &object,
                      std::vector<std::pair<ustring, int>> *unset = nullptr, entries which = all_entries);

    fileref secobj; // the security object; empty until a capture
};

