// The fault campaign's own model of a router's software: the sets each
// operation leaves when it reports success, written from the operator's
// page (docs/operator.md), not from the daemon. Packages are named
// name-version-release; the campaign's packages have names of their own, so
// an activation adds and a deactivation takes away exactly what it names.
#pragma once

#include <set>
#include <string>

namespace campaign
{

using Set = std::set<std::string>;

struct Model {
    Set repo;      // the campaign's packages in the plane's repository
    Set prepared;  // what the last prepare left ready
    Set active;    // the SDR's active software (the image's packages included)
    Set committed; // its committed software
    // A prepare whose fate no success or abort told (a system reload or an
    // aborted activation met it): the campaign cleans it before going on.
    bool prepared_unknown = false;
    // The nodes a disturbance restarted (took down, reloaded, failed over
    // from) while the prepare that stands ran: the prepare finishes without
    // them, and the activation of it may abort on them, changing nothing.
    Set restarted_in_prepare;

    void added(const std::string &p) { repo.insert(p); }
    void prepared_now(const Set &ps, const Set &restarted)
    {
        prepared = ps;
        restarted_in_prepare = restarted;
    }
    void cleaned()
    {
        prepared.clear(), prepared_unknown = false;
        restarted_in_prepare.clear();
    }
    void activated(const Set &ps)
    {
        active.insert(ps.begin(), ps.end());
        prepared.clear();
        restarted_in_prepare.clear();
    }
    void deactivated(const Set &ps)
    {
        for (const std::string &p : ps)
            active.erase(p);
    }
    void committed_now() { committed = active; }
    void removed(const std::string &p) { repo.erase(p); }
    // The system reload to the committed software: every node boots it and
    // the daemons start afresh.
    void system_reloaded()
    {
        active = committed;
        if (!prepared.empty())
            prepared_unknown = true;
        prepared.clear();
        restarted_in_prepare.clear();
    }
};

} // namespace campaign
