/*
 * Splits a request URI into a mode and a path, and supplies what an HTTP answer needs from errors
 * and file names: a status, a body and a content type. A ResourceError from parsing or from a
 * later step becomes a response in build_response, which takes the code from status(). For files,
 * guess_mime_type searches a sorted constant table by extension and normalize_mime_type then adds
 * a charset to script types. The functions keep no state between calls.
 */
#include <algorithm>
#include <array>
#include <string>

#include "quorel_json/debug.hpp"
#include "quorel_window/resource.hpp"

namespace quorel_window::resource {
namespace {

constexpr std::string_view kScheme = "quorel://";

// Maps A to Z and leaves other bytes as they are, whatever the locale, so header names and
// extensions compare the same way everywhere.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct MimeRow {
    std::string_view extension;
    std::string_view type;
};

// Extensions in ascending byte order, lower case. The rows a UI folder holds
// are fixed (scripts as "application/javascript", fonts, "ts" as a transport
// stream); the rest follow the common extension tables.
constexpr MimeRow kMimeTable[] = {
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apng", "image/apng"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"cer", "application/pkix-cert"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"jsm", "application/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"jsx", "text/jscript"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"map", "text/plain"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "application/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "application/font-sfnt"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"qxproj", "application/octet-stream"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/vnd.dlna.mpeg-tts"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
};

// The comparison is strict, so a repeated extension fails the build as well as a misplaced one.
// Order goes by byte and digits come before letters, which puts "mp4" ahead of "mpeg".
constexpr bool table_is_sorted() {
    for (std::size_t i = 1; i < std::size(kMimeTable); ++i) {
        if (!(kMimeTable[i - 1].extension < kMimeTable[i].extension)) {
            return false;
        }
    }
    return true;
}
static_assert(table_is_sorted(), "the extension table is searched by halves");

}  // namespace

// The span borrows: for a text body it points at the storage behind the string_view, for bytes at
// the vector inside this response. It is valid while that storage lives and `body` is not
// replaced.
std::span<const std::uint8_t> HttpResponse::body_bytes() const {
    if (const auto* text = std::get_if<std::string_view>(&body)) {
        return {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()};
    }
    return std::get<std::vector<std::uint8_t>>(body);
}

// Gives the first header whose name matches without regard to ASCII case, so "content-type" finds
// "Content-Type", or null when none does. The pointer leads into `headers` and must not be kept
// across a change to that list.
const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (std::ranges::equal(key, name, [](char a, char b) { return ascii_lower(a) == ascii_lower(b); })) {
            return &value;
        }
    }
    return nullptr;
}

std::uint16_t ResourceError::status() const {
    switch (kind) {
        case Kind::BadRequest:
            return 400;
        case Kind::NotFound:
            return 404;
        case Kind::Other:
            break;
    }
    return 500;
}

std::string ResourceError::debug() const {
    std::string out;
    switch (kind) {
        case Kind::BadRequest:
            out = "BadRequest(";
            quorel_json::debug_string(out, message);
            break;
        case Kind::NotFound:
            out = "NotFound(";
            quorel_json::debug_string(out, message);
            break;
        // Message and causes are joined as they are: message "a" with causes "b" and "c" gives
        // "Other(a: b: c)".
        case Kind::Other:
            out = "Other(" + message;
            for (const std::string& cause : causes) {
                out += ": " + cause;
            }
            break;
    }
    out += ')';
    return out;
}

std::expected<ProtocolRequest, ResourceError> parse_protocol_request(std::string_view uri) {
    if (!uri.starts_with(kScheme)) {
        return std::unexpected(ResourceError::bad_request("invalid protocol request. bad protocol"));
    }
    const std::string_view rest = uri.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return std::unexpected(ResourceError::bad_request("invalid protocol request. missing path"));
    }
    return ProtocolRequest{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

// The body is the message alone; the causes appear in debug() but do not reach the client.
HttpResponse build_response(ResourceError error) {
    HttpResponse response;
    response.status = error.status();
    response.body = std::vector<std::uint8_t>(error.message.begin(), error.message.end());
    return response;
}

// The match is exact, so a type that already carries a parameter comes back unchanged.
std::string normalize_mime_type(std::string mime_type) {
    if (mime_type == "application/javascript") {
        return "application/javascript; charset=utf-8";
    }
    if (mime_type == "text/javascript") {
        return "text/javascript; charset=utf-8";
    }
    return mime_type;
}

std::string_view guess_mime_type(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // A dot at position 0 starts a hidden name, not an extension, so ".html" yields an empty
    // result. The last dot counts: "a.tar.gz" is looked up as "gz".
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    const std::string_view extension = file_name.substr(dot + 1);
    std::string lower(extension);
    for (char& c : lower) {
        c = ascii_lower(c);
    }
    const auto* row = std::ranges::lower_bound(kMimeTable, std::string_view(lower), {}, &MimeRow::extension);
    // The search gives the first row not below the key, which may be a different extension: "jpe"
    // lands on "jpeg", and "zz" runs past the end. Both count as unknown.
    if (row == std::end(kMimeTable) || row->extension != lower) {
        return {};
    }
    // The view points into the constant table, so it outlives `file_name`.
    return row->type;
}

}  // namespace quorel_window::resource
