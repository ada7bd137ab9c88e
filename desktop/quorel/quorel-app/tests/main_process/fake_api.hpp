#pragma once

// A small HTTP server of the test's own on 127.0.0.1, standing in for the
// API service and the web site (Python's http.server in a child process),
// and quorel-command-sim with real actors that talk to it.

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel/api/http.hpp"
#include "run_process.hpp"

namespace quorel::testing {

// Answers each path from a list (the last answer repeats) and prints every
// request as "request <json>"; an application/zip body is printed as the
// list of its entry names ("zip"). "$BASE" in an answer's body is the
// server's own address; "repeat" sends the body that many times over;
// "stall" sends one byte of a longer body and waits; "trickle" sends two
// bytes a second of a body without end; "hold" answers once the file it
// names exists.
inline constexpr const char* kFakeApiServer = R"PY(
import http.server, io, json, os, sys, time, zipfile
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
        data = answer.get("body", "").replace("$BASE", base).encode() * answer.get("repeat", 1)
        while answer.get("hold") and not os.path.exists(answer["hold"]):
            time.sleep(0.05)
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
        if answer.get("trickle"):
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            try:
                for _ in range(1000):
                    self.wfile.write(b"xx")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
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

// quorel-command-sim with the real actors `real` ("account", "update" or
// both) under `home`, both web addresses on `base`, a recording `xdg-open`
// and the attachment picker answering `picked`; `timings`, when given, is its
// QUOREL_TIMINGS, `bus` its session bus (none without). Output and log come through
// two pipes: a line on one says nothing of what the other has delivered, so
// each is waited for on its own.
class CommandSim {
public:
    CommandSim(const std::filesystem::path& home, const std::string& real, const std::string& base,
               const std::filesystem::path& picked = {}, const std::string& timings = "", const std::string& bus = "")
        : sim_(std::string(QUOREL_BIN_DIR) + "/quorel-command-sim", {"--real", real},
               env(home, base, picked, timings, bus)) {}
    ~CommandSim() {
        sim_.close_input();
        EXPECT_EQ(sim_.wait(std::chrono::seconds(60)), 0) << sim_.err();
    }
    void send(const std::string& line) { sim_.write_input(line + "\n"); }
    bool wait_out(const std::string& text) { return sim_.wait_for_output(text, std::chrono::seconds(60)); }
    // Waits until the log holds `text` `count` times.
    bool wait_log(const std::string& text, std::size_t count = 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (occurrences(sim_.err(), text) < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            sim_.wait_for_output("\n", std::chrono::milliseconds(100), sim_.out().size());
        }
        return true;
    }
    // Returns once every command sent so far is treated and printed: the
    // simulator reads its input in order, and a line it cannot read prints
    // an error after the wait ends.
    bool settle() {
        const std::size_t errors = occurrences(sim_.out(), "\nerror ");
        send("wait");
        send("settled");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (occurrences(sim_.out(), "\nerror ") == errors) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            sim_.wait_for_output("\n", std::chrono::milliseconds(100), sim_.out().size());
        }
        return true;
    }
    const std::string& out() const { return sim_.out(); }
    const std::string& err() const { return sim_.err(); }

    static std::size_t occurrences(const std::string& text, const std::string& what) {
        std::size_t count = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
            ++count;
        }
        return count;
    }

private:
    static std::map<std::string, std::string> env(const std::filesystem::path& home, const std::string& base,
                                                  const std::filesystem::path& picked, const std::string& timings,
                                                  const std::string& bus) {
        std::filesystem::create_directories(home / "bin");
        std::ofstream(home / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '"
                                                 << (home / "opened").string() << "'\n";
        std::filesystem::permissions(home / "bin" / "xdg-open", std::filesystem::perms::owner_all);
        std::ofstream(home / "answers") << picked.string() << "\n";
        auto env = test_env(home);
        env["DBUS_SESSION_BUS_ADDRESS"] = bus;
        env["PATH"] = (home / "bin").string() + ":" + std::getenv("PATH");
        env["QUOREL_DIALOG_ANSWERS"] = (home / "answers").string();
        env["QUOREL_API_BASE_URL"] = base;
        env["QUOREL_WEB_BASE_URL"] = base;
        if (!timings.empty()) {
            env["QUOREL_TIMINGS"] = timings;
        }
        return env;
    }
    LiveProcess sim_;
};

}  // namespace quorel::testing
