#pragma once
// Helpers for comparing the sentences errors carry, word for word.

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::test {

// Runs `body` and checks it throws exactly `E` (or a kind derived from it)
// whose what() equals `sentence`.
template <typename E>
::testing::AssertionResult throws_sentence(const std::function<void()>& body,
                                           const std::string& sentence) {
    try {
        body();
    } catch (const E& e) {
        if (sentence == e.what())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "sentence differs:\n  expected: " << sentence << "\n  actual:   " << e.what();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "threw another kind: " << e.what();
    }
    return ::testing::AssertionFailure() << "did not throw";
}

}  // namespace corvane::test

#define EXPECT_SENTENCE(ErrorType, statement, sentence) \
    EXPECT_TRUE(::corvane::test::throws_sentence<ErrorType>([&] { statement; }, sentence))
