// The SDR action server's workers of the repository, prepare and the checks:
// every path under "/action/swdeployd/gl/" becomes the argument vector that
// the command line would send for it and starts the operation through the
// same entry point (shared steps in instmgr_edm_action_common.cpp). A
// per-path entry passes its control-flag word, which the worker turns into
// option and keyword words; the flag never reaches the operation. The
// software change's workers (activate, deactivate, ISSU, update) are in
// instmgr_edm_action_swchange.cpp.
#include "views/instmgr_edm_action.h"

#include "core/instmgr_daemon.h"
#include "platform.h"
#include "swd/format.hpp"
#include "zorv_os.h"

#include <cstdio>
#include <syslog.h>

using swd::edm_action::Answer;
using swd::edm_action::append;
using swd::edm_action::done;
using swd::edm_action::entry_of;
using swd::edm_action::first_key_is;
using swd::edm_action::ItemTexts;
using swd::edm_action::k_decode_failed;
using swd::edm_action::Start;
using Args = std::vector<std::string>;

namespace
{

// ---- add, extract, remove ----

uint64_t list_worker(regtree_edm_req_t *req, const regtree_edm_keys_t *keys, const char *worker, const ItemTexts &t,
                     const Args &lead, const Start &s)
{
    // The answer starts out blank. It is passed on to the decoding step and is what the caller
    // gets back if no items come out of it.
    Answer a;
    // Decodes the keys into plain words using the caller's error texts. An empty optional means
    // the request must end here, before any operation is started.
    std::optional<Args> items = swd::edm_action::items(worker, keys, t, a);
    if (!items)
        return done(req, a);
    // The fixed command words come first and the decoded items follow in key order, because the
    // operation reads the vector by position. With lead "install remove id" and keys 12 and 15,
    // args becomes "install remove id 12 15".
    Args args = lead;
    append(args, *items);
    return done(req, swd::edm_action::start(req, args, s));
}

} // namespace

extern "C" {

// Builds "install add source" followed by the decoded keys, so the first key stands where the
// command line has the directory and the remaining ones are packages. Keys "/dir" and "p1" give
// "install add source /dir p1".
uint64_t instmgr_edm_action_install_add_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    constexpr const char *syntax = "ERROR! Install add commmand requires atleast one package to add. Syntax: install "
                                   "add source <dir> package1 package2 ....\n";
    const char *worker = __func__;
    Answer a;
    // A directory without a package is not enough, so fewer than two keys is answered with the
    // syntax text before any key is decoded.
    if (swd::edm_action::key_count(keys) < 2) {
        INSTMGR_LOG("Inside function %s\n", worker);
        a.log = syntax;
        return done(req, a);
    }
    // The same syntax text serves both error cases of the item texts, and the trailing 2 repeats
    // the minimum that was tested on the key count above.
    std::optional<Args> items = swd::edm_action::items(worker, keys, {syntax, syntax, k_decode_failed, 2}, a);
    if (!items)
        return done(req, a);
    INSTMGR_LOG("index is %d\n", static_cast<int>(items->size()));
    Args args{"install", "add", "source"};
    append(args, *items);
    Start s{worker, entry_of("add"), "ERROR: %s failed to start install add FSM:%d\n",
            "ERROR! Install add Operation failed with %s\nPlease retry the operation"};
    // Among the workers here only add sets this member of Start. It has to be set before start()
    // is called, which is why s is a named variable and not a temporary.
    s.install_add = true;
    return done(req, swd::edm_action::start(req, args, s));
}

// Goes through list_worker with the lead "install extract pkg", so one key "a" starts "install
// extract pkg a". Unlike the other list commands, its item texts fill in all six values, since the
// command takes exactly one package according to its messages.
uint64_t instmgr_edm_action_install_extract_op(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    ItemTexts t{
        "ERROR! Install extract commmand requires only one package to be extracted. Syntax: install extract "
        "package \n",
        "ERROR! Install extract commmand requires one package to be extracted. Syntax: install extract package ",
        k_decode_failed,
        1,
        1,
        "ERROR! Install extract commmand requires one package to be extracted. Syntax: install extract package "};
    return list_worker(req, keys, __func__, t, {"install", "extract", "pkg"},
                       {__func__, entry_of("extract"), "ERROR: %s failed to start install extract FSM:%d\n",
                        "ERROR! Install extract Operation Failed with: %s\n Please retry the operation"});
}

