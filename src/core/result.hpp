#pragma once
// A value, or why a call below the sentence layer failed. Calls that know
// nothing of the person (system calls, parsers) give a Result; the layer
// that knows what the person was doing turns a failure into its sentence
// with value_or_throw, or by looking at the code when the sentence depends
// on the kind of failure.

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane::core {

// Why a call failed: the error code, and the call with what it was called
// on ("open /home/ann/a.pdf"). Sentences take the code's message; the
// context is for the program's own faults and logs.
struct Error {
    std::error_code code;
    std::string context;

    // The code's text, as a sentence puts it after its prefix.
    std::string message() const { return code.message(); }
};

// The Error of a system call that set `err` (an errno value).
inline Error errno_error(int err, std::string context) {
    return Error{std::error_code(err, std::generic_category()), std::move(context)};
}

// A T, or the Error of the call that could not make one. Test it before
// taking the value: value() of a failure throws std::system_error with the
// code and the context ("open /x: No such file or directory"), as a
// throwing call would have.
template <typename T>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::decay_t<T>, Error>, "a Result of an Error is ambiguous");

public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return m_state.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        throw_if_failed();
        return std::get<0>(m_state);
    }
    const T& value() const& {
        throw_if_failed();
        return std::get<0>(m_state);
    }
    T&& value() && {
        throw_if_failed();
        return std::get<0>(std::move(m_state));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Only for a failure: has_value() is false. Throws std::logic_error
    // otherwise (a fault of the caller).
    const Error& error() const {
        if (has_value())
            throw std::logic_error("error() of a Result that holds a value");
        return std::get<1>(m_state);
    }

private:
    void throw_if_failed() const {
        if (const Error* failed = std::get_if<1>(&m_state))
            throw std::system_error(failed->code, failed->context);
    }

    std::variant<T, Error> m_state;
};

// The value, or an `E` whose sentence is `prefix` followed by the code's
// message ("statement.csv could not be opened: " + "Permission denied").
template <typename E, typename T>
T value_or_throw(Result<T> result, std::string_view prefix) {
    if (!result)
        throw E(std::string(prefix) + result.error().message());
    return std::move(result).value();
}

}  // namespace corvane::core
