#pragma once
// The data folder: one business's settings, database, PDFs, readings,
// templates, exports and logs. Every component takes its paths from a Home
// and never builds them itself.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

// The environment variable that names the data folder.
inline constexpr const char* HOME_ENV = "CORVANE_HOME";
inline constexpr const char* CLIENTS_DECLINED_FILE_NAME = "clients-declined.txt";

enum class Platform { windows, macos, other };

// The platform this program was built for.
Platform running_platform();

// An environment lookup: the value, or none when the variable is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process's own environment.
std::optional<std::string> process_env(const std::string& name);

// The user's home folder as the platform finds it: on Windows USERPROFILE,
// else HOMEDRIVE joined to HOMEPATH; elsewhere HOME; when those are unset
// or empty, `account_home` (the account database's entry). Pure.
std::string user_home_for(Platform platform, const EnvLookup& env, const std::string& account_home);

// The data folder used when none is named, as text in the platform's own
// path form (backslashes on Windows). Pure, so every branch is tested here.
std::string default_home_for(Platform platform, const EnvLookup& env, const std::string& user_home);

// The folder for what the program may keep about this computer and forget
// at any time (a program's version, say): on Windows LOCALAPPDATA's
// Brimtol\Corvane\Cache, on macOS Library/Caches/Brimtol Corvane, elsewhere
// XDG_CACHE_HOME (else ~/.cache) and brimtol-corvane. Never a data folder:
// nothing a business keeps lives there. Pure.
std::string cache_folder_for(Platform platform, const EnvLookup& env, const std::string& user_home);

// The running user's home folder, default data folder and cache folder.
std::filesystem::path user_home();
std::filesystem::path default_home();
std::filesystem::path cache_folder();

// One data folder. An immutable value: equal when the roots are equal; the
// properties only join names to the root and never touch the disk.
class Home {
public:
    // `root` is made absolute against the working folder and normalised
    // lexically (no disk access, no link following).
    explicit Home(const std::filesystem::path& root);

    // The data folder a program works on: `override` when given and not
    // empty, else CORVANE_HOME when set and not empty, else default_home();
    // a leading "~" becomes the user's home folder; the result is absolute,
    // without "." and "..", with symbolic links followed as far as they
    // exist. Creates nothing. Throws only as the path handling fails.
    static Home resolve(const std::optional<std::filesystem::path>& override = std::nullopt);

    const std::filesystem::path& root() const { return m_root; }

    std::filesystem::path config_path() const { return m_root / "config.toml"; }
    std::filesystem::path clients_declined_path() const {
        return m_root / CLIENTS_DECLINED_FILE_NAME;
    }
    std::filesystem::path database_path() const { return m_root / "corvane.db"; }
    std::filesystem::path attachments_dir() const { return m_root / "attachments"; }
    std::filesystem::path parsed_dir() const { return m_root / "parsed"; }
    std::filesystem::path pictures_dir() const { return m_root / "pictures"; }
    std::filesystem::path templates_dir() const { return m_root / "templates"; }
    std::filesystem::path exports_dir() const { return m_root / "exports"; }
    std::filesystem::path logs_dir() const { return m_root / "logs"; }

    // Creates the root and its six folders (with missing parents), leaving
    // existing ones as they are, and sets each of the seven to owner-only
    // (0700) on POSIX. Files inside are not touched. Refuses with
    // ConfigError "{path} is not a folder." when one of them, or a folder
    // above the root, is something else; otherwise throws the operating
    // system's error (std::system_error) unchanged. Folders made before a
    // failure stay.
    void ensure() const;

    bool operator==(const Home&) const = default;

private:
    std::filesystem::path m_root;
};

}  // namespace corvane::core