// Removal by package name. It shares the "remove" entry point with the by-id and inactive forms;
// the third word of the vector ("pkg", "id" or "inactive") is what tells them apart, so that word
// must stay in third place.
uint64_t instmgr_edm_action_install_remove_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    constexpr const char *syntax = "ERROR! Install remove commmand requires atleast one package as input.Syntax: "
                                   "install remove package1 package2 ....\n";
    return list_worker(req, keys, __func__, {syntax, syntax, k_decode_failed}, {"install", "remove", "pkg"},
                       {__func__, entry_of("remove"), "ERROR: %s failed to start install remove FSM:%d\n",
                        "ERROR! Install REMOVE Operation failed with: %s\n Please retry the operation"});
}

// Removal by operation number. The numbers are passed on as decoded text and are not converted to
// integers here; keys 7 and 9 become "install remove id 7 9".
uint64_t instmgr_edm_action_install_remove_id_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    ItemTexts t{"ERROR! install remove commmand requires atleast one valid operation number to remove package from "
                "repository .Syntax: install remove id id1 id2 ..\n",
                "ERROR! install remove commmand requires atleast one valid operation number to remove package from "
                "repository .Syntax: install remove id id1 id2 ....\n",
                k_decode_failed};
    return list_worker(req, keys, __func__, t, {"install", "remove", "id"},
                       {__func__, entry_of("remove"), "ERROR: %s failed to start install remove FSM:%d\n",
                        "ERROR! Install REMOVE Operation failed with: %s\n Please retry the operation"});
}

// Removes inactive packages without a list: the first key is only a selector and never enters the
// vector. "inactive" starts "install remove inactive", and "inactiveall" starts the same with
// "all" added.
uint64_t instmgr_edm_action_install_remove_inactive_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    zorv_syslog(LOG_INFO, "Entered into install_remove_inactive_operation");
    INSTMGR_LOG("Inside function %s\n", __func__);
    Answer a;
    Args args{"install", "remove", "inactive"};
    if (first_key_is(keys, "inactiveall")) {
        args.emplace_back("all");
    } else if (!first_key_is(keys, "inactive")) {
        // A selector that is neither of the two known words ends the request with an error text,
        // so an unexpected key cannot turn into a removal.
        INSTMGR_LOG("ERROR: Invalid tgen argument\n");
        a.log = "Error! Invalid tgen argument\n";
        return done(req, a);
    }
    return done(
        req, swd::edm_action::start(req, args,
                                    {__func__, entry_of("remove"), "ERROR: %s failed to start install remove FSM:%d\n",
                                     "ERROR! Install REMOVE Operation failed with: %s\n Please retry the "
                                     "operation"}));
}

// ---- prepare ----

uint64_t instmgr_edm_action_install_prepare_operation_exec(regtree_edm_req_t *req, const regtree_edm_keys_t *keys,
                                                           uint32_t flag)
{
    // Kept in a variable because the name is needed three times: for decoding, for the start and,
    // through both, for their log lines.
    const char *worker = __func__;
    Answer a;
    // The keys are decoded before "clean" is looked for, so a clean request also has to pass this
    // step even though its items are not used afterwards.
    std::optional<Args> items = swd::edm_action::items(
        worker, keys,
        {"ERROR! Install package commmand requires atleast one package as input.Syntax: install prepare package1 "
         "package2 ....\n",
         "ERROR! Install prepare commmand requires atleast one package as input.Syntax: install prepare package1 "
         "package2 ....\n",
         k_decode_failed},
        a);
    if (!items)
        return done(req, a);
    Args args;
    // "clean" stands in the place of the first package and replaces the whole vector. The control
    // flag has no influence on this form.
    if (first_key_is(keys, "clean")) {
        args = {"install", "prepare", "clean"};
    } else {
        // The option word sits between "pkg" and the packages for every flag, with "0x0" when the
        // flag is not the ISSU one, so the packages start at the same index each time.
        args = {"install", "prepare", "pkg", flag == INSTCMD_CTRL_ISSU ? "0x40000000" : "0x0"};
        append(args, *items);
        // "force" goes after the last package. Packages a and b under the force flag give "install
        // prepare pkg 0x0 a b force"; under the ISSU flag they give "install prepare pkg
        // 0x40000000 a b".
        if (flag == INSTCMD_CTRL_PREPARE_FORCE) {
            INSTMGR_LOG("The flag is INSTCMD_CTRL_PREPARE_FORCE \n");
            args.emplace_back("force");
        }
    }
    return done(
        req, swd::edm_action::start(req, args,
                                    {worker, entry_of("prepare"), "ERROR: %s failed to start install prepare FSM:%d\n",
                                     "ERROR! Install prepare  Operation failed with: %s\n Please retry the "
                                     "operation"}));
}

