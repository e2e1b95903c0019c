// Host names, addresses, users and the file-system table of the agents'
// common library.
#include "agentbase/appcommon/HostUtils.h"

#include "agentbase/appcommon/logger.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <mntent.h>
#include <netdb.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace libappcommon
{

const char *const FstabPath = "/etc/fstab";

namespace
{

// Bytes of the line buffer of the C library's getmntent.
const size_t MntLineMax = 4096;

struct addrinfo hints_for(int family)
{
    struct addrinfo h;
    memset(&h, 0, sizeof h);
    h.ai_flags = AI_CANONNAME;
    h.ai_family = family;
    h.ai_socktype = SOCK_STREAM;
    h.ai_protocol = IPPROTO_TCP;
    return h;
}

// The numeric text of one result, empty when it has none.
std::string address_text(const struct addrinfo *a)
{
    if (a->ai_addr == nullptr) return std::string();
    kp_inet_addr addr;
    memset(&addr, 0, sizeof addr);
    memcpy(&addr, a->ai_addr, a->ai_addrlen < sizeof addr ? a->ai_addrlen : sizeof addr);
    char text[INET6_ADDRSTRLEN];
    if (kp_inet_ntop(&addr, text, sizeof text) == nullptr) return std::string();
    return text;
}

bool usable(const struct addrinfo *a, const std::string &text)
{
    if (text.empty() || text == "127.0.0.1") return false;
    if (a->ai_family == AF_INET6 && a->ai_addr != nullptr) {
        const struct in6_addr &in6 = ((const struct sockaddr_in6 *)a->ai_addr)->sin6_addr;
        if (IN6_IS_ADDR_LINKLOCAL(&in6) || IN6_IS_ADDR_LOOPBACK(&in6)) return false;
    }
    return true;
}

// One pass of a lookup: the first usable address of family into out, and
// its canonical name into canonical when one is wanted and none was taken.
bool first_usable(const std::string &host, int family, std::string &out, std::string *canonical)
{
    struct addrinfo h = hints_for(family);
    struct addrinfo *res = nullptr;
    if (kp_getaddrinfo(host.c_str(), nullptr, &h, &res) != 0) return false;
    bool found = false;
    for (struct addrinfo *a = res; a != nullptr && !found; a = a->ai_next) {
        std::string text = address_text(a);
        if (!usable(a, text)) continue;
        if (canonical != nullptr && canonical->empty() && a->ai_canonname != nullptr)
            *canonical = a->ai_canonname;
        out = text;
        found = true;
    }
    kp_freeaddrinfo(res);
    return found;
}

bool split_name(std::string &shortName, std::string &fullName)
{
    size_t dot = shortName.find('.');
    if (dot != std::string::npos) {
        fullName = shortName;
        shortName = shortName.substr(0, dot);
        return true;
    }
    std::string ipv4, ipv6, canonical;
    bool ok = resolveHost(shortName, ipv4, ipv6, canonical);
    size_t cdot = canonical.find('.');
    if (ok && cdot != std::string::npos && canonical.substr(0, cdot) == shortName) fullName = canonical;
    return ok;
}

// The first field of a table line as getmntent reads it (octal escapes
// undone); empty for blank and comment lines.
std::string device_field(const std::string &line)
{
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') return std::string();
    size_t e = line.find_first_of(" \t", b);
    std::string raw = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    std::string out;
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '3' &&
            raw[i + 2] >= '0' && raw[i + 2] <= '7' && raw[i + 3] >= '0' && raw[i + 3] <= '7') {
            out += (char)((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0'));
            i += 3;
        } else {
            out += raw[i];
        }
    }
    return out;
}

bool read_whole(FILE *f, std::string &text)
{
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return !ferror(f);
}

} // namespace

bool getLocalHostName(std::string &name)
{
    char buf[64];
    if (kp_gethostname(buf, sizeof buf) != 0) return false;
    buf[sizeof buf - 1] = 0;
    name = buf;
    return true;
}

bool getLocalHostNames(std::string &shortName, std::string &fullName)
{
    if (!getLocalHostName(shortName)) return false;
    return split_name(shortName, fullName);
}

bool splitHostName(std::string &hostName, std::string &fullName)
{
    return split_name(hostName, fullName);
}

bool resolveHost(const std::string &host, std::string &ipv4, std::string &ipv6, std::string &canonical)
{
    std::string name;
    bool v4 = first_usable(host, AF_INET, ipv4, &name);
    bool v6 = first_usable(host, AF_INET6, ipv6, &name);
    if ((v4 || v6) && !name.empty()) {
        canonical = name;
        return true;
    }
    ipv4 = host;
    return false;
}

bool resolveHostAddresses(const std::string &host, std::string &ipv4, std::string &ipv6)
{
    std::string canonical;
    resolveHost(host, ipv4, ipv6, canonical);
    return !ipv4.empty() || !ipv6.empty();
}

bool getHostAddresses(const std::string &host, std::string &ipv4, std::string &ipv6)
{
    first_usable(host, AF_INET, ipv4, nullptr);
    first_usable(host, AF_INET6, ipv6, nullptr);
    return !ipv4.empty() || !ipv6.empty();
}

bool listHostAddresses(const std::string &host, AddressList &list)
{
    const std::string told =
        "Unable to get the IPs for the host. The system host settings must be corrected:";
    struct addrinfo h = hints_for(AF_UNSPEC);
    struct addrinfo *res = nullptr;
    int rc = kp_getaddrinfo(host.c_str(), nullptr, &h, &res);
    if (rc != 0) {
        logger::info(told + host + ".Error:" + std::to_string(rc) + "\n");
        return false;
    }
    for (struct addrinfo *a = res; a != nullptr; a = a->ai_next) {
        std::string text = address_text(a);
        if (!usable(a, text)) continue;
        if (a->ai_family == AF_INET)
            list.emplace_back("IPV4", text);
        else if (a->ai_family == AF_INET6)
            list.emplace_back("IPV6", text);
    }
    kp_freeaddrinfo(res);
    if (!list.empty()) return true;
    logger::info(told + host + ".\n");
    return false;
}

bool getAddressKind(const std::string &address, std::string &kind)
{
    unsigned char buf[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, address.c_str(), buf) == 1) {
        kind = "IPV4";
        return true;
    }
    if (inet_pton(AF_INET6, address.c_str(), buf) == 1) {
        kind = "IPV6";
        return true;
    }
    return false;
}

