/*
** The recover shell. It runs on the recover program's main thread; the
** interrupt handler only sets Quit, which the loop and the walks poll.
*/
#include "bxr/browser/recovershell.h"

#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browselist.h"
#include "bxr/browser/browsemark.h"
#include "bxr/browser/direcho.h"
#include "bxr/browser/directedrecover.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/ndmpretrieve.h"
#include "bxr/browser/recoverdest.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoverretrieve.h"
#include "bxr/browser/recoversession.h"
#include "bxr/browser/recoverversions.h"
#include "bxr/browser/requiredvols.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/storage/adhoclog.h"
#include "bxr/libasm/askoverwrite.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_getdate.h"
#include "liblocal/kp_locale.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

// Reads command lines, finds the handler for the first word and runs it against the backup index.
// runcmdshell drives the loop: read_command_line fetches a line, parse_command_line splits it,
// expands patterns through expand_pattern and pmatch, and returns the table row whose handler is
// then called. The handlers share Cwd, Browsetime, Dest and the entry tree under Root, whose marks
// add sets, delete clears and recover acts on. The argument vector is on the heap and belongs to
// the loop, which frees it after the handler returns. Quit is polled in the long walks and ends
// the loop when set during a handler.
int Recover_stop_on_error;
vallist Directed_passphrases;

/* Where the messages go: answers to standard output, the rest to standard error. */
#define TO_OUT MSG_DEST_STDOUT
#define TO_ERR (MSG_DEST_STDERR | MSG_DEST_NOPREFIX)

// recover_marked clears it after a successful recover_retrieve; cmd_quit tries to remove the
// relocation folder only while it is still 1.
static int No_recover_yet = 1;              /* no recover has succeeded in this process */
static char Relocate_cwd[BROWSE_PATH_SIZE]; /* the process's folder when relocate ran; "" none */

/* ---- small helpers ---- */

static const char *index_form(const char *browse)
{
    // One buffer serves every call, so a result holds until the next call; two index_form results
    // in one message would show the same text.
    static char buf[BROWSE_PATH_SIZE];
    return to_index_path(browse, buf);
}

static const char *date_text(time64_t t)
{
    // Static like the buffer of index_form, but separate from it, so one message may use a path
    // from there and a date from here.
    static char buf[600];
    return i18n_date_time(t, buf, sizeof buf);
}

/* name made canonical and absolute against Cwd (browse form) into out. */
static void absolute_path(const char *name, char *out)
{
    // Room for both names, a separator and the terminator. For "a/../b" in "/home" that is 6 + 5 +
    // 4 = 15 bytes, while the result "/home/b" needs 8. The copy below cuts at BROWSE_PATH_SIZE,
    // so out must have that size.
    std::vector<char> wide(strlen(name) + strlen(Cwd) + 4, '\0');
    fullcanon_dirsep(name, wide.data(), Cwd, '/');
    kp_strlcpy(out, wide.data(), BROWSE_PATH_SIZE);
}

static void print_marked_count(void)
{
    unsigned long n = Root != nullptr ? (unsigned long)list_marked(Root, 0) : 0;
    msg_print(6507, 2, TO_OUT, "%lu file(s) marked for recovery\n", STX_KIND_LONG, std::to_string(n).c_str());
}

// Returns -1 so that a handler can refuse its arguments with one return statement. argv[0] is the
// word as typed, perhaps an abbreviation, which is why command_usage looks the row up again.
static int usage(char **argv)
{
    command_usage(argv[0]);
    return -1;
}

/* ---- the command table ---- */

static int cmd_add(int argc, char **argv);
static int cmd_cd(int argc, char **argv);
static int cmd_changetime(int argc, char **argv);
static int cmd_debug(int argc, char **argv);
static int cmd_delete(int argc, char **argv);
static int cmd_destination(int argc, char **argv);
static int cmd_list_files(int argc, char **argv);
static int cmd_quit(int argc, char **argv);
static int cmd_force(int argc, char **argv);
static int cmd_help(int argc, char **argv);
static int cmd_list(int argc, char **argv);
static int cmd_noforce(int argc, char **argv);
static int cmd_pwd(int argc, char **argv);
static int cmd_recover(int argc, char **argv);
static int cmd_relocate(int argc, char **argv);
static int cmd_verbose(int argc, char **argv);
static int cmd_versions(int argc, char **argv);
static int cmd_volumes(int argc, char **argv);

/* In this order: abbreviations take the first row they are a prefix of. */
static shell_command Commands[] = {
    {"add", cmd_add, 6435, "add [-q] [filename] - add `filename' to list of files to be recovered", nullptr},
    {"cd", cmd_cd, 6436, "cd [dir] - change directory to dir", nullptr},
    {"changetime", cmd_changetime, 18348,
     "changetime [date | -l locale_date] - change the time that you are browsing, "
     "changetime [-l] displays the supported [[locale_]date] format",
     nullptr},
    {"debug", cmd_debug, 6439, "debug", nullptr},
    {"delete", cmd_delete, 6441, "delete [filename] - delete `filename' from the recover list", nullptr},
    {"destination", cmd_destination, 6443, "destination - print destination location for recovered files",
     nullptr},
    {"dir", cmd_list_files, 6444, "dir [/w] [filename...] - list filename", nullptr},
    {"exit", cmd_quit, 6445, "exit - immediately exit program", nullptr},
    {"force", cmd_force, 6447, "force - overwrite existing files", nullptr},
    {"help", cmd_help, 6448, "help or `?' - print this list", nullptr},
    {"lf", cmd_list_files, 6449, "lf [-aAcCdfFgilLqrRsStu1] [filename...] - list filename type", nullptr},
    {"list", cmd_list, 6451, "list [-c | -l]  - list the files marked for recover", nullptr},
    {"ll", cmd_list_files, 6452, "ll [-aAcCdfFgilLqrRsStu1] [filename...] - long list filename", nullptr},
    {"ls", cmd_list_files, 6453, "ls [-aAcCdfFgilLqrRsStu1] [filename...] - list filename", nullptr},
    {"noforce", cmd_noforce, 6455, "noforce - do not overwrite existing files", nullptr},
    {"pwd", cmd_pwd, 6456, "pwd - print current directory", nullptr},
    {"quit", cmd_quit, 6457, "quit - immediately exit program", nullptr},
    {"recover", cmd_recover, 6458, "recover - recover requested files", nullptr},
    {"relocate", cmd_relocate, 6460, "relocate [dir] - specify new location for recovered files", nullptr},
    {"verbose", cmd_verbose, 6462, "verbose - toggle verbose mode; feedback about what is going on", nullptr},
    {"versions", cmd_versions, 36567, "versions [filename] - report on each version of file `filename'",
     nullptr},
    {"volumes", cmd_volumes, 6465, "volumes [filename] - report volumes needed to recover marked files",
     nullptr},
    {"?", cmd_help, 0, nullptr, nullptr},
};
// Kept out of Commands so that help and the prefix search pass it by: lookup_quiet returns it for
// the full word dir/w alone, and cmd_list_files recognises it by its address.
static shell_command Dir_wide = {"dir/w", cmd_list_files, 0, nullptr, nullptr};
#define NCOMMANDS (sizeof Commands / sizeof Commands[0])

