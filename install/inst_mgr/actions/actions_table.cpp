// The 58 commands of the action library and their action paths.
#include "actions_table.hpp"

namespace swd::actions
{

namespace
{

// Describes each install command by its name, action path, optional extra word, handler and
// optional message text, and command() finds a row by number. The position in the array is the
// command number, so a row inserted or moved in the middle renumbers those after it; the trailing
// numbers help to check this. Rows that share a path are told apart by the extra word: 26 to 33
// all use "activatepackage/", and 27 adds "warm" where 28 adds "warm-force". The extra word is
// null where the row has none, and the message is null in rows 0 and 57.
const Command k_commands[] = {
    {"INSTALL_ADD_CMD", "add/source/", nullptr, Handler::add, nullptr},                                             // 0
    {"INSTALL_PREPARE_CMD", "prepare/packages/", nullptr, Handler::prepare, "case: INSTALL_PREPARE_CMD\n"},         // 1
    {"INSTALL_PREPARE_CLEAN_CMD", "prepareclean/", "clean", Handler::prepare, "case: INSTALL_PREPARE_CLEAN_CMD\n"}, // 2
    {"INSTALL_PREPARE_ID_CMD", "prepare/ids/", nullptr, Handler::prepare, "case: INSTALL_PREPARE_ID_CMD\n"},        // 3
    {"INSTALL_PREPARE_ID_FORCE_CMD", "prepare-force/ids/", nullptr, Handler::prepare,
     "case: INSTALL_PREPARE_ID_FORCE_CMD\n"}, // 4
    {"INSTALL_PREPARE_PKG_FORCE_CMD", "prepare-force/packages/", nullptr, Handler::prepare,
     "case: INSTALL_PREPARE_PKG_FORCE_CMD\n"},                                                                 // 5
    {"INSTALL_ACTIVATE_CMD", "activate/packages/", nullptr, Handler::activate, "case:INSTALL_ACTIVATE_CMD\n"}, // 6
    {"INSTALL_ACTIVATE_WARM_PKG_CMD", "activate/warm/packages/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_WARM_PKG_CMD:\n"}, // 7
    {"INSTALL_ACTIVATE_WARM_PKG_FORCE_CMD", "activate/warm-force/packages/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_WARM_PKG_FORCE_CMD:\n"}, // 8
    {"INSTALL_ACTIVATE_WARM_PKG_REPLACE_CMD", "activate/warm-replace/packages/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_WARM_PKG_REPLACE_CMD:\n"}, // 9
    {"INSTALL_ACTIVATE_WARM_PKG_REPLACE_FORCE_CMD", "activate/warm-replace/force/packages/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_WARM_PKG_REPLACE_FORCE_CMD:\n"}, // 10
    {"INSTALL_ACTIVATE_PKG_FORCE_CMD", "activate-force/packages/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_PKG_FORCE_CMD:\n"},                                                                  // 11
    {"INSTALL_ACTIVATE_ID_CMD", "activate/ids/", nullptr, Handler::activate, "case:INSTALL_ACTIVATE_ID_CMD:\n"}, // 12
    {"INSTALL_ACTIVATE_WARM_ID_CMD", "activate/warm/ids/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_WARM_ID_CMD:\n"}, // 13
    {"INSTALL_ACTIVATE_WARM_ID_FORCE_CMD", "activate/warm-force/ids/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_WARM_ID_FORCE_CMD:\n"}, // 14
    {"INSTALL_ACTIVATE_WARM_ID_REPLACE_CMD", "activate/warm-replace/ids/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_WARM_ID_REPLACE_CMD:\n"}, // 15
    {"INSTALL_ACTIVATE_WARM_ID_REPLACE_FORCE_CMD", "activate/warm-replace/force/ids/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_WARM_ID_REPLACE_FORCE_CMD:\n"}, // 16
    {"INSTALL_ACTIVATE_ID_FORCE_CMD", "activate-force/ids/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_ID_FORCE_CMD:\n"}, // 17
    {"INSTALL_ACTIVATE_RELOAD_PKG_CMD", "activate/reload/packages/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_RELOAD_PKG_CMD:\n"}, // 18
    {"INSTALL_ACTIVATE_RELOAD_ID_CMD", "activate/reload/ids/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_RELOAD_ID_CMD:\n"}, // 19
    {"INSTALL_ACTIVATE_RELOAD_PKG_FORCE_CMD", "activate/reload/force/packages/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_RELOAD_PKG_FORCE_CMD:\n"}, // 20
    {"INSTALL_ACTIVATE_RELOAD_ID_FORCE_CMD", "activate/reload/force/ids/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_RELOAD_ID_FORCE_CMD:\n"}, // 21
    {"INSTALL_ACTIVATE_REPLACE_PKG_CMD", "activate/replace/packages/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_REPLACE_PKG_CMD:\n"}, // 22
    {"INSTALL_ACTIVATE_REPLACE_ID_CMD", "activate/replace/ids/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_REPLACE_ID_CMD:\n"}, // 23
    {"INSTALL_ACTIVATE_REPLACE_PKG_FORCE_CMD", "activate/replace/force/packages/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_REPLACE_PKG_FORCE_CMD:\n"}, // 24
    {"INSTALL_ACTIVATE_REPLACE_ID_FORCE_CMD", "activate/replace/force/ids/", nullptr, Handler::activate,
     "case:INSTALL_ACTIVATE_REPLACE_ID_FORCE_CMD:\n"}, // 25
    {"INSTALL_ACTIVATE_PREPARED_PKG_CMD", "activatepackage/", "activate", Handler::activate_prepared,
     "case: INSTALL_ACTIVATE_PREPARED_PKG_CMD\n"}, // 26
    {"INSTALL_ACTIVATE_PREPARED_WARM_CMD", "activatepackage/", "warm", Handler::activate_prepared,
     "case: INSTALL_ACTIVATE_PREPARED_WARM_CMD\n"}, // 27
    {"INSTALL_ACTIVATE_PREPARED_WARM_FORCE_CMD", "activatepackage/", "warm-force", Handler::activate_prepared,
     "case: INSTALL_ACTIVATE_PREPARED_WARM_FORCE_CMD\n"}, // 28
    {"INSTALL_ACTIVATE_PREPARED_WARM_REPLACE_CMD", "activatepackage/", "warm-replace", Handler::activate_prepared,
     "case: INSTALL_ACTIVATE_PREPARED_WARM_REPLACE_CMD\n"}, // 29
    {"INSTALL_ACTIVATE_PREPARED_WARM_FORCE_REPLACE_CMD", "activatepackage/", "warm-force-replace",
     Handler::activate_prepared, "case: INSTALL_ACTIVATE_PREPARED_WARM_FORCE_REPLACE_CMD\n"}, // 30
    {"INSTALL_ACTIVATE_PREPARED_FORCE_CMD", "activatepackage/", "force", Handler::activate_prepared,
     "case: INSTALL_ACTIVATE_PREPARED_FORCE_CMD\n"}, // 31
    {"INSTALL_ACTIVATE_PREPARED_RELOAD_CMD", "activatepackage/", "activate-reload", Handler::activate_prepared,
     "case: INSTALL_ACTIVATE_PREPARED_RELOAD_CMD\n"}, // 32
    {"INSTALL_ACTIVATE_PREPARED_RELOAD_FORCE_CMD", "activatepackage/", "activate-reload-force",
     Handler::activate_prepared, "case: INSTALL_ACTIVATE_PREPARED_RELOAD_FORCE_CMD\n"},                           // 33
    {"INSTALL_COMMIT_CMD", "commitpackage/", "commit", Handler::commit, "case: INSTALL_COMMIT_CMD\n"},            // 34
    {"INSTALL_COMMIT_SDR_CMD", "commitpackage/", "commitsdr", Handler::commit, "case: INSTALL_COMMIT_SDR_CMD\n"}, // 35
    {"INSTALL_VERIFY_CMD", "verify/", "packages", Handler::verify, "case: INSTALL_VERIFY_CMD\n"},                 // 36
    {"INSTALL_VERIFY_PKG_LOCATION_CMD", "verifypkgs/", nullptr, Handler::verify,
     "case: INSTALL_VERIFY_PKG_LOCATION_CMD\n"}, // 37
    {"INSTALL_DEACTIVATE_CMD", "deactivate/packages/", nullptr, Handler::deactivate,
     "case :INSTALL_DEACTIVATE_CMD\n"}, // 38
    {"INSTALL_DEACTIVATE_RELOAD_PKG_CMD", "deactivate/reload/packages/", nullptr, Handler::deactivate,
     "case :INSTALL_DEACTIVATE_RELOAD_PKG_CMD\n"}, // 39
    {"INSTALL_DEACTIVATE_ID_CMD", "deactivate/ids/", nullptr, Handler::deactivate,
     "case :INSTALL_DEACTIVATE_ID_CMD\n"}, // 40
    {"INSTALL_DEACTIVATE_RELOAD_ID_CMD", "deactivate/reload/ids/", nullptr, Handler::deactivate,
     "case :INSTALL_DEACTIVATE_RELOAD_ID_CMD\n"}, // 41
    {"INSTALL_DEACTIVATE_SUPERSEDED_CMD", "deactivatepackages/", "superseded", Handler::deactivate,
     "case: INSTALL_DEACTIVATE_SUPERSEDED_CMD\n"},                                                       // 42
    {"INSTALL_REMOVE_CMD", "remove/packages/", nullptr, Handler::remove, "case: INSTALL_REMOVE_CMD\n"},  // 43
    {"INSTALL_REMOVE_ID_CMD", "remove/ids/", nullptr, Handler::remove, "case: INSTALL_REMOVE_ID_CMD\n"}, // 44
    {"INSTALL_REMOVE_INACTIVE_CMD", "removepackages/", "inactive", Handler::remove,
     "case: INSTALL_REMOVE_INACTIVE_CMD\n"}, // 45
    {"INSTALL_REMOVE_INACTIVE_ALL_CMD", "removepackages/", "inactiveall", Handler::remove,
     "case: INSTALL_REMOVE_INACTIVE_ALL_CMD\n"},                                                      // 46
    {"INSTALL_UPDATE_CMD", "update/source/", nullptr, Handler::update, "case: INSTALL_UPDATE_CMD\n"}, // 47
    {"INSTALL_UPDATE_WARM_CMD", "update-warm/source/", nullptr, Handler::update,
     "case: INSTALL_UPDATE_WARM_CMD\n"}, // 48
    {"INSTALL_UPDATE_WARM_FORCE_CMD", "update-warm-force/source/", nullptr, Handler::update,
     "case: INSTALL_UPDATE_WARM_FORCE_CMD\n"}, // 49
    {"INSTALL_UPDATE_WARM_REPLACE_CMD", "update-warm-replace/source/", nullptr, Handler::update,
     "case: INSTALL_UPDATE_WARM_REPLACE_CMD\n"}, // 50
    {"INSTALL_UPDATE_WARM_REPLACE_FORCE_CMD", "update-warm-replace-force/source/", nullptr, Handler::update,
     "case: INSTALL_UPDATE_WARM_REPLACE_FORCE_CMD\n"}, // 51
    {"INSTALL_UPDATE_FORCE_CMD", "update-force/source/", nullptr, Handler::update,
     "case: INSTALL_UPDATE_FORCE_CMD\n"}, // 52
    {"INSTALL_UPDATE_REPLACE_CMD", "update-replace/source/", nullptr, Handler::update,
     "case: INSTALL_UPDATE_REPLACE_CMD\n"}, // 53
    {"INSTALL_UPDATE_REPLACE_FORCE_CMD", "update-replace-force/source/", nullptr, Handler::update,
     "case: INSTALL_UPDATE_REPLACE_FORCE_CMD\n"}, // 54
    {"INSTALL_UPDATE_REPLACE_COMMIT_CMD", "update-replace-commit/source/", nullptr, Handler::update,
     "case: INSTALL_UPDATE_REPLACE_COMMIT_CMD\n"}, // 55
    {"INSTALL_UPDATE_REPLACE_COMMIT_FORCE_CMD", "update-replace-commit-force/source/", nullptr, Handler::update,
     "case: INSTALL_UPDATE_REPLACE_COMMIT_FORCE_CMD\n"},                              // 56
    {"INSTALL_EXTRACT_CMD", "extract/packages/", nullptr, Handler::extract, nullptr}, // 57
};

} // namespace

// Returns a pointer into the constant table, so the caller must not free it and may keep it for as
// long as the program runs. An unknown number gives null, which has to be tested before any field
// is read. A found row can itself hold null strings: command(6) has the path "activate/packages/"
// and no extra word, while command(0) has neither an extra word nor a message. The number is
// unsigned, so a caller's -1 arrives as 4294967295 and is refused like any other number past the
// end.
const Command *command(uint32_t cmd)
{
    // The limit is worked out from the array itself, so a row added at the end is reachable
    // without a change here. With the present 58 rows, 57 is the last number that gives a row and
    // 58 gives null. The comparison comes first, so an address is formed only for a row that
    // exists. Dividing the sizes works because k_commands is a real array in this scope; through a
    // pointer, sizeof would give the size of the pointer instead.
    return cmd < sizeof k_commands / sizeof k_commands[0] ? &k_commands[cmd] : nullptr;
}

} // namespace swd::actions
