// The masking of password values in command lines before they are traced:
// the input is a line, a secret, and a place and form in which the secret is
// put into the line (plain, tab-separated, quoted with blanks inside, half
// quoted, with escaped quotes). A line the masking accepts holds no byte of
// the secret where it was put, and masking only ever turns bytes into 'x'.
#include "bxr/lib/storage/cmdutil.h"
#include "fuzz/fuzzinput.h"

#include <ctype.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Masking changes no length and turns bytes only into 'x'.
void only_x(const std::string &before, const std::string &after)
{
    kpfuzz::check(before.size() == after.size(), "length kept");
    for (size_t i = 0; i < before.size(); i++)
        kpfuzz::check(before[i] == after[i] || after[i] == 'x', "only 'x' written");
}

// The secret's bytes as a value can carry them: the shell's own syntax
// (blanks, quotes, the backslash) and NUL become letters; everything else,
// printable or not, stays.
std::string secret_of(const std::string &text)
{
    std::string s;
    for (unsigned char c : text)
        s += c == 0 || isspace(c) || c == '"' || c == '\'' || c == '\\' ? (char)('a' + c % 26) : (char)c;
    if (s.empty()) s = "s3cret";
    return s;
}

// A line being built, with the places of the secret's bytes in it.
struct planted {
    std::string line;
    std::vector<size_t> secret;
    void text(const std::string &t) { line += t; }
    void secretpart(const std::string &t)
    {
        for (char c : t) {
            secret.push_back(line.size());
            line += c;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t form = in.byte();
    uint8_t where = in.byte();
    std::string line = in.text();
    std::string rest = in.text();
    std::string secret = secret_of(in.text());

    // Each routine alone, over the line as given.
    for (int fn = 0; fn < 4; fn++) {
        std::string m = line;
        if (fn == 0) replace_arg(&m[0], "-p ");
        if (fn == 1) replace_arg_ex(&m[0], "--password", '=');
        if (fn == 2) mask_cmdline_passwords(&m[0]);
        if (fn == 3) replace_arg(&m[0], rest.c_str());
        only_x(line, m);
    }

    // The secret put into the line in one of the forms a shell reads as one value.
    size_t at = line.empty() ? 0 : where % (line.size() + 1);
    size_t half = secret.size() / 2;
    std::string a = secret.substr(0, half), b = secret.substr(half);
    planted p;
    p.text(line.substr(0, at) + " ");
    switch (form % 17) {
    case 0:
        p.text("-p "), p.secretpart(secret);
        break;
    case 1:
        p.text("-p\t"), p.secretpart(secret);
        break;
    case 2:
        p.text("--password="), p.secretpart(secret);
        break;
    case 3:
        p.text("--password "), p.secretpart(secret);
        break;
    case 4:
        p.text("--password\t \t"), p.secretpart(secret);
        break;
    case 5:
        p.text("X_PASSWORD="), p.secretpart(secret);
        break;
    case 6:
        p.text("db_password="), p.secretpart(secret);
        break;
    case 7:
        p.text("-p \""), p.secretpart(a), p.secretpart(" "), p.secretpart(b), p.text("\"");
        break;
    case 8:
        p.text("-p '"), p.secretpart(a), p.secretpart(" \""), p.secretpart(b), p.text("'");
        break;
    case 9:
        p.text("--password="), p.secretpart(a), p.text("\""), p.secretpart(b + " "), p.text("\"");
        break;
    case 10:
        p.text("--password="), p.secretpart(a), p.text("\""), p.secretpart(b);
        break;
    case 11:
        p.text("--password=\""), p.secretpart(a + "\\\"" + b), p.text("\"");
        break;
    case 12:
        p.text("-p  "), p.secretpart(a + "\\ " + b);
        break;
    case 13:
        p.text("MY_SECRET="), p.secretpart(secret);
        break;
    case 14:
        p.text("X_CREDENTIAL="), p.secretpart(secret);
        break;
    case 15:
        p.text("-p"), p.secretpart(secret);
        break;
    default:
        p.text("--password='"), p.secretpart(a + "\\"), p.text("'"), p.secretpart(b);
        break;
    }
    p.text(" " + line.substr(at));
    std::string m = p.line;
    int ok = mask_cmdline_passwords(&m[0]);
    only_x(p.line, m);
    if (ok)
        for (size_t i : p.secret)
            kpfuzz::check(m[i] == 'x', "no byte of the secret survives");
    return 0;
}
