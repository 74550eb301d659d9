#pragma once
// The PDF worker: every reading of a PDF and every page picture is made in
// a child process started from the program's own executable, under a
// memory ceiling, one job at a time over a two-way pipe (frames.hpp). A
// file that hangs, crashes the reader or eats memory takes only the child
// with it: the parent kills it, the job gets a failure outcome, and the
// next job starts a fresh child. Every reply is checked field by field
// before anything in it is used.
//
// The child is not a security boundary (it has the user's rights); what it
// can do to the parent is held to bounded messages of a known shape.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "parser/drawing.hpp"
#include "parser/frames.hpp"
#include "parser/pdf.hpp"

namespace corvane::parser {

inline constexpr double STARTUP_SECONDS = 120;
inline constexpr double SHUTDOWN_GRACE_SECONDS = 5;
inline constexpr std::size_t MAX_PICTURE_BYTES = 16'777'216;
inline constexpr std::size_t MAX_ERROR_CHARS = 2000;
inline constexpr std::string_view BAD_REPLY = "The parser sent a reply this tool could not read.";
inline constexpr std::string_view MEMORY_EXHAUSTED =
    "The file needed more memory than the parser is allowed.";

// The routine names a worker's child runs by default.
inline constexpr std::string_view DEFAULT_PARSE_TARGET = "parse_pdf";
inline constexpr std::string_view DEFAULT_DRAW_TARGET = "draw_page";

// The argument that marks a process as the worker: argv[1] of the child.
inline constexpr std::string_view WORKER_MARKER = "--corvane-parser-worker";

struct WorkerLimits {
    WorkerLimits() = default;
    WorkerLimits(double page_timeout, int memory_mb)
        : page_timeout(page_timeout), memory_mb(memory_mb) {}

    // Seconds the parent waits for each message of the child: for each page
    // of a reading and for the whole of a drawing.
    double page_timeout = 60.0;
    // The child's address-space ceiling in MiB.
    int memory_mb = 1536;
    // Seconds close() gives the child to stop after the stop message, and
    // any killed child to be gone, before it is left behind.
    double shutdown_grace = SHUTDOWN_GRACE_SECONDS;

    bool operator==(const WorkerLimits&) const = default;
};

// A job's answer before the check of its kind: the "result" object, or
// why there is none. The failure's code is errc::timed_out when the child
// took too long, bad_message for a reply that could not be read, and
// another code for a child that failed, could not start or stopped; its
// context is the outcome's sentence (scrubbed, at most MAX_ERROR_CHARS
// characters).
using Answer = core::Result<core::json::Json>;

// The parent's side. Not safe for several threads at once: whoever shares
// one holds a lock around every job. Movable; the child (if any) moves
// with it.
class ParserWorker : public Drawer {
public:
    explicit ParserWorker(WorkerLimits limits = {},
                          std::string target = std::string(DEFAULT_PARSE_TARGET),
                          std::string draw_target = std::string(DEFAULT_DRAW_TARGET));
    // Closes the child.
    ~ParserWorker() override;
    ParserWorker(ParserWorker&&) noexcept;
    ParserWorker& operator=(ParserWorker&&) noexcept;
    ParserWorker(const ParserWorker&) = delete;
    ParserWorker& operator=(const ParserWorker&) = delete;

    // One parse job, with the request's max_pages as its page allowance.
    // Never throws for anything the child does: failures are "timed_out"
    // or "parse_failed" outcomes with their sentences.
    ParseOutcome parse(const ParseRequest& request);

    // Sends a parse job ahead, so the child reads while the caller does
    // other work; the next parse() of the same request gives its outcome.
    // A job sent ahead and never asked for is dropped, with its child, when
    // any other job starts. A request that carries passwords is never sent
    // ahead: parse() sends it.
    void send_parse(const ParseRequest& request);

    // One draw job (a page allowance of 0). Never throws for anything the
    // child does: failures are "timed_out" or "failed" outcomes.
    DrawOutcome draw(const DrawRequest& request) override;

    // One job of `kind` ("parse" or "draw") with `request` as its object:
    // starts a child when none runs, sends the job, follows its progress
    // (each "progress" must name a page above the last and at most
    // `page_allowance`) and gives the "result" object unchecked, or why
    // there is none. Every failure but a result kills the child. Never
    // throws for anything the child does.
    Answer ask(std::string_view kind, const core::json::Json& request, int page_allowance);