bool fileExists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

bool getFileOwner(const std::string &path, int &uid, std::string &user, int &gid)
{
    user.clear();
    if (path.empty()) return false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    struct passwd *pw = getpwuid(st.st_uid);
    if (pw == nullptr) return false;
    user = pw->pw_name;
    uid = (int)pw->pw_uid;
    gid = (int)pw->pw_gid;
    return true;
}

bool getFileOwnerName(const std::string &path, std::string &user)
{
    int uid = 0, gid = 0;
    return getFileOwner(path, uid, user, gid);
}

bool getUserIds(const std::string &user, int &uid, int &gid)
{
    if (user.empty()) return false;
    struct passwd *pw = getpwnam(user.c_str());
    if (pw == nullptr) return false;
    uid = (int)pw->pw_uid;
    gid = (int)pw->pw_gid;
    return true;
}

bool getUserName(int uid, std::string &name)
{
    struct passwd *pw = getpwuid((uid_t)uid);
    if (pw == nullptr) return false;
    name += pw->pw_name;
    return true;
}

bool getUserHome(const std::string &user, std::string &home)
{
    int uid = 0, gid = 0;
    if (!getUserIds(user, uid, gid)) return false;
    struct passwd *pw = getpwuid((uid_t)uid);
    if (pw == nullptr) return false;
    home += pw->pw_dir;
    return true;
}

int getCurrentUid()
{
    return (int)getuid();
}

int getCurrentGid()
{
    return (int)getgid();
}

