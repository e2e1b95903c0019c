// ustring: the engine's string. A small value that shares an immutable,
// reference-counted text body (stringbase) between copies, so copying and
// assigning never copy text and strings are passed by value freely.
//
// Texts are bytes, normally UTF-8. Each body classifies itself once, lazily, as
// plain 7-bit, well-formed multibyte UTF-8, or other 8-bit data; comparison,
// case conversion and classification work character by character on the
// multibyte kind and byte by byte otherwise. The string's own equality and
// ordering (equalnocase, lessnocase) ignore letter case; operator== and
// operator< are exact; csustring makes the exact forms its own.
//
// Positions are byte offsets and -1 means "not found". Operations return new
// strings and leave their operands alone, except toslashes and wipe, which
// change the shared body in place.
//
// Thread safety: a body may be shared by strings on any number of threads (its
// count is atomic). One ustring object must not be assigned on one thread while
// another reads it.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>
#include <wchar.h>

#include <iosfwd>
#include <new>
#include <string>

#include "quillet/base/countptr.h"

class fileref;
class filereader;
class filewriter;
class stringlist;
class wstring;

// The shared text body. Immutable once shared; text[length] is always 0.
// The text follows the body in the same pool block ("stringbase"), so a body
// costs one allocation.
class stringbase : public countptr {
public:
    // A body of n bytes (content undefined apart from the terminator).
    static stringbase *make(int n);
    ~stringbase() override;

    // Gives back the whole block, whose size the body's length tells.
    static void operator delete(stringbase *p, std::destroying_delete_t);

    char *text;                          // length + 1 bytes, just after the body
    int32_t length;                      // bytes, terminator excluded
    std::atomic<uint32_t> encodingflags; // 0 unknown, else utf8plain/utf8multi/utf8other

private:
    explicit stringbase(int n);
    // The block of a body of n bytes.
    static size_t blocksize(int n) { return sizeof(stringbase) + (size_t)n + 1; }
};

// UTF-8 helpers of the engine (the 6-byte form of the original definition).
enum : uint32_t {
    utf8plain = 1, // no byte of 0x80 or more
    utf8multi = 2, // bytes of 0x80 or more, well-formed UTF-8
    utf8other = 8, // bytes of 0x80 or more, not well-formed UTF-8
};
// The "no character here" value of the decoder and the iterator.
constexpr uint32_t utf8nochar = 0xFFEF;

// Sequence length (1..6) announced by a lead byte.
int utf8seqlen(unsigned char lead);
// Whether the len-byte sequence at s (len = its announced length) is well-formed.
bool utf8isvalidseq(const unsigned char *s, int len);
// Whether the n bytes at s are well-formed UTF-8 (an empty text is).
bool utf8isvalid(const char *s, int n);
// utf8plain, utf8multi or utf8other for the n bytes at s.
uint32_t utf8classify(const char *s, int n);
// The start of the character after p (p itself at the terminator); stray
// continuation bytes are skipped up to the next lead byte. Never steps over a
// terminating zero byte.
const char *utf8next(const char *p);
// The start of the character before p, never before start; p when p <= start.
const char *utf8prev(const char *start, const char *p);
// The code point at p; utf8nochar at the terminator, for 0xFE/0xFF, and for a
// broken sequence (which also sets *malformed when malformed is not null).
uint32_t utf8decode(const char *p, bool *malformed);
// Writes cp as 1 to 4 bytes (4 for everything from 0x10000); returns the count.
int utf8encode(uint32_t cp, char *out);
// Bytes that cp takes in the long form (1 to 6).
int utf8cplen(uint32_t cp);

// Path predicates on C text: exactly ".", "." or "..", exactly "/".
bool isdot(const char *s);
bool isdotordotdot(const char *s);
bool isslash(const char *s);

class ustring {
public:
    // The UTF-8 code set of the engine's code-set numbers.
    static constexpr int utf8codeset = 1;

