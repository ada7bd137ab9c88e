/*
 * Converts bytes to UTF-8 text: valid sequences are copied whole, and a byte that starts none
 * becomes U+FFFD.
 */
#include "quorel_log/lossy_text.hpp"

#include <cstddef>

#include "quorel_panic/utf8.hpp"

namespace quorel_log {

std::string to_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = quorel_panic::utf8_sequence_length(bytes);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            // Only one byte goes, so FF 41 gives U+FFFD and then A.
            bytes.remove_prefix(1);
        } else {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return text;
}

}  // namespace quorel_log
