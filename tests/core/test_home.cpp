/*
 * Checks where the program keeps its data and cache, and how the folders there are made. The table
 * tests pass the platform, an environment lookup and the user's home as arguments, so macOS and
 * Windows results are compared as text without running there. The fixture tests go through the
 * real process instead: they alter environment variables and the current folder, resolve a root
 * from them, then let ensure() build the tree and read modes back with stat. Since that state is
 * process-wide, what a test changes is put back before it ends.
 */
#include "core/home.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

// The returned lookup owns a copy of the map, so it may outlive the argument. A name absent from
// the map gives nullopt, while a name mapped to "" gives an empty string; the tables below use
// both.
EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end())
            return std::nullopt;
        return it->second;
    };
}

// Follows symbolic links, as stat does. A failed stat is recorded as a test failure and the zeroed
// struct then yields mode 0, so the caller carries on.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type but keeps setuid, setgid and sticky: a folder with st_mode 040755 gives
    // 0755. A stray setgid bit would therefore also fail a comparison with 0700.
    return st.st_mode & 07777;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        // The old value is copied before the change because the pointer from getenv may not
        // survive a setenv or unsetenv.
        if (const char* old = std::getenv(name))
            m_saved = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // Two guards on the same name in one scope unwind in reverse order, so the value saved by the
    // first is the one left at the end.
    ~ScopedEnv() {
        if (m_saved) {
            setenv(m_name, m_saved->c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }

private:
    // Held as a pointer, not copied, and used again in the destructor: the text must outlive the
    // guard, as a string literal does.
    const char* m_name;
    // Empty when the variable did not exist, which the destructor restores by unsetting it rather
    // than by setting it to "".
    std::optional<std::string> m_saved;
};

// A variable that is set but empty counts as unset, and macOS pays no heed to XDG_DATA_HOME.
// Windows results use backslashes even though the tests run where the separator is a slash.
TEST(DefaultHome, ByPlatformAndEnvironment) {
    struct Case {
        Platform platform;
        std::map<std::string, std::string> env;
        std::string user_home;
        std::string expected;
    } cases[] = {
        {Platform::other, {}, "/home/ann", "/home/ann/.local/share/brimtol-corvane"},
        {Platform::other,
         {{"XDG_DATA_HOME", ""}},
         "/home/ann",
         "/home/ann/.local/share/brimtol-corvane"},
        {Platform::other,
         {{"XDG_DATA_HOME", "/data/xdg"}},
         "/home/ann",
         "/data/xdg/brimtol-corvane"},
        {Platform::macos,
         {{"XDG_DATA_HOME", "/ignored"}},
         "/Users/ann",
         "/Users/ann/Library/Application Support/Brimtol Corvane"},
        {Platform::windows,
         {{"LOCALAPPDATA", "D:\\Profiles\\ann\\Local"}},
         "C:\\Users\\ann",
         "D:\\Profiles\\ann\\Local\\Brimtol\\Corvane"},
        // LOCALAPPDATA unset or empty: under the user's home folder.
        {Platform::windows,
         {},
         "C:\\Users\\ann",
         "C:\\Users\\ann\\AppData\\Local\\Brimtol\\Corvane"},
        {Platform::windows,
         {{"LOCALAPPDATA", ""}},
         "C:\\Users\\ann",
         "C:\\Users\\ann\\AppData\\Local\\Brimtol\\Corvane"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(default_home_for(c.platform, env_of(c.env), c.user_home), c.expected)
            << c.expected;
    }
}

// The same fallbacks as for the data folder, except that on Windows the cache lies inside the data
// folder, as its Cache subfolder, while the other platforms use a separate tree.
TEST(CacheFolder, ByPlatformAndEnvironment) {
    struct Case {
        Platform platform;
        std::map<std::string, std::string> env;
        std::string user_home;
        std::string expected;
    } cases[] = {
        {Platform::other, {}, "/home/ann", "/home/ann/.cache/brimtol-corvane"},
        {Platform::other,
         {{"XDG_CACHE_HOME", ""}},
         "/home/ann",
         "/home/ann/.cache/brimtol-corvane"},
        {Platform::other,
         {{"XDG_CACHE_HOME", "/fast/cache"}},
         "/home/ann",
         "/fast/cache/brimtol-corvane"},
        {Platform::macos,
         {{"XDG_CACHE_HOME", "/ignored"}},
         "/Users/ann",
         "/Users/ann/Library/Caches/Brimtol Corvane"},
        {Platform::windows,
         {{"LOCALAPPDATA", "D:\\Profiles\\ann\\Local"}},
         "C:\\Users\\ann",
         "D:\\Profiles\\ann\\Local\\Brimtol\\Corvane\\Cache"},
        {Platform::windows,
         {},
         "C:\\Users\\ann",
         "C:\\Users\\ann\\AppData\\Local\\Brimtol\\Corvane\\Cache"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cache_folder_for(c.platform, env_of(c.env), c.user_home), c.expected)
            << c.expected;
}

TEST(DefaultHome, UserHomeByPlatform) {
    EXPECT_EQ(user_home_for(Platform::other, env_of({{"HOME", "/home/ann"}}), "/acct"),
              "/home/ann");
    // The last argument is the fallback, taken when HOME is empty or absent.
    EXPECT_EQ(user_home_for(Platform::other, env_of({{"HOME", ""}}), "/acct"), "/acct");
    EXPECT_EQ(user_home_for(Platform::macos, env_of({}), "/Users/acct"), "/Users/acct");
    // HOME is set too, to show that it does not win on Windows; if it did, the result would be
    // "/x".
    EXPECT_EQ(user_home_for(Platform::windows,
                            env_of({{"USERPROFILE", "C:\\Users\\ann"}, {"HOME", "/x"}}), ""),
              "C:\\Users\\ann");
    // Without USERPROFILE the drive and the path are simply put together: "E:" and "\Users\bob"
    // give "E:\Users\bob".
    EXPECT_EQ(user_home_for(Platform::windows,
                            env_of({{"HOMEDRIVE", "E:"}, {"HOMEPATH", "\\Users\\bob"}}), ""),
              "E:\\Users\\bob");
    EXPECT_EQ(running_platform(), Platform::other);
}

class HomeTest : public test::TempHome {};

TEST_F(HomeTest, PlacesJoinFixedNamesWithoutTouchingTheDisk) {
    Home home("/srv/books/");
    EXPECT_EQ(home.root(), "/srv/books");
    // Equality works on the normalised root, so a trailing slash or a "." step makes no
    // difference.
    EXPECT_EQ(home, Home("/srv/./books"));
    EXPECT_NE(home, Home("/srv/books2"));
    EXPECT_EQ(home.config_path(), "/srv/books/config.toml");
    EXPECT_EQ(home.clients_declined_path(), "/srv/books/clients-declined.txt");
    EXPECT_EQ(home.database_path(), "/srv/books/corvane.db");
    EXPECT_EQ(home.attachments_dir(), "/srv/books/attachments");
    EXPECT_EQ(home.parsed_dir(), "/srv/books/parsed");
    EXPECT_EQ(home.pictures_dir(), "/srv/books/pictures");
    EXPECT_EQ(home.templates_dir(), "/srv/books/templates");
    EXPECT_EQ(home.exports_dir(), "/srv/books/exports");
    EXPECT_EQ(home.logs_dir(), "/srv/books/logs");
    // Building a Home and asking for its paths creates nothing. The check needs a machine that has
    // no /srv/books of its own.
    EXPECT_FALSE(fs::exists("/srv/books"));
}

TEST_F(HomeTest, ResolveChoosesOverrideThenEnvironmentThenDefault) {
    fs::create_directories(temp() / "work" / "sub");
    fs::create_directories(temp() / "user");
    // The link lets a case below show that links are resolved even when the last part of the path
    // does not exist yet.
    fs::create_symlink(temp() / "work", temp() / "link");
    ScopedEnv home_env("HOME", (temp() / "user").string());
    // Cleared so that the default comes from HOME; a value inherited from the developer's session
    // would change it.
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    // Relative overrides are resolved against the current folder, which belongs to the whole
    // process, so it is saved here and put back after the checks.
    fs::path saved = fs::current_path();
    fs::current_path(temp() / "work" / "sub");

    // CORVANE_HOME points at root() (TempHome sets it).
    EXPECT_EQ(Home::resolve().root(), root());
    // An empty override counts as none given, so the environment still decides.
    EXPECT_EQ(Home::resolve("").root(), root());
    EXPECT_EQ(Home::resolve(std::nullopt).root(), root());
    struct Case {
        std::string given;
        fs::path expected;
    } cases[] = {
        {"~", temp() / "user"},
        {"~/books", temp() / "user" / "books"},
        {"books", temp() / "work" / "sub" / "books"},
        {"../other/./x/..", temp() / "work" / "other"},
        {(temp() / "link" / "sub" / "new").string(), temp() / "work" / "sub" / "new"},
        {"~books", temp() / "work" / "sub" / "~books"},
    };
    // From work/sub, "../other/./x/.." goes up to work, into other and x, then back to work/other.
    // "~books" has no slash after the tilde, so it is an ordinary relative name.
    for (const Case& c : cases)
        EXPECT_EQ(Home::resolve(c.given).root(), c.expected) << c.given;
    {
        // An empty variable falls through to the default. The second guard then overrides this
        // one, and both unwind at the closing brace, leaving the fixture's value in place.
        ScopedEnv empty(HOME_ENV, "");
        EXPECT_EQ(Home::resolve().root(), temp() / "user" / ".local" / "share" / "brimtol-corvane");
        ScopedEnv tilde(HOME_ENV, "~/from-env");
        EXPECT_EQ(Home::resolve().root(), temp() / "user" / "from-env");
    }
    fs::current_path(saved);
    EXPECT_FALSE(fs::exists(temp() / "user" / "books"));
}

TEST_F(HomeTest, EnsureMakesSevenOwnerOnlyFoldersAndLeavesFiles) {
    fs::create_directories(root() / "logs");
    ::chmod(root().c_str(), 0755);
    ::chmod((root() / "logs").c_str(), 0775);
    { std::ofstream(root() / "config.toml") << "[limits]\n"; }
    { std::ofstream(root() / "logs" / "corvane.log") << "line\n"; }
    ::chmod((root() / "config.toml").c_str(), 0644);
    Home h = home();
    // Existing folders are tightened as well as new ones made: the root starts at 0755 and logs at
    // 0775, and both must end at 0700.
    h.ensure();
    h.ensure();  // twice changes nothing
    for (const fs::path& folder : {h.root(), h.attachments_dir(), h.parsed_dir(), h.pictures_dir(),
                                   h.templates_dir(), h.exports_dir(), h.logs_dir()}) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    EXPECT_EQ(mode_of(h.config_path()), 0644u);
    // Six subfolders plus config.toml make 7, so a stray extra entry would fail here.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.root()), fs::directory_iterator()), 7);
    EXPECT_EQ(std::distance(fs::directory_iterator(h.logs_dir()), fs::directory_iterator()), 1);
}

TEST_F(HomeTest, EnsureRefusesWhatIsNoFolder) {
    fs::create_directories(root());
    { std::ofstream(root() / "parsed") << "a file where a folder belongs"; }
    EXPECT_SENTENCE(ConfigError, home().ensure(),
                    home().parsed_dir().string() + " is not a folder.");
    // Folders before the failure stay.
    EXPECT_TRUE(fs::is_directory(home().attachments_dir()));
    // pictures comes after parsed in the order of creation, so stopping at the failure leaves it
    // unmade.
    EXPECT_FALSE(fs::exists(home().pictures_dir()));
}

}  // namespace
}  // namespace corvane::core
