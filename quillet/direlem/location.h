// location: where the stored form of one backed-up object lives (kind of
// medium, container format, container and offsets, checksums) and under
// which metadata and save-set identifiers. Also the identifiers themselves
// and the media-kind and container-format name tables.
//
// Thread safety: an id or a location is used by one thread at a time. Copies
// share id buffers and the catalogue entry through atomic counts, so copies
// may live on different threads. The static name tables are built once and
// then only read; any thread may call the static members.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/direlem/emd_element.h"
#include "quillet/base/upath.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/xml_message.h"

#include <memory>
#include <stdint.h>

namespace location_types
{

// A byte string held in a shared buffer. Text ids keep a NUL after their
// bytes that length does not count; hash ids are exactly 20 bytes.
class GenericId
{
  public:
    // The empty id.
    GenericId();
    // A copy of len bytes of bytes (may be null only when len is 0) plus a NUL.
    GenericId(const unsigned char *bytes, uint64_t len);
    // The text's bytes plus a NUL.
    explicit GenericId(const ustring &text);
    // The decimal text of number, as a text id.
    explicit GenericId(uint64_t number);
    GenericId(const GenericId &) = default;
    GenericId &operator=(const GenericId &) = default;
    virtual ~GenericId();

    // Gives the id a fresh buffer of size bytes (length becomes size); false,
    // with length 0, when no buffer can be had.
    bool allocate(uint64_t size);
    // True when length is 0 or there is no buffer.
    bool isempty() const;
    // Same length and same bytes; two empty ids are equal.
    bool operator==(const GenericId &o) const;
    bool operator!=(const GenericId &o) const { return !(*this == o); }
    // The id as a hash: a 20-byte id as it stands, an empty one as the null
    // hash; any other length logs "Can't convert Metadata" and gives the null hash.
    hashcode tohash() const;
    // The 40 lower-case hexadecimal digits of tohash.
    ustring hexdigest() const;
    // The first 20 digits of hexdigest followed by "...".
    ustring shortimage() const;
    // Printable bytes as themselves, others as hexadecimal without leading zero.
    ustring image() const;
    // The meaningful bytes (null when empty) and their count.
    const unsigned char *data() const { return isempty() ? nullptr : buffer.get(); }
    uint64_t size() const { return isempty() ? 0 : length; }

  protected:
    // Stores len bytes of bytes, with a NUL after them when withnul is set.
    void store(const unsigned char *bytes, uint64_t len, bool withnul);

    std::shared_ptr<unsigned char[]> buffer; // shared by copies; null when none
    uint64_t length = 0;                     // meaningful bytes in buffer
};

// The 20-byte content hash of an object's metadata.
class MetadataId : public GenericId
{
  public:
    MetadataId() = default;
    // The hash's 20 bytes, no NUL.
    explicit MetadataId(const hashcode &h);
    // The hash written as 40 hexadecimal digits; any other text gives the empty id.
    explicit MetadataId(const ustring &hex);
    MetadataId(const unsigned char *bytes, uint64_t len) : GenericId(bytes, len) {}
    ~MetadataId() override;
};

// A save-set identifier: in this system the decimal text of a number.
class SavesetId : public GenericId
{
  public:
    SavesetId() = default;
    explicit SavesetId(uint64_t number) : GenericId(number) {}
    explicit SavesetId(const ustring &text) : GenericId(text) {}
    SavesetId(const unsigned char *bytes, uint64_t len) : GenericId(bytes, len) {}
    ~SavesetId() override;

    // Shorter ids first, then unsigned bytewise: numeric order for decimal
    // texts without leading zeros.
    bool operator<(const SavesetId &o) const;
    using GenericId::operator==;
    using GenericId::operator!=;
    // Same length and same bytes. Two save-set ids meet here: through the
    // base's operator alone the reversed form matches as well, which C++20
    // counts as ambiguous.
    bool operator==(const SavesetId &o) const { return GenericId::operator==(o); }
    bool operator!=(const SavesetId &o) const { return !(*this == o); }
    // True when the id holds exactly the decimal text of number.
    bool operator==(uint64_t number) const;
    bool operator!=(uint64_t number) const { return !(*this == number); }
};

} // namespace location_types

