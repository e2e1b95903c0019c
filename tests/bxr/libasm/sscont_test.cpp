// Save sets cut at a small cut-off and continued, against the loopback media
// daemon of sscont_standin.h: files written through the traditional save
// stream come back byte for byte when the save sets are read one after the
// other, each continued set opening with the continued header; the starts
// carry the "<n>" names, the next save time and the continued id; temporary
// refusals are waited out through the test's wait, a cancel ends the waiting
// and a refused continuation fails the save with 72829, never a success. In
// immediate mode every continued save set is set up with the daemon as a
// fresh start is, and its data reach it whole through its own chunk file.
// Runs under tests/support/netns-run.
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrdirect.h"
#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/isave.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfile.h"
#include "rpc/lib/xdr_fr.h"
#include "tests/bxr/libasm/sscont_standin.h"
#include "tests/support/fdcapture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

unsigned waits;   // waits between starts
unsigned waited;  // seconds asked for
unsigned quit_at; // the wait that cancels the save (0: none)
void count_wait(unsigned int seconds)
{
    waits++;
    waited += seconds;
    if (quit_at != 0 && waits == quit_at) Quit = 1;
}

std::string file_bytes(int i, size_t n)
{
    std::string s(n, '\0');
    for (size_t k = 0; k < n; k++)
        s[k] = (char)(k * 13 + i * 7 + 1);
    return s;
}

const size_t Section = 700;

class SsContNetns : public xferstandin::netns
{
  protected:
    std::unique_ptr<contstandin::daemon> mmd;
    std::unique_ptr<xferstandin::handle> h;
    bxr_t *t = get_bxr_t_varp();
    bxr_sc *sc = &t->bxr_sc;
    ssid_t first = {};
    // Chunk files of an immediate save: they outlive the daemon's and the save's mappings.
    std::vector<std::unique_ptr<immtest::chunkfile>> chunkfiles;
    uint32_t headersz = 0; // the chunk header size before an immediate save, given back after it

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(xferstandin::netns::SetUp());
        if (IsSkipped() || HasFatalFailure()) return;
        mmd.reset(new contstandin::daemon);
        ASSERT_GT(mmd->port, 0);
        h.reset(new xferstandin::handle(mmd->port));
        ASSERT_NE(h->h.clnt, nullptr);
        waits = waited = quit_at = 0;
        Quit = 0;
        sscont_set_wait(count_wait);
        bxr_sc_init(sc);
        memset(first.bytes, 0x11, sizeof first.bytes);
        sc->bxr_ssid = first;
        sc->savetime = 1700000000;
        sc->ss_start_time = (int64_t)time(nullptr);
        sc->ss_expiry = 1700000000 + 86400;
        strcpy(sc->bxr_idxname, "hostA");
        strcpy(sc->ss_name, "/data");
        sc->ss_cutoff = 1024;
        sc->no_marks = 1;
        sc->bxr_mm_handle = &h->h;
        sc->sf_header_fn = sf_start;
        sc->sf_end_fn = sf_end;
        sc->start_cb_data = static_cast<char *>(malloc(BXR_CHUNK_SIZE));
        dfile_info_t *dfi = static_cast<dfile_info_t *>(calloc(1, sizeof *dfi));
        dfi->ssid = first;
        ASSERT_TRUE(xdrfrw2_create(&sc->sc_xdrs, nullptr, traditional_chunk_refill));
        sc->sc_xdrs.x_public = dfi;
        xdr_control(&sc->sc_xdrs, XDR_CTL_BYTECOUNTER, &sc->ss_size);
    }
    void TearDown() override
    {
        if (mmd) {
            isave_cleanup(t);
            if (!chunkfiles.empty()) Bxr_ichunk_headersz = headersz;
            free(sc->sc_xdrs.x_public);
            sc->sc_xdrs.x_public = nullptr;
            if (sc->sc_xdrs.x_ops != nullptr) xdr_destroy(&sc->sc_xdrs);
            memset(&sc->sc_xdrs, 0, sizeof sc->sc_xdrs);
            free(sc->start_cb_data);
            free(sc->ss_fullname);
            sfhead_free(&sc->sfhead);
            bxr_sc_init(sc);
            t->jobid = 0;
            h.reset();
            mmd.reset();
        }
        sscont_set_wait(nullptr);
        Quit = 0;
        xferstandin::netns::TearDown();
    }

    // Rebuilds the save stream as the session builds it for an immediate save, with n chunk files offered,
    // one per set-up, in two geometries in turn: a state carried over from the set before would not fit
    // the next file.
    void immediate_stream(uint32_t n)
    {
        headersz = Bxr_ichunk_headersz;
        for (uint32_t i = 0; i < n; i++) {
            immtest::geometry g;
            g.nslots = i % 2 == 0 ? 4 : 3;
            g.slot_size = i % 2 == 0 ? 512 : 768;
            g.data_off = i % 2 == 0 ? 8 : 16;
            g.hdrsz = i % 2 == 0 ? 8 : 16;
            g.mark_size = i % 2 == 0 ? 32 : 48;
            chunkfiles.emplace_back(new immtest::chunkfile(g, i));
            ASSERT_NE(chunkfiles.back()->h, nullptr);
        }
        {
            std::lock_guard<std::mutex> g(mmd->mutex);
            for (auto &f : chunkfiles)
                mmd->offers.push_back(f.get());
        }
        XDR *x = &sc->sc_xdrs;
        void *dfi = x->x_public;
        xdr_destroy(x);
        ASSERT_EQ(isave_setup(&first), 1);
        ASSERT_TRUE(xdrfr_create(x, nullptr, bxr_ichunk, 0));
        x->x_public = dfi;
        xdr_control(x, XDR_CTL_BYTECOUNTER, &sc->ss_size);
    }

    // Writes the files as the save stream's writer does: header, sections of Section bytes, end.
    bool write_files(const std::vector<std::string> &files)
    {
        XDR *x = &sc->sc_xdrs;
        for (size_t i = 0; i < files.size(); i++) {
            sfhead hd;
            memset(&hd, 0, sizeof hd);
            hd.sf_magic = SF_MAGIC3;
            hd.sf_saverec.sr_filename = strdup(("/data/f" + std::to_string(i)).c_str());
            bool ok = xdr_sfhead(x, &hd);
            sfhead_free(&hd);
            if (!ok) return false;
            asmfile f = asmfile_init(1);
            for (size_t at = 0; at < files[i].size(); at += Section) {
                std::vector<char> mem(Section + 256 + 8192, 0);
                size_t n = std::min(Section, files[i].size() - at);
                memcpy(mem.data() + 128, files[i].data() + at, n);
                if (!asdf_output_section(x, mem.data() + 128, (uint32_t)n, ASDF_TYPEVERS(0x3a, 0), &f,
                                         nullptr))
                    return false;
            }
            if (!savefile_fini(x, 1, 0x1234)) return false;
        }
        return true;
    }
};

