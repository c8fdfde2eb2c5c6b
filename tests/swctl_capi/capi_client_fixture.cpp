/*
 * Runs a client handle on a loop thread and turns its callbacks into text lines that a test waits
 * for. SetUp creates the handle and registers the callbacks on that thread; each callback pushes
 * one line to the queue of the running test, reached through a static pointer because the
 * callbacks are plain functions. The helpers at the end send requests from the test's own thread.
 */
#include "capi_client_fixture.h"

#include "tstamp.h"

capitest::Events *CapiClient::events = nullptr;

namespace
{

void on_connect(instmgr_handle_t *, int32_t status, uint64_t)
{
    // The stamp lets a test measure the time between two events, such as a loss and the
    // reconnection.
    CapiClient::events->push("connect " + std::to_string(status) + " at=" + std::to_string(tstamp_get_stamp_fast()));
}
void on_disconnect(instmgr_handle_t *, int32_t status, uint64_t)
{
    CapiClient::events->push("disconnect " + std::to_string(status) + " at=" + std::to_string(tstamp_get_stamp_fast()));
}
void on_error(instmgr_handle_t *, int32_t code)
{
    CapiClient::events->push("error " + std::to_string(code));
}
void on_yesno(instmgr_handle_t *, const wirec_instcmd_query_yesno_req *rec, uint32_t id)
{
    // A missing record or question becomes empty text, as a null pointer must not reach
    // std::string.
    CapiClient::events->push("yesno " + std::to_string(id) + " " + (rec && rec->question ? rec->question : ""));
}
void on_console(instmgr_handle_t *, const wirec_instcmd_console_message *rec)
{
    CapiClient::events->push(std::string("console ") + (rec && rec->text ? rec->text : ""));
}
void on_password(instmgr_handle_t *, const wirec_instcmd_get_password_req *, uint32_t id)
{
    CapiClient::events->push("password " + std::to_string(id));
}

} // namespace

void CapiClient::SetUp()
{
    // Set before any callback is registered, since they use the pointer unchecked.
    events = &ev;
    lt.run([this] {
        ASSERT_EQ(instmgr_handle_create(&h, lt.loop(), 7), 0);
        instmgr_set_connect_callback(h, on_connect);
        instmgr_set_disconnect_callback(h, on_disconnect);
        instmgr_set_error_callback(h, on_error);
        instmgr_set_instcmd_query_yesno_req_callback(h, on_yesno);
        instmgr_set_instcmd_console_message_callback(h, on_console);
        instmgr_set_get_password_req_callback(h, on_password);
    });
}

void CapiClient::TearDown()
{
    // The handle is null when a derived SetUp skips the test before calling this one. Otherwise it
    // is destroyed on its loop's thread, which must still be running.
    if (h)
        lt.run([this] { EXPECT_EQ(instmgr_handle_destroy(h), 0); });
    lt.stop();
    // A test may have changed the scale of the clock, which must not carry over to the next one.
    tstamp_reset();
}

int CapiClient::start(const std::vector<std::string> &words)
{
    // These pointers refer to the caller's strings, which must stay unchanged until the send
    // returns.
    std::vector<char *> argv;
    for (const auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    wirec_instcmd_install_operation_start rec{};
    rec.user_name = const_cast<char *>("operator");
    rec.argv = argv.data();
    rec.argc = static_cast<uint32_t>(argv.size());
    WIREC_SET(&rec, 1);
    WIREC_SET(&rec, 3);
    return instmgr_install_operation_start(h, &rec); // any thread may send
}

// The id is the one on_yesno reported. Answering the same id again still returns 0.
int CapiClient::answer_yesno(uint32_t id, bool yes, uint32_t final_flag, int32_t status)
{
    wirec_instcmd_query_yesno_resp rec{};
    rec.answer_yes = yes;
    WIREC_SET(&rec, 1);
    return instmgr_query_yesno_resp(h, &rec, final_flag, status, id);
}