static void render_help(void)
{
    static int rendered;
    // The rendered texts stay in the rows for the life of the process. A row whose text cannot be
    // rendered or copied falls back to help_form, and a row without a help_form keeps a null help.
    if (rendered) return;
    rendered = 1;
    for (shell_command &c : Commands)
        if (c.help_form != nullptr) {
            char *t = render_string(c.msgid, nullptr, c.help_form);
            c.help = t != nullptr ? strdup(t) : nullptr;
            if (c.help == nullptr) c.help = c.help_form;
        }
}

/* The row of word without any message: null when none or ambiguous. */
static const shell_command *lookup_quiet(const char *word, std::vector<const shell_command *> *matches)
{
    render_help();
    const shell_command *cand = nullptr;
    bool ambiguous = false;
    size_t n = strlen(word);
    for (const shell_command &c : Commands) {
        // The word is compared over its own length, ignoring case: "verb" finds verbose, while
        // "ver" fits verbose and versions and gives null. A full name gets no preference over a
        // longer one, so a new command whose name begins another command's name could never be
        // called.
        if (strncasecmp(word, c.name, n) != 0) continue;
        if (matches != nullptr) matches->push_back(&c);
        if (cand == nullptr)
            cand = &c;
        else if (strcmp(c.name, cand->name) != 0)
            ambiguous = true;
    }
    if (ambiguous) return nullptr;
    if (cand == nullptr && strcasecmp(word, "dir/w") == 0) return &Dir_wide;
    return cand;
}

const shell_command *find_command(const char *word)
{
    if (word == nullptr) return nullptr;
    std::vector<const shell_command *> matches;
    const shell_command *c = lookup_quiet(word, &matches);
    if (c != nullptr) return c;
    // lookup_quiet returns null for no row as well as for several; the collected matches tell the
    // two cases apart and supply the candidates to print.
    if (matches.size() > 1) {
        // one message, so that the candidates stay on the line of the question
        const char *head = render_string(6466, nullptr, "%s: is ambiguous:\n\t", STX_KIND_TEXT, word);
        std::string text = head != nullptr ? head : "";
        for (const shell_command *m : matches) {
            text += ' ';
            text += m->name;
        }
        text += '\n';
        // The text contains the word as typed, so it is passed as an argument; used as the format,
        // a percent sign in it would be taken for a conversion.
        msg_print(0, 2, TO_ERR, "%s", STX_KIND_TEXT, text.c_str());
        return nullptr;
    }
    msg_print(6467, 2, TO_ERR, "%s: Command not found.\n", STX_KIND_TEXT, word);
    return nullptr;
}

void command_usage(const char *word)
{
    const shell_command *c = word != nullptr ? lookup_quiet(word, nullptr) : nullptr;
    if (c == nullptr) return;
    /* the rows without a help text of their own share a handler with one that has it */
    if (c->help == nullptr)
        for (const shell_command &o : Commands)
            if (o.handler == c->handler && o.help != nullptr) {
                // The first row in table order wins: for dir/w this is the dir row, whose text
                // names the /w option.
                c = &o;
                break;
            }
    msg_print(6468, 2, TO_OUT, "usage: %s\n", STX_KIND_TEXT, c->help != nullptr ? c->help : "");
}

/* ---- reading lines ---- */

/*
** The one reader of the shell's questions and command lines: prompt on
** standard error after standard output is flushed, then one line of
** standard input in the tagged multibyte form. False at end of input (its
** state cleared).
*/
static bool read_answer(const char *prompt, char *line, int size)
{
    fflush(stdout);
    msg_print(0, 2, TO_ERR | MSG_DEST_PARTIAL, "%s", STX_KIND_TEXT, prompt != nullptr ? prompt : "");
    fflush(stderr);
    if (kp_fgetmbts(line, size, stdin) != nullptr) return true;
    // Lets a later read try again. Otherwise the end-of-file state left by an end of input at a
    // question could make the next command line read fail as well, and that ends the shell.
    clearerr(stdin);
    line[0] = '\0';
    return false;
}

// Asks one question and strips the newline and trailing blanks from the answer; leading blanks
// stay. End of input and a blank line both give null, which callers take as the default answer.
// The result lives in a static buffer that the next question overwrites, so it must be copied if
// it is needed longer.
char *prompt_line(const char *prompt)
{
    static char line[SHELL_LINE_SIZE];
    if (!read_answer(prompt, line, sizeof line)) return nullptr;
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t'))
        line[--n] = '\0';
    return n > 0 ? line : nullptr;
}

// Cuts one word off the line and moves the cursor past it. Quotes and backslashes are resolved
// here, and *pattern is set only by a wildcard outside both: f* sets it, while "f*" and f\* yield
// the same text with *pattern at 0. The caller needs that flag, since the finished word no longer
// shows how it was written.
int shell_next_word(const char **cursor, char *word, size_t size, int *pattern)
{
    if (pattern != nullptr) *pattern = 0;
    if (word == nullptr || size == 0 || cursor == nullptr || *cursor == nullptr) return SHELL_NO_WORD;
    const char *p = *cursor;
    while (*p == ' ' || *p == '\t')
        p++;
    size_t len = 0;
    auto put = [&](char c) {
        // Holds back one byte for the terminator; what does not fit is dropped while the cursor
        // still moves to the end of the word.
        if (len + 1 < size) word[len++] = c;
    };
    while (*p != '\0' && *p != '\n' && *p != ' ' && *p != '\t') {
        char c = *p++;
        if (c == '\\') {
            if (*p != '\0' && *p != '\n')
                put(*p++);
            else
                put(c);
        } else if (c == '"' || c == '\'') {
            const char *q = p;
            // A quote after a backslash does not close the word, and the backslash is copied along
            // with it. On the first pass q[-1] is the opening quote, so the look back stays inside
            // the line.
            while (*q != '\0' && *q != '\n' && !(*q == c && q[-1] != '\\'))
                q++;
            if (*q != c) {
                char quote[2] = {c, '\0'};
                msg_print(38646, 2, TO_ERR, "Unmatched %c.\n", STX_KIND_CHAR, quote);
                *cursor = q;
                word[0] = '\0';
                return SHELL_BAD_WORD;
            }
            for (; p < q; p++)
                put(*p);
            p = q + 1;
        } else {
            if ((c == '*' || c == '?' || c == '[') && pattern != nullptr) *pattern = 1;
            put(c);
        }
    }
    word[len] = '\0';
    *cursor = p;
    /* the end of the line, and an empty word ("" or ''), are no word */
    return len > 0 ? SHELL_WORD : SHELL_NO_WORD;
}

void free_command_args(int argc, char **argv)
{
    if (argv == nullptr) return;
    // The array comes from calloc and free accepts null, so a vector that was only partly filled
    // when memory ran out can be released here too.
    for (int i = 0; i < argc; i++)
        free(argv[i]);
    free(argv);
}

// Turns a line into a table row and an argument vector for the caller to free. Each failure
// returns null and leaves *argc and *argv at zero and null, so the caller may pass them to
// free_command_args in either case. Arguments are gathered as strings first, and the heap vector
// is built only when the whole line has been accepted.
const shell_command *parse_command_line(const char *line, int *argc, char ***argv)
{
    *argc = 0;
    *argv = nullptr;
    if (line == nullptr) return nullptr;
    const char *cursor = line;
    // Quoting and escaping only remove characters, so no word outgrows the line and none is cut by
    // shell_next_word.
    std::vector<char> word(strlen(line) + 1);
    int pattern = 0;
    if (shell_next_word(&cursor, word.data(), word.size(), &pattern) != SHELL_WORD) return nullptr;
    // The command is settled before the other words are read, so an unknown word is reported
    // without walking the index for patterns behind it.
    const shell_command *cmd = find_command(word.data());
    if (cmd == nullptr) return nullptr;
    std::vector<std::string> args{word.data()};
    for (;;) {
        int r = shell_next_word(&cursor, word.data(), word.size(), &pattern);
        if (r == SHELL_BAD_WORD) return nullptr;
        if (r == SHELL_NO_WORD) break;
        if (!pattern) {
            args.push_back(word.data());
            continue;
        }
        char pat[BROWSE_PATH_SIZE];
        // pmatch accepts absolute paths only, so a relative pattern is put under Cwd before the
        // walk starts at the root.
        absolute_path(word.data(), pat);
        vallist found = nullptr;
        expand_pattern("/", pat, &found, 0);
        // One pattern without a match drops the whole command, even when earlier arguments were
        // good.
        if (found == nullptr) {
            msg_print(6509, 2, TO_OUT, "%s: No match.\n", STX_KIND_TEXT, word.data());
            return nullptr;
        }
        // Names found through a relative pattern are given back relative. With Cwd /home/u the
        // pattern f* becomes /home/u/f*, and a match /home/u/f1 is passed on as f1; a match
        // outside Cwd, as from ../x*, stays absolute.
        const bool relative = word[0] != '/';
        const size_t cwdlen = strlen(Cwd);
        for (val *v = found; v != nullptr; v = v->next) {
            const char *t = v->text;
            if (relative) {
                if (strcmp(Cwd, "/") == 0) {
                    if (*t == '/') t++;
                } else if (strncmp(t, Cwd, cwdlen) == 0 && (t[cwdlen] == '/' || t[cwdlen] == '\0')) {
                    t += cwdlen;
                    if (*t == '/') t++;
                }
            }
            args.push_back(t);
        }
        vallist_free(found);
    }
    // One slot more than there are arguments, so the vector ends in a null pointer as argv does.
    char **v = (char **)calloc(args.size() + 1, sizeof(char *));
    bool short_of_memory = v == nullptr;
    for (size_t i = 0; !short_of_memory && i < args.size(); i++)
        short_of_memory = (v[i] = strdup(args[i].c_str())) == nullptr;
    if (short_of_memory) {
        free_command_args((int)args.size(), v);
        msg_print(5379, 2, TO_ERR, "out of memory\n");
        return nullptr;
    }
    *argc = (int)args.size();
    *argv = v;
    return cmd;
}

/* The next command line: "quit" at end of input or once Quit is set. */
static const char *read_command_line(void)
{
    static char line[SHELL_LINE_SIZE];
    static char converted[BROWSE_PATH_SIZE];
    bool ended = false;
    do
        ended = !read_answer("recover> ", line, sizeof line);
    while (!ended && strcmp(line, "\n") == 0);
    // Quit may have been set by the signal handler while the read was waiting. Returning the word
    // quit sends both endings through cmd_quit, so its cleanup is done there as well.
    if (ended || Quit == 1) return "quit";
    // For a Windows client a line with tagged multibyte characters goes through the local
    // multibyte form to UTF-8. If either step fails, the line is used as it was read.
    if (get_client_namespace() == NS_WIN && containsMBT(line)) {
        char mbs[BROWSE_PATH_SIZE];
        if (kp_mbts_to_mbs(mbs, line, sizeof mbs, nullptr) != 0) {
            if (KP_DEBUG_ON(1)) debugprintf("Failed MBT to mbs conversion\n");
        } else if (kp_mbs_to_utf8s(converted, mbs, sizeof converted, nullptr) == 0) {
            return converted;
        }
    }
    return line;
}

void runcmdshell(void)
{
    static struct sigaction action;
    catch_recover_signals(&action);
    for (;;) {
        const char *line = read_command_line();
        int argc = 0;
        char **argv = nullptr;
        const shell_command *cmd = parse_command_line(line, &argc, &argv);
        if (cmd != nullptr) {
            cmd->handler(argc, argv);
            // Either cmd_quit or the signal handler may have set it, so an interrupt during a
            // command also ends the shell. The reset further down counts when the line gave no
            // command, as when an interrupt stopped a pattern walk that had found nothing yet.
            if (Quit == 1) {
                free_command_args(argc, argv);
                break;
            }
        }
        free_command_args(argc, argv);
        Quit = 0;
        if (KP_DEBUG_ON(3)) debugprintf("%s - set Quit=FALSE\n", __func__);
    }
}

/* ---- patterns ---- */

int pmatch(const char *path, const char *pattern)
{
    if (path == nullptr || pattern == nullptr || path[0] != '/' || pattern[0] != '/') {
        msg_print(6510, 2, TO_ERR, "bad pmatch paths: `%s' & `%s'\n", STX_KIND_TEXT,
                  path != nullptr ? path : "", STX_KIND_TEXT, pattern != nullptr ? pattern : "");
        return PMATCH_NONE;
    }
    std::string p = path, q = pattern;
    // With a closing slash on both strings every component ends in one, so the find calls in the
    // loop always succeed. The root stays "/" and is used up at once, which makes it a partial
    // match of any longer pattern.
    if (p.back() != '/') p += '/';
    if (q.back() != '/') q += '/';
    size_t pi = 1, qi = 1;
    int result;
    for (;;) {
        if (pi >= p.size() || qi >= q.size()) {
            // Path components left over mean the path is deeper than the pattern and cannot match;
            // pattern components left over mean it is still on the way.
            result = pi < p.size() ? PMATCH_NONE : qi < q.size() ? PMATCH_PARTIAL : PMATCH_WHOLE;
            break;
        }
        size_t pe = p.find('/', pi), qe = q.find('/', qi);
        std::string pc = p.substr(pi, pe - pi), qc = q.substr(qi, qe - qi);
        if (fmatch(qc.c_str(), pc.c_str()) != 1) {
            result = PMATCH_NONE;
            break;
        }
        pi = pe + 1;
        qi = qe + 1;
    }
    if (result == PMATCH_NONE && KP_DEBUG_ON(13))
        debugprintf("%s: `%s' does not match `%s'\n", __func__, path, pattern);
    else if (result == PMATCH_PARTIAL && KP_DEBUG_ON(12))
        debugprintf("%s: `%s' partly matches `%s'\n", __func__, path, pattern);
    else if (result == PMATCH_WHOLE && KP_DEBUG_ON(11))
        debugprintf("%s: `%s' matches `%s'\n", __func__, path, pattern);
    return result;
}

