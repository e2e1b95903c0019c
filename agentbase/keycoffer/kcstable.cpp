/*
** The host's stable values for the credential store. The text of each value,
** fallback included, is what a store records, so it must not change form.
*/
#include "agentbase/keycoffer/kcstable.h"

#include "liblocal/debug.h"
#include "liblocal/kp_inet.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#define KC_TRACE(...)                                                                                        \
    do {                                                                                                     \
        if (KP_DEBUG_ON(3)) debugprintf(__VA_ARGS__);                                                        \
    } while (0)

extern "C" {

void append_bounded(char *text, size_t capacity, const char *piece, size_t piece_length)
{
    size_t used = strlen(text);
    if (capacity == 0 || used + 1 >= capacity) return;
    size_t room = capacity - 1 - used;
    size_t n = piece_length < room ? piece_length : room;
    memcpy(text + used, piece, n);
    text[used + n] = '\0';
}

static void append_text(char *text, size_t capacity, const char *piece)
{
    append_bounded(text, capacity, piece, strlen(piece));
}

static void set_unknown(char *buf, size_t size)
{
    // The stored form has always been cut to seven bytes with its terminator.
    append_text(buf, size, KC_SV_UNKNOWN);
}

void pipe_separate_fields(char *text, size_t length)
{
    if (text == nullptr || length == 0) return;
    size_t out = 1;
    for (size_t i = 1; i < length && text[i] != '\0'; i++) {
        char c = text[i];
        char last = text[out - 1];
        if (c == ' ' || c == '\t') {
            if (last == '|' || last == '\n') continue;
            text[out++] = '|';
        } else if (c == '\n' && last == '\n') {
            continue;
        } else {
            text[out++] = c;
        }
    }
    text[out] = '\0';
}

char **split_on_char(char *text, char sep, int *count)
{
    *count = 0;
    if (text == nullptr) return nullptr;
    int n = 1;
    for (const char *p = text; *p; p++)
        if (*p == sep) n++;
    char **fields = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    if (fields == nullptr) return nullptr;
    *count = n;
    int slot = 0;
    char *start = text;
    for (char *p = text;; p++) {
        if (*p == sep || *p == '\0') {
            bool end = *p == '\0';
            *p = '\0';
            if (*start != '\0') fields[slot++] = start;
            if (end) break;
            start = p + 1;
        }
    }
    return fields;
}

void rejoin_cpuinfo_fields(char *line)
{
    if (line == nullptr) return;
    for (char *p = line; *p; p++)
        if (*p == '|' && !(p > line && p[-1] == ':') && p[1] != ':') *p = ' ';
}

int read_fd_whole(FILE *file, int size_mode, char **buf, size_t *length)
{
    *buf = nullptr;
    *length = 0;
    size_t size = 0;
    if (size_mode == 1) {
        if (fseek(file, 0, SEEK_END) != 0) return KC_READ_SEEK;
        long end = ftell(file);
        if (end < 0 || fseek(file, 0, SEEK_SET) != 0) return KC_READ_SEEK;
        size = static_cast<size_t>(end);
    } else if (size_mode == 2) {
        char step[1024];
        size_t n;
        while ((n = fread(step, 1, sizeof step, file)) > 0)
            size += n;
        if (ferror(file)) return KC_READ_READ;
        if (fseek(file, 0, SEEK_SET) != 0) return KC_READ_SEEK;
    } else {
        return 0;
    }
    *buf = static_cast<char *>(calloc(size + 1, 1));
    if (*buf == nullptr) return KC_READ_READ;
    size_t got = fread(*buf, 1, size, file);
    if (got != size && ferror(file)) {
        free(*buf);
        *buf = nullptr;
        return KC_READ_READ;
    }
    (*buf)[got] = '\0';
    *length = got;
    return 0;
}

int libzq_read_file(const char *path, int size_mode, char **buf, size_t *length)
{
    static const char fn[] = "libzq_read_file";
    if (path == nullptr || *path == '\0' || length == nullptr || buf == nullptr) {
        KC_TRACE("%s: File name is '%s'. Memory to store the number of bytes is %s.\n", fn,
                 path != nullptr ? path : "", length != nullptr ? "valid" : "invalid");
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == 0 || errno == ENOENT) return KC_READ_NOFILE;
        if (errno == EACCES || errno == EROFS) return KC_READ_ACCESS;
        if (errno == EINVAL) return KC_READ_INVALID;
        return KC_READ_OPEN;
    }
    struct flock lock {
    };
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        int held = errno == EAGAIN || errno == EACCES;
        close(fd);
        return held ? KC_READ_LOCKED : KC_READ_LOCK;
    }
    FILE *file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        return KC_READ_OPEN;
    }
    int status = read_fd_whole(file, size_mode, buf, length);
    if (status != 0) {
        KC_TRACE("%s: Error occurred in reading the file. Error code: %d.\n", fn, status);
        fclose(file);
        return status;
    }
    if (*buf != nullptr && *length > 1) {
        size_t out = 0;
        for (size_t i = 0; i < *length; i++)
            if (!((*buf)[i] == '\r' && i + 1 < *length && (*buf)[i + 1] == '\n')) (*buf)[out++] = (*buf)[i];
        (*buf)[out] = '\0';
        *length = out;
    }
    lock.l_type = F_UNLCK;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        KC_TRACE("%s: Error occurred in closing the file. Error code: %d.\n", fn, KC_READ_UNLOCK);
        fclose(file);
        return KC_READ_UNLOCK;
    }
    fclose(file);
    return 0;
}