    ustring() = default;
    // s may be null; null and "" give the empty string.
    ustring(const char *s);
    // n bytes filled like strncpy from s (the rest zero); s null or "" give the
    // empty string, n = 0 gives a non-null body of length 0. n must not be negative.
    ustring(const char *s, int n);
    // n copies of c; empty when n < 1.
    ustring(char c, int n);
    ustring(const std::string &s);
    // The content of a file object, filled like strncpy; empty for an empty handle.
    explicit ustring(const fileref &f);
    // UTF-8 of the wide text w (up to its first 0); only utf8codeset is accepted.
    ustring(int codeset, const wchar_t *w);
    // n bytes of the UTF-8 text (n < 0: up to its NUL) converted into the
    // code set codeset names (encodings); copied unchanged for UTF-8 and when
    // no converter opens, empty when the conversion fails (uiconv.cpp).
    ustring(int codeset, const char *text, int n);
    ustring(const ustring &o) = default;
    ustring(ustring &&o) noexcept = default;
    virtual ~ustring();

    ustring &operator=(const ustring &o) = default;
    ustring &operator=(ustring &&o) noexcept = default;
    ustring &operator=(const char *s);

    // ---- access ----
    int length() const { return body ? body->length : 0; }
    bool empty() const { return length() == 0; }
    // Never null: "" for the empty string. Valid while some holder keeps the body.
    const char *c_str() const { return body ? body->text : ""; }
    operator const char *() const { return c_str(); }
    // First and last byte as 0-255, 0 for an empty string.
    int first() const;
    int last() const;
    // Byte i as 0-255 (i within the text; 0 for the empty string at i 0).
    int at(int i) const { return body ? (unsigned char)body->text[i] : 0; }
    std::string tostdstring() const { return std::string(c_str()); }
    // The text is exactly the byte c.
    bool isonechar(char c) const;
    // Gives this string a fresh body of n bytes and returns its writable text;
    // fill it before the string is shared.
    char *newbuffer(int n);
    // The wide (code point) form.
    wstring towstring() const;

    // ---- comparison and hashing ----
    // The string's own equality: case-insensitive (exact in csustring).
    virtual bool equalnocase(const ustring &o) const;
    // The string's own ordering: case-insensitive (exact in csustring).
    virtual bool lessnocase(const ustring &o) const;
    bool notequalnocase(const ustring &o) const { return !equalnocase(o); }
    // Exact equality and ordering.
    bool operator==(const ustring &o) const;
    bool operator==(const char *s) const { return *this == ustring(s); }
    bool operator<(const ustring &o) const;
    // Bucket hash over the exact bytes.
    uint32_t hash() const;
    // Bucket hash over the case-folded text: strings that equalnocase calls
    // equal hash alike. Hash maps keyed by ustring use this one.
    uint32_t hashnocase() const;

    // ---- encoding ----
    // 0 plain 7-bit (and the empty string), 1 multibyte UTF-8, 2 other 8-bit data.
    int encodingkind() const;
    // Characters for multibyte UTF-8, else bytes.
    int charcount() const;
    // True unless the text is 8-bit data that is not UTF-8.
    bool isutf8() const { return encodingkind() != 2; }

    // ---- search ----
    // First occurrence of sub at or after off (strstr rules), -1 when none,
    // when sub is empty or off is outside the text.
    int find(const ustring &sub, int off = 0) const;
    bool contains(const ustring &sub) const { return find(sub, 0) >= 0; }
    // c occurs among the length bytes (a zero byte inside the text is found).
    bool containschar(char c) const;
    // First byte equal to c from pos; a c with its top bit set stands for ~b and
    // finds the first byte different from b.
    int findchar(int pos, int c) const;
    // Last c, starting fromend bytes before the last byte.
    int rfindchar(int c, int fromend = 0) const;
    // Last byte at or before pos matching c (complement rule as findchar).
    int rfindcharat(int pos, int c) const;
    // Some byte b has lo <= b <= hi.
    bool hascharinrange(int lo, int hi) const;

