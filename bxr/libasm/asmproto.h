/*
** The ASM folder-rule table of a save-module state: the prototype
** rules by folder-name hash (16 lists) and the wildcard list, each
** rule with its directive groups; printed by printproto and freed
** by asm_t_free_current. The directive machinery fills it.
*/
#pragma once

struct idlist;
struct asm_t;
struct asmrec;

/* Lists of the table by folder-name hash. */
#define ASM_PROTO_HASH 16

/* One directive entry: the ASMs and the name patterns they apply to. */
typedef struct asm_dirent {
    struct idlist *ids;      /* ASM identifier list */
    struct idlist *patterns; /* pattern list */
    int marks; /* inheritance marks in front of this entry: from here (first), from the parent */
    struct asm_dirent *next; /* following entry, or null */
} asm_dirent;

/* A directive group: its entries and its work list. */
typedef struct asm_dirgroup {
    asm_dirent *entries;       /* entries, the inheritance marks among them */
    asm_dirent *worklist;      /* work list, or null */
    struct asm_dirgroup *next; /* following group, or null */
    asm_dirent *plus;          /* first entry handed down to subfolders, or where that section would start */
    asm_dirent *inherited;     /* first entry received from the parents, or where that section would start */
} asm_dirgroup;

/* One folder rule (prototype): a folder name and its directive groups. */
typedef struct asm_proto {
    char *proto_dir;        /* folder name with its separator (heap); wildcard rules without their star */
    const char *dir_last;   /* last character of proto_dir, or null when proto_dir is empty or null */
    asm_dirgroup *groups;   /* directive groups, newest first, or null */
    struct asm_proto *next; /* following rule in its list, or null */
} asm_proto;

/*
** Gives p the folder name dir (taken over; heap, may be null), freeing the
** one it had, and points dir_last at its last character.
*/
void asm_proto_set_dir(asm_proto *p, char *dir);

/* Frees a list of folder rules with their groups, entries and id lists. */
void asm_proto_list_free(asm_proto *list);
/* Frees t's folder-rule table (all 16 lists and the wildcard list) and clears the count. */
void asm_t_free_protos(struct asm_t *t);
/* asm_t_free_protos of the calling thread's state; the state stays. */
void asm_t_free_current(void);
/*
** Prints the calling thread's folder-rule table (standard error). A group
** whose inheritance marks count beyond two ends the process (abort).
*/
void printproto(void);

/*
** Fills rec's identifiers from the null-terminated argument vector argv (the
** first word of each element becomes one identifier, in order) and links rec
** to next. rec, or null with nothing left allocated when argv is empty or an
** identifier cannot be made (rec unchanged).
*/
struct asmrec *asm_idlist_from_argv(struct asmrec *rec, char **argv, struct asmrec *next);
