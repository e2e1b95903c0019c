/*
** The host's operating-system description, the client operating-system
** type table, the hypervisor and SELinux probes, and command-line joining,
** splitting and quoting.
*/
#include "liblocal/kp_hostos.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kpinit.h"

#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#define DMIDECODE_DEFAULT "/usr/sbin/dmidecode"
#define LSB_RELEASE "/usr/bin/lsb_release"
#define RELEASE_READ_MAX 4095
#define SPACE_UNIT 1024000ULL

/* ---- client operating-system types ---- */

static const char *const os_types[] = {"OS Unknown",
                                       "AixOS",
                                       "AviionOS",
                                       "ClipperOS",
                                       "DecAxpOS",
                                       "DOS",
                                       "HpOS",
                                       "HpMpeOS",
                                       "Linux Slackware Pre-3.0",
                                       "MacOS",
                                       "NetWareOS",
                                       "OS/2",
                                       "Sco",
                                       "Sco v4",
                                       "SequentOS",
                                       "SgiOS",
                                       "SinixOS",
                                       "Solaris",
                                       "SunOS",
                                       "UnixWare",
                                       "Windows 3.1x",
                                       "Windows 95",
                                       "Windows NT Workstation on Intel",
                                       "Windows NT Server on Intel",
                                       "Linux",
                                       "NetBSD/FreeBSD/BSDI",
                                       "UX/4800",
                                       "Network Appliance ONTAP"};
#define OS_TYPE_LAST 27

const char *get_client_os_string(void)
{
    return "Linux";
}

const char *get_client_os_type_string(int n)
{
    if (n == 29) return "NetWareOS";
    if (n < 1 || n > OS_TYPE_LAST) return "OS Unknown";
    return os_types[n];
}

int get_client_os_type(const char *name)
{
    if (name == nullptr) return -1;
    for (int n = 1; n <= OS_TYPE_LAST; n++)
        if (strcmp(name, os_types[n]) == 0) return n;
    return -1;
}

int is_nt_OS(const char *name)
{
    static const char *const nt[] = {"Windows NT Server on Intel", "Windows NT Workstation on Intel",
                                     "Windows 2003 Server on Intel Itanium",
                                     "Windows XP Workstation on Intel Itanium"};
    if (name == nullptr) return 0;
    for (const char *n : nt)
        if (strcmp(name, n) == 0) return 1;
    return 0;
}

char *get_client_os_version(char *text)
{
    static const char key[] = "PRETTY_NAME=\"";
    for (char *line = text; line != nullptr && *line != '\0';) {
        char *end = strchr(line, '\n');
        if (end == nullptr) break; /* the line must be ended by a newline */
        if (strncmp(line, key, sizeof key - 1) == 0) {
            char *value = line + sizeof key - 1;
            char *close = nullptr;
            for (char *p = value; p < end; p++)
                if (*p == '"') close = p;
            if (close != nullptr) {
                *close = '\0';
                return value;
            }
            break;
        }
        line = end + 1;
    }
    for (char *p = text; *p; p++)
        if (*p == '\n') *p = ' ';
    return text;
}

/* ---- the description ---- */

static char dmidecode_path[4096] = DMIDECODE_DEFAULT;

void kp_hostos_set_dmidecode(const char *path)
{
    kp_strlcpy(dmidecode_path, path != nullptr ? path : DMIDECODE_DEFAULT, sizeof dmidecode_path);
}

static kp_once_t os_text_once = KP_ONCE_INIT;
static char os_text[SYSDESC_TEXT]; /* distribution description, filled once */

static void fill_os_text(void)
{
    if (access(LSB_RELEASE, X_OK) == 0) {
        char *argv[] = {(char *)LSB_RELEASE, (char *)"-ds", nullptr};
        char out[128];
        int status;
        if (kp_command_output(argv, 0, out, sizeof out, &status) == 0) {
            out[strcspn(out, "\n")] = '\0';
            char *q = out[0] ? strchr(out + 1, '"') : nullptr;
            if (q != nullptr) {
                *q = '\0';
                kp_strlcpy(os_text, out + 1, sizeof os_text);
            } else {
                kp_strlcpy(os_text, out, sizeof os_text);
            }
            return;
        }
    }
    static const char *const files[] = {"/etc/redhat-release", "/etc/os-release", "/etc/SuSE-release"};
    for (const char *f : files) {
        int fd = open(f, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[RELEASE_READ_MAX + 1];
        ssize_t n = read(fd, buf, RELEASE_READ_MAX);
        close(fd);
        if (n > 0) {
            buf[n] = '\0';
            kp_strlcpy(os_text, get_client_os_version(buf), sizeof os_text);
        }
        return;
    }
}

int sysdesc(kp_sysdesc *d)
{
    struct utsname u;
    d->os[0] = '\0';
    memset(&u, 0, sizeof u);
    uname(&u);
    d->further = -1;
    if (!kppurify_is_running()) {
        kp_once(&os_text_once, fill_os_text);
        kp_strlcpy(d->os, os_text, sizeof d->os);
    }
    if (d->os[0] == '\0') {
        kp_strlcpy(d->os, u.sysname, sizeof d->os);
        if (u.release[0]) {
            kp_strlcat(d->os, " ", sizeof d->os);
            kp_strlcat(d->os, u.release, sizeof d->os);
        }
    }
    kp_strlcpy(d->arch, u.machine, sizeof d->arch);
    kp_strlcpy(d->kernel_arch, u.machine, sizeof d->kernel_arch);
    kp_strlcpy(d->cpu_type, u.machine, sizeof d->cpu_type);
    kp_strlcpy(d->machine_type, "server", sizeof d->machine_type);
    d->ndisks = -1;
    d->ncpus = get_num_processors();
    kp_strlcpy(d->client_os_type, get_client_os_string(), sizeof d->client_os_type);
    struct sysinfo si;
    d->memory = sysinfo(&si) == 0 ? (uint64_t)si.totalram * si.mem_unit : 0;
    d->space_used = 0;
    for (kp_fstab *e = getfstab(nullptr); e != nullptr; e = e->next) {
        kpstatvfs vfs;
        if (!is_local_saveset(e) || kp_statvfs(e->ent.mnt_dir, &vfs) != 0) continue;
        uint64_t used = (vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
        d->space_used += (used + SPACE_UNIT - 1) / SPACE_UNIT;
    }
    return 0;
}

errinfo *get_client_os_vm_string(char **where)
{
    if (where == nullptr) {
        if (KP_DEBUG_ON(1)) debugprintf("Invalid argument to get hypervisor information.\n");
        return msg_create(167073, 52000, "Invalid argument to get hypervisor information.");
    }
    *where = nullptr;
    char *argv[] = {dmidecode_path, (char *)"-s", (char *)"system-product-name", nullptr};
    char out[4096];
    int status;
    if (kp_command_output(argv, 0, out, sizeof out, &status) != 0 || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 127) {
        if (KP_DEBUG_ON(1)) debugprintf("Unable to get hypervisor information.\n");
        return msg_create(167074, 52000, "Unable to get hypervisor information.");
    }
    const char *found = nullptr;
    for (char *line = strtok(out, "\n"); line != nullptr; line = strtok(nullptr, "\n")) {
        if (kp_stristr(line, "VMware") != nullptr) {
            found = "VMware";
            break;
        }
        if (strstr(line, "Virtual") != nullptr) {
            found = "Hyper-V";
            break;
        }
        found = "<n/a>";
    }
    if (found != nullptr) *where = xstrdup(found);
    return nullptr;
}

static kp_once_t selinux_once = KP_ONCE_INIT;
static int selinux_answer; /* what libselinux said */

static void ask_selinux(void)
{
    void *lib = dlopen("libselinux.so.1", RTLD_NOW);
    if (lib == nullptr) return;
    int (*fn)(void) = (int (*)(void))dlsym(lib, "is_selinux_enabled");
    if (fn != nullptr) selinux_answer = fn();
    dlclose(lib);
}

int kp_is_selinux_enabled(void)
{
    if (kp_once(&selinux_once, ask_selinux) != 0) return 0;
    return selinux_answer;
}

/* ---- command lines ---- */

/* A word the shell reads as itself. */
static int shell_plain(const char *a)
{
    if (*a == '\0') return 0;
    for (; *a; a++)
        if (!isalnum((unsigned char)*a) && strchr("-_./:=,+", *a) == nullptr) return 0;
    return 1;
}

/* Characters that make the Microsoft form quote an argument. */
static int win_needs_quote(const char *a)
{
    for (; *a; a++)
        if (strchr(" ()\t\r\n\"'\\,;=", *a) != nullptr || (unsigned char)*a == 0xFF) return 1;
    return 0;
}

/* Writes one argument at out (room bytes left, counting the terminator); the end, or null when short. */
static char *put_arg(char *out, size_t room, const char *a, int shell_quote)
{
    size_t len = strlen(a);
    std::string w;
    if (shell_quote) {
        if (shell_plain(a)) {
            w = a;
        } else {
            w = "\"";
            for (const char *p = a; *p; p++) {
                if (strchr("\\\"$`", *p) != nullptr) w += '\\';
                w += *p;
            }
            w += '"';
        }
    } else if (a[0] == '"' || !win_needs_quote(a)) {
        w = a;
    } else {
        w = "\"";
        for (const char *p = a; *p; p++) {
            if (*p == '"') w += '\\';
            w += *p;
        }
        size_t trailing = 0;
        while (trailing < len && a[len - 1 - trailing] == '\\')
            trailing++;
        w.append(trailing, '\\');
        w += '"';
    }
    if (w.size() + 1 > room) return nullptr;
    memcpy(out, w.data(), w.size());
    return out + w.size();
}

char *command_string(char *const argv[], int shell_quote, char *buf, size_t size)
{
    if (argv == nullptr || argv[0] == nullptr) return nullptr;
    char *own = nullptr;
    if (buf == nullptr) {
        size = 1;
        for (char *const *a = argv; *a; a++)
            size += 2 * strlen(*a) + 3;
        own = buf = (char *)malloc(size);
        if (buf == nullptr) return nullptr;
    }
    char *out = buf;
    for (char *const *a = argv; *a; a++) {
        if (a != argv) {
            if ((size_t)(out - buf) + 1 >= size) goto short_buffer;
            *out++ = ' ';
        }
        out = put_arg(out, size - (size_t)(out - buf), *a, shell_quote);
        if (out == nullptr) goto short_buffer;
    }
    *out = '\0';
    return buf;
short_buffer:
    free(own);
    return nullptr;
}

/* Removes each backslash of [from, to) keeping the character after it. */
static void unescape(char *from, char *to)
{
    char *w = from;
    for (char *r = from; r < to; r++) {
        if (*r == '\\' && r + 1 < to)
            r++;
        else if (*r == '\\')
            continue;
        *w++ = *r;
    }
    if (w < to) *w = '\0';
}

errinfo *tokenize(char *line, int *count, char ***tokens, const char *seps, int escapes)
{
    size_t room = 100, n = 0;
    char **v = (char **)calloc(room + 1, sizeof(char *));
    if (v == nullptr)
        return msg_create(84750, 15000 + errno, "Unable to allocate memory for tokens: %s.", STX_KIND_ERRTEXT,
                          kp_strerror(errno));
    char *p = line;
    while (p != nullptr && *p != '\0') {
        if (seps != nullptr && *seps && strchr(seps, *p) != nullptr) {
            *p++ = '\0';
            continue;
        }
        if (*p == ' ' || *p == '\t' || *p == '\n') {
            p++;
            continue;
        }
        char *start = p + 1;
        std::string stops;
        switch (*p) {
        case '"':
            stops = escapes ? "\"\n\\" : "\"\n";
            break;
        case '\'':
            if (escapes) {
                stops = "'\\\n";
                break;
            }
            // an ordinary character
            [[fallthrough]];
        default:
            start = p;
            stops = seps != nullptr && *seps ? seps : " \t\n";
            break;
        case '`':
            stops = "'\\\n";
            break;
        case '(':
            stops = ") \t\n";
            break;
        }
        char *q = start;
        for (;;) {
            q = strpbrk(q, stops.c_str());
            if (q != nullptr && escapes && *q == '\\' && q[1] != '\0') {
                q += 2;
                continue;
            }
            break;
        }
        char *end = q != nullptr ? q : start + strlen(start);
        if (escapes) {
            unescape(start, end);
        } else if (q != nullptr && *q == '"') {
            char *run = q;
            while (run > start && run[-1] == '\\')
                run--;
            if (run < q) unescape(run, q);
        }
        if (n == room) {
            if (KP_DEBUG_ON(3))
                debugprintf("%s: realloc; numtokens = %d; token_size= %d\n", __func__, (int)n, (int)room * 2);
            char **grown = (char **)realloc(v, (room * 2 + 1) * sizeof(char *));
            if (grown == nullptr) {
                free(v);
                return msg_create(84750, 15000 + errno, "Unable to allocate memory for tokens: %s.",
                                  STX_KIND_ERRTEXT, kp_strerror(errno));
            }
            v = grown;
            room *= 2;
        }
        v[n++] = start;
        if (KP_DEBUG_ON(7)) debugprintf("current token = %s\n", start);
        if (q == nullptr) {
            break;
        }
        *q = '\0';
        p = q + 1;
    }
    v[n] = nullptr;
    if (count != nullptr) *count = (int)n;
    if (tokens != nullptr)
        *tokens = v;
    else
        free(v);
    return nullptr;
}

size_t win32_arg_quote(const char *arg, char *buf, size_t size, int force)
{
    if (arg == nullptr) arg = "";
    if (!force && *arg != '\0' && strpbrk(arg, " \t\n\v\"") == nullptr) {
        if (buf != nullptr && size > 0) kp_strlcpy(buf, arg, size);
        return strlen(arg) + 1;
    }
    std::string w = "\"";
    for (const char *p = arg;; p++) {
        size_t slashes = 0;
        while (*p == '\\') {
            slashes++;
            p++;
        }
        if (*p == '\0') {
            w.append(slashes * 2, '\\');
            break;
        }
        if (*p == '"') {
            w.append(slashes * 2 + 1, '\\');
        } else {
            w.append(slashes, '\\');
        }
        w += *p;
    }
    w += '"';
    if (buf != nullptr && size > 0) {
        size_t k = w.size() < size - 1 ? w.size() : size - 1;
        memcpy(buf, w.data(), k);
        buf[k] = '\0';
    }
    return w.size() + 1;
}

char *win32_argv_quote(char *const argv[])
{
    if (argv == nullptr) return nullptr;
    size_t total = 0;
    for (char *const *a = argv; *a; a++)
        total += win32_arg_quote(*a, nullptr, 0, 0) + 1;
    char *out = (char *)malloc(total + 1);
    if (out == nullptr) return nullptr;
    char *w = out;
    for (char *const *a = argv; *a; a++) {
        if (a != argv) *w++ = ' ';
        size_t n = win32_arg_quote(*a, w, total + 1 - (size_t)(w - out), 0);
        w += n - 1;
    }
    *w = '\0';
    return out;
}
