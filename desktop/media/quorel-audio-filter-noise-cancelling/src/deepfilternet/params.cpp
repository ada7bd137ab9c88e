#include "quorel_audio_filter_noise_cancelling/deepfilternet/params.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "quorel_json/debug.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel_audio_filter_noise_cancelling::deepfilternet {

namespace {

struct ArchiveDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveDeleter>;

enum class Member { Enc, ErbDec, DfDec, Config, Version, Other };

struct MemberName {
    std::string_view name;
    Member member;
};

// Tried in this order; the first match wins.
constexpr std::array kMemberNames{
    MemberName{"enc.onnx", Member::Enc},       MemberName{"erb_dec.onnx", Member::ErbDec},
    MemberName{"df_dec.onnx", Member::DfDec},  MemberName{"config.ini", Member::Config},
    MemberName{"version.txt", Member::Version},
};

std::string reader_error(archive* reader) {
    const char* text = archive_error_string(reader);
    return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

// The last component of a path split on both separators, as a path would
// compare it: empty and "." components do not count.
std::string_view last_component(std::string_view path) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") {
            last = component;
        }
        start = end + 1;
    }
    return last;
}

std::string_view member_name(Member member) {
    for (const MemberName& known : kMemberNames) {
        if (known.member == member) {
            return known.name;
        }
    }
    return {};
}

Member classify(std::string_view path) {
    const std::string_view last = last_component(path);
    for (const MemberName& known : kMemberNames) {
        if (last == known.name) {
            return known.member;
        }
    }
    return Member::Other;
}

// The path as a log record shows text: in quotes, with escapes.
std::string quoted(std::string_view path) {
    std::string out;
    quorel_json::debug_string(out, quorel_sys::to_utf8_lossy(path));
    return out;
}

// A compressed archive can unpack to far more than its own size: no member
// is read past these (the published networks are 2 to 4 MB, the texts a
// few hundred bytes).
constexpr std::size_t kMaxNetworkBytes = std::size_t{16} * 1024 * 1024;
constexpr std::size_t kMaxTextBytes = std::size_t{64} * 1024;

std::string too_large(std::string_view name, std::size_t limit) {
    return fmt::format("{} in the model file is larger than {} bytes", name, limit);
}

// The current member, `name` of the member table, read whole: the reader's
// error on failure, or too_large once it holds more than `limit` bytes
// (its header's size, where it gives one, is refused before any byte).
std::expected<void, std::string> read_member(archive* reader, archive_entry* entry, std::string_view name,
                                             std::size_t limit, std::vector<std::uint8_t>& out) {
    if (archive_entry_size_is_set(entry) != 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > std::uint64_t{limit}) {
        return std::unexpected(too_large(name, limit));
    }
    std::array<std::uint8_t, 64 * 1024> chunk{};
    for (;;) {
        const la_ssize_t read = archive_read_data(reader, chunk.data(), chunk.size());
        if (read < 0) {
            return std::unexpected(reader_error(reader));
        }
        if (read == 0) {
            return {};
        }
        if (out.size() + static_cast<std::size_t>(read) > limit) {
            return std::unexpected(too_large(name, limit));
        }
        out.insert(out.end(), chunk.begin(), chunk.begin() + read);
    }
}

std::expected<std::string, std::string> read_text(archive* reader, archive_entry* entry, std::string_view name) {
    std::vector<std::uint8_t> bytes;
    TRY(read_member(reader, entry, name, kMaxTextBytes, bytes));
    std::string text(bytes.begin(), bytes.end());
    if (!quorel_sys::is_valid_utf8(text)) {
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return text;
}

}  // namespace

std::expected<DfParams, DfError> extract_models(std::span<const std::uint8_t> bytes) {
    ArchiveReader reader(archive_read_new());
    if (!reader) {
        return std::unexpected(DfError::with_cause("Could not extract models from tar file.", "out of memory"));
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Opening already reads the first bytes to recognise the compression, so
    // its failure is that of damaged or foreign data, as on the first member.
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return std::unexpected(DfError::with_cause("Could not open model tar entry.", reader_error(reader.get())));
    }

    DfParams params;
    std::set<Member> seen;
    for (bool first = true;; first = false) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        // The reader takes bytes without a compression filter as they are;
        // the model file is gzip-compressed, so anything else is damaged.
        if (first && archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
            return std::unexpected(
                DfError::with_cause("Could not open model tar entry.", "the archive is not gzip-compressed"));
        }
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status < ARCHIVE_WARN) {
            return std::unexpected(DfError::with_cause("Could not open model tar entry.", reader_error(reader.get())));
        }
        const char* raw_path = archive_entry_pathname(entry);
        if (raw_path == nullptr) {
            return std::unexpected(DfError::with_cause("Could not open model tar entry.", "the entry's path cannot be read"));
        }
        const std::string_view path(raw_path);

        const Member member = classify(path);
        const std::string_view name = member_name(member);
        switch (member) {
            case Member::Enc:
            case Member::ErbDec:
            case Member::DfDec: {
                // Two networks of one name are no network: neither is chosen.
                if (!seen.insert(member).second) {
                    return std::unexpected(DfError{fmt::format("The model file holds {} more than once", name), {}});
                }
                std::vector<std::uint8_t>& buffer =
                    member == Member::Enc ? params.enc : member == Member::ErbDec ? params.erb_dec : params.df_dec;
                auto read = read_member(reader.get(), entry, name, kMaxNetworkBytes, buffer);
                if (!read) {
                    return std::unexpected(DfError{std::move(read.error()), {}});
                }
                break;
            }
            case Member::Config: {
                auto text = read_text(reader.get(), entry, name);
                if (!text) {
                    return std::unexpected(DfError::with_cause("Could not load config from tar file.", text.error()));
                }
                auto document = IniDocument::parse(*text);
                if (!document) {
                    return std::unexpected(
                        DfError::with_cause("Could not load config from tar file.", document.error()));
                }
                params.config = std::move(*document);
                break;
            }
            case Member::Version: {
                auto text = read_text(reader.get(), entry, name);
                if (!text) {
                    return std::unexpected(DfError{"Could not read version.txt", text.error()});
                }
                quorel_log::debug(kEnhancerLogTarget, "Loading model with id: {}", *text);
                break;
            }
            case Member::Other:
                quorel_log::warn(kEnhancerLogTarget, "Found non-matching item in model tar file: {}", quoted(path));
                break;
        }
    }
    return params;
}

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet
