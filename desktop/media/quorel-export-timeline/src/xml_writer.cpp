#include "xml_writer.hpp"

#include "quorel_sys/utf8.hpp"

namespace quorel_export_timeline {
namespace {

// Whether XML 1.0 allows the code point anywhere in a document: tab, line
// feed and carriage return are the only controls, and U+FFFE and U+FFFF are
// no characters at all (surrogates never get this far, UTF-8 cannot carry them).
bool is_xml_char(char32_t code) {
    if (code < 0x20) {
        return code == 0x09 || code == 0x0A || code == 0x0D;
    }
    return code != 0xFFFE && code != 0xFFFF;
}

char32_t decode(std::string_view sequence) {
    const auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) {
        return lead;
    }
    char32_t code = lead & (0x7F >> sequence.size());
    for (const char c : sequence.substr(1)) {
        code = (code << 6) | (static_cast<unsigned char>(c) & 0x3F);
    }
    return code;
}

// Names of projects and media come from users and file systems: a byte that
// starts no well-formed UTF-8 sequence, or a character XML cannot hold, would
// make every importer refuse the whole document, so it becomes U+FFFD.
void append_escaped(std::string& out, std::string_view text) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    while (!text.empty()) {
        const std::size_t length = quorel_sys::utf8_sequence_length(text);
        if (length == 0) {
            out += kReplacement;
            text.remove_prefix(1);
            continue;
        }
        const std::string_view sequence = text.substr(0, length);
        text.remove_prefix(length);
        if (!is_xml_char(decode(sequence))) {
            out += kReplacement;
            continue;
        }
        switch (sequence[0]) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            default: out += sequence;
        }
    }
}

}  // namespace

void XmlWriter::new_line() {
    // The declaration is the file's first text: nothing comes before it.
    if (!out_.empty()) {
        out_ += '\n';
    }
    out_.append(2 * open_.size(), ' ');
}

void XmlWriter::declaration() { out_ += R"(<?xml version="1.0" encoding="UTF-8"?>)"; }

void XmlWriter::doctype(std::string_view name) {
    new_line();
    out_ += "<!DOCTYPE ";
    out_ += name;
    out_ += '>';
}

void XmlWriter::start(std::string_view name, std::initializer_list<Attribute> attributes) {
    new_line();
    out_ += '<';
    out_ += name;
    for (const auto& [key, value] : attributes) {
        out_ += ' ';
        out_ += key;
        out_ += "=\"";
        append_escaped(out_, value);
        out_ += '"';
    }
    out_ += '>';
    open_.emplace_back(name);
    after_text_ = false;
}

void XmlWriter::text(std::string_view text) {
    append_escaped(out_, text);
    after_text_ = true;
}

void XmlWriter::end() {
    std::string name = std::move(open_.back());
    open_.pop_back();
    if (!after_text_) {
        new_line();
    }
    out_ += "</";
    out_ += name;
    out_ += '>';
    after_text_ = false;
}

void XmlWriter::element(std::string_view name, std::string_view text) {
    start(name);
    this->text(text);
    end();
}

}  // namespace quorel_export_timeline