// Walks the index down from path, adds the paths that match the whole pattern to list and returns
// how many it added. Only directories that match the beginning of the pattern are opened, so for
// /home/u* nothing beside /home is read. convert allows a second comparison in other encodings and
// is worked out for each child by need_mbs_conv.
int expand_pattern(const char *path, const char *pattern, vallist *list, int convert)
{
    if (path == nullptr || pattern == nullptr || list == nullptr || Quit) return 0;
    char cpath[BROWSE_PATH_SIZE];
    kp_strlcpy(cpath, path, sizeof cpath);
    canon_dirsep(cpath, cpath, '/');
    int m = pmatch(cpath, pattern);
    // The pattern is tried again in the local multibyte form, then converted back to UTF-8; a
    // conversion that fails leaves the result at no match.
    if (m == PMATCH_NONE && convert) {
        char mbs[BROWSE_PATH_SIZE], utf[BROWSE_PATH_SIZE];
        if (kp_utf8s_to_mbs(mbs, pattern, sizeof mbs, nullptr) == 0) {
            m = pmatch(cpath, mbs);
            if (m == PMATCH_NONE && kp_mbs_to_utf8s(utf, mbs, sizeof utf, nullptr) == 0)
                m = pmatch(cpath, utf);
        }
    }
    char browse[BROWSE_PATH_SIZE];
    if (m == PMATCH_WHOLE) {
        // Matching text is not enough: the path is added only if an entry for it can be obtained
        // from the index.
        if (createentries_any(to_browse_path(cpath, browse), 1) == nullptr) return 0;
        vallist_add(list, cpath);
        return 1;
    }
    if (m != PMATCH_PARTIAL) return 0;
    entry *dir = createentries_any(to_browse_path(cpath, browse), 2);
    if (dir == nullptr || !entry_isdir(dir)) return 0;
    /* the names are copied first: the recursion may read and re-sort this directory */
    std::vector<std::string> names;
    std::vector<int> conv;
    for (entry *c = dir->e_child; c != nullptr; c = c->e_next) {
        // Neighbours with the same name would lead to the same path, so only the first is
        // followed; otherwise the path would be listed once for each of them.
        if (!names.empty() && names.back() == c->e_name) continue;
        names.push_back(c->e_name);
        conv.push_back(need_mbs_conv(c, pattern));
    }
    int added = 0;
    for (size_t i = 0; i < names.size() && !Quit; i++) {
        std::string child = cpath;
        if (child.back() != '/') child += '/';
        child += names[i];
        // The next level copies the path into a buffer of this size; a longer one would be cut and
        // could then name a different entry, so it is passed over.
        if (child.size() >= BROWSE_PATH_SIZE) continue;
        added += expand_pattern(child.c_str(), pattern, list, conv[i]);
    }
    return added;
}

/* ---- commands ---- */

static int cmd_add(int argc, char **argv)
{
    // Switched on for the marking below and off again on each way out, so that other commands that
    // mark entries do not inherit it.
    Add_echo = 1;
    int force = 0, kind = 5, i = 1;
    // Only the letter directly after the dash is looked at, and every leading word with a dash is
    // taken as an option. -x changes both the lookup kind and the force flag given to mark_entry.
    for (; i < argc && argv[i][0] == '-'; i++) {
        switch (argv[i][1]) {
        case 'q':
            Add_echo = 0;
            break;
        case 'x':
            kind = 6;
            force = 1;
            break;
        default:
            Add_echo = 0;
            return usage(argv);
        }
    }
    char bp[BROWSE_PATH_SIZE];
    // Without a name the current directory itself is marked. In the loop after this a name missing
    // from the index is reported and the remaining ones are still handled.
    if (i >= argc) {
        entry *ep = createentries_any(Cwd, kind);
        if (ep == nullptr)
            msg_print(6469, 2, TO_ERR, "%s not in index\n", STX_KIND_TEXT, index_form(Cwd));
        else
            mark_entry(ep, 1, force);
    }
    for (; i < argc && !Quit; i++) {
        entry *ep = createentries_any(to_browse_path(argv[i], bp), kind);
        if (ep == nullptr)
            msg_print(6470, 2, TO_ERR, "%s not in index\n", STX_KIND_TEXT, argv[i]);
        else
            mark_entry(ep, 1, force);
    }
    Add_echo = 0;
    expand_check("", nullptr);
    print_marked_count();
    return 0;
}

// Moves cwd to a directory of the index, following links. cwd is written in the last branch alone,
// so a refusal leaves it as it was. -1 stands for a name that was not found; the other refusals
// print their message and return 0.
int change_dir(const char *name, char *cwd)
{
    if (name == nullptr || cwd == nullptr) return -1;
    // Holds during the lookup and has to be taken back at the end, which is why the branches set a
    // result instead of returning.
    asm_set_t_field(ASM_T_BROWSING, 1);
    char bp[BROWSE_PATH_SIZE];
    to_browse_path(name, bp);
    entry *ep = createentries_follow(bp, 1);
    int result = 0;
    if (ep == nullptr) {
        msg_print(6471, 2, TO_ERR, "%s: No such file or directory\n", STX_KIND_TEXT, index_form(bp));
        result = -1;
    } else if (!entry_isdir(ep)) {
        msg_print(6472, 2, TO_ERR, "%s is not a directory\n", STX_KIND_TEXT, index_form(bp));
    } else if (ep->e_flags & E_PARTIAL) {
        if (ep->e_type & ET_ACL)
            msg_print(6473, 2, TO_ERR, "%s: Permission denied (has acl)\n", STX_KIND_TEXT, index_form(bp));
        else
            msg_print(6474, 2, TO_ERR, "%s: Permission denied\n", STX_KIND_TEXT, index_form(bp));
    } else {
        char path[BROWSE_PATH_SIZE];
        kp_strlcpy(path, entry_path(ep), sizeof path);
        canon_dirsep(path, cwd, '/');
    }
    asm_set_t_field(ASM_T_BROWSING, 0);
    return result;
}

static int cmd_cd(int argc, char **argv)
{
    if (argc > 2) return usage(argv);
    // Without an argument the target is the folder kept by asm_cwd_buf, the same one
    // return_to_start_dir uses.
    return change_dir(argc == 2 ? argv[1] : asm_cwd_buf(), Cwd);
}

