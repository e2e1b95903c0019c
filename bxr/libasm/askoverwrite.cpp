#include "bxr/libasm/askoverwrite.h"

#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

namespace
{

const char Tty[] = "/dev/tty";
const char Banner[] = "*!*!* File Conflict *!*!* ";
constexpr int LineMax = 256;

// The terminal's streams, opened on first use and kept; each prompt keeps
// its own pair, as a question and its answer belong to one of them.
struct terminal {
    FILE *in = nullptr, *out = nullptr;
    bool open()
    {
        if (in != nullptr) return true;
        in = fopen(Tty, "r");
        if (in != nullptr) out = fopen(Tty, "w");
        if (out == nullptr) {
            close();
            msg_print(4838, 15000, MSG_DEST_STDERR, "cannot open %s\n", STX_KIND_PATH, Tty);
            return false;
        }
        setvbuf(out, nullptr, _IONBF, 0);
        return true;
    }
    void close()
    {
        if (in != nullptr) fclose(in);
        if (out != nullptr) fclose(out);
        in = out = nullptr;
    }
};

std::mutex Tty_lock;
terminal Conflict_tty, Overwrite_tty, Password_tty;

std::string &answerFile()
{
    static std::string path;
    return path;
}

// Offset in the answer file of the next reply: each question takes the next line.
long &answerOffset()
{
    static long offset = 0;
    return offset;
}

// A reply is one of the letters alone on its line: the end of a longer line
// or a letter before a NUL byte is no answer.
bool validReply(const char *line, ssize_t len)
{
    if (len < 1 || len > 2 || (len == 2 && line[1] != '\n')) return false;
    return line[0] != '\0' && strchr("nyNY", line[0]) != nullptr;
}

char readReplies(FILE *in)
{
    char *line = nullptr;
    size_t size = 0;
    char reply = 'E';
    for (;;) {
        ssize_t len = getline(&line, &size, in);
        if (len < 0) break;
        if (validReply(line, len)) {
            reply = line[0];
            break;
        }
    }
    free(line);
    return reply;
}

// Holds the thread's prompt mutex, when it has one and it can be taken.
struct prompt_lock {
    kp_mutex *m;
    explicit prompt_lock(asm_t *t) : m((kp_mutex *)t->prompt_mutex)
    {
        if (m != nullptr && kp_mutex_lock(m) != 0) m = nullptr;
    }
    ~prompt_lock()
    {
        if (m != nullptr) kp_mutex_unlock(m);
    }
};

char default_answer(const asm_t *t)
{
    char d = t->overwrite_answer;
    return d != 0 && strchr("NORYnory", d) != nullptr ? d : 'r';
}

// The answer stream's part of both prompts: 'E' once it ends or cannot be
// written to, and then it is closed for good. Returns 0 without a stream.
char from_answer_stream(asm_t *t, const char *file)
{
    FILE *in = (FILE *)t->prompt_input;
    if (in == nullptr) return 0;
    char line[LineMax];
    for (;;) {
        if (fprintf(stderr, "%s%s\n", Banner, file) < 0 || fflush(stderr) != 0) {
            if (Debug >= 1) debugprintf("EOF on fprintf & fflush\n");
            break;
        }
        if (fgets(line, sizeof line, in) == nullptr) {
            if (Debug >= 1) debugprintf("NULL on Cfp fgets\n");
            break;
        }
        if (asm_check_answer(line)) return line[0];
    }
    fclose(in);
    t->prompt_input = nullptr;
    return 'E';
}

// The localised text of an answer letter (its one-letter answer message).
const char *answer_text(char c)
{
    static const struct {
        char letter;
        int msgid;
    } texts[] = {{'Y', 429}, {'y', 428}, {'N', 423}, {'n', 422}, {'R', 427}, {'r', 426}, {'O', 97647}, {'o', 97648}};
    for (const auto &x : texts)
        if (x.letter == c) {
            char form[2] = {c, '\0'};
            return render_string(x.msgid, nullptr, form);
        }
    msg_print(38633, 52000, MSG_DEST_STDERR, "I18N of Interactflag unknown flag %c\n", STX_KIND_TEXT,
              std::string(1, c).c_str());
    return nullptr;
}

// Shows prompt and reads a line from the terminal with echo off (turned off
// before the prompt shows), restoring the terminal's modes on every road.
// The line without its end, or false at the end of input.
bool read_quietly(terminal &tty, const char *prompt, char *buf, size_t size)
{
    int fd = fileno(tty.in);
    struct termios saved;
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
        tcsetattr(fd, TCSANOW, &quiet);
    }
    if (prompt != nullptr) fputs(prompt, tty.out);
    bool got = fgets(buf, (int)size, tty.in) != nullptr;
    if (restore) tcsetattr(fd, TCSANOW, &saved);
    fputc('\n', tty.out);
    if (!got) {
        buf[0] = '\0';
        return false;
    }
    buf[strcspn(buf, "\r\n")] = '\0';
    return true;
}

void wipe(volatile char *p, size_t n)
{
    while (n-- > 0)
        *p++ = 0;
}

} // namespace

