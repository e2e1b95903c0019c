/*
 * Fills the hidden directory in one synchronous pass, then waits for the directory cycle to
 * finish. The constructor builds that cycle on a copy of the work element and registers it with
 * the writer; do_hidden_dir sends the entries through the writer and closes with do_file_finish.
 * The directory cycle reports to childdone, which stores size and hash in the element and notifies
 * the parent. intocontainer says whether entries go into the container, and the context's
 * hiddendirinprogress stays true until notifyparent.
 */
#include "quillet/cycles/backhidden.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/associd.h"
#include "quillet/base/debug.h"
#include "quillet/base/debugkept.h"
#include "quillet/base/filemem.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xml_message.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/nbackdata.h"
#include "quillet/fbb/context.h"
#include "quillet/options/localedesc.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/backstats.h"
#include "quillet/run/backupresources.h"
#include "quillet/run/workelem.h"

#include <ctype.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

MEMMAN_POOLED(backhidden)

namespace
{
fileref defaultlocale()
{
    return locale::state_xml();
}

void defaultpause(int seconds)
{
    uapp::waitcancel((unsigned)seconds * 1000u);
}

output *out()
{
    return output::global();
}

fileref textfile(const ustring &text)
{
    return fileref(new filemem(text.c_str(), (uint32_t)text.length()));
}

// Debug slot 5 works as a mask of entries to leave out: a set bit suppresses its group in
// do_hidden_dir. With 0x3, archive_info, archive_info.xml, mounts and statsfile are all missing.
bool x05(uint32_t bit)
{
    return ((uint32_t)debugslot(5) & bit) != 0;
}
} // namespace

fileref (*backhidden::localedoc)() = defaultlocale;
void (*backhidden::pausefor)(int) = defaultpause;

void hiddendirwriter::do_file(const ustring &name, int attributes, const fileref &data, bool use_container)
{
    for (hiddendirfuncs *h : handlers)
        h->do_file(name, attributes, data, use_container);
}

void hiddendirwriter::do_file_finish()
{
    for (hiddendirfuncs *h : handlers)
        h->do_file_finish();
}

backhidden::backhidden(cycle *p, workelem *w, int64_t index, bool alsocontainer)
    : BackCycle(p, nullptr, w), use_container_also(alsocontainer), dir(nullptr), intocontainer(false)
{
    offset = index;
    debug::print("%s (parent:%p) (this:%p)", KP_FUNC, (void *)parent, (void *)this);
    if (use_container_also && (info == nullptr || info->container.get() == nullptr))
        if (output *o = out())
            o->print(2, "backhidden::backhidden with use_container_also, but info->container is null!");
    writer = std::make_shared<hiddendirwriter>();
    if (info != nullptr) {
        // The directory cycle gets its own work element because this cycle deletes info in its
        // destructor. use_container is cleared in the copy alone; the choice is made per do_file
        // call.
        workelem *copy = new workelem(*info);
        copy->use_container = 0;
        dir = new nbackdir(this, copy, 0, true, false, false, false, 0, 0, false, nullptr, false, true,
                           nullptr, nullptr, true);
        writer->push(dir);
    }
    add(context::K_DIR, this);
}

backhidden::~backhidden()
{
    debug::print("%s done", KP_FUNC);
    if (info != nullptr && !info->keep) delete info;
    info = nullptr;
    // Only directory cycles are handlers here, and they delete themselves.
    writer.reset();
}

void backhidden::response(const message &)
{
    debug::print("%s", KP_FUNC);
}

void backhidden::init()
{
    debug::print("%s (parent:%p) (this:%p)", KP_FUNC, (void *)parent, (void *)this);
    do_hidden_dir();
}

void backhidden::childdone(cycle *child)
{
    DIRELEM *de = info != nullptr ? info->direlemp.get() : nullptr;
    debug::print("%s info %p, info->direlemp %p", KP_FUNC, (void *)info, (void *)de);
    // The directory's size arrives in the child's spare field and is passed on in this cycle's
    // own. A missing child marks the cycle as failed but does not stop it: the parent is still
    // notified, or it would go on waiting.
    if (child != nullptr) {
        spare = child->spare;
        debug::print("%s child->size:%lld", KP_FUNC, (long long)spare);
        if (de != nullptr) de->set_nominalsize((uint64_t)spare);
    } else {
        seterror(this, 1, "hiddendir has no child");
    }
    if (de != nullptr) de->sethash(hash);
    notifyparent();
}

