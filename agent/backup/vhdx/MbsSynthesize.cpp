// The synthesis of a multi-stream backup's plexes into one image.
#include "agent/backup/vhdx/MbsSynthesize.h"

#include "agent/backup/bbcapture/BBTrace.h"
#include "agent/backup/bbcapture/StreamPump.h"
#include "agent/backup/vhdx/BuiltStream.h"
#include "agent/backup/vhdx/PlexEmitter.h"
#include "agent/backup/vhdx/VhdxMergeStreamBuilder.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "agent/backup/vhdx/WideText.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/deviceless_backup.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"
#include "quillet/base/errfailure.h"

#include <exception>
#include <stdexcept>
#include <string.h>

namespace
{

// Times are whole seconds and the test is "greater than", so a progress message comes at the
// earliest 600 seconds after the last one.
constexpr int64_t PROGRESS_SECONDS = 599;

} // namespace

CMbsSynthesize::CMbsSynthesize() = default;

// The merge stream holds bare pointers into the plex handles and to the zero stream, so it goes
// first. CloseSynthesis then runs only if the caller has not already run it.
CMbsSynthesize::~CMbsSynthesize()
{
    mergeStream.reset();
    zeroStream.reset();
    if (!closed) CloseSynthesis();
}

// Everything acquired here is recorded in a member as soon as it is held. A throw halfway through
// therefore needs no cleanup of its own: CloseSynthesis releases whatever the members show.
void CMbsSynthesize::OpenTarget()
{
    bxr_t *t = get_bxr_t_varp();
    if (!dfa_get_save_info(t, &saveInfo) || saveInfo == nullptr || saveInfo->kind != 1) {
        if (saveInfo != nullptr) dfa_free_save_info(t, &saveInfo);
        errfailure::raise(msg_create(116644, 5000, "Unable to get dfa save context.\n"));
    }
    errfailure::raise(dfa_save_close_file(t, saveInfo));
    errfailure::raise(bq_zqcl_init_ex(nullptr, 0x80000, nullptr));
    // Set only after the initialisation succeeded, so that CloseSynthesis calls bq_zqcl_fini only
    // to match it.
    loaded = true;
    const zqinfo &zq = saveInfo->zq;
    // A failed step leaves its descriptor unset, for the close that follows.
    auto opened = [](int &fd, const auto &open) {
        try {
            open();
        } catch (const errfailure &) {
            fd = -1;
            throw;
        }
    };
    opened(connection, [&] {
        errfailure::raise(
            bq_zqcl_connect_config(&connection, zq.host, zq.user, zq.password, zq.storage_unit));
    });
    const char *path = saveInfo->path != nullptr ? saveInfo->path : "";
    opened(targetFd, [&] { errfailure::raise(bq_zqcl_open(connection, path, 0x201, 0600, &targetFd)); });
    // A save file "/a/b" gets the zero file "/a/b_zero.dat". The text outlives CloseSynthesis, so
    // ZeroFilePath still answers after the close.
    zeroPath = std::string(path) + MBS_ZERO_SUFFIX;
    opened(zeroFd,
           [&] { errfailure::raise(bq_zqcl_open(connection, zeroPath.c_str(), 0x242, 0600, &zeroFd)); });
    // The stream only borrows zeroFd; the descriptor is closed separately, after the stream is
    // gone.
    zeroStream.reset(new MbsApplianceStream(zeroFd));
    zeroStream->SetLength(int64_t(MBS_ZERO_FILE_SIZE));
    try {
        std::vector<uint8_t> zeros(MBS_ZERO_WRITE, 0);
        zeroStream->SetPosition(0);
        // 2097152 bytes in pieces of 524288 make exactly four writes. The file size must stay a
        // multiple of the piece, or the last write would run past the intended length.
        for (uint64_t at = 0; at < MBS_ZERO_FILE_SIZE; at += MBS_ZERO_WRITE)
            zeroStream->Write(zeros.data(), 0, int32_t(MBS_ZERO_WRITE));
    } catch (const std::exception &x) {
        // Callers of this class handle errfailure, so a stream's standard exception is turned into
        // one that carries its text.
        errfailure::raise(msg_create(0, 5000, "%s", STX_KIND_TEXT, x.what()));
    }
}

