// Save-list files as the save command reads them: the first byte picks
// whether "-t" lines are time values (bit 0) and strict mode (bit 1);
// the rest is the file. The list that comes out names a backup and is freed;
// nothing may crash, leak or hang.
#include "bxr/save/savelist.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    int fd = memfd_create("savelist", 0);
    if (fd < 0) return 0;
    if (write(fd, data + 1, size - 1) != (ssize_t)(size - 1)) {
        close(fd);
        return 0;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    savelist_node *l = read_save_list_file(path.c_str(), nullptr, 0, data[0] & 1, (data[0] & 2) != 0);
    free(derive_backup_name(l));
    free_save_list(l);
    close(fd);
    return 0;
}