// The by-id twin of the package worker, with the same option word and the same trailing "force".
// It has no "clean" form, so every decoded key is taken as an operation id.
uint64_t instmgr_edm_action_install_prepare_id_operation_exec(regtree_edm_req_t *req, const regtree_edm_keys_t *keys,
                                                              uint32_t flag)
{
    const char *worker = __func__;
    Answer a;
    std::optional<Args> items = swd::edm_action::items(
        worker, keys,
        {"ERROR! install prepare commmand requires atleast one valid operation number to prepare packages .Syntax: "
         "install prepare id id1 id2 ....\n",
         "ERROR! install prepare commmand requires atleast one valid operation number to prepare package. Syntax: "
         "install prepare id id1 id2 ....\n",
         "regtree_string_decode failed"},
        a);
    if (!items)
        return done(req, a);
    Args args{"install", "prepare", "id", flag == INSTCMD_CTRL_ISSU ? "0x40000000" : "0x0"};
    append(args, *items);
    if (flag == INSTCMD_CTRL_PREPARE_FORCE) {
        INSTMGR_LOG("The flag is INSTCMD_CTRL_PREPARE_FORCE\n");
        args.emplace_back("force");
        // The index is taken after the append, so it is that of "force" itself. With ids 5 and 6
        // the vector has seven words and the line shows index 6.
        INSTMGR_LOG("The value of install_string[%d] is : %s\n", static_cast<int>(args.size() - 1), "force");
    }
    return done(
        req, swd::edm_action::start(req, args,
                                    {worker, entry_of("prepare"), "ERROR: %s failed to start install prepare FSM:%d\n",
                                     "ERROR! Install prepare Operation failed with: %s\n Please retry the "
                                     "operation"}));
}

// ---- verify, commit ----

uint64_t instmgr_edm_action_install_verify_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    INSTMGR_LOG("Inside function %s\n", __func__);
    INSTMGR_LOG("The arg_count is %d\n", static_cast<int>(swd::edm_action::key_count(keys)));
    // The key is only counted, not read: its presence is enough, and the words started below are
    // fixed.
    if (swd::edm_action::key_count(keys) == 0) {
        Answer a;
        a.log = "ERROR! Install verify commmand requires 'packages' as input.Syntax: install verify packages \n";
        return done(req, a);
    }
    return done(
        req, swd::edm_action::start(req, {"install", "verify", "packages"},
                                    {__func__, entry_of("verify"), "ERROR: %s failed to start install verify FSM:%d\n",
                                     "ERROR! Install verify Operation failed with:%s\n Please retry the "
                                     "operation"}));
}

