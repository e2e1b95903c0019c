/*
** Recover by backup ID: the save-set root entries and the checks of the
** paths asked for before the recover list goes to the server.
*/
#include "bxr/browser/ssrecover.h"

#include "bxr/browser/browsetree.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverdest.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoverretrieve.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// The text is copied from a local buffer into a std::string, so the result outlives the call and
// several IDs can be held at once.
std::string id_text(const kpui_t *id)
{
    char buf[KPUI_STRING_SIZE] = "";
    kpui_to_string(id, buf, 0);
    return buf;
}

// Both sides are compared as unsigned 64-bit values. A save set with no clones gives false, so any
// nonzero clone ID asked for is then refused by ss_recover_setup.
bool has_clone(const ss_t *ss, uint64_t clone)
{
    for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len; i++)
        if ((uint64_t)ss->ss_clones.ss_clones_val[i].ssc_cloneid == clone) return true;
    return false;
}

// A drive form: ':' followed by a separator before any other separator.
bool drive_form(const char *name)
{
    // The scan ends at the first separator, so "C:/data" is a drive form, while "/C:/data" stops
    // at its first character and is not. A bare "C:" is not one either, because a separator must
    // follow the colon.
    for (const char *p = name; *p != '\0' && *p != '/' && *p != '\\'; p++)
        if (*p == ':' && (p[1] == '/' || p[1] == '\\')) return true;
    return false;
}

// A fixed common path survives this call. Otherwise the pointer is nulled after the free, so that
// ss_recover can drop the path again after ss_recover_setup did, without freeing it twice.
void drop_common_path()
{
    if (Recover.common_path_fixed) return;
    free(Recover.common_path);
    Recover.common_path = nullptr;
}

// Builds the error for a path that is turned down. A form with a single %s leaves b empty; the
// second argument pair is passed all the same and has no place in the text.
errinfo *refuse(int number, const char *form, const std::string &a, const std::string &b = std::string())
{
    return msg_create(number, 2, form, STX_KIND_PATH, a.c_str(), STX_KIND_PATH, b.c_str());
}

// For vectors whose strings came from strdup. Null elements are harmless to free, and clearing the
// vector keeps the freed pointers from being used again.
void free_vector(std::vector<char *> &v)
{
    for (char *p : v)
        free(p);
    v.clear();
}

} // namespace

