// qmsf_container: the container form whose stream is a QMSF container stream.
// It adds one qmsf stream object to ucontainer::base, sharing the base's
// transport, and implements the base's abstract operations and the format
// interface by calling that object. Every builder and consumer rule (state
// checks, sticky error, directory stack, object sizes) stays in the base;
// this class only says how the QMSF stream answers each of them.
//
// A container is taken from the memory manager's pool under the tag
// "qmsf_container" (operator new below) and held only through
// ucontainer::basep. Its operations never throw: what the transport throws
// becomes the container's sticky error.
//
// Thread safety: none of its own; one thread uses a container at a time.
#pragma once

#include "quillet/container/qmsf.h"
#include "quillet/container/ucontainer.h"

#include <stddef.h>
#include <stdint.h>

class qmsf_container : public ucontainer::base
{
  public:
    // A container over transport: the stream object takes the same handle,
    // flags and media; cacheenabled keeps the reader's object cache. The
    // container counts as closed only when the transport can be closed and
    // already is.
    qmsf_container(const fileref &transport, uint64_t flags, int media, unsigned containerid, void *observer,
                   bool cacheenabled);
    // A container without transport (the reader of disk media, whose stream
    // object parses nothing itself); handle is not used. A stream object that
    // cannot work with the flags makes the container fail with 2.
    qmsf_container(int handle, uint64_t flags, int media, unsigned containerid, bool cacheenabled);
    // Closes the container, then the stream object reports its statistics.
    ~qmsf_container() override;
    qmsf_container(const qmsf_container &) = delete;
    qmsf_container &operator=(const qmsf_container &) = delete;

    // Containers come from the pool as "qmsf_container".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Writes the stream terminator once (writers without an error), closes
    // the stream's transport, then the base's transport check.
    void close_container() override;
    // Bytes the stream counted beyond the transport's committed tail (writers only; else 0).
    fileoffset reserved_bytes_pending() override;
    // The stream object's offset.
    fileoffset get_curroffset() override;
    // True when the end of stream the reader last gave was the whole stream
    // terminator, not the end of the file.
    bool at_terminator() const { return stream.sawterminator(); }

    // Moves inside the current object's data: how 0 from its start, 1 from
    // the current position, 2 to its end. 0 on arrival, 78 when the object
    // ended first, 79 for another how or a negative target.
    int seek_in_object(fileoffset offset, int how) override;
    // Position in the current object's data.
    fileoffset get_objoffset() override;
    // Drops what the reader's object cache keeps for the location's object.
    void release_location(location &where) override;
    // Whether the transport seeks (0 without one).
    int can_seek() override;
    // Moves the stream to the object at a container offset and forgets the
    // current object: 33 when the transport cannot seek, 32 when the move fails.
    int seekobj(fileoffset offset, int how) override;
    // seekobj to the absolute offset of the element's location; 8 without one.
    int seekobj(udirelemp &element) override;

    // ---- format operations ----
    // 33: nothing optional is offered.
    int optionalf() override;
    // Announces element and writes its header sections (addobj flag 0x2
    // closes, 0x800 a metadata object, 0x400 continues the open file); 0, or 6
    // when the header did not reach the stream.
    int addobj(const ustring &path, udirelemp &element, fileoffset size, uint32_t addobjflags,
               fileoffset &offset, const dataextents &extents) override;
    // addobj of a directory with size 0; a closing one writes nothing in the full-path form.
    int adddirobj(udirelemp &element, uint32_t addobjflags, fileoffset &offset,
                  const dataextents &extents) override;
    // addobj's continuation of the open file, without a copy of the element:
    // it writes nothing of it.
    int continueobj(const DIRELEM &element, const ustring &name, fileoffset size,
                    fileoffset &offset) override;
    // Ends the open directory's save file: 0, 73 when none is open, 32 on a write failure.
    int finishdirheader(udirelemp &element) override;
    // Appends a whole stored object: 0, or 65 when the stream failed.
    int appendobj(udirelemp &element, const fileref &data, fileoffset &offset) override;
    // Appends bytes as they are: 0, or 32 when the stream failed.
    int appenddataf(const fileref &data) override;
    // Writes a piece of the open object's data; false once the stream failed.
    bool setdataf(fileoffset objoffset, const fileref &data, fileoffset position) override;
    // Reserves size bytes of data space, handed out in region; a refusal
    // becomes the sticky io error.
    bool reservedataf(fileref &region, fileoffset objoffset, fileoffset size) override;
    // Parses the next object into element; multisection lets its data span
    // several data sections. False at the end of the stream, and on a damaged
    // stream (then 26 is the sticky error).
    bool getentry(udirelemp &element, bool &multisection) override;
    // Reads up to maximum bytes of the object's data (skip: passes them by
    // seeking where possible); bytes read, 0 at its end, -1 on error.
    fileoffset getdataf(fileoffset maximum, fileref &data, int skip) override;
    // 3, the QMSF format.
    int formatkind() override;
    bool copiesbare() override { return stream.getstate() != 2 && stream.getstate() != 3; }

    // The stream object, for callers that report on it.
    const qmsf &getqmsf() const { return stream; }
    // See qmsf::setquiet.
    void setquietparse(bool on) { stream.setquiet(on); }

  protected:
    // The held sticky error, else 2 when the stream object has failed, else 0.
    int check_init(const char *name, bool parse) override;

  private:
    // Representation: the stream object, sharing the base's transport.
    qmsf stream; // the QMSF stream written or parsed
};
