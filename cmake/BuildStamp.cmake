# Run at every build (cmake -P): writes the build's UTC time into OUT, which only the two
# programs compile, so -V shows when the binary was built, not when CMake last configured.
# SOURCE_DATE_EPOCH, when set, fixes the time for reproducible builds.
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
set(text "// Generated at build time by cmake/BuildStamp.cmake.\nextern \"C\" const char corvane_build_time[] = \"${built}\";\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
