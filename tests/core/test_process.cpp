#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

SpawnOptions shell(const std::string& script) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    return o;
}

// True once `pid` has gone or is only a zombie waiting for init.
bool gone(int pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line))
            return true;
        std::size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Both ways of starting a child: plain, and with a memory ceiling (which
// takes the fork road).
class BothRoads : public ::testing::TestWithParam<bool> {
protected:
    SpawnOptions with_road(SpawnOptions o) const {
        if (GetParam())
            o.address_space_limit = uint64_t{4} << 30;
        return o;
    }
};

TEST_P(BothRoads, RunsWithArgvInputOutputAndStatus) {
    // Arguments reach the program as they are: no shell reads them.
    SpawnOptions o = with_road(shell("cat; printf '[%s]' \"$0\" \"$1\"; echo oops >&2; exit 3"));
    o.argv.push_back("it's $HOME; rm -rf /");
    o.argv.push_back("two words");
    RunResult r = run_process(o, 10s, "from stdin|");
    EXPECT_EQ(r.out, "from stdin|[it's $HOME; rm -rf /][two words]");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 3);
    EXPECT_FALSE(r.status.success());
    EXPECT_FALSE(r.timed_out);
}

TEST_P(BothRoads, EnvironmentAndFolder) {
    test::TempDir dir;
    setenv("CORVANE_TEST_KEPT", "kept", 1);
    setenv("CORVANE_TEST_GONE", "present", 1);
    SpawnOptions o = with_road(
        shell("printf '%s|%s|%s|%s' \"$CORVANE_TEST_KEPT\" \"${CORVANE_TEST_GONE-unset}\" "
              "\"$CORVANE_TEST_NEW\" \"$(pwd -P)\""));
    o.env["CORVANE_TEST_GONE"] = std::nullopt;
    o.env["CORVANE_TEST_NEW"] = "<a & b>\n";
    o.cwd = dir.path();
    RunResult r = run_process(o, 10s);
    EXPECT_EQ(r.out, "kept|unset|<a & b>\n|" + dir.path().string());
    unsetenv("CORVANE_TEST_KEPT");
    unsetenv("CORVANE_TEST_GONE");
}

TEST_P(BothRoads, ChildKeepsNoDescriptorOfTheParent) {
    // One descriptor opened the careless way (no close-on-exec), as a
    // library might, and one of ours.
    int careless = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(careless, 0);
    FileDescriptor ours = open_file("/dev/null", O_RDONLY);
    SpawnOptions o = with_road(
        shell("for fd in " + std::to_string(careless) + " " + std::to_string(ours.get()) +
              "; do if [ -e /proc/$$/fd/$fd ]; then echo open; else echo closed; fi; done"));
    RunResult r = run_process(o, 10s);
    ::close(careless);
    EXPECT_EQ(r.out, "closed\nclosed\n");
}

TEST_P(BothRoads, PassesChosenDescriptors) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    FileDescriptor read_end(fds[0]), write_end(fds[1]);
    SpawnOptions o = with_road(shell("echo through four >&4"));
    o.pass_fds[4] = write_end.get();
    o.discard_stdin = true;
    Child child(o);
    write_end.reset();
    char buf[64] = {};
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "through four\n");
    EXPECT_TRUE(child.wait(10s)->success());
}

TEST_P(BothRoads, MissingProgramIsRefused) {
    SpawnOptions o = with_road({});
    o.argv = {"/nonexistent/program"};
    try {
        Child child(o);
        FAIL() << "started";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    o.argv = {"/bin/sh"};
    o.cwd = "/nonexistent/folder";
    EXPECT_THROW(Child{o}, std::system_error);
}

TEST_P(BothRoads, OwnGroupIsKilledWholeAtTheDeadline) {
    // The shell starts a grandchild and waits: killing only the shell would
    // leave the grandchild running with the pipe open.
    // The deadline leaves a loaded machine time to start the shell and print
    // the grandchild's number; it is still far short of the sleep.
    SpawnOptions o = with_road(shell("sleep 30 & echo $!; wait"));
    auto start = std::chrono::steady_clock::now();
    RunResult r = run_process(o, 3s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.status.exited);
    EXPECT_EQ(r.status.signal, SIGKILL);
    ASSERT_FALSE(r.out.empty());
    EXPECT_TRUE(gone(std::stoi(r.out)));
}

TEST_P(BothRoads, SignalsIgnoredByTheParentAreDefaultInTheChild) {
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &saved);
    SpawnOptions o = with_road({});
    o.argv = {"/bin/sleep", "30"};
    Child child(o);
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    EXPECT_FALSE(child.wait(50ms));
    ExitStatus s = child.terminate(5s);
    ::sigaction(SIGTERM, &saved, nullptr);
    EXPECT_EQ(s.signal, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Process, BothRoads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "fork" : "spawn";
                         });

