#pragma once

// A small HTTP server of the test's own on 127.0.0.1, standing in for the
// API service and the web site: Python's http.server in a child process.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/http.hpp"
#include "run_process.hpp"

namespace quorel::testing {

// Answers each path from a list (the last answer repeats) and prints every
// request as "request <json>"; an application/zip body is printed as the
// list of its entry names ("zip"). "$BASE" in an answer's body is the
// server's own address; "stall" sends one byte of a longer body and waits.
inline constexpr const char* kFakeApiServer = R"PY(
import http.server, io, json, sys, time, zipfile
routes = json.loads(sys.argv[1])
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "body": ""}
        if self.headers.get("Content-Type") == "application/zip":
            try:
                entry["zip"] = zipfile.ZipFile(io.BytesIO(data)).namelist()
            except zipfile.BadZipFile:
                entry["zip"] = "not a zip"
        else:
            entry["body"] = data.decode()
        print("request " + json.dumps(entry), flush=True)
        answers = routes.get(self.path) or [{"status": 404}]
        answer = answers.pop(0) if len(answers) > 1 else answers[0]
        base = "http://127.0.0.1:%d" % self.server.server_address[1]
        data = answer.get("body", "").replace("$BASE", base).encode()
        self.send_response(answer.get("status", 200))
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        if answer.get("stall"):
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x")
            self.wfile.flush()
            time.sleep(30)
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = do_PUT = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
)PY";

class FakeApi {
public:
    explicit FakeApi(const std::string& routes)
        : script_(write_script(dir_.path())), server_("/usr/bin/python3", {script_.string(), routes}, {}) {
        EXPECT_TRUE(server_.wait_for_output("\n", std::chrono::seconds(20))) << server_.err();
        port_ = std::stoi(server_.out().substr(5));
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // Waits until the server printed `count` requests containing `text`.
    bool wait_requests(const std::string& text, std::size_t count = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (requests(text).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            server_.wait_for_output("\n", std::chrono::milliseconds(200), server_.out().size());
        }
        return true;
    }
    // Makes a request of its own and waits for it: every request that came
    // before is then printed too.
    bool mark() {
        const std::string path = "/mark-" + std::to_string(++marks_);
        quorel::api::http::Request request;
        request.method = "GET";
        request.url = base() + path;
        return quorel::api::http::perform(request).has_value() && wait_requests(R"("path": ")" + path + "\"");
    }
    std::vector<std::string> requests(const std::string& text = "") const {
        std::vector<std::string> found;
        for (const auto& line : lines_of(server_.out())) {
            if (line.starts_with("request ") && line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    static std::filesystem::path write_script(const std::filesystem::path& folder) {
        std::ofstream(folder / "fake_api.py") << kFakeApiServer;
        return folder / "fake_api.py";
    }
    TempDir dir_;
    std::filesystem::path script_;
    LiveProcess server_;
    int port_ = 0;
    int marks_ = 0;
};

}  // namespace quorel::testing
