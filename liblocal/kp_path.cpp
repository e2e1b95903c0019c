/*
** Path texts in host and Windows forms, UNC names, absolute paths without
** links (realpath, never a change of the working folder), the program's own
** folder, the installation folders and the core-dump folder.
*/
#include "liblocal/kp_path.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_thread.h"
#include "liblocal/kpinit.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>
#include <wchar.h>
#include <wctype.h>

/* ---- UNC names ---- */

int is_unc_path(const char *path)
{
    if (path == nullptr || path[0] != '\\' || path[1] != '\\') return 0;
    if (path[2] == '?') return strncasecmp(path, "\\\\?\\UNC\\", 8) == 0;
    return 1;
}

const char *unc_skip_prefix(const char *path)
{
    if (path == nullptr) return nullptr;
    if (strncasecmp(path, "\\\\?\\UNC\\", 8) == 0 || strncasecmp(path, "\\??\\UNC\\", 8) == 0)
        return path + 8;
    if (strncmp(path, "\\\\?\\", 4) == 0) return path + 4;
    if (strncmp(path, "\\\\", 2) == 0) return path + 2;
    return path;
}

static int wprefix(const wchar_t *s, const wchar_t *p, int nocase)
{
    for (; *p != L'\0'; s++, p++)
        if (nocase ? towlower((wint_t)*s) != towlower((wint_t)*p) : *s != *p) return 0;
    return 1;
}

const wchar_t *unc_skip_prefixw(const wchar_t *path)
{
    if (path == nullptr) return nullptr;
    if (wprefix(path, L"\\\\?\\UNC\\", 1) || wprefix(path, L"\\??\\UNC\\", 1)) return path + 8;
    if (wprefix(path, L"\\\\?\\", 0)) return path + 4;
    if (wprefix(path, L"\\\\", 0)) return path + 2;
    return path;
}

/* The text after host and its backslash, or null. */
static const char *unc_after_host(const char *path)
{
    if (!is_unc_path(path)) return nullptr;
    const char *h = unc_skip_prefix(path);
    const char *bs = strchr(h, '\\');
    return bs != nullptr && bs[1] != '\0' ? bs + 1 : nullptr;
}

int get_unc_obj_type(const char *path)
{
    const char *rest = unc_after_host(path);
    if (rest == nullptr) return 0;
    if (strncasecmp(rest, "pipe\\", 5) == 0) return KP_UNC_PIPE;
    if (strncasecmp(rest, "PhysicalDrive", 13) == 0 || rest[1] == ':') return KP_UNC_DEVICE;
    if (strncasecmp(rest, "Tape", 4) == 0) return KP_UNC_TAPE;
    return KP_UNC_SHARE;
}

const char *get_unc_file_path(const char *path)
{
    const char *rest = unc_after_host(path);
    if (rest == nullptr) return nullptr;
    return strchr(rest, '\\');
}

void get_unc_root(const char *path, char *dest, size_t size)
{
    if (!is_unc_path(path) || strlen(path) >= KP_PATH_BUFSIZE || dest == nullptr) return;
    const char *file = get_unc_file_path(path);
    size_t n = file != nullptr ? (size_t)(file - path) : strlen(path);
    if (n + 1 > size) return;
    memset(dest, 0, size);
    memcpy(dest, path, n);
}

int get_unc_host(const char *path, char *dest, size_t size)
{
    if (!is_unc_path(path)) return 0;
    const char *h = unc_skip_prefix(path);
    const char *end = strchr(h, '\\');
    std::string host(h, end != nullptr ? (size_t)(end - h) : strlen(h));
    char local[KP_LOCALHOST_SIZE];
    kp_getlocalhost(local, sizeof local);
    if (host == "." || strcasecmp(host.c_str(), local) == 0) {
        if (dest != nullptr) kp_strlcpy(dest, local, size);
        return 1;
    }
    if (dest != nullptr) kp_strlcpy(dest, host.c_str(), size);
    return 0;
}

