// The daemon's system-log message records, all in one place: the message id
// is 0x133f0000 plus the record's number, slot 7 the severity shifted left by
// 16. The records of the two failures carry a word of their own in slot 3.
#include "core/instmgr_syslog.h"

namespace
{
// Facility and category are the same in every record; record() fills them in, so the definitions
// below give only what differs.
const char k_facility[] = "INSTMGR";
const char k_category[] = "INSTALL";
// For records whose whole text comes from the caller. The text is passed as an argument, so a
// percent sign in it is printed and not read as a conversion.
const char k_fmt_text[] = "%s";

// The words slot 3 of the two failure records points to; nothing else touches them.
uint64_t sys_reload_failure_word = 0;
// Each failure record has its own word, so the two never share state. The words are not const
// because slot 3 is a plain void pointer, although the records themselves are.
uint64_t sys_upgrade_failure_word = 0;

// Being constexpr, it lets the records be built from constants at compile time, so they are usable
// before any dynamic initialiser runs. Without a word argument slot 3 is null.
constexpr yoss_msg_rec_t record(uint32_t number, const char *mnemonic, uint32_t severity, const char *format,
                                void *word = nullptr)
{
    // Slots are counted from 1 and filled by position, so the order must match the structure. For
    // number 0x12 and severity 3, slot 7 becomes 0x30000 and the id 0x133f0012. The severity is
    // widened before the shift to fit its 64-bit slot.
    return yoss_msg_rec_t{
        0, format, word, k_facility, k_category, mnemonic, uint64_t{severity} << 16, 0, 0x133f0000u + number};
}
} // namespace

extern "C" {
// A const object at namespace scope is local to its file unless an extern declaration was seen
// first, so the header's declarations must precede these definitions. The format takes one int,
// the operation id.
const yoss_msg_rec_t yoss_msg_rec_instmgr_instmgr_restart_info =
    record(0x00, "INSTMGR_RESTART_INFO", 2, "Instmgr process will be restarted to complete install operation %d");
// Severity 3 is shared with the two failure records; the remaining records use 2 or 6.
const yoss_msg_rec_t yoss_msg_rec_instmgr_operation_abort =
    record(0x01, "OPERATION_ABORT", 3, "Install operation %d aborted");
const yoss_msg_rec_t yoss_msg_rec_instmgr_operation_success =
    record(0x02, "OPERATION_SUCCESS", 2, "Install operation %d finished successfully");
// Numbers are written out because they have gaps: 0x03, 0x09 and 0x0a are not used here. Numbering
// by position would move this record from 0x133f0004 to 0x133f0003 and change its message id.
const yoss_msg_rec_t yoss_msg_rec_instmgr_rep_com_remove_aborted =
    record(0x04, "REP_COM_REMOVE_ABORTED", 2,
           "This operation was an install replace commit, install remove of inactive packages has failed. Please "
           "check the operation log for details of the failure.You can re-trigger install remove inactive all from "
           "the CLI again.");
// For a commit that did not succeed, so the removal is never tried; record 0x08 covers a
// successful commit whose removal could not be started.
const yoss_msg_rec_t yoss_msg_rec_instmgr_rep_com_remove_not_triggered =
    record(0x05, "REP_COM_REMOVE_NOT_TRIGGERED", 2,
           "This operation is replace commit, commit failed/aborted. Not triggering 'install remove inactive all'");
const yoss_msg_rec_t yoss_msg_rec_instmgr_rep_com_remove_pending =
    record(0x06, "REP_COM_REMOVE_PENDING", 2,
           "This operation is replace commit, 'install remove inactive all' will be triggered on commit success");
const yoss_msg_rec_t yoss_msg_rec_instmgr_rep_com_remove_started =
    record(0x07, "REP_COM_REMOVE_STARTED", 2,
           "This operation was an install replace commit, commit completed successfully install remove inactive all "
           "operation has been started. Please check the operation log for details and progress of the operation.");
const yoss_msg_rec_t yoss_msg_rec_instmgr_rep_com_remove_trigger_failure =
    record(0x08, "REP_COM_REMOVE_TRIGGER_FAILURE", 2,
           "This operation was an install replace commit, commit completed successfully install remove inactive all "
           "operation couldn't be triggered. You can re-trigger install remove inactive all from the CLI again.");
// Takes no arguments, as with the other replace-commit records. The pieces of the literal are
// joined as they stand, so each needs its trailing space to keep the words apart.
const yoss_msg_rec_t yoss_msg_rec_instmgr_replace_commit_not_committing =
    record(0x0b, "REPLACE_COMMIT_NOT_COMMITTING", 2,
           "This operation was an install replace commit, commit is not attempted as the version and golden ISO "
           "label ZORV has booted with doesnt match the version and golden ISO label of the install update replace "
           "operation.");
const yoss_msg_rec_t yoss_msg_rec_instmgr_replace_commit_pending =
    record(0x0c, "REPLACE_COMMIT_PENDING", 2,
           "This operation has a pending install commit which will be triggered after reload");
const yoss_msg_rec_t yoss_msg_rec_instmgr_replace_commit_started =
    record(0x0d, "REPLACE_COMMIT_STARTED", 2,
           "This operation was an install replace commit, commit operation has been started. Please check the "
           "operation log for details and progress of the operation.");
const yoss_msg_rec_t yoss_msg_rec_instmgr_replace_commit_trigger_failure =
    record(0x0e, "REPLACE_COMMIT_TRIGGER_FAILURE", 2,
           "This operation was an install replace commit, commit operation couldn't be triggered. You can "
           "re-trigger install commit from the CLI again.If you want to rollback to committed software, trigger "
           "'card location all reload' from admin");
const yoss_msg_rec_t yoss_msg_rec_instmgr_sdr_reboot_info =
    record(0x0f, "SDR_REBOOT_INFO", 2, "The system will be rebooted to complete install operation %d");
const yoss_msg_rec_t yoss_msg_rec_instmgr_sdr_reload_info =
    record(0x10, "SDR_RELOAD_INFO", 2, "The system will be reloaded to complete install operation %d");
// The one reload record that asks the user to act instead of announcing a reload. Its severity of
// 6 is stored as 0x60000.
const yoss_msg_rec_t yoss_msg_rec_instmgr_sdr_trigger_system_reload =
    record(0x11, "SDR_TRIGGER_SYSTEM_RELOAD", 6,
           "User needs to trigger an explicit system reload for software [de]activation done via op id %d.");
// The text is fixed and takes no argument; only the word's address sets its layout apart from the
// other fixed texts.
const yoss_msg_rec_t yoss_msg_rec_instmgr_sys_reload_failure =
    record(0x12, "SYS_RELOAD_FAILURE", 3, "Failed to send system reload request to Admin", &sys_reload_failure_word);
const yoss_msg_rec_t yoss_msg_rec_instmgr_system_reload_info =
    record(0x13, "SYSTEM_RELOAD_INFO", 2, "The whole system will be reloaded to complete install operation %d");
// The caller supplies the whole message as one string argument, which must not be null.
const yoss_msg_rec_t yoss_msg_rec_instmgr_sys_upgrade_failure =
    record(0x14, "SYS_UPGRADE_FAILURE", 3, k_fmt_text, &sys_upgrade_failure_word);
// Takes its text like the failure record above, but has severity 6 and a null slot 3.
const yoss_msg_rec_t yoss_msg_rec_instmgr_sys_upgrade_info = record(0x15, "SYS_UPGRADE_INFO", 6, k_fmt_text);
}
