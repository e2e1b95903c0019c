/*
** The save of one file by the plain file ASM: its save record (with a
** folder's entry list split into continuation records when it is too long),
** its data, and the size routine that counts what the same save would write.
*/
#pragma once

#include "bxr/libasm/asmfile.h"
#include "bxr/libasm/asmsv.h"

/* Largest encoded client attributes of one record, and the size a folder part may reach. */
#define ASM_SAVEREC_ATTR_MAX 8192
#define ASM_DIRPART_MAX 8191
/* Bytes of the save-record buffer of the file-save context. */
#define ASM_SAVEREC_BUF 9216
/* Largest piece of file data behind one XDR boolean. */
#define ASM_COPY_PIECE 8192

/* Writes the save-file header of the current file; 3 written, 4 error, 5 fatal. */
int output_saverec(asm_sv *sv, uca *u, asmfile *f);
/* Splits a folder's entry list into continuation records when it is too long; 3, 4 or 5. */
int output_dir_continuations(asm_sv *sv, uca *u, asmfile *f);

/* Default save routine of the plain file ASM. */
int asm_save_file(asm_sv *sv, uca *u, void *st);
/* Default size routine: 3 without attributes or status, else asm_estimate_record. */
int asm_estimate_file(asm_sv *sv, uca *u, void *st);
/* Adds one file's record and data sizes to the walk state's totals. */
int asm_estimate_record(asm_sv *sv, uca *u, void *st);
/* The plain data copy: pieces of at most 8192 bytes, each an XDR TRUE and opaque bytes. */
void asm_copy_data(asm_sv *sv, uca *u, asmfile *f);

/* The process-wide settings read once from the environment by asm_save_init. */
extern int Asm_avoid_archive;    /* BXR_AVOID_ARCHIVE set to anything but "no" */
extern int Asm_read_size_by_env; /* the read size came from BXR_READ_SIZE */
/* The value of SAVE_FILE_PREFIX read by asm_save, or null. */
extern const char *Asm_save_file_prefix;

/* Reads the process-wide walker settings; run once by asm_save. */
void asm_save_init(void);
/* Saves every path of the null-terminated list paths; the walker's results 1 to 5. */
int asm_save(asm_sv *sv, char **paths);
/* asm_save as an estimate run: nothing is written; the walk state's totals count what a save would write. */
int estimate_paths(asm_sv *sv, char **paths);
