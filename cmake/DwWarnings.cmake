# Warnings for the project's own code; generated and third-party code is compiled
# as SYSTEM and does not get these.
option(DW_WERROR "Treat warnings in our own code as errors" ON)

function(dw_target_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align
    -Wno-missing-field-initializers
    $<IF:$<CXX_COMPILER_ID:GNU>,-Wshadow=local,-Wshadow-uncaptured-local>)
  if(DW_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
