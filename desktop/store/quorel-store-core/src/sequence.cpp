#include "quorel_store_core/sequence.hpp"

#include "quorel_json/codec.hpp"
#include "quorel_json/debug.hpp"

namespace quorel_store_core {

void write_json(quorel_json::Writer& writer, const LSeq& value) { writer.string(value.key); }

quorel_json::Status read_json(quorel_json::Source& source, LSeq& value) {
    return quorel_json::read_string(source, value.key);
}

void write_debug(std::string& out, const LSeq& value) {
    out += "LSeq(";
    quorel_json::debug_string(out, value.key);
    out += ')';
}

}  // namespace quorel_store_core
