// raw_container: the container form that stores object data unchanged. The
// container file holds the bytes of the objects and nothing else: no headers,
// no attributes, no directory records. An object's metadata lives elsewhere
// (the QMSF container of the backup, the catalogue); a location record with
// format 2 ("raw") points at its bytes, which are plain offsets of the file.
//
// Everything above the format operations (directory stack, object state,
// sticky error, traces) is ucontainer::base's. Appending never copies: the
// data's file object itself is appended to the data file, and reservations
// are slices of it. A read copies into a fresh in-memory buffer of at most
// 256 MiB.
//
// Held only through ucontainer::basep; taken from the memory manager's pool
// as "raw_container".
//
// Thread safety: none of its own; one thread uses a container at a time.
#pragma once

#include "quillet/container/ucontainer.h"

#include <stddef.h>
#include <stdint.h>

class raw_container : public ucontainer::base
{
  public:
    // Opens the container file a media description names, for writing or
    // for reading; false on failure. The appliance layer's media description
    // registers it (mediadesc::openraw, zqrmgr); null takes it away, and
    // without one a container made from a description opens nothing.
    typedef bool (*mediaopener)(const ustring &description, bool forwriting, fileref &file);
    static void setmediaopener(mediaopener opener);

    // Over a transport (may be empty): it is both the data file and the
    // base's transport.
    raw_container(const fileref &transport, uint64_t flags, int media, unsigned containerid);
    // Over the file a media description names, opened for writing when flags
    // bit 0 is set; a failed open, or generate and parse both set or both
    // clear, leaves error 2.
    raw_container(const ustring &description, uint64_t flags, int media, unsigned containerid);
    ~raw_container() override;
    raw_container(const raw_container &) = delete;
    raw_container &operator=(const raw_container &) = delete;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // -1: nothing is held back.
    fileoffset reserved_bytes_pending() override;
    // Bytes moved through the container so far.
    fileoffset get_curroffset() override;
    // The data file's 64-bit length, and that less the current offset.
    fileoffset datalength() const;
    fileoffset dataremaining() const;

    // ---- consumer ----
    int can_seek() override;
    // Moves the data file: 0, 33 when it cannot seek, 32 when the move fails.
    int seekobj(fileoffset offset, int whence) override;
    // seekobj to the element's absolute location offset; 8 without one.
    int seekobj(udirelemp &element) override;

    // ---- format ----
    int optionalf() override;
    // Nothing is written for objects, directories or headers.
    int addobj(const ustring &path, udirelemp &element, fileoffset size, uint32_t addobjflags,
               fileoffset &offset, const dataextents &extents) override;
    int adddirobj(udirelemp &element, uint32_t addobjflags, fileoffset &offset,
                  const dataextents &extents) override;
    int finishdirheader(udirelemp &element) override;
    // Appends a whole object; offset receives where it starts (the file's length before).
    int appendobj(udirelemp &element, const fileref &data, fileoffset &offset) override;
    // Appends bytes: 0, or 32 on a transport error.
    int appenddataf(const fileref &data) override;
    // Appends (position -1) or writes at position; false on a transport error.
    bool setdataf(fileoffset objoffset, const fileref &data, fileoffset position) override;
    // A slice of the data file over [offset, offset + size).
    bool reservedataf(fileref &region, fileoffset objoffset, fileoffset size) override;
    // Stamps element (made when empty) with this container's raw location
    // and an unknown size; the end flag is always false.
    bool getentry(udirelemp &element, bool &end) override;
    // Reads up to maximum bytes (256 MiB at most) from the file's read position.
    fileoffset getdataf(fileoffset maximum, fileref &data, int flag) override;
    int formatkind() override;

  protected:
    // The held error, else 2 without a data file or with one in error.
    int check_init(const char *name, bool parse) override;

  private:
    // True when the data file reports an error.
    bool transporterror() const;

    fileref datafile;         // the container file (also the base's transport)
    fileoffset currentoffset; // bytes appended, written, reserved; set by a seek
};
