/*
 * Parses INI text into sections of key and value pairs held in memory. The inih parser splits the
 * lines and calls back for each pair; the callback resolves quotes and escapes in the value, then
 * stores it through set, which keeps section names and keys unique. A value that cannot be
 * resolved makes the whole parse fail with a line number and a reason.
 */
#include "quorel_audio_filter_noise_cancelling/deepfilternet/ini.hpp"

#include <ini.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace quorel_audio_filter_noise_cancelling::deepfilternet {

namespace {

// Appends the code point as UTF-8. Three bytes are enough because the caller passes four hex
// digits at most, so nothing exceeds 0xFFFF. For example, 0xE9 becomes C3 A9 and 0x20AC becomes E2
// 82 AC.
void append_code_point(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The value as the reader of its key sees it: quotes taken off, escapes
// replaced. Nothing may follow a closing quote.
std::expected<std::string, std::string> unescape(std::string_view raw) {
    std::string out;
    std::optional<char> quote;
    std::size_t i = 0;
    // Only a quote in first place opens a quoted value; in an unquoted value, later quote
    // characters are kept as ordinary text.
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
        quote = raw[0];
        i = 1;
    }
    bool closed = false;
    for (; i < raw.size(); ++i) {
        const char c = raw[i];
        if (closed) {
            return std::unexpected("text after the closing quote of value " + std::string(raw));
        }
        // Just the same kind of quote closes the value, so "it's" in double quotes keeps its
        // apostrophe.
        if (quote && c == *quote) {
            closed = true;
            continue;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps onto the character after the backslash, which must exist before the switch reads
        // it.
        if (++i == raw.size()) {
            return std::unexpected("value " + std::string(raw) + " ends in a lone backslash");
        }
        switch (raw[i]) {
            case '\\': case '"': case '\'': case ';': case '#': case '=': case ':': out += raw[i]; break;
            case '0': out += '\0'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 'x': {
                std::uint32_t code = 0;
                const char* digits = raw.data() + i + 1;
                // The range is capped at four characters and at the end of the value, and the end
                // check rejects fewer digits: \x41 fails while \x0041 gives A. Surrogates are
                // refused since they have no valid UTF-8 form.
                const auto [end, error] = std::from_chars(digits, raw.data() + std::min(raw.size(), i + 5), code, 16);
                if (error != std::errc{} || end != digits + 4 || (code >= 0xD800 && code <= 0xDFFF)) {
                    return std::unexpected("bad \\x escape in value " + std::string(raw));
                }
                append_code_point(out, code);
                // Skips the four digits; the loop's own increment then passes the x.
                i += 4;
                break;
            }
            default:
                return std::unexpected("unknown escape \\" + std::string(1, raw[i]) + " in value " + std::string(raw));
        }
    }
    if (quote && !closed) {
        return std::unexpected("unterminated quote in value " + std::string(raw));
    }
    return out;
}

// Carries state through the C callback's user pointer, since a lambda that captures could not be
// converted to a plain function pointer. The document is borrowed and has to outlive the parse.
struct ParseRun {
    IniDocument* document;
    std::optional<std::string> error;
};

}  // namespace

std::expected<IniDocument, std::string> IniDocument::parse(std::string_view text) {
    // The parser reads a C string: a NUL would silently end the text.
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("the text holds a NUL byte"));
    }
    IniDocument document;
    ParseRun run{&document, std::nullopt};
    // A string_view need not end in a NUL, so the text is copied to get one.
    const std::string terminated(text);
    const int line = ini_parse_string(
        terminated.c_str(),
        [](void* user, const char* section, const char* key, const char* value) -> int {
            auto& run = *static_cast<ParseRun*>(user);
            auto unescaped = unescape(value);
            if (!unescaped) {
                run.error = std::move(unescaped.error());
                // For inih, zero from the handler marks the line as an error and nonzero accepts
                // it.
                return 0;
            }
            run.document->set(section, key, std::move(*unescaped));
            return 1;
        },
        &run);
    if (line != 0) {
        std::string message = "line " + std::to_string(line) + " is not valid INI";
        if (run.error) {
            message += ": " + *run.error;
        }
        return std::unexpected(std::move(message));
    }
    return document;
}

// Returns null when the section or key is absent, which differs from a pointer to an empty value.
// The pointer leads into the document, so a later set may invalidate it.
const std::string* IniDocument::get(std::string_view section, std::string_view key) const {
    for (const Section& candidate : sections_) {
        if (candidate.name != section) {
            continue;
        }
        for (const Entry& entry : candidate.entries) {
            if (entry.key == key) {
                return &entry.value;
            }
        }
    }
    return nullptr;
}

// A repeated section adds to the existing one, and a repeated key overwrites its value in place:
// a=1 followed by a=2 leaves one entry, 2.
void IniDocument::set(std::string_view section, std::string_view key, std::string value) {
    auto found = std::find_if(sections_.begin(), sections_.end(),
                              [&](const Section& candidate) { return candidate.name == section; });
    if (found == sections_.end()) {
        found = sections_.insert(sections_.end(), Section{std::string(section), {}});
    }
    for (Entry& entry : found->entries) {
        if (entry.key == key) {
            entry.value = std::move(value);
            return;
        }
    }
    found->entries.push_back(Entry{std::string(key), std::move(value)});
}

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet
