#include "xml_writer.hpp"

namespace quorel_export_timeline {
namespace {

void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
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