int is_remote_unc_path(const char *path)
{
    return get_unc_obj_type(path) == KP_UNC_SHARE && !get_unc_host(path, nullptr, 0);
}

void convertDriveToUpper(char *path)
{
    if (path == nullptr) return;
    if (is_unc_path(path)) {
        char *slash = strchr(path, '/');
        if (slash == nullptr) return;
        if (get_unc_obj_type(path) == KP_UNC_SHARE) {
            char *second = strchr(slash + 1, '/');
            if (second != nullptr) slash = second;
        }
        for (char *p = (char *)unc_skip_prefix(path); p < slash; p++)
            *p = (char)toupper((unsigned char)*p);
        return;
    }
    char *colon = strchr(path, ':');
    if (colon == nullptr) return;
    for (char *p = path; p < colon; p++)
        *p = (char)toupper((unsigned char)*p);
}

/* ---- canonical form ---- */

/* Canonical form of the separator-delimited text s (no UNC handling). */
static std::string canon_text(const std::string &s, char sep)
{
    std::string lead;
    size_t i = 0;
    if (!s.empty() && s[0] == sep) {
        while (i < s.size() && s[i] == sep)
            i++;
        /* "\\?\" keeps both separators; one separator never becomes two. */
        lead = i >= 2 && i < s.size() && s[i] == '?' ? std::string(2, sep) : std::string(1, sep);
    }
    int absolute = !lead.empty();
    std::vector<std::string> out;
    int first = 1;
    while (i < s.size()) {
        size_t j = s.find(sep, i);
        if (j == std::string::npos) j = s.size();
        std::string seg = s.substr(i, j - i);
        i = j;
        while (i < s.size() && s[i] == sep)
            i++;
        if (seg.empty()) continue;
        /* A relative path keeps its leading "." or "..", and a drive keeps its place. */
        int keep_first = first && !absolute && (seg == "." || seg == ".." || seg.back() == ':');
        first = 0;
        if (keep_first) {
            out.push_back(seg);
            continue;
        }
        if (seg == ".") continue;
        if (seg == "..") {
            if (!out.empty() && out.back() != "." && out.back() != ".." && out.back().back() != ':') {
                out.pop_back();
            } else if (!absolute || !out.empty()) {
                out.push_back(seg);
            }
            continue;
        }
        out.push_back(seg);
    }
    /* The double lead belongs to the "?" component; once that is gone, so is it. */
    if (lead.size() == 2 && (out.empty() || out[0][0] != '?')) lead.resize(1);
    std::string r = lead;
    for (size_t k = 0; k < out.size(); k++) {
        if (k > 0) r += sep;
        r += out[k];
    }
    /* A relative path that cancels out is the current folder, not the root;
       an empty one stays empty (its buffer has room for nothing more). */
    if (r.empty() && !s.empty()) r = absolute ? std::string(1, sep) : ".";
    return r;
}

void canon_dirsep(const char *src, char *dest, char sep)
{
    if (src == nullptr || dest == nullptr) return;
    std::string s = src;
    if (sep == '\\') {
        for (char &c : s)
            if (c == '/') c = '\\';
        if (!s.empty() && s.back() == '"') s.pop_back();
        std::vector<char> buf(s.begin(), s.end());
        buf.push_back('\0');
        convertDriveToUpper(buf.data());
        s = buf.data();
        if (is_unc_path(s.c_str())) {
            if (get_unc_obj_type(s.c_str()) != KP_UNC_SHARE) {
                memcpy(dest, s.c_str(), s.size() + 1);
                return;
            }
            const char *file = get_unc_file_path(s.c_str());
            if (file == nullptr) {
                memcpy(dest, s.c_str(), s.size() + 1);
                return;
            }
            std::string root(s.c_str(), (size_t)(file - s.c_str()));
            std::string part = canon_text(file, sep);
            std::string r = part == "\\" ? root : root + part;
            memcpy(dest, r.c_str(), r.size() + 1);
            return;
        }
    }
    std::string r = canon_text(s, sep);
    memcpy(dest, r.c_str(), r.size() + 1);
}

