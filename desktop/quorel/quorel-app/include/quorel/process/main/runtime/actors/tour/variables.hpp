#pragma once

// The tour's facts about each open project, derived from the state on every
// pass and from the facts of the pass before. Some are sticky (true once,
// true while the project stays open); some are fixed when a computation sees
// the project for the first time.

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace quorel_store {
struct Root;
}

namespace quorel::process::main::runtime::actors::tour {

struct ProjectTourVariables {
    // Seconds since the newest script change of any scene, when that change
    // lies in the past.
    std::optional<double> seconds_since_last_script_update;
    std::chrono::steady_clock::time_point first_seen_at;
    bool has_used_record_tool = false;          // sticky
    bool has_used_edit_tool = false;            // sticky
    bool had_no_script_at_first_sight = false;  // fixed
    bool has_script = false;                    // sticky
    bool had_no_takes_at_first_sight = false;   // fixed
    // Sticky; only a computation after the first sight sets it, so takes the
    // project was opened with do not count as recorded.
    bool has_takes = false;
    bool every_scene_has_takes = false;  // sticky

    friend bool operator==(const ProjectTourVariables&, const ProjectTourVariables&) = default;
};

struct TourVariables {
    std::map<std::string, ProjectTourVariables> projects;
    std::chrono::steady_clock::time_point started_at;
};

// The two clocks one computation reads.
struct TourClocks {
    std::chrono::steady_clock::time_point monotonic;
    std::chrono::system_clock::time_point system;

    static TourClocks now();
};

// Without `previous`: no projects, only the start instant. Projects no longer
// in `root` are dropped; one opened again starts over.
TourVariables compute_tour_variables(const std::optional<TourVariables>& previous, const quorel_store::Root& root,
                                     const TourClocks& clocks = TourClocks::now());

}  // namespace quorel::process::main::runtime::actors::tour
