// wstring: a UTF-8 ustring decoded into 32-bit code points, shared through a
// counted body the way ustring shares its text. The engine uses it where text
// must be handled character by character with the C library's wide functions:
// case-insensitive comparison and case conversion of multibyte text, wide
// classification and wide-format output. wstringlist is the matching list.
// Also: conversions between UTF-8, UTF-16 and UTF-32.
//
// Thread safety: as ustring. Bodies are shared between threads by atomic
// counting; one wstring or wstringlist object is used by one thread at a time.
#pragma once

#include <stdint.h>
#include <wchar.h>

#include "quillet/base/countptr.h"

class ustring;

// The shared body: length + 1 wide characters, the last one 0.
class wstringbase : public countptr {
public:
    // A body of n characters (content undefined apart from the terminator).
    explicit wstringbase(uint64_t n);
    ~wstringbase() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    wchar_t *chars;  // length + 1 characters
    uint64_t length; // characters, terminator excluded
};

class wstring {
public:
    wstring() = default;
    // Every character of s (code points for multibyte UTF-8, bytes otherwise);
    // only the UTF-8 code set (ustring::utf8codeset) is accepted.
    wstring(int codeset, const ustring &s);
    // A copy of w up to its first 0; null or "" give the empty string.
    explicit wstring(const wchar_t *w);
    wstring(const wstring &) = default;
    wstring(wstring &&) noexcept = default;
    wstring &operator=(const wstring &o);
    wstring &operator=(wstring &&o) noexcept;
    virtual ~wstring();

    uint64_t length() const { return body ? body->length : 0; }
    bool empty() const { return length() == 0; }
    // Never null: a static empty text for the empty string.
    const wchar_t *data() const { return body ? body->chars : L""; }
    wchar_t operator[](uint64_t i) const { return data()[i]; }
    // Gives this string a fresh body of n characters and returns it writable.
    wchar_t *newbuffer(uint64_t n);
    // The UTF-8 text.
    ustring toustring() const;

    // wcscasecmp and wcscmp of the two texts.
    int comparenocase(const wstring &o) const;
    int compare(const wstring &o) const;
    // Copies with towlower / towupper applied to every character.
    wstring tolower() const;
    wstring toupper() const;
    // Splits around the first (last when last is set) c; not found: left = all, right = empty.
    void splitatchar(wstring &left, wstring &right, bool last, wchar_t c) const;

    // Classification, false for the empty string.
    bool isdigits() const;
    bool ishex() const;
    // Optional sign (not alone), hexadecimal digits, 'x' or 'X' second after '0'.
    bool isnumber() const;
    // Optional sign (not alone), digits and at most one '.'.
    bool isdecimal() const;
    bool isalpha() const;
    bool isprintable() const;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

private:
    refcounter<wstringbase> body; // null for the empty string
};

// An ordered list of wstring; its storage is made on the first insertion.
class wstringlist {
public:
    wstringlist() : impl(nullptr) {}
    wstringlist(const wstringlist &o);
    wstringlist &operator=(const wstringlist &o);
    ~wstringlist();

    uint64_t size() const;
    // Element i, unchecked; a static empty string when the list has no storage.
    const wstring &operator[](uint64_t i) const;
    const wstring &front() const;
    const wstring &back() const;
    void push_back(const wstring &w);
    // Removes the last element (the list must not be empty once it has storage).
    void pop_back();
    // Releases every element; the storage stays.
    void clear();
    // Some element equals w without regard to case.
    bool contains(const wstring &w) const;
    // The elements as UTF-8, joined by sep; "" for an empty list.
    ustring join(char sep) const;

private:
    struct wstringlistimpl;
    void destroy();
    wstringlistimpl *impl; // null until the first insertion
};

// UTF-8 (n bytes, or -1 for zero-terminated) to UTF-16 in out (room for outsize
// units; out may be null to measure). Returns the units needed, or -1 for bad
// arguments or malformed input.
int utf8toutf16(const char *in, int n, uint16_t *out, int outsize);
// UTF-16 (n units, or -1 for zero-terminated) to UTF-8 in out (never beyond
// outsize bytes). Returns the bytes written, or -1 for bad arguments.
int utf16toutf8(const uint16_t *in, int n, char *out, int outsize);
// UTF-8 bytes of a zero-terminated 32-bit text.
int utf8lengthofutf32(const uint32_t *in);
// UTF-8 bytes of a zero-terminated 16-bit text (surrogate pairs joined).
int utf8lengthofutf16(const uint16_t *in);
// 16-bit units a zero-terminated UTF-8 text needs; sets *malformed (may be
// null) when the text is not well-formed.
int utf16lengthofutf8(const char *in, bool *malformed);