void canon(const char *src, char *dest)
{
    canon_dirsep(src, dest, '/');
}

void fullcanon_dirsep(const char *name, char *dest, const char *directory, char sep)
{
    if (name == nullptr || dest == nullptr) return;
    if (KP_DEBUG_ON(5)) debugprintf("fullcanon(name=%s)\n", name);
    std::string dir;
    if (directory != nullptr) {
        dir = directory;
    } else {
        if (sep != '/') return;
        char cwd[KP_PATH_BUFSIZE];
        if (kp_getcwd(cwd, sizeof cwd) == nullptr) {
            if (KP_DEBUG_ON(1)) debugprintf("Cannot get current directory!\n");
            return;
        }
        dir = cwd;
        if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    }
    std::string full;
    if (sep == '\\') {
        if (is_unc_path(name)) {
            canon_dirsep(name, dest, '\\');
            return;
        }
        if (name[0] == '\\' && !dir.empty())
            full = std::string(1, dir[0]) + ":" + name;
        else if (strchr(name, ':') == nullptr)
            full = dir + "/" + name;
        else if (!dir.empty() && toupper((unsigned char)name[0]) == toupper((unsigned char)dir[0]) &&
                 name[1] == ':' && name[2] != '\\' && name[2] != '/')
            full = dir + "/" + (name + 2);
        else
            full = name;
        for (char &c : full)
            if (c == '\\') c = '/';
        canon_dirsep(full.c_str(), dest, '/');
    } else {
        full = name[0] == '/' ? std::string(name) : dir + "/" + name;
        canon_dirsep(full.c_str(), dest, '/');
    }
    if (KP_DEBUG_ON(9)) debugprintf("   exit fullcanon(fullname=%s)\n", dest);
}

void fullcanon(const char *name, char *dest, const char *directory)
{
    fullcanon_dirsep(name, dest, directory, '/');
}

/* ---- components ---- */

/* Copies text into dest, or a new heap text of at least path's size when dest is null. */
static char *put_result(const std::string &text, const char *path, char *dest, size_t size)
{
    if (dest == nullptr) {
        size = strlen(path) + 2;
        dest = (char *)xmalloc(size > text.size() + 1 ? size : text.size() + 1);
        memcpy(dest, text.c_str(), text.size() + 1);
        return dest;
    }
    if (text.size() + 1 > size) {
        errno = ENOSPC;
        return nullptr;
    }
    memcpy(dest, text.c_str(), text.size() + 1);
    return dest;
}

char *getpathparent_dirsep(const char *path, char *dest, size_t size, char sep)
{
    if (path == nullptr) return nullptr;
    if (sep == '\\' && is_unc_path(path)) {
        const char *file = get_unc_file_path(path);
        int kind = get_unc_obj_type(path);
        if (kind != KP_UNC_SHARE || file == nullptr || file[1] == '\0')
            return put_result("/", path, dest, size);
    }
    std::string p = path;
    if (p == "/") return put_result("/", path, dest, size);
    size_t end = p.size();
    while (end > 1 && p[end - 1] == sep)
        end--;
    size_t at = p.rfind(sep, end - 1);
    if (at != std::string::npos && at < end - 1) {
        if (at == 0) return put_result(std::string(1, '/'), path, dest, size);
        return put_result(p.substr(0, at), path, dest, size);
    }
    if (sep != '\\') return nullptr;
    size_t colon = p.find(':');
    if (colon == std::string::npos) return nullptr;
    if (colon + 1 >= end || (colon + 2 == end && p[colon + 1] == sep))
        return put_result("/", path, dest, size);
    return put_result(p.substr(0, colon + 1), path, dest, size);
}

char *getpathparent(const char *path, char *dest, size_t size)
{
    return getpathparent_dirsep(path, dest, size, '/');
}

