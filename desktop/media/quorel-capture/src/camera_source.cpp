/*
 * Finds the cameras that can be offered for capture: V4L2 nodes under /dev first, then synthetic
 * ones described as JSON in an environment variable. Both routes reduce a camera to a list of
 * NativeType (format, size, frame intervals) and hand it to NativeCameraSource, whose constructor
 * derives the offered configurations from that list. A node that cannot be opened or queried is
 * skipped, while malformed JSON fails the whole enumeration. No result is kept between calls, so
 * each enumeration probes the devices again.
 */
#include "quorel_capture/camera_source.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "quorel_json/read.hpp"
#include "quorel_json/value.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/try.hpp"
#include "v4l2.hpp"

namespace quorel_capture::linux::capture::camera::source {

namespace {

// Applies to both sides: 1280x720 passes, 1280x600 does not.
constexpr std::int32_t kMinimumSide = 720;
// Compared with the rounded rate, so 24000/1001 (about 23.98) counts as 24 and passes.
constexpr std::uint32_t kMinimumRate = 24;
constexpr std::string_view kTestFormats[] = {"NV12", "BGRA", "YUYV", "MJPG"};

// Accepts null so that the result of a `find` can be passed straight in: a missing key, a wrong
// type and a negative number all come back as nullopt.
std::optional<std::uint64_t> unsigned_of(const quorel_json::JsonValue* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (const auto* u = value->as_u64()) {
        return *u;
    }
    // The sign is tested before the cast, which would turn -1 into a huge positive number.
    if (const auto* i = value->as_i64(); i != nullptr && *i >= 0) {
        return static_cast<std::uint64_t>(*i);
    }
    return std::nullopt;
}

// Errors carry only the reason; test_cameras_from puts the variable's name in front.
std::expected<NativeType, std::string> test_type_from(const quorel_json::JsonValue& value) {
    const auto* object = value.as_object();
    if (object == nullptr) {
        return std::unexpected("a type is not an object");
    }
    const auto* format = object->find("format");
    if (format == nullptr || format->as_string() == nullptr ||
        std::ranges::find(kTestFormats, format->as_string()->view()) == std::end(kTestFormats)) {
        return std::unexpected("a type's format is not one of NV12, BGRA, YUYV, MJPG");
    }
    const auto width = unsigned_of(object->find("width"));
    const auto height = unsigned_of(object->find("height"));
    // Even sides: NV12 halves both for its colour plane.
    if (!width || !height || *width == 0 || *height == 0 || *width > 16384 || *height > 16384 || *width % 2 != 0 ||
        *height % 2 != 0) {
        return std::unexpected("a type's width and height are not even numbers from 2 to 16384");
    }
    // The upper bound checked above also keeps these narrowing casts lossless.
    NativeType type{format->as_string()->str(), static_cast<std::int32_t>(*width), static_cast<std::int32_t>(*height), {}};
    const auto* intervals = object->find("intervals");
    if (intervals == nullptr || intervals->as_array() == nullptr) {
        return std::unexpected("a type has no intervals array");
    }
    // An interval is seconds per frame as [numerator, denominator], so [1, 30] means 30 frames a
    // second. An empty array is accepted, but such a type yields no configuration.
    for (const quorel_json::JsonValue& interval : *intervals->as_array()) {
        const auto* pair = interval.as_array();
        // The size is checked before indexing; a value that is not a two-element array becomes
        // nullopt and falls into the error below.
        const auto n = pair != nullptr && pair->size() == 2 ? unsigned_of(&(*pair)[0]) : std::nullopt;
        const auto d = pair != nullptr && pair->size() == 2 ? unsigned_of(&(*pair)[1]) : std::nullopt;
        if (!n || !d || *n == 0 || *d == 0 || *n > UINT32_MAX || *d > UINT32_MAX) {
            return std::unexpected("an interval is not a pair of positive 32-bit numbers");
        }
        type.intervals.emplace_back(static_cast<std::uint32_t>(*n), static_cast<std::uint32_t>(*d));
    }
    return type;
}

// V4L2 ---------------------------------------------------------------------

struct FdClose {
    // unique_ptr needs a pointer to own, so the descriptor sits in a heap int; it has to be closed
    // before the int holding it is deleted.
    void operator()(const int* fd) const {
        ::close(*fd);
        delete fd;
    }
};

// The first character is in the lowest byte: 0x56595559 gives 0x59, 0x55, 0x59, 0x56, which reads
// "YUYV". Codes padded with a space keep it.
std::string fourcc_text(std::uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (8 * i)) & 0xFF);
    }
    return text;
}

// The 32-bit BGR orders all read as BGRA.
std::string format_name(std::uint32_t code) {
    if (code == V4L2_PIX_FMT_BGR32 || code == V4L2_PIX_FMT_ABGR32 || code == V4L2_PIX_FMT_XBGR32) {
        return "BGRA";
    }
    return fourcc_text(code);
}

