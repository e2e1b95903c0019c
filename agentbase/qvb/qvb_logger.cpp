/*
** The module library's logger: destinations with their streams and locks,
** the write operations, the traces and the information blocks.
*/
#include "agentbase/qvb/qvb_logger.h"

#include "agentbase/qvb/qvb_text.h"
#include "bxr/lib/bxr_varp.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_hostos.h"
#include "liblocal/kp_locale.h"
#include "liblocal/kp_lock.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "liblocal/kp_vallist.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

qvb_err_t *logger_error(const char *function, uint64_t code, int msgid, const char *form,
                        const char *arg = nullptr)
{
    errinfo *info =
        arg != nullptr ? msg_create(msgid, 0, form, STX_KIND_TEXT, arg) : msg_create(msgid, 0, form);
    qvb_err_t *err = qvb_err_create_with_info(function, QVB_COMP_LOGGER, code, info);
    err_free(info);
    return err;
}

qvb_log_dest *find_dest(qvb_logger_t *logger, const char *name)
{
    for (qvb_log_dest *d = logger->dests; d != nullptr; d = d->next)
        if (strcmp(d->name, name) == 0) return d;
    return nullptr;
}

bool named(const char *name)
{
    return name != nullptr && *name != 0;
}

void unlock_dest(qvb_log_dest *d)
{
    if (d->lock_fd >= 0) kp_unlockfile(d->lock_fd);
    if (d->mutex != nullptr) kp_mutex_unlock(d->mutex);
}

// A log file that is not there yet is made with the library's own mode, whatever
// the process mask; a link in its place is refused, not followed.
qvb_err_t *create_log_file(const char *path)
{
    struct stat st;
    int fd = -1;
    if (lstat(path, &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return nullptr;
        errno = ELOOP;
    } else {
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, QVB_LOG_FILE_MODE);
        // Another process may have made it in between.
        if (fd < 0 && errno == EEXIST && lstat(path, &st) == 0 && !S_ISLNK(st.st_mode)) return nullptr;
    }
    if (fd < 0 || fchmod(fd, QVB_LOG_FILE_MODE) != 0) {
        int saved = errno;
        if (fd >= 0) close(fd);
        errno = saved;
        return logger_error("qvb_logger_create_file", QVB_ERR_SYSTEM, 31653,
                            "The log file '%s' could not be created.", path);
    }
    close(fd);
    return nullptr;
}

// An own log file, opened for one write and held under its whole-file write lock.
FILE *open_own_file(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "a");
    if (f == nullptr) {
        close(fd);
        return nullptr;
    }
    struct flock lk;
    memset(&lk, 0, sizeof lk);
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    int r;
    while ((r = fcntl(fd, F_SETLKW, &lk)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        fclose(f);
        return nullptr;
    }
    return f;
}

void open_lock_file(qvb_log_dest *d, const char *path)
{
    if (d->lock_fd >= 0) close(d->lock_fd);
    d->lock_fd = -1;
    free(d->lock_path);
    d->lock_path = xstrdup(path);
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlink(path);
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, QVB_LOCK_FILE_MODE);
        if (fd >= 0) fchmod(fd, QVB_LOCK_FILE_MODE);
    }
    if (fd < 0) {
        int saved = errno;
        free(d->lock_path);
        d->lock_path = nullptr;
        std::string pid = std::to_string(getpid());
        errinfo *info =
            msg_create(84428, 2, "INFO: Cannot open the lock file for %s (pid=%d). Lock is ignored.  %s: %s",
                       STX_KIND_TEXT, d->name, STX_KIND_INT, pid.c_str(), STX_KIND_PATH, path,
                       STX_KIND_ERRTEXT, kp_strerror(saved));
        msg_post(MSG_DEST_STDERR, info);
        err_free(info);
        return;
    }
    d->lock_fd = fd;
}

