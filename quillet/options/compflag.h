// The two named-choice integer option kinds of the non-user table:
// compflag, the compression mode of a backup ("none" 0, "default" 1, "zlib"
// 2, "lzo" 3; exact comparison), and freezemethodflag, the volume-freezing
// method ("vss" or "best" 1, "none" 3; any letter case). Both keep the
// integer option's data and range (no range for these options) and show
// their value by name, "[none]" included.
//
// Thread safety: as every option, parsed during start-up by one thread.
#pragma once

#include "quillet/options/baseflag.h"

#include <stdint.h>

class compflag : public intflag
{
  public:
    static constexpr int32_t none = 0;
    static constexpr int32_t defaultmode = 1;
    static constexpr int32_t zlib = 2;
    static constexpr int32_t lzo = 3;

    // The integer option's construction (stores initial, value name "N").
    compflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial,
             int32_t minvalue, int32_t maxvalue);
    ~compflag() override;

    // "none" or "false" 0, "default" or empty 1, "zlib" 2, "lzo" 3.
    bool parse(const char *text, uflags &flags) override;
    // The value text in brackets, never empty.
    ustring defaulttext() const override;
    // The mode's name; "unknown" for another number.
    ustring valuetext() const override;
};

class freezemethodflag : public intflag
{
  public:
    static constexpr int32_t vss = 1;
    static constexpr int32_t none = 3;

    // The integer option's construction (stores initial, value name "N").
    freezemethodflag(int32_t *variable, const ustring &name, const ustring &help, int level, int32_t initial,
                     int32_t minvalue, int32_t maxvalue);
    ~freezemethodflag() override;

    // "best" or "vss" 1, "none" 3, after lower-casing.
    bool parse(const char *text, uflags &flags) override;
    // The value text in brackets, never empty.
    ustring defaulttext() const override;
    ustring uitype() const override;
    // "vss", "none", or "unknown" for another number.
    ustring valuetext() const override;
};