static int cmd_changetime(int argc, char **argv)
{
    int i = 1, locale_form = 0;
    if (i < argc && strcmp(argv[i], "-l") == 0) {
        locale_form = 1;
        i++;
    }
    std::string text;
    if (i >= argc) {
        msg_print(6503, 2, TO_OUT, "current save time is %s\n", STX_KIND_TIME, date_text(Browsetime));
        msg_print(6504, 2, TO_OUT, "<return> leaves save time unchanged\n");
        const char *answer;
        if (!locale_form) {
            answer = prompt_line(render_string(18352, nullptr, "new save time (bxr_getdate(3) format): "));
        } else {
            msg_print(18354, 2, TO_OUT, "locale date [and time] format supported are:\n\n");
            msg_print(18355, 2, TO_OUT, " - date [time] format of \"ll or ls -l\" command\n");
            msg_print(18356, 2, TO_OUT, " - date [time] format of \"dir\" command\n\n");
            msg_print(18357, 2, TO_OUT, " Note that the [time] part is optional.\n\n");
            answer =
                prompt_line(render_string(18358, nullptr, "new save time (locale date [time] format): "));
        }
        if (answer == nullptr) {
            msg_print(6506, 2, TO_OUT, "save time not changed\n");
            return 0;
        }
        text = answer;
    } else {
        // The shell has split the date at its blanks; joined again with single spaces, the words
        // "1 day ago" reach the date parser as one text.
        for (; i < argc; i++) {
            if (!text.empty()) text += ' ';
            text += argv[i];
        }
        if (text.size() > BROWSE_PATH_SIZE - 1) text.resize(BROWSE_PATH_SIZE - 1);
    }
    time64_t when =
        locale_form ? locale_datetime_string_to_UTC(text.c_str(), 1) : bxr_getendofday(text.c_str());
    // Nothing has been changed up to this point, so a date that cannot be read leaves both the
    // tree and the browse time alone.
    if (when == -1) {
        char fmt[600];
        msg_print(18350, 2, TO_ERR, "`%s' %s not valid, time not changed\n", STX_KIND_TEXT, text.c_str(),
                  STX_KIND_TEXT, get_date_display_format_string(fmt, sizeof fmt, locale_form));
        return 0;
    }
    // The entries were read for the old time. If prune_entries returns nonzero the tree stays but
    // loses its visible flags and its expansion, so that directories are read anew; otherwise it
    // is freed and Root starts again.
    if (Root != nullptr) {
        if (prune_entries(Root)) {
            clr_eflag(Root, E_VISIBLE, 1);
            reset_expansion(Root);
        } else {
            free_entries(&Root);
        }
    }
    char saved[BROWSE_PATH_SIZE];
    kp_strlcpy(saved, Cwd, sizeof saved);
    const time64_t old = Browsetime;
    // Set before the lookup, since the current directory has to be found as of the new time. If it
    // is not there, the old time comes back and the directory is looked up once more to rebuild
    // the tree for it; 1 is returned if that fails too.
    Browsetime = when;
    entry *ep = createentries_follow(saved, 2);
    if (ep != nullptr) {
        msg_print(6497, 2, TO_OUT, "time changed to %s\n", STX_KIND_TIME, date_text(when));
        char path[BROWSE_PATH_SIZE];
        kp_strlcpy(path, entry_path(ep), sizeof path);
        return change_dir(path, Cwd);
    }
    msg_print(6496, 2, TO_ERR, "cannot browse %s as of `%s'\n", STX_KIND_TEXT, index_form(saved),
              STX_KIND_TIME, date_text(when));
    Browsetime = old;
    return createentries_follow(saved, 2) == nullptr ? 1 : 0;
}

static int cmd_debug(int argc, char **argv)
{
    if (argc > 2) return usage(argv);
    if (argc == 2) {
        // Only the first character is tested: -1 and x3 give the usage line, while 3x is read by
        // atoi as 3.
        if (!isdigit((unsigned char)argv[1][0])) return usage(argv);
        Debug = atoi(argv[1]);
    }
    if (Debug != 0)
        msg_print(6499, 2, TO_OUT, "debugging on at level %d\n", STX_KIND_INT, std::to_string(Debug).c_str());
    else
        msg_print(6498, 2, TO_OUT, "debugging off\n");
    return 0;
}

/* Unlinks ep from its sibling list (the link that points at it) and frees its subtree. */
static void drop_version(entry **link)
{
    entry *ep = *link;
    *link = ep->e_next;
    // Cut off before the free, so that freeing this entry cannot run on into the siblings behind
    // it.
    ep->e_next = nullptr;
    free_entries(&ep);
}

static int cmd_delete(int argc, char **argv)
{
    char cwd_name[BROWSE_PATH_SIZE];
    to_index_path(Cwd, cwd_name);
    // Without arguments the current directory is handled as if its name had been typed, through
    // the same conversions as any other name.
    char *here[] = {cwd_name};
    char **names = argc > 1 ? argv + 1 : here;
    int count = argc > 1 ? argc - 1 : 1;
    for (int i = 0; i < count && !Quit; i++) {
        char bp[BROWSE_PATH_SIZE], path[BROWSE_PATH_SIZE];
        to_browse_path(names[i], bp);
        absolute_path(bp, path);
        entry *first = find_entry(path, -1, 0);
        if (first == nullptr) {
            msg_print(6475, 2, TO_ERR, "%s is not on the recover list\n", STX_KIND_TEXT, names[i]);
            continue;
        }
        // Remembered because unmark_entry comes next; the last branch needs it to tell whether
        // there was anything to delete.
        const bool marked = (first->e_flags & E_MARKED) != 0;
        if (marked) unmark_entry(first);
        int later = 0;
        // Walks the siblings that are further versions of the same name. link is the pointer that
        // leads to the current one, so drop_version can unlink it without knowing its predecessor.
        // With versions saved at 300, 200 (marked) and 100 (unmarked), later becomes 2, the one of
        // 200 is freed and 300 then points to 100.
        entry **link = &first->e_next;
        int64_t prev = first->e_savetime;
        while (*link != nullptr && entry_namecmp(*link, first->e_name, 1) == 0 &&
               (*link)->e_savetime != prev) {
            entry *v = *link;
            later++;
            prev = v->e_savetime;
            if (v->e_flags & E_MARKED) {
                unmark_entry(v);
                drop_version(link);
            } else {
                // Only a version that stays moves the link on; after drop_version the link already
                // leads to the next one.
                link = &v->e_next;
            }
        }
        if (Browseops.bo_prune != nullptr)
            Browseops.bo_prune(first);
        else
            prune_entries(first);
        // With further versions present, marked or not, the first entry gives up its save time,
        // and on Unix its ids too, and is flagged partial before expand_ep is called on it.
        if (later > 0) {
            if (first->e_namespace == NS_UNIX) {
                entry_set_fsid(first, 0);
                entry_set_fileid(first, 0);
            }
            first->e_flags |= E_PARTIAL;
            first->e_savetime = 0;
            expand_ep(first, 1);
        } else if (!marked) {
            msg_print(6475, 2, TO_ERR, "%s is not on the recover list\n", STX_KIND_TEXT, names[i]);
        }
    }
    print_marked_count();
    return 0;
}

