// The operating-system lookups the agent programs need around a job: the
// local host's short and fully qualified names, a host's usable addresses
// (loopback and link-local ones left out), the kind of an address text, file
// owners, user and group identities and the switch between them, and two
// operations on the file-system table. Plain functions without state of
// their own; the password-database lookups share the C library's static
// entry, so they are not made from several threads at once.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace libappcommon
{

// The file-system table the fstab operations read and change.
extern const char *const FstabPath;

// One usable address of a host: kind ("IPV4" or "IPV6") and numeric text.
typedef std::pair<std::string, std::string> AddressEntry;
typedef std::vector<AddressEntry> AddressList;

// The system's host name; false (name unchanged) when it cannot be had.
bool getLocalHostName(std::string &name);
// The local host name split into its short and fully qualified forms.
bool getLocalHostNames(std::string &shortName, std::string &fullName);
// hostName split as getLocalHostNames splits the local name.
bool splitHostName(std::string &hostName, std::string &fullName);
// The first usable IPv4 and IPv6 addresses of host and its canonical name;
// false (ipv4 then holds host) when none was found or no canonical name came.
bool resolveHost(const std::string &host, std::string &ipv4, std::string &ipv6, std::string &canonical);
// resolveHost without the canonical name; false only for an empty ipv4 and ipv6.
bool resolveHostAddresses(const std::string &host, std::string &ipv4, std::string &ipv6);
// The first usable IPv4 and IPv6 addresses; the outputs change only when found.
bool getHostAddresses(const std::string &host, std::string &ipv4, std::string &ipv6);
// Appends every usable address of host; true when list is not empty.
bool listHostAddresses(const std::string &host, AddressList &list);
// The names the discovery commands use: getHostAddresses of the first
// IPv4 and IPv6 addresses, and listHostAddresses.
inline bool getHostIPs(const std::string &host, std::string &ipv4, std::string &ipv6)
{
    return getHostAddresses(host, ipv4, ipv6);
}
inline bool getHostAddresses(const std::string &host, AddressList &list)
{
    return listHostAddresses(host, list);
}
// "IPV4" or "IPV6" for a numeric address; false (kind unchanged) otherwise.
bool getAddressKind(const std::string &address, std::string &kind);
// True when path exists.
bool fileExists(const std::string &path);
// The user name of path's owner.
bool getFileOwnerName(const std::string &path, std::string &user);
// path's owner: user id, name and that user's primary group (not the file's group).
bool getFileOwner(const std::string &path, int &uid, std::string &user, int &gid);
// The user id and primary group of user.
bool getUserIds(const std::string &user, int &uid, int &gid);
// Appends the name of user id uid to name.
bool getUserName(int uid, std::string &name);
// Appends user's home folder to home.
bool getUserHome(const std::string &user, std::string &home);
// The real user and group ids of the process.
int getCurrentUid();
int getCurrentGid();
// initgroups for user with gid.
bool initUserGroups(const std::string &user, int gid);
// Real and effective group, then user ids (saved ids kept, so the superuser can switch back).
bool switchUserIds(int uid, int gid);
// True when the table at fstab has an entry of device on mountPoint (exact, case-sensitive).
bool hasFstabEntry(const char *device, const char *mountPoint, const char *fstab = FstabPath);
// Comments out the entries of other devices on mountPoint and adds the entry
// device mountPoint type options 0 0. The table is rewritten whole into a
// new file that replaces it, so it is never left half-written; false (table
// unchanged) when it cannot be read, holds a zero byte, the entry could not
// be read back (an empty field, a device starting with '#', too long), or
// the new table cannot be written.
bool replaceFstabEntry(const char *device, const char *mountPoint, const char *options, const char *type,
                       const char *fstab = FstabPath);
// write and read as the system calls do.
ssize_t writeBytes(int fd, const void *buffer, size_t count);
ssize_t readBytes(int fd, void *buffer, size_t count);

} // namespace libappcommon
