#pragma once

// The capture sources a recording needs: the recorder's active target names
// project sources, and each is bound to a capture source of this machine.
// A pure read of the state: no lock is taken here and nothing waits.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::selectors::source {

struct SelectedSource {
    // The capture source the project source is bound to.
    std::string source_id;
    std::optional<quorel_store::SourceConfiguration> configuration;
    std::string project_source_id;
    quorel_store::SourceKind kind;

    bool operator==(const SelectedSource&) const = default;
};

// A listed project source not bound yet is a failure of its own: callers that
// wait for bindings try again, and end on any other failure.
struct SourceSelectionError {
    enum class Kind { UnbindedSource, Other };
    Kind kind = Kind::Other;
    // The failure's text for `Other`.
    std::string message;

    static SourceSelectionError unbinded() { return {Kind::UnbindedSource, {}}; }
    static SourceSelectionError other(std::string message) { return {Kind::Other, std::move(message)}; }
    bool is_unbinded() const { return kind == Kind::UnbindedSource; }
    // "unbinded source", or the message.
    std::string display() const;

    bool operator==(const SourceSelectionError&) const = default;
};

inline constexpr const char* kNoActiveTarget = "Requested to start recording without an active target";
inline constexpr const char* kInvalidProjectTarget = "Requested to start recording with an invalid project target";
inline constexpr const char* kInvalidSourceTarget = "Requested to start recording with an invalid source target";

// One entry per listed project source, in the target's order; the first bad
// entry decides the failure.
std::expected<std::vector<SelectedSource>, SourceSelectionError> recording_target(const quorel_store::Root& state);

}  // namespace quorel::process::main::runtime::selectors::source
