// Asserts that a statement throws std::runtime_error with exactly a given text.
#pragma once

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

// The do/while (0) makes the macro one statement that takes a semicolon, also under an unbraced
// if. A missing throw or a different text is a non-fatal failure, so the test goes on; an
// exception of another type is not caught here and leaves the macro.
#define EXPECT_RUNTIME_ERROR(statement, text)                                                                \
    do {                                                                                                     \
        try {                                                                                                \
            statement;                                                                                       \
            ADD_FAILURE() << #statement " did not throw";                                                    \
        } catch (const std::runtime_error &e) {                                                              \
            EXPECT_EQ(std::string(e.what()), std::string(text));                                             \
        }                                                                                                    \
    } while (0)
