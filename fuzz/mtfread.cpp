// Microsoft Tape Format media as the System State step reads them: the input
// is the media file (written to a memory file so the reader can update it in
// place). Every block and stream is walked; nothing may be read outside the
// reader's buffer.
#include "quillet/container/mtfread.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("mtf", 0);
    if (fd < 0) return 0;
    if (size > 0 && write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    {
        mtfread r;
        if (r.openfile(ustring(path)) && r.openMedia()) (void)r.processMedia();
    }
    close(fd);
    return 0;
}