char *read_text_file(const char *path)
{
    char *buf = nullptr;
    size_t length = 0;
    // /proc files report a size of 0, so they are counted by reading.
    if (libzq_read_file(path, 2, &buf, &length) != 0) return nullptr;
    if (length == 0) {
        free(buf);
        return nullptr;
    }
    return buf;
}

void get_node_name(char **name)
{
    struct utsname u {
    };
    if (uname(&u) != 0) return;
    size_t n = strnlen(u.nodename, sizeof u.nodename);
    if (n == 0 || n > 257) return;
    char *copy = strndup(u.nodename, n);
    if (copy != nullptr) *name = copy;
}

void get_sv_os_version(char *buf, size_t size)
{
    char *text = read_text_file("/proc/version");
    if (text == nullptr) {
        set_unknown(buf, size);
        return;
    }
    append_text(buf, size, text);
    free(text);
}

void get_sv_host_name(char *buf, size_t size)
{
    static const char *const files[] = {"/etc/nodename", "/etc/hostname", "/etc/sysconfig/network"};
    long long mtime = 0;
    for (const char *f : files) {
        struct stat st {
        };
        if (stat(f, &st) == 0) {
            mtime = static_cast<long long>(st.st_mtime);
            break;
        }
    }
    char *node = nullptr;
    get_node_name(&node);
    if (node == nullptr) {
        set_unknown(buf, size);
        return;
    }
    if (mtime > 0)
        snprintf(buf, size, "%s;%lld", node, mtime);
    else
        snprintf(buf, size, "%s", node);
    free(node);
}

void get_sv_mac_addresses(char *buf, size_t size)
{
    kp_ifaddress *list = nullptr;
    if (kp_get_ifaddresses(&list) != 0) {
        set_unknown(buf, size);
        return;
    }
    bool first = true;
    for (const kp_ifaddress *e = list; e != nullptr; e = e->next) {
        if (kp_inet_isloopback(&e->addr)) continue;
        if (!first) append_text(buf, size, ";");
        first = false;
        const unsigned char *h = e->hwaddr;
        if (h[0] != 0) {
            char piece[128];
            snprintf(piece, sizeof piece, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x:%s", h[0], h[1], h[2], h[3], h[4],
                     h[5], e->name);
            append_text(buf, size, piece);
        }
    }
    kp_free_ifaddresses(list);
}

// Swap areas: "area:size;" from the fields 1 and 3 of each line.
static void swaps_line(char **f, int k, char *buf, size_t size)
{
    if (k > 2 && f[0] != nullptr && f[2] != nullptr) {
        append_text(buf, size, f[0]);
        append_text(buf, size, ":");
        append_text(buf, size, f[2]);
        append_text(buf, size, ";");
    }
}

// Processor identification: the value of each known key, then ";".
static void cpuinfo_line(char **f, int k, char *buf, size_t size)
{
    static const char *const keys[] = {"vendor_id", "cpu family", "model", "model name", "cache size"};
    if (k > 2 && f[0] != nullptr && f[2] != nullptr) {
        for (const char *key : keys)
            if (strcmp(f[0], key) == 0) {
                append_text(buf, size, f[2]);
                append_text(buf, size, ";");
                break;
            }
    }
}