// Reads the save sets one after the other: a set that ends before a section continues in the next,
// which opens with the continued header.
struct setreader {
    std::vector<std::string> sets;
    size_t cur = 0;
    XDR x;
    asm_t *a = asm_t_create();
    std::vector<std::string> cont_names; // names of the continued headers met
    std::vector<unsigned long> cont_magics;
    explicit setreader(std::vector<std::string> s) : sets(std::move(s)) { open(); }
    ~setreader() { asm_t_free(a); }
    void open() { __krzm_xdrmem_create(&x, &sets[cur][0], (unsigned)sets[cur].size(), XDR_DECODE); }
    bool header(sfhead *hd)
    {
        memset(hd, 0, sizeof *hd);
        return xdr_sfhead(&x, hd);
    }
    // The next section; the set is changed where the current one has ended.
    bool section(asdf_hdr **hp, char **body)
    {
        if (xdr_getpos(&x) == sets[cur].size()) {
            if (++cur == sets.size()) return false;
            open();
            sfhead hd;
            if (!header(&hd)) return false;
            if (hd.sf_saverec.sr_catype != SR_CATYPE_CONTINUED) {
                sfhead_free(&hd);
                return false;
            }
            cont_names.push_back(hd.sf_saverec.sr_filename != nullptr ? hd.sf_saverec.sr_filename : "");
            cont_magics.push_back(hd.sf_magic);
            sfhead_free(&hd);
        }
        return asdf_read_section(&x, 1, 0, hp, a, body, nullptr) != 0;
    }
    // Every file as (name, bytes) until the final "no more files".
    bool files(std::vector<std::pair<std::string, std::string>> *out)
    {
        for (;;) {
            sfhead hd;
            if (!header(&hd)) return false;
            if (!hd.sf_more) return xdr_getpos(&x) == sets[cur].size() && cur + 1 == sets.size();
            std::string name = hd.sf_saverec.sr_filename != nullptr ? hd.sf_saverec.sr_filename : "";
            sfhead_free(&hd);
            std::string bytes;
            for (;;) {
                asdf_hdr *hp = nullptr;
                char *body = nullptr;
                if (!section(&hp, &body)) return false;
                if (hp->typevers < 256) break;
                bytes.append(body, hp->length);
            }
            uint32_t sum = 0;
            if (!xdr_checksum(&x, &sum) || sum != 0x1234) return false;
            out->push_back({name, bytes});
        }
    }
};

