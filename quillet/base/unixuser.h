// unixuser and unixdb: the engine's view of the system's user and group
// database. unixuser is one user's record, looked up by id, by name or for the
// user the process runs as; unixdb lists all users or groups as text and names
// a user or group id. The owners of saved files are named through unixdb; the
// breadcrumb file finds its home folder through unixuser.
//
// Nothing here reports or throws: an unknown id or name, a failing lookup or a
// missing buffer give an empty name, or a record with empty texts and ids -1.
//
// Thread safety: the lookups by id and name use the re-entrant interfaces with
// buffers of their own and may run on any thread at once. The listings walk the
// system library's one database cursor and hold a process-wide lock for the
// whole walk, so two listings never share the cursor.
#pragma once

#include "quillet/base/ustring.h"

#include <atomic>
#include <stdint.h>

class fileref;

class unixuser
{
  public:
    // An empty record (not found).
    unixuser();

    // The user the process runs as (its real user id).
    static unixuser current();
    // The user of id uid.
    static unixuser byuid(int uid);
    // The user called name.
    static unixuser byname(const ustring &name);

    // True when the lookup found the user.
    bool found() const { return uid != -1; }

    ustring name;   // login name
    ustring passwd; // the database's password field, unchanged
    ustring gecos;  // comment field
    ustring dir;    // home folder
    ustring shell;  // login shell
    int32_t uid;    // user id, -1 when not found
    int32_t gid;    // primary group id, -1 when not found

  private:
    // Looks up by id (byname false) or by name; fills the record when found.
    static unixuser lookup(bool byname, int uid, const ustring &name);
};

class unixdb
{
  public:
    // A new list file with one line "%d:%s\n" (id, name) per user, in the
    // order the database gives them.
    static fileref users();
    // The same for the groups.
    static fileref groups();
    // The name of user id uid; empty when unknown or the lookup fails.
    static ustring username(int uid);
    // The name of group id gid; empty likewise.
    static ustring groupname(int gid);
    // Off (option nouserinfo): username and groupname ask the name service
    // nothing and answer empty, so owners show as numbers.
    static std::atomic<bool> namelookups;
};
