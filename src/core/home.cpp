/*
 * Works out which folders hold the program's data and its cache, and makes the data folder's tree
 * on disk. The functions ending in _for take the platform and an environment lookup as arguments,
 * and user_home, default_home and cache_folder feed them the running process's values.
 * Home::resolve picks one root from the caller's choice, the environment or that default, and
 * nothing is created until ensure() runs. An environment variable set to an empty string counts as
 * unset throughout.
 */
#include "core/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

// Something other than a folder where a folder must be (a file named as the
// data folder, say) is the person's to move: refused by name before
// anything is made. Other trouble is left to the making to report.
void refuse_what_is_no_folder(const fs::path& folder) {
    // Climbs from the folder towards the root until something exists. With a file at /a and /a/b/c
    // asked for, the first two steps find nothing and the third refuses "/a", the path really in
    // the way.
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        std::error_code ec;
        const fs::file_status status = fs::status(at, ec);
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
            return;
        if (fs::exists(status)) {
            if (!fs::is_directory(status))
                throw ConfigError(at.string() + " is not a folder.");
            return;
        }
        // The root's parent is the root itself, so without this stop the loop would not end.
        if (at == at.root_path())
            return;
    }
}

std::optional<std::string> non_empty(const EnvLookup& env, const std::string& name) {
    std::optional<std::string> value = env(name);
    if (value && value->empty())
        return std::nullopt;
    return value;
}

// Joins parts with the platform's separator, without doubling one already
// at the end of the base.
std::string join(Platform platform, std::string base, std::initializer_list<const char*> parts) {
    const char sep = platform == Platform::windows ? '\\' : '/';
    for (const char* part : parts) {
        // back() may not be called on an empty string, hence the first test. Windows accepts both
        // slashes, so "C:/" gains no backslash.
        bool ends_with_sep =
            !base.empty() &&
            (base.back() == sep || (platform == Platform::windows && base.back() == '/'));
        if (!ends_with_sep)
            base += sep;
        base += part;
    }
    return base;
}

// Takes a trailing separator off, so that "/a/b/" and "/a/b" are one Home.
fs::path without_trailing_separator(fs::path p) {
    // "/a/b/" has no filename and its parent is "/a/b", which ends the loop. The second test stops
    // at "/", which has no filename either.
    while (!p.has_filename() && p.has_relative_path())
        p = p.parent_path();
    return p;
}

std::string account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry also returns 0, with `found` left null, so both are tested. pw_dir
    // points into `buffer`, and the returned string copies it before the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

Platform running_platform() {
#if defined(_WIN32)
    return Platform::windows;
#elif defined(__APPLE__)
    return Platform::macos;
#else
    return Platform::other;
#endif
}

std::optional<std::string> process_env(const std::string& name) {
    if (const char* value = std::getenv(name.c_str()))
        return std::string(value);
    return std::nullopt;
}

std::string user_home_for(Platform platform, const EnvLookup& env,
                          const std::string& account_home) {
    if (platform == Platform::windows) {
        if (auto profile = non_empty(env, "USERPROFILE"))
            return *profile;
        auto drive = non_empty(env, "HOMEDRIVE");
        auto path = non_empty(env, "HOMEPATH");
        // HOMEPATH counts even without HOMEDRIVE, but a drive alone is ignored.
        if (path)
            return drive.value_or("") + *path;
        return account_home;
    }
    if (auto home = non_empty(env, "HOME"))
        return *home;
    return account_home;
}

std::string default_home_for(Platform platform, const EnvLookup& env,
                             const std::string& user_home) {
    switch (platform) {
        case Platform::windows: {
            std::string base = non_empty(env, "LOCALAPPDATA")
                                   .value_or(join(platform, user_home, {"AppData", "Local"}));
            return join(platform, base, {"Brimtol", "Corvane"});
        }
        case Platform::macos:
            return join(platform, user_home, {"Library", "Application Support", "Brimtol Corvane"});
        case Platform::other:
            break;
    }
    // With the variable unset, "/home/me" leads to "/home/me/.local/share/brimtol-corvane".
    std::string base =
        non_empty(env, "XDG_DATA_HOME").value_or(join(platform, user_home, {".local", "share"}));
    return join(platform, base, {"brimtol-corvane"});
}

// On Windows the result lies directly under what default_home_for gives for the same inputs, so
// clearing the cache must remove this path and not its parent.
std::string cache_folder_for(Platform platform, const EnvLookup& env,
                             const std::string& user_home) {
    switch (platform) {
        case Platform::windows: {
            std::string base = non_empty(env, "LOCALAPPDATA")
                                   .value_or(join(platform, user_home, {"AppData", "Local"}));
            return join(platform, base, {"Brimtol", "Corvane", "Cache"});
        }
        case Platform::macos:
            return join(platform, user_home, {"Library", "Caches", "Brimtol Corvane"});
        case Platform::other:
            break;
    }
    std::string base =
        non_empty(env, "XDG_CACHE_HOME").value_or(join(platform, user_home, {".cache"}));
    return join(platform, base, {"brimtol-corvane"});
}

fs::path user_home() {
    return user_home_for(running_platform(), process_env, account_home());
}

fs::path default_home() {
    return default_home_for(running_platform(), process_env, user_home().string());
}

fs::path cache_folder() {
    return cache_folder_for(running_platform(), process_env, user_home().string());
}

// Normalising keeps a trailing separator, so it is stripped last; equality compares these stored
// roots.
Home::Home(const fs::path& root)
    : m_root(without_trailing_separator(fs::absolute(root).lexically_normal())) {}

Home Home::resolve(const std::optional<fs::path>& override) {
    fs::path chosen;
    if (override && !override->empty()) {
        chosen = *override;
    } else if (auto named = non_empty(process_env, HOME_ENV)) {
        chosen = *named;
    } else {
        chosen = default_home();
    }
    const std::string text = chosen.string();
    if (text == "~" || text.starts_with("~/")) {
        // "~/x" drops two characters, since appending "/x" would replace the home folder instead
        // of extending it. "~" drops one and leaves nothing to append. A form such as "~name" is
        // kept literally.
        chosen = user_home() / text.substr(text.size() > 1 ? 2 : 1);
    }
    return Home(fs::weakly_canonical(fs::absolute(chosen)));
}

void Home::ensure() const {
    const fs::path folders[] = {m_root,          attachments_dir(), parsed_dir(), pictures_dir(),
                                templates_dir(), exports_dir(),     logs_dir()};
    // The root comes first, so on POSIX it is already owner-only when the others are made inside
    // it. Existing folders pass through unchanged, so a call that failed midway can be repeated.
    for (const fs::path& folder : folders) {
        refuse_what_is_no_folder(folder);
        fs::create_directories(folder);
        if (running_platform() != Platform::windows)
            make_owner_only(folder);
    }
}

}  // namespace corvane::core
