#pragma once

// For the test programs that link OwnNamespaces.cpp.

namespace kestrix::test {

// True once the program runs in process, mount and network namespaces of its
// own; false where it could not make them (no root) and runs as it is.
bool inNamespacesOfOurOwn();

}  // namespace kestrix::test
