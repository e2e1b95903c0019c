// strassoc: the string-to-string map (32 buckets, own lock); keys ignore
// letter case. assoc adds typed access on top of it (integers, unsigned
// integers, Booleans and floating-point numbers kept as decimal text), integer
// keys, a key=value text form in both directions and a debug dump; it is the
// engine's general-purpose string map and holds the attributes of XML messages.
//
// Thread safety: as tassoc: every operation takes the map's own lock.
#pragma once

#include "quillet/base/tassoc.h"
#include "quillet/base/fileref.h"

class strassoc : public tassoc<ustring, ustring> {
public:
    strassoc() : tassoc<ustring, ustring>(32, true) {}
    ~strassoc() override;

    static void *operator new(size_t size) { return memman::getspace(size, "strassoc"); }
    static void operator delete(void *p, size_t size) { memman::freespace(p, size, "strassoc"); }
};

class assoc : public strassoc {
public:
    assoc() = default;
    ~assoc() override;

    using strassoc::get;
    using strassoc::set;

    void set(const ustring &key, const ustring &value) override;
    ustring get(const ustring &key) const override;
    bool lookup(const ustring &key, ustring &out) const override;

    // Integer keys are the "%d" text of the integer; integer values are kept as "%d" text.
    void set(int key, const ustring &value);
    void set(const ustring &key, int value);
    void set(int key, int value);
    ustring get(int key) const;

    // The value parsed with "%d", "%u" or "%lf" (leading blanks skipped, the
    // longest numeric prefix taken); 0 for an empty key, an absent key or a
    // value that does not begin with a number.
    int getint(const ustring &key) const;
    unsigned getuint(const ustring &key) const;
    // getint is not 0.
    bool getbool(const ustring &key) const;
    // A yes/no value: with dflt true only "no", "false" and "0" give false,
    // with dflt false only "yes", "true" and "1" give true (any case); dflt
    // when the key is absent or its value empty.
    bool getbool(const ustring &key, bool dflt) const;
    double getdouble(const ustring &key) const;
    int getint(int key) const;
    unsigned getuint(int key) const;
    bool getbool(int key) const;
    double getdouble(int key) const;

    // Adds the key=value parts of text separated by sep; a part that is not
    // exactly key=value is skipped and reported
    // ("bad argument in expand [%d]=%s (size=%d sep=%c=)").
    void expand(const ustring &text, char sep);
    // The same for the whole content of a file object.
    void expand(const fileref &f, char sep);
    // A new in-memory list file holding one "%s=%s%c" line per element.
    fileref tofile(char sep) const;
    // Logs "-- dumping %s --" (when name is not empty), then "   %s => %s" per element.
    void dump(const ustring &name) const;

    static void *operator new(size_t size) { return memman::getspace(size, "assoc"); }
    static void operator delete(void *p, size_t size) { memman::freespace(p, size, "assoc"); }
};