char *getpathchild_dirsep(const char *path, char *dest, size_t size, char sep)
{
    if (path == nullptr) return nullptr;
    std::string p = path;
    if (sep == '\\') {
        if (is_unc_path(path)) {
            const char *file = get_unc_file_path(path);
            if (get_unc_obj_type(path) != KP_UNC_SHARE || file == nullptr || file[1] == '\0')
                return put_result(p, path, dest, size);
        } else if (p.find('\\') == std::string::npos && p.find('/') != std::string::npos) {
            std::string after = p.substr(p.find('/') + 1);
            return put_result(after.empty() ? p : after, path, dest, size);
        }
    }
    size_t end = p.size();
    while (end > 0 && p[end - 1] == sep)
        end--;
    if (end == 0) return put_result("", path, dest, size);
    size_t at = p.rfind(sep, end - 1);
    size_t from = at == std::string::npos ? 0 : at + 1;
    return put_result(p.substr(from, end - from), path, dest, size);
}

char *getpathchild(const char *path, char *dest, size_t size)
{
    return getpathchild_dirsep(path, dest, size, '/');
}

int getpathdepth_dirsep(const char *path, char sep)
{
    if (path == nullptr) return 0;
    int depth = 0;
    if (sep == '\\' && is_unc_path(path)) {
        const char *file = get_unc_file_path(path);
        if (get_unc_obj_type(path) != KP_UNC_SHARE || file == nullptr || file[1] == '\0') return 1;
        depth = 1;
        path = file;
    }
    for (const char *p = path; *p != '\0'; p++) {
        int is_sep = *p == sep || (sep == '\\' && *p == '/' && p[1] != '\\');
        if (is_sep && p[1] != '\0' && p[1] != sep) depth++;
    }
    return depth;
}

int getpathdepth(const char *path)
{
    return getpathdepth_dirsep(path, '/');
}

void adddirsep(char *path, char sep)
{
    size_t n = strlen(path);
    if (strcmp(path, "/") == 0 || (n > 0 && path[n - 1] == sep)) return;
    path[n] = sep;
    path[n + 1] = '\0';
}

int rmdirsep(char *path, char sep)
{
    size_t n = strlen(path);
    int removed = 0;
    while (n > 1 && path[n - 1] == sep) {
        path[--n] = '\0';
        removed++;
    }
    return removed;
}

void setdirsep(char *path, int count, char sep)
{
    rmdirsep(path, sep);
    if (strcmp(path, "/") == 0) count--;
    size_t n = strlen(path);
    for (int i = 0; i < count; i++)
        path[n++] = sep;
    path[n] = '\0';
}

int ispathrelative(const char *path, char sep)
{
    if (path == nullptr) return 0;
    if (sep != '\\') return path[0] != '/';
    if (is_unc_path(path) || path[0] == '\\' || strcmp(path, "/") == 0) return 0;
    return strchr(path, ':') == nullptr;
}

int valid_dirsep(char)
{
    return 0;
}

/* ---- absolute paths ---- */

