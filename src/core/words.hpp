#pragma once
// Closed word sets: an enum class whose values are written as words (in a
// settings file, a database, an export). Each set has one table giving
// every value its word, found by `words_of(E)` in the enum's own namespace:
//
//     enum class Colour { red, green };
//     inline constexpr std::array COLOUR_WORDS{Word<Colour>{Colour::red, "red"},
//                                              Word<Colour>{Colour::green, "green"}};
//     constexpr const auto& words_of(Colour) { return COLOUR_WORDS; }
//
// word() gives a value's word; from_word() the value of a word, compared
// exactly (none for any other text).

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace corvane::core {

template <typename E>
struct Word {
    E value;
    std::string_view word;
};

// An enum with a table of words.
template <typename E>
concept WordSet = std::is_enum_v<E> && requires(E e) {
    words_of(e);
};

template <WordSet E>
constexpr std::string_view word(E value) {
    for (const Word<E>& w : words_of(value)) {
        if (w.value == value)
            return w.word;
    }
    return {};
}

template <WordSet E>
constexpr std::optional<E> from_word(std::string_view text) {
    for (const Word<E>& w : words_of(E{})) {
        if (w.word == text)
            return w.value;
    }
    return std::nullopt;
}

// True when the table lists every value of an enum declared without
// explicit values in declaration order, each once, and no word twice:
// what a set's header checks with static_assert.
template <typename Table>
constexpr bool is_word_table(const Table& table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (static_cast<std::size_t>(table[i].value) != i || table[i].word.empty())
            return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (table[j].word == table[i].word)
                return false;
        }
    }
    return true;
}

}  // namespace corvane::core