TEST_F(SsContNetns, ContinuedSaveSetsReadBackTogetherByteForByte)
{
    t->jobid = 77;
    std::vector<std::string> files = {file_bytes(0, 1500), file_bytes(1, 10), file_bytes(2, 2600)};
    ASSERT_TRUE(write_files(files));
    ctxstatus_v2 st;
    ASSERT_EQ(gen_ctxstatus(sc, &st, 1), 1);
    ASSERT_TRUE(h->sync());
    EXPECT_EQ(sc->sc_error, 0u);

    std::vector<contstandin::start> starts;
    std::vector<ssid_t> given;
    {
        std::lock_guard<std::mutex> g(mmd->mutex);
        starts = mmd->starts;
        given = mmd->given;
    }
    ASSERT_GE(given.size(), 2u);
    ASSERT_EQ(starts.size(), given.size());
    // Every set: the next save time, the continued id, "<n>" before the first set's name.
    std::vector<std::string> sets = {mmd->bytes_of(first)};
    int64_t time = 1700000000;
    ssid_t prev = first;
    for (size_t i = 0; i < starts.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(starts[i].name, "<" + std::to_string(i + 1) + ">/data");
        EXPECT_EQ(starts[i].host, "hostA");
        EXPECT_EQ(starts[i].time, time + 1);
        EXPECT_EQ(starts[i].client, 0);
        EXPECT_EQ(contstandin::key(starts[i].cont), contstandin::key(prev));
        EXPECT_EQ(starts[i].jobid, "77");
        EXPECT_EQ(starts[i].basetime, time + 1);
        EXPECT_EQ(starts[i].retent, sstime_absolute_to_offset(sc->ss_expiry, time + 1));
        EXPECT_GE(starts[i].nfiles, 1u);
        time++;
        prev = given[i];
        sets.push_back(mmd->bytes_of(given[i]));
    }
    EXPECT_EQ(sc->savetime, time);
    EXPECT_EQ(contstandin::key(sc->bxr_ssid), contstandin::key(prev));
    EXPECT_EQ(std::string(sc->ss_name), "<" + std::to_string(starts.size()) + ">/data");
    for (size_t i = 0; i + 1 < sets.size(); i++)
        EXPECT_GE(sets[i].size(), 1024u) << i; // each set was cut only past the cut-off

    setreader r(sets);
    std::vector<std::pair<std::string, std::string>> back;
    ASSERT_TRUE(r.files(&back));
    ASSERT_EQ(back.size(), files.size());
    for (size_t i = 0; i < files.size(); i++) {
        EXPECT_EQ(back[i].first, "/data/f" + std::to_string(i));
        EXPECT_TRUE(back[i].second == files[i]) << i;
    }
    // The continued headers: the older magic and the name of the set they continue.
    ASSERT_EQ(r.cont_names.size(), starts.size());
    int64_t ct = 1700000000;
    ssid_t cid = first;
    for (size_t i = 0; i < r.cont_names.size(); i++) {
        char expect[128];
        format_contfilename(expect, ct, &cid);
        EXPECT_EQ(r.cont_names[i], expect);
        EXPECT_EQ(r.cont_magics[i], SF_MAGIC2);
        ct++;
        cid = given[i];
    }
    // The status: every file once, the size in KB of all sets.
    EXPECT_EQ(st.cs_nfiles, (int64_t)files.size());
    uint64_t kb = 0;
    for (size_t i = 0; i + 1 < sets.size(); i++)
        kb += (sets[i].size() + 1023) / 1024;
    kb += (sets.back().size() - 4 + 1023) / 1024; // the final word is not counted
    EXPECT_EQ((int64_t)st.cs_size, -(int64_t)kb);
    EXPECT_EQ(waits, 0u);
}

