// The mount-point directives built from the mount table.
#include "bxr/save/mntasm.h"

#include "bxr/libasm/asmrules.h"
#include "liblocal/debug.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"

#include <errno.h>
#include <string.h>
#include <string>

namespace
{

constexpr size_t MNTASM_PATH_SIZE = 12288;

} // namespace

// Each usable mount entry becomes one directive, parsed on its own, so an entry that is skipped or
// refused does not stop those after it. Failures are only reported, as nothing is returned to the
// caller.
void setup_mntasm_from(const char *path)
{
    FILE *table = kp_setmntent(path, "r");
    if (table == nullptr) {
        msg_print(90487, 12000 + errno, MSG_DEST_STDERR, "Cannot open the mount table.\n");
        return;
    }
    while (kp_mntent *m = kp_getmntent(table)) {
        if (m->mnt_dir == nullptr || *m->mnt_dir == '\0') continue;
        if (strcmp(m->mnt_dir, "/etc/mtab") == 0) {
            if (Debug >= 1) debugprintf("setup_mntasm: skipping %s\n", m->mnt_dir);
            continue;
        }
        if (Debug >= 1) debugprintf("setup_mntasm: adding %s\n", m->mnt_dir);
        // The length is tested before canon writes to dir, because canon is not told the size of
        // that buffer.
        if (strlen(m->mnt_dir) >= MNTASM_PATH_SIZE) continue;
        char dir[MNTASM_PATH_SIZE];
        canon(m->mnt_dir, dir);
        // The root has no parent directory under which a directive could name it.
        if (strcmp(dir, "/") == 0) continue;
        char parent[MNTASM_PATH_SIZE], child[MNTASM_PATH_SIZE];
        if (getpathparent(dir, parent, sizeof parent) == nullptr ||
            getpathchild(dir, child, sizeof child) == nullptr) {
            msg_print(90485, 12000 + errno, MSG_DEST_STDERR, "Unable to parse mount entry '%s': %s\n",
                      STX_KIND_TEXT, m->mnt_dir, STX_KIND_TEXT, strerror(errno));
            continue;
        }
        // The directive sits in the parent and names the child: parent /data and child vol1 give
        // << "/data" >> followed by mntasm: "vol1".
        std::string text = std::string("<< \"") + parent + "\" >>\nmntasm: \"" + child + "\"\n";
        if (parse_prototype_text_canonical(text.c_str(), "mntasm directives") != 1)
            msg_print(90486, 52000, MSG_DEST_STDERR, "Unable to set up mntasm directive for '%s'.\n",
                      STX_KIND_TEXT, m->mnt_dir);
    }
    kp_endmntent(table);
}

void setup_mntasm(void)
{
    setup_mntasm_from(kp_mount_mtab_path());
}
