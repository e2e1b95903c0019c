/*
** The listings of the browse tree: option letters, argument lookup, the
** directory listing with its recursion, the sort, the column layout and the
** Unix and DOS line forms with their owner and group name caches.
*/
#include "bxr/browser/browselist.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/lib/storage/direntry.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kpinit.h"

#include <algorithm>
#include <grp.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

ls_options Ls_opts = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0};
char Ls_markchar = ' ';
int Ls_termwidth = 0;
time_t Ls_reftime = 0;

namespace
{

const char NO_INDEX_ENTRY[] = "No index entry, this file has not been saved";

void out(const std::string &text)
{
    msg_print(0, 0, MSG_DEST_STDOUT, "%s", STX_KIND_TEXT, text.c_str());
}

std::string format(const char *form, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *form, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, form);
    vsnprintf(buf, sizeof buf, form, ap);
    va_end(ap);
    return buf;
}

bool dot_name(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

/* ---- owner and group names ---- */

struct owner_slot {
    bool used = false;
    uint64_t uid = 0;
    char name[33] = "";
};
owner_slot Owners[64];

std::string owner_name(uint64_t uid)
{
    owner_slot &s = Owners[uid % 64];
    if (!s.used || s.uid != uid) {
        struct passwd pw, *found = nullptr;
        char buf[4096];
        if (getpwuid_r((uid_t)uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
            return format("%-9lu", (unsigned long)uid);
        s.used = true;
        s.uid = uid;
        snprintf(s.name, sizeof s.name, "%s", pw.pw_name);
    }
    return format("%-9.9s", s.name);
}

char Groups[300][33];
bool Group_known[300];
struct {
    bool used = false;
    uint64_t gid = 0;
    char name[33] = "";
} Group_extra;
int Group_scan = 0; // 0 not started, 1 running, 2 done

std::string group_name(uint64_t gid)
{
    if (gid < 300) {
        // the database is read once, in order, as far as each miss needs
        while (!Group_known[gid] && Group_scan != 2) {
            if (Group_scan == 0) {
                setgrent();
                Group_scan = 1;
            }
            struct group *g = getgrent();
            if (g == nullptr) {
                endgrent();
                Group_scan = 2;
                break;
            }
            if (g->gr_gid < 300 && !Group_known[g->gr_gid]) {
                snprintf(Groups[g->gr_gid], sizeof Groups[0], "%s", g->gr_name);
                Group_known[g->gr_gid] = true;
            }
        }
        if (Group_known[gid]) return format("%-9.9s", Groups[gid]);
        return format("%-9lu", (unsigned long)gid);
    }
    if (!Group_extra.used || Group_extra.gid != gid) {
        struct group gr, *found = nullptr;
        char buf[8192];
        if (getgrgid_r((gid_t)gid, &gr, buf, sizeof buf, &found) != 0 || found == nullptr)
            return format("%-9lu", (unsigned long)gid);
        Group_extra.used = true;
        Group_extra.gid = gid;
        snprintf(Group_extra.name, sizeof Group_extra.name, "%s", gr.gr_name);
    }
    return format("%-9.9s", Group_extra.name);
}

/* ---- line parts ---- */

int64_t column_time(entry *ep)
{
    if (Ls_opts.c) return ep->e_ctime;
    if (Ls_opts.u && ep->e_namespace == NS_UNIX) return entry_get_atime(ep);
    if (Ls_opts.S) return ep->e_savetime;
    return ep->e_mtime;
}

std::string time_text(int64_t t)
{
    if (t == 0) return std::string(18, ' ');
    char buf[64] = "";
    if (Ls_opts.p) {
        i18n_date_hhmm((time64_t)t, buf, sizeof buf);
        return buf;
    }
    time_t tt = (time_t)t;
    struct tm tm;
    if (localtime_r(&tt, &tm) == nullptr) return "";
    const bool recent = t >= (int64_t)Ls_reftime - 15552000 && t <= (int64_t)Ls_reftime + 60;
    if (strftime(buf, sizeof buf, recent ? "%b %d %H:%M" : "%b %d %Y", &tm) == 0) return "";
    return buf;
}

std::string printable(const char *text)
{
    std::string s = text != nullptr ? text : "";
    if (Ls_opts.q)
        for (char &c : s)
            if ((unsigned char)c < 32 || c == 127) c = '?';
    return s;
}

std::string permissions(uint64_t mode)
{
    std::string p = "---------";
    if (mode & 0400) p[0] = 'r';
    if (mode & 0200) p[1] = 'w';
    if (mode & 04000)
        p[2] = 's';
    else if (mode & 0100)
        p[2] = 'x';
    if (mode & 040) p[3] = 'r';
    if (mode & 020) p[4] = 'w';
    if (mode & 02000)
        p[5] = 's';
    else if (mode & 010)
        p[5] = 'x';
    if (mode & 04) p[6] = 'r';
    if (mode & 02) p[7] = 'w';
    if (mode & 01000)
        p[8] = 't';
    else if (mode & 01)
        p[8] = 'x';
    return p;
}

std::string size_text(entry *ep)
{
    const int type = E_FTYPE(ep);
    if (ep->e_namespace == NS_UNIX && (type == ET_BLK || type == ET_CHR)) {
        const uint32_t dev = (uint32_t)ep->e_size;
        return format("%3ld, %3ld", (long)((dev >> 8) & 0xfff), (long)(((dev >> 20) << 8) | (dev & 0xff)));
    }
    if (ep->e_namespace == NS_UNIX && type == ET_SOCK) return format("%8d", 0);
    if ((ep->e_size >> 32) == 0xffffffffu) return format("%8ld", -1L);
    return format("%8s", std::to_string(ep->e_size).c_str());
}

char type_char(int type)
{
    switch (type) {
    case ET_REG:
        return '-';
    case ET_DIR:
        return 'd';
    case ET_BLK:
        return 'b';
    case ET_CHR:
        return 'c';
    case ET_LNK:
        return 'l';
    case ET_SOCK:
        return 's';
    case ET_FIFO:
        return 'p';
    default:
        return '?';
    }
}

std::string name_part(entry *ep)
{
    const bool dir = entry_isdir(ep) != 0;
    std::string s;
    if (Ls_opts.b && dir) s += "[";
    char index[BROWSE_PATH_SIZE];
    std::string name = printable(to_index_path(entry_display_name(ep), index));
    s += name;
    const int type = E_FTYPE(ep);
    if (Ls_opts.l && type == ET_LNK && ep->e_link != nullptr) {
        s += " -> " + printable(ep->e_link);
    } else if (Ls_opts.F && !Ls_opts.b && !Ls_opts.p) {
        const char sep = bxr_dirsep();
        if (dir) {
            if (name.empty() || name.back() != sep) s += sep;
            if (ep->e_flags & E_HIDDEN) s += sep;
        } else if (type == ET_LNK) {
            s += "@";
        } else if (type == ET_SOCK) {
            s += "=";
        } else if (type == ET_FIFO) {
            s += "|";
        } else if (type == ET_REG && ep->e_namespace == NS_UNIX && (entry_get_mode(ep) & 0111)) {
            s += "*";
        }
    }
    if (Ls_opts.b && dir) s += "]";
    return s;
}

/* Looks name (in browse form) up, following a link with L; null when not found. */
entry *look_up(const char *name)
{
    entry *ep = createentries_any(name, 1);
    if (ep != nullptr && Ls_opts.L && E_FTYPE(ep) == ET_LNK) {
        entry *target = follow_symlink(ep);
        if (target != nullptr) ep = target;
    }
    return ep;
}

void first_listing()
{
    if (Ls_termwidth == 0) {
        Ls_termwidth = 80;
        struct winsize ws;
        if (isatty(STDOUT_FILENO)) {
            Ls_opts.C = 1;
            Ls_opts.q = 1;
            if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0) Ls_termwidth = ws.ws_col;
        }
    }
    if (Ls_reftime == 0) Ls_reftime = time(nullptr);
}

} // namespace

void ls_reset_options(void)
{
    Ls_opts = ls_options{};
    Ls_opts.C = 1;
    Ls_opts.q = 1;
    Ls_opts.r = 1;
}

void ls_set_option(int letter)
{
    switch (letter) {
    case 'a':
        Ls_opts.a = 1;
        break;
    case 'A':
        Ls_opts.A = 1;
        break;
    case 'b':
        Ls_opts.b = 1;
        break;
    case 'c':
        Ls_opts.c = 1;
        break;
    case 'C':
        Ls_opts.C = 1;
        break;
    case 'd':
        Ls_opts.d = 1;
        break;
    case 'F':
        Ls_opts.F = 1;
        break;
    case 'g':
        Ls_opts.g = 1;
        break;
    case 'i':
        Ls_opts.i = 1;
        break;
    case 'l':
        Ls_opts.l = 1;
        break;
    case 'L':
        Ls_opts.L = 1;
        break;
    case 'p':
        Ls_opts.p = 1;
        break;
    case 'q':
        Ls_opts.q = 1;
        break;
    case 'R':
        Ls_opts.R = 1;
        break;
    case 's':
        Ls_opts.s = 1;
        break;
    case 'S':
        Ls_opts.S = 1;
        break;
    case 't':
        Ls_opts.t = 1;
        break;
    case 'u':
        Ls_opts.u = 1;
        break;
    default:
        break;
    }
    if (Ls_opts.l) Ls_opts.C = 0;
}

int ls_preset(const char *cmd, int argc, char **argv)
{
    if (cmd == nullptr || *cmd == '\0') return -1;
    ls_reset_options();
    if (strcmp(cmd, "ls") == 0) return 0;
    if (strcmp(cmd, "ll") == 0) {
        for (int c : {'l', 'g', 's', 'F'})
            ls_set_option(c);
        return 0;
    }
    if (strcmp(cmd, "lf") == 0) {
        ls_set_option('F');
        return 0;
    }
    const bool wide_word = strcasecmp(cmd, "dir/w") == 0;
    const size_t n = strlen(cmd);
    if (!wide_word && (n > 3 || strncasecmp(cmd, "dir", n) != 0)) return -1;
    if (wide_word || (argc > 0 && argv[0] != nullptr && strcasecmp(argv[0], "/w") == 0)) {
        ls_set_option('F');
        ls_set_option('b');
        return wide_word ? 0 : 1;
    }
    for (int c : {'l', 'g', 's', 'F', 'p'})
        ls_set_option(c);
    return 0;
}

int ls_compare(const void *a, const void *b)
{
    entry *ea = *(entry *const *)a, *eb = *(entry *const *)b;
    if (!Ls_opts.d) {
        const int ka = (ea->e_flags & E_RECEIVED) && entry_isdir(ea);
        const int kb = (eb->e_flags & E_RECEIVED) && entry_isdir(eb);
        if (ka != kb) return ka - kb;
    }
    if (Ls_opts.t) {
        const int64_t ta = column_time(ea), tb = column_time(eb);
        if (ta != tb) return (ta > tb ? -1 : 1) * Ls_opts.r;
    }
    char na[BROWSE_PATH_SIZE], nb[BROWSE_PATH_SIZE];
    const char *sa = ea->e_name != nullptr ? ea->e_name : "";
    const char *sb = eb->e_name != nullptr ? eb->e_name : "";
    if (kp_mbts_to_mbs(na, sa, sizeof na, nullptr) == 0) sa = na;
    if (kp_mbts_to_mbs(nb, sb, sizeof nb, nullptr) == 0) sb = nb;
    return strcoll(sa, sb) * Ls_opts.r;
}

const char *ls_line(entry *ep)
{
    static std::string line;
    line.clear();
    const int type = E_FTYPE(ep);
    if (Ls_opts.p) {
        if (Ls_opts.l) {
            if (type == ET_NONE) {
                line = format("%-54.54s", NO_INDEX_ENTRY);
            } else {
                std::string tag, size = std::to_string(ep->e_size);
                if (entry_isdir(ep)) tag = "<DIR>", size.clear();
                if ((ep->e_flags & E_MOUNTED) && !(ep->e_flags & E_NTVOLUME)) tag = "<JUNCTION>";
                line = format("%s %16s%8s ", time_text(column_time(ep)).c_str(), tag.c_str(), size.c_str());
            }
        }
        line += name_part(ep);
        return line.c_str();
    }
    if (Ls_opts.l && type == ET_NONE) {
        line = format("%-54.54s", NO_INDEX_ENTRY);
        return line.c_str();
    }
    if (Ls_opts.i) line += format("%6lu ", (unsigned long)entry_get_fileid(ep));
    if (Ls_opts.s) line += format("%4ld ", (long)((entry_get_blocks(ep) * 512 + 1023) / 1024));
    if (Ls_opts.l) {
        line += type_char(type);
        if (ep->e_namespace == NS_UNIX) line += permissions(entry_get_mode(ep));
        line += (ep->e_type & ET_ACL) ? '+' : ' ';
        const std::string owner = ep->e_namespace == NS_UNIX ? owner_name(entry_get_uid(ep)) : "";
        const std::string group = Ls_opts.g ? group_name(ep->e_gid) : "";
        line += format("%4s%4s%s %s", owner.c_str(), group.c_str(), size_text(ep).c_str(),
                       time_text(column_time(ep)).c_str());
    }
    line += (ep->e_flags & E_MARKED) ? Ls_markchar : ' ';
    line += name_part(ep);
    return line.c_str();
}

void ls_columns(entry **first, entry **last)
{
    const long count = last - first;
    if (count <= 0) return;
    size_t width = 0;
    long columns = 1;
    if (!Ls_opts.l && Ls_opts.C) {
        for (entry **e = first; e < last; e++)
            width = std::max(width, utf8_ttystrlen(ls_line(*e)));
        width += 2;
        columns = std::max<long>(1, (long)Ls_termwidth / (long)width);
    }
    const long rows = (count + columns - 1) / columns;
    for (long row = 0; row < rows && !Quit; row++) {
        std::string text;
        for (long col = 0; col < columns; col++) {
            const long at = row + col * rows;
            if (at >= count) break;
            const char *l = ls_line(first[at]);
            text += l;
            const bool ends = col == columns - 1 || at + rows >= count;
            if (ends) {
                text += "\n";
            } else {
                const size_t shown = utf8_ttystrlen(l);
                if (shown < width) text.append(width - shown, ' ');
            }
        }
        out(text);
    }
}

void ls_dir(const char *path, int header, int mark_children)
{
    if (Quit || path == nullptr) return;
    asm_set_t_field(ASM_T_BROWSING, 1);
    entry *dir = look_up(path);
    asm_set_t_field(ASM_T_BROWSING, 0);
    entry **kids = nullptr;
    size_t count = 0;
    uint64_t blocks = 0;
    if (dir == nullptr || (dir->e_flags & E_PARTIAL)) {
        msg_print(31596, 2, MSG_DEST_STDERR, "%s unreadable\n", STX_KIND_PATH, path);
    } else {
        entry *up = expand_subtree(dir, 2, mark_children);
        if (up != nullptr) dir = up;
        size_t slots = 100;
        kids = (entry **)malloc(slots * sizeof *kids);
        for (entry *c = dir->e_child; c != nullptr && kids != nullptr; c = c->e_next) {
            if ((c->e_flags & E_HIDDEN) && Debug == 0) continue;
            const char *name = c->e_name != nullptr ? c->e_name : "";
            if (name[0] == '.' && !Ls_opts.a && !(Ls_opts.A && !dot_name(name))) continue;
            entry *shown = c;
            if (Ls_opts.L && E_FTYPE(c) == ET_LNK) {
                entry *target = follow_symlink(c);
                if (target != nullptr) shown = target;
            }
            if (count == slots) {
                entry **more = (entry **)realloc(kids, 2 * slots * sizeof *kids);
                if (more == nullptr) {
                    free(kids);
                    kids = nullptr;
                    break;
                }
                kids = more;
                slots *= 2;
            }
            shown->e_flags &= ~E_RECEIVED;
            blocks += entry_get_blocks(shown);
            kids[count++] = shown;
        }
        if (kids == nullptr) msg_print(5379, 2, MSG_DEST_STDERR, "out of memory\n");
    }
    if (header) {
        char index[BROWSE_PATH_SIZE];
        out("\n" + std::string(to_index_path(path, index)) + ":\n");
    }
    if (kids == nullptr) {
        msg_print(61159, 2, MSG_DEST_STDERR,
                  "\nOperating System does not support listing a directory of this\nlength (larger than %d "
                  "characters).\nYou will not be able to mark any any files in a directory deeper than the "
                  "last\ndirectory listed.\n",
                  STX_KIND_INT, "12288");
        return;
    }
    if (count == 0) {
        free(kids);
        return;
    }
    if ((Ls_opts.l || Ls_opts.s) && kids[0]->e_namespace == NS_UNIX)
        msg_print(16218, 0, MSG_DEST_STDOUT, "total %ld\n", STX_KIND_LONG,
                  std::to_string((blocks * 512 + 1023) / 1024).c_str());
    qsort(kids, count, sizeof *kids, ls_compare);
    ls_columns(kids, kids + count);
    if (Ls_opts.R) {
        const char sep = bxr_dirsep();
        for (size_t i = 0; i < count && !Quit; i++) {
            entry *c = kids[i];
            const char *name = c->e_name != nullptr ? c->e_name : "";
            if (!entry_isdir(c) || dot_name(name)) continue;
            std::string sub;
            if (*path == '\0' || strcmp(path, ".") == 0) {
                sub = name;
            } else {
                sub = path;
                if (sub.back() != sep && name[0] != sep) sub += sep;
                sub += name;
            }
            if (sub.size() > BROWSE_PATH_SIZE) {
                msg_print(16220, 2, MSG_DEST_STDERR, "filename too long\n");
                free(kids);
                kp_exit(1);
            }
            ls_dir(sub.c_str(), 1, mark_children);
        }
    }
    free(kids);
}

int browse_ls(int argc, char **argv, int mark_children)
{
    first_listing();
    if (getuid() == 0) Ls_opts.A = 1;
    int at = 0;
    for (; at < argc && argv[at] != nullptr && argv[at][0] == '-'; at++) {
        for (const char *o = argv[at] + 1; *o != '\0'; o++) {
            switch (*o) {
            case '1':
                Ls_opts.C = 0;
                break;
            case 'A':
            case 'C':
            case 'F':
            case 'L':
            case 'R':
            case 'S':
            case 'a':
            case 'c':
            case 'd':
            case 'g':
            case 'i':
            case 'l':
            case 'q':
            case 's':
            case 't':
            case 'u':
                ls_set_option(*o);
                break;
            case 'f':
                Ls_opts.a = 1;
                Ls_opts.r = 1;
                Ls_opts.t = Ls_opts.l = Ls_opts.s = 0;
                break;
            case 'r':
                Ls_opts.r = -1;
                break;
            default: {
                const char letter[2] = {*o, '\0'};
                msg_print(38543, 2, MSG_DEST_STDERR, "Unknown option '%c'\n", STX_KIND_CHAR, letter);
                return -1;
            }
            }
        }
    }
    if (Ls_opts.l) Ls_opts.C = 0;
    const char *dot[] = {"."};
    const char *const *names = at < argc ? argv + at : dot;
    const int nnames = at < argc ? argc - at : 1;

    entry **copies = (entry **)calloc((size_t)nnames, sizeof *copies);
    if (copies == nullptr) {
        msg_print(5379, 2, MSG_DEST_STDERR, "out of memory\n");
        return -1;
    }
    int found = 0, result = 0;
    for (int i = 0; i < nnames && !Quit; i++) {
        char browse[BROWSE_PATH_SIZE];
        to_browse_path(names[i], browse);
        entry *ep = look_up(browse);
        if (ep == nullptr) {
            msg_print(16217, 2, MSG_DEST_STDERR, "%s: not found\n", STX_KIND_PATH, names[i]);
            continue;
        }
        // a copy sharing the entry's texts, named by the path as given
        entry *copy = (entry *)malloc(sizeof *copy);
        char *name = copy != nullptr ? strdup(browse) : nullptr;
        if (name == nullptr) {
            free(copy);
            msg_print(5379, 2, MSG_DEST_STDERR, "out of memory\n");
            result = -1;
            break;
        }
        *copy = *ep;
        copy->e_flags |= E_RECEIVED;
        copy->e_name = name;
        copies[found++] = copy;
    }
    if (!Quit && result == 0) {
        qsort(copies, (size_t)found, sizeof *copies, ls_compare);
        if (Ls_opts.d) {
            ls_columns(copies, copies + found);
        } else {
            int files = 0;
            while (files < found && !entry_isdir(copies[files]))
                files++;
            ls_columns(copies, copies + files);
            bool printed = files > 0;
            for (int i = files; i < found && !Quit; i++) {
                if (printed && !(nnames > 1)) out("\n");
                ls_dir(copies[i]->e_name, nnames > 1, mark_children);
                printed = true;
            }
        }
    }
    for (int i = 0; i < found; i++) {
        free(copies[i]->e_name);
        free(copies[i]);
    }
    free(copies);
    return result;
}