void write_header(qvb_log_dest *d)
{
    if (d->flags & QVB_LOG_TIMESTAMP) {
        char stamp[KP_LOG_ENTRY_TIME_SIZE];
        if (log_entry_time_usec(stamp, sizeof stamp) != nullptr) {
            fputs(stamp, d->stream);
            fputc(' ', d->stream);
        }
    }
    if (d->flags & QVB_LOG_TRACEID) {
        const char *id = get_bxr_t_varp()->traceid;
        if (id != nullptr) fprintf(d->stream, "[%s]", id);
    }
    if (d->flags & QVB_LOG_PID) fprintf(d->stream, "(pid = %d) ", (int)getpid());
}

void write_form(qvb_log_dest *d, const char *form, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    kp_vfprintf(d->stream, form, copy);
    va_end(copy);
}

void line_end(qvb_log_dest *d)
{
    if (d->flags & QVB_LOG_NEWLINE) fputc('\n', d->stream);
}

// One write to every picked destination: get it, let body write, flush,
// release it. A destination that cannot be got is skipped; a failed release
// ends the plain writes and goes on for the others.
template <class Pick, class Body> void each(qvb_logger_t *logger, bool stop_on_release, Pick pick, Body body)
{
    if (logger == nullptr) return;
    for (qvb_log_dest *d = logger->dests; d != nullptr; d = d->next) {
        if (!pick(d)) continue;
        qvb_err_t *err = qvb_logger_get_destination(d);
        if (err != nullptr) {
            qvb_err_free(err);
            continue;
        }
        body(d);
        if (d->stream != nullptr) fflush(d->stream);
        err = qvb_logger_release_destination(d);
        if (err != nullptr) {
            qvb_err_free(err);
            if (stop_on_release) return;
        }
    }
}

auto all = [](qvb_log_dest *) { return true; };

void formatted(qvb_logger_t *logger, bool by_level, int level, bool header, bool newline, bool stop,
               const char *form, va_list ap)
{
    each(
        logger, stop, [&](qvb_log_dest *d) { return !by_level || d->level >= level; },
        [&](qvb_log_dest *d) {
            if (header) write_header(d);
            write_form(d, form, ap);
            if (newline) line_end(d);
        });
}

// The text of a message object as a destination shows it.
void print_info_text(qvb_log_dest *d, const errinfo *info, bool c_locale)
{
    msg_rendered *r = msg_render(info, c_locale ? "C" : nullptr);
    fputs(r != nullptr && r->text != nullptr ? r->text : "NULL", d->stream);
    free_rendered_msgs(r);
}

const char *function_name(const char *function)
{
    return named(function) ? function : "NULL FUNC NAME";
}

qvb_product_name_fn Product_name = qvb_default_product_name;

} // namespace

/* ---- management ---- */

qvb_logger_t *qvb_logger_create(const char *name, uint32_t flags, int level)
{
    if (!named(name)) return nullptr;
    qvb_logger_t *logger = (qvb_logger_t *)xcalloc(1, sizeof *logger);
    qvb_err_t *err = qvb_logger_add_destination(logger, name, flags, level);
    if (err != nullptr) {
        qvb_err_free(err);
        qvb_logger_free(logger);
        return nullptr;
    }
    return logger;
}

void qvb_logger_free(qvb_logger_t *logger)
{
    if (logger == nullptr) return;
    while (logger->dests != nullptr) {
        qvb_log_dest *d = logger->dests;
        logger->dests = d->next;
        qvb_logger_free_destination(d);
    }
    free(logger);
}

