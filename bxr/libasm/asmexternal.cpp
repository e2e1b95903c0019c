/*
** External modules: program lookup and the unsaved-names report.
*/
#include "bxr/libasm/asmexternal.h"

#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_structext.h"

#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int asm_find_external(const char *name, char *buf, size_t size, const char **path)
{
    const char *p = name != nullptr && *name != '\0' ? execpath(name, buf, size) : nullptr;
    struct stat st;
    if (p != nullptr && strchr(p, '/') != nullptr && stat(p, &st) == 0 && S_ISREG(st.st_mode) &&
        access(p, X_OK) == 0) {
        if (path != nullptr) *path = p;
        return 1;
    }
    msg_print(98521, 55000, MSG_DEST_STDERR,
              "The external ASM '%s' is either not executable or not supported on this platform.\n",
              STX_KIND_TEXT, name != nullptr ? name : "");
    return 0;
}

void asm_ext_report_unsaved(asm_sv *sv, const idlist *names)
{
    const char *dir = sv != nullptr && sv->sv_name != nullptr ? sv->sv_name : "";
    if (names != nullptr && names->next != nullptr) {
        std::string list;
        for (const idlist *n = names; n != nullptr; n = n->next) {
            list += n->id_str != nullptr ? n->id_str : "";
            list += ' ';
        }
        msg_print(32097, 52000, MSG_DEST_STDERR,
                  "The following files in %s were not successfully saved:\n\t%s\n", STX_KIND_PATH, dir,
                  STX_KIND_TEXT, list.c_str());
    } else if (names != nullptr) {
        msg_print(32098, 52000, MSG_DEST_STDERR, "%s%s was not successfully saved\n", STX_KIND_PATH, dir,
                  STX_KIND_TEXT, names->id_str != nullptr ? names->id_str : "");
    }
}

int asm_ext_save(asm_sv *sv, const idlist *modules, const idlist *names)
{
    (void)modules;
    asm_ext_report_unsaved(sv, names);
    return 5;
}