void backhidden::notifyparent()
{
    debug::print("%s", KP_FUNC);
    // backtree::notifyparent reads this flag to count hidden nodes apart, so it stays up until the
    // directory is complete. It is cleared before the parent is told, so the parent does not find
    // a finished directory still marked as in progress.
    if (ctx != nullptr) ctx->hiddendirinprogress = false;
    BackCycle::notifyparent();
}

void backhidden::entry(const char *name, const fileref &content)
{
    writer->do_file(ustring(name), 32, content, intocontainer);
}

void backhidden::do_hidden_dir()
{
    if (RunStage::interrupted()) return;
    if (ctx != nullptr) ctx->hiddendirinprogress = true;
    debug::print("creating %s directory", ".system_info");
    if (output *o = out()) {
        if (RunStage::iswrapupexit())
            o->print(3, "<7202>Backup CANCELED, wrapping-up session with Server");
        else
            o->print(3, "<5163>Backup complete, wrapping-up session with Server");
    }
    // Entries written into the container lie inside the directory's own
    // header and footer there.
    ucontainer::basep into = info != nullptr ? info->container : ucontainer::basep();
    DIRELEM *de = info != nullptr ? info->direlemp.get() : nullptr;
    // The order of the tests matters: begin_dir runs only when a container and an element exist.
    // If it does not return 0, intocontainer stays false and neither the entries nor end_dir use
    // the container.
    intocontainer = use_container_also && into.get() != nullptr && de != nullptr &&
                    begin_dir(into, *de, "backhidden::do_hidden_dir") == 0;
    // The hidden entries are not part of what the run backed up.
    backstats *runstats = ctx != nullptr ? ctx->getstats(0, ustring()) : nullptr;
    // Resumed at the very end of the method. A new early return in between would have to resume
    // the counters, call end_dir if intocontainer is set, and still reach do_file_finish.
    if (runstats != nullptr) runstats->suspend(true);
    if (!x05(0x1)) {
        entry("archive_info", fileref());
        entry("archive_info.xml", fileref());
    }
    if (!x05(0x2)) {
        entry("mounts", textfile(debugkept::kepttext("mounts")));
        if (ctx != nullptr && ctx->statsfilepending) {
            ctx->statsfilepending = false;
            entry("statsfile", textfile(debugkept::kepttext("statsfile")));
        }
    }
    if (flags != nullptr && !flags->nomachinedesc && !flags->mapi && localedoc != nullptr)
        entry("locale.xml", localedoc());
    if (flags != nullptr && flags->filestats > 0 && !x05(0x20))
        entry("filestats", debug::get_topfiles(flags->filestats, flags->filestatmin));
    if (!x05(0x40)) {
        entry("users", userid::instance()->to_file());
        entry("groups", groupid::instance()->to_file());
    }
    if (!x05(0x80000) && ctx != nullptr && !backup_resources_empty(ctx->backupresources)) {
        debug::print("%s: Adding %s with to .system_info.", KP_FUNC, "backup_resources.xml");
        // Stored as every other entry: an entry kept out of the container has
        // nowhere else to go in this system.
        writer->do_file(ustring("backup_resources.xml"), 32, backup_resources_text(ctx->backupresources),
                        intocontainer);
    }
    if (flags != nullptr && !flags->logfile.empty() && !x05(0x80))
        copy_to_hidden(ustring("sessionlog"), flags->logfile, 1);
    if (flags != nullptr && !flags->commentfile.empty() && !x05(0x100)) add_comments(flags->commentfile);
    if (ctx != nullptr && !ctx->encryptdigest.isnull())
        entry("encrypted", textfile(ctx->encryptdigest.hexdigest()));
    if (flags != nullptr && !flags->backuptag.empty()) add_backuptag(flags->backuptag);
    if (ctx != nullptr) {
        for (const auto &f : ctx->internalfiles) {
            debug::print("%s(): Output internal file '%s', size %llu", KP_FUNC, f.first.c_str(),
                         (unsigned long long)f.second.size64());
            writer->do_file(f.first, 32, f.second, intocontainer);
        }
        auto t = ctx->targetfiles.find(target);
        if (t != ctx->targetfiles.end())
            for (const auto &f : t->second)
                writer->do_file(f.first, 32, f.second, intocontainer);
    }
    if (!x05(0x10)) {
        // The kept work order carries the appliance password; the hidden
        // directory is readable by whoever may read the backup.
        if (debugkept::haskepttext("workorder"))
            entry("workorder", textfile(without_passwords(debugkept::kepttext("workorder"))));
        fileref errors;
        if (output *o = out()) {
            xml_message *summary = o->errorsummary(-1);
            if (summary != nullptr) {
                xml_messagep held(summary);
                errors = held->fimage(ustring("\n"), false);
            }
        }
        entry("errors", errors);
    }
    // Emptied once written, so a later hidden directory on the same context does not store the
    // same files again. targetfiles is left as it is.
    if (ctx != nullptr) ctx->internalfiles.clear();
    // intocontainer is true only if info and de were both non-null, which makes the dereferences
    // valid. The call follows the last entry because it closes what begin_dir opened.
    if (intocontainer) end_dir(into, *de, "backhidden::do_hidden_dir", info->path.image('/'));
    writer->do_file_finish();
    if (runstats != nullptr) runstats->suspend(false);
}

