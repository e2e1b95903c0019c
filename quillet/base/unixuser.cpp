// Users and groups of the system database: records by id and name, the names
// of ids, and whole listings of users and groups as text.

#include "quillet/base/unixuser.h"

#include "quillet/base/memman.h"
#include "quillet/base/fileref.h"

#include <atomic>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

namespace
{

// Serialises the walks over the user and group databases: the system library
// has one cursor per database for the whole process.
pthread_mutex_t enumlock = PTHREAD_MUTEX_INITIALIZER;

std::atomic<long> userbufsize{0};
std::atomic<long> groupbufsize{0};

// The lookup buffer size of one database, asked once and then reused.
long buffersize(std::atomic<long> &cached, int sysconfname)
{
    long n = cached.load(std::memory_order_relaxed);
    if (n == 0) {
        n = sysconf(sysconfname);
        if (n < 1) n = 512;
        cached.store(n, std::memory_order_relaxed);
    }
    return n;
}

class enumguard
{
  public:
    enumguard() { pthread_mutex_lock(&enumlock); }
    ~enumguard() { pthread_mutex_unlock(&enumlock); }
    enumguard(const enumguard &) = delete;
    enumguard &operator=(const enumguard &) = delete;
};

} // namespace

unixuser::unixuser() : uid(-1), gid(-1) {}

unixuser unixuser::lookup(bool byname, int id, const ustring &username)
{
    unixuser record;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) return record;
    char *buf = static_cast<char *>(memman::alloc((size_t)size, "unixpasswd", true));
    if (buf == nullptr) return record;
    struct passwd pw;
    struct passwd *result = nullptr;
    int rc = byname ? getpwnam_r(username.c_str(), &pw, buf, (size_t)size, &result)
                    : getpwuid_r((uid_t)id, &pw, buf, (size_t)size, &result);
    if (rc == 0 && result != nullptr) {
        record.name = pw.pw_name;
        record.passwd = pw.pw_passwd;
        record.gecos = pw.pw_gecos;
        record.dir = pw.pw_dir;
        record.shell = pw.pw_shell;
        record.uid = (int32_t)pw.pw_uid;
        record.gid = (int32_t)pw.pw_gid;
    }
    memman::free(buf, true);
    return record;
}

unixuser unixuser::current()
{
    return lookup(false, (int)getuid(), ustring());
}

unixuser unixuser::byuid(int id)
{
    return lookup(false, id, ustring());
}

unixuser unixuser::byname(const ustring &username)
{
    return lookup(true, 0, username);
}

fileref unixdb::users()
{
    fileref list;
    list.create_filelist(0);
    enumguard guard;
    setpwent();
    while (struct passwd *pw = getpwent())
        list.append_ustring(ustring::sprintf("%d:%s\n", (int)pw->pw_uid, pw->pw_name));
    endpwent();
    return list;
}

fileref unixdb::groups()
{
    fileref list;
    list.create_filelist(0);
    enumguard guard;
    setgrent();
    while (struct group *gr = getgrent())
        list.append_ustring(ustring::sprintf("%d:%s\n", (int)gr->gr_gid, gr->gr_name));
    endgrent();
    return list;
}

std::atomic<bool> unixdb::namelookups{true};

ustring unixdb::username(int uid)
{
    if (!namelookups) return ustring();
    long size = buffersize(userbufsize, _SC_GETPW_R_SIZE_MAX);
    fileref buffer;
    buffer.create_filemem((uint32_t)size);
    struct passwd pw;
    struct passwd *result = nullptr;
    if (getpwuid_r((uid_t)uid, &pw, reinterpret_cast<char *>(buffer.data()), (size_t)size, &result) == 0 &&
        result != nullptr)
        return ustring(pw.pw_name);
    return ustring();
}

ustring unixdb::groupname(int gid)
{
    if (!namelookups) return ustring();
    long size = buffersize(groupbufsize, _SC_GETGR_R_SIZE_MAX);
    fileref buffer;
    buffer.create_filemem((uint32_t)size);
    struct group gr;
    struct group *result = nullptr;
    if (getgrgid_r((gid_t)gid, &gr, reinterpret_cast<char *>(buffer.data()), (size_t)size, &result) == 0 &&
        result != nullptr)
        return ustring(gr.gr_name);
    return ustring();
}
