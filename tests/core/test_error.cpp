// The first line a person reads about a failure that is nobody's refusal.
#include "core/error.hpp"

#include <gtest/gtest.h>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "core/files.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

// Wraps an errno value in the generic category, so a case can raise the error of a failed system
// call without provoking one.
std::error_code errno_code(int err) {
    return {err, std::generic_category()};
}

// What failed, on which file and why, in plain words; never a type name.
TEST(PlainFailure, SaysWhatFailedOnWhichFile) {
    struct Case {
        const char* rule;
        std::function<void()> fail;
        std::string said;
    };
    // The expected sentence has three sources: the words of the context give the action, the path
    // in it gives the file, and the error code gives the reason. ReadRefusal values convert to
    // error codes as well, so a refusal by the reader takes the same route as an errno.
    const Case cases[] = {
        {"a write through the write loop names its file",
         [] { throw std::system_error(errno_code(ENOSPC), "write /data/run.lock"); },
         "Could not write /data/run.lock: the disk is full."},
        {"a call of several words",
         [] {
             // The context has several words before its path, and they come out simply as "write".
             // The file named is the one in the context, not a temporary name.
             throw std::system_error(errno_code(EROFS), "create temporary file for /data/a.toml");
         },
         "Could not write /data/a.toml: the disk is read-only."},
        {"a file that is not a regular one",
         [] { throw std::system_error(ReadRefusal::not_regular, "read /data/config.toml"); },
         "Could not read /data/config.toml: it is not a regular file."},
        {"a context naming no file", [] { throw std::system_error(errno_code(EMFILE), "pipe"); },
         "The system refused an operation (pipe): too many files are open."},
        {"the standard library's folder making",
         [] {
             // A filesystem_error carries its paths apart from the message, so here the folder is
             // not part of the context text.
             throw fs::filesystem_error("cannot create directories", "/data/file",
                                        errno_code(ENOTDIR));
         },
         "Could not create the folder /data/file: a part of its path is not a folder."},
        {"a move names both paths",
         [] {
             // With two paths the order matters: the source comes first and the destination
             // second.
             throw fs::filesystem_error("rename", "/data/.a.tmp", "/data/a", errno_code(EISDIR));
         },
         "Could not move /data/.a.tmp to /data/a: it is a folder."},
        {"a failure that says itself plainly",
         [] {
             // The second argument is the sentence for people and is returned word for word; the
             // first stays out of it. A Failure with one argument has no such sentence, so its
             // text follows the general opening.
             throw Failure("disk I/O error", "Could not write /data/corvane.db: the disk is full.");
         },
         "Could not write /data/corvane.db: the disk is full."},
        {"a failure with nothing plainer to say", [] { throw Failure("the server went away"); },
         "Something unexpected went wrong: the server went away."},
        {"anything else", [] { throw std::logic_error("no command is running"); },
         "Something unexpected went wrong: no command is running."},
    };
    for (const Case& c : cases) {
        try {
            c.fail();
            // Reached only if the call returned normally; without it a case that throws nothing
            // would pass unnoticed.
            ADD_FAILURE() << c.rule << ": nothing thrown";
        } catch (const std::exception& e) {
            // Caught by reference to the base class, so the object keeps its real type and
            // plain_failure can tell a system error from a Failure.
            EXPECT_EQ(plain_failure(e), c.said) << c.rule;
        }
    }
}

}  // namespace
}  // namespace corvane::core
