// encodings: the character sets the engine needs to know of its
// surroundings. The locale's character set (written into XML outputs as
// "env-locale-cs") is set once: by the "localeoverride" option, or detected
// on first use from "/usr/bin/locale -k LC_CTYPE", else taken from LANG. The
// encodings of file-system paths and of names are "UTF-8" until an
// encodings document names others:
//
//     <encodings fs-paths="..." names="..." codepage-ansi="..."/>
//
// given as that text or as the path of a file holding it. Its attribute
// values are entity-encoded; a bare '&' without a later ';' stays as it is.
// A document is outside input: it is read whole (at most maxdocument bytes)
// and only that one element's attributes are taken from it.
//
// Encoding identifiers of the string constructors: -1 the fs-paths
// encoding, -2 the names encoding, any other value UTF-8.
//
// Thread safety: process-wide and unlocked; set during start-up, before the
// engine's threads run.
#pragma once

#include "quillet/base/ustring.h"

class fileref;

class encodings
{
  public:
    enum : int { FSPATHS = -1, NAMES = -2 };
    // Documents are refused above this size.
    enum : int { maxdocument = 1 << 20 };

    // Sets the locale charset unless it is set already: to cs when it is not
    // empty, else by detection. True only when it detected a non-empty one.
    static bool set_env_locale_cs(const ustring &cs);
    // The locale charset, detected first when never set.
    static ustring localecharset();
    // Logs the last detection note (when any) and empties it.
    static void flushnote();
    // The decoded attribute of a document (text or file); false when the
    // document or the attribute is not there.
    static bool lookup(const ustring &docarg, const ustring &attribute, ustring &value);
    // The decoded attribute of a document in buffer, else its codepage-ansi;
    // "UTF-8" for an absent or empty buffer; value unchanged otherwise.
    static void lookupbuffer(const ustring &attribute, ustring &value, const fileref &buffer);
    // The two encodings from a document, "UTF-8" where it has none.
    static void init(const ustring &docarg);
    // The same, falling back to the document in buffer.
    static void init(const ustring &docarg, const fileref &buffer);
    // An encodings document of the current two encodings.
    static fileref tobuffer();
    static ustring fspaths();
    static ustring names();
    // The encoding an identifier names.
    static ustring encodingof(int id);
    // Forgets the locale charset and note and sets both encodings to
    // "UTF-8" (a fresh start-up).
    static void reset();
    // Decodes the entities of an attribute value.
    static ustring decode(const ustring &value);
    // The attributes of an encodings element in text (from its start, after
    // blanks); false when the text is no such element.
    static bool parseelement(const char *text, size_t n, const ustring &attribute, bool &found,
                             ustring &value);
};

// language "_" REGION (upper-cased); empty (and logged) when either is empty.
ustring localemapping(const ustring &language, const ustring &region);
