// The test executable's entry. It is worker-capable: a process started as
// the PDF worker serves and does nothing else, exactly like both programs.
#include <gtest/gtest.h>

#include "quilden/approval.hpp"
#include "store/migrations.hpp"
#include "support/worker_hooks.hpp"

int main(int argc, char** argv) {
    if (int code = 0; corvane::test::serve_if_worker(argc, argv, code))
        return code;
    // As the programs do at start-up.
    corvane::store::set_send_back_waiting(corvane::quilden::send_back_waiting);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
