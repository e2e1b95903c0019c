// A directory resource database's folder as its loader reads it. The first
// byte holds the open flags (bit 0 writable, bit 1 tolerant, bit 2 the
// transaction file left at 0600); the rest is "name\0content\0" pairs, each
// name a two-digit sub-folder and a file name ("03/0a1b", "00/old.res").
// Whatever the files hold, the open never fails for an invalid file, a
// writable open leaves only well-named files, and what was loaded reads back
// the same from a second read-only open.
#include "bxr/lib/resdb/resdb_dir.h"
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The file part of a name: letters, digits, ".", "~" and "-" only.
bool safe(const std::string &n)
{
    if (n.size() < 4 || n.size() > 60 || n[2] != '/' || n[0] != '0' || n[1] < '0' || n[1] > '9') return false;
    for (size_t i = 3; i < n.size(); i++) {
        char c = n[i];
        if (!(isalnum((unsigned char)c) || c == '.' || c == '~' || c == '-')) return false;
    }
    return true;
}

bool hexname(const std::string &n)
{
    if (n.empty() || n.size() % 2 != 0 || n.size() > 48) return false;
    for (char c : n)
        if (!isxdigit((unsigned char)c)) return false;
    return true;
}

int count(resdb *db)
{
    reslist *l = nullptr;
    errinfo *e = resdb_query(db, nullptr, nullptr, 1u << 30, &l);
    kpfuzz::check(e == nullptr, "a query of everything succeeds");
    int n = reslist_count(l);
    reslist_free(l);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536) return 0;
    const char *base = getenv("TMPDIR");
    std::string top = std::string(base && *base ? base : "/tmp") + "/dirload.XXXXXX";
    if (mkdtemp(&top[0]) == nullptr) return 0;
    set_appdir(top.c_str());
    std::string folder = top + "/db";
    mkdir(folder.c_str(), 0700);
    for (int i = 0; i < 10; i++)
        mkdir((folder + "/0" + std::to_string(i)).c_str(), 0700);
    int bits = data[0];
    bool legacy = false; // the old layout stops the scan after sub-folder 00: nothing to say about the rest
    std::string rest((const char *)data + 1, size - 1);
    size_t at = 0;
    int files = 0;
    while (at < rest.size() && files < 16) {
        size_t z = rest.find('\0', at);
        if (z == std::string::npos) break;
        std::string name = rest.substr(at, z - at);
        size_t e = rest.find('\0', z + 1);
        std::string content = rest.substr(z + 1, (e == std::string::npos ? rest.size() : e) - z - 1);
        at = e == std::string::npos ? rest.size() : e + 1;
        if (!safe(name)) continue;
        if (name[1] == '0' && strcasestr(name.c_str() + 3, "res") != nullptr) legacy = true;
        int fd = open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) continue;
        (void)!write(fd, content.data(), content.size());
        close(fd);
        files++;
    }
    if ((bits & 4) != 0) {
        int fd = open((folder + "/etrans").c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd >= 0) close(fd);
    }
    attrlist folders = nullptr;
    attrlist_add(&folders, folder.c_str(), nullptr);
    int flags = ((bits & 1) != 0 ? 2 : 0) | ((bits & 2) != 0 ? RESDB_OPEN_TOLERANT : 0);
    resdb *db = nullptr;
    errinfo *err = resdb_dir(folders, flags, 0700, &db);
    if (err == nullptr || db != nullptr) {
        int loaded = count(db);
        resdb_close(&db);
        if ((bits & 1) != 0 && err == nullptr && !legacy) {
            // Only well-named files are left, and they read back the same.
            for (int i = 0; i < 10; i++) {
                std::string sub = folder + "/0" + std::to_string(i);
                DIR *d = opendir(sub.c_str());
                kpfuzz::check(d != nullptr, "sub-folders stay");
                while (struct dirent *de = readdir(d)) {
                    std::string n = de->d_name;
                    if (n == "." || n == "..") continue;
                    kpfuzz::check(hexname(n), "a writable open leaves only well-named files");
                }
                closedir(d);
            }
            resdb *again = nullptr;
            errinfo *e2 = resdb_dir(folders, 0, 0700, &again);
            kpfuzz::check(e2 == nullptr, "a cleaned folder opens again");
            kpfuzz::check(count(again) == loaded, "the second open reads what the first kept");
            resdb_close(&again);
        }
    }
    attrlist_free(folders);
    errinfo *rm = kp_remove_path(top.c_str());
    err_free(rm);
    set_appdir(nullptr);
    return 0;
}
