// Option texts as users and callers give them: the first byte picks the
// source, the rest is the text. Even: a command line, its arguments
// separated by NUL bytes; odd: one string cut at the separator in the second
// byte (a NUL there means ','). The arguments go to the engine's complete
// option set as a full pass, followed by a value for its first secret
// option; the record of what was given never shows that value.
#include "fuzz/optionset.h"
#include "quillet/base/memman.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memman::init(0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t mode = in.byte();
    kpfuzz::slotguard slots;
    kpfuzz::optionset *set = new kpfuzz::optionset();
    std::string secret = set->secretprefix() + kpfuzz::secretmarker;
    std::vector<std::string> texts;
    if ((mode & 1) == 0) {
        texts.push_back("quillet");
        while (in.left() > 0 && texts.size() < 64)
            texts.push_back(in.text());
        bool check = kpfuzz::markerfree(texts);
        texts.push_back(secret);
        std::vector<const char *> argv;
        for (const std::string &t : texts)
            argv.push_back(t.c_str());
        argv.push_back(nullptr);
        set->parsecommandline((int)texts.size(), argv.data(), ustring());
        if (check)
            kpfuzz::check(strstr(set->commandline().c_str(), kpfuzz::secretmarker) == nullptr,
                          "the command line record hides the secret");
    } else {
        char separator = (char)in.byte();
        if (separator == 0) separator = ',';
        std::string text = in.rest();
        texts.push_back(text);
        set->parsestring(ustring(text.data(), (int)text.size()), separator);
        set->setflag(ustring(secret.c_str()), ustring(), true);
        if (kpfuzz::markerfree(texts))
            kpfuzz::check(strstr(set->cmdline.c_str(), kpfuzz::secretmarker) == nullptr,
                          "the record hides the secret");
    }
    delete set;
    return 0;
}
