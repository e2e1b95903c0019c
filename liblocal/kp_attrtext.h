/*
** The resource text form of attributes ("name: value, value;"): quoting of
** one value, the layout of an attribute and of a list, and the lexer that
** cuts such text into tokens for the resource readers.
*/
#pragma once

#include "liblocal/kp_attrlist.h"

#include <stddef.h>
#include <stdio.h>

#define ATTR_NAME_COLUMNS 28     /* names are right-aligned in this many columns */
#define ATTR_VALUE_COLUMN 30     /* values start here; continuation lines are indented to it */
#define ATTR_LINE_WIDTH 80       /* standard line width */
#define ATTR_NAME_MAX 8189       /* names this long or longer are not laid out */
#define VAL_STR_WRAP 2048        /* wrap column of val_str */
#define ATTR_PRINT_LOCAL 160     /* attr_print uses a stack buffer below this length */
#define ATTR_PRINT_MSG_MAX 16383 /* longest text attr_print hands to msg_print */
#define RAP_TOKEN_GROWTH 2048    /* bytes a token's text grows by */

/* Layout flags of attr_sprintf and attr_print. */
#define ATTR_HIDE_VALUES 1 /* every value shown as "*******" */
#define ATTR_NO_RENDER 2   /* never render values from structured text */
#define ATTR_RENDER 4      /* always render values from structured text */
#define ATTR_NO_PADDING 8  /* the name is written as "%s: " */

/* Token kinds of gettoken_rap. */
#define RAP_TOKEN_COMMA 0
#define RAP_TOKEN_COLON 1
#define RAP_TOKEN_SEMICOLON 2
#define RAP_TOKEN_EOL 3
#define RAP_TOKEN_WORD 4

/* Lexer state; all zero at the start of a text. Owned by the caller. */
typedef struct rap_lexer {
    int in_progress; /* a token is being built */
    int line;        /* line of the lexer */
    int column;      /* column of the lexer */
    int in_quote;    /* inside double quotes */
    int escape;      /* after a backslash */
    int in_word;     /* inside a word */
    int in_comment;  /* after a number sign */
    int after_sep;   /* after a comma or semicolon */
    int pos;         /* write position in the token text */
    int quote_end;   /* position after the last closing quote; trimming stops there */
    int room;        /* bytes left in the token text */
} rap_lexer;

/* One token. Owned by the caller; text is heap (null at first) and grown by the lexer; free it when done. */
typedef struct rap_token {
    int kind;   /* RAP_TOKEN_* */
    int cap;    /* capacity of text */
    char *text; /* the word's text (empty for other kinds) */
} rap_token;

/*
** Quoted form of one value, wrapped at VAL_STR_WRAP columns (a backslash and
** a line feed); quoted when force is non-zero or the text needs it. Returns
** the calling thread's buffer, valid until its next call. text must not be null.
*/
const char *val_str(const char *text, int force);

/* As val_str, never wrapping. */
const char *val_str_nowrap(const char *text, int force);

/*
** Lays out attribute a in width columns ("name: v1, v2;\n", flags ATTR_*,
** force handed to the quoting). With measure non-zero nothing is written and
** the length needed is returned; otherwise buffer (size bytes, at least the
** measured length + 1) receives the text. Returns the length; 0 (empty text)
** for a null attribute, an empty name or one of ATTR_NAME_MAX bytes or more.
*/
int attr_sprintf(char *buffer, size_t size, int width, const attr *a, int force, int measure, int flags);

/* Prints a (width 80) to stream; "BXR_ENCRYPTION_PHRASES" values are hidden. */
void attr_print(FILE *stream, const attr *a, int flags);

/* Prints every attribute; a first attribute named "nopadding" is not printed and turns padding off. */
void attrlist_print(FILE *stream, attrlist list);

/*
** Two-call text of a whole list: with *size 0 sets *size to the length
** needed (and returns it); with *size non-zero appends each attribute to the
** text already in buffer (bounded by *size) and sets *size to 0, returning
** the text's length. 0 for an empty list, an empty first name, or a null
** buffer with *size non-zero.
*/
size_t attrlist_build_str(attrlist list, char *buffer, size_t *size);

/*
** Cuts the next token from *cursor (*length bytes), updating cursor, length,
** line and column. Returns 0 when a token is complete (kind and text in tok),
** 1 when the input ran out inside one (call again with more; the state
** carries over). A null *cursor or cursor ends any token in progress and
** returns 0.
*/
int gettoken_rap(const char **cursor, int *length, int *line, int *column, rap_token *tok, rap_lexer *lx);