// Asks by index until the driver refuses one, which is how V4L2 marks the end of a list. A driver
// that refuses index 0 gives an empty result, and the size then yields no configuration.
std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals_of(int fd, std::uint32_t code, std::uint32_t width,
                                                                  std::uint32_t height) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
    v4l2_frmivalenum interval{};
    interval.pixel_format = code;
    interval.width = width;
    interval.height = height;
    for (interval.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            intervals.emplace_back(interval.discrete.numerator, interval.discrete.denominator);
            continue;
        }
        // Stepwise or continuous: its shortest and longest.
        intervals.emplace_back(interval.stepwise.min.numerator, interval.stepwise.min.denominator);
        intervals.emplace_back(interval.stepwise.max.numerator, interval.stepwise.max.denominator);
        // A stepwise or continuous answer describes the whole range in one entry, so there is no
        // further index to ask for.
        break;
    }
    return intervals;
}

// Walks formats, then the sizes of each format, then the intervals of each size, since V4L2
// answers each level only for a given choice of the one above.
std::vector<NativeType> types_of(int fd) {
    std::vector<NativeType> types;
    v4l2_fmtdesc format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (format.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &format) == 0; ++format.index) {
        v4l2_frmsizeenum size{};
        size.pixel_format = format.pixelformat;
        for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            std::uint32_t width = 0;
            std::uint32_t height = 0;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                width = size.discrete.width;
                height = size.discrete.height;
            } else {
                // A range of sizes is represented by its largest alone; smaller sizes within it
                // are not listed.
                width = size.stepwise.max_width;
                height = size.stepwise.max_height;
            }
            types.push_back(NativeType{format_name(format.pixelformat), static_cast<std::int32_t>(width),
                                       static_cast<std::int32_t>(height),
                                       intervals_of(fd, format.pixelformat, width, height)});
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) {
                break;
            }
        }
    }
    return types;
}

// The stable name of a node: its link under /dev/v4l/by-id, else by-path.
std::string node_id(const std::filesystem::path& node) {
    // The order matters: by-id is searched first, and by-path is used only if no link there leads
    // to the node.
    for (const char* folder : {"/dev/v4l/by-id", "/dev/v4l/by-path"}) {
        std::error_code error;
        // A folder that does not exist sets `error` and gives an end iterator, so the loop body is
        // skipped.
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            std::error_code same_error;
            // `equivalent` follows the link and compares the files themselves, so relative link
            // targets match too.
            if (entry.is_symlink(same_error) && std::filesystem::equivalent(entry.path(), node, same_error)) {
                return entry.path().string();
            }
        }
    }
    // With no link the plain path has to serve, though its number can change when devices are
    // plugged in differently.
    return node.string();
}

std::vector<SharedSource> v4l2_cameras() {
    std::vector<std::filesystem::path> nodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
        if (entry.path().filename().string().starts_with("video")) {
            nodes.push_back(entry.path());
        }
    }
    // video2 before video10.
    std::ranges::sort(nodes, [](const auto& a, const auto& b) {
        const auto as = a.filename().string();
        const auto bs = b.filename().string();
        // Names of equal length share the "video" prefix, so comparing them as text orders their
        // numbers correctly.
        return as.size() != bs.size() ? as.size() < bs.size() : as < bs;
    });
    std::vector<SharedSource> cameras;
    for (const auto& node : nodes) {
        const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            quorel_log::warn(kTarget, "Cannot open camera {}: {}", node.string(), quorel_sys::errno_text(errno));
            continue;
        }
        // Closes the node on each `continue` below and at the end of the iteration, so enumeration
        // leaves no camera open.
        const std::unique_ptr<int, FdClose> closer(new int(fd));
        v4l2_capability capability{};
        if (xioctl(fd, VIDIOC_QUERYCAP, &capability) < 0) {
            continue;
        }
        // `capabilities` covers the whole physical device, `device_caps` this node alone. A
        // camera's metadata node would otherwise pass for a capture node because its sibling
        // captures.
        const std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps
                                                                                        : capability.capabilities;
        // Keeps nodes that capture and stream, and drops metadata nodes and memory-to-memory
        // devices such as hardware codecs.
        if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0 ||
            (caps & (V4L2_CAP_META_CAPTURE | V4L2_CAP_VIDEO_M2M | V4L2_CAP_VIDEO_M2M_MPLANE)) != 0) {
            continue;
        }
        const std::string card(reinterpret_cast<const char*>(capability.card),
                               strnlen(reinterpret_cast<const char*>(capability.card), sizeof capability.card));
        cameras.push_back(std::make_shared<NativeCameraSource>(node_id(node), card, node.string(), types_of(fd)));
    }
    return cameras;
}

}  // namespace