    // ---- substrings and concatenation ----
    // n bytes from pos (to the end when n is 0 or runs past it); "" past the end.
    ustring substr(unsigned pos, unsigned n = 0) const;
    // Like substr, but never cuts a multibyte character.
    ustring substrsafe(int off, int maxbytes) const;
    // a + b with sep between them unless sep is 0 or already at the junction.
    static ustring concat_sep(const ustring &a, const ustring &b, char sep);
    static ustring concat(const ustring &a, const ustring &b) { return concat_sep(a, b, 0); }
    ustring &operator+=(const ustring &o);
    ustring &append(const char *s);
    ustring &appendchar(char c);
    // This text plus the byte c (a zero byte adds nothing).
    ustring concatchar(char c) const;

    // ---- case ----
    ustring tolower() const;
    ustring toupper() const;

    // ---- classification (false for the empty string) ----
    bool isdigits() const;
    bool ishex() const;
    bool isnumber() const;
    bool isdecimal() const;
    bool isalpha() const;
    bool isprintable() const;
    bool isdotordotdot() const { return ::isdotordotdot(c_str()); }
    bool isslash() const { return ::isslash(c_str()); }

    // ---- numbers (base 8, 10 or 16; anything else, or no number, gives 0) ----
    int toint(int base = 10) const;
    unsigned touint(int base = 10) const;
    long tolong(int base = 10) const;
    unsigned long toulong(int base = 10) const;
    double todouble() const;
    // 0 and out set when the text is 1-5 decimal digits up to 65535, else non-zero.
    int parseushort(uint16_t &out) const;
    static ustring fromint(int v, int base = 10);
    static ustring fromuint(unsigned v, int base = 10);
    static ustring fromlong(long v, int base = 10);
    static ustring fromulong(unsigned long v, int base = 10);
    // Upper-case digits of v in base (2-16), left-padded with '0' to width (<= 32).
    static ustring fromnumberpadded(unsigned long v, int width, int base);
    static ustring fromdouble_fixed(int precision, double x);

    // ---- formatting ----
    static ustring sprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    static ustring sprintfva(const char *fmt, va_list ap);
    static ustring wsprintf(const wchar_t *fmt, ...);
    static ustring wsprintfva(const wchar_t *fmt, va_list ap);

    // ---- lists (ustringlist.cpp) ----
    // Cuts at every byte of seps; keep adds each separator as its own element.
    stringlist split(const ustring &seps, bool keep = false) const;
    // Cuts at sep; collapse drops empty tokens between runs; leading keeps a
    // leading sep as a first element.
    stringlist tokenize(char sep, bool collapse = false, bool leading = false) const;
    // As tokenize, but a sep inside single or double quotes does not cut.
    stringlist tokenizequoted(char sep, bool collapse = false, bool leading = false) const;
    // Two elements: cut at the first sep after position 0.
    stringlist splitfirst(char sep, bool keepleft = false) const;

