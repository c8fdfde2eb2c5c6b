// The plane's answers to forwarded reads, end to end on the system
// database: the test serves the plane's root as a data manager that
// suspends every read, a reader in another process asks, the reply callback
// is handed the suspended read, and the reader gets the record.
#include "capi_test_util.h"
#include "event_manager.h"
#include "parcel.h"
#include "plane/instmgr_replies.h"
#include "plane/instmgr_tolv.h"
#include "regtree.h"
#include "swd_test_support.h"
#include "views/instmgr_tolv_edm_reply.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace
{
constexpr const char *k_root = "/oper/tolv-instmgr/gl/";
// Only a non-null token handed to the callbacks; nothing may follow it.
auto *const k_handle = reinterpret_cast<tolv_instmgr_handle_t *>(0x1);

// Guards `reads`, which the data manager's thread fills and the test's thread looks up.
std::mutex reads_mu;
// The suspended reads by their path below k_root. A second read of the same path replaces the
// first, so each path is used for one read at a time.
std::map<std::string, regtree_edm_req_t *> reads;
capitest::Events *read_events = nullptr;

// Every read is suspended until the test hands it to a reply callback.
uint32_t suspend(regtree_edm_req_t *req, void *, const char *path, regtree_value_t *, uint32_t *, void **)
{
    {
        std::lock_guard lk(reads_mu);
        reads[path] = req;
    }
    // Pushed after the request is stored: a test woken by this event must find the request in the
    // map. The lock is already released by then.
    read_events->push(std::string("read ") + path);
    return REGTREE_SUSPENDED;
}

char *s(const char *t)
{
    return const_cast<char *>(t);
}
std::string str(const char *t)
{
    return t != nullptr ? t : "<none>";
}

// What the reader printed. The code stays ~0 when no result could be parsed, which keeps "no
// answer" apart from an error code.
struct Read {
    uint32_t code = ~0u;
    std::string bytes;
};

class ForwardedReads : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        // The event queue must exist before the data manager starts, because suspend pushes to it
        // through read_events.
        events = std::make_unique<capitest::Events>();
        read_events = events.get();
        ASSERT_EQ(dm.start(k_root, suspend), "");
    }
    void TearDown() override
    {
        // Stopped first, so that no read can reach suspend once the pointer is null.
        dm.stop();
        read_events = nullptr;
    }

    // A reader in another process reads `path`; once its read waits in the
    // data manager, `reply` is given the suspended read, and the reader's
    // answer is returned.
    Read read_answered_by(const std::string &path, const std::function<void(regtree_edm_req_t *)> &reply)
    {
        capitest::Child reader({VIEW_READER_BIN, k_root, path});
        // The event tells that the read is suspended and its request stored; looking it up sooner
        // could find nothing.
        EXPECT_EQ(events->next("read " + path), "read " + path);
        regtree_edm_req_t *req = nullptr;
        {
            std::lock_guard lk(reads_mu);
            req = reads[path];
        }
        // Without a request there is nothing to answer; the caller gets the code ~0, which its
        // checks refuse.
        if (req == nullptr)
            return {};
        reply(req);
        std::string line = reader.expect("result ");
        Read r;
        char hex[16] = {};
        if (std::sscanf(line.c_str(), "result %15s", hex) != 1)
            return r;
        r.code = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        // "result " is 7 characters, so the search starts at the code and finds the space after
        // it. "result 0 4142" gives code 0, a space at 8 and the bytes "AB". A line with no second
        // space has no bytes, and the loop does not run.
        size_t at = line.find(' ', 7);
        for (size_t i = at + 1; at != std::string::npos && i + 1 < line.size(); i += 2)
            r.bytes.push_back(static_cast<char>(std::stoul(line.substr(i, 2), nullptr, 16)));
        return r;
    }

    // Expects a successful read and unpacks its bytes. The record's strings and lists belong to
    // the caller, who frees them with parcel_free_indirections and the same descriptor.
    template <typename Rec> Rec decode(const Read &r, const parcel_descriptor &desc)
    {
        Rec rec{};
        EXPECT_EQ(r.code, 0u);
        EXPECT_EQ(parcel_decode(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), &rec, &desc), 0u);
        return rec;
    }

    std::unique_ptr<capitest::Events> events;
    swdtest::DataManagerThread dm;
};

