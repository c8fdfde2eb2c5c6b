// The state's JSON form.
#include "sim_state.hpp"

#include <algorithm>

namespace tolvsim
{

// Converts the whole State to JSON and back, and answers lookups in its profiles and repository.
// State::to_json and State::from_json are mirror images, built on the pairs entry_json and
// entry_of, and profile_json and profile_of. A member added to one side under some key must be
// read under the same key on the other, or it is lost over a save and load. Planes are keyed by
// the names from plane_dir, and operation numbers by their decimal text.
const char *plane_dir(uint32_t plane)
{
    switch (plane) {
    case k_plane_host:
        return "host";
    case k_plane_tolv:
        return "tolvaran";
    case k_plane_zorv:
        return "zorv";
    default:
        return "";
    }
}

// Compares the image, the package names and the service pack names, ignoring order: packages b, a
// equal a, b. Repeats count, so a, a differs from a. Version, volume name, RPM lists and build
// times play no part, so profiles that differ only there are the same software.
bool Profile::same_software(const Profile &o) const
{
    auto names = [](const Profile &p) {
        std::vector<std::string> n;
        for (const auto &e : p.pkgs)
            n.push_back(e.name);
        std::sort(n.begin(), n.end());
        return n;
    };
    // Takes its list by value, so sorting leaves the profile's own order alone.
    auto sps = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    return image == o.image && names(*this) == names(o) && sps(sp_names) == sps(o.sp_names);
}

// Returns the first match or null. The pointer leads into pkgs and is good only until that vector
// changes.
const ProfilePkg *Profile::find(const std::string &name) const
{
    for (const auto &p : pkgs)
        if (p.name == name)
            return &p;
    return nullptr;
}

// Looks the plane up with find, because operator[] would insert a missing plane and cannot be used
// on a const map. The pointer returned is good until that plane's list changes.
const RepoEntry *State::find_entry(uint32_t plane, const std::string &name) const
{
    auto it = repo.find(plane);
    if (it == repo.end())
        return nullptr;
    for (const auto &e : it->second)
        if (e.name == name)
            return &e;
    return nullptr;
}

bool State::remove_entry(uint32_t plane, const std::string &name)
{
    // A plane without a list gets an empty one here, even when nothing is removed; to_json then
    // writes it as an empty array.
    auto &v = repo[plane];
    auto it = std::find_if(v.begin(), v.end(), [&](const RepoEntry &e) { return e.name == name; });
    if (it == v.end())
        return false;
    // Removes the first match only, and invalidates pointers that find_entry gave to this entry
    // and those after it.
    v.erase(it);
    return true;
}

namespace
{

// The keys here must match those that entry_of reads.
Json entry_json(const RepoEntry &e)
{
    Json j;
    j["name"] = e.name;
    j["file"] = e.file;
    j["size"] = e.size;
    j["md5"] = e.md5;
    j["kind"] = e.kind;
    j["rpm_name"] = e.rpm_name;
    j["base"] = e.base;
    j["version"] = e.version;
    j["build_time"] = e.build_time;
    j["added_by"] = e.added_by;
    j["added_sdr"] = e.added_sdr;
    j["added_rp"] = e.added_rp;
    return j;
}

RepoEntry entry_of(const Json &j)
{
    RepoEntry e;
    e.name = j["name"].as_string();
    e.file = j["file"].as_string();
    e.size = uint64_t(j["size"].as_int());
    e.md5 = j["md5"].as_string();
    // The kind is the one text with a fallback of its own: an entry stored without it is taken as
    // "rpm".
    e.kind = j["kind"].as_string("rpm");
    e.rpm_name = j["rpm_name"].as_string();
    e.base = j["base"].as_string();
    e.version = j["version"].as_string();
    e.build_time = j["build_time"].as_int();
    e.added_by = uint32_t(j["added_by"].as_int());
    e.added_sdr = j["added_sdr"].as_string();
    e.added_rp = j["added_rp"].as_string();
    return e;
}

// Writes a profile under the keys profile_of reads. It serves the SDR, plane and host profiles and
// those inside snapshots, so a change of keys affects them all.
Json profile_json(const Profile &p)
{
    Json j;
    j["lv_name"] = p.lv_name;
    j["image"] = p.image;
    j["image_rpms"] = json_strings(p.image_rpms);
    j["image_md5"] = p.image_md5;
    j["version"] = p.version;
    j["sp_names"] = json_strings(p.sp_names);
    // Created as an array up front, so a profile without packages is written with an empty list.
    Json pk(Json::Array{});
    for (const auto &e : p.pkgs) {
        Json x;
        x["name"] = e.name;
        x["rpms"] = json_strings(e.rpms);
        x["build_time"] = e.build_time;
        x["pkg_class"] = e.pkg_class;
        pk.push(std::move(x));
    }
    j["packages"] = std::move(pk);
    return j;
}

// Rebuilds the packages in their stored order, which same_software ignores but a plain walk over
// pkgs shows.
Profile profile_of(const Json &j)
{
    Profile p;
    p.lv_name = j["lv_name"].as_string();
    p.image = j["image"].as_string();
    p.image_rpms = strings_of(j["image_rpms"]);
    p.image_md5 = j["image_md5"].as_string();
    p.version = j["version"].as_string();
    p.sp_names = strings_of(j["sp_names"]);
    for (const Json &x : j["packages"].as_array()) {
        ProfilePkg e;
        e.name = x["name"].as_string();
        e.rpms = strings_of(x["rpms"]);
        e.build_time = x["build_time"].as_int();
        e.pkg_class = uint32_t(x["pkg_class"].as_int());
        p.pkgs.push_back(std::move(e));
    }
    return p;
}

} // namespace

// Joins the lists of all planes into one, plane after plane. Nothing is sorted and duplicates
// stay.
std::vector<std::string> SpEntry::all() const
{
    std::vector<std::string> out;
    for (const auto &[plane, v] : rpms)
        out.insert(out.end(), v.begin(), v.end());
    return out;
}

// A reduced form of profile_json with the same key names: the image part only, without packages,
// service packs or the image's MD5.
Json boot_record(const Profile &p)
{
    Json img;
    img["image"] = p.image;
    img["version"] = p.version;
    img["lv_name"] = p.lv_name;
    img["image_rpms"] = json_strings(p.image_rpms);
    return img;
}

Json State::to_json() const
{
    Json j;
    Json r;
    for (const auto &[plane, v] : repo) {
        Json a(Json::Array{});
        for (const auto &e : v)
            a.push(entry_json(e));
        // The plane number is replaced by its directory name; from_json finds the list again by
        // asking for the same names.
        r[plane_dir(plane)] = std::move(a);
    }
    j["repository"] = std::move(r);
    Json s;
    // The SDR's name is stored only as the key, and from_json copies it back into the member from
    // there.
    for (const auto &[name, sdr] : sdrs) {
        Json x;
        x["id"] = sdr.id;
        x["active"] = profile_json(sdr.active);
        x["committed"] = profile_json(sdr.committed);
        x["last_op_id"] = sdr.last_op_id;
        s[name] = std::move(x);
    }
    j["sdrs"] = std::move(s);
    j["plane_active"] = profile_json(plane_active);
    j["plane_committed"] = profile_json(plane_committed);
    j["host_active"] = profile_json(host_active);
    j["host_committed"] = profile_json(host_committed);
    Json l;
    l["held"] = lock.held;
    l["sdr_id"] = lock.sdr_id;
    l["sdr_name"] = lock.sdr_name;
    l["pid"] = int64_t(lock.pid);
    l["action"] = lock.action;
    l["optim"] = lock.optim;
    l["since"] = lock.since;
    j["lock"] = std::move(l);
    j["uncommitted_su"] = uncommitted_su;
    // Starting from an explicit object makes an empty map come out as an empty object, which the
    // is_object tests in from_json accept for the sections that have them.
    Json sets(Json::Object{});
    for (const auto &[key, files] : adds) {
        Json v(Json::Array{});
        for (const auto &f : files) {
            Json x;
            x["staged"] = f.staged;
            x["name"] = f.name;
            x["plane"] = f.plane;
            x["source"] = f.source;
            x["kind"] = f.kind;
            x["sdr"] = f.sdr;
            x["op_id"] = f.op_id;
            v.push(std::move(x));
        }
        sets[key] = std::move(v);
    }
    j["adds"] = std::move(sets);
    Json ex(Json::Object{});
    for (const auto &[k, v] : extracted)
        ex[k] = json_strings(v);
    j["extracted"] = std::move(ex);
    Json rp(Json::Object{});
    for (const auto &[k, v] : replay)
        rp[k] = v;
    j["replay"] = std::move(rp);
    Json sp(Json::Object{});
    for (const auto &[name, e] : sps) {
        // Only planes with a list are written, and a pack without any still appears as an empty
        // object, so its name survives.
        Json x(Json::Object{});
        for (const auto &[plane, v] : e.rpms)
            x[plane_dir(plane)] = json_strings(v);
        sp[name] = std::move(x);
    }
    j["sps"] = std::move(sp);
    j["op_counter"] = op_counter;
    Json logs(Json::Object{});
    for (const auto &[id, text] : op_logs)
        logs[std::to_string(id)] = text;
    j["op_logs"] = std::move(logs);
    Json added(Json::Object{});
    for (const auto &[id, names] : action_pkgs)
        added[std::to_string(id)] = json_strings(names);
    j["action_pkgs"] = std::move(added);
    j["plane_prepared"] = json_strings(plane_prepared);
    j["plane_prepared_op"] = plane_prepared_op;
    j["action_key"] = action_key;
    j["action_op"] = action_op;
    j["label"] = label;
    j["reloads"] = reloads;
    Json snaps(Json::Object{});
    // A snapshot holds the active profiles of one SDR, the plane and the host; committed profiles
    // are not part of it.
    for (const auto &[op, x] : snapshots) {
        Json v;
        v["sdr"] = x.sdr;
        v["sdr_active"] = profile_json(x.sdr_active);
        v["plane_active"] = profile_json(x.plane_active);
        v["host_active"] = profile_json(x.host_active);
        v["uncommitted_su"] = x.uncommitted_su;
        snaps[std::to_string(op)] = std::move(v);
    }
    j["snapshots"] = std::move(snaps);
    Json lvs(Json::Object{});
    for (const auto &[k, x] : prepared_lv) {
        Json v;
        v["sdr"] = x.sdr;
        v["op_id"] = x.op_id;
        v["base_image"] = x.base_image;
        Json pk(Json::Array{});
        // Each pair becomes an object with the keys name and vm_type, which from_json reads back
        // into a pair.
        for (const auto &[n, t] : x.pkgs)
            pk.push(Json(Json::Object{{"name", n}, {"vm_type", t}}));
        v["pkgs"] = std::move(pk);
        v["system_op"] = x.system_op;
        v["sp_names"] = json_strings(x.sp_names);
        lvs[k] = std::move(v);
    }
    j["prepared_lv"] = std::move(lvs);
    Json cv(Json::Object{});
    for (const auto &[k, v] : crvm_prepared)
        cv[k] = json_strings(v);
    j["crvm_prepared"] = std::move(cv);
    return j;
}

State State::from_json(const Json &j)
{
    State st;
    // Both ends are included, so the walk relies on the plane constants being consecutive from
    // host to Zorv. A plane with no stored entries gets no key in repo, since only push_back goes
    // through operator[].
    for (uint32_t plane = k_plane_host; plane <= k_plane_zorv; ++plane)
        for (const Json &e : j["repository"][plane_dir(plane)].as_array())
            st.repo[plane].push_back(entry_of(e));
    for (const auto &[name, x] : j["sdrs"].as_object()) {
        SdrState s;
        s.name = name;
        s.id = uint32_t(x["id"].as_int());
        s.active = profile_of(x["active"]);
        s.committed = profile_of(x["committed"]);
        s.last_op_id = uint32_t(x["last_op_id"].as_int());
        st.sdrs[name] = std::move(s);
    }
    st.plane_active = profile_of(j["plane_active"]);
    st.plane_committed = profile_of(j["plane_committed"]);
    st.host_active = profile_of(j["host_active"]);
    st.host_committed = profile_of(j["host_committed"]);
    const Json &l = j["lock"];
    st.lock.held = l["held"].as_bool();
    st.lock.sdr_id = uint32_t(l["sdr_id"].as_int());
    st.lock.sdr_name = l["sdr_name"].as_string();
    st.lock.pid = int32_t(l["pid"].as_int());
    st.lock.action = uint32_t(l["action"].as_int());
    st.lock.optim = uint32_t(l["optim"].as_int());
    st.lock.since = l["since"].as_int();
    st.uncommitted_su = j["uncommitted_su"].as_bool();
    // The braces fill the members by position, so their order (staged, name, plane, source, kind,
    // sdr, op_id) must follow the struct's declaration. The key is created along with its first
    // file, so a set stored empty does not come back.
    for (const auto &[key, v] : j["adds"].as_object())
        for (const Json &x : v.as_array())
            st.adds[key].push_back({x["staged"].as_string(), x["name"].as_string(), uint32_t(x["plane"].as_int()),
                                    x["source"].as_string(), x["kind"].as_string(), x["sdr"].as_string(),
                                    uint32_t(x["op_id"].as_int())});
    for (const auto &[k, v] : j["extracted"].as_object())
        st.extracted[k] = strings_of(v);
    for (const auto &[k, v] : j["replay"].as_object())
        st.replay[k] = v.as_string();
    for (const auto &[name, x] : j["sps"].as_object()) {
        // Taking the reference creates the pack at once, so one without any RPMs is kept.
        SpEntry &e = st.sps[name];
        for (uint32_t plane = k_plane_host; plane <= k_plane_zorv; ++plane)
            if (x.has(plane_dir(plane)))
                e.rpms[plane] = strings_of(x[plane_dir(plane)]);
    }
    st.op_counter = uint32_t(j["op_counter"].as_int());
    // From here on several sections are read only when they have the expected type; a state stored
    // without them loads with those members at their defaults.
    if (j["op_logs"].is_object())
        for (const auto &[id, text] : j["op_logs"].as_object())
            st.op_logs[uint32_t(strtoul(id.c_str(), nullptr, 10))] = text.as_string();
    if (j["action_pkgs"].is_object())
        for (const auto &[id, names] : j["action_pkgs"].as_object())
            st.action_pkgs[uint32_t(strtoul(id.c_str(), nullptr, 10))] = strings_of(names);
    st.plane_prepared = strings_of(j["plane_prepared"]);
    st.plane_prepared_op = uint32_t(j["plane_prepared_op"].as_int());
    st.action_key = j["action_key"].as_string();
    st.action_op = uint32_t(j["action_op"].as_int());
    st.label = j["label"].as_string();
    // The reloads are kept as JSON and copied unchanged, so their inner form is not checked here.
    // Anything but an array leaves the default.
    if (j["reloads"].is_array())
        st.reloads = j["reloads"];
    if (j["snapshots"].is_object())
        for (const auto &[op, v] : j["snapshots"].as_object()) {
            // The reference creates the snapshot under its number, and the lines below fill it in
            // place.
            Snapshot &x = st.snapshots[uint32_t(strtoul(op.c_str(), nullptr, 10))];
            x.sdr = v["sdr"].as_string();
            x.sdr_active = profile_of(v["sdr_active"]);
            x.plane_active = profile_of(v["plane_active"]);
            x.host_active = profile_of(v["host_active"]);
            x.uncommitted_su = v["uncommitted_su"].as_bool();
        }
    if (j["prepared_lv"].is_object())
        for (const auto &[k, v] : j["prepared_lv"].as_object()) {
            PreparedLv &x = st.prepared_lv[k];
            x.sdr = v["sdr"].as_string();
            x.op_id = uint32_t(v["op_id"].as_int());
            x.base_image = v["base_image"].as_string();
            // Order and duplicates are kept, as the pairs are appended one by one.
            for (const Json &p : v["pkgs"].as_array())
                x.pkgs.emplace_back(p["name"].as_string(), uint32_t(p["vm_type"].as_int()));
            x.system_op = v["system_op"].as_bool();
            x.sp_names = strings_of(v["sp_names"]);
        }
    if (j["crvm_prepared"].is_object())
        for (const auto &[k, v] : j["crvm_prepared"].as_object())
            st.crvm_prepared[k] = strings_of(v);
    return st;
}

} // namespace tolvsim
