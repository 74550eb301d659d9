#include "support/worker_hooks.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "parser/frames.hpp"
#include "parser/worker.hpp"
#include "work/context.hpp"

namespace corvane::parser {

// The child behaviours below send broken frames, as only serve may send
// bytes unframed.
struct WorkerConnectionTestAccess {
    static void send_raw(WorkerConnection& connection, std::string_view bytes) {
        connection.send_raw(bytes);
    }
};

}  // namespace corvane::parser

namespace corvane::test {
namespace {

using core::json::Json;
using parser::WorkerConnection;
namespace frames = parser::frames;

[[noreturn]] void hang() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string path_of(const Json& request) {
    if (request.is_object() && request.contains("path") && request["path"].is_string())
        return request["path"].get<std::string>();
    return {};
}

// The smallest PNG header with a 1 x 1 picture: enough for the checks.
std::string tiny_png() {
    const unsigned char bytes[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0,    0,    0,
                                   13,   'I', 'H', 'D', 'R',  0,    0,    0,    1,    0,    0,
                                   0,    1,   8,   2,   0,    0,    0,    0x90, 0x77, 0x53, 0xDE};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

Json valid_result(const Json& request, int pages, bool draw) {
    if (draw) {
        return Json{{"status", "drawn"},
                    {"png", core::base64::encode(tiny_png())},
                    {"page_count", pages},
                    {"error", nullptr}};
    }
    Json document{{"version", 1},        {"sha256", request.value("sha256", std::string())},
                  {"page_count", pages}, {"encrypted", false},
                  {"producer", ""},      {"pages", Json::array()}};
    for (int n = 1; n <= pages; ++n) {
        document["pages"].push_back(Json{{"number", n},
                                         {"width", 595.0},
                                         {"height", 842.0},
                                         {"method", "blank"},
                                         {"text", ""},
                                         {"words", Json::array()},
                                         {"ocr_confidence", nullptr},
                                         {"needs_ocr", false},
                                         {"error", nullptr}});
    }
    return Json{{"status", "parsed"},
                {"document", document},
                {"page_count", pages},
                {"error", nullptr},
                {"password_index", nullptr}};
}

using Behaviour = std::function<Json(const Json& request, const std::function<void(int)>& progress,
                                     WorkerConnection& connection, bool draw)>;

Json sleep_per_page(const Json& request, const std::function<void(int)>& progress,
                    WorkerConnection&, bool draw) {
    int pages = 1, ms = 0;
    std::sscanf(path_of(request).c_str(), "%d %d", &pages, &ms);
    for (int n = 1; n <= pages; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (!draw)
            progress(n);
    }
    return valid_result(request, pages, draw);
}

Json bad_progress(const Json& request, const std::function<void(int)>&,
                  WorkerConnection& connection, bool draw) {
    std::optional<Json> values = core::json::parse(path_of(request));
    if (values && values->is_array()) {
        for (const Json& value : *values)
            connection.send(Json::array({"progress", value}));
    }
    return valid_result(request, 3, draw);
}

Json malformed_frames(const Json& request, const std::function<void(int)>&,
                      WorkerConnection& connection, bool) {
    const std::string fault = path_of(request);
    std::string body;
    if (fault == "not_utf8") {
        body = "[\"result\",{\"status\":\"\xff\"}]";
    } else if (fault == "not_json") {
        body = "[\"result\",";
    } else if (fault == "too_deep") {
        body = std::string(200, '[') + std::string(200, ']');
    } else if (fault == "not_array") {
        body = "{\"result\":{}}";
    } else if (fault == "one_element") {
        body = "[\"result\"]";
    } else {
        body = "[1,{}]";
    }
    parser::WorkerConnectionTestAccess::send_raw(
        connection, frames::header(static_cast<std::uint32_t>(body.size())) + body);
    hang();
}

Json oversized_header(const Json&, const std::function<void(int)>&, WorkerConnection& connection,
                      bool) {
    parser::WorkerConnectionTestAccess::send_raw(connection,
                                                 frames::header(frames::MAX_MESSAGE_BYTES + 1));
    hang();
}

// Pages first when the path gives "pages milliseconds", then a frame
// that never ends.
Json half_frame(const Json& request, const std::function<void(int)>& progress,
                WorkerConnection& connection, bool) {
    int pages = 0, ms = 0;
    std::sscanf(path_of(request).c_str(), "%d %d", &pages, &ms);
    for (int n = 1; n <= pages; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        progress(n);
    }
    parser::WorkerConnectionTestAccess::send_raw(connection, frames::header(100) + "[\"result\",");
    hang();
}

Json long_error(const Json& request, const std::function<void(int)>&, WorkerConnection& connection,
                bool) {
    const int count = std::atoi(path_of(request).c_str());
    std::string text;
    for (int i = 0; i < count; ++i)
        text += i % 2 == 0 ? "\xc3\xa9" : "x";  // two-byte characters count once
    connection.send(Json::array({"error", text}));
    hang();
}

Json memory_hog(const Json& request, const std::function<void(int)>&, WorkerConnection&,
                bool draw) {
    // Never touched, so no memory is really used: the ceiling counts
    // address space.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 256; ++i)
        blocks.emplace_back(new char[64u << 20]);
    Json out = valid_result(request, 1, draw);
    out["error"] = "not_limited";
    return out;
}

Json reply(const Json& request, const std::function<void(int)>&, WorkerConnection&, bool) {
    std::optional<Json> value = core::json::parse(path_of(request));
    if (!value)
        throw std::invalid_argument("the reply is not JSON");
    return *value;
}

Json throw_passwords(const Json& request, const std::function<void(int)>&, WorkerConnection&,
                     bool) {
    std::string text = "could not use";
    for (const Json& p : request.value("passwords", Json::array()))
        text += " " + p.get<std::string>();
    throw std::runtime_error(text);
}

Json close_pipe(const Json& request, const std::function<void(int)>&, WorkerConnection& connection,
                bool draw) {
    // The parent's writes fail from here on; this answer still goes out.
    ::shutdown(connection.fd(), SHUT_RD);
    connection.send(Json::array({"result", valid_result(request, 1, draw)}));
    hang();
}

Json pid_then_hang(const Json& request, const std::function<void(int)>&, WorkerConnection&, bool) {
    {
        std::ofstream out(path_of(request) + ".tmp");
        out << ::getpid();
    }
    std::rename((path_of(request) + ".tmp").c_str(), path_of(request).c_str());
    hang();
}

Json inspect(const Json&, const std::function<void(int)>&, WorkerConnection& connection, bool) {
    char name[32] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    return Json{{"cloexec", (::fcntl(connection.fd(), F_GETFD) & FD_CLOEXEC) != 0},
                {"group_leader", ::getpgid(0) == ::getpid()},
                {"name", std::string(name)},
                {"memory_limit", static_cast<std::uint64_t>(limit.rlim_cur)}};
}

void add(const std::string& name, Behaviour behaviour) {
    parser::register_parse_routine(
        name, [behaviour](const Json& request, const std::function<void(int)>& progress,
                          WorkerConnection& connection) {
            return behaviour(request, progress, connection, false);
        });
    parser::register_draw_routine(name,
                                  [behaviour](const Json& request, WorkerConnection& connection) {
                                      return behaviour(
                                          request, [](int) {}, connection, true);
                                  });
}

void register_behaviours() {
    add("sleep_per_page", sleep_per_page);
    add("hang", [](const Json&, const std::function<void(int)>&, WorkerConnection&, bool) -> Json {
        hang();
    });
    add("bad_progress", bad_progress);
    add("malformed_frames", malformed_frames);
    add("oversized_header", oversized_header);
    add("half_frame", half_frame);
    add("long_error", long_error);
    add("abort", [](const Json&, const std::function<void(int)>&, WorkerConnection&, bool) -> Json {
        std::abort();
    });
    add("memory_hog", memory_hog);
    add("reply", reply);
    add("throw", throw_passwords);
    add("close_pipe", close_pipe);
    add("pid_then_hang", pid_then_hang);
    add("inspect", inspect);
    // The request's path, byte for byte, as the body of the reply frame
    // (a reading routine only: pair it with another drawing one).
    parser::register_framed_parse_routine(
        "raw_reply", [](const Json& request, const std::function<void(int)>&, WorkerConnection&) {
            const std::string body = path_of(request);
            return frames::header(static_cast<std::uint32_t>(body.size())) + body;
        });
}

}  // namespace

bool serve_if_worker(int argc, char** argv, int& exit_code) {
    register_behaviours();
    return parser::serve_if_worker(argc, argv, exit_code);
}

bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

bool thread_sanitized_build() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

int worker_test_memory_mb() {
    // The programs' own ceiling in a sanitized build, so the tests' workers
    // start where the programs' do.
    return work::sanitizer_memory_ceiling_mb().value_or(1536);
}

std::string sleep_path(int pages, int milliseconds) {
    return std::to_string(pages) + " " + std::to_string(milliseconds);
}

}  // namespace corvane::test