// Partitions: "major:minor:blocks:name;".
static void partitions_line(char **f, int k, char *buf, size_t size)
{
    if (k > 3 && f[0] && f[1] && f[2] && f[3]) {
        for (int j = 0; j < 4; j++) {
            append_text(buf, size, f[j]);
            append_text(buf, size, j < 3 ? ":" : ";");
        }
    }
}

void sv_value_from_table(int index, char *text, char *buf, size_t size)
{
    void (*line)(char **, int, char *, size_t) = index == 3   ? swaps_line
                                                 : index == 4 ? cpuinfo_line
                                                 : index == 5 ? partitions_line
                                                              : nullptr;
    if (text == nullptr || line == nullptr) return;
    pipe_separate_fields(text, strlen(text));
    int n;
    char **lines = split_on_char(text, '\n', &n);
    // The first line is the table's header.
    for (int i = 1; lines != nullptr && i < n && lines[i] != nullptr; i++) {
        if (index == 4) rejoin_cpuinfo_fields(lines[i]);
        int k;
        char **f = split_on_char(lines[i], '|', &k);
        if (f != nullptr) line(f, k, buf, size);
        free(f);
    }
    free(lines);
}

static void from_proc(int index, const char *path, char *buf, size_t size)
{
    char *text = read_text_file(path);
    if (text == nullptr) {
        set_unknown(buf, size);
        return;
    }
    sv_value_from_table(index, text, buf, size);
    free(text);
}

void get_sv_swaps(char *buf, size_t size)
{
    from_proc(3, "/proc/swaps", buf, size);
}

void get_sv_cpuinfo(char *buf, size_t size)
{
    from_proc(4, "/proc/cpuinfo", buf, size);
}

void get_sv_partitions(char *buf, size_t size)
{
    from_proc(5, "/proc/partitions", buf, size);
}

void get_sv_total_ram(char *buf, size_t size)
{
    struct sysinfo si {
    };
    if (sysinfo(&si) != 0 || si.totalram == 0) {
        set_unknown(buf, size);
        return;
    }
    snprintf(buf, size, "%lu", static_cast<unsigned long>(si.totalram));
}

int libzq_getSVs(void *, const char *, const char *version, char ***values, int *count)
{
    static const char fn[] = "libzq_getSVs";
    typedef void (*gatherer)(char *, size_t);
    static const gatherer gatherers[KC_SV_COUNT] = {get_sv_os_version, get_sv_host_name, get_sv_mac_addresses,
                                                    get_sv_swaps,      get_sv_cpuinfo,   get_sv_partitions,
                                                    get_sv_total_ram};
    if (count != nullptr) *count = KC_SV_COUNT;
    if (values == nullptr) return 0;
    *values = nullptr;
    if (version == nullptr || *version == '\0') {
        KC_TRACE("%s: Internal error occurred in determining the version for the system stable values.\n",
                 fn);
        return 0;
    }
    KC_TRACE("%s: Setting the system stable values.\n", fn);
    char **array = static_cast<char **>(calloc(KC_SV_COUNT + 1, sizeof(char *)));
    if (array == nullptr) return 0;
    for (int i = 0; i < KC_SV_COUNT; i++) {
        char buf[KC_SV_SIZE];
        memset(buf, 0, sizeof buf);
        gatherers[i](buf, sizeof buf);
        array[i] = strdup(buf);
        if (array[i] == nullptr) {
            libzq_freeSVs(nullptr, array, KC_SV_COUNT);
            return 0;
        }
    }
    *values = array;
    return 0;
}

int libzq_freeSVs(void *, char **values, int)
{
    if (values == nullptr) return 0;
    for (int i = 0; i < KC_SV_COUNT; i++)
        free(values[i]);
    free(values);
    return 0;
}

int libzq_getSVInstanceName(void *, const char *, const char *, char **name, uint32_t *length)
{
    char *node = nullptr;
    get_node_name(&node);
    if (node == nullptr) return -24;
    *name = node;
    *length = static_cast<uint32_t>(strlen(node));
    return 0;
}

int libzq_scrub_buffer(void *, void *buffer, int length)
{
    if (buffer == nullptr || length <= 0) return 0;
    explicit_bzero(buffer, static_cast<size_t>(length));
    free(buffer);
    return 0;
}

} // extern "C"
