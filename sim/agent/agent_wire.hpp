// The install messages as the agent sees them: the table of request ids and
// the reply each one gets, requests decoded into records that free
// themselves, replies and software profiles as plain values encoded on send.
#pragma once

#include "agent_state.hpp"
#include "instmsg_wire.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace swagent
{

// How the agent treats a message id it receives.
enum class MsgKind {
    drop,     // not a request (id 0, ids only agents send, unknown ids): log and drop
    show,     // answered at once from the snapshot
    job,      // work on the serial worker, then a reply
    no_reply, // work, no reply
};

struct MsgRule {
    MsgKind kind = MsgKind::drop;
    uint32_t reply_id = 0; // the id of the reply (0: none)
};

// The rule of a message id, from the agent's message table.
MsgRule msg_rule(uint32_t msg_id);

// A decoded request; the record is released with the object.
class Request
{
  public:
    Request() = default;
    ~Request();
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    // 0 or the codec's error.
    int32_t decode(const void *data, size_t size);
    const wirec_instmsg_mgr_msg &msg() const { return rec_; }
    bool has(int field) const { return WIREC_HAS(&rec_, field); }
    uint32_t id() const { return rec_.msg_id; }
    uint32_t op() const { return has(2) ? rec_.op_id : 0; }
    uint32_t seq() const { return has(9) ? rec_.seq_index : 0; }
    std::vector<std::string> pkg_names() const;
    // Field 10, encoded again (empty when absent).
    std::string profile_bytes() const;

  private:
    wirec_instmsg_mgr_msg rec_{};
    bool decoded_ = false;
};

struct ProfilePkg {
    std::string name;
    std::vector<std::string> rpms;
    int64_t build_time = 0;
    uint32_t pkg_class = 0;
    bool superseded = false;
    std::vector<std::string> sup_pkgs;
    bool operator==(const ProfilePkg &) const = default;
};

// A software profile of VM type 3 as a value.
struct Profile {
    std::string lv_name;
    std::string image_name;
    std::string image_md5;
    std::vector<std::string> image_rpms;
    std::string version;
    std::vector<ProfilePkg> packages;
    std::vector<ServicePack> service_packs;
    bool operator==(const Profile &) const = default;
};

// Encoded wirec_inst_sw_profile_sdr_ext of the profile; nullopt for an
// undecodable text.
std::string encode_profile(const Profile &p);
std::optional<Profile> decode_profile(std::string_view bytes);

// A reply as a value; fields are present as the optionals say.
struct Reply {
    std::optional<uint32_t> node_id;
    std::optional<uint32_t> msg_id;
    std::optional<uint32_t> op_id;
    std::optional<uint64_t> result;
    std::optional<std::string> error_text;
    struct Go {
        bool restart_manager = false;
        bool restart_agent = false;
        std::vector<std::string> proc_names;
        std::vector<uint32_t> impact_codes;
    };
    std::optional<Go> swc_go;
    std::optional<uint32_t> restart_mask;
    std::optional<Profile> profile;
    std::optional<std::string> node_type;
    std::optional<uint32_t> sh_ctx_index;
    std::optional<uint32_t> sh_txid;
    std::optional<bool> agent_restart_pending;
    std::optional<uint32_t> percent;
    std::optional<std::string> admin_node_name;
    std::optional<uint32_t> progress_state;
    std::optional<std::string> current_action;
    // An operation's log that holds its end (INSTMSG_MSG_ENDED_OP_LOG).
    std::optional<std::string> op_log;
};

std::string encode_reply(const Reply &r);
// The reply decoded (for tests and the agent's own cache); nullopt when the
// bytes do not decode.
std::optional<Reply> decode_reply(std::string_view bytes);
// Removes field n (1..18) from a reply value.
void omit_field(Reply &r, uint32_t field);

} // namespace swagent
