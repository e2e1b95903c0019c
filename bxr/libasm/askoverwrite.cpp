#include "bxr/libasm/askoverwrite.h"

#include <stdio.h>
#include <string.h>
#include <string>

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

bool validReply(const char *line)
{
    return strchr("nyNY", line[0]) != nullptr && line[0] != '\0' && (line[1] == '\n' || line[1] == '\0');
}

char readReplies(FILE *in, bool prompt, FILE *out)
{
    char line[256];
    for (;;) {
        if (prompt) {
            fputs("overwrite (n, y, N, Y) ? ", out);
            fflush(out);
        }
        if (fgets(line, sizeof line, in) == nullptr) return 'E';
        if (validReply(line)) return line[0];
    }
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
}