qvb_err_t *qvb_logger_add_destination(qvb_logger_t *logger, const char *name, uint32_t flags, int level)
{
    const char *fn = "qvb_logger_add_destination";
    if (logger == nullptr)
        return logger_error(fn, QVB_ERR_MISSING, 23865, "The QVB logger handle was not specified.");
    if (!named(name))
        return logger_error(fn, QVB_ERR_MISSING, 23866, "The QVB logger destination was not specified.");
    if (find_dest(logger, name) != nullptr) return nullptr;
    qvb_log_dest *d = (qvb_log_dest *)xcalloc(1, sizeof *d);
    d->flags = flags;
    d->level = level;
    d->name = xstrdup(name);
    if (strcmp(name, "stdout") == 0 || strcmp(name, "stderr") == 0)
        d->std_name = xstrdup(name);
    else
        d->file_name = xstrdup(name);
    d->lock_fd = -1;
    d->next = logger->dests;
    logger->dests = d;
    return nullptr;
}

qvb_err_t *qvb_logger_delete_destination(qvb_logger_t *logger, const char *name)
{
    const char *fn = "qvb_logger_delete_destination";
    if (logger == nullptr)
        return logger_error(fn, QVB_ERR_MISSING, 23865, "The QVB logger handle was not specified.");
    if (!named(name))
        return logger_error(fn, QVB_ERR_MISSING, 23866, "The QVB logger destination was not specified.");
    for (qvb_log_dest **link = &logger->dests; *link != nullptr; link = &(*link)->next) {
        if (strcmp((*link)->name, name) == 0) {
            qvb_log_dest *d = *link;
            *link = d->next;
            qvb_logger_free_destination(d);
            break;
        }
    }
    return nullptr;
}

// Applies change to the named destination, or to all for a null or empty name.
template <class Change>
static qvb_err_t *change_dests(qvb_logger_t *logger, const char *fn, const char *name, Change change)
{
    if (logger == nullptr)
        return logger_error(fn, QVB_ERR_MISSING, 23865, "The QVB logger handle was not specified.");
    if (!named(name)) {
        for (qvb_log_dest *d = logger->dests; d != nullptr; d = d->next)
            change(d);
        return nullptr;
    }
    qvb_log_dest *d = find_dest(logger, name);
    if (d == nullptr)
        return logger_error(fn, QVB_ERR_MISSING, 23867, "The qvb_logger_t destination '%s' does not exist.",
                            name);
    change(d);
    return nullptr;
}

qvb_err_t *qvb_logger_set_level(qvb_logger_t *logger, const char *name, int level)
{
    return change_dests(logger, "qvb_logger_set_level", name, [level](qvb_log_dest *d) { d->level = level; });
}

qvb_err_t *qvb_logger_add_flags(qvb_logger_t *logger, const char *name, uint32_t flags)
{
    return change_dests(logger, "qvb_logger_add_flags", name,
                        [flags](qvb_log_dest *d) { d->flags |= flags; });
}

qvb_err_t *qvb_logger_clear_flags(qvb_logger_t *logger, const char *name, uint32_t flags)
{
    return change_dests(logger, "qvb_logger_clear_flags", name,
                        [flags](qvb_log_dest *d) { d->flags &= ~flags; });
}

qvb_err_t *qvb_logger_check(qvb_logger_t *logger)
{
    if (logger == nullptr)
        return logger_error("qvb_logger_check", QVB_ERR_INVALID, 23868, "The QVB logger handle is NULL.");
    for (qvb_log_dest *d = logger->dests; d != nullptr; d = d->next) {
        qvb_err_t *err = qvb_logger_get_destination(d);
        if (err != nullptr) return err;
        err = qvb_logger_release_destination(d);
        if (err != nullptr) return err;
    }
    return nullptr;
}

qvb_err_t *qvb_logger_enable_locks(qvb_logger_t *logger)
{
    if (logger == nullptr) return nullptr;
    for (qvb_log_dest *d = logger->dests; d != nullptr; d = d->next)
        if (d->mutex == nullptr) d->mutex = kp_mutex_new();
    return nullptr;
}

qvb_err_t *qvb_logger_set_lock_file(qvb_logger_t *logger, const char *path)
{
    if (logger == nullptr || path == nullptr) return nullptr;
    for (const char *name : {"stdout", "stderr"}) {
        qvb_log_dest *d = find_dest(logger, name);
        if (d != nullptr) open_lock_file(d, path);
    }
    return nullptr;
}

