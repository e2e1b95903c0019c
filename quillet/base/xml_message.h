// xml_message: the engine's one XML element. An element has a name, a map of
// attributes, an ordered list of child elements and a text content, and it
// renders itself with all its descendants as indented XML text into a file
// object. Every XML text the engine reads or writes passes through it (option
// files, the catalogue, listings, state descriptions, tickets, output records).
// Elements are shared through counted handles (xml_messagep).
//
// Attribute values are kept escaped, exactly as they stand between the quotes
// of XML text: setattr escapes what it stores, and readers decode entities
// themselves where they need the plain text (unentitify). Element names
// compare without regard to letter case wherever children are looked up.
//
// The class also carries the escaping and entity decoding the whole engine
// uses, and the framed hexadecimal form of names that cannot be written as
// XML text.
//
// Thread safety: the attribute map has its own mutex, so attributes of one
// element may be read and set from several threads. The child vector, text,
// name, ticket and flags are not locked: an element is built by one thread and
// only then shared. Handles copy and release atomically; the last release
// destroys the element on the releasing thread.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/strassoc.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/base/fileref.h"

#include <stdint.h>
#include <vector>

class xml_message;

// The counted handle of an element.
class xml_messagep : public refcounter<xml_message>
{
  public:
    xml_messagep() = default;
    // Holds e (may be null), adding a reference.
    xml_messagep(xml_message *e) : refcounter<xml_message>(e) {}
    xml_messagep(const xml_messagep &) = default;
    xml_messagep &operator=(const xml_messagep &) = default;
    ~xml_messagep() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// Element names mapped to one element each (flatten_elements fills one).
typedef tassoc<ustring, xml_messagep> xml_elementmap;

class xml_message : private assoc
{
  public:
    // An empty element: no name, not valid.
    xml_message();
    // An element called name (valid); an invalid name is logged, the element
    // is built in any case.
    explicit xml_message(const ustring &name);
    // Parses text (the standard parser, or the legacy one when legacy is
    // set), then checks the resulting name (an empty or bad one is logged).
    xml_message(const ustring &text, bool intern, bool ticketsearch, bool legacy);
    // Parses a file object's content (without deep only the top element).
    xml_message(const fileref &file, bool intern, bool ticketsearch, bool deep);
    ~xml_message() override;
    xml_message(const xml_message &) = delete;
    xml_message &operator=(const xml_message &) = delete;

    // The element is a counted object; its handles reach the count here.
    using countptr::addref;
    using countptr::delref;
    using countptr::getrefcount;

    // ---- attributes ----

    // Stores value escaped (slashes left as they are) under name, replacing a
    // previous value; nothing is stored when name is not a valid name.
    void setattr(const ustring &name, const ustring &value);
    // The map's set: the same as setattr (so assoc::expand stores escaped values).
    void set(const ustring &name, const ustring &value) override;
    // Reads of the map: values come back in their stored, escaped form.
    using assoc::contains;
    using assoc::count;
    // Adds name=value pieces of a text (through setattr, so they are escaped).
    using assoc::expand;
    using assoc::foreach;
    using assoc::get;
    using assoc::getbool;
    using assoc::getdouble;
    using assoc::getint;
    using assoc::getuint;
    using assoc::keys;
    using assoc::lookup;
    // The iterator type that foreach takes.
    typedef tassoc<ustring, ustring>::iterator attriterator;

    // Stores every attribute of source in dest as it stands (no further
    // escaping) when overwrite is set or dest lacks the name.
    static void merge_attributes(xml_message &dest, const xml_message &source, bool overwrite);
    // Traces "-------- title ------------" and one "  name =>value" line per attribute.
    void dump_attributes(const ustring &title) const;

    // ---- children and trees ----
    // (The handles these return may be this element itself: call them on an
    // element that some handle holds.)

    // The first child whose name equals name ignoring case; empty when none.
    xml_messagep child(const ustring &name) const;
    // Walks path (split at every slash and backslash, empty components
    // included) child by child from this element; empty as soon as a component
    // is not found. An empty path gives this element.
    xml_messagep descendant(const ustring &path);
    // The children whose name equals name ignoring case (exclude false) or
    // differs from it (exclude true), in document order.
    std::vector<xml_messagep> children_named(const ustring &name, bool exclude) const;
    // Copies source into dest (a new element named like source when dest is
    // empty): its attributes merged without overwriting and, when deep, a copy
    // of its text and deep copies of its children; without deep the text is
    // shared and no children are copied. Returns dest.
    static xml_messagep copyinto(const xml_message &source, xml_messagep &dest, bool deep);
    // copyinto a new element.
    static xml_messagep clone(const xml_message &source, bool deep);
    // Stores element under its name in map (replacing an entry; traced when
    // warn is set and the name was there), then every descendant, depth first.
    // Nothing happens for an empty handle.
    static void flatten_elements(const xml_messagep &element, xml_elementmap &map, bool warn);

    // ---- rendering ----

    // Makes out a new list file (room for bytesize(0) + 100 bytes when deep,
    // else 1024) and renders the element into it: each level indented by two
    // more spaces than indent (no indent at all when indentflag is false),
    // each line ended by newline; without deep the children are left out
    // unless the element also has text.
    virtual void image(fileref &out, bool deep, const ustring &indent, const ustring &newline,
                       bool indentflag) const;
    // The deep rendering with no starting indent, as a new file object.
    virtual fileref fimage(const ustring &newline, bool indentflag) const;
    // The same, as a string.
    virtual ustring simage(const ustring &newline, bool indentflag) const;
    // Estimated bytes of the rendering of this element and its descendants at depth.
    int32_t bytesizeof(int depth) const;