static int cmd_destination(int argc, char **argv)
{
    if (argc > 1) return usage(argv);
    // one message, so that the line is printed whole
    const char *head = render_string(6482, nullptr, "recover files into ");
    std::string text = head != nullptr ? head : "";
    if (Dest[0] == '\0') {
        const char *where = render_string(6483, nullptr, "their original location\n");
        text += where != nullptr ? where : "";
        msg_print(0, 2, TO_OUT, "%s", STX_KIND_TEXT, text.c_str());
        return 0;
    }
    char host[256] = "";
    // The buffer starts zeroed and its last byte is held back, so the name is terminated even if
    // it has to be cut.
    gethostname(host, sizeof host - 1);
    const bool local = recover_client == nullptr || strcasecmp(recover_client, host) == 0;
    const bool si = Recover.server_independent || get_bxr_t_varp()->si_mode;
    char shown[BROWSE_PATH_SIZE];
    // Dest is shown as a path of this host unless the recover is directed, or the client is
    // another host and an NDMP one in a run that uses the server. The NDMP question comes last so
    // that the cheaper tests can spare it.
    if (!Directed_recover && (local || si || is_client_ndmp(RecoverServer, recover_client) <= 0))
        native_to_index(Dest, shown);
    else
        to_index_path(Dest, shown);
    text += shown;
    msg_print(0, 2, TO_OUT, "%s\n", STX_KIND_TEXT, text.c_str());
    return 0;
}

static int cmd_list_files(int argc, char **argv)
{
    // The typed word may be an abbreviation, and the preset depends on the full name of the row.
    // ls_preset returns how many arguments it used up, or a negative value to refuse them;
    // browse_ls gets only the rest.
    const shell_command *c = lookup_quiet(argv[0], nullptr);
    const char *preset = c == &Dir_wide ? "dir/w" : c != nullptr ? c->name : argv[0];
    int used = ls_preset(preset, argc - 1, argv + 1);
    if (used < 0) return usage(argv);
    if (browse_ls(argc - 1 - used, argv + 1 + used, 0) == -1) return usage(argv);
    return 0;
}

static int cmd_quit(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    // A folder that relocate created is taken away again if no recover has succeeded since. rmdir
    // removes only an empty directory, so files in it are never lost here.
    if (Recover.dest_created && No_recover_yet && Dest[0] != '\0') {
        // The process may be standing in the folder to be removed, so it first goes back to where
        // it was when relocate ran; if that fails, the folder is left and the user is told.
        if (chdir(Relocate_cwd) != 0) {
            msg_print(6484, 2, TO_ERR,
                      "Warning: Could not change working directory to %s. to remove relocate directory %s\n",
                      STX_KIND_TEXT, Relocate_cwd, STX_KIND_TEXT, Dest);
        } else {
            char native[BROWSE_PATH_SIZE];
            to_index_path(Dest, native);
            const int err = rmdir(native) == 0 ? 0 : errno;
            // ENOENT means the folder is already gone, which counts as removed.
            if (err != 0 && err != ENOENT)
                msg_print(6485, 2, TO_ERR,
                          "Warning: \t\t\t\t\t\t\t\tCannot remove relocate directory '%s': Errno = %d\n",
                          STX_KIND_TEXT, Dest, STX_KIND_INT, std::to_string(err).c_str());
            else
                Recover.dest_created = 0;
        }
    }
    kp_catclose(nullptr);
    if (get_bxr_t_varp()->session_open) {
        ctxstatus_v2 status;
        err_free(bxr_end(&status));
    }
    // runcmdshell tests this right after the handler returns and leaves its loop.
    Quit = 1;
    return 0;
}

static int cmd_force(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    // cmd_noforce writes its own letter to the same field, so the later of the two commands
    // decides.
    asm_t_current()->overwrite_answer = 'Y';
    msg_print(6500, 2, TO_OUT, " will overwrite any existing files.\n");
    return 0;
}

static int cmd_noforce(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    if (Directed_recover) {
        msg_print(6502, 2, TO_ERR, "noforce is not allowed for directed recovers.\n");
        return 0;
    }
    asm_t_current()->overwrite_answer = 'r';
    msg_print(6501, 2, TO_OUT, "will not overwrite any existing files.\n");
    return 0;
}

static int cmd_help(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    render_help();
    msg_print(6477, 2, TO_ERR, "Available commands are:\n");
    for (const shell_command &c : Commands)
        if (c.help != nullptr) msg_print(0, 2, TO_ERR, "\t%s\n", STX_KIND_TEXT, c.help);
    msg_print(6478, 2, TO_ERR, "`filename' can be either a file or a directory\n");
    return 0;
}

/* The long form of list: each marked path listed as ll lists a single entry. */
static void list_long(const char *path)
{
    char word[BROWSE_PATH_SIZE];
    // browse_ls takes writable arguments, so the path is copied instead of casting its const away.
    kp_strlcpy(word, path, sizeof word);
    char *args[] = {word, nullptr};
    browse_ls(1, args, 0);
}

static int cmd_list(int argc, char **argv)
{
    // Mode 0 prints the count alone, 1 the short list and 2 the long one. Letters may be combined
    // and the last one decides: -lc ends at 0.
    int mode = 1;
    if (argc > 2) return usage(argv);
    if (argc == 2) {
        if (argv[1][0] != '-' || argv[1][1] == '\0') return usage(argv);
        for (const char *o = argv[1] + 1; *o != '\0'; o++) {
            if (*o == 'l')
                mode = 2;
            else if (*o == 's')
                mode = 1;
            else if (*o == 'c')
                mode = 0;
            else
                return usage(argv);
        }
    }
    if (Root != nullptr) {
        // Options left over from an earlier ls would otherwise shape this listing.
        ls_reset_options();
        if (mode == 2) {
            ls_preset("ll", 0, nullptr);
            ls_set_option('d');
            ls_set_option('S');
        }
        void (*saved)(const char *) = List_marked_collect;
        // The hook is shared, so list_long is installed just for this walk and the former function
        // is put back straight after it.
        List_marked_collect = list_long;
        if (mode != 0) list_marked(Root, mode);
        List_marked_collect = saved;
    }
    print_marked_count();
    return 0;
}

static int cmd_pwd(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    msg_print(0, 2, TO_ERR, "%s\n", STX_KIND_TEXT, index_form(Cwd));
    return 0;
}

/* The marks recovered onto the destination host by the recover program there. */
static int recover_directed(void)
{
    // With no tree nothing can be marked; this counts as success, so cmd_recover does not record
    // the job as failed.
    if (Root == nullptr) {
        msg_print(6476, 2, TO_ERR, "No files marked for recovery.\n");
        return 0;
    }
    if (mixed_ndmp_marks()) {
        msg_print(38679, 2, TO_ERR,
                  "Selecting both NDMP and non NDMP files in a recovery is not supported.\n");
        return -1;
    }
    errinfo *e = directed_recover(RecoverServer, recover_client, Recover.dest_host, Dest,
                                  itoitype(get_recover_itype()), (int)Root->e_namespace, Root, nullptr,
                                  nullptr, Directed_passphrases, asm_t_current()->norecover, Debug);
    if (e == nullptr) return 0;
    msg_post(MSG_DEST_STDERR, e);
    err_free(e);
    return -1;
}

