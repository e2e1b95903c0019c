// The conflict-answer file of the recover shell as the overwrite question
// reads it: the input is the file. Each question takes the next line that is
// one of n, y, N, Y alone, in file order, and the end answers 'E'; every line
// also goes through the answer check of the interactive shell.
#include "bxr/libasm/askoverwrite.h"
#include "fuzz/fuzzinput.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::string Path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/fuzz-askoverwrite-XXXXXX";
    kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder");
    Path = std::string(tmpl) + "/answers";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string file((const char *)data, size);
    kpfuzz::writefile(Path, file);
    // What the file answers: its lines that are one letter alone.
    std::string want;
    std::vector<std::string> lines;
    for (size_t at = 0; at < file.size();) {
        size_t nl = file.find('\n', at);
        std::string line = file.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        lines.push_back(line);
        if (line.size() == 1 && strchr("nyNY", line[0]) != nullptr && line[0] != '\0') want += line[0];
        at = nl == std::string::npos ? file.size() : nl + 1;
    }
    set_conflict_answer_file(Path.c_str());
    std::string got;
    for (size_t i = 0; i <= want.size(); i++) {
        char a = ask_overwrite("/data/f");
        if (a == 'E') break;
        got += a;
    }
    kpfuzz::check(got == want, "the answers are the file's lone letters in order");
    kpfuzz::check(ask_overwrite("/data/f") == 'E', "the end of the file answers E");
    set_conflict_answer_file(nullptr);
    for (size_t i = 0; i < lines.size() && i < 64; i++) {
        std::vector<char> line(lines[i].begin(), lines[i].end());
        line.push_back('\n');
        line.push_back('\0');
        if (asm_check_answer(line.data()))
            kpfuzz::check(strchr("NORYnory", line[0]) != nullptr, "an accepted answer is a known letter");
    }
    return 0;
}
