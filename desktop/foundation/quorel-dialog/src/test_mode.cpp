#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "backend.hpp"

namespace quorel_dialog::backend {
namespace {

// One answers file per process, read again at every dialog so that a test
// may add lines while the process runs; dialogs take its lines in the order
// they are asked for, whatever thread asks.
struct AnswerCursor {
    // Dialogs on any thread take their line under it: `path` and `next`.
    std::mutex mutex;
    std::string path;
    std::size_t next = 0;
};

AnswerCursor& answer_cursor() {
    static AnswerCursor cursor;
    return cursor;
}

std::vector<std::string> read_answer_lines(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

void append_log_line(std::string_view line) {
    const char* log_path = std::getenv("QUOREL_DIALOG_LOG");
    if (log_path == nullptr || *log_path == '\0') {
        return;
    }
    std::string record(line);
    record += '\n';
    // One write per line, so that processes sharing the log never interleave
    // within a line.
    if (std::FILE* file = std::fopen(log_path, "ab")) {
        std::fwrite(record.data(), 1, record.size(), file);
        std::fclose(file);
    }
}

}  // namespace

bool test_answers_set() {
    const char* answers_path = std::getenv("QUOREL_DIALOG_ANSWERS");
    return answers_path != nullptr && *answers_path != '\0';
}

std::optional<std::optional<std::string>> take_test_answer(std::string_view log_line) {
    if (!test_answers_set()) {
        return std::nullopt;
    }
    const char* answers_path = std::getenv("QUOREL_DIALOG_ANSWERS");
    AnswerCursor& cursor = answer_cursor();
    std::lock_guard lock(cursor.mutex);
    if (cursor.path != answers_path) {
        cursor.path = answers_path;
        cursor.next = 0;
    }
    append_log_line(log_line);
    std::vector<std::string> lines = read_answer_lines(cursor.path);
    if (cursor.next >= lines.size()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(lines[cursor.next++]));
}

}  // namespace quorel_dialog::backend