TEST_F(ForwardedReads, ActionRepliesAnswerTheReader)
{
    using ActionCb = void (*)(tolv_instmgr_handle_t *, const wirec_tolv_sdr_inst_add_action_for_tolv_reply *, uint32_t,
                              uint32_t, void *);
    auto as = [](auto cb) { return reinterpret_cast<ActionCb>(cb); };
    wirec_tolv_sdr_inst_add_action_for_tolv_reply started{};
    started.op_id = 42;
    WIREC_SET(&started, 3);
    wirec_tolv_sdr_inst_add_action_for_tolv_reply refused{};
    refused.err_no = 5;
    WIREC_SET(&refused, 1);
    // A null op_id or log means that the field must be missing from the reader's record.
    struct Case {
        const char *path;
        ActionCb cb;
        const wirec_tolv_sdr_inst_add_action_for_tolv_reply *reply;
        const char *op_id, *log;
    } cases[] = {
        {"add/1", as(instmgr_tolv_instmgr_add_action_for_tolv_reply_cb), &started, "42", nullptr},
        {"add/2", as(instmgr_tolv_instmgr_add_action_for_tolv_reply_cb), &refused, nullptr,
         "Unable to get operation id for install add operation"},
        {"extract/1", as(instmgr_tolv_instmgr_extract_action_for_tolv_reply_cb), &refused, nullptr,
         "Unable to get operation id for install prepare operation"},
        {"activate/1", as(instmgr_tolv_instmgr_activate_action_for_tolv_reply_cb), nullptr, nullptr, nullptr},
    };
    // A refused action still answers the read with code 0, which decode checks; the refusal is
    // told in the record's Log. A null reply gives a record with neither field.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The suspended request travels as the callback's context, which is how the callback knows
        // whom to answer.
        Read r = read_answered_by(c.path, [&](regtree_edm_req_t *req) { c.cb(k_handle, c.reply, 0, 0, req); });
        auto rec = decode<instmgr_tolv_operation_id>(r, instmgr_tolv_operation_id_parcel);
        EXPECT_EQ(str(rec.OperationID), str(c.op_id));
        EXPECT_EQ(str(rec.Log), str(c.log));
        parcel_free_indirections(&rec, &instmgr_tolv_operation_id_parcel);
    }
}

TEST_F(ForwardedReads, ViewsAndCommandsAnswerTheReaderOrFailAtOnce)
{
    wirec_tolv_rpm_detail rpms[2]{};
    rpms[0].rpm_name = s("r1");
    rpms[0].pipd = s("PD");
    rpms[1].rpm_name = s("r2");
    rpms[1].pipd = s("PI");
    wirec_tolv_show_package_for_tolv_reply pkg{};
    pkg.detail_level = 1;
    pkg.filename = s("pkg-1.rpm");
    WIREC_SET(&pkg, 4);
    pkg.rpms = rpms;
    pkg.rpms_cnt = 2;
    WIREC_SET(&pkg, 13);
    Read r = read_answered_by("package/pkg-1", [&](regtree_edm_req_t *req) {
        instmgr_tolv_instmgr_show_package_for_tolv_reply_cb(k_handle, &pkg, 0, 0, req);
    });
    auto view = decode<instmgr_tolv_show_inst_package_td>(r, instmgr_tolv_show_inst_package_td_parcel);
    EXPECT_EQ(str(view.Filename), "pkg-1.rpm");
    ASSERT_EQ(view.RMPFileInfo.count, 2u);
    // The dependent package was sent first, yet the independent one leads in the view.
    EXPECT_EQ(str(view.RMPFileInfo.items[0].PackagePIPD), "Platform Independent");
    EXPECT_EQ(str(view.RMPFileInfo.items[1].PackagePIPD), "Platform Dependent");
    parcel_free_indirections(&view, &instmgr_tolv_show_inst_package_td_parcel);

    wirec_tolv_sdr_execute_cmd_reply cmd{};
    cmd.errmsg = s("denied: %s");
    WIREC_SET(&cmd, 2);
    r = read_answered_by("command/show", [&](regtree_edm_req_t *req) {
        instmgr_tolv_instmgr_execute_cmd_reply_cb(k_handle, &cmd, 0, 0, req);
    });
    auto out = decode<admin_output>(r, admin_output_parcel);
    // The %s must arrive as it was sent, not be expanded.
    EXPECT_EQ(str(out.Response), "denied: %s");
    EXPECT_EQ(out.Error, 1);
    parcel_free_indirections(&out, &admin_output_parcel);

    // A transport error ends the read at once, well before the data
    // manager's own time limit.
    wirec_tolv_sdr_inst_show_commit_for_tolv_reply commit{};
    // The 7 is the transport error; the calls above pass 0 there.
    r = read_answered_by("committed/1", [&](regtree_edm_req_t *req) {
        instmgr_tolv_instmgr_show_commit_for_tolv_reply_cb(k_handle, &commit, 0, 7, req);
    });
    EXPECT_NE(r.code, 0u);
    // Not ~0 either: the reader must have printed a result of its own, so the read was ended with
    // an error and not left without an answer.
    EXPECT_NE(r.code, ~0u);
}
} // namespace