// Picks the way to recover and carries it out. A directed recover for a client that is not NDMP
// goes to recover_directed; everything else passes prepare_recover, a check of the volumes and
// recover_retrieve. Returns 0 or -1, and cmd_recover hands that result on to the job record.
static int recover_marked(void)
{
    const bool si = Recover.server_independent != 0;
    // A server independent recover skips the NDMP lookup and, further down, the volume check, both
    // of which concern the backup server.
    const bool ndmp_client = !si && is_client_ndmp(RecoverServer, recover_client) > 0;
    if (!ndmp_client && Directed_recover) return recover_directed();
    if (!ndmp_client && has_marked_ndmp(Root)) {
        msg_print(38680, 2, TO_ERR, "One or more NDMP directories/files are selected for recovery.\n");
        msg_print(38681, 2, TO_ERR, "These files can only be recovered via directed file recovery\n");
        return -1;
    }
    std::vector<char> text(RECOVER_TEXT_SIZE, '\0');
    int ready = prepare_recover(text.data(), nullptr);
    // Printed before the result is tested, because prepare_recover may leave a text whether or not
    // it is ready.
    if (text[0] != '\0') msg_print(0, 2, TO_ERR, "%s", STX_KIND_TEXT, text.data());
    if (!ready) return -1;
    if (!si) {
        vallist names = nullptr;
        int status = 0;
        volumes_needed(Root, &names, &status);
        const char *title = render_string(3200, nullptr, "Volumes needed");
        std::string title_copy = title != nullptr ? title : "Volumes needed";
        // With no error or offline volume the report is only shown and the recover goes on, after
        // unmark_invalid_volumes has run over the marks. Otherwise the report carries a question,
        // and the user decides.
        if ((status & (VOL_ERROR | VOL_OFFLINE)) == 0) {
            char *report = format_volume_list(names, status, title_copy.c_str(), nullptr, nullptr);
            vallist_free(names);
            if (report == nullptr) return -1;
            msg_print(0, 2, TO_OUT, "%s", STX_KIND_TEXT, report);
            free(report);
            unmark_invalid_volumes(Root);
        } else {
            const char *q = render_string(3202, nullptr, "Proceed with recover command at this time?");
            std::string question = q != nullptr ? q : "";
            const char *y = render_string(428, nullptr, "y");
            std::string yes = y != nullptr ? y : "y";
            const char *s = render_string(0, nullptr, " [%s] ", STX_KIND_TEXT, yes.c_str());
            std::string suffix = s != nullptr ? s : "";
            char *report =
                format_volume_list(names, status, title_copy.c_str(), question.c_str(), suffix.c_str());
            vallist_free(names);
            if (report == nullptr) return -1;
            char *answer = prompt_line(report);
            free(report);
            // A bare return or end of input gives null and means go ahead; a no, or an answer
            // asm_check_answer does not accept, cancels before anything is requested.
            if (answer != nullptr && (!asm_check_answer(answer) || answer[0] == 'n' || answer[0] == 'N'))
                return -1;
        }
    }
    errinfo *e = recover_retrieve(Recover_stop_on_error, Recover.catch_signals);
    if (e == nullptr) {
        No_recover_yet = 0;
        return 0;
    }
    msg_print(67847, 2, TO_ERR, "Failed to recover files: %s\n", STX_KIND_ERRTEXT,
              e->text != nullptr ? e->text : "");
    err_free(e);
    return -1;
}

