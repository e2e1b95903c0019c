// The masking of password values in command lines before they are traced:
// the input is a line and a place and form in which a secret is put into it.
// A line the masking accepts holds no byte of the secret, and masking only
// ever turns bytes into 'x'.
#include "bxr/lib/storage/cmdutil.h"
#include "fuzz/fuzzinput.h"

#include <string.h>
#include <string>

namespace
{

const char SECRET_BYTE = '\x01';

// Masking changes no length and turns bytes only into 'x'.
void only_x(const std::string &before, const std::string &after)
{
    kpfuzz::check(before.size() == after.size(), "length kept");
    for (size_t i = 0; i < before.size(); i++)
        kpfuzz::check(before[i] == after[i] || after[i] == 'x', "only 'x' written");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t form = in.byte();
    uint8_t where = in.byte();
    std::string line = in.text();
    std::string rest = in.text();

    // Each routine alone, over the line as given.
    for (int fn = 0; fn < 3; fn++) {
        std::string m = line;
        if (fn == 0) replace_arg(&m[0], "-p ");
        if (fn == 1) replace_arg_ex(&m[0], "--password", '=');
        if (fn == 2) mask_cmdline_passwords(&m[0]);
        only_x(line, m);
    }

    // The secret's bytes occur nowhere else.
    std::string clean;
    for (char c : line + rest)
        if (c != SECRET_BYTE) clean += c;
    static const char *const forms[] = {"-p ",          "--password=", "--password ",   "X_PASSWORD=",
                                        "db_password=", "-p \"",       "--password=\"", "--password  "};
    std::string secret(1 + where % 7, SECRET_BYTE);
    size_t at = clean.empty() ? 0 : where % (clean.size() + 1);
    std::string full = clean.substr(0, at) + " " + forms[form % 8] + secret + " " + clean.substr(at);
    std::string m = full;
    int ok = mask_cmdline_passwords(&m[0]);
    only_x(full, m);
    if (ok) kpfuzz::check(m.find(SECRET_BYTE) == std::string::npos, "no byte of the secret survives");
    return 0;
}
