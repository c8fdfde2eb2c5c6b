// Software-profile records for the tests, built field by field with their
// presence bits and released with the codec's own release function.
#pragma once

#include "wirec_inst_admin.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace swptest
{

// A field is marked present in the built record only if its optional holds a value, so a test can
// leave out any single one.
struct Pkg {
    std::optional<std::string> name;
    std::vector<std::string> rpms;
    // Kept apart from the list, so that a present but empty list (count 0) can be told from an
    // absent one.
    bool rpms_present = true;
    std::optional<uint32_t> pkg_class;
    std::optional<std::string> md5;
    // Zero means absent; a present build time of zero cannot be described.
    int64_t build_time = 0;
};

// An empty optional leaves packages or sp_names out of the record, while an optional holding an
// empty vector makes them present with count 0.
struct Swp {
    std::optional<std::string> lv_name;
    std::optional<Pkg> image;
    std::optional<std::vector<Pkg>> packages;
    std::optional<std::string> version;
    std::optional<std::vector<std::string>> sp_names;
};

// Both parts are marked present for each location, even with no nodes or an empty profile.
struct Loc {
    std::vector<wirec_inst_node_loc> nodes;
    Swp swp;
};

// The checksum and length go on the outer record, the other fields into its nested SDR. An empty
// locations vector counts as absent.
struct Sdr {
    std::optional<uint32_t> vm_type;
    std::optional<std::string> sdr_key;
    std::optional<Swp> swp;
    std::vector<Loc> locations;
    std::optional<std::string> checksum;
    std::optional<int32_t> length;
};

// Heap copy that the record takes over; it ends at the first NUL byte in the string.
inline char *dup(const std::string &s)
{
    return strdup(s.c_str());
}

inline char **dup_list(const std::vector<std::string> &v)
{
    // The spare zeroed slot ends the list with a null pointer and keeps the allocation non-empty:
    // two names take three slots, while the caller's count stays 2.
    auto **a = static_cast<char **>(calloc(v.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < v.size(); ++i)
        a[i] = dup(v[i]);
    return a;
}

// Expects a zeroed target: skipped fields keep what they held, and old pointers are overwritten
// without being freed.
inline void fill_pkg(wirec_inst_sw_profile_pkg &p, const Pkg &s)
{
    if (s.name) {
        p.name = dup(*s.name);
        WIREC_SET(&p, 1);
    }
    if (s.rpms_present) {
        p.rpms = dup_list(s.rpms);
        p.rpm_cnt = static_cast<uint32_t>(s.rpms.size());
        WIREC_SET(&p, 2);
    }
    if (s.md5) {
        p.md5 = dup(*s.md5);
        WIREC_SET(&p, 3);
    }
    if (s.build_time != 0) {
        p.build_time = s.build_time;
        WIREC_SET(&p, 4);
    }
    // Tested by presence and not by value, so class 0 is still marked present, unlike a zero build
    // time.
    if (s.pkg_class) {
        p.pkg_class = *s.pkg_class;
        WIREC_SET(&p, 5);
    }
}

inline void fill_swp(wirec_inst_sw_profile &p, const Swp &s)
{
    if (s.lv_name) {
        p.lv_name = dup(*s.lv_name);
        WIREC_SET(&p, 1);
    }
    if (s.image) {
        fill_pkg(p.image, *s.image);
        WIREC_SET(&p, 2);
    }
    if (s.packages) {
        // Zeroed memory matters here, because fill_pkg writes only the fields that were given.
        p.packages =
            static_cast<wirec_inst_sw_profile_pkg *>(calloc(s.packages->size() + 1, sizeof(wirec_inst_sw_profile_pkg)));
        p.pkg_cnt = static_cast<uint32_t>(s.packages->size());
        for (size_t i = 0; i < s.packages->size(); ++i)
            fill_pkg(p.packages[i], (*s.packages)[i]);
        WIREC_SET(&p, 3);
    }
    if (s.version) {
        p.version = dup(*s.version);
        WIREC_SET(&p, 4);
    }
    // The list takes bit 6; bit 5 is not set by this function.
    if (s.sp_names) {
        p.sp_names = dup_list(*s.sp_names);
        p.sp_cnt = static_cast<uint32_t>(s.sp_names->size());
        WIREC_SET(&p, 6);
    }
}

// Owns one SDR profile record.
class Profile
{
  public:
    Profile() = default;
    explicit Profile(const Sdr &s)
    {
        auto &in = rec_.sdr;
        // Tracks whether the nested SDR got any field. With only a checksum given it stays false,
        // and the outer record gets bit 2 but not bit 1.
        bool inner = false;
        if (s.vm_type) {
            in.vm_type = *s.vm_type;
            WIREC_SET(&in, 1);
            inner = true;
        }
        if (s.sdr_key) {
            in.sdr_key = dup(*s.sdr_key);
            WIREC_SET(&in, 2);
            inner = true;
        }
        if (s.swp) {
            fill_swp(in.swp, *s.swp);
            WIREC_SET(&in, 3);
            inner = true;
        }
        if (!s.locations.empty()) {
            // No spare element is needed, since the check above rules out a zero count.
            in.locations =
                static_cast<wirec_inst_sw_profile_loc *>(calloc(s.locations.size(), sizeof(wirec_inst_sw_profile_loc)));
            in.loc_cnt = static_cast<uint32_t>(s.locations.size());
            for (size_t i = 0; i < s.locations.size(); ++i) {
                auto &l = in.locations[i];
                l.nodes = static_cast<wirec_inst_node_loc *>(
                    calloc(s.locations[i].nodes.size() + 1, sizeof(wirec_inst_node_loc)));
                l.node_cnt = static_cast<uint32_t>(s.locations[i].nodes.size());
                for (size_t j = 0; j < s.locations[i].nodes.size(); ++j)
                    l.nodes[j] = s.locations[i].nodes[j];
                WIREC_SET(&l, 1);
                fill_swp(l.swp, s.locations[i].swp);
                WIREC_SET(&l, 2);
            }
            WIREC_SET(&in, 4);
            inner = true;
        }
        if (inner)
            WIREC_SET(&rec_, 1);
        if (s.checksum) {
            rec_.checksum = dup(*s.checksum);
            WIREC_SET(&rec_, 2);
        }
        if (s.length) {
            rec_.length = *s.length;
            WIREC_SET(&rec_, 3);
        }
    }
    ~Profile() { wirec_inst_sw_profile_sdr_ext_free_ext(&rec_, wirec_plain_free, nullptr, 0); }
    // A copy would hold the same heap pointers, and both destructors would release them.
    Profile(const Profile &) = delete;
    Profile &operator=(const Profile &) = delete;

    wirec_inst_sw_profile_sdr_ext *get() { return &rec_; }
    // Reaches the nested profile whether or not its presence bits are set; a change made through
    // it does not update them.
    wirec_inst_sw_profile &swp() { return rec_.sdr.swp; }

  private:
    // Zeroed at the start, which the constructor and the fill functions rely on for the fields
    // they skip.
    wirec_inst_sw_profile_sdr_ext rec_{};
};

// A profile with an image of RPMs, packages and a version.
inline Sdr simple(const std::string &version, const std::vector<std::string> &iso_rpms, const std::vector<Pkg> &pkgs,
                  const std::string &image = "quilvane-mini-x-6.1.2")
{
    Sdr s;
    Swp swp;
    Pkg img;
    img.name = image;
    img.rpms = iso_rpms;
    swp.image = img;
    swp.packages = pkgs;
    swp.version = version;
    s.swp = swp;
    return s;
}

// Without cls the package class stays absent from the record.
inline Pkg pkg(const std::string &name, const std::vector<std::string> &rpms, std::optional<uint32_t> cls = {})
{
    Pkg p;
    p.name = name;
    p.rpms = rpms;
    p.pkg_class = cls;
    return p;
}

} // namespace swptest
