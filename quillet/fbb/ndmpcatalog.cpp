// ndmp_catalog: opening descriptor 3 and the HD lines of directory entries.
#include "quillet/fbb/ndmpcatalog.h"

#include "quillet/options/uapp.h"

#include <errno.h>
#include <string>

ndmp_catalog::ndmp_catalog() : enabled(false), file(nullptr) {}

ndmp_catalog::~ndmp_catalog()
{
    close();
}

void ndmp_catalog::open(bool wanted)
{
    close(); // a stream of an earlier open is not left behind
    if (!wanted) return;
    if (!uapp::fd3passed) {
        uapp::outputprint(2, "<6039>Cannot enable ndmpcontrol mode, fd3 not passed");
        return;
    }
    file = fdopen(3, "w");
    if (file == nullptr) {
        uapp::outputprint(2, "<6042>Cannot enable ndmpcontrol mode, fd3 could not be opened (errno=%d)", errno);
        return;
    }
    enabled = true;
    uapp::outputprint(3, "<7367>Started ndmp catalog stream");
}

ustring ndmp_catalog::linename(const ustring &name)
{
    if (name == ustring("/")) return ustring("root");
    if (!name.containschar('\n') && !name.containschar('\\')) return name;
    std::string out;
    for (int i = 0; i < name.length(); i++) {
        char c = name[i];
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return ustring(out.data(), (int)out.size());
}

void ndmp_catalog::direntry(int directory, const ustring &name, int entry)
{
    if (!enabled || file == nullptr) return;
    fprintf(file, "%sHD %d %s %s%d\n", prefix.c_str(), directory, linename(name).c_str(), suffix.c_str(), entry);
}

void ndmp_catalog::close()
{
    if (file != nullptr) fclose(file);
    file = nullptr;
    enabled = false;
    prefix = ustring();
    suffix = ustring();
}
