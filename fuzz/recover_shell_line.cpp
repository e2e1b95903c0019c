// Lines typed at the recover shell's prompt: the input is one line (cut at
// the prompt's 8191 bytes) split by the tokenizer and then by the command
// parser, whose pattern words are expanded over a small browse tree. Every
// word stays within its buffer, the argument vector ends with its null entry
// and holds owned copies, and nothing leaks; the commands themselves are not
// run.
#include "bxr/browser/recovershell.h"

#include "bxr/browser/browsetree.h"
#include "bxr/lib/bxr_varp.h"
#include "fuzz/fuzzinput.h"

#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

// The entries made at start are the index; any other path is not in it.
entry *lookup(char *, entry *ep)
{
    if (ep->e_savetime != 0) return ep;
    if (ep->e_parent == nullptr) freeentry(ep);
    return nullptr;
}

entry *add(entry *dir, const char *path, int type)
{
    entry *ep = newentry();
    direntname(path, ep);
    ep->e_type = (uint64_t)type;
    ep->e_savetime = 100;
    return dir != nullptr ? dirsortadd(dir, ep) : ep;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_client_namespace(NS_UNIX);
    Browseops = browse_ops{};
    Browseops.bo_lookup = lookup;
    Browsetime = 200;
    Root = add(nullptr, "/", ET_DIR);
    entry *home = add(Root, "/home/", ET_DIR);
    add(home, "/home/a b", ET_REG);
    add(home, "/home/f.txt", ET_REG);
    add(home, "/home/.hidden", ET_REG);
    entry *sub = add(home, "/home/sub/", ET_DIR);
    add(sub, "/home/sub/g.txt", ET_REG);
    strcpy(Cwd, "/home");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line((const char *)data, size < SHELL_LINE_SIZE - 1 ? size : SHELL_LINE_SIZE - 1);
    line.resize(strnlen(line.c_str(), line.size()));

    const char *cursor = line.c_str();
    char word[64];
    int pattern = 0;
    for (int r; (r = shell_next_word(&cursor, word, sizeof word, &pattern)) == SHELL_WORD;) {
        kpfuzz::check(strlen(word) < sizeof word, "a word stays within its buffer");
        kpfuzz::check(word[0] != '\0', "an empty word is no word");
        kpfuzz::check(cursor >= line.c_str() && cursor <= line.c_str() + line.size(), "the cursor stays on the line");
    }

    int argc = -1;
    char **argv = nullptr;
    const shell_command *cmd = parse_command_line(line.c_str(), &argc, &argv);
    if (cmd == nullptr) {
        kpfuzz::check(argv == nullptr && argc == 0, "a dropped line leaves no arguments");
        return 0;
    }
    kpfuzz::check(argc >= 1 && argv != nullptr && argv[argc] == nullptr, "the vector ends with its null entry");
    for (int i = 0; i < argc; i++)
        kpfuzz::check(argv[i] != nullptr, "every argument is a copy");
    free_command_args(argc, argv);
    return 0;
}
