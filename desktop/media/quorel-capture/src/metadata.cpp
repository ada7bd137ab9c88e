/*
 * Translates a capture source entry into the store's own metadata type, so that stored data does
 * not depend on the capture enums. Identity, kind and configurations are asked of the source
 * itself, while status and authorization come from the entry around it.
 */
#include "quorel_capture/metadata.hpp"

namespace quorel_capture {

quorel_store::SourceMetadata source_metadata(const linux::source::SourceEntry& entry) {
    using quorel_store::CaptureSourceKind;
    using quorel_store::CaptureSupportedSourceConfiguration;
    // The entry must hold a source, as it is dereferenced here at once.
    const linux::CaptureSource& source = *entry.source;
    quorel_store::SourceMetadata metadata;
    metadata.id = source.id();
    metadata.name = source.name();
    const linux::SourceKind kind = source.kind();
    // There is no default case: a new tag needs its own case, or `kind` keeps its initial value.
    switch (kind.tag) {
        case linux::SourceKind::Tag::Screen:
            metadata.kind = CaptureSourceKind{CaptureSourceKind::Screen{kind.is_window}};
            break;
        case linux::SourceKind::Tag::Camera:
            metadata.kind = CaptureSourceKind{CaptureSourceKind::Camera{}};
            break;
        case linux::SourceKind::Tag::Microphone:
            metadata.kind = CaptureSourceKind{CaptureSourceKind::Microphone{}};
            break;
    }
    // Every status other than Connected is stored as Disconnected.
    metadata.status = entry.status == linux::source::SourceStatus::Connected
                          ? quorel_store::CaptureSourceStatus::Connected
                          : quorel_store::CaptureSourceStatus::Disconnected;
    metadata.authorized = entry.authorized;
    for (const auto& configuration : source.supported_configurations()) {
        metadata.supported_configurations.push_back(CaptureSupportedSourceConfiguration{
            CaptureSupportedSourceConfiguration::Camera{configuration.resolution, configuration.framerate}});
    }
    return metadata;
}

}  // namespace quorel_capture