bool backhidden::copy_to_hidden(const ustring &name, const ustring &source, int pause)
{
    if (output *o = out())
        o->printlevel(3, 3, "<7522>Copying \"%s\" to server as %s", source.c_str(), name.c_str());
    int fd = -1;
    int pauses = 0;
    // Makes at most 30 open attempts with 29 pauses between them: a pause of 1 waits up to 29
    // seconds, a pause of 30 up to 870. The first success ends the loop.
    for (int attempt = 0; attempt < COPY_ATTEMPTS; attempt++) {
        fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) break;
        // Once the run is past its running stage a failed open is final, so wrap-up is not held up
        // by waiting.
        if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) break;
        if (attempt + 1 == COPY_ATTEMPTS) break;
        debug::print("  Problem reading file (attempt#%d), sleeping %d sec and trying again", attempt, pause);
        pauses++;
        if (pausefor != nullptr) pausefor(pause);
    }
    if (fd < 0) {
        if (output *o = out())
            o->print(2, "Could not open file '%s' (waited %d secs)", source.c_str(), pauses * pause);
        return false;
    }
    struct stat st;
    // The size is taken once. Bytes appended while the file is being read are not copied, which
    // matters for a log that is still growing.
    uint64_t size = ::fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
    uint64_t keep = size > COPY_LIMIT ? COPY_LIMIT : size;
    std::string content;
    content.resize((size_t)keep);
    size_t got = 0;
    while (got < keep) {
        ssize_t n = ::read(fd, &content[got], keep - got);
        if (n <= 0) break;
        got += (size_t)n;
    }
    ::close(fd);
    content.resize(got);
    // The note comes on top of the limit, so a cut entry is slightly larger than COPY_LIMIT. A
    // file of 20000000 bytes keeps its first 16777216 and ends with a note giving both numbers.
    if (size > COPY_LIMIT)
        content += ustring::sprintf("\n***** FILE TRUNCATED FROM %llu TO %d BYTES *****",
                                    (unsigned long long)size, (int)COPY_LIMIT)
                       .c_str();
    writer->do_file(name, 32, fileref(new filemem(content.data(), (uint32_t)content.size())), intocontainer);
    return true;
}

void backhidden::add_comments(const stringlist &list)
{
    // With stream input a comment file is given up to 29 pauses of 30 seconds instead of 1, and
    // its absence is printed at level 1 instead of 2.
    bool instream = flags != nullptr && flags->streamformat_in != 0;
    std::vector<ustring> used;
    for (uint32_t i = 0; i < list.size(); i++) {
        std::string element = list[i].c_str();
        // The first equals sign splits the element: notes=/a/b gives name notes and path /a/b, and
        // x=y=z gives name x and path y=z. With nothing after the sign, as in /a/b=, the sign is
        // dropped and the rest is the path under the name comment.
        size_t eq = element.find('=');
        std::string name = "comment", path = element;
        if (eq != std::string::npos) {
            if (eq + 1 < element.size()) {
                name = element.substr(0, eq);
                path = element.substr(eq + 1);
            } else {
                path = element.substr(0, eq);
            }
        }
        ustring uname(name.c_str()), upath_(path.c_str());
        bool seen = false;
        // Names are compared without case, so Notes and notes collide. Two elements without a name
        // collide as well, because both are called comment; the first one wins.
        for (const ustring &u : used)
            if (u.equalnocase(uname)) seen = true;
        if (seen) {
            if (output *o = out())
                o->print(2, "<6748>Entry \"%s\" for comment file \"%s\" already exists, this entry ignored.",
                         uname.c_str(), upath_.c_str());
            continue;
        }
        // Recorded before the copy, so a name stays taken even if its file could not be opened.
        used.push_back(uname);
        if (!copy_to_hidden(uname, upath_, instream ? 30 : 1))
            if (output *o = out())
                o->print(instream ? 1 : 2, "Comment entry \"%s\" file \"%s\" not found.", uname.c_str(),
                         upath_.c_str());
    }
}

