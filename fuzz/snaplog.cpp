// The snapshot programs' logs as the parsers read them back: the input is
// the log. Every parser runs over the same records; texts stay within
// their bounds, their counts match and they end with a newline.
#include "bxr/lib/storage/snaplog.h"

#include "fuzz/fuzzinput.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

// Builds a fresh list for one parser run. calloc leaves text null, used 0 and next null, so the
// list is always terminated and passes check_texts before any parsing.
fs_state *records(int status)
{
    fs_state *list = nullptr, **tail = &list;
    for (const char *n : {"/fs1", "/fs2", "C:"}) {
        *tail = (fs_state *)calloc(1, sizeof **tail);
        (*tail)->name = strdup(n);
        (*tail)->status = status;
        // Moving tail to the new record's next slot keeps the array's order, so "C:" ends up last.
        tail = &(*tail)->next;
    }
    return list;
}

// A bound of 0 turns the length check off; last_unbounded exempts just the record whose next is
// null.
void check_texts(fs_state *list, size_t bound, bool last_unbounded)
{
    for (fs_state *r = list; r != nullptr; r = r->next) {
        if (r->text == nullptr) {
            kpfuzz::check(r->used == 0, "no text, nothing used");
            continue;
        }
        // strlen stops at the first NUL, so this also fails if a NUL from the log lands inside the
        // counted text.
        kpfuzz::check(strlen(r->text) == r->used, "used counts the text");
        if (r->used > 0) kpfuzz::check(r->text[r->used - 1] == '\n', "text ends with a newline");
        if (bound != 0 && !(last_unbounded && r->next == nullptr))
            kpfuzz::check(r->used <= bound, "bounded text stays within its bound");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("snaplog", MFD_CLOEXEC);
    if (fd < 0) return 0;
    // An empty input skips the write and is still parsed, as an empty log.
    if (size > 0 && write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return 0;
    }
    char path[64];
    // Opening this path starts at offset 0, though the write left fd at its end; fd must stay open
    // until the last parser is done.
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    fs_state *list = records(FS_STATE_PENDING);
    kpfuzz::check(parse_fs_logs(path, &list) == 0, "parse_fs_logs reads an open log");
    check_texts(list, FS_STATE_TEXT_MAX + 1, false);
    free_fs_state(&list);

    for (int mode : {0, 1}) {
        list = records(FS_STATE_PENDING);
        kpfuzz::check(parse_fs_logs_and_prefix(path, &list, 0, mode) == 0, "prefix parse reads an open log");
        check_texts(list, 0, false);
        free_fs_state(&list);
    }

    list = records(FS_STATE_PENDING);
    // 6 is the length of "host: " with its trailing space.
    int rc = parse_logs(path, &list, 1, "host: ", 6);
    kpfuzz::check(rc == 0 || rc == 1, "parse_logs reads an open log");
    check_texts(list, FS_STATE_TEXT_MAX + 1, true);
    free_fs_state(&list);
    close(fd);
    return 0;
}
