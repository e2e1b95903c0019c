/*
** Parsers of the snapshot programs' logs: lines sorted to their file
** system's record by the "name: " prefix, fixed words turned into states,
** reported save times kept, and each record's text held within bounds.
*/
#include "bxr/lib/storage/snaplog.h"

#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <vector>

namespace
{

#define LINE_SHORT 1024 /* buffer of the 1023-character lines */
#define LINE_LONG 2048  /* buffer of the 2047-character lines of parse_fs_logs_and_prefix */

// A text of a record or of the general output: bytes, count and truncation mark.
struct text_ref {
    char **text;
    uint64_t *used;
    int *truncated; // may be null (the general text)
};

bool failed_state(int s)
{
    return s == FS_STATE_FAILED || s == FS_STATE_SNAPPED_FAILED || s == FS_STATE_CHECKED_FAILED;
}

// A success word never hides a failure reported earlier for the record.
void set_status(fs_state *r, int s)
{
    if (!failed_state(r->status) || failed_state(s)) r->status = s;
}

bool append_raw(text_ref t, const char *line, size_t len)
{
    char *n = (char *)realloc(*t.text, (size_t)*t.used + len + 2);
    if (n == nullptr) return false;
    memcpy(n + *t.used, line, len);
    *t.used += len;
    n[*t.used] = '\0';
    *t.text = n;
    return true;
}

// Appends a line to a bounded text: a full text loses its first 1024 bytes, or all for a long line.
bool append_bounded(text_ref t, const char *line, size_t len)
{
    if (len > FS_STATE_TEXT_MAX) len = FS_STATE_TEXT_MAX;
    if (*t.used + len > FS_STATE_TEXT_MAX) {
        if (t.truncated != nullptr) *t.truncated = 1;
        if (len <= FS_STATE_TEXT_DROP - 1 && *t.used >= FS_STATE_TEXT_DROP) {
            memmove(*t.text, *t.text + FS_STATE_TEXT_DROP, (size_t)(*t.used - FS_STATE_TEXT_DROP) + 1);
            *t.used -= FS_STATE_TEXT_DROP;
        } else {
            *t.used = 0;
            if (*t.text != nullptr) **t.text = '\0';
        }
    }
    return append_raw(t, line, len);
}

void end_with_newline(text_ref t)
{
    if (*t.text == nullptr || *t.used == 0) return;
    if ((*t.text)[*t.used - 1] != '\n') append_raw(t, "\n", 1);
}

// The first line of a truncated text may be a piece: it goes when more text follows it.
void drop_partial_first(text_ref t)
{
    if (*t.text == nullptr) return;
    char *nl = strchr(*t.text, '\n');
    if (nl == nullptr || nl[1] == '\0') return;
    size_t cut = (size_t)(nl + 1 - *t.text);
    memmove(*t.text, nl + 1, (size_t)*t.used - cut + 1);
    *t.used -= cut;
}

text_ref of(fs_state *r)
{
    return {&r->text, &r->used, &r->truncated};
}

void add_completed_time(fs_state *r, const char *line)
{
    const char *eq = strrchr(line, '=');
    if (eq == nullptr) return;
    uint64_t t = strtoull(eq + 1, nullptr, 10);
    if (r->times == nullptr) {
        r->times = (uint64_t *)calloc(2, sizeof(uint64_t));
        if (r->times == nullptr) return;
    }
    if (r->times[0] == 0)
        r->times[0] = t;
    else
        r->times[1] = t;
}

bool has(const char *line, const char *word)
{
    return strstr(line, word) != nullptr;
}

FILE *open_log(const char *path)
{
    FILE *f = path != nullptr ? kp_fopen(path, "r", 0) : nullptr;
    if (f == nullptr) {
        int e = path != nullptr ? errno : EINVAL;
        msg_print(87000, 15000 + e, MSG_DEST_STDERR, "Cannot open log file \"%s\": %s", STX_KIND_PATH,
                  path != nullptr ? path : "", STX_KIND_ERRTEXT, strerror(e));
    }
    return f;
}

std::vector<std::string> prefixes(fs_state *list)
{
    std::vector<std::string> v;
    for (fs_state *r = list; r != nullptr; r = r->next)
        v.push_back(std::string(r->name != nullptr ? r->name : "") + ": ");
    return v;
}

fs_state *owner(fs_state *list, const std::vector<std::string> &pre, const char *line)
{
    size_t i = 0;
    for (fs_state *r = list; r != nullptr; r = r->next, i++)
        if (strstr(line, pre[i].c_str()) != nullptr) return r;
    return nullptr;
}

} // namespace

int parse_fs_logs(const char *log_path, fs_state **list)
{
    if (list == nullptr || *list == nullptr) return -1;
    FILE *f = open_log(log_path);
    if (f == nullptr) return -1;
    fs_state *r = *list;
    char line[LINE_SHORT];
    while (kp_fgets(line, sizeof line, f) != nullptr) {
        if (line[0] == '\n' || line[0] == '\0') continue;
        const char *blank = strchr(line, ' ');
        if (blank == nullptr || blank == line || blank[-1] != ':' || blank - 1 == line) continue;
        size_t nlen = (size_t)(blank - 1 - line);
        if (r->name == nullptr || strlen(r->name) != nlen || strncasecmp(line, r->name, nlen) != 0) continue;
        if (has(line, "completed")) {
            set_status(r, FS_STATE_COMPLETED);
            add_completed_time(r, line);
            continue;
        }
        if (has(line, "Cannot be snap-shotted"))
            set_status(r, FS_STATE_NOT_CAPABLE);
        else if (has(line, "Failed"))
            set_status(r, FS_STATE_FAILED);
        append_bounded(of(r), line, strlen(line));
    }
    kp_fclose(f);
    if (r->truncated) drop_partial_first(of(r));
    end_with_newline(of(r));
    return 0;
}

