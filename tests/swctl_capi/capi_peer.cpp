// The daemon's side of the command-client tests, run as its own process:
// activates a server handle (publishing "instmgr") and reports what reaches
// its callbacks on standard output, one line each:
//   activated <rc>
//   connect <status> uid=<uid> authorised=<0|1>     a client's handshake
//   opstart user=<name> argc=<n> digest=<fnv-1a of the words joined by \n>
//   yesno rec=<0|1> yes=<0|1> final=<f> status=<s> ctx=<ctx>
//   status op=<id> cat=<cat> len=<n> text=<text>
//   disconnect <status>
// With --as-nobody it serves as user and group 65534 (started by root).
// Commands on standard input, one per line, each answered by one line:
//   ask <ctx>      yes/no question to the last client      -> asked <rc>
//   close          disconnect the last client              -> closed <rc>
//   trace <text>   lines of the server's trace buffers holding <text> -> trace <n>
#include "capi_test_util.h"
#include "instmgr_server.h"
#include "swd/loop.hpp"

#include <grp.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

reactor_t *g_loop = nullptr;
instmgr_server_handle_t *g_server = nullptr;
instmgr_client_handle_t *g_conn = nullptr;
std::string g_input;

void say(const std::string &line)
{
    std::string l = line + "\n";
    if (write(1, l.data(), l.size()) < 0)
        _exit(3);
}

void on_connect(instmgr_client_handle_t *conn, instmgr_server_handle_t *, int32_t status)
{
    uint32_t uid = 0, pid = 0;
    int32_t authorised = 0;
    instmgr_client_get_peer_cred(conn, &uid, &pid, &authorised);
    if (status == 0)
        g_conn = conn;
    say("connect " + std::to_string(status) + " uid=" + std::to_string(uid) +
        " authorised=" + std::to_string(authorised));
}

void on_disconnect(instmgr_client_handle_t *conn, int32_t status)
{
    say("disconnect " + std::to_string(status));
    if (conn == g_conn)
        g_conn = nullptr;
    instmgr_client_handle_destroy(conn);
}

void on_start(instmgr_client_handle_t *, const wirec_instcmd_install_operation_start *rec)
{
    std::vector<std::string> words;
    for (uint32_t i = 0; rec && i < rec->argc; ++i)
        words.emplace_back(rec->argv[i] ? rec->argv[i] : "");
    say(std::string("opstart user=") + (rec && rec->user_name ? rec->user_name : "") +
        " argc=" + std::to_string(words.size()) + " digest=" + std::to_string(capitest::words_digest(words)));
}

void on_yesno(instmgr_client_handle_t *, const wirec_instcmd_query_yesno_resp *rec, uint8_t fin, int32_t status,
              uint64_t ctx)
{
    say(std::string("yesno rec=") + (rec ? "1" : "0") + " yes=" + std::to_string(rec ? rec->answer_yes : 0) +
        " final=" + std::to_string(fin) + " status=" + std::to_string(status) + " ctx=" + std::to_string(ctx));
}

void on_status(instmgr_client_handle_t *, const wirec_instmgr_print_status_info_req *rec)
{
    std::string text = rec && rec->info ? rec->info : "";
    say("status op=" + std::to_string(rec ? rec->op_id : 0) + " cat=" + std::to_string(rec ? rec->cat : 0) +
        " len=" + std::to_string(text.size()) + " text=" + text);
}

void command(const std::string &line)
{
    if (line.rfind("ask ", 0) == 0) {
        wirec_instcmd_query_yesno_req q{};
        q.question = const_cast<char *>("Proceed?");
        WIREC_SET(&q, 1);
        int rc =
            g_conn ? instmgr_instcmd_query_yesno_req(g_conn, &q, std::strtoull(line.c_str() + 4, nullptr, 10)) : -100;
        say("asked " + std::to_string(rc));
    } else if (line == "close") {
        say("closed " + std::to_string(g_conn ? instmgr_client_disconnect(g_conn) : -100));
    } else if (line.rfind("trace ", 0) == 0) {
        std::string text = line.substr(6);
        say("trace " + std::to_string(capitest::trace_count("instmgr_capi_server_info", text) +
                                      capitest::trace_count("instmgr_capi_server_error", text)));
    }
}

void on_stdin(int fd, uint32_t)
{
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
        _exit(0); // the test is gone
    g_input.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = g_input.find('\n')) != std::string::npos;) {
        std::string line = g_input.substr(0, nl);
        g_input.erase(0, nl + 1);
        command(line);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--as-nobody") == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        return 4;
    g_loop = reactor_create("capi-peer", 0);
    if (g_loop == nullptr || instmgr_server_handle_create(&g_server, g_loop) != 0)
        return 1;
    instmgr_server_set_connect_callback(g_server, on_connect);
    instmgr_server_set_disconnect_callback(g_server, on_disconnect);
    instmgr_server_set_install_operation_start_callback(g_server, on_start);
    instmgr_server_set_query_yesno_resp_callback(g_server, on_yesno);
    instmgr_server_set_print_status_info_req_callback(g_server, on_status);
    msgchan_bind_rec_t rec{};
    rec.value = 2;
    say("activated " + std::to_string(instmgr_server_activate(g_server, &rec)));
    swd::FdWatch in;
    if (in.watch(g_loop, 0, REACTOR_EV_READ, on_stdin) != 0)
        return 1;
    reactor_block(g_loop);
    return 0;
}