uint64_t instmgr_edm_action_install_verify_pkg_location_operation(regtree_edm_req_t *req,
                                                                  const regtree_edm_keys_t *keys)
{
    // Each location is converted to a node id and the id, not the location text, goes into the
    // vector. Conversion finishes for the whole list before anything is started, so one bad
    // location leaves no partial verification behind.
    const char *worker = __func__;
    INSTMGR_LOG("arg_count is %d\n", static_cast<int>(swd::edm_action::key_count(keys)));
    Answer a;
    std::optional<Args> items = swd::edm_action::items(
        worker, keys,
        {"ERROR! Install verify packages location requires atleast one location.Syntax: install verify packages "
         "location location1 location2 ....\n",
         "ERROR! Install verify packages location requires atleast one location.Syntax: install verify packages "
         "loaction location1 location2 ....\n",
         "ERROR! regtree_string_decode failed"},
        a);
    if (!items)
        return done(req, a);
    INSTMGR_LOG("The index value is %d\n", static_cast<int>(items->size()));
    Args args{"install", "verify", "packages", "location"};
    for (const std::string &loc : *items) {
        // Every location must convert; its node id is written afresh.
        uint32_t id = 0;
        if (nodeid_from_str_external(loc.c_str(), &id) != 0) {
            // The message quotes the location that failed. The loop stops at the first one, so
            // later bad locations are not reported in the same answer.
            a.log = swd::format("Invalid node %s : Please enter a valid location\n", loc.c_str());
            return done(req, a);
        }
        // The largest 32-bit value, 4294967295, has ten digits and needs eleven bytes with its
        // terminator, so twelve are enough for "%u".
        char text[12];
        std::snprintf(text, sizeof text, "%u", id);
        args.emplace_back(text);
    }
    // This is the one worker in this group that asks for a running operation itself. It does so
    // after the locations are checked, so a wrong location is reported even while another
    // operation runs.
    if (std::optional<std::string> busy = swd::edm_action::in_progress_text()) {
        a.log = *busy;
        return done(req, a);
    }
    // Logs the finished vector word by word, node ids included, so the log shows what the
    // locations were converted to.
    for (size_t i = 0; i < args.size(); ++i)
        INSTMGR_LOG("install_string[%d]: %s\n", static_cast<int>(i), args[i].c_str());
    return done(req,
                swd::edm_action::start(req, args,
                                       {worker, entry_of("verify"), "ERROR: %s failed to start install verify FSM:%d\n",
                                        "ERROR! Install Verify Operation failed with: %s\n Please retry the "
                                        "operation"}));
}

uint64_t instmgr_edm_action_install_commit_operation(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    const char *worker = __func__;
    INSTMGR_LOG("arg_count is %d\n", static_cast<int>(swd::edm_action::key_count(keys)));
    Answer a;
    constexpr const char *no_key = "ERROR! install commit commmand requires one arg.Syntax: install commit (commit is "
                                   "passed as argument) ....\n";
    // The decoded items serve only as a check that the keys can be read; the vector below is built
    // from fixed words, chosen by the first key.
    std::optional<Args> items = swd::edm_action::items(worker, keys, {no_key, no_key, k_decode_failed, 0}, a);
    if (!items)
        return done(req, a);
    Args args;
    // "commit" starts "install commit" and "commitsdr" starts "install commit sdr". The key itself
    // is not copied into the vector.
    if (first_key_is(keys, "commit")) {
        args = {"install", "commit"};
    } else if (first_key_is(keys, "commitsdr")) {
        args = {"install", "commit", "sdr"};
    } else {
        // Reached when keys were decoded but the first is neither selector; the request is
        // answered here and no commit is started.
        a.log = "ERROR! This is not install commit command Syntax: install commit (commit is passed as arg) ....\n";
        return done(req, a);
    }
    Start s{worker, entry_of("commit"), "ERROR: %s failed to start install commit FSM:%d\n",
            "ERROR! Install commit Operation failed with:%s\n Please retry the operation"};
    // Of the workers here only commit sets this, and it must be done before start() receives s.
    s.reload_sdr = 1;
    return done(req, swd::edm_action::start(req, args, s));
}

// ---- per-path entries: one worker and one control flag each ----

#define PREP instmgr_edm_action_install_prepare_operation_exec
// Short names for the two prepare workers, used only to keep the entry lines below readable.
#define PREP_ID instmgr_edm_action_install_prepare_id_operation_exec

// Each path has its own exported function that differs from its neighbours only in worker and
// flag. The prepare workers tell apart just the ISSU and force flags; a new flag added here
// without a branch in the worker would yield option "0x0" and no trailing word.
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_prepare_operation, PREP, INSTCMD_CTRL_NONE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_prepare_force_operation, PREP, INSTCMD_CTRL_PREPARE_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_prepare_issu_operation, PREP, INSTCMD_CTRL_ISSU)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_prepare_id_operation, PREP_ID, INSTCMD_CTRL_NONE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_prepare_force_id_operation, PREP_ID, INSTCMD_CTRL_PREPARE_FORCE)
INSTMGR_ACTION_ENTRY(instmgr_edm_action_install_prepare_issu_id_operation, PREP_ID, INSTCMD_CTRL_ISSU)

} // extern "C"