bool initUserGroups(const std::string &user, int gid)
{
    return initgroups(user.c_str(), (gid_t)gid) == 0;
}

bool switchUserIds(int uid, int gid)
{
    if (setresgid((gid_t)gid, (gid_t)gid, (gid_t)-1) != 0) return false;
    return setresuid((uid_t)uid, (uid_t)uid, (uid_t)-1) == 0;
}

bool hasFstabEntry(const char *device, const char *mountPoint, const char *fstab)
{
    if (device == nullptr || mountPoint == nullptr) return false;
    FILE *f = setmntent(fstab, "r");
    if (f == nullptr) return false;
    bool found = false;
    struct mntent *m;
    while (!found && (m = getmntent(f)) != nullptr)
        found = strcmp(m->mnt_fsname, device) == 0 && strcmp(m->mnt_dir, mountPoint) == 0;
    endmntent(f);
    return found;
}

bool replaceFstabEntry(const char *device, const char *mountPoint, const char *options, const char *type,
                       const char *fstab)
{
    if (device == nullptr || mountPoint == nullptr || options == nullptr || type == nullptr) return false;
    // The table's reader takes lines of at most MntLineMax bytes, and an
    // escaped character takes four: a longer entry could not be read back.
    size_t fields = strlen(device) + strlen(mountPoint) + strlen(options) + strlen(type);
    if (4 * fields + 16 > MntLineMax) return false;
    // Nor could an empty field or a device that makes the line a comment.
    if (*device == 0 || *device == '#' || *mountPoint == 0 || *options == 0 || *type == 0) return false;
    // The devices that now sit on the mount point.
    std::vector<std::string> others;
    FILE *f = setmntent(fstab, "r");
    if (f == nullptr) return false;
    struct mntent *m;
    while ((m = getmntent(f)) != nullptr)
        if (strcmp(m->mnt_dir, mountPoint) == 0 && strcmp(m->mnt_fsname, device) != 0)
            others.push_back(m->mnt_fsname);
    endmntent(f);

    std::string text;
    struct stat st;
    f = fopen(fstab, "re");
    if (f == nullptr) return false;
    bool ok = fstat(fileno(f), &st) == 0 && read_whole(f, text);
    fclose(f);
    // A zero byte ends a line early for the table's reader, which then drops
    // the line after it: such a file is no table to rewrite.
    if (!ok || text.find('\0') != std::string::npos) return false;

    // The device field is compared whole: /dev/sdc1 must not take /dev/sdc10
    // with it. A device without a slash (a label or UUID) is left alone.
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, end - pos);
        pos = end;
        std::string dev = device_field(line);
        bool hit = false;
        for (const std::string &o : others)
            hit = hit || (o.find('/') != std::string::npos && dev == o);
        if (hit) out += "#";
        out += line;
    }
    if (!out.empty() && out.back() != '\n') out += "\n";

    std::string tmp = std::string(fstab) + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) return false;
    FILE *w = fdopen(fd, "w");
    if (w == nullptr) {
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    struct mntent entry;
    memset(&entry, 0, sizeof entry);
    entry.mnt_fsname = const_cast<char *>(device);
    entry.mnt_dir = const_cast<char *>(mountPoint);
    entry.mnt_type = const_cast<char *>(type);
    entry.mnt_opts = const_cast<char *>(options);
    ok = fchmod(fd, st.st_mode & 07777) == 0 && fchown(fd, st.st_uid, st.st_gid) == 0 &&
         fwrite(out.data(), 1, out.size(), w) == out.size() && addmntent(w, &entry) == 0 && fflush(w) == 0 &&
         fsync(fd) == 0;
    if (fclose(w) != 0) ok = false;
    if (ok && rename(tmp.c_str(), fstab) != 0) ok = false;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

ssize_t writeBytes(int fd, const void *buffer, size_t count)
{
    return write(fd, buffer, count);
}

ssize_t readBytes(int fd, void *buffer, size_t count)
{
    return read(fd, buffer, count);
}

} // namespace libappcommon