// The part of a location a directory element keeps as its metadata location.
class baselocation
{
  public:
    baselocation() = default;
    baselocation(const baselocation &) = default;
    baselocation &operator=(const baselocation &) = default;
    virtual ~baselocation();

    // "media:%4s metaId:%s": the media name and the metadata id's digits.
    virtual ustring image() const;
    // Same media kind and same metadata id.
    bool operator==(const baselocation &o) const;
    bool operator!=(const baselocation &o) const { return !(*this == o); }
    // Nothing stored: media 0 or 1 with a null metadata hash, or media 6
    // without a metadata id.
    bool isnull() const;

    uint32_t media = 0;                    // media kind, see location::medianame
    location_types::MetadataId metadataid; // hash of the object's metadata
};

// The full location of a stored object.
class location : public baselocation
{
  public:
    // Media kinds.
    enum : uint32_t {
        media_unknown = 0,
        media_peld = 1,
        media_zqr = 2,
        media_disk = 3,
        media_pipe = 4,
        media_socket = 5,
        media_cat = 6,
        media_tallowfs = 7,
    };
    // Container formats.
    enum : uint32_t {
        format_unknown = 0,
        format_peld = 1,
        format_raw = 2,
        format_qmsf = 3,
        format_pax = 4,
        format_vavi = 5,
    };

    // Nothing known: all zero, auxid -1, empty ids, no catalogue entry.
    location() = default;
    // Shares ids and the catalogue entry with o.
    location(const location &o) = default;
    location &operator=(const location &o) = default;
    // A copy of o placed at offset; nodata clears the checksum type and value
    // and the three sizes.
    location(const location &o, bool nodata, int64_t offset);
    ~location() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // The name of a media kind or container format; "invalid" out of range.
    static const char *medianame(int64_t media);
    static const char *formatname(int64_t format);
    // The media kind named exactly name; 0 when none is.
    static uint32_t medianumber(const ustring &name);
    // The format named name in any case ("none" and "file" are raw); 0 when none is.
    static uint32_t formatnumber(const ustring &name);

    // Base parts, format, backup and container ids, coverage and header
    // sizes, absolute offset, checksum, client id, auxid, relative path and
    // save-set id all equal.
    bool operator==(const location &o) const;
    bool operator!=(const location &o) const { return !(*this == o); }

    // Clears sizes, offset and checksums (auxid -1); keeps where the object is.
    void resetdata();
    // True when the location says where in a container the object lies.
    bool hasplacement() const;
    // The object's file: the catalogue entry's server path joined with
    // relpath, or relpath alone.
    upath fullpath() const;
    // Whether the fields fit together for the media kind; media above 5 is
    // logged and never consistent.
    bool is_consistent() const;
    using baselocation::image;
    // The location as one line of text; brief shortens an appliance location.
    ustring image(bool brief) const;
    // An element "location" with the consistency, kinds, ids, sizes and checksum.
    xml_messagep xml() const;

    uint32_t format = 0;                 // container format
    uint32_t fmtaux = 0;                 // second format word, carried as it is
    int64_t coverage_size = 0;           // bytes covered by the object, framing included
    int64_t header_size = 0;             // bytes of the object's header
    int64_t footer_size = 0;             // bytes of the object's footer
    uint32_t chktype = 0;                // checksum type
    uint32_t chksum = 0;                 // checksum value
    uint32_t hdrchksum = 0;              // header checksum
    uint32_t bdychksum = 0;              // body checksum
    uint32_t ftrchksum = 0;              // footer checksum
    int64_t auxid = -1;                  // carried value; -1 when unset
    ustring clientid;                    // client the backup belongs to
    uint64_t backupid = 0;               // backup identifier
    uint32_t containerid = 0;            // container number within the backup
    emd_elementp emd;                    // catalogue entry of the holding stream, or null
    upath relpath;                       // path relative to the stream's file
    int64_t abs_offset = 0;              // offset of the object in its container file
    location_types::SavesetId savesetid; // save-set identifier

  private:
    // The catalogue entry as one line, "null" when there is none.
    ustring emdimage() const;
};
