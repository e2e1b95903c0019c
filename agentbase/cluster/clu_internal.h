/*
** What the cluster core shares with its back-ends: the module lock, the
** fixed paths below the configured root, and path expansion.
*/
#pragma once

#include <stddef.h>
#include <stdio.h>

/* The module lock, taken before a back-end's own locks. */
void clu_module_lock(void);
void clu_module_unlock(void);

/* root + path into buf (size bytes); buf. */
char *clu_fixed_path(const char *path, char *buf, size_t size);

/*
** path made absolute into buf (size bytes): links resolved, else the working
** folder prefixed to a relative path; trailing slashes removed. 0, or -1
** when no absolute form can be had.
*/
int clu_expand_path(const char *path, char *buf, size_t size);

/* Serviceguard output readers: node status (1 when this node is up), package list, mapping file. */
int clu_hp_read_node_status(FILE *out);
int clu_hp_read_packages(FILE *out);
void clu_hp_read_mapping(FILE *in);

/* Reads a cluster map text into the LC back-end's state; 0, or -1 when it ends in failure. */
int clu_lc_read_map(FILE *in);
