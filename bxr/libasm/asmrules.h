/*
** Module rules and directives: the directive language and its parser,
** the three kinds of directive source (prototype files and texts, and the
** per-folder ".bxr" file), the registry of folder prototypes and the
** three-section rule list (Dap) every accepted line is linked into.
*/
#pragma once

#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmproto.h"

#include <stdio.h>

/*
** The rule list of one folder or one prototype block: chain is
** next, first is entries, work is worklist. Its nodes form one list in
** three sections: local (before plus), inherit (plus up to inherited) and
** inherited (from inherited on); an empty section starts where the next does.
*/
typedef struct asm_dirgroup Dap;

/* Bytes of the parser's line and token buffers. */
#define ASM_RULE_BUFSIZE 12298

/* Line reader of a parse source: fills buf (size bytes), returns it or null at the end. */
typedef char *(*asm_line_reader)(char *buf, int size, void *handle);

/* The parse cursor and the flags of the directive machinery of one thread. */
typedef struct asm_rule_state {
    Dap *dap;                      /* the Dap receiving rule lines, or null */
    asm_proto *proto;              /* the prototype block that is open, or null */
    asm_dirent *tail_local;        /* last node of the local section, or null when empty */
    asm_dirent *tail_plus;         /* last node of the inherit section, or null when empty */
    asm_dirent *tail_inherited;    /* last node of the inherited section, or null when empty */
    struct idlist **id_tail;       /* link for the next id while a list is built, or null */
    char source[ASM_PATHBUF_SIZE]; /* name of the source being parsed */
    int trace;                     /* echo every token to standard error */
    int proto_source;              /* a prototype source is being parsed */
    int canonical;                 /* directory blocks are canonicalised, not made absolute */
    int line;                      /* line of the source being parsed, from 1 */
    char pwd[ASM_CWD_SIZE];        /* working folder, with its separator */
    int pwd_fetched;               /* pwd was fetched in this parse */
    int prototypes_only;           /* initda applies prototype nodes only, reads no ".bxr" */
    int no_chdir;                  /* initda does not change folders */
    int directives_off;            /* initda builds nothing */
    struct asm_parse_source *src;  /* the source being parsed, or null */
} asm_rule_state;

/* The calling thread's directive state (zeroed on first use). */
asm_rule_state *asm_rule_state_get(void);

/*
** Parses the prototype file name (null: 1 at once; "-": standard input,
** named "stdin directives", reopened on /dev/null afterwards). 1 parsed,
** 0 when the file cannot be opened (87308) or the parse failed (87309).
*/
int open_directive_file(const char *name);
/* open_directive_file with directory blocks canonicalised (for the call). */
int open_directive_file_canonical(const char *name);
/* Parses an in-memory text (newline-separated lines) as a prototype source named source; 1 or 0. */
int parse_prototype_text(const char *text, const char *source);
/* parse_prototype_text with directory blocks canonicalised (for the call). */
int parse_prototype_text_canonical(const char *text, const char *source);
/*
** Parses the lines that reader gives for handle as a prototype source named
** source; lines before the first directory block land in a discarded Dap
** (their commands still run). 1, or 0 after 87309.
*/
int parse_prototype_source(asm_line_reader reader, void *handle, const char *source);
/* Parses an open per-folder directive file into the current Dap; 1 or 0. */
int parse_directory_file(FILE *stream);
/* Parses the lines of reader with the current settings; 1 when dir_normalize gives 0. */
int parse_directives(asm_line_reader reader, void *handle);
/* The parser over the current source: 0 accepted, 1 aborted, 2 out of memory. */
int dir_normalize(void);

/* Registers (or reopens) the prototype of dir and makes a new Dap of it current. */
void initpsp(const char *dir);
/* The prototype record of dir (ending at last, or at its end when last is null), or null. */
asm_proto *asm_pslookup(const char *dir, const char *last);
/* Makes d current (null: none), closes any open prototype and recomputes the section tails. */
/* The section of d's list that n lies in, from the section of the entry before
   it (0 at the head): 0 local, 1 after the "+" mark, 2 inherited. */
int dap_section(const Dap *d, const asm_dirent *n, int before);
/* The linking letter of a section, as dap_link takes it: ' ', '+' or 'I'. */
int dap_section_letter(int section);
void dap_select(Dap *d);
/* Appends node to section letter (' ', '+' or 'I') of the current Dap; any other letter aborts. */
void dap_link(int letter, asm_dirent *node);
/* The meaning of one rule line; takes both lists (either freed or linked). */
void apply_asm_line(int inherit, struct idlist *modules, struct idlist *names);
/* Reports a parse error "%s line %d: %s\n" (70329): accrued and printed to standard error. */
void directive_error(const char *text);

/* Recomputes the inheritance marks of d's nodes from its section starts (printproto reads them). */
void dap_marks(Dap *d);
/* Frees d's nodes and work records and clears its fields (d itself stays). */
void dap_clear(Dap *d);
/* Reading the current parse source's default line readers. */
char *asm_file_line_reader(char *buf, int size, void *handle);
char *asm_text_line_reader(char *buf, int size, void *handle);
