// What coded error alerts take from outside: a command line (the first byte
// gives how many NUL-separated arguments follow), then a key and name and
// value pairs for an alert, which is written as the general error file. The
// command line never shows a secret argument's value as given, and the
// file is always JSON that reads back with the alert's arguments.
#include "agent/backup/main/ErrorAlert.h"

#include "fuzz/fuzzinput.h"

#include <algorithm>
#include <jansson.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace
{

const std::string &scratch()
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/kpfuzz-alert.XXXXXX";
        kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder can be made");
        kpfuzz::remove_at_exit(tmpl);
        dir = tmpl;
    }
    return dir;
}

bool hasNoCase(const std::string &text, const std::string &key)
{
    for (size_t i = 0; i + key.size() <= text.size(); i++)
        if (strncasecmp(text.c_str() + i, key.c_str(), key.size()) == 0) return true;
    return false;
}

// An argument that carries a secret: an '=' and the appliance password's
// name anywhere in it, or a secret's name before the '=' (any password, the
// cloud credential and certificate buffers, the appliance certificate but
// not its location), in any case, as the caller's options are matched.
bool isPasswordArgument(const std::string &a)
{
    size_t eq = a.find('=');
    if (eq == std::string::npos) return false;
    if (hasNoCase(a, "DFA_SI_ZQ_PASSWORD")) return true;
    std::string name = a.substr(0, eq);
    for (const char *part : {"PASSWORD", "CREDENTIAL", "DFA_SI_CLOUD_BUFFER", "PROXYCERT"})
        if (hasNoCase(name, part)) return true;
    return name.size() >= 14 && strncasecmp(name.c_str() + name.size() - 14, "DFA_SI_ZQ_CERT", 14) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::vector<std::string> words;
    for (int n = in.byte() % 8; n > 0; n--)
        words.push_back(in.text());
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    char line[ERROR_ALERT_TEXT_SIZE + 1];
    line[ERROR_ALERT_TEXT_SIZE] = 'x';
    format_command_line(line, (int)words.size(), argv.data());
    kpfuzz::check(line[ERROR_ALERT_TEXT_SIZE] == 'x' && memchr(line, 0, ERROR_ALERT_TEXT_SIZE) != nullptr,
                  "the command line stays inside its buffer");
    kpfuzz::check(line[0] == '[', "the command line opens with a bracket");
    // Walk the line argument by argument: a password argument shows its name
    // and a mask in its own place. (Searching the whole line for the argument
    // was wrong: its text can also arise across two neighbouring arguments.)
    std::string shown(line);
    size_t at = 1;
    for (const std::string &w : words) {
        if (at >= shown.size()) break; // the rest was cut at the buffer's end
        std::string expect = w;
        if (isPasswordArgument(w)) expect = w.substr(0, w.find('=') + 1) + "********";
        size_t n = std::min(expect.size(), shown.size() - at);
        kpfuzz::check(shown.compare(at, n, expect, 0, n) == 0, "each argument is shown, no password");
        at += expect.size() + 1;
    }

    ErrorAlert alert{};
    std::string key = in.text();
    set_error_alert_code(key.c_str(), &alert);
    while (in.left() > 0) {
        std::string name = in.text(), value = in.text();
        set_error_alert_argument(name.c_str(), value.c_str(), &alert);
        if (in.left() > 0 && in.byte() % 4 == 0) set_error_alert_code(in.text().c_str(), &alert);
    }
    write_error_alert_file(&alert, scratch().c_str());
    json_error_t err;
    json_t *back = json_load_file((scratch() + "/" + ERROR_ALERT_FILE_NAME).c_str(), 0, &err);
    kpfuzz::check(back != nullptr, "the general error file is JSON");
    json_t *args = json_object_get(back, "alertArguments");
    kpfuzz::check(json_is_array(args) && json_array_size(args) == alert.count, "every argument is written");
    kpfuzz::check(json_is_string(json_object_get(back, "errorCode")) &&
                      json_is_string(json_object_get(back, "errorMessage")),
                  "the code and message are written");
    json_decref(back);
    return 0;
}
