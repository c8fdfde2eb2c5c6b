// A command client for the daemon tests, run as its own process: connects to
// the published "instmgr" service and reports what the daemon sends, one
// line each on standard output (newlines inside a text written as "\n"):
//   connect <status>
//   console <text>
//   release <respawn>
//   yesno <default_yes> <question>
//   password <prompt>
//   disconnect <status>
// Commands on standard input, one per line:
//   start <respawned 0|1> <word>...   an operation start of these words
//   back [token]                      a respawned start showing the token (by
//                                     default the last release's), as the copy
//                                     of a client sent to the background does
//   yes <0|1>                         answers the last yes/no question
//   yeserr                            answers it with an error status
//   pass <text>                       answers the last password prompt
//   status <op id> <text>             a status line
//   quit                              disconnects and ends
#include "instmgr_capi.h"
#include "swd/loop.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

reactor_t *g_loop = nullptr;
instmgr_handle_t *g_h = nullptr;
uint32_t g_question = 0, g_prompt = 0;
std::string g_input;
std::string g_token; // of the last release that carried one

void say(const std::string &line)
{
    std::string l;
    for (char c : line)
        l += c == '\n' ? std::string("\\n") : std::string(1, c);
    l += "\n";
    // A line longer than the pipe holds may leave in several writes.
    for (size_t done = 0; done < l.size();) {
        ssize_t n = write(1, l.data() + done, l.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(3);
        done += static_cast<size_t>(n);
    }
}

void command(const std::string &line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "start") {
        int respawned = 0;
        in >> respawned;
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        wirec_instcmd_install_operation_start rec{};
        rec.user_name = const_cast<char *>("operator");
        rec.node_id = 0;
        rec.argv = argv.data();
        rec.argc = static_cast<uint32_t>(argv.size());
        rec.respawned = static_cast<uint8_t>(respawned);
        rec.present[0] = 0xf;
        instmgr_install_operation_start(g_h, &rec);
    } else if (verb == "back") {
        std::string token = g_token;
        in >> token;
        wirec_instcmd_install_operation_start rec{};
        rec.user_name = const_cast<char *>("operator");
        rec.respawned = 1;
        rec.token = token.data();
        rec.present[0] = 0x1 | 0x2 | 0x8 | (token.empty() ? 0 : 0x10);
        instmgr_install_operation_start(g_h, &rec);
    } else if (verb == "yes" || verb == "yeserr") {
        int yes = 0;
        in >> yes;
        wirec_instcmd_query_yesno_resp rec{};
        rec.answer_yes = static_cast<uint8_t>(yes);
        rec.present[0] = 0x1;
        instmgr_query_yesno_resp(g_h, &rec, 1, verb == "yeserr" ? 5 : 0, g_question);
    } else if (verb == "pass") {
        std::string text;
        in >> text;
        wirec_instcmd_get_password_resp rec{};
        rec.password = text.data();
        rec.present[0] = 0x1;
        instmgr_get_password_resp(g_h, &rec, 1, 0, g_prompt);
    } else if (verb == "status") {
        uint32_t op = 0;
        in >> op;
        std::string text;
        std::getline(in, text);
        if (!text.empty() && text[0] == ' ')
            text.erase(0, 1);
        wirec_instmgr_print_status_info_req rec{};
        rec.op_id = op;
        rec.info = text.data();
        rec.present[0] = 0x7;
        instmgr_print_status_info_req(g_h, &rec);
    } else if (verb == "quit") {
        instmgr_disconnect(g_h, 0);
        _exit(0);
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

int main()
{
    g_loop = reactor_create("oplog-client", 0);
    if (g_loop == nullptr || instmgr_handle_create(&g_h, g_loop, 0) != 0)
        return 1;
    instmgr_set_connect_callback(
        g_h, [](instmgr_handle_t *, int32_t st, uint64_t) { say("connect " + std::to_string(st)); });
    instmgr_set_disconnect_callback(
        g_h, [](instmgr_handle_t *, int32_t st, uint64_t) { say("disconnect " + std::to_string(st)); });
    instmgr_set_instcmd_console_message_callback(g_h, [](instmgr_handle_t *, const wirec_instcmd_console_message *r) {
        say(std::string("console ") + (r && r->text ? r->text : ""));
    });
    instmgr_set_instcmd_release_callback(g_h, [](instmgr_handle_t *, const wirec_instcmd_release *r) {
        if (r != nullptr && (r->present[0] & 0x2) != 0 && r->token != nullptr)
            g_token = r->token;
        say("release " + std::to_string(r ? r->respawn : 0));
    });
    instmgr_set_instcmd_query_yesno_req_callback(
        g_h, [](instmgr_handle_t *, const wirec_instcmd_query_yesno_req *r, uint32_t id) {
            g_question = id;
            say("yesno " + std::to_string(r ? r->default_yes : 0) + " " + (r && r->question ? r->question : ""));
        });
    instmgr_set_get_password_req_callback(g_h,
                                          [](instmgr_handle_t *, const wirec_instcmd_get_password_req *r, uint32_t id) {
                                              g_prompt = id;
                                              say(std::string("password ") + (r && r->prompt ? r->prompt : ""));
                                          });
    if (instmgr_connect(g_h, 0) != 0)
        return 2;
    swd::FdWatch in;
    if (in.watch(g_loop, 0, REACTOR_EV_READ, on_stdin) != 0)
        return 1;
    reactor_block(g_loop);
    return 0;
}
