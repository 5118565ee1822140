// The source of the target that holds the test programs' precompiled header
// (cmake/TavloTargets.cmake): it compiles the header once, and the test programs reuse it.