// Adds one save set to the tree as a child of Root, to be called for each save set before
// ss_recover. 0 means it was refused, with no child added. 1 means it was dealt with, which
// includes an empty save set and a repeated one, so the caller can't take 1 as proof of a new
// child.
int ss_recover_setup(const ss_t *ss, uint64_t clone_id)
{
    if (ss == nullptr) return 0;
    const std::string ssid = id_text(&ss->ss_ssid);
    const char *name = ss->ss_name != nullptr ? ss->ss_name : "";
    if (KP_DEBUG_ON(1)) {
        char when[64] = "";
        i18n_date_time((time64_t)ss->ss_time, when, sizeof when);
        debugprintf("setting up backup ID %s, %s:%s @ %s\n", ssid.c_str(), ss->ss_host ? ss->ss_host : "",
                    name, when);
    }
    if (!kpui_is_zeroid(&ss->ss_prevssid)) {
        msg_print(43694, 2, 2, "Cannot recover continued ssid %s\n", STX_KIND_TEXT, ssid.c_str());
        return 0;
    }
    // Clone ID 0 means that no particular clone was asked for and passes unchecked; any other
    // value must be in the save set's own list.
    const std::string clone = std::to_string(clone_id);
    if (clone_id != 0 && !has_clone(ss, clone_id)) {
        msg_print(31597, 2, 2, "invalid clone id value %s\nclone id's for ssid %s:", STX_KIND_TEXT,
                  clone.c_str(), STX_KIND_TEXT, ssid.c_str());
        std::string ids;
        for (uint32_t i = 0; i < ss->ss_clones.ss_clones_len; i++)
            ids += " " + std::to_string(ss->ss_clones.ss_clones_val[i].ssc_cloneid);
        msg_print(0, 2, 2, "%s\n", STX_KIND_TEXT, ids.c_str());
        return 0;
    }
    // The limit matches the 4 bytes taken off the length further down: 5 bytes is the smallest
    // size that still leaves a length of 1. Smaller save sets count as done and don't stop the
    // caller.
    if (ss_size_bytes(ss) < 5) {
        if (Vflag >= 1) {
            char prog[256] = "";
            kp_get_progname(prog, sizeof prog);
            msg_print(16265, 2, 2, "%s: skipping empty ssid %s%s\n", STX_KIND_PROGRAM, prog, STX_KIND_TEXT,
                      ssid.c_str(), STX_KIND_TEXT, "");
        }
        return 1;
    }
    // E_FULLPATH on Root tells a tree whose children carry whole save-set paths from a tree that
    // was filled some other way. The two can't be mixed, so a tree without the flag loses its
    // children, and the common path gathered for it goes too.
    if (Root == nullptr) {
        Root = newentry();
        if (Root == nullptr) return 0;
        Root->e_name = strdup("/");
        Root->e_type = ET_DIR;
        Root->e_flags |= E_FULLPATH;
    } else if (!(Root->e_flags & E_FULLPATH)) {
        if (KP_DEBUG_ON(1)) debugprintf("freeing non-empty Root for ss recover\n");
        free_entries(&Root->e_child);
        Root->e_flags |= E_FULLPATH;
        drop_common_path();
    }
    // The save time identifies a save set here. e_gid of the child holds the clone ID: a later
    // call may fill it in while it is 0, but a different clone ID is only reported and the first
    // one stays. Both cases return 1, and the file and byte counts are not raised a second time.
    for (entry *c = Root->e_child; c != nullptr; c = c->e_next) {
        if (c->e_savetime != ss->ss_time) continue;
        if (KP_DEBUG_ON(1))
            debugprintf("duplicate ss recover for ssid %s, cloneid %s\n", ssid.c_str(), clone.c_str());
        if (clone_id == 0) return 1;
        if (c->e_gid == 0) {
            c->e_gid = clone_id;
        } else if (c->e_gid != clone_id) {
            msg_print(31598, 2, 2, "ignoring cloneid %s for ssid %s, already using cloneid %s\n",
                      STX_KIND_TEXT, clone.c_str(), STX_KIND_TEXT, ssid.c_str(), STX_KIND_TEXT,
                      std::to_string(c->e_gid).c_str());
        }
        return 1;
    }

    // the child's name and the namespace follow the save-set name
    const bool ignore_ns = getenv("BXR_IGNORE_NAMESPACE") != nullptr;
    // ns 0 leaves the client namespace as it is. root_name makes the child "/" in place of the
    // save-set name, which happens for names that are neither absolute nor of drive form, and for
    // both of those forms when BXR_IGNORE_NAMESPACE is set, with the namespaces swapped.
    int ns = 0;
    bool root_name = false;
    if (name[0] == '/') {
        if (ignore_ns)
            ns = NS_WIN, root_name = true;
        else
            ns = NS_UNIX;
    } else if (name[0] != '\0' && name[0] != '\\' && drive_form(name)) {
        if (ignore_ns) {
            msg_print(
                83119, 2, 2,
                "Env. var. BXR_IGNORE_NAMESPACE is set. Ignoring Windows style %s, and recovering it as a "
                "Unix saveset.\n",
                STX_KIND_PATH, name);
            ns = NS_UNIX, root_name = true;
        } else {
            ns = NS_WIN;
        }
    } else {
        root_name = true;
    }
    if (ns != 0) set_client_namespace(ns);
    std::string child_name = "/";
    if (!root_name) {
        char browse[BROWSE_PATH_SIZE];
        to_browse_path(name, browse);
        // When the conversion to marked text fails, the browse path is used unconverted and the
        // setup goes on.
        if (ns == NS_UNIX) {
            char marked[BROWSE_PATH_SIZE];
            child_name = kp_utf8s_to_mbts(marked, browse, sizeof marked, nullptr) == 0 ? marked : browse;
        } else {
            child_name = browse;
        }
    }
    // Only the dot goes and the separator stays: "/data/." becomes "/data/", and "/." becomes "/".
    if (child_name.size() >= 2 && child_name.compare(child_name.size() - 2, 2, "/.") == 0)
        child_name.erase(child_name.size() - 1);
    entry *child = newentry();
    // copy stays null when either allocation failed, so the one test below covers both. From then
    // on the child owns the string.
    char *copy = child != nullptr ? strdup(child_name.c_str()) : nullptr;
    if (copy == nullptr) {
        msg_print(0, 2, 2, "%s\n", STX_KIND_ERRTEXT, strerror(ENOMEM));
        if (child != nullptr) freeentry(child);
        return 0;
    }
    child->e_name = copy;
    update_common_path(copy);
    child->e_flags = E_MARKED | E_FULLPATH;
    child->e_savetime = ss->ss_time;
    child->e_gid = clone_id;
    child->e_offset = 0;
    Recover.n.total_files += ss->ss_nfiles;
    uint64_t length;
    if (ss->ss_flags & SSF_CONTINUED) {
        // A continued save set keeps its full size, as does an incomplete checkpoint below; only
        // the plain case subtracts 4.
        length = ss_size_bytes(ss);
        // the save set continues over predecessors: their files count too
        const ss_t *at = ss;
        // The predecessors are held until the walk is over, because at points into the last one
        // fetched and its ID is needed for the next fetch.
        std::vector<ss_t *> held;
        while (true) {
            ss_t *prev = fetchss_prev(&at->ss_ssid);
            if (prev == nullptr) break;
            held.push_back(prev);
            // Each predecessor adds one file less than it reports: 10 files here with predecessors
            // of 5 and 3 give 10 + 4 + 2 = 16. The test keeps a count of 0 from lowering the
            // total.
            if (prev->ss_nfiles > 0) Recover.n.total_files += prev->ss_nfiles - 1;
            if (!(prev->ss_flags & SSF_CONTINUED)) break;
            at = prev;
        }
        for (ss_t *p : held)
            ss_free(p);
    } else if ((ss->ss_flags & (SSF_CHECKPOINT | SSF_INCOMPLETE)) == (SSF_CHECKPOINT | SSF_INCOMPLETE)) {
        length = ss_size_bytes(ss);
    } else {
        length = ss_size_bytes(ss) - 4;
    }
    child->e_length = length;
    Recover.n.recovered_bytes += length;
    // The child is linked in last, when nothing can fail any more, so Root never holds a
    // half-filled entry. New children go to the front, which leaves the save set added last as the
    // first in the list.
    child->e_parent = Root;
    child->e_next = Root->e_child;
    Root->e_child = child;
    return 1;
}

