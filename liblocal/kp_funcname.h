/*
** The calling function's qualified name for trace lines, taken from the
** compiler so that a trace never names a function it is not in: KP_FUNC is
** "ns::Class::fn" where __func__ would give only "fn".
*/
#pragma once

#ifdef __cplusplus

#include <stddef.h>

namespace kp_funcname
{

/* A NUL-terminated text of at most N - 1 bytes, usable as a template argument. */
template <size_t N> struct text {
    char s[N]; /* the bytes, NUL-terminated */

    constexpr text() : s{} {}
    constexpr text(const char (&from)[N]) : s{}
    {
        for (size_t i = 0; i < N; ++i)
            s[i] = from[i];
    }
};

constexpr bool starts_with(const char *s, size_t at, size_t n, const char *word)
{
    for (size_t k = 0; word[k] != 0; ++k)
        if (at + k >= n || s[at + k] != word[k]) return false;
    return true;
}

constexpr bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/* True when an operator's name begins at s[at] ("operator" not inside a longer word). */
constexpr bool operator_at(const char *s, size_t at, size_t n)
{
    return starts_with(s, at, n, "operator") && (at == 0 || !is_word_char(s[at - 1])) &&
           (at + 8 >= n || !is_word_char(s[at + 8]));
}

/*
** Where the name of the function that the compiler's signature text s (n
** bytes, no NUL) describes ends: at the '(' opening its parameters. Within a
** lambda or local class that is the enclosing function's list. Returns n when
** there is none.
*/
constexpr size_t name_end(const char *s, size_t n)
{
    size_t angle = 0;
    for (size_t i = 0; i < n; ++i) {
        if (operator_at(s, i, n)) {
            size_t j = i + 8;
            if (starts_with(s, j, n, "()")) j += 2;
            while (j < n && s[j] != '(')
                ++j;
            return j;
        }
        char c = s[i];
        if (c == '<') {
            ++angle;
        } else if (c == '>') {
            if (angle > 0) --angle;
        } else if (c == '(' && angle == 0) {
            if (starts_with(s, i, n, "(anonymous namespace)")) {
                i += 20;
                continue;
            }
            return i;
        }
    }
    return n;
}

/* Where that name begins: after the return type, if any. */
constexpr size_t name_begin(const char *s, size_t end)
{
    size_t i = end;
    /* an operator's symbol ("operator>", "operator->") is no template bracket */
    for (size_t k = end; k > 0; --k)
        if (operator_at(s, k - 1, end)) {
            i = k - 1;
            break;
        }
    size_t angle = 0; /* template brackets, and parentheses as of "(anonymous namespace)" */
    while (i > 0) {
        char c = s[i - 1];
        if (c == '>' || c == ')') {
            ++angle;
        } else if (c == '<' || c == '(') {
            if (angle > 0) --angle;
        } else if (c == ' ' && angle == 0) {
            /* "operator bool", "operator new[]": the space is inside the name */
            if (!(i >= 9 && operator_at(s, i - 9, end))) return i;
        }
        --i;
    }
    return 0;
}

/*
** The qualified name in the signature text from: namespaces, classes and the
** function, without return type, parameters, template arguments and the
** anonymous namespace.
*/
template <size_t N> constexpr text<N> trim(const text<N> &from)
{
    const char *s = from.s;
    size_t n = 0;
    while (n < N && s[n] != 0)
        ++n;
    size_t end = name_end(s, n);
    if (end == n) return from; /* no parameter list: the text as it is */
    size_t begin = name_begin(s, end);
    text<N> out;
    size_t o = 0;
    size_t angle = 0;
    for (size_t i = begin; i < end; ++i) {
        if (angle == 0 && operator_at(s, i, end)) {
            for (; i < end; ++i)
                out.s[o++] = s[i];
            break;
        }
        if (angle == 0 && starts_with(s, i, end, "{anonymous}::")) {
            i += 12;
            continue;
        }
        if (angle == 0 && starts_with(s, i, end, "(anonymous namespace)::")) {
            i += 22;
            continue;
        }
        char c = s[i];
        if (c == '<') {
            ++angle;
        } else if (c == '>') {
            if (angle > 0) --angle;
        } else if (angle == 0) {
            out.s[o++] = c;
        }
    }
    out.s[o] = 0;
    return out;
}

/* One trimmed name per signature text, kept for the program's life. */
template <text P> struct name {
    static constexpr text<sizeof(P.s)> value = trim(P);
};

} // namespace kp_funcname

/* The calling function's qualified name ("ns::Class::fn"), a static NUL-terminated text. */
#define KP_FUNC (::kp_funcname::name<::kp_funcname::text(__PRETTY_FUNCTION__)>::value.s)

#endif