void backhidden::add_backuptag(const ustring &tag)
{
    fileref content = textfile(tag);
    size_t length = tag.length();
    if (output *o = out())
        o->printlevel(3, 3, "<5084>Sending %s to server (%d bytes)", "backuptag", (int)length);
    // Walks the handlers directly instead of calling the writer, because an inline tag needs the
    // directory cycle's element functions; handlers of another type get no tag.
    for (hiddendirfuncs *h : writer->handlers) {
        nbackdir *d = dynamic_cast<nbackdir *>(h);
        if (d == nullptr) continue;
        if (length > INLINE_TAG) {
            if (output *o = out())
                o->print(
                    2,
                    "<7523>Backuptag will only be usable by users with the fileward read privilege due to "
                    "large size(%zu)",
                    length);
            d->do_file(ustring("backuptag"), 32, content, intocontainer);
            continue;
        }
        DIRELEMp e(new DIRELEM());
        uint32_t now = (uint32_t)time(nullptr);
        e->set_fields(hashcode::nullhash(), now, now, now, length, 32, ustring("backuptag"));
        e->setpath(upath(d->info->path, ustring("backuptag")));
        e->set_backuptag(tag);
        if (intocontainer && d->info != nullptr && d->info->container.get() != nullptr) {
            d->writesynthetic(e, content);
            continue;
        }
        // The element is added to the directory first, because the data cycle needs the index it
        // gets there.
        int index = d->add_child_element(e, true);
        workelem *w =
            new workelem(nullptr, upath(ustring("backuptag")), e, filestatsref(), content, info->asset);
        new nbackdata(d, w, index, false, false);
    }
}

// Scans one attribute per outer turn and appends it to kept unless its name matches. From
// server=a, password=x and port=1 on three lines, the middle line goes with its newline and the
// other two stay unchanged.
ustring backhidden::without_passwords(const ustring &text)
{
    // The kept text is in the resource form ("name: value, value;") or in
    // "name=value" lines; an attribute whose name holds "password" (in any
    // case) is left out whole, up to and including its end.
    const std::string s = text.c_str();
    std::string kept;
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        bool quoted = false, escaped = false;
        char separator = 0;
        size_t nameend = std::string::npos;
        size_t end = s.size();
        for (size_t j = i; j < s.size(); j++) {
            char c = s[j];
            if (escaped) {
                escaped = false;
                continue;
            }
            if (c == '\\') {
                escaped = true;
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            // Separators and ends inside quotes do not count. Otherwise password: "a;b"; would end
            // at the inner semicolon and the rest of the value would be kept.
            if (quoted) continue;
            if (separator == 0 && (c == ':' || c == '=')) {
                separator = c;
                nameend = j;
            }
            // After a colon a newline does not end the attribute, since a resource value may run
            // over several lines up to its semicolon. In other cases, a blank line included, the
            // newline ends it.
            if (c == ';' || (c == '\n' && separator != ':')) {
                end = j + 1;
                break;
            }
        }
        std::string name = nameend == std::string::npos ? std::string() : s.substr(start, nameend - start);
        for (char &c : name)
            c = (char)tolower((unsigned char)c);
        if (name.find("password") == std::string::npos) {
            kept.append(s, start, end - start);
        } else if (end < s.size() && s[end] == '\n' && s[end - 1] != '\n') {
            end++; // the line the attribute stood on goes with it
        }
        i = end;
    }
    return ustring(kept.c_str());
}
