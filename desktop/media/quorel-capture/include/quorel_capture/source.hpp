#pragma once

// What every capturable thing is to the rest of the program: a display, a
// window, a camera or a microphone behind one interface. Sources are
// immutable once made and travel as shared handles between threads; a handle
// stays usable after its source has left the source manager's list.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorel_capture::linux {

struct SourceKind {
    enum class Tag : std::uint8_t { Screen, Camera, Microphone };
    Tag tag = Tag::Screen;
    // Only for `Screen`: a window rather than a display.
    bool is_window = false;

    static SourceKind screen(bool is_window) { return {Tag::Screen, is_window}; }
    static SourceKind camera() { return {Tag::Camera, false}; }
    static SourceKind microphone() { return {Tag::Microphone, false}; }
    friend bool operator==(const SourceKind&, const SourceKind&) = default;
};

// A configuration a source offers to be captured in; cameras alone have any.
struct SupportedSourceConfiguration {
    std::pair<std::int32_t, std::int32_t> resolution;
    float framerate = 0;
    friend bool operator==(const SupportedSourceConfiguration&, const SupportedSourceConfiguration&) = default;
};

class CaptureSource {
public:
    virtual ~CaptureSource() = default;

    // The source manager keys its list by this text, compared exactly.
    virtual const std::string& id() const = 0;
    virtual const std::string& name() const = 0;
    virtual SourceKind kind() const = 0;
    virtual std::vector<SupportedSourceConfiguration> supported_configurations() const = 0;
};

using SharedSource = std::shared_ptr<const CaptureSource>;

}  // namespace quorel_capture::linux