void qvb_logger_set_traceid(const char *id)
{
    bxr_t *t = get_bxr_t_varp();
    free(t->traceid);
    t->traceid = named(id) ? xstrdup(id) : nullptr;
    msg_set_traceid(t->traceid);
}

void qvb_logger_indent(qvb_logger_t *logger)
{
    if (logger != nullptr) logger->nesting++;
}

void qvb_logger_outdent(qvb_logger_t *logger)
{
    if (logger != nullptr && logger->nesting > 0) logger->nesting--;
}

qvb_err_t *qvb_logger_get_destination(qvb_log_dest *d)
{
    const char *fn = "qvb_logger_get_destination";
    if (d == nullptr)
        return logger_error(fn, QVB_ERR_INVALID, 23872, "The qvb_logger_t destination is invalid.");
    if (d->lock_fd >= 0 && kp_lockfile(d->lock_fd, KP_LOCK_EXCLUSIVE) < 0)
        msg_print(0, 52000, MSG_DEST_STDERR, "Encountered an error in obtaining the lock on log file '%s'.\n",
                  STX_KIND_TEXT, d->name);
    if (d->mutex != nullptr && kp_mutex_lock(d->mutex) != 0)
        msg_print(0, 52000, MSG_DEST_STDERR,
                  "Encountered an error in obtaining the mutex lock on log file '%s'.\n", STX_KIND_TEXT,
                  d->name);
    qvb_err_t *err = nullptr;
    if (d->std_name != nullptr) {
        if (strcmp(d->std_name, "stdout") == 0)
            d->stream = stdout;
        else if (strcmp(d->std_name, "stderr") == 0)
            d->stream = stderr;
        else
            err = logger_error(fn, QVB_ERR_INVALID, 23869, "The STD stream name is invalid: %s", d->std_name);
        if (err == nullptr && d->stream == nullptr)
            err = logger_error(fn, QVB_ERR_NOSTREAM, 23873,
                               "The log destination stream could not be obtained.");
    } else if (d->file_name != nullptr) {
        if (d->stream == nullptr) err = create_log_file(d->file_name);
        if (err == nullptr && d->stream == nullptr && (d->flags & QVB_LOG_DEBUGFILE)) {
            if (d->flags & QVB_LOG_THREAD_DEBUGFILE) {
                if (dfopen_thread_filehndl() == nullptr) dfopen_at_thread_level(d->file_name);
                d->stream = dfopen_thread_filehndl();
            } else {
                if (dfopen_filehndl() == nullptr) dfopen(d->file_name);
                d->stream = dfopen_filehndl();
            }
            if (d->stream == nullptr)
                err = logger_error(fn, QVB_ERR_SYSTEM, 66777, "The DPRINTF log file could not be opened: %s",
                                   d->file_name);
            else
                d->flags |= QVB_LOG_HAS_DEBUGFILE;
        } else if (err == nullptr && d->stream == nullptr) {
            d->stream = open_own_file(d->file_name);
            if (d->stream == nullptr)
                err = logger_error(fn, QVB_ERR_SYSTEM, 31654, "The log file could not be locked: %s",
                                   d->file_name);
            fflush(stderr);
        }
    } else {
        err = logger_error(fn, QVB_ERR_INVALID, 23872, "The qvb_logger_t destination is invalid.");
    }
    if (err != nullptr) unlock_dest(d);
    return err;
}

qvb_err_t *qvb_logger_release_destination(qvb_log_dest *d)
{
    qvb_err_t *err = nullptr;
    if (d == nullptr) return nullptr;
    if (d->stream != nullptr) {
        if (d->std_name != nullptr) {
            d->stream = nullptr;
        } else if (d->file_name != nullptr) {
            if (!(d->flags & QVB_LOG_HAS_DEBUGFILE)) {
                // Closing drops the file's write lock.
                fclose(d->stream);
                d->stream = nullptr;
            }
        } else {
            err = logger_error("qvb_logger_release_destination", QVB_ERR_INVALID, 23872,
                               "The qvb_logger_t destination is invalid.");
        }
    }
    unlock_dest(d);
    return err;
}