extern "C" {

char asm_conflict_prompt(const char *file)
{
    asm_t *t = get_asm_t_varp();
    prompt_lock hold(t);
    if (file == nullptr) file = "";
    if (char got = from_answer_stream(t, file)) return got;
    std::lock_guard<std::mutex> tty_hold(Tty_lock);
    if (!Conflict_tty.open()) return 'E';
    char d = default_answer(t);
    const char *shown = answer_text(d);
    std::string dtext = shown != nullptr ? shown : std::string(1, d);
    char line[LineMax];
    for (;;) {
        const char *prompt =
            render_string(39585, nullptr, "%s file exists, overwrite (n, y, N, Y) or rename (r, R) [%s]? ",
                          STX_KIND_PATH, file, STX_KIND_TEXT, dtext.c_str());
        if (prompt != nullptr) fputs(prompt, Conflict_tty.out);
        if (fgets(line, sizeof line, Conflict_tty.in) == nullptr) {
            Conflict_tty.close();
            return 'E';
        }
        // One character and the line's end; an empty line takes the default.
        if (strcmp(line, "\n") == 0) return d;
        if (line[0] != '\0' && line[1] == '\n' && line[2] == '\0' && asm_check_answer(line)) return line[0];
    }
}

char asm_overwrite_prompt(const char *file)
{
    asm_t *t = get_asm_t_varp();
    prompt_lock hold(t);
    if (file == nullptr) file = "";
    if (char got = from_answer_stream(t, file)) return got;
    std::lock_guard<std::mutex> tty_hold(Tty_lock);
    if (!Overwrite_tty.open()) return 'E';
    char line[LineMax];
    for (;;) {
        const char *prompt = render_string(145172, nullptr, "overwrite (n, y, N, Y) ? ");
        if (prompt != nullptr) fputs(prompt, Overwrite_tty.out);
        if (fgets(line, sizeof line, Overwrite_tty.in) == nullptr) {
            Overwrite_tty.close();
            return 'E';
        }
        if (validReply(line, (ssize_t)strlen(line)) && line[1] == '\n') return line[0];
    }
}

void set_conflict_answer_file(const char *path)
{
    answerFile() = path != nullptr ? path : "";
    answerOffset() = 0;
}

char ask_overwrite(const char *text)
{
    if (text == nullptr) text = "";
    if (answerFile().empty()) {
        // With an answer stream the prompt shows the question before each reply it reads.
        if (get_asm_t_varp()->prompt_input == nullptr) {
            fprintf(stderr, "%s%s\n", Banner, text);
            fflush(stderr);
        }
        return asm_overwrite_prompt(text);
    }
    fprintf(stderr, "%s%s\n", Banner, text);
    fflush(stderr);
    FILE *in = fopen(answerFile().c_str(), "r");
    if (in == nullptr) return 'E';
    char reply = 'E';
    if (fseek(in, answerOffset(), SEEK_SET) == 0) reply = readReplies(in);
    answerOffset() = ftell(in);
    fclose(in);
    return reply;
}

int asm_check_answer(char *line)
{
    if (line == nullptr) {
        msg_print(4837, 55000, MSG_DEST_STDERR, "unknown response `%s'\n", STX_KIND_TEXT, "");
        return 0;
    }
    if (strcmp(line, "\n") == 0) {
        line[0] = default_answer(asm_t_current());
        line[1] = '\0';
    }
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    static const struct {
        int msgid;
        const char *letter;
    } answers[] = {{429, "Y"}, {428, "y"}, {423, "N"}, {422, "n"}, {427, "R"}, {426, "r"}, {97647, "O"}, {97648, "o"}};
    for (const auto &a : answers) {
        const char *localised = render_string(a.msgid, nullptr, a.letter);
        if (localised != nullptr && text == localised) {
            line[0] = a.letter[0];
            return 1;
        }
    }
    if (line[0] != '\0' && strchr("NORYnory", line[0]) != nullptr) return 1;
    msg_print(4837, 55000, MSG_DEST_STDERR, "unknown response `%s'\n", STX_KIND_TEXT, text.c_str());
    return 0;
}

void asm_set_pw_hooks(const asm_pw_hooks *hooks)
{
    asm_t *t = get_asm_t_varp();
    if (hooks == nullptr) {
        free(t->pw_hooks);
        t->pw_hooks = nullptr;
        return;
    }
    if (hooks == t->pw_hooks) return;
    if (t->pw_hooks == nullptr) {
        t->pw_hooks = (asm_pw_hooks *)calloc(1, sizeof *t->pw_hooks);
        if (t->pw_hooks == nullptr) return;
    }
    *t->pw_hooks = *hooks;
}

int asm_read_password(char *buf, int size, const char *file)
{
    asm_t *t = get_asm_t_varp();
    if (t->pw_hooks != nullptr && t->pw_hooks->read_password != nullptr)
        return t->pw_hooks->read_password(buf, size, file);
    if (buf == nullptr || size <= 0) return 0;
    buf[0] = '\0';
    std::lock_guard<std::mutex> tty_hold(Tty_lock);
    if (!Password_tty.open()) return 0;
    char line[LineMax];
    size_t n = 0;
    for (;;) {
        const char *prompt = file != nullptr
                                 ? render_string(32158, nullptr, "Password for file %s: ", STX_KIND_PATH, file)
                                 : render_string(4841, nullptr, "Password to encode: ");
        bool got = read_quietly(Password_tty, prompt, line, sizeof line);
        n = strlen(line);
        if (!got || n == 0 || file != nullptr || n >= 5) break;
        wipe(line, sizeof line);
        const char *warn = render_string(4842, nullptr, "Password should be at least %d characters\n", STX_KIND_INT, "5");
        if (warn != nullptr) fputs(warn, Password_tty.out);
    }
    if (n >= (size_t)size) n = (size_t)size - 1;
    memcpy(buf, line, n);
    buf[n] = '\0';
    wipe(line, sizeof line);
    return (int)n;
}

void asm_wrong_password(const char *file)
{
    asm_t *t = get_asm_t_varp();
    if (t->pw_hooks != nullptr && t->pw_hooks->wrong_password != nullptr) {
        t->pw_hooks->wrong_password(file);
        return;
    }
    msg_print(32159, 15013, MSG_DEST_STDERR, "Incorrect password for file %s\n", STX_KIND_PATH,
              file != nullptr ? file : "");
}
}
