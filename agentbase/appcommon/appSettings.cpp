// The controller settings file of appliance target registrations.
#include "agentbase/appcommon/appSettings.h"

#include <boost/property_tree/xml_parser.hpp>
#include <errno.h>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pt = boost::property_tree;

namespace libappcommon
{

namespace
{

// The lock of the settings folder's file, held while the object lives.
class settingsLock
{
  public:
    // exclusive: made when missing, and waited for; false from held() when
    // it cannot be made. Shared: a lock file that is not there yet is not
    // made, since the file is only ever replaced whole.
    settingsLock(const std::string &file, bool exclusive)
    {
        std::string name = file + ".lck";
        fd = exclusive ? ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)
                       : ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        // The agent's files are its owner's alone, whatever the umask.
        if (exclusive) (void)fchmod(fd, 0600);
        while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0)
            if (errno != EINTR) {
                ::close(fd);
                fd = -1;
                return;
            }
    }
    ~settingsLock()
    {
        if (fd >= 0) ::close(fd);
    }
    settingsLock(const settingsLock &) = delete;
    settingsLock &operator=(const settingsLock &) = delete;
    bool held() const { return fd >= 0; }

  private:
    int fd = -1;
};

[[noreturn]] void fail(const char *what, const std::string &path)
{
    throw pt::xml_parser_error(what, path, 0);
}

// One registration is one user on one target: two users of one unit are two rows,
// each removed with its own secret. A row or entry without a user matches any user.
bool sameTarget(const pt::ptree &credential, const std::string &host, const std::string &device,
                const std::string &user)
{
    // Both are read for every credential: one that lacks either fails the add.
    const std::string storedHost = credential.get<std::string>("zqHostName");
    const std::string storedDevice = credential.get<std::string>("devicePath");
    const std::string storedUser = credential.get<std::string>("zqUser", "");
    return storedHost == host && storedDevice == device &&
           (user.empty() || storedUser.empty() || storedUser == user);
}

} // namespace

appSettings::appSettings(const std::string &root) : path(root + "/" + "settings" + "/" + ".app.settings")
{
    load();
}

void appSettings::load()
{
    settingsLock lock(path, false);
    read();
}

void appSettings::read()
{
    struct stat st;
    pt::ptree loaded;
    if (stat(path.c_str(), &st) == 0) {
        pt::read_xml(path, loaded, pt::xml_parser::trim_whitespace);
    } else {
        loaded.put("settings", "");
        loaded.put("settings.credentials", "");
    }
    tree.swap(loaded);
}

void appSettings::save()
{
    settingsLock lock(path, true);
    if (!lock.held()) fail("cannot open file", path);
    write();
}

void appSettings::write()
{
    std::ostringstream text;
    pt::write_xml(text, tree, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    const std::string bytes = text.str();

    // Under the exclusive lock the name beside the file is ours alone; a
    // leftover of a writer that died is dropped first.
    const std::string temp = path + ".tmp";
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot open file", path);
    struct stat st;
    // The file keeps the mode and owners it had; a new one names the
    // appliance targets and their users, so it is its owner's alone,
    // whatever the umask.
    mode_t mode = 0600;
    if (stat(path.c_str(), &st) == 0) {
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        }
        mode = st.st_mode & 07777;
    }
    if (fchmod(fd, mode) != 0) {
        ::close(fd);
        ::unlink(temp.c_str());
        fail("cannot open file", path);
    }
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += (size_t)n;
    }
    ok = ok && fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        fail("write error", path);
    }
    std::string folder = path.substr(0, path.rfind('/'));
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
}

void appSettings::addCredential(const pt::ptree &entry)
{
    const std::string host = entry.get<std::string>("zqHostName");
    const std::string device = entry.get<std::string>("devicePath");
    const std::string user = entry.get<std::string>("zqUser", "");
    settingsLock lock(path, true);
    if (!lock.held()) fail("cannot open file", path);
    // Another writer may have changed the file since this object loaded it.
    read();
    pt::ptree &credentials = tree.get_child("settings.credentials");
    bool registered = false;
    for (const auto &child : credentials)
        if (sameTarget(child.second, host, device, user)) registered = true;
    if (!registered) credentials.push_back(std::make_pair("credential", entry));
    write();
}

void appSettings::removeCredential(const pt::ptree &entry)
{
    const std::string host = entry.get<std::string>("zqHostName");
    const std::string device = entry.get<std::string>("devicePath");
    const std::string user = entry.get<std::string>("zqUser", "");
    settingsLock lock(path, true);
    if (!lock.held()) fail("cannot open file", path);
    read();
    pt::ptree &credentials = tree.get_child("settings.credentials");
    for (auto it = credentials.begin(); it != credentials.end();) {
        // A row of another host is not read further.
        if (it->second.get<std::string>("zqHostName") == host && sameTarget(it->second, host, device, user))
            it = credentials.erase(it);
        else
            ++it;
    }
    write();
}

} // namespace libappcommon
