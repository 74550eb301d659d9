#include "core/error.hpp"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

// The calls our contexts name ("write /x", "create temporary file for /x"),
// and what each was doing in a person's words. Longer calls first where one
// starts another.
struct Call {
    std::string_view call;
    std::string_view doing;
};
constexpr Call CALLS[] = {
    {"create temporary file for", "write"},
    {"cannot write", "write"},
    {"cannot rotate", "move"},
    {"fdatasync", "write"},
    {"fsync", "write"},
    {"write", "write"},
    {"close", "write"},
    {"clear", "write"},
    {"ftruncate", "write"},
    {"truncate", "write"},
    {"read", "read"},
    {"fstat", "read"},
    {"open", "open"},
    {"stat", "look at"},
    {"mkdir", "create the folder"},
    {"chmod", "change the permissions of"},
    {"lock", "lock"},
    {"rename", "move"},
};

// What the standard library's file operations were doing, by a word of the
// operation it names ("cannot create directories").
constexpr Call FILESYSTEM_CALLS[] = {
    {"create director", "create the folder"},
    {"directory iterator", "read the folder"},
    {"copy", "copy"},
    {"remove", "remove"},
    {"rename", "move"},
    {"permissions", "change the permissions of"},
    {"resize", "resize"},
    {"space", "measure the free space of"},
    {"symlink", "follow the link"},
    {"canonical", "find"},
    {"absolute", "find"},
    {"status", "look at"},
    {"exist", "look at"},
};

std::string lower_first(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string reason_of(const std::error_code& code) {
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return plain_reason(code.value());
    return lower_first(code.message());
}

// The context a std::system_error was made with: its what() without the
// ": {message}" that the library appends.
std::string_view context_of(const std::system_error& error) {
    std::string_view text = error.what();
    const std::string tail = ": " + error.code().message();
    if (text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail)
        text.remove_suffix(tail.size());
    else if (text == error.code().message())
        text = {};
    return text;
}

std::string unexpected(std::string_view what) {
    if (what.empty())
        return "Something unexpected went wrong.";
    std::string sentence = "Something unexpected went wrong: " + std::string(what);
    if (!sentence.ends_with('.') && !sentence.ends_with('!') && !sentence.ends_with('?'))
        sentence += '.';
    return sentence;
}

std::string of_system_error(const std::system_error& error) {
    const std::string_view context = context_of(error);
    const std::string reason = reason_of(error.code());
    for (const Call& known : CALLS) {
        if (context.size() > known.call.size() + 1 && context.starts_with(known.call) &&
            context[known.call.size()] == ' ')
            return "Could not " + std::string(known.doing) + " " +
                   std::string(context.substr(known.call.size() + 1)) + ": " + reason + ".";
    }
    if (context.empty())
        return "The system refused an operation: " + reason + ".";
    return "The system refused an operation (" + std::string(context) + "): " + reason + ".";
}

std::string of_filesystem_error(const fs::filesystem_error& error) {
    std::string_view operation = error.what();
    constexpr std::string_view PREFIX = "filesystem error: ";
    if (operation.starts_with(PREFIX))
        operation.remove_prefix(PREFIX.size());
    if (std::size_t end = operation.find(": "); end != std::string_view::npos)
        operation = operation.substr(0, end);
    std::string_view doing = "use";
    for (const Call& known : FILESYSTEM_CALLS) {
        if (operation.find(known.call) != std::string_view::npos) {
            doing = known.doing;
            break;
        }
    }
    const std::string reason = reason_of(error.code());
    if (error.path1().empty())
        return "The system refused an operation (" + std::string(operation) + "): " + reason + ".";
    std::string sentence = "Could not " + std::string(doing) + " " + error.path1().string();
    if (!error.path2().empty())
        sentence += " to " + error.path2().string();
    return sentence + ": " + reason + ".";
}

}  // namespace

std::string plain_reason(int err) {
    switch (err) {
        case ENOSPC:
            return "the disk is full";
        case EDQUOT:
            return "the disk quota is used up";
        case EROFS:
            return "the disk is read-only";
        case EACCES:
        case EPERM:
            return "permission was refused";
        case ENOENT:
            return "it does not exist";
        case ENOTDIR:
            return "a part of its path is not a folder";
        case EISDIR:
            return "it is a folder";
        case EEXIST:
            return "something else is already there";
        case ENOTEMPTY:
            return "the folder is not empty";
        case EFBIG:
            return "it would be larger than the file-size limit allows";
        case EIO:
            return "the disk reported an error";
        case EMFILE:
        case ENFILE:
            return "too many files are open";
        case ENAMETOOLONG:
            return "its name is too long";
        case ELOOP:
            return "its path has too many symbolic links";
        case ENOMEM:
            return "the computer ran out of memory";
        case EBUSY:
        case ETXTBSY:
            return "it is in use";
        case ENXIO:
        case ENODEV:
            return "there is no device behind it";
        case EXDEV:
            return "it is on another disk";
        default:
            return lower_first(std::generic_category().message(err));
    }
}

std::string plain_failure(const std::exception& error) {
    if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error))
        return of_filesystem_error(*fs_error);
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return of_system_error(*system);
    if (const auto* failure = dynamic_cast<const Failure*>(&error);
        failure && !failure->plain().empty())
        return failure->plain();
    return unexpected(error.what());
}

}  // namespace corvane::core