    // ---- paths and text (textutil.cpp) ----
    static ustring pathjoin(const ustring &a, const ustring &b);
    ustring basename() const;
    ustring dirname() const;
    ustring extension() const;
    ustring stripextension() const;
    ustring normalizeslashes(bool collapse) const;
    // The flat name of a volume path, one path element (quillet/base/flatpath.cpp):
    // trailing slashes dropped, "_" written "_5F", then "/" written "_2F".
    static ustring escapepath(const ustring &path);
    // The path a flat name stands for: slashes at both ends dropped, "_2F"
    // read as "/", then "_5F" as "_".
    static ustring unescapepath(const ustring &name);
    ustring unixpath() const;
    // A path text with its separators normalised (as unixpath).
    static ustring frompath(const ustring &path);
    // No byte in 0-44, 58-64, 91-94, 96 or 123-127 (letters, digits, '-',
    // '.', '/', '_' and bytes 128-255 remain); true for the empty string.
    bool isplainpath() const;
    // In place: ':' and '\\' become '/' in the shared body.
    void toslashes();
    bool hasslash() const;
    // Splits around the first (last when last is set) c; not found: left = all, right = "".
    void splitatchar(ustring &left, ustring &right, bool last, char c) const;
    // As splitatchar for the first c not preceded by '\\'.
    void splitunescaped(ustring &left, ustring &right, char c) const;
    // A path as one name ("root", "curr", "((slash))", "((backslash))"); true
    // when the text held a slash or backslash.
    bool encodepathname(ustring &out) const;
    // The inverse of encodepathname; 1 when escapes were decoded.
    int decodepathname(ustring &out) const;
    // Every occurrence of pattern replaced, in one left-to-right pass.
    ustring replace(const ustring &pattern, const ustring &replacement) const;
    // Replaces the first occurrence again and again until none is left;
    // replacement must not contain pattern.
    ustring replaceall(const ustring &pattern, const ustring &replacement) const;
    ustring replacechar(char a, char b) const;
    ustring replacecharwithtext(char c, const ustring &text) const;
    // mode 0: the run of c at the start, 1: at the end, 2: both.
    ustring strip(int mode, char c) const;
    ustring striptrailing(char c) const;
    ustring quoteifblank() const;
    ustring escapenonprintable() const;
    ustring tohex() const;
    bool isbase64() const;
    ustring tobase64() const;
    ustring frombase64() const;
    // "%.*f" with the integer part grouped by thousands.
    static ustring fromdouble(int precision, double x);
    // A byte count for people (" bytes", " KB", ... " PB").
    static ustring fromsize(int digits, int maxunit, double x);
    // The next non-empty line of f, trimmed, comments cut when asked; "" at the end.
    static ustring readconfigline(FILE *f, bool cutcomments);
    // One line of in becomes this string's text.
    void readfromstream(std::istream &in);
    // The length in decimal, a line end, then the bytes.
    void writetostream(std::ostream &out) const;
    // Binary form: a 32-bit host-order length, then the bytes.
    int binarysize() const { return length() + 4; }
    void writeto(filewriter &w) const;
    void readfrom(filereader &r);
    // Overwrites the text with '*' in the shared body, then empties this string.
    void wipe();

    // ---- the string as a path, name or format for the system (ustringsys.cpp) ----
    // Each passes c_str() ("" when empty) and returns what the call returns.
    int open(int flags) const;               // open (large-file), mode 0660 for created files
    int creat(mode_t mode) const;
    int mkdir(mode_t mode) const;
    int rmdir() const;
    int chdir() const;
    FILE *fopen(const char *mode) const; // the stream of the named path, or null
    int unlink() const;
    int chmod(mode_t mode) const;
    int access(int mode) const;
    int chown(uid_t uid, gid_t gid) const;
    int rename(const ustring &newname) const;
    // stat (follows links) into buf, which must be a whole stat record
    // (size sizeof(struct stat)); any other size gives -1 without a call.
    // A null buf stats into a scratch record: an existence test.
    int stat(void *buf, size_t size) const;
    // The value of the variable this string names; empty when unset.
    ustring getenv() const;
    static int setenv(const ustring &name, const ustring &value, bool overwrite);
    static ustring asctime(const struct tm *tm);
    static ustring ctime(time_t t);
    int puts() const;
    int fputs(FILE *f) const;
    // printf of this format to standard output or standard error only; -1
    // (nothing written) for any other stream.
    int vprint(FILE *f, va_list args) const;
    unsigned long strtoul(char **end, int base) const;
    // "&N" form of a stream descriptor: true and the number (base detected)
    // when the text begins with '&'.
    bool isfddesc(int &fd) const;
    // The text begins with ':' or ';'.
    bool issocketdesc() const;
    // Lengths first, then exact comparison.
    static bool equalsamelength(const ustring &a, const ustring &b);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

protected:
    // Takes over a freshly built body (reference count still 0).
    explicit ustring(stringbase *b) : body(b) {}
    friend class utf8iter;
    friend class wstring;

    refcounter<stringbase> body; // null for the empty string
};

