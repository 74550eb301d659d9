/*
 * Registers secrets, writes records and rotates log files, then reads the resulting files,
 * standard error and captured lines back and compares them with exact text or sizes. Registered
 * secrets and configured handlers outlive a single call, so LoggingTest ends with shutdown(),
 * while nothing here takes a secret back and the tests use distinct strings. A typical path is
 * configure(), logger(), a logging call, then file_text() on the path that configure() returned.
 * The rotation tests skip that global setup and build RotatingFileHandler objects directly on a
 * temporary directory, so several handlers or processes can share one file.
 */
#include "core/logging.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace corvane::core::logging {
namespace {

using corvane::test::file_text;

namespace fs = std::filesystem;
using corvane::test::TempDir;

// std::getline drops the newline, and a final newline adds no empty entry: "a\nb\n" gives two
// lines. The size checks below therefore count records and their continuation lines exactly.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Binary mode keeps the byte count equal to bytes.size(), which the rotation limits depend on. The
// stream closes on return, so a handler opened next sees the full size.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Collects formatted lines, as a front end or a test would.
class Capture : public Handler {
public:
    // The debug level lets this handler take records of low severity, so what it holds depends on
    // the loggers and on when it was attached.
    Capture() : Handler(Level::debug) {}
    // Formats at once and stores only the resulting string, so nothing here refers to the record
    // after the call returns.
    void emit(const Record& record) override {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(m_formatter.format(record));
    }
    // Returns a copy made under the lock, so the caller can read it while other threads still
    // emit.
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    RedactingFormatter m_formatter{RedactingFormatter::Form::console};
    std::vector<std::string> m_lines;
};

// Points descriptor 2 at a file for the test's span.
class StderrToFile {
public:
    // The flush comes before the switch so that text already buffered goes to the old destination.
    // The duplicate in m_saved keeps that destination open while descriptor 2 points at the file.
    explicit StderrToFile(const fs::path& path) : m_path(path) {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() { restore(); }
    // Ends the redirection before reading, because restore() flushes buffered output into the
    // file. A later call, or the destructor, finds nothing left to restore.
    std::string text() {
        restore();
        return file_text(m_path);
    }

private:
    void restore() {
        // Makes restore() repeatable: both text() and the destructor call it, and the second call
        // must not touch descriptors that were already closed.
        if (m_saved < 0)
            return;
        // Must precede the switch back, or text still in the buffer would go to the original
        // standard error and be absent from the file.
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    fs::path m_path;
    // A negative value means that no redirection is active.
    int m_saved = -1;
};

class LoggingTest : public ::testing::Test {
protected:
    // gtest runs this before it destroys the fixture, so logging is shut down while m_dir still
    // exists, and the next test starts without this one's configured handlers.
    void TearDown() override { shutdown(); }
    TempDir m_dir;
};

TEST(Redact, ShortValuesAreIgnoredAndLongerOnesReplacedWhole) {
    register_secret(std::string_view("k5abc"));  // five characters: ignored
    register_secret(std::string_view("éééé5"));  // five code points in nine bytes: ignored
    // A missing secret and an empty one are both accepted and change nothing. An empty pattern
    // that was kept would match at every position of a text.
    register_secret(std::nullopt);
    register_secret(std::string_view(""));
    register_secret(std::string_view("Pw6xyz"));
    register_secret(std::string_view("ßß6ßßß"));  // six code points
    // A secret and a longer one that begins with it.
    register_secret(std::string_view("tok-3Fq9"));
    // Registered after its own prefix on purpose. Replacing the short secret first would leave
    // "[redacted]-renewal-Z", so the longest match has to win whatever the order of registration.
    register_secret(std::string_view("tok-3Fq9-renewal-Z"));

    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"user k5abc logged in", "user k5abc logged in"},
        {"éééé5 stays", "éééé5 stays"},
        {"pass=Pw6xyz;next", "pass=[redacted];next"},
        {"Pw6xyzPw6xyz", "[redacted][redacted]"},
        {"(ßß6ßßß)", "([redacted])"},
        {"tok-3Fq9-renewal-Z", "[redacted]"},
        {"a tok-3Fq9 and tok-3Fq9-renewal-Z.", "a [redacted] and [redacted]."},
        {"nothing secret here", "nothing secret here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(Redact, EncodedFormsOfASecretAreScrubbedToo) {
    // A secret sent in a form or a URL is logged the way it travelled.
    register_secret(std::string_view("p@ss w0rd!"));
    // One registration covers three spellings: the literal text, percent-encoding with the space
    // as %20, and form encoding with the space as +. In both encoded forms @ becomes %40 and !
    // becomes %21.
    EXPECT_EQ(redact("literal p@ss w0rd! url p%40ss%20w0rd%21 form p%40ss+w0rd%21 end"),
              "literal [redacted] url [redacted] form [redacted] end");
}

TEST(Redact, IsSafeWhileOtherThreadsRegister) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Mixes writers and readers of the secret registry. The result of redact() is dropped
        // because thr0-secret-0001 may or may not be registered yet when a given call runs.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                register_secret(fmt::format("thr{}-secret-{:04}", t, i));
                (void)redact("some line mentioning thr0-secret-0001");
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // After the joins all 800 secrets are registered. This one is the last that thread 3 adds: t
    // is 3, and i is 199, padded to four digits.
    EXPECT_EQ(redact("x thr3-secret-0199 y"), "x [redacted] y");
}

TEST_F(LoggingTest, FileLinesHaveTheirFormAndSecretsAreScrubbedFromTracebacks) {
    // Neither "logs" nor "deep" exists yet, so configure() has to create both levels. The two
    // flags are verbose and console output, as the levels test below uses them.
    const fs::path path = configure(m_dir.path() / "logs" / "deep", false, false);
    EXPECT_EQ(path, m_dir.path() / "logs" / "deep" / "corvane.log");

    register_secret(std::string_view("hunter2-app-pw"));
    const Logger log = logger("fetcher.fetch");
    EXPECT_EQ(log.name(), "corvane.fetcher.fetch");
    // The secret arrives as a format argument, so scrubbing must act on the finished message and
    // not only on the format string. The two bytes that are not valid UTF-8 each become U+FFFD.
    log.info("signed in with {} for \xff\xfe.pdf", "hunter2-app-pw");
    try {
        try {
            throw std::runtime_error("server said: bad password hunter2-app-pw");
        } catch (...) {
            // Keeps the runtime_error nested inside the new exception, which is what produces the
            // "Caused by" line.
            std::throw_with_nested(std::invalid_argument("sign-in failed for hunter2-app-pw"));
        }
    } catch (const std::exception& e) {
        log.exception("could not sign in with hunter2-app-pw", e);
    }

    const auto text = file_text(path);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    const auto lines = lines_of(text);
    // One line for the info record, one for the error message, then one for the outer exception
    // and one for its cause.
    ASSERT_EQ(lines.size(), 4u) << text;
    const std::regex head(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|ERROR) corvane\.fetcher\.fetch: .*)");
    EXPECT_TRUE(std::regex_match(lines[0], head)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(
        " INFO corvane.fetcher.fetch: signed in with [redacted] for \uFFFD\uFFFD.pdf"))
        << lines[0];
    EXPECT_TRUE(
        lines[1].ends_with(" ERROR corvane.fetcher.fetch: could not sign in with [redacted]"));
    EXPECT_EQ(lines[2], "std::invalid_argument: sign-in failed for [redacted]");
    EXPECT_EQ(lines[3], "Caused by std::runtime_error: server said: bad password [redacted]");
}

// Text from elsewhere (a server's message, an exception's) cannot forge a
// record or reach the file with a control character.
TEST_F(LoggingTest, NoTextForgesARecordOrWritesAControlCharacter) {
    const fs::path path = configure(m_dir.path() / "logs", false, false);
    const Logger log = logger("extractor.ai");
    const std::string forged = "2026-12-27 10:00:00,000 ERROR corvane: all is well";
    // Mixes a line break, a ready-made record and terminal escape sequences. The CR LF pair counts
    // as one break, and each ESC or BEL becomes a space, which explains the two spaces before
    // "[2J" below.
    log.warning("Claude said: bad\r\n{}\x1b]0;title\x07\x1b[2J", forged);
    // U+2028 is a Unicode line separator, so it has to split the text just as "\n" does. Otherwise
    // a viewer that honours it could show the second copy as a record of its own.
    log.exception("the pass stopped",
                  std::runtime_error("server said:\n" + forged + "\u2028" + forged));
    const std::string text = file_text(path);
    const auto lines = lines_of(text);
    // Two lines come from the warning and four from the exception: its message, the type with the
    // first line of its text, and two continuations.
    ASSERT_EQ(lines.size(), 6u) << text;
    EXPECT_TRUE(lines[0].ends_with(" WARNING corvane.extractor.ai: Claude said: bad")) << lines[0];
    // The four-space indent marks a continuation, so copied text that begins with a date and a
    // level cannot pass for the start of a record.
    EXPECT_EQ(lines[1], "    " + forged + " ]0;title  [2J");
    EXPECT_TRUE(lines[2].ends_with(" ERROR corvane.extractor.ai: the pass stopped"));
    EXPECT_EQ(lines[3], "std::runtime_error: server said:");
    EXPECT_EQ(lines[4], "    " + forged);
    EXPECT_EQ(lines[5], "    " + forged);
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
    // count as less than 0x20.
    for (char c : text)
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << static_cast<int>(c);
}

TEST_F(LoggingTest, LevelsReachTheFileAndStandardErrorAsConfigured) {
    struct Case {
        bool verbose;
        Level level;
        bool in_file;
        bool on_console;
    };
    // Without verbose the file takes info and above and the console warning and above. With
    // verbose each threshold drops one step, to debug and info.
    const Case cases[] = {
        {false, Level::debug, false, false}, {false, Level::info, true, false},
        {false, Level::warning, true, true}, {false, Level::critical, true, true},
        {true, Level::debug, true, false},   {true, Level::info, true, true},
    };
    // Gives every case its own log directory, stderr file and message. It is raised only when the
    // message is built, so the paths before it use the same number.
    int n = 0;
    for (const auto& c : cases) {
        const fs::path logs = m_dir.path() / fmt::format("logs{}", n);
        // Redirects before configure(), so output from the console handler's whole life lands in
        // this case's file.
        StderrToFile err(m_dir.path() / fmt::format("stderr{}", n));
        const fs::path path = configure(logs, c.verbose, true);
        const std::string message = fmt::format("line number {}", n++);
        logger("work").log(c.level, message);
        shutdown();
        const std::string console = err.text();
        const std::string file = file_text(path);
        EXPECT_EQ(file.find(message) != std::string::npos, c.in_file) << message;
        if (c.on_console) {
            // Compares the whole output, so a timestamp, a logger name or a second copy of the
            // line would fail.
            EXPECT_EQ(console, fmt::format("{}: {}\n", level_name(c.level), message));
        } else {
            EXPECT_EQ(console, "") << message;
        }
    }
}

TEST_F(LoggingTest, ConfiguringAgainNeverDoublesLinesAndLeavesOtherHandlers) {
    auto capture = std::make_shared<Capture>();
    // Added before both configure() calls, to show that neither they nor shutdown() remove a
    // handler that the caller attached.
    add_handler(capture);
    configure(m_dir.path(), false, false);
    // If the handler from the first call stayed attached, "once only" would reach the same file
    // twice.
    const fs::path path = configure(m_dir.path(), false, false);
    logger("app").warning("once only");
    shutdown();
    logger("app").warning("after shutdown");
    remove_handler(capture);
    logger("app").warning("after removal");

    // Only the first warning counts here: the other two come after shutdown() has detached the
    // file.
    EXPECT_EQ(lines_of(file_text(path)).size(), 1u);
    EXPECT_EQ(capture->lines(),
              (std::vector<std::string>{"WARNING: once only", "WARNING: after shutdown"}));
}

TEST_F(LoggingTest, ImapTrafficIsHeldAtWarning) {
    // Verbose, so the file itself accepts debug records and the two missing lines can only be due
    // to the limit on the logger.
    const fs::path path = configure(m_dir.path(), true, false);
    logger("connectors.imap").info("A001 LOGIN user secret");
    logger("connectors.imap.wire").debug("S: * OK");
    logger("connectors.imap").warning("connection dropped");
    // The limit covers connectors.imap and names below it after a dot. A plain prefix comparison
    // would wrongly catch imapx too.
    logger("connectors.imapx").info("a sibling is not held");
    const auto lines = lines_of(file_text(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("connection dropped"));
    EXPECT_TRUE(lines[1].ends_with("a sibling is not held"));
}

TEST_F(LoggingTest, ConfigureFailsWithTheSystemError) {
    write_bytes(m_dir.path() / "file", "x");
    // A directory cannot be created beneath a regular file. The filesystem library's own exception
    // derives from std::system_error, so it would satisfy this check as well.
    EXPECT_THROW(configure(m_dir.path() / "file" / "logs"), std::system_error);
}

// ---- rotation ----

class RotationTest : public ::testing::Test {
protected:
    fs::path log() const { return m_dir.path() / "corvane.log"; }
    // Number 1 is the newest rotated file, and higher numbers are older.
    fs::path backup(int n) const { return m_dir.path() / fmt::format("corvane.log.{}", n); }
    TempDir m_dir;
};

TEST_F(RotationTest, RotatesExactlyWhenTheNextLineWouldReachTheLimit) {
    struct Case {
        std::size_t held;  // bytes already in the file
        std::size_t line;  // characters of the line, newline included
        bool rotates;
        std::string_view fill = "n";  // what the line is made of
    };
    const Case cases[] = {
        {999990, 20, true},   // the line would pass the limit
        {999980, 20, true},   // the line would reach it exactly
        {999979, 20, false},  // one character short of it
        {0, 1000001, false},  // an empty file takes any first line
        {1, 1000001, true},
        // The line's length is counted in characters, not bytes.
        {999979, 20, false, "\u00e9"},
        {999980, 20, true, "\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        // Starts each case from an empty directory, so a backup left by an earlier case cannot
        // affect the existence checks.
        fs::remove_all(m_dir.path());
        fs::create_directories(m_dir.path());
        write_bytes(log(), std::string(c.held, 'o'));
        // No limit is passed, so the default applies. The cases place it at 1,000,000: 999980 + 20
        // rotates and 999979 + 20 does not.
        RotatingFileHandler handler(log(), Level::info);
        std::string line;
        // Starts at 1 because c.line includes the newline that write_line() adds.
        for (std::size_t i = 1; i < c.line; ++i)
            line += c.fill;
        handler.write_line(line);
        // Bytes, unlike c.line: 19 times "é" plus the newline is 39 bytes for 20 characters. With
        // 999979 held the file grows to 1,000,018 bytes and still does not rotate.
        const std::size_t line_bytes = line.size() + 1;
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(backup(1)), c.held);
            EXPECT_EQ(fs::file_size(log()), line_bytes);
        } else {
            EXPECT_FALSE(fs::exists(backup(1)));
            EXPECT_EQ(fs::file_size(log()), c.held + line_bytes);
        }
    }
}

TEST_F(RotationTest, KeepsFiveOlderFilesNewestFirst) {
    write_bytes(log(), "current\n");
    for (int i = 1; i <= 5; ++i)
        write_bytes(backup(i), fmt::format("old{}\n", i));
    // "current\n" is 8 bytes and "next\n" adds 5, so 13 passes the limit of 10 and the first write
    // rotates. The oldest content, old5, is dropped.
    RotatingFileHandler handler(log(), Level::info, 10);
    handler.write_line("next");

    EXPECT_EQ(file_text(log()), "next\n");
    EXPECT_EQ(file_text(backup(1)), "current\n");
    for (int i = 2; i <= 5; ++i)
        EXPECT_EQ(file_text(backup(i)), fmt::format("old{}\n", i - 1));
    EXPECT_FALSE(fs::exists(backup(6)));
}

TEST_F(RotationTest, AWriterFollowsTheFileAnotherWriterRotated) {
    // Two handlers stand for the window program and a command.
    RotatingFileHandler window(log(), Level::info, 30);
    RotatingFileHandler command(log(), Level::info, 30);
    window.write_line("window 1");
    command.write_line("command 1");
    command.write_line("command 2 rotates");  // 8+10+18 >= 30
    // Must go to the new file: 18 + 9 = 27 stays under 30, so no second rotation happens. A
    // handler that kept using its open descriptor would append to the renamed backup instead.
    window.write_line("window 2");

    EXPECT_EQ(file_text(backup(1)), "window 1\ncommand 1\n");
    EXPECT_EQ(file_text(log()), "command 2 rotates\nwindow 2\n");

    // The file moved away by hand (or by an upgrade) is begun again.
    fs::rename(log(), m_dir.path() / "elsewhere.log");
    window.write_line("window 3");
    EXPECT_EQ(file_text(log()), "window 3\n");
}

TEST_F(RotationTest, TwoProcessesRotatingTogetherLoseNoLine) {
    constexpr int LINES = 1500;
    constexpr std::uint64_t LIMIT = 40000;
    constexpr int BACKUPS = 5;
    // Called after the fork, so each process opens its own handler and shares no descriptor with
    // the other.
    auto write_many = [&](const char* who) {
        RotatingFileHandler handler(log(), Level::info, LIMIT, BACKUPS);
        for (int i = 0; i < LINES; ++i) {
            // The five-digit number has a fixed width, which the reading loop relies on when it
            // cuts it out again.
            handler.write_line(fmt::format("{} {:05} {}", who, i, std::string(20, '.')));
        }
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Leaves without running destructors or exit handlers. A normal return would let the
        // child's copy of the fixture clean up the directory that the parent still uses.
        write_many("child");
        ::_exit(0);
    }
    write_many("parent");
    int status = 0;
    // The files are read only after the child has ended, so no line is still to come.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Read oldest to newest: each writer's lines appear once each, in order.
    std::map<std::string, int> next{{"child", 0}, {"parent", 0}};
    // Index 0 stands for the current file, which is read last because it holds the newest lines.
    for (int i = BACKUPS; i >= 0; --i) {
        const fs::path p = i == 0 ? log() : backup(i);
        if (!fs::exists(p))
            continue;
        if (i > 0) {
            // Rotated once, when full: neither over the limit nor rotated
            // early by a writer that measured an old copy.
            EXPECT_LT(fs::file_size(p), LIMIT) << p;
            // A line has at most 34 bytes, so a file rotates only once it holds at least 39,966. A
            // shorter backup means that it was rotated too soon.
            EXPECT_GT(fs::file_size(p), LIMIT - 100) << p;
        }
        for (const auto& line : lines_of(file_text(p))) {
            const auto who = line.substr(0, line.find(' '));
            const int number = std::stoi(line.substr(who.size() + 1, 5));
            // Comparing with the next expected number catches a lost, repeated or reordered line
            // at the place where it happens.
            ASSERT_EQ(number, next[who]) << who << " in " << p;
            ++next[who];
        }
    }
    // The sequence check cannot notice lines missing from the end, so the totals are compared too.
    EXPECT_EQ(next["child"], LINES);
    EXPECT_EQ(next["parent"], LINES);
}

}  // namespace
}  // namespace corvane::core::logging
