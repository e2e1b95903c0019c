// qmsf_filedigest: the content check of the stored file objects in a region
// of a QMSF container (one file object, or a directory with all it holds),
// fed the region's bytes in order while they pass a read made for another
// purpose (the reuse check's lane checksum), so the data is read once. It
// walks the save files of the region, hashes the bodies of each file's data
// sections in order (the bytes a restore writes; metadata objects are
// passed), and reads the record of each file's closing entry, where a backup
// keeps the data's content hash.
//
// The bytes are outside bytes: headers and records are kept only up to a
// bound before they are parsed, data is never kept, and the walk stops at the
// first byte it cannot place: the file objects closed before it stand.
//
// Thread safety: an instance belongs to one thread.
#pragma once

#include "quillet/base/lowhash.h"

#include <stdint.h>
#include <string>
#include <vector>

class qmsf_filedigest
{
  public:
    enum verdict {
        nohash,  // no content hash is recorded: only the lane checksum vouches for the data
        match,   // the data is the data the hash was recorded for
        mismatch // the data differs from the recorded hash
    };
    // One file object closed in the region.
    struct fileobject {
        int64_t start = 0;  // offset of its save file in the region
        int64_t length = 0; // bytes up to the end of its closing save file
        verdict found = nohash;
        hashcode recorded; // null when none is recorded
        hashcode computed; // the digest of its data sections' bodies
    };

    qmsf_filedigest();
    ~qmsf_filedigest();
    qmsf_filedigest(const qmsf_filedigest &) = delete;
    qmsf_filedigest &operator=(const qmsf_filedigest &) = delete;

    // The next n bytes of the region (bytes may be null when n is 0).
    void feed(const unsigned char *bytes, uint32_t n);
    // feed in the form a checksum read calls back: self is the instance.
    static void observe(void *self, const unsigned char *bytes, uint32_t n);
    // The file objects closed in the bytes fed so far, in stream order.
    const std::vector<fileobject> &files() const { return closed; }
    // False once a byte could not be placed (the walk stopped there).
    bool placed() const { return !stopped; }

  private:
    enum mode { savefile, sectionheader, body, endword, finished };
    bool takesavefile();
    void takesection();
    void endbody();
    void closefile();

    mode at = savefile;
    int64_t pos = 0;               // bytes fed so far
    bool stopped = false;          // a byte could not be placed
    std::string kept;              // a header, marker or record being gathered
    uint32_t section = 0;          // the section type whose body is passing
    uint64_t left = 0;             // bytes of it (and then its padding) still to come
    uint32_t padding = 0;          // padding after the body
    bool keep = false;             // the body is kept (marker, record)
    int64_t sfstart = 0;           // where the current save file began
    bool infile = false;           // between a begin-file marker and its save file's end
    bool fileended = false;        // the end-file marker was met
    fileobject current;            // the file being walked
    lowhashimpl *digest = nullptr; // owned; the current file's
    std::vector<fileobject> closed;
};
