/*
** The restore's one writer of entries: each entry is made where no other user
** can reach it, given its owner, mode and times there through a descriptor
** of the entry itself, and only then put at its name, in one rename or link.
*/
#ifndef KP_PLACE_H
#define KP_PLACE_H

#include <sys/stat.h>
#include <sys/types.h>

/*
** A folder of the restore's own inside a destination folder: made 0700 by
** the calling user, checked to be that empty folder once opened, removed
** again when done. Links, nodes and the files of a file system without
** unnamed files are made in it; no other user can open or rename what lies
** there, whatever they do to the folder around it. Its name holds its
** maker's process id: one a killed restore left is removed by the next that
** makes one in the same folder, where no other user can write that folder.
*/
struct kp_scratch {
    int dirfd;     /* the folder it lies in (the caller's descriptor) */
    int fd;        /* the scratch folder, -1 until made */
    char name[32]; /* its name in dirfd */
};

/* Makes s in the folder dirfd; 0, or -1 with errno. */
int kp_scratch_make(int dirfd, struct kp_scratch *s);
/* Removes s and the entries left in it; does nothing for one never made. */
void kp_scratch_drop(struct kp_scratch *s);

/* How an entry takes its name. */
#define KP_PLACE_FREE 0    /* only while the name is free; EEXIST when it is taken */
#define KP_PLACE_REPLACE 1 /* over whatever entry but a folder holds the name */

/*
** Gives an entry its attributes through fd, a descriptor of the very entry
** made (O_PATH for a link or a node, read-write for a file); st is what
** fstat said of it. 0, or -1 with errno: the entry is then not named.
*/
typedef int (*kp_entry_attrs)(int fd, const struct stat *st, void *ctx);

/*
** Makes a symbolic link with text (text non-null), or else a node of mode
** (S_IFIFO, S_IFCHR, S_IFBLK or S_IFSOCK with its permission bits) and dev,
** and names it name in the folder dirfd as how says. attrs (may be null)
** gets the entry's O_PATH descriptor while the entry lies in a scratch folder,
** once its kind and owner are those made. 0, or -1 with errno; nothing is
** left under name or in dirfd when it fails.
*/
int kp_place_node(int dirfd, const char *name, const char *text, mode_t mode, dev_t dev, int how,
                  kp_entry_attrs attrs, void *ctx);

/*
** A regular file being written without a name: unnamed (O_TMPFILE) where the
** file system can, else in a scratch folder. It takes its name only through
** kp_unnamed_place, when it is whole and has every attribute.
*/
struct kp_unnamed {
    int dirfd;                 /* the destination folder (the caller's descriptor) */
    int fd;                    /* the file, read-write; the caller's to take */
    int keep;                  /* this object's own descriptor of the file */
    struct kp_scratch scratch; /* where the file lies without unnamed files */
};

/*
** Makes the file in the folder dirfd, mode 0600 and the caller's own; u->fd
** is a read-write descriptor of it, which the caller may take and close
** (set u->fd to -1 then). 0, or -1 with errno.
*/
int kp_unnamed_open(int dirfd, struct kp_unnamed *u);
/*
** Names the file name in u's folder as how says; 0, or -1 with errno (the
** file is then dropped). The descriptors are closed either way.
*/
int kp_unnamed_place(struct kp_unnamed *u, const char *name, int how);
/* Drops a file never named; nothing is left of it. */
void kp_unnamed_drop(struct kp_unnamed *u);

/*
** Names the file held open as fd (any descriptor of it, O_PATH too) name in
** the folder dirfd as how says: a further name of a file the restore made,
** reached by its descriptor rather than by a name someone may have swapped.
** 0, or -1 with errno.
*/
int kp_link_fd(int fd, int dirfd, const char *name, int how);

#endif /* KP_PLACE_H */
