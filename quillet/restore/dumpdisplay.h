// display: the decoder of one directory object of a dump-format backup that
// turns its entries into listed elements. Each entry is looked up in the
// backup by its inode path for its full metadata (the first threshold
// entries only), and the elements are printed sorted by name as text lines
// on output channel 4 or appended as XML elements to a "browse" element.
// The fast variant collects the wanted inodes first and then walks the
// backup's inode tree ("directory" and "file") once.
//
// The entries come from backup bytes: inode numbers index the type map and
// the fast variant's bitmap only after a bounds check, and the bitmap is
// refused beyond fast_browse_maxinode (the listing then goes the ordinary
// way with browse_ordinary).
//
// Thread safety: one display is used by one thread with its command object.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/container/dumpformat.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/location.h"
#include "quillet/base/fileref.h"
#include "quillet/base/xml_message.h"

#include <map>
#include <stdint.h>
#include <vector>

class utar_commands;

class display : public dumpformat_directory
{
  public:
    // The highest inode the fast variant makes a bitmap for (a 32 MiB map).
    static const uint32_t fast_browse_maxinode = 1u << 28;

    // commands (may be null: nothing is looked up then) is not owned;
    // backuproot is the element the inode paths are looked up below (its
    // location is the backup's identity for the lookups); parent receives
    // the elements in XML mode; typemap may be empty. fast collects the
    // entries for fast_browse instead of looking each one up.
    display(bool xmlmode, bool verbose, bool webformat, uint32_t threshold, utar_commands *commands,
            const DIRELEM &backuproot, const xml_messagep &parent, const fileref &typemap, bool fast);
    // Prints what is still collected.
    ~display() override;

    // Always true; keepgoing false stops the directory (a missing element
    // after <5186>, or the "/" entry of inode 0).
    bool process_entry(uint32_t inode, const ustring &name, bool &keepgoing) override;
    // Prints the collected entries (sorted while the threshold is not
    // passed) and drops them.
    void flush();
    // The fast variant's second pass; false when the bitmap would pass
    // fast_browse_maxinode or an inode-tree root is missing.
    bool fast_browse();
    // Collects the wanted file elements below element of the inode tree.
    void get_selected_direlems(const DIRELEM &element);
    // The entries the fast variant collected, handled one by one as without
    // it (after fast_browse failed).
    void browse_ordinary();

    // Reads ".system_info/inode.type.map" below backuproot into map
    // (<8514>, <8516>); false with map empty when the backup lacks it
    // (<8513>) or it cannot be read.
    static bool load_typemap(utar_commands *commands, const DIRELEM &backuproot, fileref &map);

    uint32_t handled() const { return count; }
    // An entry was missing from the backup (the listing is incomplete).
    bool missing() const { return lost; }
    uint32_t highestinode() const { return maxinode; }

  private:
    struct wanted {
        ustring name;
        bool isdir;
    };
    // Looks the inode up with the guess, and with the other kind when the
    // type map does not know it; false (after <5186>) when still missing.
    bool fetch(uint32_t inode, const ustring &name, bool &isdir, DIRELEM &found);
    bool lookup(const upath &path, DIRELEM &found, ustring &error);
    static bool lookup(utar_commands *commands, const DIRELEM &backuproot, const upath &path, DIRELEM &found,
                       ustring &error);
    void ordinary(uint32_t inode, const ustring &name, bool guess, bool &keepgoing);
    void add(const DIRELEMp &e);
    bool selected_bit(uint32_t inode) const;

    uint8_t xmlmode, verbose, webformat;
    uint32_t threshold;
    utar_commands *commands; // not owned; may be null
    DIRELEM backuproot;      // where inode paths are looked up
    xml_messagep parent;
    inodetypemap typemap;
    bool fast;
    uint32_t count = 0;
    std::vector<DIRELEMp> entries;      // waiting to be printed
    std::map<uint32_t, wanted> byinode; // the fast variant's entries
    uint32_t maxinode = 0;
    bool lost = false; // an entry was not found in the backup
    fileref selected;  // 1 bit per wanted inode (bit (i-1) mod 8 of byte (i-1)/8)
};
