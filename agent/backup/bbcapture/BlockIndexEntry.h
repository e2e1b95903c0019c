// The client file index entry of a block-based save set outside
// server-independent sessions: one entry, the image itself, with its size
// and times in the client attributes, stored through an index session of
// its own on the backup server's index service.
//
// Thread safety: the first-failure note of a store is per thread; the rest
// keeps its state to itself.
#pragma once

#include "agent/backup/bbcapture/BlockSaveVars.h"
#include "bxr/lib/media/index.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>
#include <vector>

constexpr uint32_t BLOCK_INDEX_APPID = 61;             // the image's application id
constexpr unsigned long BLOCK_INDEX_CATYPE = 86514051; // the entry's client-attribute type
constexpr size_t BLOCK_INDEX_ATTR_BUFFER = 9216;       // the encoding buffer
constexpr uint32_t BLOCK_INDEX_ATTR_LIMIT = 8192;      // longest encoding stored

// Adds the index entry of record's image saved at startTime; throws errfailure.
void add_block_index_entry(blocksavedata *record, attrlist saveSetAttrs, int64_t startTime);
// Opens an index session for client on the server's index service: *h and *clnt; throws errfailure.
void connect_block_index(const char *client, index_handle **h, CLIENT **clnt, attrlist saveSetAttrs);
// Stores the entry of name's image saved at startTime; throws errfailure of the store.
void store_block_index_entry(const char *name, index_handle *h, int64_t startTime);
// Ends the session and drops the connection; throws errfailure of the end.
void end_block_index_session(index_handle *h, CLIENT **clnt);
// The XDR encoding of the image's client attributes (size bytes, saved at
// startTime) into *out; false when it cannot be encoded.
bool encode_block_index_attributes(uint64_t size, int64_t startTime, std::vector<char> *out);