char *fullpath2(const char *path, char *dest, size_t size, int flags)
{
    if (path == nullptr || dest == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    kpstat st;
    int rc = (flags & FULLPATH_FOLLOW) ? kp_stat(path, &st) : kp_lstat(path, &st);
    if (rc != 0) {
        if (KP_DEBUG_ON(1)) debugprintf("cannot stat %s\n", path);
        return nullptr;
    }
    std::string result;
    char resolved[PATH_MAX];
    if ((flags & FULLPATH_FOLLOW) || S_ISDIR(st.st.st_mode)) {
        if (realpath(path, resolved) == nullptr) {
            if (KP_DEBUG_ON(1)) debugprintf("fullpath could not resolve %s: %s\n", path, strerror(errno));
            return nullptr;
        }
        result = resolved;
    } else {
        /* The object itself may be a link: only its folder part is resolved. */
        std::string p = path;
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        size_t slash = p.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
        if (realpath(folder.c_str(), resolved) == nullptr) {
            if (KP_DEBUG_ON(1)) debugprintf("cannot chdir to %s: %s\n", folder.c_str(), strerror(errno));
            return nullptr;
        }
        result = resolved;
        if (result != "/") result += "/";
        result += last;
    }
    if ((flags & FULLPATH_DIRSEP) && S_ISDIR(st.st.st_mode) && result != "/") result += "/";
    if (result.size() + 1 > size) {
        if (KP_DEBUG_ON(1))
            debugprintf("fullpath path name too long %s%s: %s\n", result.c_str(), "", strerror(ENAMETOOLONG));
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(dest, result.c_str(), result.size() + 1);
    return dest;
}

char *fullpath(const char *path)
{
    static thread_local char buf[KP_PATH_BUFSIZE];
    return fullpath2(path, buf, sizeof buf, 0);
}

/* ---- the program's folder ---- */

static char origin[KP_PATH_BUFSIZE];
static int origin_found = 0;

static int is_runnable(const std::string &path, kpstat *st)
{
    return kp_access(path.c_str(), X_OK) == 0 && kp_stat(path.c_str(), st) == 0 && S_ISREG(st->st.st_mode);
}

const char *find_origin(const char *name)
{
    if (origin_found) return origin;
    if (name == nullptr) return nullptr;
    if (strlen(name) >= KP_PATH_BUFSIZE) exit(111);
    std::string candidate;
    kpstat st;
    memset(&st, 0, sizeof st);
    int had_slash = strchr(name, '/') != nullptr;
    if (had_slash) {
        candidate = name;
    } else {
        const char *path = kp_getenv("PATH");
        std::string dirs = path != nullptr ? std::string(path) + ":." : ".";
        for (size_t i = 0; i <= dirs.size();) {
            size_t j = dirs.find(':', i);
            if (j == std::string::npos) j = dirs.size();
            std::string dir = dirs.substr(i, j - i);
            i = j + 1;
            std::string full = (dir.empty() ? "." : dir) + "/" + name;
            if (full.size() > KP_PATH_BUFSIZE - 1) continue;
            if (is_runnable(full, &st)) {
                candidate = full;
                break;
            }
        }
        if (candidate.empty()) return nullptr;
    }
    char resolved[KP_PATH_BUFSIZE];
    if (fullpath2(candidate.c_str(), resolved, sizeof resolved, FULLPATH_FOLLOW) == nullptr) return nullptr;
    if (strchr(resolved, '/') == nullptr) return nullptr;
    if (had_slash && kp_stat(resolved, &st) != 0) return nullptr;
    if (st.st.st_nlink > 1) {
        msg_print(84738, 55000, MSG_DEST_STDERR,
                  "Binary '%s' is resolved to hardlinks. Therefore it is unable to be executed.\n",
                  STX_KIND_PATH, resolved);
        exit(1);
    }
    char *last = strrchr(resolved, '/');
    last[1] = '\0';
    const char *print = kp_getenv("BXR_PRINT_ORIGIN");
    if (print != nullptr) {
        if (Debug >= 0) debugprintf("origin for `%s' is `%s'\n", name, resolved);
        if (print[0] == 'q' || print[0] == 'Q') exit(0);
    }
    kp_strlcpy(origin, resolved, sizeof origin);
    origin_found = 1;
    return origin;
}

/* ---- installation folders ---- */

static kp_once_t install_once = KP_ONCE_INIT;
static kp_mutex *install_lock = nullptr;
static char *saved_argv0 = nullptr;
static char *installdir = nullptr;
static char *bindir = nullptr;
static char *securedir = nullptr;

/* One sub-folder of the application folder, computed on first request. */
typedef struct app_folder {
    const char *name; /* name below the application folder */
    char *path;       /* the folder, or null until known */
} app_folder;

static app_folder app_folders[] = {
    {"applogs", nullptr}, {"cores", nullptr}, {"debug", nullptr}, {"etc", nullptr}, {"gls", nullptr},
    {"index", nullptr},   {"lib", nullptr},   {"logs", nullptr},  {"mm", nullptr},  {"mod", nullptr},
    {"rap", nullptr},     {"res", nullptr},   {"tmp", nullptr}};

static void install_cleanup(void)
{
    for (app_folder &f : app_folders) {
        free(f.path);
        f.path = nullptr;
    }
    free(saved_argv0);
    free(installdir);
    free(bindir);
    free(securedir);
    saved_argv0 = installdir = bindir = securedir = nullptr;
    kp_mutex_destroy(install_lock);
    install_lock = nullptr;
    kp_once_reset(&install_once);
}

static void install_init(void)
{
    while ((install_lock = kp_mutex_new()) == nullptr)
        kp_thread_sleep(2000);
    kp_atexit(install_cleanup);
}

static void install_enter(void)
{
    kp_once(&install_once, install_init);
    kp_mutex_lock(install_lock);
}

static void install_leave(void)
{
    kp_mutex_unlock(install_lock);
}

void kp_set_argv0(const char *path)
{
    install_enter();
    free(saved_argv0);
    saved_argv0 = path != nullptr ? xstrdup(path) : nullptr;
    install_leave();
}

const char *kp_get_argv0(void)
{
    install_enter();
    const char *a = saved_argv0;
    install_leave();
    return a;
}

const char *kp_find_installdir(const char *argv0)
{
    if (argv0 == nullptr) return nullptr;
    kp_set_argv0(argv0);
    install_enter();
    if (installdir == nullptr) {
        const char *folder = find_origin(argv0);
        if (folder != nullptr) {
            char parent[KP_PATH_BUFSIZE];
            if (getpathparent(folder, parent, sizeof parent) != nullptr) installdir = xstrdup(parent);
        }
    }
    const char *d = installdir;
    install_leave();
    return d;
}

const char *kp_get_installdir(void)
{
    install_enter();
    const char *d = installdir;
    install_leave();
    return d;
}

const char *kp_get_bindir(void)
{
    install_enter();
    if (bindir == nullptr && installdir != nullptr) bindir = path_concat(installdir, "bin");
    const char *d = bindir;
    install_leave();
    return d;
}

static const char *app_subfolder(int index)
{
    install_enter();
    app_folder &f = app_folders[index];
    if (f.path == nullptr) {
        const char *app = find_appdir(nullptr);
        if (app != nullptr) f.path = path_concat(app, f.name);
    }
    const char *d = f.path;
    install_leave();
    return d;
}

const char *kp_get_applogsdir(void)
{
    return app_subfolder(0);
}
const char *kp_get_coresdir(void)
{
    return app_subfolder(1);
}
const char *kp_get_debugdir(void)
{
    return app_subfolder(2);
}
const char *kp_get_etcdir(void)
{
    return app_subfolder(3);
}
const char *kp_get_glsdir(void)
{
    return app_subfolder(4);
}
const char *kp_get_indexdir(void)
{
    return app_subfolder(5);
}
const char *kp_get_libdir(void)
{
    return app_subfolder(6);
}
const char *kp_get_logsdir(void)
{
    return app_subfolder(7);
}
const char *kp_get_mmdir(void)
{
    return app_subfolder(8);
}
const char *kp_get_moddir(void)
{
    return app_subfolder(9);
}
const char *kp_get_rapdir(void)
{
    return app_subfolder(10);
}
const char *kp_get_resdir(void)
{
    return app_subfolder(11);
}
const char *kp_get_tmpdir(void)
{
    return app_subfolder(12);
}

const char *kp_get_securedir(void)
{
    const char *tmp = kp_get_tmpdir();
    install_enter();
    if (securedir == nullptr && tmp != nullptr) securedir = path_concat(tmp, "sec");
    const char *d = securedir;
    install_leave();
    return d;
}

const char *kp_get_vktdir(void)
{
    return KP_VKT_DIR;
}

/* ---- programs of the installation ---- */

static const char *const exec_places[] = {
    "/../lib/bxr/", "/../../lib/bxr/", "/../../bin/",   "/../../sbin/",    "/../bin/",
    "/../sbin/",    "/../bin/bxr/",    "/../sbin/bxr/", "/../../bin/bxr/", "/../../sbin/bxr/"};

static int try_exec(const std::string &full, char *buf, size_t size)
{
    if (full.size() + 1 > size) return 0;
    canon(full.c_str(), buf);
    return kp_access(buf, X_OK) == 0;
}

const char *execpath(const char *name, char *buf, size_t size)
{
    if (name == nullptr || name[0] == '\0') {
        if (KP_DEBUG_ON(1))
            debugprintf("Failed to find command execution path due to missing command string");
        return name;
    }
    const char *argv0 = kp_get_argv0();
    const char *folder = origin_found ? origin : argv0 != nullptr ? find_origin(argv0) : nullptr;
    if (folder == nullptr) return name;
    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (size < dir.size() + strlen(name) + 2) return name;
    std::string first = name[0] == '/' ? std::string(name) : dir + "/" + name;
    if (try_exec(first, buf, size)) return buf;
    for (const char *place : exec_places)
        if (try_exec(dir + place + name, buf, size)) return buf;
    if (KP_DEBUG_ON(1)) debugprintf("using `%s' for execpath,\n", name);
    kp_strlcpy(buf, name, size);
    return name;
}

/* ---- core dumps ---- */

int prepare_coresdir(const char *coresdir, const char *program)
{
    if (coresdir == nullptr || program == nullptr) return -1;
    const char *base = strrchr(program, '/');
    base = base != nullptr ? base + 1 : program;
    if (strlen(base) >= KP_CORE_BASE_MAX || strlen(coresdir) + strlen(base) + 2 > KP_PATH_BUFSIZE) return -1;
    std::string folder = std::string(coresdir) + "/" + base;
    /* Each missing component is made 0700; links are followed by the system. */
    for (size_t i = 1; i <= folder.size(); i++) {
        if (i != folder.size() && folder[i] != '/') continue;
        std::string part = folder.substr(0, i);
        struct stat st;
        if (stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return -1;
            continue;
        }
        if (kp_mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
    std::string core = folder + "/core";
    struct stat cst;
    if (stat(core.c_str(), &cst) == 0) {
        char name[KP_PATH_BUFSIZE];
        struct tm tm;
        time_t ct = cst.st_ctime;
        if (localtime_r(&ct, &tm) != nullptr)
            snprintf(name, sizeof name, "%s%c%s.%2.2d.%2.2d.%2.2d", folder.c_str(), '/', base, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_year % 100);
        else
            snprintf(name, sizeof name, "%s%c%s.unknown", folder.c_str(), '/', base);
        std::string target = name;
        for (int k = 0; access(target.c_str(), F_OK) == 0 && k < 1000; k++)
            target = std::string(name) + "." + std::to_string(k);
        rename(core.c_str(), target.c_str());
    }
    std::string directive = folder + "/.bxr";
    if (access(directive.c_str(), F_OK) != 0) {
        int fd = kp_open(directive.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644, 0);
        if (fd >= 0) {
            const char text[] = "skip: *\n";
            ssize_t w = write(fd, text, sizeof text - 1);
            (void)w;
            close(fd);
        }
    }
    return 1;
}

int locatecore(const char *coresdir, const char *program)
{
    struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &rl);
    if (prepare_coresdir(coresdir, program) != 1) return 1;
    const char *base = strrchr(program, '/');
    base = base != nullptr ? base + 1 : program;
    std::string folder = std::string(coresdir) + "/" + base;
    return kp_chdir(folder.c_str()) == 0 ? 1 : -1;
}