void qvb_logger_free_destination(qvb_log_dest *d)
{
    if (d == nullptr) return;
    if (d->flags & QVB_LOG_HAS_DEBUGFILE) {
        if (d->flags & QVB_LOG_THREAD_DEBUGFILE)
            dfclose_at_thread_level();
        else
            dfclose();
    } else if (d->stream != nullptr && d->file_name != nullptr) {
        fclose(d->stream);
    }
    free(d->name);
    free(d->std_name);
    free(d->file_name);
    free(d->lock_path);
    if (d->lock_fd >= 0) close(d->lock_fd);
    if (d->mutex != nullptr) kp_mutex_destroy(d->mutex);
    free(d);
}

/* ---- writing ---- */

void qvb_logger_printf(qvb_logger_t *logger, int level, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    formatted(logger, true, level, true, true, false, form, ap);
    va_end(ap);
}

void qvb_logger_printf_all(qvb_logger_t *logger, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    formatted(logger, false, 0, true, true, false, form, ap);
    va_end(ap);
}

void qvb_logger_write(qvb_logger_t *logger, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    formatted(logger, false, 0, true, false, false, form, ap);
    va_end(ap);
}

void qvb_logger_write_level(qvb_logger_t *logger, int level, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    formatted(logger, true, level, true, false, false, form, ap);
    va_end(ap);
}

void qvb_logger_printf_plain(qvb_logger_t *logger, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    formatted(logger, false, 0, false, true, true, form, ap);
    va_end(ap);
}

void qvb_logger_printf_plain_level(qvb_logger_t *logger, int level, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    formatted(logger, true, level, false, true, true, form, ap);
    va_end(ap);
}

void qvb_logger_newline(qvb_logger_t *logger)
{
    each(logger, true, all, [](qvb_log_dest *d) { fputc('\n', d->stream); });
}

static void printf_named(qvb_logger_t *logger, const char *name, bool indented, const char *form, va_list ap)
{
    int tabs = logger != nullptr ? logger->nesting : 0;
    each(
        logger, false, [name](qvb_log_dest *d) { return !named(name) || strcmp(d->name, name) == 0; },
        [&](qvb_log_dest *d) {
            write_header(d);
            for (int i = 0; indented && i < tabs; i++)
                fputc('\t', d->stream);
            write_form(d, form, ap);
            line_end(d);
        });
}

void qvb_logger_printf_to(qvb_logger_t *logger, const char *name, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    printf_named(logger, name, false, form, ap);
    va_end(ap);
}

void qvb_logger_printf_indented(qvb_logger_t *logger, const char *name, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    printf_named(logger, name, true, form, ap);
    va_end(ap);
}

void qvb_logger_printf_select(qvb_logger_t *logger, int level, int kinds, const char *form, ...)
{
    va_list ap;
    va_start(ap, form);
    each(
        logger, false,
        [level, kinds](qvb_log_dest *d) {
            int bit = strcmp(d->name, "stderr") == 0 ? 4 : strcmp(d->name, "stdout") == 0 ? 2 : 1;
            return d->level >= level && (kinds & bit) != 0;
        },
        [&](qvb_log_dest *d) {
            write_header(d);
            write_form(d, form, ap);
            line_end(d);
        });
    va_end(ap);
}

