#pragma once
// A mount namespace of the test process's own, so a test may mount over its
// folders (a small disk, a read-only bind) and the programs it starts see
// the mounts while the rest of the system never does.

#include <optional>
#include <string>

namespace corvane::test {

// Enters it on the first call (later calls give the first answer): none
// when the process is in it, else why it could not be made (not root, or
// mounting is not allowed here).
std::optional<std::string> own_mount_namespace();

}  // namespace corvane::test
