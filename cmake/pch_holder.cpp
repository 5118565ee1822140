// The source of the targets that hold the build's precompiled headers (cmake/TavloTargets.cmake):
// they compile the headers once, and the libraries and test programs reuse what they compiled.
