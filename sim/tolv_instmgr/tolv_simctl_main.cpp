// tolv_simctl: one command to the simulated administration plane's control
// socket; prints the answer.
//   tolv_simctl [--ctl <socket>] <command> [<JSON object of arguments>]
//   tolv_simctl deposit-staged <rp staging dir> <sdr>
//   tolv_simctl admin-op <seconds> | uncommitted-su on|off | restart [down_ms]
//   tolv_simctl wait-request <kind> <timeout_ms>
// The socket is found from SWDEPLOY_RUN_DIR and the router's admin_endpoint.
#include "control.hpp"
#include "sim_config.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Turns the command line into one JSON object, sends it to the control socket through control_call
// and prints the reply's JSON on stdout. The word after an optional --ctl pair becomes the "cmd"
// member. Known commands map their positional arguments to named members, and one extra argument
// in any other form is parsed as a JSON object whose members are merged in. The exit status is 0
// when the reply's "ok" is true, 1 when the configuration, the call or the command fails, and 2
// for wrong usage.
int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string ctl;
    if (args.size() >= 2 && args[0] == "--ctl") {
        ctl = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        fprintf(stderr, "usage: tolv_simctl [--ctl <socket>] <command> [args]\n");
        return 2;
    }
    if (ctl.empty()) {
        const char *path = getenv("SWDEPLOY_ROUTER_CONF");
        // An unset variable gives an empty path, which opens nothing; the text then stays empty
        // and conf.load decides whether that is an error.
        std::ifstream in(path ? path : "");
        std::stringstream text;
        text << in.rdbuf();
        tolvsim::SimConfig conf;
        if (std::string err = conf.load(text.str(), "/"); !err.empty()) {
            printf("Error: %s\n", err.c_str());
            return 1;
        }
        ctl = conf.control_path();
    }
    simcommon::Json cmd;
    const std::string &name = args[0];
    cmd["cmd"] = name;
    if (name == "deposit-staged" && args.size() == 3) {
        cmd["dir"] = args[1];
        cmd["sdr"] = args[2];
    } else if (name == "admin-op" && args.size() == 2) {
        cmd["seconds"] = int64_t(atoll(args[1].c_str()));
    } else if (name == "uncommitted-su" && args.size() == 2) {
        cmd["value"] = args[1];
    } else if (name == "restart" && args.size() <= 2) {
        cmd["down_ms"] = int64_t(args.size() == 2 ? atoll(args[1].c_str()) : 0);
    } else if (name == "wait-request" && args.size() == 3) {
        cmd["kind"] = int64_t(atoll(args[1].c_str()));
        cmd["timeout_ms"] = int64_t(atoll(args[2].c_str()));
    } else if (args.size() == 2) {
        // Known commands also land here when their argument count does not match above:
        // deposit-staged followed by one object with "dir" and "sdr" is sent like the positional
        // form.
        auto extra = simcommon::Json::parse(args[1]);
        if (!extra || !extra->is_object()) {
            printf("Error: arguments are not a JSON object\n");
            return 2;
        }
        for (const auto &[k, v] : extra->as_object())
            cmd[k] = v;
    } else if (args.size() != 1) {
        // A lone command word passes the test above and is sent without arguments.
        printf("Error: bad arguments for %s\n", name.c_str());
        return 2;
    }
    std::string err;
    auto answer = simcommon::control_call(ctl, cmd, &err);
    if (!answer) {
        printf("Error: %s\n", err.c_str());
        return 1;
    }
    if (!(*answer)["ok"].as_bool()) {
        printf("Error: %s\n", (*answer)["error"].as_string().c_str());
        return 1;
    }
    printf("%s\n", answer->dump().c_str());
    return 0;
}