// Each save set, continued or not, gets the chunk file of its own set-up: the state after a continuation
// is a fresh start's for the new set (file, geometry, session id, a note mark first) and no slot of an
// earlier file stays claimed.
TEST_F(SsContNetns, ImmediateContinuationStartsEachSaveSetAfresh)
{
    ASSERT_NO_FATAL_FAILURE(immediate_stream(10));
    std::vector<std::string> files = {file_bytes(0, 1500), file_bytes(1, 10), file_bytes(2, 2600)};
    ASSERT_TRUE(write_files(files));
    ASSERT_TRUE(h->sync());
    std::vector<ssid_t> given, isetups;
    {
        std::lock_guard<std::mutex> g(mmd->mutex);
        given = mmd->given;
        isetups = mmd->isetups;
    }
    ASSERT_GE(given.size(), 2u);
    ASSERT_LT(given.size(), chunkfiles.size());
    ASSERT_EQ(isetups.size(), given.size() + 1);
    EXPECT_EQ(contstandin::key(isetups[0]), contstandin::key(first));
    for (size_t i = 0; i < given.size(); i++)
        EXPECT_EQ(contstandin::key(isetups[i + 1]), contstandin::key(given[i])) << i;
    const immtest::chunkfile &now = *chunkfiles[given.size()];
    const isave_state *st = sc->isave;
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(st->chunkfile->name, now.name());
    EXPECT_EQ((const char *)st->header - (const char *)st->chunkfile->addr, (ptrdiff_t)now.g.hdr_off);
    EXPECT_EQ(st->slot_area, (char *)st->chunkfile->addr + now.g.slots_off);
    EXPECT_EQ(st->slot_area_size, (uint64_t)now.g.nslots * now.g.slot_size);
    EXPECT_EQ(st->slot_size, now.g.slot_size);
    EXPECT_EQ(st->nslots, now.g.nslots);
    EXPECT_EQ(st->data_off, now.g.data_off);
    EXPECT_EQ(st->hdrsz, now.g.hdrsz);
    EXPECT_EQ(st->mark_size, now.g.mark_size);
    EXPECT_EQ(st->sessid, ssid_to_sessionid(&sc->bxr_ssid));
    EXPECT_EQ(Bxr_ichunk_headersz, now.g.hdrsz);
    for (size_t i = 0; i < given.size(); i++)
        for (uint32_t k = 0; k < chunkfiles[i]->g.nslots; k++)
            EXPECT_EQ(chunkfiles[i]->hdr()[ICHDR_OWNER + k], 0u) << "file " << i << " slot " << k;

    ctxstatus_v2 cs;
    ASSERT_EQ(gen_ctxstatus(sc, &cs, 1), 1);
    ASSERT_TRUE(h->sync());
    EXPECT_EQ(sc->sc_error, 0u);
    isave_cleanup(t);
    for (size_t i = 0; i <= given.size(); i++)
        for (uint32_t k = 0; k < chunkfiles[i]->g.nslots; k++)
            EXPECT_EQ(chunkfiles[i]->hdr()[ICHDR_OWNER + k], 0u) << "file " << i << " slot " << k;

    std::vector<std::string> sets = {mmd->bytes_of(first)};
    for (const ssid_t &id : given)
        sets.push_back(mmd->bytes_of(id));
    {
        std::lock_guard<std::mutex> g(mmd->mutex);
        EXPECT_EQ(mmd->stray, 0);
        std::vector<ssid_t> all = {first};
        all.insert(all.end(), given.begin(), given.end());
        for (const ssid_t &id : all) {
            const auto &m = mmd->imarks[contstandin::key(id)];
            ASSERT_FALSE(m.empty());
            EXPECT_EQ(m[0], (std::pair<uint64_t, uint32_t>(0, 0))); // the note mark of a first slot
        }
    }
    setreader r(sets);
    std::vector<std::pair<std::string, std::string>> back;
    ASSERT_TRUE(r.files(&back));
    ASSERT_EQ(back.size(), files.size());
    for (size_t i = 0; i < files.size(); i++) {
        EXPECT_EQ(back[i].first, "/data/f" + std::to_string(i));
        EXPECT_TRUE(back[i].second == files[i]) << i;
    }
    EXPECT_EQ(r.cont_names.size(), given.size());
}

