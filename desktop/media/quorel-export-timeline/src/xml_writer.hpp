#pragma once

// A small XML event writer into memory, for the layout the xmeml documents
// keep: each tag on a line of its own indented by two spaces per open
// element, a leaf's text and end tag on its start tag's line, no line feed
// after the last end tag, and the five markup characters escaped in texts
// and attribute values alike (an apostrophe too, which libxml2 leaves).
// Whatever XML 1.0 cannot hold (controls other than tab, line feed and
// carriage return, U+FFFE, U+FFFF, bytes of no well-formed UTF-8 sequence)
// is written as U+FFFD, so the document stays well formed whatever it names.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel_export_timeline {

class XmlWriter {
public:
    using Attribute = std::pair<std::string_view, std::string_view>;

    void declaration();
    void doctype(std::string_view name);
    void start(std::string_view name, std::initializer_list<Attribute> attributes = {});
    void text(std::string_view text);
    void end();

    // A leaf: start tag, escaped text, end tag.
    void element(std::string_view name, std::string_view text);

    const std::string& output() const { return out_; }

private:
    void new_line();

    std::string out_;
    std::vector<std::string> open_;
    bool after_text_ = false;
};

}  // namespace quorel_export_timeline
