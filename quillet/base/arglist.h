// arglist: the command line of a program the engine starts: the program name
// (once exename set it), then the arguments. Each element knows where a secret
// value in it starts, so every printed form can show sixteen asterisks in its
// place. The process runner executes arglists and traces them masked.
//
// A secret in an element still reaches the child's argument vector, which
// every local user can read while the child runs: pass secrets through an
// inherited descriptor or an owner-only file instead.
//
// Thread safety: a plain value; one thread at a time.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/base/xml_message.h"

#include <stdint.h>
#include <vector>

class arglist
{
  public:
    arglist();
    // One element per string, none secret.
    explicit arglist(const stringlist &strings);
    ~arglist();

    // Removes every element; both flags false.
    void clear();
    // Sets the program name (element 0). A second name that differs (letter
    // case aside) is traced, put in front of the first, and false is returned.
    bool exename(const ustring &name);
    // Appends a non-empty text without secret; false for an empty one.
    bool add(const ustring &text);
    // Appends a non-empty text, quoted when asked; the secret begins at offset
    // (moved past the opening quote) when it lies inside the stored text.
    bool addarg(const ustring &text, bool quote, int secretoffset);
    // "--name=\"value\"" (the value secret when asked); "--name" for an empty
    // value with always; nothing (false) for an empty value otherwise.
    bool addflag(const ustring &name, const ustring &value, bool always, bool secret);
    // "--name".
    bool addflag(const ustring &name);
    // "--name=\"value\"".
    bool addflag(const ustring &name, int value);
    // Inserts the other list's elements at 1 (after the program name, or when
    // afterfirst) or 0; the number inserted.
    int insert(const arglist &other, bool afterfirst);
    // Appends the other list's elements; the number appended.
    int append(const arglist &other);
    // One element, masked when asked; empty outside the list.
    ustring argimage(int index, bool mask) const;
    // The whole line: masked elements joined by blanks when masking a list
    // with secrets, else the plain elements joined by sep.
    ustring image(char sep, bool mask) const;

    uint32_t size() const { return strings.size(); }
    const ustring &operator[](unsigned i) const { return strings[i]; }
    int secretoffset(unsigned i) const { return i < secretpos.size() ? secretpos[i] : -1; }

    stringlist strings;             // program name (when hasexename) then arguments
    bool hasexename;                // element 0 is the program name
    bool hassecrets;                // some element holds a secret
    std::vector<int32_t> secretpos; // per element: byte offset of its secret, -1 none

  private:
    bool push(const ustring &text, int32_t offset);
};

// Adds a child "flag" (attributes name and value) to parent when value is not empty.
bool addflagelement(const xml_messagep &parent, const ustring &name, const ustring &value);
