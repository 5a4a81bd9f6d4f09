# Run by CPack on the staged files, after it stripped them and before it
# packs them: drops the sections of the binary that only say which compiler
# built it, as dh_strip does.
find_program(OBJCOPY objcopy REQUIRED)
file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_DIRECTORY}/*/bin/tideload")
foreach(binary ${binaries})
  execute_process(COMMAND ${OBJCOPY} --remove-section=.comment --remove-section=.note ${binary}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "objcopy could not clean ${binary}")
  endif()
endforeach()
