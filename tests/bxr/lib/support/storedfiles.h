// Files as the appliance stand-in serves them. A copied range may be stored
// once, in another file of the folder, and the copy holds a hole there: a
// stored file's bytes on disk need not be its content, so tests read them
// through the stand-in's own call (the library is loaded by then). A path
// outside every appliance folder (a copy kept aside) is read as it is.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <sstream>
#include <stdint.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kptest
{

// True when a folder above path holds ".zqpstub": the stand-in serves it.
inline bool in_appliance_folder(const std::string &path)
{
    std::string p = path;
    for (size_t slash; (slash = p.rfind('/')) != std::string::npos && slash > 0;) {
        p.resize(slash);
        struct stat st;
        if (stat((p + "/.zqpstub").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    }
    return false;
}

// The content of the file at path (absolute) into *out, as the library reads it
// where the stand-in serves it; false, with why in *out, when it cannot be read.
inline bool read_stored(const std::string &path, std::string *out)
{
    out->clear();
    if (!in_appliance_folder(path)) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        if (in) ss << in.rdbuf();
        *out = in ? ss.str() : "<unreadable: " + path + ">";
        return (bool)in;
    }
    using readcall = int (*)(const char *, void *, uint64_t, uint64_t, uint64_t *);
    auto call = (readcall)dlsym(RTLD_DEFAULT, "zqpstub_read");
    if (call == nullptr) {
        *out = "<unreadable: the stand-in is not loaded>";
        return false;
    }
    char buf[65536];
    for (;;) {
        uint64_t got = 0;
        int rc = call(path.c_str(), buf, sizeof buf, out->size(), &got);
        if (rc != 0) {
            *out = "<unreadable: " + path + " (" + std::to_string(rc) + ")>";
            return false;
        }
        if (got == 0) return true;
        out->append(buf, got);
    }
}

// The content of the file at path, as read_stored reads it; "<unreadable: ...>"
// when it cannot be read, so that no comparison with real content passes.
inline std::string stored_bytes(const std::string &path)
{
    std::string out;
    read_stored(path, &out);
    return out;
}

// The content of the stored file at path written to the plain file copy, for
// tools that read a file by its name (cmp, qemu-img, e2fsck); copy, or a name
// that does not exist when it cannot be read.
inline std::string stored_copy(const std::string &path, const std::string &copy)
{
    std::string bytes;
    unlink(copy.c_str());
    if (!read_stored(path, &bytes)) return copy + ".unreadable";
    std::ofstream(copy, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), (std::streamsize)bytes.size());
    return copy;
}

// Every entry below root by its path relative to it: "<dir>" for a folder,
// "-> <target>" for a symbolic link, else the file's stored content (as diff -r
// compares two trees, by names and bytes).
inline std::map<std::string, std::string> stored_tree(const std::string &root, const std::string &rel = "")
{
    std::map<std::string, std::string> t;
    DIR *d = opendir((root + rel).c_str());
    if (d == nullptr) {
        t[rel] = "<no folder>";
        return t;
    }
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string sub = rel + "/" + name, full = root + sub;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) {
            t[sub] = "<gone>";
        } else if (S_ISDIR(st.st_mode)) {
            t[sub] = "<dir>";
            for (auto &kv : stored_tree(root, sub))
                t.insert(kv);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            t[sub] = "-> " + std::string(target, n > 0 ? (size_t)n : 0);
        } else {
            t[sub] = stored_bytes(full);
        }
    }
    closedir(d);
    return t;
}

} // namespace kptest