int parse_fs_logs_and_prefix(const char *log_path, fs_state **list, int unused, int mode)
{
    (void)unused;
    if (list == nullptr || *list == nullptr) return -1;
    fs_state *first = *list;
    std::vector<std::string> pre = prefixes(*list);
    FILE *f = open_log(log_path);
    bool failed = f == nullptr;
    if (f != nullptr) {
        char line[LINE_LONG];
        while (kp_fgets(line, sizeof line, f) != nullptr) {
            if (line[0] == '\n' || line[0] == '\0') continue;
            fs_state *r = mode == 1 ? owner(*list, pre, line) : first;
            if (r != nullptr) {
                if (has(line, "completed snaptime=") || has(line, "completed savetime=")) {
                    set_status(r, FS_STATE_COMPLETED);
                    add_completed_time(r, line);
                    continue;
                }
                if (has(line, "non-snapshot capable") || has(line, "Cannot be snap-shotted")) {
                    set_status(r, FS_STATE_NOT_CAPABLE);
                    continue;
                }
                if (mode == 1 && (has(line, "failed") || has(line, "Failed"))) {
                    set_status(r, FS_STATE_FAILED);
                    continue;
                }
            }
            if (!append_raw(of(first), line, strlen(line))) {
                int e = errno;
                msg_print(87001, 15000 + e, MSG_DEST_STDERR,
                          "Unable to allocate [%d bytes] memory while parsing log file \"%s\": %s\n",
                          STX_KIND_INT, inttostr(FS_STATE_TEXT_STEP), STX_KIND_PATH, log_path,
                          STX_KIND_ERRTEXT, strerror(e));
                failed = true;
                break;
            }
        }
        kp_fclose(f);
    }
    if (failed && mode == 1) {
        size_t i = 0;
        for (fs_state *r = *list; r != nullptr; r = r->next, i++)
            if (r->status == FS_STATE_PENDING) {
                r->status = FS_STATE_FAILED;
                std::string l = pre[i] + "Failed\n";
                append_raw(of(first), l.data(), l.size());
            }
    }
    end_with_newline(of(first));
    return failed ? -1 : 0;
}

int parse_logs(const char *log_path, fs_state **list, int add_prefix, const char *prefix, int prefix_length)
{
    if (list == nullptr) return -1;
    FILE *f = open_log(log_path);
    if (f == nullptr) return -1;
    std::vector<std::string> pre = prefixes(*list);
    char *general = nullptr;
    uint64_t gused = 0;
    text_ref gen = {&general, &gused, nullptr};
    std::string lead;
    if (add_prefix && prefix != nullptr && prefix_length > 0)
        lead.assign(prefix, strnlen(prefix, (size_t)prefix_length));
    int result = 0;
    char line[LINE_SHORT];
    while (kp_fgets(line, sizeof line, f) != nullptr) {
        if (line[0] == '\n' || line[0] == '\0') continue;
        if (has(line, "BRC_CONNDIR::FAILED")) result = 1;
        fs_state *r = owner(*list, pre, line);
        if (r == nullptr) {
            append_bounded(gen, line, strlen(line));
            continue;
        }
        if (has(line, "completed snaptime=")) {
            set_status(r, FS_STATE_SNAPPED);
            add_completed_time(r, line);
        } else if (has(line, "completed savetime=")) {
            set_status(r, FS_STATE_COMPLETED);
            add_completed_time(r, line);
        } else if (has(line, "non-snapshot capable") || has(line, "Cannot be snap-shotted")) {
            set_status(r, FS_STATE_NOT_CAPABLE);
        } else if (has(line, "failed") || has(line, "Failed")) {
            set_status(r, r->status == FS_STATE_SNAPPED   ? FS_STATE_SNAPPED_FAILED
                          : r->status == FS_STATE_CHECKED ? FS_STATE_CHECKED_FAILED
                                                          : FS_STATE_FAILED);
        } else if (has(line, "BXRSNAPCK::success")) {
            set_status(r, FS_STATE_CHECKED);
        }
        if (!lead.empty() && strncasecmp(line, lead.c_str(), lead.size()) != 0) {
            std::string l = lead + line;
            append_bounded(of(r), l.data(), l.size());
        } else {
            append_bounded(of(r), line, strlen(line));
        }
    }
    kp_fclose(f);
    fs_state *last = nullptr;
    for (fs_state *r = *list; r != nullptr; r = r->next) {
        last = r;
        if (r->text == nullptr) continue;
        if (r->truncated) drop_partial_first(of(r));
        end_with_newline(of(r));
    }
    if (last != nullptr && general != nullptr) {
        end_with_newline(gen);
        append_raw(of(last), general, (size_t)gused);
    }
    free(general);
    return result;
}

void free_fs_state(fs_state **list)
{
    if (list == nullptr) return;
    while (*list != nullptr) {
        fs_state *r = *list;
        *list = r->next;
        free(r->name);
        free(r->text);
        free(r->times);
        free(r);
    }
}
