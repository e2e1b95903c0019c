// The compression-mode and freeze-method option kinds.
#include "quillet/options/compflag.h"

#include "quillet/options/uflags.h"

#include <string.h>

// ---------------------------------------------------------------- compflag

compflag::compflag(int32_t *variable, const ustring &n, const ustring &h, int l, int32_t initial, int32_t low,
                   int32_t high)
    : intflag(variable, n, h, l, initial, low, high)
{
}

compflag::~compflag() = default;

bool compflag::parse(const char *text, uflags &flags)
{
    if (strcmp(text, "none") == 0 || strcmp(text, "false") == 0) {
        *value = none;
        return true;
    }
    if (strcmp(text, "default") == 0 || *text == '\0') {
        *value = defaultmode;
        return true;
    }
    if (strcmp(text, "zlib") == 0) {
        *value = zlib;
        return true;
    }
    if (strcmp(text, "lzo") == 0) {
        *value = lzo;
        return true;
    }
    flags.printerror(ustring::sprintf(
        "\"%s\" is not a valid compress mode.  Choices are \"none\", \"default\", \"zlib\", \"lzo\".", text));
    return false;
}

ustring compflag::defaulttext() const
{
    return ustring::sprintf("[%s]", valuetext().c_str());
}

ustring compflag::valuetext() const
{
    switch (*value) {
    case none:
        return "none";
    case defaultmode:
        return "default";
    case zlib:
        return "zlib";
    case lzo:
        return "lzo";
    default:
        return "unknown";
    }
}

// ---------------------------------------------------------------- freezemethodflag

freezemethodflag::freezemethodflag(int32_t *variable, const ustring &n, const ustring &h, int l,
                                   int32_t initial, int32_t low, int32_t high)
    : intflag(variable, n, h, l, initial, low, high)
{
}

freezemethodflag::~freezemethodflag() = default;

bool freezemethodflag::parse(const char *text, uflags &flags)
{
    ustring lower = ustring(text).tolower();
    if (lower.equalnocase("best") || lower.equalnocase("vss")) {
        *value = vss;
        return true;
    }
    if (lower.equalnocase("none")) {
        *value = none;
        return true;
    }
    flags.printerror(ustring::sprintf(
        "\"%s\" is not a valid freezemethod option.  Choices are \"vss\", \"best\", or \"none\".",
        lower.c_str()));
    return false;
}

ustring freezemethodflag::defaulttext() const
{
    return ustring::sprintf("[%s]", valuetext().c_str());
}

ustring freezemethodflag::uitype() const
{
    return "pulldown";
}

ustring freezemethodflag::valuetext() const
{
    if (*value == vss) return "vss";
    if (*value == none) return "none";
    return "unknown";
}