    // ---- parsing (xml_parse.cpp) ----
    // A parse fills this element (name, attributes as written, children,
    // the first run of character data) and sets valid; it does not clear what
    // was there, so parse into new elements. Entities stay as written.

    // A file object: parsed in place when it is in memory and ends with a
    // zero byte (kept in source when deep is off), else copied to a string.
    virtual bool parse(const fileref &file, bool deep);
    // A text; the legacy parser when legacy or the legacy switch is set.
    virtual bool parse(const ustring &text);
    // The standard parse of a zero-terminated buffer; a null buffer gives true.
    virtual bool parse(const char *buffer, bool deep);
    // The legacy parse of one element from tokens[index]; index moves past it.
    virtual bool parse(const stringlist &tokens, int &index);
    // The legacy parse of a file object's content.
    virtual bool parselegacy(const fileref &file);
    // The legacy parse of a text.
    virtual bool parselegacy(const ustring &text);
    // The session-ticket text of an XML text (a secure ticket element through
    // its last closing tag, else a plain ticket start tag); "" when none.
    static ustring extract_ticket(const ustring &text);
    // The legacy tokenizers: tag tokens and text tokens, trailing space cut.
    static stringlist tokenize(const ustring &text);
    static stringlist tokenize_alt(const ustring &text);

    // Process-wide parse switches, all off by default; the option layer sets
    // them before a run.
    struct parseswitches {
        bool legacy;         // every parse uses the legacy parser
        bool nointern;       // no name sharing during a parse
        bool alttokenizer;   // the legacy parser uses tokenize_alt
        bool trace;          // parse tracing
        bool filetext;       // read_xmlfile traces the text it read
        bool nosecureticket; // the secure-ticket element is not searched
        bool noticket;       // the standard parser searches no ticket
    };
    static parseswitches switches;
    // Deepest element nesting a parse accepts; deeper input is refused.
    enum { maxdepth = 2000 };

    // ---- names and characters ----

    // Non-empty, every byte 0x21-0x7E, no '=', '\'' or '"', not starting
    // with a digit. Logs "xml_message::validname('%s') invalid xml name" otherwise.
    static bool validname(const ustring &name);
    // The escaped text of code point c (slash and backslash numeric when escapeslashes).
    static ustring entitify_char(uint32_t c, bool escapeslashes);
    // The escaped text of a string.
    static ustring entitify(const ustring &text, bool escapeslashes);
    // The escaped text of a file object's content, escaped 1024 bytes at a time.
    static ustring entitify_file(const fileref &file);
    // The text of one entity ("&amp;", "&#65;", "&#x41;"); "?" with a logged
    // error for a malformed one.
    static ustring convert_fromentity(const ustring &entity);
    // The plain text of a stored (escaped) value: every "&...;" decoded by
    // convert_fromentity, an ampersand without a later semicolon kept.
    static ustring unentitify(const ustring &text);
    // True when text holds a character XML text must not carry (and, with
    // checkutf8, when it is not valid UTF-8).
    static bool has_invalid_xml_chars(const ustring &text, bool checkutf8);
    // delim, two lower-case hex digits a byte, delim; "" for an empty text.
    static ustring hexify(const ustring &text, char delim);
    // The same for a buffer; "" for a null buffer or a length of 0.
    static ustring hexify_bytes(const void *buf, uint32_t len, char delim);
    // The inverse of hexify; a text that is not a well-framed, even-length
    // hex form comes back unchanged.
    static ustring unhex(const ustring &text, char delim);
    // True when text is '<' followed by name (ignoring case) and is longer than name.
    static bool starts_with_tag(const ustring &text, const ustring &name);

    // Process-wide: escape every character 0x7F-0xFF numerically (off by
    // default; the option layer sets it before a run).
    static bool escapehighchars;

    // Adds name length + value length + 4 to the element's bytesize for every
    // attribute it visits (the parser sizes a parsed element with it).
    class bytesizeiter : public tassoc<ustring, ustring>::iterator
    {
      public:
        explicit bytesizeiter(xml_message *element) : element(element) {}
        void visit(const ustring &key, const ustring &value) override;

      private:
        xml_message *element; // the element sized
    };

    // Elements come from the pool as "xml_message".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // ---- the element's fields (builders and the parser fill them) ----
    std::vector<xml_messagep> children; // child elements in document order
    fileref text;                       // escaped character content; null when none
    fileref source;                     // file a shallow parse read in place; null otherwise
    bool intern;                        // parsing shares one string per distinct name
    bool legacy;                        // parsing uses the legacy tokenizer
    ustring name;                       // the element name
    int32_t bytesize;                   // running estimate of the element's own markup bytes
    bool valid;                         // result of the last parse (true when built with a name)
    ustring ticket;                     // session-ticket text found by the last parse
    bool ticketsearch;                  // a parse looks for a session ticket

  private:
    // Writes this element (and its descendants as the rules say) into out.
    void render(fileref &out, bool deep, const ustring &indent, const ustring &newline,
                bool indentflag) const;
    // Stores an already escaped value and keeps bytesize current.
    void storeescaped(const ustring &name, const ustring &escaped);
    // The legacy parse of one element at nesting depth.
    bool parsetokens(const stringlist &tokens, int &index, int depth);
    // The secure or plain ticket search after a standard parse of buffer.
    bool searchticket(const char *buffer, const void *document);

    friend class xmlbuilder;
};
