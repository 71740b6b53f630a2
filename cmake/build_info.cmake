# Writes the build's version lines into OUTPUT (a header): the build date and time and
# the source revision. Run at every build; the header is rewritten only when the
# revision changed, so that nothing is rebuilt for nothing.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "unknown revision (not built from a git checkout)")
endif()
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old MATCHES "\"${revision}\"")
    return()
  endif()
endif()
string(TIMESTAMP when "%b %d %Y %H:%M:%S")
file(WRITE "${OUTPUT}" "// Generated at build time.\n#pragma once\n#define QRL_BUILD_VERSION_LINE \"Version ${when}\"\n#define QRL_BUILD_REVISION \"${revision}\"\n")
