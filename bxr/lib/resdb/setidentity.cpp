/*
** setidentity: whether a set-uid program keeps its privileges. Group ids are
** compared as numbers and the program file is the running image, because the
** invoking user controls argv[0], PATH and the name of his own account.
*/
#include "bxr/lib/resdb/setidentity.h"

#include "liblocal/kpinit.h"

#include <grp.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

bool Trace;

void trace(const char *form, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *form, ...)
{
    if (!Trace) return;
    va_list ap;
    va_start(ap, form);
    vfprintf(stderr, form, ap);
    va_end(ap);
}

// The group of the running program file when it is root's and carries both special bits.
bool privileged_group(gid_t *gid)
{
    struct stat st;
    if (stat("/proc/self/exe", &st) != 0) return false;
    if (st.st_uid != 0 || (st.st_mode & (S_ISUID | S_ISGID)) != (S_ISUID | S_ISGID)) return false;
    *gid = st.st_gid;
    return true;
}

std::string group_name(gid_t gid)
{
    struct group *g = getgrgid(gid);
    return g != nullptr && g->gr_name != nullptr ? g->gr_name : std::to_string((long)gid);
}

} // namespace

void setidentity(const char *program, const char *unused)
{
    (void)program;
    (void)unused;
    Trace = getenv("BXR_PRINT_SETIDENTITY") != nullptr;
    gid_t priv = 0;
    bool have_priv = privileged_group(&priv);

    if (getgid() != getegid() && setegid(getgid()) != 0) return;

    uid_t uid = getuid(), euid = geteuid();
    if (uid == euid) {
        trace("%s: not running setuid, euid = uid = %d\n", __func__, (int)euid);
        return;
    }
    trace("%s: saved uid %d, saved euid %d\n", __func__, (int)uid, (int)euid);
    struct passwd *pw = getpwuid(uid);
    std::string user = pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
    gid_t user_gid = pw != nullptr ? pw->pw_gid : getgid();
    trace("%s: name -> %s\n", __func__, user.c_str());

    if (have_priv) {
        std::string pname = group_name(priv);
        if (getgid() == priv) {
            trace("%s: match getgrpid `%s'\n", __func__, pname.c_str());
            set_privileged();
            return;
        }
        int n = getgroups(0, nullptr);
        if (n > 65536) n = 65536;
        std::vector<gid_t> groups(n > 0 ? (size_t)n : 0);
        if (n > 0) n = getgroups(n, groups.data());
        for (int i = 0; i < n; i++) {
            trace("%s: group %d -> %s\n", __func__, (int)groups[i], group_name(groups[i]).c_str());
            if (groups[i] == priv) {
                trace("%s: match getgrpid `%s'\n", __func__, pname.c_str());
                set_privileged();
                return;
            }
        }
        // Membership the group database gives the real user, as numbers.
        if (!user.empty()) {
            int count = 64;
            std::vector<gid_t> list((size_t)count);
            if (getgrouplist(user.c_str(), user_gid, list.data(), &count) < 0 && count > 0 &&
                count <= 65536) {
                list.resize((size_t)count);
                if (getgrouplist(user.c_str(), user_gid, list.data(), &count) < 0) count = 0;
            } else if (count > 64) {
                count = 0;
            }
            for (int i = 0; i < count; i++) {
                trace("%s: group %s member %d -> %s\n", __func__, pname.c_str(), (int)list[i],
                      group_name(list[i]).c_str());
                if (list[i] == priv) {
                    trace("%s: match getgrname `%s'\n", __func__, pname.c_str());
                    set_privileged();
                    return;
                }
            }
        }
    }
    trace("%s: no match on `%s'\n", __func__, user.c_str());
    set_nonprivileged();
}