void CMbsSynthesize::OpenPlexes(const std::vector<std::string> &paths)
{
    // The plexes opened before a failure stay in handles, for the close that follows.
    std::exception_ptr failure;
    for (const std::string &path : paths) {
        int fd = -1;
        kpstat st = {};
        try {
            errfailure::raise(bq_zqcl_open(connection, path.c_str(), 0, 0600, &fd));
            try {
                errfailure::raise(bq_zqcl_fstat(fd, &st));
            } catch (const errfailure &) {
                // The descriptor belongs to no stream or handle yet, so it is closed here. The
                // close's own error is dropped and the one from the stat call goes on to the
                // caller.
                err_free(bq_zqcl_close(fd));
                throw;
            }
        } catch (const errfailure &) {
            failure = std::current_exception();
            break;
        }
        MbsApplianceStream *stream = new MbsApplianceStream(fd);
        stream->SetLength(int64_t(st.kp_st_size64));
        VdfHandle *h = nullptr;
        try {
            h = OpenVdf(stream, nullptr);
        } catch (const std::exception &x) {
            // The image's own failure first: the message below does not say it.
            std::string why = x.what();
            // The format below adds a line end, so one already in the text is taken off.
            if (!why.empty() && why.back() == '\n') why.pop_back();
            msg_print(0, 55000, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, why.c_str());
            h = nullptr;
        }
        if (h == nullptr) {
            // No handle took the stream over, so it is still this function's to close and delete.
            stream->Close();
            delete stream;
            try {
                // Raised and caught on the spot to get an exception that can be kept: it is thrown
                // only after the loop has ended and the sector size has been set.
                errfailure::raise(msg_create(116465, 55000, "Unable to get the Vdf handle.\n"));
            } catch (const errfailure &) {
                failure = std::current_exception();
            }
            break;
        }
        // Tested before the push, so only the first plex is ever recorded here.
        if (handles.empty()) firstPlexStream = h->stream;
        handles.push_back(h);
    }
    if (!handles.empty()) SetVhdxLogicalSectorSize(handles[0]->logicalSectorSize);
    if (failure) std::rethrow_exception(failure);
}

// Works in two passes. The pump first writes the new image's tables to target; then each extent of
// the merge stream is positioned, which gathers the regions that SynthesizeAccumulated finally has
// the appliance copy. The length reported is the target's position after that.
void CMbsSynthesize::SynthesizePlexes(uint64_t *bytes, Stream *target, Stream *)
{
    // The same GUID goes into the image through the builder and into "*VHDX_GUID" through
    // GetSynthesisAttributes, which therefore has to be called after this.
    CreateGuid(&guid);
    std::unique_ptr<VhdxMergeStreamBuilder> builder;
    std::unique_ptr<BuiltStream> built;
    try {
        if (handles.empty()) throw std::runtime_error("No plex to synthesize.");
        std::vector<const std::vector<uint64_t> *> bats;
        std::vector<Stream *> streams;
        std::vector<const VdfHandle *> chain;
        for (VdfHandle *h : handles) {
            // The three lists run in parallel: one index means the same plex in each. They point
            // into the handles, which must stay open as long as the merge stream lives.
            bats.push_back(&h->bat);
            streams.push_back(h->stream);
            chain.push_back(h);
        }
        // The geometry of the merged image is taken from the first plex alone.
        const VdfHandle *first = handles[0];
        MergeGeometry g;
        g.virtualDiskSize = first->virtualDiskSize;
        g.blockSize = first->blockSize;
        g.chunkRatio = first->chunkRatio;
        g.logicalSectorSize = first->logicalSectorSize;
        mergeStream.reset(new VhdxMergeStream(bats, streams, chain, g, 0, 0));
        builder.reset(new VhdxMergeStreamBuilder(mergeStream.get(), first->blockSize,
                                                 int64_t(first->virtualDiskSize), first->chunkRatio,
                                                 first->physicalSectorSize, first->logicalSectorSize, guid));
        builder->SetTableOnly(1);
        built.reset(builder->Build());

        StreamPump pump(built.get(), target, nullptr, MBS_COPY_PIECE, MBS_COPY_PIECE, 100);
        pump.Run();
        builder->CopyAttributes(properties);

        mergeStream->SetSynthesisTarget(target, targetFd);
        std::vector<DiskExtent> extents = mergeStream->GetExtentList();
        uint64_t total = 0, done = 0;
        for (const DiskExtent &x : extents)
            total += x.length;
        time64_t t0 = kp_time(nullptr);
        for (const DiskExtent &x : extents) {
            // An extent of 5 MiB at offset 0 is positioned at 0, 2 MiB and 4 MiB, with both calls
            // made at one position before the next.
            for (uint64_t at = x.offset; at < x.offset + x.length; at += MBS_SYNTHESIS_STEP) {
                mergeStream->PositionForSynthesis(at, true);
                mergeStream->PositionForSynthesis(at, false);
            }
            done += x.length;
            time64_t now = kp_time(nullptr);
            if (now - t0 > PROGRESS_SECONDS) {
                // The product is formed in double, so large byte counts cannot overflow; 3 GiB
                // done of 8 GiB gives 37.50. The test of total avoids a division by zero.
                float percent = total > 0 ? float(double(done) * 100 / double(total)) : 100.0f;
                msg_print(199080, 210000, MSG_DEST_STDERR,
                          "%.2f percent of vhdx merge stream has been completed. \n", STX_KIND_FLOAT,
                          floattostr(percent));
                t0 = now;
            }
        }
        mergeStream->SetZeroSource(zeroStream.get());
        // Its failure's text goes into message 155182 below.
        mergeStream->SynthesizeAccumulated();
        *bytes = uint64_t(target->GetPosition());
        target->Flush();
    } catch (const std::exception &x) {
        built.reset();
        builder.reset();
        errfailure::raise(msg_create(155182, 5000, "Failed to synthesize Block based backup plexes. %s\n",
                                     STX_KIND_TEXT, x.what()));
    }
}