TEST(Process, AddressSpaceCeilingReachesTheChild) {
    SpawnOptions o = shell("ulimit -v");
    o.address_space_limit = uint64_t{512} << 20;
    EXPECT_EQ(run_process(o, 10s).out, "524288\n");
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
    std::string input(3 << 20, 'x');
    for (std::size_t i = 0; i < input.size(); i += 997)
        input[i] = '\n';
    SpawnOptions o;
    o.argv = {"/bin/cat"};
    RunResult r = run_process(o, 30s, input);
    EXPECT_TRUE(r.status.success());
    EXPECT_EQ(r.out, input);

    RunResult cut = run_process(o, 30s, input, 1000);
    EXPECT_TRUE(cut.status.success());
    EXPECT_EQ(cut.out, input.substr(0, 1000));
}

TEST(Process, ChildThatIgnoresItsInputRaisesNoSigpipe) {
    SpawnOptions o;
    o.argv = {"/bin/true"};
    RunResult r = run_process(o, 10s, std::string(8 << 20, 'x'));
    EXPECT_TRUE(r.status.success());
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Process, DestroyingARunningChildKillsIt) {
    int pid = 0;
    {
        SpawnOptions o;
        o.argv = {"/bin/sleep", "30"};
        Child child(o);
        pid = child.pid();
        EXPECT_FALSE(child.poll());
    }
    EXPECT_TRUE(gone(pid));
    // Moving a child moves the duty to reap it.
    SpawnOptions o = shell("exit 7");
    Child first(o);
    Child second = std::move(first);
    EXPECT_EQ(second.wait(10s)->code, 7);
}

// A timed wait returns when the child ends, not at its next look: a child
// ending at about 60 ms, when waits that look at widening steps (1, 2, 4,
// 8, 16, then 20 ms) would first see it at 71 ms. The quickest of a few
// tries, so one slow start on a busy machine does not decide.
TEST(Process, ATimedWaitEndsWhenTheChildEnds) {
    auto quickest = std::chrono::steady_clock::duration::max();
    for (int attempt = 0; attempt < 5; ++attempt) {
        SpawnOptions o;
        o.argv = {"/bin/sleep", "0.06"};
        const auto began = std::chrono::steady_clock::now();
        Child child(o);
        const std::optional<ExitStatus> status = child.wait(10s);
        quickest = std::min(quickest, std::chrono::steady_clock::now() - began);
        ASSERT_TRUE(status && status->success());
    }
    EXPECT_GE(quickest, 60ms);
    EXPECT_LT(quickest, 68ms);
}

class FindOnPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* p = std::getenv("PATH"))
            m_saved = p;
    }
    void TearDown() override {
        if (m_saved) {
            setenv("PATH", m_saved->c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }
    test::TempDir dir;

private:
    std::optional<std::string> m_saved;
};

TEST_F(FindOnPath, SkipsEmptyRelativeAndUnusableEntries) {
    auto make = [&](const fs::path& p, unsigned mode) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), mode);
    };
    make(dir.path() / "plain" / "tool", 0644);               // not executable
    fs::create_directories(dir.path() / "folder" / "tool");  // a folder
    make(dir.path() / "good" / "tool", 0755);
    make(dir.path() / "later" / "tool", 0755);
    make(dir.path() / "rel" / "tool", 0755);

    fs::path saved = fs::current_path();
    fs::current_path(dir.path());
    setenv(
        "PATH",
        ("::rel:./rel:" + (dir.path() / "plain").string() + ":" + (dir.path() / "folder").string() +
         ":" + (dir.path() / "good").string() + ":" + (dir.path() / "later").string())
            .c_str(),
        1);
    EXPECT_EQ(find_on_path("tool"), dir.path() / "good" / "tool");
    EXPECT_EQ(find_on_path("missing"), std::nullopt);
    EXPECT_EQ(find_on_path("good/tool"), std::nullopt);
    EXPECT_EQ(find_on_path(""), std::nullopt);
    setenv("PATH", "rel:", 1);
    EXPECT_EQ(find_on_path("tool"), std::nullopt);
    unsetenv("PATH");
    EXPECT_EQ(find_on_path("tool"), std::nullopt);
    fs::current_path(saved);
}

TEST(Process, SelfExecutable) {
    fs::path self = self_executable();
    EXPECT_TRUE(self.is_absolute());
    EXPECT_EQ(self.filename(), "corvane_tests");
    EXPECT_TRUE(fs::equivalent(self, "/proc/self/exe"));
}

}  // namespace
}  // namespace corvane::core
