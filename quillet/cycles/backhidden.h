// backhidden: the cycle that writes the hidden metadata directory
// ".system_info" at the end of a top directory: the run's log file, comment
// files, the work order (without the appliance password), the error and
// statistics reports, the user and group tables, the mount table, locale and
// resource descriptions, the backup tag and internal files other parts of the
// run registered. It writes no data itself: it makes a manual directory
// cycle for ".system_info" and hands every entry to it through a
// hiddendirwriter, which passes each call on to its handlers in order.
//
// Thread safety: the cycle runs on the loop of its parent's track; its init
// writes every entry synchronously. The hook functions are set by tests
// before a run.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/base/fileref.h"
#include "quillet/run/cycle.h"

#include <memory>
#include <vector>

// Hands each synthetic file to every handler, in the order they were pushed.
// The handlers are not owned.
class hiddendirwriter : public hiddendirfuncs
{
  public:
    void push(hiddendirfuncs *handler) { handlers.push_back(handler); }
    void do_file(const ustring &name, int attributes, const fileref &data, bool use_container) override;
    void do_file_finish() override;

    std::vector<hiddendirfuncs *> handlers;
};

class backhidden : public BackCycle
{
  public:
    // Largest content a copied file keeps (16 MiB); the rest is cut off with a note.
    static const uint32_t COPY_LIMIT = 16777216;
    // Longest backup tag stored inline with its element.
    static const size_t INLINE_TAG = 4096;
    // Attempts to open a file that is copied.
    static const int COPY_ATTEMPTS = 30;

    // For the hidden directory of parent: info (".system_info", its container
    // flag cleared) is taken over, offset is the element's index in parent,
    // use_container_also goes to every entry. Makes the manual directory
    // cycle, pushes it onto the writer and queues itself (kind 6).
    backhidden(cycle *parent, workelem *info, int64_t offset, bool use_container_also);
    ~backhidden() override;

    // Writes every entry (do_hidden_dir).
    void init() override;
    // "backhidden::response" only.
    void response(const message &m) override;
    // The directory is complete: its size and hash go into the element.
    void childdone(cycle *child) override;
    // Clears the context's hidden-directory flag, then the base's notification.
    void notifyparent() override;

    // The entries, in their fixed order; nothing when the run ends without wrap-up.
    void do_hidden_dir();
    // Copies the file at source as entry name, retrying the open with pause
    // seconds between attempts while the run is running; false when it
    // could not be opened.
    bool copy_to_hidden(const ustring &name, const ustring &source, int pause);
    // The commentfile list: "name=path" or "path" (name "comment") elements.
    void add_comments(const stringlist &list);
    // The backup tag, inline with its element up to INLINE_TAG bytes.
    void add_backuptag(const ustring &tag);
    // The kept work-order text with every password attribute removed.
    static ustring without_passwords(const ustring &text);

    // The locale description ("locale.xml"); default locale::state_xml.
    static fileref (*localedoc)();
    // Waits seconds between open attempts; default a cancellable wait.
    static void (*pausefor)(int seconds);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    std::shared_ptr<hiddendirwriter> writer; // fans the entries out
    ustring target;                          // target name of the per-target files; empty
    bool use_container_also;                 // container flag of every entry
    nbackdir *dir;                           // the hidden directory's cycle; deletes itself
    bool intocontainer;                      // the entries go into info's container, inside its header

  private:
    // do_file on the writer with attribute 32.
    void entry(const char *name, const fileref &content);
};