// Needs OpenTarget and OpenPlexes first. A failure of the synthesis or of the pre-commit is held
// back until the target descriptor is closed, then thrown.
void CMbsSynthesize::CommitSynthesis(uint64_t *bytes)
{
    *bytes = 0;
    std::exception_ptr failure; // thrown once the target is closed
    try {
        MbsApplianceStream target(targetFd);
        SynthesizePlexes(bytes, &target, firstPlexStream);
    } catch (const errfailure &) {
        failure = std::current_exception();
    }
    bxr_t *t = get_bxr_t_varp();
    if (!failure && t->si_mode == 0) {
        // A pre-commit the media daemon does not confirm would record the save set over an image it may
        // not hold whole: the synthesis has failed.
        const dfile_info_t *record = (const dfile_info_t *)t->bxr_sc.sc_xdrs.x_public;
        // A missing save record, daemon handle or file record counts as a refusal. The order of
        // the tests keeps null pointers from being followed.
        if (saveInfo == nullptr || saveInfo->mmd == nullptr || record == nullptr ||
            !mm_direct_file_precommit(saveInfo->mmd, record, *bytes, 0)) {
            try {
                errfailure::raise(msg_create(
                    155182, 5000, "Failed to synthesize Block based backup plexes. %s\n", STX_KIND_TEXT,
                    "The media daemon did not accept the pre-commit of the image."));
            } catch (const errfailure &) {
                failure = std::current_exception();
            }
            *bytes = 0;
        }
    }
    if (targetFd >= 0) {
        err_free(bq_zqcl_close(targetFd));
        // Keeps CloseSynthesis from closing the same descriptor again.
        targetFd = -1;
    }
    if (failure) std::rethrow_exception(failure);
}

void CMbsSynthesize::GetSynthesisAttributes(attrlist *list)
{
    bxr_t *t = get_bxr_t_varp();
    attrlist location = nullptr;
    std::exception_ptr failure;
    try {
        // Both calls fill a separate list that is merged only when both succeed, so a failure
        // leaves no partial location in the caller's list.
        GetSaveSetLocationAttributes(t, &location);
        GetVhdxPathAttribute(t, &location);
        attrlist_merge(&location, list);
    } catch (const errfailure &) {
        failure = std::current_exception();
    }
    // Outside the try, so that what the first call gathered is also freed when the second throws.
    attrlist_free(location);
    attrlist stored = nullptr;
    properties.ToAttributes(&stored);
    attrlist_merge(&stored, list);
    attrlist_free(stored);
    wchar_t text[GUID_TEXT_SIZE];
    GuidToWString(&guid, text);
    attrlist_set(list, "*VHDX_GUID", wide_to_utf8(text, 259).c_str());
    // The image's own attributes are set even without its location's.
    if (failure) std::rethrow_exception(failure);
}

// Releases in order of dependence: the merge stream before the plexes and zero stream it points
// to, the files before their connection, the connection before the library. The tests let it
// follow an opening that stopped halfway.
void CMbsSynthesize::CloseSynthesis()
{
    closed = true;
    mergeStream.reset();
    for (VdfHandle *h : handles)
        CloseVdf(h);
    handles.clear();
    firstPlexStream = nullptr;
    zeroStream.reset();
    if (zeroFd >= 0) err_free(bq_zqcl_close(zeroFd));
    zeroFd = -1;
    if (targetFd >= 0) err_free(bq_zqcl_close(targetFd));
    targetFd = -1;
    if (connection >= 0) err_free(bq_zqcl_disconnect(connection));
    connection = -1;
    if (loaded) err_free(bq_zqcl_fini());
    loaded = false;
    bxr_t *t = get_bxr_t_varp();
    if (saveInfo != nullptr) {
        dfa_free_save_info(t, &saveInfo);
        dfa_save_exit(t);
    }
}

// The leading "::" selects the free function; without it the name would find this member, which
// would call itself without end.
void CMbsSynthesize::SynthesizeFileRegion(int src, int dst, uint64_t sourceOffset, uint64_t targetOffset,
                                          uint64_t length)
{
    ::SynthesizeFileRegion(src, dst, sourceOffset, targetOffset, length);
}