// configurations_ is computed from the member types_, as the parameter has been moved from by
// then. Members initialise in declaration order, so types_ must be declared before
// configurations_.
NativeCameraSource::NativeCameraSource(std::string id, std::string name, std::string device,
                                       std::vector<NativeType> types, SyntheticFault fault)
    : id_(std::move(id)),
      name_(std::move(name)),
      device_(std::move(device)),
      types_(std::move(types)),
      configurations_(configurations_from(types_)),
      fault_(fault) {}

// Inverts the interval and rounds to the nearest whole rate: 1001/30000 gives (30000 + 500) / 1001
// = 30. The sum is 64-bit so that a large denominator cannot wrap. A zero numerator gives 0, which
// configurations_from filters out.
std::uint32_t rate_of(std::pair<std::uint32_t, std::uint32_t> interval) {
    const auto [n, d] = interval;
    if (n == 0) {
        return 0;
    }
    return static_cast<std::uint32_t>((std::uint64_t{d} + n / 2) / n);
}

// The pixel format is left out of the result, so NV12 and MJPG at the same size and rate become
// one entry. Entries keep the order in which they first appear.
std::vector<SupportedSourceConfiguration> configurations_from(const std::vector<NativeType>& types) {
    std::vector<SupportedSourceConfiguration> configurations;
    for (const NativeType& type : types) {
        for (const auto& interval : type.intervals) {
            const std::uint32_t rate = rate_of(interval);
            if (type.width < kMinimumSide || type.height < kMinimumSide || rate < kMinimumRate) {
                continue;
            }
            const SupportedSourceConfiguration configuration{{type.width, type.height}, static_cast<float>(rate)};
            // Compares after rounding, so 1/30 and 1001/30000 at one size also merge.
            if (std::ranges::find(configurations, configuration) == configurations.end()) {
                configurations.push_back(configuration);
            }
        }
    }
    return configurations;
}

// All or nothing: the first invalid camera, type or fault discards those already built. An empty
// array is valid and gives no cameras.
std::expected<std::vector<SharedSource>, CaptureError> test_cameras_from(std::string_view text) {
    const auto invalid = [](std::string_view what) {
        return std::unexpected(CaptureError{"Invalid QUOREL_TEST_CAMERAS: " + std::string(what)});
    };
    auto parsed = quorel_json::parse_text(text);
    if (!parsed || parsed->as_array() == nullptr) {
        return invalid("not a JSON array");
    }
    std::vector<SharedSource> cameras;
    for (const quorel_json::JsonValue& value : *parsed->as_array()) {
        const auto* object = value.as_object();
        // A value that is not an object leaves all three pointers null, so the single check below
        // covers it as well.
        const auto* id = object != nullptr ? object->find("id") : nullptr;
        const auto* name = object != nullptr ? object->find("name") : nullptr;
        const auto* types = object != nullptr ? object->find("types") : nullptr;
        if (id == nullptr || id->as_string() == nullptr || name == nullptr || name->as_string() == nullptr ||
            types == nullptr || types->as_array() == nullptr) {
            return invalid("a camera needs an id, a name and a types array");
        }
        std::vector<NativeType> native;
        for (const quorel_json::JsonValue& type : *types->as_array()) {
            auto made = test_type_from(type);
            if (!made) {
                return invalid(made.error());
            }
            native.push_back(std::move(*made));
        }
        SyntheticFault fault = SyntheticFault::None;
        if (const auto* named = object->find("fault"); named != nullptr) {
            static constexpr std::pair<std::string_view, SyntheticFault> kFaults[] = {
                {"busy_at_open", SyntheticFault::BusyAtOpen},
                {"busy_at_format", SyntheticFault::BusyAtFormat},
                {"busy_at_stream", SyntheticFault::BusyAtStream},
                {"silent", SyntheticFault::Silent},
                {"unplugged", SyntheticFault::Unplugged},
            };
            const auto* text = named->as_string();
            // A fault that is not a string takes the same path as an unknown name and is refused;
            // only an absent key means None.
            const auto* found = text == nullptr ? std::end(kFaults)
                                                : std::ranges::find(kFaults, text->str(), &std::pair<std::string_view, SyntheticFault>::first);
            if (found == std::end(kFaults)) {
                return invalid("a camera's fault is one of busy_at_open, busy_at_format, busy_at_stream, unplugged, silent");
            }
            fault = found->second;
        }
        cameras.push_back(std::make_shared<NativeCameraSource>(id->as_string()->str(), name->as_string()->str(), "",
                                                               std::move(native), fault));
    }
    return cameras;
}

std::expected<std::vector<SharedSource>, CaptureError> enumerate() {
    std::vector<SharedSource> cameras = v4l2_cameras();
    if (const char* text = std::getenv("QUOREL_TEST_CAMERAS"); text != nullptr) {
        // TRY returns the error from here, so the real cameras already found are not returned
        // either.
        auto synthetic = TRY(test_cameras_from(text));
        cameras.insert(cameras.end(), synthetic.begin(), synthetic.end());
    }
    return cameras;
}

}  // namespace quorel_capture::linux::capture::camera::source
