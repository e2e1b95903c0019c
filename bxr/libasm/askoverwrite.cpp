#include "bxr/libasm/askoverwrite.h"

#include "bxr/libasm/asm_t.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/types.h>

namespace
{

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

char readReplies(FILE *in, bool prompt, FILE *out)
{
    char *line = nullptr;
    size_t size = 0;
    char reply = 'E';
    for (;;) {
        if (prompt) {
            fputs("overwrite (n, y, N, Y) ? ", out);
            fflush(out);
        }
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

} // namespace

extern "C" {

void set_conflict_answer_file(const char *path)
{
    answerFile() = path != nullptr ? path : "";
    answerOffset() = 0;
}

char ask_overwrite(const char *text)
{
    fprintf(stderr, "*!*!* File Conflict *!*!* %s\n", text != nullptr ? text : "");
    fflush(stderr);
    if (!answerFile().empty()) {
        FILE *in = fopen(answerFile().c_str(), "r");
        if (in == nullptr) return 'E';
        char reply = 'E';
        if (fseek(in, answerOffset(), SEEK_SET) == 0) reply = readReplies(in, false, nullptr);
        answerOffset() = ftell(in);
        fclose(in);
        return reply;
    }
    FILE *tty = fopen("/dev/tty", "r+");
    if (tty == nullptr) return 'E';
    char reply = readReplies(tty, true, tty);
    fclose(tty);
    return reply;
}

int asm_check_answer(char *line)
{
    if (line == nullptr) {
        msg_print(4837, 55000, MSG_DEST_STDERR, "unknown response `%s'\n", STX_KIND_TEXT, "");
        return 0;
    }
    if (strcmp(line, "\n") == 0) {
        // the thread's conflict answer is the default; rename when none is set
        char d = asm_t_current()->overwrite_answer;
        line[0] = d != 0 && strchr("NORYnory", d) != nullptr ? d : 'r';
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
}
