// The plex template: the 1024-byte link between two consecutive plexes of a
// multi-stream image backup. The manager writes the first plex's template;
// each emitter writes the next plex's before it copies its own data, naming
// its own image as the parent and its own save-set file as the parent's path.
//
// On file (little-endian): id (16 bytes), parent id (16), differencing
// (signed 32-bit), the parent path as zero-padded UTF-16LE (512 bytes, at
// most 256 units), then zeros up to 1024 bytes.
//
// A template file may have been changed by anyone who can write the
// temporary folder: the reader checks the whole record (its size, a
// differencing value of 0 or 1, a path of well-formed UTF-16 followed by
// zeros only) before it hands anything back.
//
// Thread safety: plain functions over the caller's values.
#pragma once

#include "agent/backup/vhdx/Guid.h"

#include <stddef.h>
#include <stdint.h>
#include <string>

constexpr size_t PLEX_TEMPLATE_SIZE = 1024;      // bytes of a template on file
constexpr size_t PLEX_TEMPLATE_PATH_UNITS = 256; // UTF-16 units the path field holds
constexpr size_t PLEX_TEMPLATE_PATH_MAX = 512;   // characters of the path in memory

struct PlexTemplate {
    Guid id = {};             // the plex image's GUID
    Guid parentId = {};       // the previous plex image's GUID; zero for the first
    int32_t differencing = 0; // 0 for the first plex (dynamic image), 1 for the later ones
    std::wstring path;        // the previous plex's save-set file path; empty for the first
};

// The 1024 bytes of t into out. False, with out untouched, when the path
// does not fit the field: a cut path would name another file as the parent.
bool EncodePlexTemplate(const PlexTemplate &t, uint8_t *out);
// The template held in the size bytes at in. False, with out untouched,
// unless they are one well-formed template.
bool DecodePlexTemplate(const uint8_t *in, size_t size, PlexTemplate *out);

// Writes t into the file path (created when missing with mode 0600, else
// rewritten from its start). False when it cannot be encoded or written.
bool WritePlexTemplateFile(const std::string &path, const PlexTemplate &t);
// Reads the template of the file path into out. False when the file cannot
// be read, is not exactly one template long, or does not decode.
bool ReadPlexTemplateFile(const std::string &path, PlexTemplate *out);
