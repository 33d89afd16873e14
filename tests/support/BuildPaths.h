#pragma once

// The places of this build that tests and benchmarks reach: the source and
// build folders and the programs they start. CMake writes the values into a
// source file of each program's own (cmake/BuildPaths.cmake), so that no
// compile flag names a folder of the clone and the compiler cache serves any
// clone of the same commit. A program defines only the ones it names.

namespace kestrix::test::paths {

extern const char sourceDir[];  // the repository
extern const char binaryDir[];  // the build folder

// Programs of this build.
extern const char coreBin[];          // the proxy core, kestrix
extern const char devserviceBin[];    // the local service
extern const char fakeCore[];         // the stand-in core (tests/support/fake_core.cpp)
extern const char coreClient[];       // a client in miniature that a test can kill
extern const char fakeTool[];         // the stand-in git
extern const char fakeKconfig[];      // the stand-in of KDE's configuration tools
extern const char guardedClient[];    // a client in miniature with a guardian
extern const char proxyLookup[];      // asks GLib's proxy resolver
extern const char echoResponder[];    // answers the pinger in a test host
extern const char workerExitProbe[];  // exits with a request in flight
extern const char accessibles[];      // prints an application's accessibility tree
extern const char notifications[];    // the desktop's notification service
extern const char argEcho[];          // Windows: prints its arguments
extern const char jobParent[];        // Windows: a parent whose children die with it
extern const char winlook[];          // Windows: tells what Windows shows

// Files of the repository.
extern const char devCertsScript[];  // scripts/dev-certs
extern const char devNodes[];        // the local service's node list

// What the other builds make (scripts/test names them to this one).
extern const char windowsDist[];       // the Windows client's installed form
extern const char windowsInstaller[];  // its signed installer
extern const char installerVersion[];  // the product version in it, as four numbers
extern const char debPackage[];        // the Debian package

}  // namespace kestrix::test::paths
