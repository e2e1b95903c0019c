// The file copy of a file-level recovery from a mounted block-based image:
// the recovery list is read and each line mapped to a path below the mount
// point, the sizes are summed, and files and folder trees are copied to
// their destination with ordinary file-system calls, owner, mode, times,
// extended attributes and ACLs applied afterwards, with the skip, overwrite
// and rename rules of the request.
//
// The list is outside input and the destination may be a folder others can
// write to: a list line is taken only when its path, made canonical, lies
// below the mount point (a ".." line is refused with a message); every
// destination name is created relative to its folder's descriptor without
// following a link (a new file exclusively, an overwrite through a fresh
// name renamed into place); a short write fails the file; a sparse copy
// ends with the destination cut to the source's length.
//
// Thread safety: runs on the recover program's main thread, between the
// mount and the unmount; it keeps process-wide progress counters.
#pragma once

#include "agent/recover/bbrestore/BbbRecoverCtx.h"

#include <stdint.h>
#include <stdio.h>
#include <string>
#include <vector>

// One run's options.
struct bbb_file_recover_opts {
    std::string backupId;                 // B
    std::string mountPath;                // M, the image's mount point
    std::string ssName;                   // N, the protected volume's path
    std::string relocation;               // D, the destination folder (N when none was given)
    std::string timeText;                 // T, the start time as "%b%d%H%M%S"
    int overwrite = BBB_OVERWRITE_RENAME; // O
    int fullPath = 1;                     // F, the request's substituteFlag
};

// One list line.
struct bbb_recover_node {
    std::string source;  // S, a path below M; grows and shrinks while a tree is walked
    std::string destDir; // destination folder of the tree being walked, empty at the start
    std::string line;    // the list line
    std::string root;    // the folder its destinations lie below: D, or D's renamed copy when D existed
};

// Recovers the request's list from the mounted image of backupId: 1 when
// every node was recovered, 0 otherwise.
int bbb_recover_file_list(bbb_recover_ctx *ctx, const char *backupId);

// Maps the list lines read from in (one per line) to nodes below the mount
// point; lines that name nothing in the image are passed over, lines that
// climb out of it are refused with a message. The nodes in list order.
std::vector<bbb_recover_node> bbb_read_recover_list(FILE *in, const bbb_file_recover_opts &opts);

int bbb_recover_nodes(bbb_file_recover_opts &opts, std::vector<bbb_recover_node> &nodes, uint64_t totalBytes);
int bbb_recover_tree(bbb_recover_node &node, bbb_file_recover_opts &opts, uint64_t totalBytes);
// 1 recovered, skipped by the skip choice or a special file; 0 failed.
int bbb_recover_file(bbb_recover_node &node, bbb_file_recover_opts &opts, uint64_t totalBytes);

// Copies length bytes from inFd to outFd in chunks of chunkSize; with sparse
// set, all-zero chunks are skipped over and the destination is cut to
// length at the end. 1, or 0 with both descriptors closed.
int bbb_copy_file_data(int inFd, int outFd, const char *destName, bool sparse, size_t chunkSize,
                       int64_t length);

// When path already holds replacement, out = path; else when it holds
// prefix, out = the part before prefix's first occurrence, replacement and
// the rest. 1, or 0 with out unchanged.
int replace_path_prefix(const std::string &path, const std::string &prefix, const std::string &replacement,
                        std::string &out);
// Cuts line at its first carriage return and its first line feed.
void strip_line_end(std::string &line);
// Removes one final '/' or '\'.
void strip_trailing_separator(std::string &path);
// True when all length bytes are zero.
bool is_zero_buffer(const char *buffer, size_t length);

// Bytes recovered by this process so far (all runs).
uint64_t bbb_recovered_total();
// Seconds the last recovered list took (at least 1).
uint64_t bbb_recover_elapsed_seconds();
