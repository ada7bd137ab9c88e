#pragma once

// A capture source with only an id and a kind, for tests of code that lists
// or picks sources; no device stands behind it.

#include <string>
#include <utility>
#include <vector>

#include "quorel_capture/source.hpp"

namespace quorel::testing {

class TestSource final : public quorel_capture::linux::CaptureSource {
public:
    TestSource(std::string id, quorel_capture::linux::SourceKind kind) : id_(std::move(id)), kind_(kind) {}
    const std::string& id() const override { return id_; }
    const std::string& name() const override { return id_; }
    quorel_capture::linux::SourceKind kind() const override { return kind_; }
    std::vector<quorel_capture::linux::SupportedSourceConfiguration> supported_configurations() const override {
        return {};
    }

private:
    std::string id_;
    quorel_capture::linux::SourceKind kind_;
};

}  // namespace quorel::testing