// Wraps recover_marked in the job record and the log: log opened, job started, files recovered,
// job ended, log closed. A failed start or end of the job is reported in verbose mode only and
// never stops the recover. The server independent form has neither log nor job.
static int cmd_recover(int argc, char **argv)
{
    if (argc > 1) return usage(argv);
    const bool si = Recover.server_independent != 0;
    int adhoc = 0;
    if (!si) {
        adhoc = open_adhoc_log(nullptr, 0) == 0;
        errinfo *e = recover_job_start(RecoverServer);
        if (e != nullptr) {
            if (Vflag)
                msg_print(73094, 2, TO_ERR, "Warning: Failed to initialize recover job with bxrjobd: %s\n",
                          STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
            err_free(e);
        }
        if (adhoc) set_adhoc_output_path(0);
    }
    int result = recover_marked();
    if (!si) {
        errinfo *e = recover_job_end(result != 0);
        if (e != nullptr) {
            if (Vflag)
                msg_print(80318, 2, TO_ERR, "Encountered an error finalizing recover job: %s\n",
                          STX_KIND_ERRTEXT, e->text != nullptr ? e->text : "");
            err_free(e);
        }
        // Runs only if open_adhoc_log succeeded above, and comes last so that messages about the
        // end of the job are written before it.
        if (adhoc) adhoc_log_exit_handler();
    }
    return result;
}

/* The typed relocation directory in browse form into bp. */
static void relocation_path(const char *typed, char *bp)
{
    const bool si = Recover.server_independent || get_bxr_t_varp()->si_mode;
    // A path for an NDMP client is copied as typed. A directed recover reads it through
    // nt_to_browse, for a Windows client after conversion to UTF-8 if both steps succeed, and
    // otherwise the path is taken as one of this host.
    if (!si && is_client_ndmp(RecoverServer, recover_client) > 0) {
        kp_strlcpy(bp, typed, BROWSE_PATH_SIZE);
    } else if (Directed_recover) {
        char utf[BROWSE_PATH_SIZE], mbs[BROWSE_PATH_SIZE];
        const char *from = typed;
        if (get_client_namespace() == NS_WIN && containsMBT(typed) &&
            kp_mbts_to_mbs(mbs, typed, sizeof mbs, nullptr) == 0 &&
            kp_mbs_to_utf8s(utf, mbs, sizeof utf, nullptr) == 0)
            from = utf;
        nt_to_browse(from, bp);
    } else {
        native_to_browse(typed, bp);
    }
}

static int cmd_relocate(int argc, char **argv)
{
    if (argc > 2) return usage(argv);
    std::string typed;
    if (argc == 2) {
        typed = argv[1];
    } else {
        msg_print(6479, 2, TO_OUT, "<return> will recover files into their original location\n");
        const char *a = prompt_line(render_string(6480, nullptr, "New destination directory: "));
        typed = a != nullptr ? a : "";
    }
    // Taken before set_relocation runs, as cmd_quit needs the folder the process was in before the
    // relocation. An empty string records that it could not be read.
    if (getcwd(Relocate_cwd, sizeof Relocate_cwd) == nullptr) Relocate_cwd[0] = '\0';
    // Repeats until set_relocation accepts a folder. A bare return or end of input gives an empty
    // name, which by the prompt text stands for the original location.
    for (;;) {
        char bp[BROWSE_PATH_SIZE];
        relocation_path(typed.c_str(), bp);
        if (set_relocation(bp) == 0) return 0;
        // strerror still shows the error of set_relocation, so no call that may change errno can
        // be put between the two.
        msg_print(43647, 2, TO_ERR, "Unable to relocate to %s: %s\n", STX_KIND_TEXT, bp, STX_KIND_ERRTEXT,
                  strerror(errno));
        const char *a = prompt_line(render_string(6480, nullptr, "New destination directory: "));
        typed = a != nullptr ? a : "";
    }
}

static int cmd_verbose(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    if (Vflag) {
        Vflag = 0;
        msg_print(6486, 2, TO_OUT, "verbose mode off\n");
    } else {
        Vflag = 1;
        msg_print(6487, 2, TO_OUT, "verbose mode on\n");
    }
    return 0;
}

/* Asks whether more versions are wanted: 0 when the answer begins with n or q. */
static int more_versions(const char *shown)
{
    const char *q = render_string(6491, nullptr, "Display more versions of `%s' [y]? ", STX_KIND_TEXT, shown);
    const std::string question = q != nullptr ? q : "";
    const char *answer = prompt_line(question.c_str());
    // Only n or q stops; a bare return, end of input and any other answer go on. prompt_line never
    // returns an empty line, so strchr is not asked for the terminator, which it would find.
    if (answer != nullptr && strchr("nNqQ", answer[0]) != nullptr) {
        msg_print(0, 2, TO_OUT, "\n");
        return 0;
    }
    return 1;
}

static void report_versions(const char *name)
{
    char bp[BROWSE_PATH_SIZE], path[BROWSE_PATH_SIZE];
    to_browse_path(name, bp);
    entry *ep = createentries_any(bp, 1);
    // A name that is unknown at the current browse time may still have versions at other times, so
    // a failed lookup is no error here; the path is then built from the typed name.
    if (ep != nullptr) {
        if (ep->e_flags & E_PARTIAL) {
            if (ep->e_type & ET_ACL)
                msg_print(6493, 2, TO_ERR, "%s: Permission denied (has acl)\n", STX_KIND_TEXT, name);
            else
                msg_print(6494, 2, TO_ERR, "%s: Permission denied\n", STX_KIND_TEXT, name);
            return;
        }
        kp_strlcpy(path, entry_path(ep), sizeof path);
    } else {
        absolute_path(name, path);
        size_t n = strlen(name), p = strlen(path);
        // A slash typed at the end is put back if the canonical form lost it. The size test leaves
        // room for both the slash and the terminator.
        if (n > 0 && name[n - 1] == '/' && p > 0 && path[p - 1] != '/' && p + 1 < sizeof path)
            strcat(path, "/");
    }
    char shown[BROWSE_PATH_SIZE];
    to_index_path(path, shown);
    int nothing = 0;
    entry *list = get_versions(path, 2147483647, 10, &nothing);
    if (list == nullptr) {
        msg_print(6488, 2, TO_ERR, "No versions of `%s' found in index\n", STX_KIND_TEXT, shown);
        return;
    }
    msg_print(6489, 2, TO_OUT, "\nVersions of `%s':\n\n", STX_KIND_TEXT, shown);
    int lines = 0;
    for (entry *v = list; v != nullptr && !Quit; v = v->e_next) {
        msg_print(0, 2, TO_OUT, "%s\n", STX_KIND_TEXT, ls_line(v));
        msg_print(18349, 2, TO_OUT, "     save time:  %-50s\n      location:  %s\n\n", STX_KIND_TIME,
                  date_text(v->e_savetime), STX_KIND_TEXT, v->e_location != nullptr ? v->e_location : "");
        lines += 4;
        // Each version takes four lines. Four of them make 16 and run on; the fifth makes 20 and
        // brings the question, as does the last of the fetched run whatever the count.
        if (lines <= 16 && v->e_next != nullptr) continue;
        lines = 0;
        if (!more_versions(shown)) break;
        if (v->e_next == nullptr) {
            // One second before the last version shown, so that it is not fetched again: after a
            // save time of 1000 the next run is asked for up to 999.
            entry *next = get_versions(path, v->e_savetime - 1, 10, &nothing);
            if (next == nullptr) break;
            // Chained to the end of the same list, so the loop walks straight on into the new run
            // and the one free at the end covers all runs.
            v->e_next = next;
        }
        /* every further run of versions gets its own header */
        msg_print(6492, 2, TO_OUT, "\nVersions of `%s' earlier than %s:\n\n", STX_KIND_TEXT, shown,
                  STX_KIND_TIME, date_text(v->e_savetime));
    }
    free_version_list(list);
}

static int cmd_versions(int argc, char **argv)
{
    ls_preset("ll", 0, nullptr);
    // At any debug level above zero the long form gets the i option as well.
    if (Debug > 0) ls_set_option('i');
    if (argc < 2) {
        char here[BROWSE_PATH_SIZE];
        kp_strlcpy(here, Cwd, sizeof here);
        // The name lies in the static buffer of index_form; report_versions must therefore not
        // call index_form while it still uses the name.
        report_versions(index_form(here));
    }
    for (int i = 1; i < argc && !Quit; i++)
        report_versions(argv[i]);
    return 0;
}

static int cmd_volumes(int argc, char **argv)
{
    vallist names = nullptr;
    int status = 0;
    if (argc < 2) {
        if (Root != nullptr) volumes_needed(Root, &names, &status);
    }
    // Volumes of all named entries gather in one list and one status, so a single report covers
    // them. A name that is not in the tree is reported and the others still count.
    for (int i = 1; i < argc; i++) {
        char bp[BROWSE_PATH_SIZE], path[BROWSE_PATH_SIZE];
        to_browse_path(argv[i], bp);
        absolute_path(bp, path);
        entry *ep = find_entry(path, 0, 0);
        if (ep == nullptr) {
            const char *t = render_string(6508, nullptr, "%s not marked for recovery%s%s\n", STX_KIND_TEXT,
                                          argv[i], STX_KIND_TEXT, "", STX_KIND_TEXT, "");
            std::string text = t != nullptr ? t : "";
            err_accrue(text.c_str());
            msg_print(0, 2, TO_ERR, "%s", STX_KIND_TEXT, text.c_str());
            continue;
        }
        volumes_needed(ep, &names, &status);
    }
    const char *title = render_string(3200, nullptr, "Volumes needed");
    std::string title_copy = title != nullptr ? title : "Volumes needed";
    if (names != nullptr) {
        char *report = format_volume_list(names, status, title_copy.c_str(), nullptr, nullptr);
        if (report != nullptr && report[0] != '\0') msg_print(0, 2, TO_OUT, "%s", STX_KIND_TEXT, report);
        free(report);
    }
    vallist_free(names);
    return 0;
}