// Checks the paths, moves to the destination and runs the retrieval for the children that
// ss_recover_setup added. Null is returned when the retrieval ended without an error; even then
// *failed_out can be above 0, as single files may have failed.
errinfo *ss_recover(char **paths, int stop_on_error, int *failed_out, void *unused)
{
    (void)unused;
    // Set before the first check, so that every early return leaves -1 in it.
    if (failed_out != nullptr) *failed_out = -1;
    if (Root == nullptr || Root->e_child == nullptr) return msg_create(67830, 2, "No files to recover\n");
    drop_common_path();
    const char *client = get_recover_client() != nullptr ? get_recover_client() : "";
    msg_print(179722, 50000, 1, "Building the recovery list of the client '%s'.\n", STX_KIND_HOST, client);
    build_recover_list(nullptr);
    if (Recover.recover_list == nullptr)
        return msg_create(179723, 55000, "Unable to find any files for recovery.\n");

    std::vector<char *> vec;
    // A null or empty path list asks for everything: the names of Root's children are then used as
    // the paths.
    const bool given = paths != nullptr && paths[0] != nullptr;
    if (given) {
        for (char **p = paths; *p != nullptr; p++) {
            char marked[BROWSE_PATH_SIZE];
            if (kp_utf8s_to_mbts(marked, *p, sizeof marked, nullptr) != 0) {
                free_vector(vec);
                return refuse(67831, "Path '%s' is too long for MBT conversion\n", *p);
            }
            vec.push_back(strdup(marked));
        }
    } else {
        for (entry *c = Root->e_child; c != nullptr; c = c->e_next)
            vec.push_back(strdup(c->e_name));
    }
    std::string kept;
    for (char *p : vec) {
        char index[BROWSE_PATH_SIZE], canon[BROWSE_PATH_SIZE], want[BROWSE_PATH_SIZE];
        // A failed strdup from either loop above is caught here, before the string is read.
        if (p == nullptr) {
            free_vector(vec);
            return msg_create(0, 2, "%s\n", STX_KIND_ERRTEXT, strerror(ENOMEM));
        }
        if (p[0] != '/') {
            errinfo *e = refuse(43695, "Recover path `%s' not an absolute path\n", to_index_path(p, index));
            free_vector(vec);
            return e;
        }
        canon_dirsep(p, canon, '/');
        std::string as_given = p;
        // One trailing separator is forgiven: with the canonical form "/home/x", the path
        // "/home/x/" is accepted. Any other difference from the canonical form is refused. The
        // size test keeps "/" itself whole.
        if (as_given.size() > 1 && as_given.back() == '/' &&
            strcmp(canon, as_given.substr(0, as_given.size() - 1).c_str()) == 0)
            as_given.pop_back();
        if (as_given != canon) {
            std::string shown = to_index_path(p, index);
            errinfo *e = refuse(43696, "Recover path `%s' not normalized (expected `%s')\n", shown,
                                to_index_path(canon, want));
            free_vector(vec);
            return e;
        }
        // Each path overwrites Cwd, so the last one remains there after the loop.
        snprintf(Cwd, sizeof Cwd, "%s", canon);
        const char *common = get_common_path();
        if (common == nullptr) {
            free_vector(vec);
            return msg_create(83619, 2, "The most common path has not been set.\n");
        }
        const size_t n = strlen(common);
        // A common prefix must end at a folder boundary. With "/home/al" as the common path,
        // "/home/al/x" passes, but "/home/alice" is refused because 'i' follows the prefix. The
        // common path "/" is exempt, having length 1.
        if (strncmp(canon, common, n) != 0 ||
            (n > 1 && canon[n] != '\0' && canon[n] != '/' && common[n - 1] != '/')) {
            errinfo *e = refuse(43697, "Recover path `%s' doesn't match common path prefix of `%s'\n",
                                to_index_path(canon, index), to_index_path(common, want));
            free_vector(vec);
            return e;
        }
        // Paths taken from the children need no such check, since each would match itself.
        if (given) {
            char host[256] = "";
            kp_gethostname(host, sizeof host);
            msg_print(
                179724, 50000, 1,
                "Checking that the path '%s' specified for the recovery on the client '%s' matches the save "
                "set path.\n",
                STX_KIND_PATH, common, STX_KIND_HOST, host);
            bool matches = false;
            for (entry *c = Root->e_child; c != nullptr && !matches; c = c->e_next) {
                const size_t cn = strlen(c->e_name), pn = strlen(canon);
                // Either name may be the beginning of the other: the path can lie inside the save
                // set, or be a folder above it, as "/home" is for the child "/home/al".
                matches = strncmp(canon, c->e_name, cn) == 0 || strncmp(c->e_name, canon, pn) == 0;
            }
            if (!matches) {
                errinfo *e = refuse(43698, "Recover path `%s' doesn't match a save set name\n",
                                    to_index_path(canon, index));
                free_vector(vec);
                return e;
            }
        }
        // Only the last path is kept, and the pipe message below is chosen by it.
        kept = to_index_path(canon, index);
    }
    // The progress counters start from zero here, while total_files keeps the sum made during
    // setup and becomes the number of files remaining.
    Recover.n.recovered_files = Recover.n.recovered_bytes = Recover.n.failed_files = 0;
    Recover.n.remaining_files = Recover.n.total_files;

    // The space check, the messages and the change of folder apply only to a recover onto this
    // host; with a destination host or a directed recover they are skipped.
    if (Recover.dest_host[0] == '\0' && !Directed_recover) {
        char host[256] = "";
        kp_gethostname(host, sizeof host);
        msg_print(
            179725, 50000, 1,
            "Checking for the availability of the disk space on the client '%s' for the recovery of the "
            "specified file(s).\n",
            STX_KIND_HOST, host);
        // The order matters: when verifying, confirm_space is not called at all.
        if (!recover_verifying() && !confirm_space()) {
            free_vector(vec);
            return msg_create(
                179726, 55000,
                "Disk space required for the recovery exceeds the space available on the destination "
                "file system.\n");
        }
        const char *dest = Dest[0] != '\0' ? Dest : get_common_path();
        if (Vflag >= 1) {
            char native[BROWSE_PATH_SIZE];
            if (kept.compare(0, 2, "\\\\") == 0 && kept.find("\\pipe\\") != std::string::npos)
                msg_print(16272, 2, 129, "Recovering files to pipe %s\n", STX_KIND_PATH, kept.c_str());
            else if (Dest[0] != '\0')
                msg_print(69789, 2, 129, "Recovering a subset of %s files within %s into %s\n", STX_KIND_TEXT,
                          std::to_string(Recover.n.total_files).c_str(), STX_KIND_PATH, get_common_path(),
                          STX_KIND_PATH, to_index_path(Dest, native));
            else
                msg_print(16273, 2, 129, "Recovering files into their original locations.\n");
        }
        // Has to come before the retrieval, because files are written under names relative to the
        // current folder.
        if (enter_destination(dest) != 0) {
            errinfo *e = msg_create(43647, 2, "Unable to relocate to %s: %s\n", STX_KIND_PATH, dest,
                                    STX_KIND_ERRTEXT, strerror(errno));
            free_vector(vec);
            return e;
        }
    }
    // Recover.ss_paths only borrows the vector's array, which needs a closing null. The vector
    // must not grow while it is lent out, as that could move the array, and the pointer is cleared
    // before the strings are freed.
    vec.push_back(nullptr);
    Recover.ss_paths = vec.data();
    errinfo *e = recover_retrieve(stop_on_error, Recover.catch_signals);
    Recover.ss_paths = nullptr;
    vec.pop_back();
    free_vector(vec);
    if (failed_out != nullptr) *failed_out = e != nullptr ? -1 : (int)Recover.n.failed_files;
    return e;
}