// ustring whose own equality and ordering are exact.
class csustring : public ustring {
public:
    using ustring::ustring;
    csustring() = default;
    csustring(const ustring &o) : ustring(o) {}
    ~csustring() override;
    bool equalnocase(const ustring &o) const override { return *this == o; }
    bool lessnocase(const ustring &o) const override { return *this < o; }
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// A ustring that its holders are not meant to replace.
class nonreplacable_ustring : public ustring {
public:
    using ustring::ustring;
    nonreplacable_ustring() = default;
    nonreplacable_ustring(const ustring &o) : ustring(o) {}
    ~nonreplacable_ustring() override;
};

// The system's text of an error number.
class ustrerror : public ustring {
public:
    explicit ustrerror(int err);
    ~ustrerror() override;
};

// Walks one string character by character: code points for multibyte UTF-8,
// bytes otherwise. It holds no reference, so the string must outlive it.
// utf8nochar means "no character here".
class utf8iter {
public:
    explicit utf8iter(const ustring &s);
    // An iterator positioned just past the last character.
    static utf8iter utf8iter_reverse(const ustring &s);

    uint32_t current() const;
    // Post-increment: the current character, then one step on.
    uint32_t next();
    // Pre-increment: one step on, then the character now current.
    uint32_t advance();
    // Post- and pre-decrement; at the start they give utf8nochar and stay.
    uint32_t prev();
    uint32_t retreat();
    // The character n steps away without moving.
    uint32_t peek(int n) const;

    utf8iter operator+(int n) const;
    utf8iter operator-(int n) const { return *this + (-n); }
    utf8iter &operator+=(int n);
    utf8iter &operator-=(int n) { return *this += -n; }

    // Positions compare only within one body; otherwise every comparison is false.
    bool operator==(const utf8iter &o) const { return samebody(o) && pos == o.pos; }
    bool operator!=(const utf8iter &o) const { return samebody(o) && pos != o.pos; }
    bool operator<(const utf8iter &o) const { return samebody(o) && pos < o.pos; }
    bool operator<=(const utf8iter &o) const { return samebody(o) && pos <= o.pos; }
    bool operator>(const utf8iter &o) const { return samebody(o) && pos > o.pos; }
    bool operator>=(const utf8iter &o) const { return samebody(o) && pos >= o.pos; }

    // Characters from `from` to this (negative when this lies before it).
    int distance(const utf8iter &from) const;
    // The bytes from a up to b.
    static ustring text(const utf8iter &a, const utf8iter &b);
    // The next n characters from a.
    static ustring textof(const utf8iter &a, int n);
    // Characters i up to j (i < j) counted from a.
    static ustring textrange(const utf8iter &a, int i, int j);

    // Byte offset of the position (-1 for an empty string).
    int offset() const;

private:
    bool samebody(const utf8iter &o) const;
    bool multibyte() const { return kind == 1; }
    const char *start() const;
    const char *end() const;
    const char *stepfwd(const char *p) const;
    const char *stepback(const char *p) const;
    uint32_t charat(const char *p) const;

    const ustring *str; // the string walked
    int kind;           // its encoding kind
    int nchars;         // its character count
    const char *pos;    // position in the text, null for an empty string
};

// ---- helpers of the engine's strings for the system (ustringsys.cpp) ----

// open (large-file form) of path with flags and mode.
int open_path(const ustring &path, int flags, mode_t mode);
// utime of path (times may be null: now).
int utime_path(const ustring &path, const struct utimbuf *times);
// "&N" for descriptor n; empty for a negative n.
ustring fdtext(int n);
// The locale's date-and-time text of tm into buf (" %Z" dropped unless zone);
// strftime's result (0 when buf is too small).
size_t localtimetext(char *buf, size_t size, const struct tm *tm, bool zone);
// True when text (may be null) begins with "DISASTER_RECOVERY:" in any case.
bool isdisasterrecoverypath(const char *text);
int lowerchar(int c);

// Logs "%s  begin  %s  %s" now and "%s  end    %s  %s" when it ends, with
// the three texts fixed at the start.
class tracescope
{
  public:
    tracescope(const ustring &name, const ustring &detail1, const ustring &detail2);
    ~tracescope();
    tracescope(const tracescope &) = delete;
    tracescope &operator=(const tracescope &) = delete;

  private:
    ustring name, detail1, detail2;
};