void qvb_logger_print_errinfo(qvb_logger_t *logger, const errinfo *info, int level, int level_test, int line)
{
    if (logger == nullptr) return;
    auto pick = [&](qvb_log_dest *d) { return !level_test || d->level >= level; };
    // Destinations that post hand the object to the message system as it is.
    for (qvb_log_dest *d = logger->dests; d != nullptr; d = d->next) {
        if (!(d->flags & QVB_LOG_POST) || !pick(d) || info == nullptr) continue;
        int dest = strcasecmp(d->name, "stdout") == 0 ? 1 : strcasecmp(d->name, "stderr") == 0 ? 2 : 136;
        msg_post(dest, const_cast<errinfo *>(info));
    }
    each(
        logger, false, [&](qvb_log_dest *d) { return !(d->flags & QVB_LOG_POST) && pick(d); },
        [&](qvb_log_dest *d) {
            write_header(d);
            if (info != nullptr)
                print_info_text(d, info, (d->flags & QVB_LOG_C_LOCALE) != 0);
            else
                fputs("NULL", d->stream);
            if (line) line_end(d);
        });
}

void qvb_logger_error_line(qvb_logger_t *logger, const errinfo *info)
{
    qvb_logger_print_errinfo(logger, info, 0, 0, 1);
}

void qvb_logger_error(qvb_logger_t *logger, const errinfo *info)
{
    qvb_logger_print_errinfo(logger, info, 0, 0, 0);
}

void qvb_logger_error_line_level(qvb_logger_t *logger, int level, const errinfo *info)
{
    qvb_logger_print_errinfo(logger, info, level, 1, 1);
}

void qvb_logger_error_level(qvb_logger_t *logger, int level, const errinfo *info)
{
    qvb_logger_print_errinfo(logger, info, level, 1, 0);
}

static void print_err_text(qvb_logger_t *logger, const qvb_err_t *err, char *(*text_of)(const qvb_err_t *))
{
    if (err == nullptr || err->message == nullptr) return;
    char *text = text_of(err);
    qvb_logger_printf_all(logger, "%s", text != nullptr ? text : "NULL");
    free(text);
}

void qvb_logger_print_err(qvb_logger_t *logger, const qvb_err_t *err)
{
    print_err_text(logger, err, qvb_err_text);
}

void qvb_logger_print_err_local(qvb_logger_t *logger, const qvb_err_t *err)
{
    print_err_text(logger, err, qvb_err_text_local);
}

/* ---- traces ---- */

void qvb_logger_entering(qvb_logger_t *logger, const char *function)
{
    each(
        logger, false, [](qvb_log_dest *d) { return (d->flags & QVB_LOG_TRACES) != 0; },
        [&](qvb_log_dest *d) {
            write_header(d);
            fprintf(d->stream, "%s: Entering.\n", function_name(function));
        });
}

// An exit trace; text is the error's text (null: none) when failed.
static void exit_trace(qvb_logger_t *logger, const char *function, bool failed, const char *text)
{
    const char *name = function_name(function);
    each(
        logger, false,
        [failed](qvb_log_dest *d) {
            return (d->flags & QVB_LOG_TRACES) != 0 || (failed && (d->flags & QVB_LOG_EXIT_ERRORS) != 0);
        },
        [&](qvb_log_dest *d) {
            write_header(d);
            if (!failed)
                fprintf(d->stream, "%s: Exiting.\n", name);
            else if (d->flags & QVB_LOG_EXIT_ERRORS)
                fprintf(d->stream, "%s: Exiting with error:\n%s\n", name, text != nullptr ? text : "NULL");
            else
                fprintf(d->stream, "%s: Exiting with an error.\n", name);
        });
}

void qvb_logger_exiting(qvb_logger_t *logger, const char *function, const qvb_err_t *err)
{
    char *text = qvb_err_text(err);
    exit_trace(logger, function, err != nullptr, text);
    free(text);
}

void qvb_logger_exiting_errinfo(qvb_logger_t *logger, const char *function, const errinfo *info)
{
    msg_rendered *r = info != nullptr ? msg_render(info, "C") : nullptr;
    exit_trace(logger, function, info != nullptr, r != nullptr ? r->text : nullptr);
    free_rendered_msgs(r);
}