TEST_F(SsContNetns, RefusedImmediateSetUpOfAContinuedSaveSetFailsTheSave)
{
    ASSERT_NO_FATAL_FAILURE(immediate_stream(1)); // no chunk file for the continued set
    kptest::fdcapture err(2, dir.file("stderr"));
    bool written = write_files({file_bytes(0, 3000)});
    ctxstatus_v2 cs;
    int ended = gen_ctxstatus(sc, &cs, 1);
    std::string said = err.finish();
    EXPECT_FALSE(written);
    EXPECT_EQ(ended, 0); // never reported as success
    EXPECT_EQ(sc->sc_error, 1u);
    EXPECT_NE(said.find("72829"), std::string::npos) << said;
    EXPECT_NE(said.find("Failed to continue save set: failed to reestablish immediate save context"),
              std::string::npos)
        << said;
    EXPECT_EQ(sc->isave, nullptr);
    ASSERT_TRUE(h->sync());
    for (uint32_t k = 0; k < chunkfiles[0]->g.nslots; k++)
        EXPECT_EQ(chunkfiles[0]->hdr()[ICHDR_OWNER + k], 0u) << "slot " << k;
    std::lock_guard<std::mutex> g(mmd->mutex);
    EXPECT_EQ(mmd->given.size(), 1u);
    EXPECT_EQ(mmd->isetups.size(), 2u);
}

TEST_F(SsContNetns, TemporaryRefusalsAreWaitedOut)
{
    std::vector<int> script = {-13, 53005, 0};
    mmd->codes = script;
    ASSERT_TRUE(write_files({file_bytes(0, 1500)}));
    ctxstatus_v2 st;
    ASSERT_EQ(gen_ctxstatus(sc, &st, 1), 1);
    EXPECT_EQ(waits, 2u);
    EXPECT_EQ(waited, 20u); // ten seconds each
    std::lock_guard<std::mutex> g(mmd->mutex);
    ASSERT_EQ(mmd->starts.size(), 3u);
    for (auto &s : mmd->starts) {
        EXPECT_EQ(s.name, "<1>/data"); // the same request each time
        EXPECT_EQ(s.time, 1700000001);
    }
    EXPECT_EQ(mmd->given.size(), 1u);
}

TEST_F(SsContNetns, RefusedOrCancelledContinuationFailsTheSave)
{
    struct {
        std::vector<int> codes;
        unsigned quit_at;
        unsigned waits;
        const char *why;
    } cases[] = {
        {{55001}, 0, 0, "no device for the save"},
        {std::vector<int>(50, -13), 3, 3, "busy, retry later"}, // cancelled on the third wait
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(SetUp());
        mmd->codes = c.codes;
        quit_at = c.quit_at;
        kptest::fdcapture err(2, dir.file("stderr"));
        bool written = write_files({file_bytes(0, 3000)});
        ctxstatus_v2 st;
        int ended = gen_ctxstatus(sc, &st, 1);
        std::string said = err.finish();
        EXPECT_FALSE(written);
        EXPECT_EQ(ended, 0); // never reported as success
        EXPECT_EQ(sc->sc_error, 1u);
        EXPECT_EQ(waits, c.waits);
        EXPECT_NE(said.find("72829"), std::string::npos) << said;
        EXPECT_NE(said.find("Failed to continue save set"), std::string::npos) << said;
        EXPECT_NE(said.find("hostA:<1>/data continued save start failed"), std::string::npos) << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        // A failed save context writes no more sections and starts no second continuation.
        EXPECT_EQ(check_ss_cutoff(&sc->sc_xdrs), 0);
        std::lock_guard<std::mutex> g(mmd->mutex);
        EXPECT_TRUE(mmd->given.empty());
    }
}

} // namespace
