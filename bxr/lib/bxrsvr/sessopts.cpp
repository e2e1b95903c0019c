/*
** Session options of the backup server client.
*/
#include "bxr/lib/bxrsvr/sessopts.h"

#include "bxr/lib/bxrdirs.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_socket.h"

#include <atomic>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace
{

const char CHECKPOINT[] = "Checkpoint enabled";
const char MBS[] = "Parallel save streams per save set";
const char ENABLED[] = "Enabled";

// Becomes true once getBxrTmp has found or made the folder, so later calls skip the stat. Threads
// that get there together may each do the work, which is harmless because mkdir failing with
// EEXIST is accepted.
std::atomic<bool> tmp_ok{false};

// Looks at the first value only. A missing attribute, or one without values, counts as not
// enabled.
int has_enabled(attrlist list, const char *name)
{
    attr *a = attrlist_find(list, name);
    return a != nullptr && a->values != nullptr && strcasecmp(a->values->text, ENABLED) == 0;
}

} // namespace

int str_to_cr_mode(const char *text)
{
    if (text == nullptr) return CR_MODE_NONE;
    if (strcasecmp(text, "File") == 0) return CR_MODE_FILE;
    if (strcasecmp(text, "Directory") == 0) return CR_MODE_DIRECTORY;
    return CR_MODE_NONE;
}

const char *cr_mode_to_str(int mode)
{
    switch (mode) {
    case CR_MODE_FILE:
        return "File";
    case CR_MODE_DIRECTORY:
        return "Directory";
    default:
        return "Unknown";
    }
}

void attrlist_set_checkpoint_enabled(attrlist *list)
{
    attrlist_set(list, CHECKPOINT, ENABLED);
}

int attrlist_has_mbs_enabled(attrlist list)
{
    return has_enabled(list, MBS);
}

void attrlist_set_mbs_enabled(attrlist *list)
{
    attrlist_set(list, MBS, ENABLED);
}

int str_to_timerange(const char *text, long *low, long *high)
{
    if (text == nullptr || low == nullptr || high == nullptr) {
        kp_error_set_last(EINVAL, 1);
        return 0;
    }
    // The count of conversions decides: "5:9" gives 2 and true, "5:" gives 1 and false although
    // *low is already overwritten. Text after the second number is not looked at.
    return sscanf(text, "%ld:%ld", low, high) == 2;
}

void bxr_generate_retention_id(attrlist *list, const char *tag)
{
    char buf[BXR_RETENTION_ID_BUF];
    buf[0] = '\0';
    if (kp_gethostname(buf, sizeof buf) != 0) buf[0] = '\0';
    buf[sizeof buf - 1] = '\0';
    size_t n = strlen(buf);
    // The suffix needs at most 50 characters (32 of tag, 5 of pid, 10 of seconds, 3 colons), so a
    // host name of up to 71 characters leaves it whole in the 122 bytes. With a longer one
    // snprintf cuts the suffix at its end.
    snprintf(buf + n, sizeof buf - n, ":%.*s:%u:%lu", 32, tag ? tag : "", (unsigned)(getpid() & 0xFFFF),
             (unsigned long)(uint32_t)time(nullptr));
    attrlist_set(list, "retention id", buf);
}

const char *getBxrTmp(void)
{
    const char *dir = find_bxrtmpdir();
    if (dir == nullptr) return nullptr;
    if (tmp_ok.load()) return dir;
    struct stat st;
    if (stat(dir, &st) != 0) {
        // The mode is set after mkdir so that the umask does not narrow it.
        if (mkdir(dir, 03333) != 0 && errno != EEXIST) return nullptr;
        (void)chmod(dir, 03333);
    }
    tmp_ok.store(true);
    return dir;
}

int parse_attr_assignment(const char *text, char **name, char **value)
{
    if (text == nullptr || name == nullptr || value == nullptr) return 0;
    const char *eq = strchr(text, '=');
    if (eq == nullptr || eq == text) return 0;
    const char *v = eq + 1;
    while (*v != '\0' && isspace((unsigned char)*v))
        v++;
    if (*v == '\0') return 0;
    size_t len = (size_t)(eq - text);
    // Stopping at length 1 keeps the name from becoming empty: a single blank before '=' stays as
    // the name.
    while (len > 1 && isspace((unsigned char)text[len - 1]))
        len--;
    char *n = strndup(text, len);
    char *val = strdup(v);
    // Both copies must exist before either output is set, so a caller never has to free half a
    // result.
    if (n == nullptr || val == nullptr) {
        free(n);
        free(val);
        return 0;
    }
    *name = n;
    *value = val;
    return 1;
}

size_t colon_to_bang_copy(const char *src, char *buf, size_t size)
{
    // The full length is measured before any cutting, as it is the return value even when nothing
    // is copied.
    size_t len = src ? strlen(src) : 0;
    if (buf == nullptr || size == 0) return len;
    size_t n = len < size - 1 ? len : size - 1;
    for (size_t i = 0; i < n; i++)
        buf[i] = src[i] == ':' ? '!' : src[i];
    buf[n] = '\0';
    return len;
}
