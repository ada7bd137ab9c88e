#pragma once

// The INI text of the DeepFilterNet model's "config.ini": `[section]` headers
// and `key = value` lines. A value may be quoted ('…' or "…") and may hold
// backslash escapes: \\ \" \' \; \# \= \: \0 \a \b \t \r \n and \xHHHH (a code
// point in four hex digits).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorel_audio_filter_noise_cancelling::deepfilternet {

class IniDocument {
public:
    struct Entry {
        std::string key;
        std::string value;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    // Keys before the first header belong to the section named "".
    struct Section {
        std::string name;
        std::vector<Entry> entries;
        friend bool operator==(const Section&, const Section&) = default;
    };

    // Sections and keys keep the order in which they first appear; a section
    // named twice gathers both parts' keys, and a key given twice keeps its
    // place with the later value. The error describes the first fault.
    static std::expected<IniDocument, std::string> parse(std::string_view text);

    const std::vector<Section>& sections() const { return sections_; }
    bool empty() const { return sections_.empty(); }
    // Null when the section or the key is missing.
    const std::string* get(std::string_view section, std::string_view key) const;

    friend bool operator==(const IniDocument&, const IniDocument&) = default;

private:
    void set(std::string_view section, std::string_view key, std::string value);

    std::vector<Section> sections_;
};

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet
