// What the simulated administration plane keeps: its repository index, the
// software profiles, the lock, work pending per operation and the replay
// journal. Saved whole as JSON after every change (state file) and read back
// at start.
#pragma once

#include "json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvsim
{

// The plane speaks the common JSON of the simulated router.
using simcommon::Json;
using simcommon::json_strings;
using simcommon::strings_of;

// Repository planes (also the VM types of the packages in them).
enum : uint32_t { k_plane_host = 1, k_plane_tolv = 2, k_plane_zorv = 3 };
// "host", "tolvaran", "zorv" (empty for another number).
const char *plane_dir(uint32_t plane);

struct RepoEntry {
    std::string name; // staged file name without ".rpm"
    std::string file; // the file in the plane's directory (= name)
    uint64_t size = 0;
    std::string md5;
    std::string kind = "rpm"; // rpm, iso, tar, sp
    std::string rpm_name;     // NAME-VERSION-RELEASE of an RPM
    std::string base;         // NAME of an RPM (SMU base)
    std::string version;      // VERSION-RELEASE of an RPM
    int64_t build_time = 0;
    uint32_t added_by = 0; // operation id of the add that deposited it
    // The SDR and the route processor (its node root) of that add; empty for
    // the plane's own adds and the seeded packages.
    std::string added_sdr;
    std::string added_rp;
};

struct ProfilePkg {
    std::string name;
    std::vector<std::string> rpms;
    int64_t build_time = 0;
    uint32_t pkg_class = 0;
    bool operator==(const ProfilePkg &) const = default;
};

struct Profile {
    std::string lv_name;
    std::string image;
    std::vector<std::string> image_rpms;
    std::string image_md5;
    std::vector<ProfilePkg> pkgs;
    std::string version;
    std::vector<std::string> sp_names;
    bool operator==(const Profile &) const = default;
    // Same image, package names and SP names.
    bool same_software(const Profile &o) const;
    const ProfilePkg *find(const std::string &name) const;
};

struct SdrState {
    std::string name;
    uint32_t id = 0;
    Profile active, committed;
    // The highest operation id a request of the SDR named (any request's
    // op_id, the unlock's included): told with every lock, so that a route
    // processor that missed the other's operations numbers past them.
    uint32_t last_op_id = 0;
};

struct LockState {
    bool held = false;
    uint32_t sdr_id = 0;
    std::string sdr_name;
    int32_t pid = 0;
    uint32_t action = 0;
    uint32_t optim = 0;
    int64_t since = 0; // tstamp seconds
};

// One validated file of an add, remembered until it is deposited or cleaned.
struct StagedFile {
    std::string staged; // the file name in the staging directory
    std::string name;   // repository name
    uint32_t plane = 0;
    // A member of a staged tar: where the plane expanded it (empty: the
    // staged file itself), and "sp" for a service pack's information file.
    std::string source;
    std::string kind;
    // The add that validated it: its SDR and operation id (0: the request
    // did not name it).
    std::string sdr;
    uint32_t op_id = 0;
};

// A service pack of the catalogue: its information file (in the Zorv
// repository, under the SP's name) and its RPMs (repository names) per plane.
struct SpEntry {
    std::map<uint32_t, std::vector<std::string>> rpms; // by plane 1-3
    std::vector<std::string> all() const;
};

// The profiles before an activation, restored by its clean-up.
struct Snapshot {
    std::string sdr;
    Profile sdr_active, plane_active, host_active;
    bool uncommitted_su = false;
};

// A new partition prepared for a system upgrade: the base image and the
// packages with their VM types.
struct PreparedLv {
    std::string sdr;
    uint32_t op_id = 0;
    std::string base_image;
    std::vector<std::pair<std::string, uint32_t>> pkgs;
    bool system_op = false;
    std::vector<std::string> sp_names;
};

struct State {
    std::map<uint32_t, std::vector<RepoEntry>> repo; // by plane 1-3
    std::map<std::string, SdrState> sdrs;            // by name
    Profile plane_active, plane_committed, host_active, host_committed;
    LockState lock;
    bool uncommitted_su = false;
    uint64_t admin_busy_until = 0; // tstamp ns; the plane's own operation
    // The last add's validated set, by staging directory (one add of an SDR
    // runs at a time). What an add deposits is marked in the repository with
    // its SDR, route processor and operation id: an abort clean that comes
    // after its set is gone (its success clean came or was lost, its end was
    // cut off by a failover) still finds what it deposited, and only that.
    std::map<std::string, std::vector<StagedFile>> adds;
    std::map<std::string, std::vector<std::string>> extracted; // "<sdr>:<op id>" -> names
    std::map<std::string, std::string> replay;                 // request key -> encoded reply (hex)
    std::map<std::string, SpEntry> sps;                        // SP catalogue by SP name
    uint32_t op_counter = 0;
    std::map<uint32_t, std::string> op_logs; // the plane's own operations' logs by id
    // The plane's own operations: the packages each of its adds put in the
    // repository (by operation id), the packages its prepare made ready and
    // by which operation, and the latest operation's request (replay key)
    // with its id, answered again when it comes on a new connection (sent
    // again after a reconnection) while that operation runs.
    std::map<uint32_t, std::vector<std::string>> action_pkgs;
    std::vector<std::string> plane_prepared;
    uint32_t plane_prepared_op = 0;
    std::string action_key;
    uint32_t action_op = 0;
    uint32_t action_conn = 0; // its connection (not kept: a restart ends the operation)
    std::string label;
    // System reloads asked for: {sdr, op_id, crvm_smu, t_s, boot}, boot
    // being the image the nodes boot (boot_record); the launcher reloads
    // every node when the list grows.
    Json reloads = Json(Json::Array{});
    std::map<uint32_t, Snapshot> snapshots;                        // by operation id
    std::map<std::string, PreparedLv> prepared_lv;                 // "<sdr>:<op id>"
    std::map<std::string, std::vector<std::string>> crvm_prepared; // "<sdr>:<op id>" -> plane/host packages

    const RepoEntry *find_entry(uint32_t plane, const std::string &name) const;
    bool remove_entry(uint32_t plane, const std::string &name);

    Json to_json() const;
    static State from_json(const Json &j);
};

// The image of a profile as a system reload's record names it for the nodes
// (image, version, lv_name, image_rpms).
Json boot_record(const Profile &p);

} // namespace tolvsim