void qvb_logger_call_started(qvb_logger_t *logger, const char *function)
{
    if (logger == nullptr || function == nullptr) return;
    qvb_logger_printf(logger, 5, "Started to call the '%s' function.", function);
}

void qvb_logger_call_finished(qvb_logger_t *logger, const char *function, const errinfo *info)
{
    if (logger == nullptr || function == nullptr) return;
    if (info != nullptr)
        qvb_logger_printf(logger, 3, "The '%s' function completed with an error: %s", function,
                          info->text != nullptr ? info->text : "");
    else
        qvb_logger_printf(logger, 5, "The '%s' function completed successfully.", function);
}

/* ---- information blocks ---- */

void qvb_logger_set_product_name_callback(qvb_product_name_fn callback)
{
    Product_name = callback != nullptr ? callback : qvb_default_product_name;
}

const char *qvb_default_product_name(void)
{
    return "Garrison File-System Agent 20.2.0.0 54";
}

void qvb_logger_print_product_info(qvb_logger_t *logger)
{
    static kp_sysdesc desc;
    static bool have;
    const char *locale = kp_get_my_locale();
    qvb_logger_printf(logger, 5, "Product Information");
    qvb_logger_printf(logger, 5, "\tName:\t%s", Product_name());
    qvb_logger_printf(logger, 5, "\tArch:\t%s", "linux86w");
    qvb_logger_printf(logger, 5, "\tBuild:\t%s", "20.2.0.0-54");
    qvb_logger_printf(logger, 5, "\tLocale:\t %s", locale != nullptr ? locale : "");
    if (!have) have = sysdesc(&desc) == 0;
    if (!have) {
        qvb_logger_printf(logger, 5, "System information is not available.");
        return;
    }
    qvb_logger_printf(logger, 5, "System Information");
    qvb_logger_printf(logger, 5, "\tOS:\t%s", desc.os);
    qvb_logger_printf(logger, 5, "\tCPU:\t%s", desc.cpu_type);
    qvb_logger_printf(logger, 5, "\tArch:\t%s", desc.arch);
    qvb_logger_printf(logger, 5, "\tMach:\t%s", desc.machine_type);
}

// A name that holds a password word shows no value; the words are matched in
// any case, so that "Password" or "dbPasswd" are hidden like "PASSWORD".
static bool secret_name(const char *name)
{
    for (const char *word : {"PSWD", "PASSWD", "PASSWORD"})
        if (strcasestr(name, word) != nullptr) return true;
    return false;
}

void qvb_logger_print_config_file(qvb_logger_t *logger, int mode, const char *path)
{
    if (!named(path)) return;
    vallist lines = nullptr;
    qvb_err_t *err = qvb_read_lines_from_file(path, &lines, 0);
    if (err != nullptr) {
        qvb_logger_printf(logger, 1, "Could not read the configuration file");
        qvb_logger_error_line_level(logger, 1, err->message);
        qvb_err_free(err);
        return;
    }
    qvb_logger_printf(logger, 5, "-- Configuration file: %s\n", path);
    if (mode == 1) msg_print(0, 50000, 136, "Configuration file: %s\n", STX_KIND_PATH, path);
    for (val *v = lines; v != nullptr; v = v->next) {
        int first = qvb_first_nonspace(v->text);
        if (first < 0 || v->text[first] == '#') continue;
        const char *from = v->text + first;
        size_t n = strcspn(from, "=");
        if (n > 8191) n = 8191;
        std::string name(from, n);
        std::string shown = secret_name(name.c_str()) ? name + "=******\n" : std::string(from);
        qvb_logger_printf(logger, 5, "\t%s", shown.c_str());
        if (mode == 1) msg_print(0, 50000, 136, "%s\n", STX_KIND_TEXT, shown.c_str());
    }
    vallist_free(lines);
    qvb_logger_printf(logger, 5, "-- End of configuration file\n");
}