    // Ends the child, if any: the stop message, then up to the limits'
    // shutdown_grace before it is killed. Never throws; the next job starts
    // a new child.
    void close() noexcept;

    const WorkerLimits& limits() const;
    // None until a child has started; then whether the latest child to
    // start enforces its memory ceiling.
    std::optional<bool> memory_limited() const;
    // The running child's process id, for tests and diagnostics.
    std::optional<int> child_pid() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A worker with the settings' page time limit and memory ceiling. No child
// is started yet.
ParserWorker worker_for(const core::AppConfig& config);

// The outcome of a parse reply, or "parse_failed" with BAD_REPLY when any
// field fails its check: only the outcome's keys, a known status, the
// document readable, of the request's SHA-256 and within the page limits
// of covers and shown words, a password index among the request's. The
// reading of the tree form, which reply_codec::decode_parse_result (the
// worker's own reader) is held to by its tests and fuzz target.
ParseOutcome checked_parse(const ParseRequest& request, const core::json::Json& reply);

// The outcome of a draw reply, or "failed" with BAD_REPLY when any field
// fails its check. The picture is decoded from strict base64 and at most
// MAX_PICTURE_BYTES; whether it is a PNG is for its user to test.
DrawOutcome checked_draw(const core::json::Json& reply);

// The time-out sentence of a job of `kind`, the time limit in whole seconds.
std::string timeout_sentence(std::string_view kind, double page_timeout);

// An error text from the child as the parent keeps it: secrets scrubbed,
// then cut to MAX_ERROR_CHARS characters.
std::string child_error_text(std::string_view text);

// ---- the child's side ----

// The child's end of the pipe, as serve and the job routines see it.
class WorkerConnection {
public:
    explicit WorkerConnection(core::FileDescriptor fd);
    // Sends one message; throws std::system_error when the pipe is gone,
    // frames::FrameTooLarge when it does not fit a frame.
    void send(const core::json::Json& message);
    frames::Frame receive();
    int fd() const { return m_fd.get(); }
    // Leaves the descriptor to the end of the process, so the parent sees
    // the pipe end only once the exit status is known.
    void keep_open_until_exit() { m_fd.release(); }

private:
    // Bytes as they are, framing or not: serve sends the whole frames a
    // framed reading routine writes; the tests' child behaviours send
    // broken ones.
    void send_raw(std::string_view bytes);
    friend int serve(core::FileDescriptor connection, const std::string& target, int memory_mb,
                     const std::string& draw_target);
    friend struct WorkerConnectionTestAccess;  // tests/support/worker_hooks.cpp

    core::FileDescriptor m_fd;
};

// A reading routine: the request object and a progress callback taking the
// number of each page read; gives the outcome object. May throw anything;
// serve turns it into an "error" message.
using ParseRoutine = std::function<core::json::Json(const core::json::Json& request,
                                                    const std::function<void(int)>& progress,
                                                    WorkerConnection& connection)>;
// A drawing routine: the request object; gives the outcome object, its
// picture already in base64.
using DrawRoutine =
    std::function<core::json::Json(const core::json::Json& request, WorkerConnection& connection)>;

// A reading routine that gives the whole "result" frame (header and body)
// itself, written without a JSON tree; throws like a ParseRoutine.
using FramedParseRoutine = std::function<std::string(const core::json::Json& request,
                                                     const std::function<void(int)>& progress,
                                                     WorkerConnection& connection)>;

// Routines a child may be told to run, by name; "parse_pdf" and
// "draw_page" are always there. Register before serve_if_worker (the test
// executable adds its test-only behaviours this way).
void register_parse_routine(std::string name, ParseRoutine routine);
// Takes the place of a ParseRoutine of the same name, and the other way round.
void register_framed_parse_routine(std::string name, FramedParseRoutine routine);
void register_draw_routine(std::string name, DrawRoutine routine);

// The child's whole life: leads its own session, writes no log, applies
// the memory ceiling, resolves the routines (an unknown name ends it with
// exit code 3 before it says it is ready), says it is ready and answers
// jobs until the stop message or the end of the pipe. Gives the exit code.
int serve(core::FileDescriptor connection, const std::string& target, int memory_mb,
          const std::string& draw_target);

// The start check both programs and the test executable call before
// anything else: in a process started as the worker it serves and gives
// true with the exit code set (the caller returns it from main); in any
// other process it gives false at once.
bool serve_if_worker(int argc, char** argv, int& exit_code);

}  // namespace corvane::parser
